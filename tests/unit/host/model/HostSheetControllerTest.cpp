// The main window's sheets: one at a time, the deferred second sheet, and the
// pairing sheet that wins while a device waits, on the real model over fakes
// and the manual clock.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "core/channel/Authentication.hpp"
#include "core/trust/DeviceModelCatalog.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostSheetController.hpp"
#include "host/model/PairingPresentation.hpp"
#include "tests/support/fakes/FakeChannel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using Kind = core::MessageKind;
using Sheet = HostSheetController::Sheet;
using State = NetworkListener::State;
using test::FakeChannel;

core::TrustedDevice registered() {
  core::TrustedDevice d;
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 1;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  d.id = core::Uuid(bytes);
  d.name = "Registered";
  d.secret = core::Bytes(32, 1);
  return d;
}

struct SheetFixture : ::testing::Test {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  HostAppRouter router;
  int tailscaleRefreshes = 0;
  std::unique_ptr<PairingPresentation> pairing;
  std::unique_ptr<HostSheetController> sheets;

  void SetUp() override {
    core::LocalVault(*secrets).save(std::vector<core::TrustedDevice>{registered()},
                                    HostStore::devicesAccount);
    rig.permissions->screen = true;
    rig.permissions->control = true;
    rig.capture->displayList = {{1, "Display 1", 1920, 1080, 60.0}};
    model = HostModel::make(queue, rig.parameters(HostStore::live(secrets)));
    rig.listeners.last()->reportCancelOnCancel = true;
    rig.listeners.last()->report(State::ready);
    ASSERT_TRUE(model->isServing());
    pairing = std::make_unique<PairingPresentation>(queue, model);
    makeSheets();
  }
  void TearDown() override {
    sheets.reset();
    pairing.reset();
  }
  void makeSheets() {
    sheets = std::make_unique<HostSheetController>(*model, router, *pairing, queue,
                                                   [this] { ++tailscaleRefreshes; });
  }

  std::optional<Sheet> shown() const { return sheets->presentedSheet(); }

  // The invitation's listener comes up, as the system would report it.
  std::shared_ptr<test::FakeNetworkListener> invitationListener() {
    auto listener = rig.listeners.last();
    listener->boundPort = 50123;
    listener->report(State::ready);
    return listener;
  }

  // A new device logs in on the open invitation and waits for the owner.
  std::shared_ptr<FakeChannel> waitingDevice(const std::shared_ptr<test::FakeNetworkListener>& listener,
                                             std::string name) {
    auto channel = std::make_shared<FakeChannel>(7);
    listener->offer({channel, "192.168.1.40"});
    channel->becomeReady();
    core::Message login(Kind::authenticate);
    const auto challenge = channel->lastOf(Kind::challenge);
    const auto digest = core::Authentication::digest(*challenge->challenge,
                                                     channel->channelBinding.value_or(core::Bytes(32, 0)));
    login.credentialID = model->invite()->credentialID;
    login.proof = core::Authentication::makeProof(model->invite()->secret, digest, *login.credentialID);
    login.name = std::move(name);
    login.deviceModelIdentifier = "iPhone15,2";
    channel->receive(login);
    return channel;
  }
};

TEST_F(SheetFixture, ARegistrationKeepsThePairingSheetUpUntilTheOwnerClosesItWithNothingWaiting) {
  router.requestPairing();
  EXPECT_FALSE(router.pendingPairingRequest()) << "the request is consumed";
  EXPECT_EQ(shown(), Sheet::pairing);
  EXPECT_FALSE(pairing->sawInvite());
  auto listener = invitationListener();
  ASSERT_TRUE(model->invite()) << "the pairing sheet begins an invitation";
  EXPECT_TRUE(pairing->sawInvite());

  auto channel = waitingDevice(listener, "Mina의 iPhone");
  ASSERT_EQ(model->pendingName(), std::optional<std::string>("Mina의 iPhone"));

  // While the device waits the sheet cannot go, and other sheets are refused, also later.
  sheets->setShowPairingSheet(false);
  EXPECT_EQ(shown(), Sheet::pairing);
  router.setPendingUpdateSheetRequest(true);
  sheets->requestSupportSheet();
  queue.advanceSeconds(1);
  EXPECT_FALSE(router.pendingUpdateSheetRequest());
  EXPECT_FALSE(sheets->showUpdateSheet());
  EXPECT_FALSE(sheets->showSupportSheet());

  // The owner approves; the device is being registered: still no way out.
  pairing->trust();
  EXPECT_FALSE(model->pendingName());
  sheets->setShowPairingSheet(false);
  EXPECT_EQ(shown(), Sheet::pairing);

  // The device confirms: the sheet names it and the owner may close it.
  channel->receive(core::Message(Kind::ready));
  ASSERT_EQ(model->devices().size(), 2u);
  const std::optional<std::string> name("Mina의 iPhone");
  const auto expected = core::DeviceModelCatalog::prefersDeviceName(name, std::nullopt, "iPhone15,2")
                            ? *name
                            : core::DeviceModelCatalog::modelLabel(std::nullopt, "iPhone15,2", *name);
  EXPECT_EQ(pairing->addedDeviceName(), expected);
  EXPECT_FALSE(pairing->approvingDevice());
  EXPECT_EQ(shown(), Sheet::pairing);

  sheets->setShowPairingSheet(false);
  EXPECT_EQ(shown(), std::nullopt);
  EXPECT_FALSE(pairing->addedDeviceName());
  EXPECT_FALSE(pairing->sawInvite());
  EXPECT_FALSE(model->invite()) << "closing cancels what is left of the invitation";
}

TEST_F(SheetFixture, ASecondSheetOpensOnlyAfterTheFirstHasGone) {
  // Nothing up: at once.
  sheets->requestSupportSheet();
  EXPECT_EQ(shown(), Sheet::support);

  // The support sheet closes now; the update sheet follows 0.15 s later.
  router.setPendingUpdateSheetRequest(true);
  EXPECT_FALSE(router.pendingUpdateSheetRequest());
  EXPECT_EQ(shown(), std::nullopt);
  queue.advanceSeconds(0.14);
  EXPECT_EQ(shown(), std::nullopt);
  queue.advanceSeconds(0.02);
  EXPECT_EQ(shown(), Sheet::update);

  // A deferred opening gives way to a sheet that came up in the meantime.
  sheets->requestSupportSheet();
  EXPECT_EQ(shown(), std::nullopt);
  sheets->setShowUpdateSheet(true);
  queue.advanceSeconds(0.2);
  EXPECT_EQ(shown(), Sheet::update);
  EXPECT_FALSE(sheets->showSupportSheet());

  // And one still pending when the window's content goes does nothing.
  sheets->requestSupportSheet();
  sheets.reset();
  queue.advanceSeconds(0.2);
}

TEST_F(SheetFixture, AWaitingDeviceReplacesAnyOtherSheetAndTheWindowActsOnlyOnPairingWhenItAppears) {
  sheets->requestUpdateSheet();
  EXPECT_EQ(shown(), Sheet::update);
  sheets->startPairing();  // from the devices section
  auto listener = invitationListener();
  sheets->setShowPairingSheet(false);
  EXPECT_FALSE(model->invite());
  sheets->setShowUpdateSheet(true);
  EXPECT_EQ(shown(), Sheet::update);

  // A device logs in on an invitation begun elsewhere: the pairing sheet takes over.
  model->beginPairing();
  waitingDevice(invitationListener(), "Jun의 iPad");
  ASSERT_EQ(model->pendingName(), std::optional<std::string>("Jun의 iPad"));
  EXPECT_EQ(shown(), Sheet::pairing);
  EXPECT_FALSE(sheets->showUpdateSheet());
  (void)listener;

  // A fresh content with every request set: only the waiting device counts.
  sheets.reset();
  router.setPendingPairingRequest(true);
  router.setPendingUpdateSheetRequest(true);
  router.setPendingSupportSheetRequest(true);
  makeSheets();
  sheets->appear();
  EXPECT_EQ(shown(), Sheet::pairing);
  EXPECT_FALSE(router.pendingPairingRequest());
  EXPECT_FALSE(router.pendingUpdateSheetRequest());
  EXPECT_FALSE(router.pendingSupportSheetRequest());
  queue.advanceSeconds(1);
  EXPECT_FALSE(sheets->showUpdateSheet());
  EXPECT_FALSE(sheets->showSupportSheet());
}

TEST_F(SheetFixture, RequestsMadeWhileTheWindowWasClosedAreActedOnOnceWhenItAppears) {
  struct Case {
    const char* name;
    bool pairing, update, support;
    bool serving;
    std::optional<Sheet> expected;
  };
  const Case cases[] = {
      {"all three, serving", true, true, true, true, Sheet::pairing},
      {"all three, stopped", true, true, true, false, std::nullopt},
      {"update and support", false, true, true, true, Sheet::update},
      {"support", false, false, true, false, Sheet::support},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sheets.reset();
    if (!c.serving && model->isServing()) model->stop(true, HostAvailabilityState::offline, false);
    router.setPendingPairingRequest(c.pairing);
    router.setPendingUpdateSheetRequest(c.update);
    router.setPendingSupportSheetRequest(c.support);
    makeSheets();
    sheets->appear();
    EXPECT_EQ(shown(), c.expected);
    EXPECT_FALSE(router.pendingPairingRequest() || router.pendingUpdateSheetRequest() ||
                 router.pendingSupportSheetRequest());
    queue.advanceSeconds(1);
    EXPECT_EQ(shown(), c.expected) << "the dropped requests stay dropped";
  }
}

TEST_F(SheetFixture, StoppingClosesThePairingSheetAndPairingRequestsAreDroppedWhileStopped) {
  sheets->startPairing();
  waitingDevice(invitationListener(), "Mina의 iPhone");
  pairing->trust();
  EXPECT_EQ(shown(), Sheet::pairing);

  model->stop(true, HostAvailabilityState::offline, false);
  EXPECT_FALSE(pairing->approvingDevice());
  EXPECT_EQ(shown(), std::nullopt);

  // While stopped a pairing request is consumed and an open sheet closed.
  sheets->requestSupportSheet();
  router.requestPairing();
  EXPECT_FALSE(router.pendingPairingRequest());
  EXPECT_EQ(shown(), std::nullopt);
  EXPECT_FALSE(model->invite());
}

TEST_F(SheetFixture, OneAddIsOneInvitation) {
  const auto before = rig.listeners.made.size();
  router.requestPairing();
  EXPECT_EQ(shown(), Sheet::pairing);
  EXPECT_EQ(rig.listeners.made.size(), before + 1);
  invitationListener();
  // The sheet coming on screen asks for nothing more.
  pairing->sheetAppeared();
  EXPECT_EQ(rig.listeners.made.size(), before + 1);
  ASSERT_TRUE(model->invite());
}

// An add while the code is on screen shows that code: a device may be scanning
// it. Once the code is gone (expired), an add makes a new one.
TEST_F(SheetFixture, AnAddWhileTheCodeIsOnScreenShowsThatCode) {
  router.requestPairing();
  auto listener = invitationListener();
  ASSERT_TRUE(model->inviteText());
  const auto link = *model->inviteText();
  const auto made = rig.listeners.made.size();
  for (const auto& add : std::vector<std::function<void()>>{[&] { router.requestPairing(); },
                                                            [&] { sheets->startPairing(); }}) {
    add();
    EXPECT_EQ(shown(), Sheet::pairing);
    EXPECT_EQ(rig.listeners.made.size(), made) << "no second invitation";
    EXPECT_FALSE(listener->cancelled);
    ASSERT_TRUE(model->inviteText());
    EXPECT_EQ(*model->inviteText(), link);
  }
  auto channel = waitingDevice(listener, "Mina의 iPhone");
  EXPECT_EQ(model->pendingName(), "Mina의 iPhone") << "the code on screen is answered";

  model->cancelPairing();
  ASSERT_EQ(pairing->panel(), PairingSheetState::Panel::expired);
  router.requestPairing();
  EXPECT_EQ(rig.listeners.made.size(), made + 1) << "an expired code gives way to a new one";
}

// Every way a window asks for a sheet, while the owner's trusted device has
// not yet confirmed: the pairing sheet stays, the device keeps its channel and
// its invitation, and then completes its registration.
struct WindowRequest {
  const char* name;
  std::function<void(SheetFixture&)> make;
};

struct RegistrationInProgress : SheetFixture, ::testing::WithParamInterface<WindowRequest> {};

TEST_P(RegistrationInProgress, NoRequestOfTheWindowsEndsIt) {
  sheets->startPairing();
  auto channel = waitingDevice(invitationListener(), "Mina의 iPhone");
  pairing->trust();
  ASSERT_TRUE(model->isRegisteringDevice());
  const auto made = rig.listeners.made.size();
  GetParam().make(*this);
  queue.advanceSeconds(1);
  EXPECT_EQ(shown(), Sheet::pairing);
  EXPECT_TRUE(model->isRegisteringDevice());
  EXPECT_FALSE(channel->closed());
  EXPECT_EQ(rig.listeners.made.size(), made) << "no new invitation";
  channel->receive(core::Message(Kind::ready));
  EXPECT_EQ(model->devices().size(), 2u) << "the device completes its registration";
  sheets->setShowPairingSheet(false);
  EXPECT_EQ(shown(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RegistrationInProgress,
    ::testing::Values(WindowRequest{"HelpMenuSupport",
                                    [](SheetFixture& f) { f.router.setPendingSupportSheetRequest(true); }},
                      WindowRequest{"PopoverUpdateBanner",
                                    [](SheetFixture& f) { f.router.setPendingUpdateSheetRequest(true); }},
                      WindowRequest{"PopoverAddDevice", [](SheetFixture& f) { f.router.requestPairing(); }},
                      WindowRequest{"SheetClose",
                                    [](SheetFixture& f) { f.sheets->setShowPairingSheet(false); }},
                      WindowRequest{"Retry", [](SheetFixture& f) { f.sheets->retryInvite(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SheetFixture, TheDiagnosticsSectionAndComingToTheFrontRefreshTailscale) {
  sheets->selectSection(HostSection::security);
  sheets->applicationBecameActive();
  EXPECT_EQ(tailscaleRefreshes, 0);
  sheets->selectSection(HostSection::diagnostics);
  EXPECT_EQ(tailscaleRefreshes, 1);
  sheets->selectSection(HostSection::diagnostics);
  EXPECT_EQ(tailscaleRefreshes, 1) << "selecting the selected row changes nothing";
  sheets->applicationBecameActive();
  EXPECT_EQ(tailscaleRefreshes, 2);
}

}  // namespace
}  // namespace kestrune
