/*
 * Builds the Korean wording and display values of the devices page from the arguments passed in,
 * keeping no state of its own. Most functions choose between two phrases by whether the host is
 * serving, or wrap a name in a sentence. The device card draws on the model catalog for its label
 * and shares the timestamp format with the removal question.
 */
#include "host/model/DevicesHubState.hpp"

#include <chrono>

#include "core/base/ThisComputerWords.hpp"
#include "core/trust/DeviceModelCatalog.hpp"
#include "host/model/HostStatusTexts.hpp"

namespace kestrune {

namespace {

std::chrono::system_clock::time_point timePoint(core::Date date) {
  // The cast is needed because fractional seconds do not convert implicitly to the clock's integer
  // ticks; anything finer than a tick is cut off.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(date.unixSeconds())));
}

}  // namespace

std::string DevicesHubState::headerSubtitle(std::string_view hostName, bool isServing) {
  return std::string(hostName) + " · " + (isServing ? "원격 접속 허용" : "원격 접속 꺼짐");
}

std::string_view DevicesHubState::powerButtonTitle(bool isServing) {
  return isServing ? "접속 허용 끄기" : "접속 허용 켜기";
}

std::string_view DevicesHubState::powerButtonHelp(bool isServing) {
  return isServing ? "접속을 끄고 현재 세션과 초대를 종료합니다." : "등록한 기기의 접속을 허용합니다.";
}

std::string_view DevicesHubState::addDeviceHelp(bool isServing) {
  return isServing ? core::thisComputerText<"{thisComputer}에서 일회용 QR 코드를 만듭니다.">
                   : "먼저 접속 허용을 켜 주세요.";
}

std::string_view DevicesHubState::emptyHint(bool isServing) {
  return isServing ? "새 기기 추가를 누르고 iPhone 또는 iPad로 QR 코드를 스캔해 주세요."
                   : "접속을 허용한 다음 QR 코드를 만들어 주세요.";
}

std::string DevicesHubState::trustedDevicesTitle(std::size_t count) {
  // Zero is left out of the title, while 3 gives "신뢰한 기기 (3대)".
  if (count == 0) return "신뢰한 기기";
  return "신뢰한 기기 (" + std::to_string(count) + "대)";
}

std::string DevicesHubState::sessionBannerTitle(std::string_view activeName) {
  return std::string(activeName) + " 연결 중";
}

std::string DevicesHubState::approvalBannerTitle(std::string_view pendingName) {
  return "‘" + std::string(pendingName) + "’ 기기가 승인을 기다리고 있어요";
}

HostPathStatus DevicesHubState::permissionRow(const ScreenCaptureProbeState& probe, bool permissionsReady,
                                              std::string permissionStatusText) {
  HostPathStatus status;
  // A running check replaces only the title. The tone still follows permissionsReady, so a check
  // with permissions in place reads "확인 중" in the active tone.
  if (probe.kind == ScreenCaptureProbeState::Kind::checking) {
    status.title = "확인 중";
  } else {
    status.title = permissionsReady ? "허용됨" : "권한 보기";
  }
  status.detail = std::move(permissionStatusText);
  status.tone = permissionsReady ? HostPathStatus::Tone::active : HostPathStatus::Tone::pending;
  return status;
}

DevicesHubState::DeviceCard DevicesHubState::card(const core::TrustedDevice& device,
                                                  const std::optional<core::Uuid>& activeDeviceID) {
  using Catalog = core::DeviceModelCatalog;
  DeviceCard card;
  // Without an active device no card is marked as in session.
  card.inSession = activeDeviceID && *activeDeviceID == device.id;
  const auto label = Catalog::modelLabel(device.modelName, device.modelIdentifier, device.name);
  // The device's own name becomes the title only when a model name is known and the catalog
  // prefers it, with the model label moved below. Otherwise the label stands alone and the
  // subtitle stays empty.
  if (device.modelName && Catalog::prefersDeviceName(device.name, device.modelName, device.modelIdentifier)) {
    card.title = device.name;
    card.subtitle = label;
  } else {
    card.title = label;
  }
  // Either value falls back to the device name, so the symbol lookup has text to work with even
  // when the model is unknown.
  const std::string primary = device.modelIdentifier.value_or(device.name);
  const std::string secondary = device.modelName.value_or(device.name);
  card.symbol = HostStatusTexts::deviceSymbolName(primary, std::string_view(secondary));
  card.registeredAt = HostStatusTexts::formattedTimestamp(timePoint(device.createdAt));
  // A device that has never connected has no time to format and shows "-".
  card.lastConnectedAt =
      device.lastConnectedAt ? HostStatusTexts::formattedTimestamp(timePoint(*device.lastConnectedAt)) : "-";
  return card;
}

std::string DevicesHubState::removalMessage(const core::TrustedDevice& device) {
  // The registration time is part of the question, which helps tell apart devices that share a
  // name.
  return "‘" + device.name + "’의 " + HostStatusTexts::formattedTimestamp(timePoint(device.createdAt)) +
         " 등록을 삭제하고 현재 연결을 종료합니다." + " 다시 쓰려면 새 QR 코드가 필요합니다.";
}

}  // namespace kestrune
