// What the main window remembers for the pairing sheet, driven by a model on
// fakes and the manual clock: the panel through one registration, the sheet
// that may not go away, the countdown and the "copied" feedback.
#include <gtest/gtest.h>

#include "core/channel/Authentication.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/PairingPresentation.hpp"
#include "tests/support/fakes/FakeChannel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using Kind = core::MessageKind;
using Panel = PairingSheetState::Panel;
using State = NetworkListener::State;

// Runs a real model and presentation on one manual queue, so time moves only when a test advances
// it. Members are destroyed in reverse order of declaration, so presentation and model go before
// the rig and the queue they were built on. The two counters record how often the presentation
// asked for the sheet to be shown or hidden.
struct PairingPresentationTest : ::testing::Test {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  std::unique_ptr<PairingPresentation> presentation;
  int shows = 0;
  int hides = 0;

  // Stores one trusted device before the model is made, so that the model starts with it; a
  // completed registration then brings the count to 2. The model's first listener is reported
  // ready before the presentation is built, so a test begins with serving up and no invitation.
  void SetUp() override {
    core::TrustedDevice known;
    known.id = *core::Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
    known.name = "Old iPad";
    known.secret = core::Bytes(32, 1);
    core::LocalVault(*secrets).save(std::vector{known}, HostStore::devicesAccount);
    model = HostModel::make(queue, rig.parameters(HostStore::live(secrets)));
    rig.listeners.last()->report(State::ready);
    presentation = std::make_unique<PairingPresentation>(queue, model);
    presentation->addObserver([this](PairingPresentation::Event event) {
      if (event == PairingPresentation::Event::showRequested) ++shows;
      if (event == PairingPresentation::Event::hideRequested) ++hides;
    });
  }

  // Call this after something has asked for an invitation: the request makes a new listener, and
  // the newest one is taken here. The port is set before ready is reported, because whatever
  // reacts to ready may already read it.
  std::shared_ptr<test::FakeNetworkListener> listenerComesUp() {
    auto listener = rig.listeners.last();
    listener->boundPort = 50123;
    listener->report(State::ready);
    return listener;
  }

  // Plays the device's side of the login up to the point where the model holds a waiting device.
  // It needs an open invitation, since credential and secret are read from model->invite() without
  // a check, and a listener that already came up.
  std::shared_ptr<test::FakeChannel> deviceLogsIn(
      const std::shared_ptr<test::FakeNetworkListener>& listener) {
    auto channel = std::make_shared<test::FakeChannel>(7);
    listener->offer({channel, "192.168.1.40"});
    channel->becomeReady();
    // The challenge exists once the channel has become ready, so this must follow becomeReady();
    // the proof below is bound to it.
    const auto challenge = channel->lastOf(Kind::challenge);
    core::Message login(Kind::authenticate);
    login.credentialID = model->invite()->credentialID;
    // The proof ties the invitation's secret to this challenge, this channel's binding and the
    // credential ID. Changing one of these inputs without the others would make the login fail,
    // and the tests would stop before a device waits.
    login.proof = core::Authentication::makeProof(
        model->invite()->secret,
        core::Authentication::digest(*challenge->challenge,
                                     channel->channelBinding.value_or(core::Bytes(32, 0))),
        *login.credentialID);
    login.name = "Mina의 작업용";
    login.deviceModelName = "iPad Pro";
    login.deviceModelIdentifier = "iPad14,5";
    channel->receive(login);
    return channel;
  }
};

TEST_F(PairingPresentationTest, OneRegistrationFromCodeToAddedDevice) {
  EXPECT_EQ(presentation->panel(), Panel::preparing);
  // requestPairing() answers whether pairing can go on; the invitation itself appears after the
  // new listener is up.
  ASSERT_TRUE(presentation->requestPairing());
  auto listener = listenerComesUp();
  EXPECT_TRUE(presentation->sawInvite());
  EXPECT_EQ(presentation->panel(), Panel::invitation);
  // Showing the sheet again asks for no second invitation.
  const auto made = rig.listeners.made.size();
  presentation->sheetAppeared();
  EXPECT_EQ(rig.listeners.made.size(), made);

  // The countdown runs on the monotonic clock from the invitation's 120 s.
  EXPECT_NEAR(presentation->secondsLeft(), 120, 0.5);
  // 120 - 30 leaves 90. The tolerance of 0.5 s keeps the check independent of small rounding in
  // the clock arithmetic.
  queue.advanceSeconds(30);
  EXPECT_NEAR(presentation->secondsLeft(), 90, 0.5);

  auto channel = deviceLogsIn(listener);
  ASSERT_TRUE(model->pendingName());
  EXPECT_EQ(presentation->panel(), Panel::approval);
  EXPECT_TRUE(presentation->refusesDismissal());
  // The result of sheetHidden() is an instruction to the caller: true means show the sheet again,
  // false means it may stay away.
  EXPECT_TRUE(presentation->sheetHidden()) << "the sheet must come back while a device waits";
  EXPECT_TRUE(model->pendingName()) << "hiding must not withdraw the waiting device";

  // Trusting does not finish the registration. The panel stays at registering until the device
  // sends its ready message, and hiding is refused for that whole stretch.
  presentation->trust();
  EXPECT_TRUE(presentation->approvingDevice());
  EXPECT_EQ(presentation->panel(), Panel::registering);
  EXPECT_TRUE(presentation->sheetHidden());

  channel->receive(core::Message(Kind::ready));
  // The device stored by SetUp plus the new one.
  ASSERT_EQ(model->devices().size(), 2u);
  EXPECT_EQ(presentation->addedDeviceName(), std::optional<std::string>("Mina의 작업용"));
  EXPECT_FALSE(presentation->approvingDevice());
  EXPECT_EQ(presentation->panel(), Panel::added);
  // One show request for the whole registration: the two refused hides above were answered by
  // their return value and raised no further event.
  EXPECT_EQ(shows, 1);

  // Done: the sheet goes and forgets the device.
  EXPECT_FALSE(presentation->sheetHidden());
  EXPECT_FALSE(presentation->addedDeviceName());
  EXPECT_FALSE(presentation->sawInvite());
}

// A start message arriving where the model waits for ready ends the registration with an error.
// The presentation then drops its approving flag, and with no device waiting the sheet may be
// dismissed again.
TEST_F(PairingPresentationTest, AnErrorDuringRegistrationShowsTheFailureAndRetryStartsOver) {
  presentation->requestPairing();
  auto listener = listenerComesUp();
  auto channel = deviceLogsIn(listener);
  presentation->trust();
  // The device leaves before confirming: the model reports it.
  channel->receive(core::Message(Kind::start));
  ASSERT_TRUE(model->error());
  EXPECT_FALSE(presentation->approvingDevice());
  EXPECT_EQ(presentation->panel(), Panel::failed);
  EXPECT_FALSE(presentation->refusesDismissal());

  // Retry clears the model's error and asks for a fresh invitation, so the helper below picks up a
  // new listener and not the one that failed.
  presentation->retry();
  EXPECT_FALSE(model->error());
  listenerComesUp();
  EXPECT_EQ(presentation->panel(), Panel::invitation);
}

// Two ways to give up an invitation. With a device waiting, reject() closes its channel and
// withdraws the invitation; with nobody waiting, hiding the sheet is enough. Because the
// invitation had been seen, the panel after a rejection is expired and not preparing.
TEST_F(PairingPresentationTest, RejectingOrClosingWithdrawsTheInvitation) {
  presentation->requestPairing();
  auto listener = listenerComesUp();
  auto channel = deviceLogsIn(listener);
  presentation->reject();
  EXPECT_TRUE(channel->closed());
  EXPECT_FALSE(model->invite());
  EXPECT_EQ(presentation->panel(), Panel::expired);
  EXPECT_FALSE(presentation->sheetHidden());

  presentation->requestPairing();
  listenerComesUp();
  ASSERT_TRUE(model->invite());
  EXPECT_FALSE(presentation->sheetHidden());
  EXPECT_FALSE(model->invite()) << "closing the sheet withdraws the open invitation";
}

TEST_F(PairingPresentationTest, AnExpiredInvitationTurnsToTheExpiredPanel) {
  presentation->requestPairing();
  listenerComesUp();
  // Half a second past the 120 s lifetime. The countdown stops at exactly 0 and does not run on to
  // -0.5.
  queue.advanceSeconds(120.5);
  EXPECT_FALSE(model->invite());
  EXPECT_EQ(presentation->panel(), Panel::expired);
  EXPECT_EQ(presentation->secondsLeft(), 0);
}

// A second copy restarts the 2.5 s. At the first check 3.4 s have passed since the first copy but
// 2.4 s since the second, so a leftover first timer would already have cleared the flag; 0.2 s
// later the second has run out at 2.6 s.
TEST_F(PairingPresentationTest, CopiedFeedbackLastsTwoAndAHalfSecondsAfterTheLastCopy) {
  presentation->requestPairing();
  listenerComesUp();
  presentation->copyFinished(true);
  queue.advanceSeconds(1);
  presentation->copyFinished(true);
  queue.advanceSeconds(2.4);
  EXPECT_TRUE(presentation->invitationCopied());
  queue.advanceSeconds(0.2);
  EXPECT_FALSE(presentation->invitationCopied());

  // A failed copy ends the feedback at once and leaves nothing pending.
  presentation->copyFinished(true);
  presentation->copyFinished(false);
  EXPECT_FALSE(presentation->invitationCopied());
  // Longer than the 2.5 s, so a timer left over from the successful copy would have fired by now.
  queue.advanceSeconds(3);
  EXPECT_FALSE(presentation->invitationCopied());

  // A new invitation: a code copied from the old one is not shown as copied.
  presentation->copyFinished(true);
  // No time passes between this copy and the check, so it is the new invitation that clears the
  // feedback, not the timer.
  presentation->retry();
  listenerComesUp();
  EXPECT_FALSE(presentation->invitationCopied());
}

TEST_F(PairingPresentationTest, StoppingServingHidesTheSheetAndNothingStartsWhileStopped) {
  presentation->requestPairing();
  listenerComesUp();
  // Stopping the model raises the hide event without a call on the presentation. From then on
  // requestPairing() returns false, as there is no serving to invite a device to.
  model->stop(true, HostAvailabilityState::offline, false);
  EXPECT_EQ(hides, 1);
  EXPECT_FALSE(presentation->approvingDevice());
  EXPECT_FALSE(presentation->requestPairing());
}

TEST_F(PairingPresentationTest, WhatTheSheetRememberedGoesWithServing) {
  presentation->requestPairing();
  auto channel = deviceLogsIn(listenerComesUp());
  presentation->trust();
  channel->receive(core::Message(Kind::ready));
  ASSERT_EQ(presentation->panel(), Panel::added);
  presentation->copyFinished(true);

  // Serving stops with the added panel up: nothing of it may come back.
  model->stop(true, HostAvailabilityState::offline, false);
  EXPECT_EQ(hides, 1);
  EXPECT_FALSE(presentation->addedDeviceName());
  EXPECT_FALSE(presentation->sawInvite());
  EXPECT_FALSE(presentation->invitationCopied());
  model->startServing(true);
  rig.listeners.last()->report(State::ready);
  // Preparing, not expired: a remembered sawInvite would have turned the missing invitation into
  // the expired panel.
  EXPECT_EQ(presentation->panel(), Panel::preparing);
  // The sheet shown again asks for its invitation: the earlier ask is forgotten too.
  const auto made = rig.listeners.made.size();
  // Unlike in the first test, where the sheet appearing made no new listener, it makes one here
  // because the stop cleared the earlier request.
  presentation->sheetAppeared();
  EXPECT_EQ(rig.listeners.made.size(), made + 1);
}

TEST_F(PairingPresentationTest, WhileADeviceRegistersNoRequestEndsItsInvitation) {
  presentation->requestPairing();
  auto channel = deviceLogsIn(listenerComesUp());
  presentation->trust();
  ASSERT_TRUE(model->isRegisteringDevice());
  // Listener count and credential are noted before the calls that might replace the invitation.
  // Both must be unchanged afterwards, since the registering device logged in with this
  // credential.
  const auto made = rig.listeners.made.size();
  const auto credential = model->invite()->credentialID;
  // True although nothing new is started: the result says that the sheet has something to show,
  // here the registration under way.
  EXPECT_TRUE(presentation->requestPairing()) << "the sheet is shown again";
  presentation->retry();
  presentation->sheetAppeared();
  EXPECT_TRUE(presentation->sheetHidden());
  EXPECT_EQ(rig.listeners.made.size(), made) << "no new invitation";
  ASSERT_TRUE(model->invite());
  EXPECT_EQ(model->invite()->credentialID, credential);
  EXPECT_FALSE(channel->closed());
  EXPECT_EQ(presentation->panel(), Panel::registering);

  // The registration still completes after all those calls, which shows that its channel and
  // invitation were really left alone.
  channel->receive(core::Message(Kind::ready));
  EXPECT_EQ(model->devices().size(), 2u);
  EXPECT_FALSE(model->holdsPairingDevice());
}

}  // namespace
}  // namespace kestrune
