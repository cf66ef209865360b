// What each control of the tray popover does to the model, the router and
// the windows, on the real model over fakes and the manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostPopoverActions.hpp"
#include "host/model/HostSettingsKeys.hpp"
#include "tests/support/fakes/FakeChannel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using Control = PopoverControl;
using Log = std::vector<std::string>;
using State = NetworkListener::State;

// Short words for the log, so that a router change and a window action can be compared in one
// ordered list. The last return is reached only by a value outside the listed fields.
const char* fieldName(HostAppRouter::Field field) {
  switch (field) {
    case HostAppRouter::Field::selectedSection:
      return "section";
    case HostAppRouter::Field::pendingPairingRequest:
      return "pairing";
    case HostAppRouter::Field::pendingUpdateSheetRequest:
      return "update";
    case HostAppRouter::Field::pendingSupportSheetRequest:
      return "support";
  }
  return "?";
}

// The actions are declared after the queue, model and router they are built on, so they are
// destroyed first.
struct PopoverFixture : ::testing::Test {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  std::unique_ptr<HostAppRouter> router;
  std::unique_ptr<HostPopoverActions> actions;
  Log log;

  void SetUp() override {
    // The device is saved before the model is made, into the same store the model is then given,
    // so it is there at launch.
    core::TrustedDevice device;
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 3;
    device.id = core::Uuid(bytes);
    device.name = "iPad";
    device.secret = core::Bytes(32, 3);
    core::LocalVault(*secrets).save(std::vector<core::TrustedDevice>{device}, HostStore::devicesAccount);
    // Granted before the model is made, so it starts with both permissions in place.
    rig.permissions->screen = true;
    rig.permissions->control = true;
    model = HostModel::make(queue, rig.parameters(HostStore::live(secrets)));
    // The listener has to report ready before the tests begin, since several of them start from a
    // serving host.
    rig.listeners.last()->report(State::ready);
    ASSERT_TRUE(model->isServing());
    reset(HostSection::devices);
  }

  // A fresh router on `section` and fresh popover actions that log what they do.
  void reset(HostSection section) {
    // The old actions go before the router they were built on is replaced.
    actions.reset();
    router = std::make_unique<HostAppRouter>();
    // The section is set before the observer is added, so the starting position does not appear in
    // the log. Clearing the log at the end drops whatever the setup itself wrote.
    router->setSelectedSection(section);
    router->addObserver([this](HostAppRouter::Field field) { log.push_back(fieldName(field)); });
    HostPopoverActions::Hooks hooks;
    hooks.openMainWindow = [this] { log.push_back("open"); };
    hooks.activate = [this] { log.push_back("activate"); };
    hooks.dismiss = [this] { log.push_back("dismiss"); };
    hooks.terminate = [this] { log.push_back("terminate"); };
    actions = std::make_unique<HostPopoverActions>(*model, *router, queue, hooks);
    log.clear();
  }

  // A setting that was never written counts as not stopped.
  bool explicitlyStopped() const {
    return rig.settings->boolValue(HostSettingsKeys::explicitlyStopped).value_or(false);
  }
};

TEST_F(PopoverFixture, NavigatingControlsChangeTheRouterThenOpenActivateAndDismissInThatOrder) {
  struct Case {
    Control control;
    HostSection from;
    HostSection to;
    Log changes;
    bool pairing, update, support;
  };
  // Where a control moves to another section, the case starts from a different one, so the change
  // shows in the log. The update banner and support keep the current section and only ask for
  // their sheet, so their start and end are the same.
  const Case cases[] = {
      {Control::updateBanner, HostSection::security, HostSection::security, {"update"}, false, true, false},
      {Control::keepAwakeRow,
       HostSection::devices,
       HostSection::displayAudio,
       {"section"},
       false,
       false,
       false},
      {Control::localTile, HostSection::devices, HostSection::diagnostics, {"section"}, false, false, false},
      {Control::externalTile,
       HostSection::devices,
       HostSection::diagnostics,
       {"section"},
       false,
       false,
       false},
      {Control::permissionWarning,
       HostSection::devices,
       HostSection::security,
       {"section"},
       false,
       false,
       false},
      {Control::approvalBanner,
       HostSection::security,
       HostSection::devices,
       {"section", "pairing"},
       true,
       false,
       false},
      {Control::addDevice,
       HostSection::diagnostics,
       HostSection::devices,
       {"section", "pairing"},
       true,
       false,
       false},
      {Control::openWindow, HostSection::security, HostSection::devices, {"section"}, false, false, false},
      {Control::support,
       HostSection::displayAudio,
       HostSection::displayAudio,
       {"support"},
       false,
       false,
       true},
  };
  const bool keepAwake = model->keepAwake();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(HostPopoverActions::name(c.control)));
    // A fresh router for each case, or a request left pending by the case before would show up in
    // this one.
    reset(c.from);
    actions->perform(c.control);
    auto expected = c.changes;
    // Router changes must come first, so the window opens on the right section. Adding a device
    // from diagnostics, for example, logs section, pairing, open, activate, dismiss.
    expected.insert(expected.end(), {"open", "activate", "dismiss"});
    EXPECT_EQ(log, expected);
    EXPECT_EQ(router->selectedSection(), c.to);
    EXPECT_EQ(router->pendingPairingRequest(), c.pairing);
    EXPECT_EQ(router->pendingUpdateSheetRequest(), c.update);
    EXPECT_EQ(router->pendingSupportSheetRequest(), c.support);
    // Navigation changes nothing in the model.
    EXPECT_TRUE(model->isServing());
    EXPECT_EQ(model->keepAwake(), keepAwake);
  }
}

TEST_F(PopoverFixture, TogglesFlipTheirSettingAndLeaveThePopoverOpen) {
  struct Case {
    Control control;
    // A pointer to the getter lets one loop read a different setting for each control.
    bool (HostModel::*read)() const;
  };
  const Case cases[] = {{Control::controlTile, &HostModel::allowControl},
                        {Control::soundTile, &HostModel::allowSystemAudio},
                        {Control::curtainTile, &HostModel::allowCurtain}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(HostPopoverActions::name(c.control)));
    // The test compares with the value found, not a fixed one, so it holds whatever the default
    // is. The second press has to restore it.
    const bool before = ((*model).*c.read)();
    actions->perform(c.control);
    EXPECT_EQ(((*model).*c.read)(), !before);
    actions->perform(c.control);
    EXPECT_EQ(((*model).*c.read)(), before);
    EXPECT_TRUE(log.empty()) << "no navigation, no dismissal";
  }
}

TEST_F(PopoverFixture, TheSwitchStartsAndStopsAsTheOwnerAndTheAddButtonNeedsServing) {
  actions->perform(Control::servingSwitch);
  EXPECT_FALSE(model->isServing());
  EXPECT_TRUE(explicitlyStopped()) << "the owner's stop is remembered for the next launch";
  ASSERT_FALSE(rig.presence->stops.empty());
  // Each recorded stop may carry no final record, so its presence is checked before the state is
  // read.
  ASSERT_TRUE(rig.presence->stops.back());
  EXPECT_EQ(rig.presence->stops.back()->state, HostAvailabilityState::offline);

  EXPECT_FALSE(actions->isEnabled(Control::addDevice));
  // Performed in spite of being disabled: the action itself has to refuse, not only the button.
  actions->perform(Control::addDevice);
  EXPECT_TRUE(log.empty()) << "a disabled add button does nothing";
  EXPECT_FALSE(router->pendingPairingRequest());

  // Starting again also has to clear the remembered stop, or the next launch would stay off.
  actions->perform(Control::servingSwitch);
  EXPECT_TRUE(model->isServing());
  EXPECT_FALSE(explicitlyStopped());
  EXPECT_TRUE(actions->isEnabled(Control::addDevice));
  EXPECT_TRUE(log.empty());
}

TEST_F(PopoverFixture, DisconnectEndsTheSessionAndKeepsServing) {
  auto channel = std::make_shared<test::FakeChannel>(9);
  // The peer takes the whole way in: offered by the listener, then its channel becomes ready, and
  // only then is it the one peer whose session can be activated.
  rig.listeners.made.front()->offer({channel, "192.168.1.41"});
  channel->becomeReady();
  const auto& peers = test::inside(*model).peers();
  ASSERT_EQ(peers.size(), 1u);
  test::inside(*model).activateSession(peers.begin()->first, {});
  ASSERT_TRUE(model->hasActiveSession());

  actions->perform(Control::endSession);
  EXPECT_FALSE(model->hasActiveSession());
  EXPECT_FALSE(model->activeName());
  EXPECT_TRUE(model->isServing());
  EXPECT_TRUE(log.empty());
}

TEST_F(PopoverFixture, QuitStopsWithoutRememberingAndWaitsBoundedForTheFinalPresenceRecord) {
  // Keeps the offline record unsent, so quitting has something to wait for.
  rig.presence->sendingFinalRecord = true;
  actions->perform(Control::quit);
  EXPECT_FALSE(model->isServing());
  EXPECT_FALSE(explicitlyStopped()) << "the next launch serves again on its own";
  ASSERT_FALSE(rig.presence->stops.empty());
  EXPECT_EQ(rig.presence->stops.back()->state, HostAvailabilityState::offline);
  EXPECT_TRUE(log.empty()) << "the offline record is still on its way";

  // A second quit while waiting changes nothing.
  actions->perform(Control::quit);
  queue.advanceSeconds(0.5);
  EXPECT_TRUE(log.empty());
  rig.presence->sendingFinalRecord = false;
  // The record is gone now, and a further 0.05 seconds must be enough to notice it, well before
  // the wait runs out. The single entry also shows that the second quit did not end the program
  // twice.
  queue.advanceSeconds(0.05);
  EXPECT_EQ(log, Log{"terminate"});
}

TEST_F(PopoverFixture, QuitGivesUpWaitingAfterOneAndAHalfSeconds) {
  rig.presence->sendingFinalRecord = true;
  actions->quit();
  // Still waiting at 1.45 seconds. The next step reaches 1.55 and so passes the limit of 1.5,
  // although the record was never sent.
  queue.advanceSeconds(1.45);
  EXPECT_TRUE(log.empty());
  queue.advanceSeconds(0.1);
  EXPECT_EQ(log, Log{"terminate"});

  // With nothing to send it ends at once.
  reset(HostSection::devices);
  rig.presence->sendingFinalRecord = false;
  actions->quit();
  EXPECT_EQ(log, Log{"terminate"});
}

TEST(PopoverControlNames, EveryControlHasAUniqueNameThatMapsBack) {
  // Counts from 0 up to support, so it covers every control only while support is the last value
  // and the numbers have no gaps.
  for (int i = 0; i <= static_cast<int>(Control::support); ++i) {
    const auto control = static_cast<Control>(i);
    const auto name = HostPopoverActions::name(control);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(HostPopoverActions::control(name), control);
  }
  // The lookup is exact: text that is no control's name, here one with a capital first letter,
  // gives no control.
  EXPECT_FALSE(HostPopoverActions::control("ServingSwitch"));
}

}  // namespace
}  // namespace kestrune
