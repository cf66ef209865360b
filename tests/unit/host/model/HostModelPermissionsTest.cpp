// The owner's permission and login-item operations as this desktop offers them.
#include <gtest/gtest.h>

#include "host/model/HostModel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

struct PermissionsFixture : ::testing::Test {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;

  void SetUp() override {
    model = HostModel::make(queue, rig.parameters(HostStore::live(secrets)));
    queue.runPending();
  }
};

// Input injection granted after launch (an X server that gained XTEST) shows
// at once when the owner asks, without waiting for the heartbeat.
TEST_F(PermissionsFixture, AskingForInputControlReadsThePermissionsAgain) {
  ASSERT_FALSE(model->controlAllowed());
  const auto epoch = test::inside(*model).inputEpoch();
  rig.permissions->control = true;
  model->requestAccessibilityPermission();
  EXPECT_TRUE(model->controlAllowed());
  EXPECT_EQ(test::inside(*model).inputEpoch(), epoch + 1);  // a control change, as any other
  model->requestAccessibilityPermission();                  // already granted: nothing changes
  EXPECT_EQ(test::inside(*model).inputEpoch(), epoch + 1);
}

TEST_F(PermissionsFixture, LoginItemFollowsTheServiceAndShowsItsFailure) {
  struct Step {
    const char* name;
    bool wanted;
    std::optional<std::string> failure;
    bool enabledAfter;
    std::optional<std::string> errorAfter;
  };
  const Step steps[] = {
      {"switch on", true, std::nullopt, true, std::nullopt},
      {"switch off refused", false, "Permission denied: /home/u/.config/autostart/x.desktop", true,
       "Permission denied: /home/u/.config/autostart/x.desktop"},
      {"switch off", false, std::nullopt, false, "Permission denied: /home/u/.config/autostart/x.desktop"},
  };
  EXPECT_FALSE(model->loginEnabled());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    rig.loginItem->failure = step.failure;
    model->setLaunchAtLogin(step.wanted);
    EXPECT_EQ(model->loginEnabled(), step.enabledAfter);
    EXPECT_EQ(rig.loginItem->enabled, step.enabledAfter);
    EXPECT_EQ(model->error(), step.errorAfter);
  }
}

}  // namespace
}  // namespace kestrune
