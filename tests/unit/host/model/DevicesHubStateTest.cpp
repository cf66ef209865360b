// The devices page's words: header, buttons, the permission row, the device
// cards and the removal question.
#include <gtest/gtest.h>

#include "host/model/DevicesHubState.hpp"
#include "host/model/HostStatusTexts.hpp"

namespace kestrune {
namespace {

using Tone = HostPathStatus::Tone;

// Builds the device the card tests start from. The id carries only the name's length in bytes, so
// two names of equal length share an id; "Phone" gives a first byte of 5 with zeros after it. The
// registration date is fixed so its text can be expected.
core::TrustedDevice device(std::string name, std::optional<std::string> modelName,
                           std::optional<std::string> identifier) {
  core::TrustedDevice d;
  std::array<std::uint8_t, 16> bytes{};
  // Must run before the name is moved from below. The cast keeps the low eight bits, so a 256-byte
  // name would give 0.
  bytes[0] = static_cast<std::uint8_t>(name.size());
  d.id = core::Uuid(bytes);
  d.name = std::move(name);
  d.modelName = std::move(modelName);
  d.modelIdentifier = std::move(identifier);
  d.createdAt = core::Date::fromUnixSeconds(1'700'000'000);
  return d;
}

TEST(DevicesHubState, HeaderButtonsAndCountsByServing) {
  EXPECT_EQ(DevicesHubState::headerSubtitle("작업실", true), "작업실 · 원격 접속 허용");
  EXPECT_EQ(DevicesHubState::headerSubtitle("작업실", false), "작업실 · 원격 접속 꺼짐");
  EXPECT_EQ(DevicesHubState::powerButtonTitle(true), "접속 허용 끄기");
  EXPECT_EQ(DevicesHubState::powerButtonTitle(false), "접속 허용 켜기");
  EXPECT_EQ(DevicesHubState::addDeviceHelp(false), "먼저 접속 허용을 켜 주세요.");
  EXPECT_EQ(DevicesHubState::emptyHint(false), "접속을 허용한 다음 QR 코드를 만들어 주세요.");
  // A count of zero drops the bracketed number instead of showing 0.
  EXPECT_EQ(DevicesHubState::trustedDevicesTitle(0), "신뢰한 기기");
  EXPECT_EQ(DevicesHubState::trustedDevicesTitle(3), "신뢰한 기기 (3대)");
  EXPECT_EQ(DevicesHubState::approvalBannerTitle("Mina의 iPad"),
            "‘Mina의 iPad’ 기기가 승인을 기다리고 있어요");
}

// The detail "d" comes back unchanged in each state. Checking and not granted share the pending
// tone, so only the title tells them apart.
TEST(DevicesHubState, ThePermissionRowIsCheckingThenReadyThenSeeThePermissions) {
  const auto checking = DevicesHubState::permissionRow(ScreenCaptureProbeState::checking(), false, "d");
  EXPECT_EQ(checking, (HostPathStatus{"확인 중", "d", Tone::pending}));
  const auto ready = DevicesHubState::permissionRow(ScreenCaptureProbeState::ready(), true, "d");
  EXPECT_EQ(ready, (HostPathStatus{"허용됨", "d", Tone::active}));
  const auto missing = DevicesHubState::permissionRow(ScreenCaptureProbeState::notGranted(), false, "d");
  EXPECT_EQ(missing, (HostPathStatus{"권한 보기", "d", Tone::pending}));
}

TEST(DevicesHubState, ACardShowsItsOwnNameOnlyWhenItSaysMoreThanTheModel) {
  // A distinctive own name with a model name: name over label.
  auto named = DevicesHubState::card(device("Mina의 작업용", "iPad Pro", "iPad14,5"), std::nullopt);
  EXPECT_EQ(named.title, "Mina의 작업용");
  ASSERT_TRUE(named.subtitle);
  EXPECT_EQ(*named.subtitle, "iPad Pro (iPad14,5)");
  EXPECT_FALSE(named.inSession);
  EXPECT_EQ(named.lastConnectedAt, "-");
  // The expected text comes from the same formatter, so the check does not depend on the time zone
  // of the machine that runs it.
  EXPECT_EQ(named.registeredAt, HostStatusTexts::formattedTimestamp(std::chrono::system_clock::from_time_t(
                                    static_cast<std::time_t>(1'700'000'000))));

  // A generic own name, or one equal to the model: the label alone.
  for (const auto& name : {std::string("iPad"), std::string("iPad Pro")}) {
    const auto card = DevicesHubState::card(device(name, "iPad Pro", "iPad14,5"), std::nullopt);
    EXPECT_EQ(card.title, "iPad Pro (iPad14,5)") << name;
    EXPECT_FALSE(card.subtitle) << name;
  }
  // No model name: a label from the name and identifier.
  const auto bare = DevicesHubState::card(device("Mina의 iPad", std::nullopt, "iPad14,5"), std::nullopt);
  EXPECT_EQ(bare.title, "Mina의 iPad (iPad14,5)");
  EXPECT_FALSE(bare.subtitle);
  // The symbol is still found when the model name is absent.
  EXPECT_EQ(bare.symbol, "ipad.landscape");
}

TEST(DevicesHubState, TheCardInSessionIsTheOneWithTheActiveIdentifier) {
  auto d = device("Phone", "iPhone 15", "iPhone15,4");
  // Without this date the card would show "-" for the last connection, as the named card above
  // does.
  d.lastConnectedAt = core::Date::fromUnixSeconds(1'700'000'100);
  EXPECT_TRUE(DevicesHubState::card(d, d.id).inSession);
  EXPECT_NE(DevicesHubState::card(d, d.id).lastConnectedAt, "-");
  // The device's id starts with 5, the length of "Phone", and another active id must not mark its
  // card. With no active id at all the card is still built.
  EXPECT_FALSE(DevicesHubState::card(d, core::Uuid()).inSession);
  EXPECT_EQ(DevicesHubState::card(d, std::nullopt).symbol, "iphone");
}

TEST(DevicesHubState, TheRemovalQuestionNamesTheDeviceAndItsRegistration) {
  // With neither model name nor identifier, the question falls back on nothing else: it quotes the
  // device's own name and the registration time.
  const auto d = device("Mina의 iPad", std::nullopt, std::nullopt);
  EXPECT_EQ(DevicesHubState::removalMessage(d),
            "‘Mina의 iPad’의 " +
                HostStatusTexts::formattedTimestamp(
                    std::chrono::system_clock::from_time_t(static_cast<std::time_t>(1'700'000'000))) +
                " 등록을 삭제하고 현재 연결을 종료합니다. 다시 쓰려면 새 QR 코드가 필요합니다.");
}

}  // namespace
}  // namespace kestrune
