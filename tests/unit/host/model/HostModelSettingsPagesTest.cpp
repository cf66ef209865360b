// What the settings pages ask of the model beyond the plain switches: the
// login item, the permission re-reads, and an invitation whose host name fits
// what a device accepts.
#include <gtest/gtest.h>

#include "core/trust/PairingInvite.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostTexts.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

// Stays off and answers each change with a failure text, which the model is expected to show as
// its error.
class RefusingLoginItem final : public LoginItem {
 public:
  bool isEnabled() const override { return false; }
  std::optional<std::string> setEnabled(bool) override { return std::string(HostTexts::loginItemFailed); }
};

struct SettingsPagesTest : ::testing::Test {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;

  std::shared_ptr<HostModel> make(HostModel::Parameters parameters) {
    return HostModel::make(queue, std::move(parameters));
  }
};

TEST_F(SettingsPagesTest, TheLoginSwitchFollowsTheSystemAndARefusalLeavesIt) {
  auto model = make(rig.parameters(HostStore::live(secrets)));
  EXPECT_FALSE(model->loginEnabled());
  model->setLaunchAtLogin(true);
  EXPECT_TRUE(rig.loginItem->enabled);
  EXPECT_TRUE(model->loginEnabled());
  model->setLaunchAtLogin(false);
  EXPECT_FALSE(model->loginEnabled());
  EXPECT_FALSE(model->error());

  // A rig and secret store of its own, so nothing the first model saved or switched reaches the
  // refusal case.
  test::HostModelRig refusing;
  auto parameters = refusing.parameters(HostStore::live(std::make_shared<test::InMemorySecretStore>()));
  parameters.loginItem.instance = std::make_shared<RefusingLoginItem>();
  auto stubborn = make(std::move(parameters));
  stubborn->setLaunchAtLogin(true);
  // The switch has to show what the login item reports, not the value that was asked for.
  EXPECT_FALSE(stubborn->loginEnabled());
  EXPECT_EQ(stubborn->error(), std::optional<std::string>(HostTexts::loginItemFailed));
}

TEST_F(SettingsPagesTest, AskingForControlReadsThePermissionsAgain) {
  auto model = make(rig.parameters(HostStore::live(secrets)));
  EXPECT_FALSE(model->controlAllowed());
  // The permission changes outside the model, as it would in the system settings. The model still
  // holds the earlier answer until the request makes it read again.
  rig.permissions->control = true;
  model->requestAccessibilityPermission();
  EXPECT_TRUE(model->controlAllowed());
  EXPECT_TRUE(model->storageReady());
}

TEST_F(SettingsPagesTest, ALongKoreanComputerNameStillMakesALinkADeviceAccepts) {
  auto parameters = rig.parameters(HostStore::live(secrets));
  std::string name;
  for (int i = 0; i < 60; ++i) name += "맥";  // 180 bytes
  parameters.computerName = [name] { return std::optional<std::string>(name); };
  auto model = make(std::move(parameters));
  EXPECT_EQ(model->hostName(), name);
  model->beginPairing();
  // The port is filled in before the ready report, so it is already there when the model reacts to
  // that report and makes the link.
  auto listener = rig.listeners.last();
  listener->boundPort = 50123;
  listener->report(NetworkListener::State::ready);
  ASSERT_TRUE(model->inviteText());
  const auto invite = core::PairingInvite::parseLink(*model->inviteText(), core::Date::now());
  ASSERT_TRUE(invite) << invite.error().message();
  // The longest whole-character start that fits: 42 characters of 3 bytes.
  EXPECT_EQ(invite->hostName.size(), 126u);
  // Comparing with the name's own start shows that the cut fell between characters. 42 × 3 gives
  // 126 bytes and a 43rd character would end at 129, so a cut at 127 or 128 would leave part of a
  // character.
  EXPECT_EQ(invite->hostName, name.substr(0, 126));
}

}  // namespace
}  // namespace kestrune
