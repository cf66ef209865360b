// Registering a new device by invitation, the owner's decision, and removing
// a registered device, on the manual clock with channels the test drives.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/channel/Authentication.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostSettingsKeys.hpp"
#include "tests/support/fakes/FakeChannel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using Kind = core::MessageKind;
using State = NetworkListener::State;
using test::FakeChannel;

// Differs from 52781, the port an approval hands out, so mixing up the two listeners' ports would
// show in the checks.
constexpr std::uint16_t pairingPort = 50123;
// Shown when a registration breaks off after approval, for example on an unexpected message or
// unready storage. A failed save shows a different text.
constexpr const char* unfinishedText =
    "기기에서 등록을 마치지 못했어요. 기존 등록은 유지됩니다. 새 QR 코드로 다시 시도해 주세요.";

// Builds the same device for the same tag: device(1) is named "Registered 1" and has a secret of
// 32 bytes of value 1. Bytes 6 and 8 carry the version and variant bits of a random UUID.
core::TrustedDevice device(std::uint8_t tag) {
  core::TrustedDevice d;
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = tag;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  d.id = core::Uuid(bytes);
  d.name = "Registered " + std::to_string(tag);
  d.secret = core::Bytes(32, tag);
  return d;
}

// Compares lists by identifier and order alone, for tests where a login may have changed other
// fields of a device.
std::vector<core::Uuid> ids(const std::vector<core::TrustedDevice>& devices) {
  std::vector<core::Uuid> out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

// A proof for the channel's challenge and binding, made with any credential and secret.
core::Message loginAs(const FakeChannel& channel, const core::Uuid& credentialID, const core::Bytes& secret) {
  core::Message message(Kind::authenticate);
  // The channel must already have sent its challenge, because the proof covers both the challenge
  // and the channel binding. If either is missing, filler bytes take its place so that a message
  // can still be built.
  const auto challenge = channel.lastOf(Kind::challenge);
  const auto digest = core::Authentication::digest(challenge ? *challenge->challenge : core::Bytes(32, 0),
                                                   channel.channelBinding.value_or(core::Bytes(32, 0)));
  message.credentialID = credentialID;
  message.proof = core::Authentication::makeProof(secret, digest, credentialID);
  return message;
}

// Runs a real model over fake listeners, channels and storage. SetUp brings it up with two
// registered devices and a ready trusted listener; the helpers then open an invitation, connect a
// channel and log it in, in that order. The queue, the secrets and the rig are declared before the
// model, so the fixture lets go of the model before they are destroyed.
struct PairingTest : ::testing::Test {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  std::vector<core::TrustedDevice> registered{device(1), device(2)};
  std::shared_ptr<test::FakeNetworkListener> trusted;

  void SetUp() override {
    // Must be saved before the model is made, since the model reads its device list at launch.
    core::LocalVault(*secrets).save(registered, HostStore::devicesAccount);
    rig.permissions->screen = true;
    rig.permissions->control = true;
    rig.capture->displayList = {{1, "Display 1", 1920, 1080, 60.0}};
    model = HostModel::make(queue, rig.parameters(HostStore::live(secrets)));
    // Kept now because last() will return the pairing listener once an invitation is opened.
    trusted = rig.listeners.last();
    trusted->reportCancelOnCancel = true;
    trusted->report(State::ready);
  }

  // The keychain refuses every write from here on.
  void refuseWrites() {
    using Operation = test::InMemorySecretStore::Operation;
    // Both kinds of write are refused, so a save cannot succeed by going from one to the other.
    // Reading still works, which lets tests check what remained stored.
    secrets->failOperation(Operation::update, -25308);
    secrets->failOperation(Operation::add, -25308);
  }

  // Reads the secret store directly and not through the model, so a test can tell a saved change
  // from one made only in memory. A missing or unreadable list comes back empty.
  std::vector<core::TrustedDevice> stored() const {
    return core::LocalVault(*secrets)
        .load<std::vector<core::TrustedDevice>>(HostStore::devicesAccount)
        .value_or(std::vector<core::TrustedDevice>{});
  }

  // Begins pairing and lets its listener come up on `pairingPort`.
  std::shared_ptr<test::FakeNetworkListener> openInvitation() {
    // If beginPairing opens no listener, last() would still return an older one, and reporting
    // that as ready would mislead the test. Comparing the count catches this and gives null.
    const auto before = rig.listeners.made.size();
    model->beginPairing();
    if (rig.listeners.made.size() == before) return nullptr;
    auto listener = rig.listeners.last();
    // Set before the ready report, because the invitation is published during that report and
    // carries this port.
    listener->boundPort = pairingPort;
    listener->report(State::ready);
    return listener;
  }

  std::shared_ptr<FakeChannel> connect(const std::shared_ptr<test::FakeNetworkListener>& listener,
                                       std::uint8_t tag = 7, const std::string& host = "192.168.1.40") {
    auto channel = std::make_shared<FakeChannel>(tag);
    listener->offer({channel, host});
    // The model may close the channel while it is being offered, for instance when another device
    // holds the invitation. Such a channel must not become ready; callers check closed() on the
    // result.
    if (!channel->closed()) channel->becomeReady();
    return channel;
  }

  // Needs a published invitation and a channel that has its challenge, since both go into the
  // proof. The result is a valid login that tests can then alter.
  core::Message inviteLogin(const FakeChannel& channel, std::string name = "Mina의 iPhone") const {
    auto message = loginAs(channel, model->invite()->credentialID, model->invite()->secret);
    message.name = std::move(name);
    message.deviceModelIdentifier = "iPhone15,2";
    return message;
  }

  // A new device on the open invitation, logged in and waiting for the owner.
  std::shared_ptr<FakeChannel> waitingDevice(const std::shared_ptr<test::FakeNetworkListener>& listener,
                                             std::uint8_t tag = 7) {
    auto channel = connect(listener, tag);
    channel->receive(inviteLogin(*channel));
    return channel;
  }
};

// ---- The invitation --------------------------------------------------------

TEST_F(PairingTest, InvitationIsPublishedOnceItsOneKeyListenerIsReady) {
  model->beginPairing();
  // The first listener is the trusted one made at launch, the second belongs to the invitation.
  ASSERT_EQ(rig.listeners.made.size(), 2u);
  auto listener = rig.listeners.last();
  EXPECT_TRUE(listener->started);
  // Only the invitation's own credential, on a port the system picks.
  const auto& keys = rig.listeners.keyTables.back();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->second.size(), 32u);
  EXPECT_EQ(rig.listeners.binds.back(), (std::pair<std::uint16_t, bool>{0, false}));
  // The listener has started but has no port yet, so there is nothing a device could connect to
  // and no invitation is shown.
  EXPECT_FALSE(model->invite());
  EXPECT_FALSE(model->inviteText());

  listener->boundPort = pairingPort;
  listener->report(State::ready);
  ASSERT_TRUE(model->invite());
  const auto& invite = *model->invite();
  EXPECT_EQ(invite.version, 1);
  EXPECT_EQ(invite.port, pairingPort);
  EXPECT_EQ(invite.credentialID, keys.begin()->first);
  EXPECT_EQ(invite.secret, keys.begin()->second);
  EXPECT_EQ(invite.hostID, test::inside(*model).hostID());
  EXPECT_EQ(invite.hostName, "Test Desk");
  EXPECT_EQ(invite.host, "192.168.1.20");
  EXPECT_EQ(invite.signalingURL, std::optional<std::string>("https://signal.example.com"));
  EXPECT_EQ(invite.presenceSecret, test::inside(*model).presenceSecret());
  // The expiry is set 120 seconds ahead on the real clock, and a little time passes before this
  // reading. The result is at most 120, and the lower bound allows two seconds for a slow run.
  const double ahead =
      invite.expiresAt.secondsSinceReferenceDate - core::Date::now().secondsSinceReferenceDate;
  EXPECT_GT(ahead, 118.0);
  EXPECT_LE(ahead, 120.0);
  // The link is what a device scans; it reads back as the same record.
  ASSERT_TRUE(model->inviteText());
  const auto parsed = core::PairingInvite::parseLink(*model->inviteText(), core::Date::now());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, invite);
  EXPECT_FALSE(model->error());
}

TEST_F(PairingTest, At120SecondsTheListenerTheInvitationAndItsPeerAreGone) {
  auto listener = openInvitation();
  ASSERT_TRUE(listener);
  auto channel = connect(listener);
  ASSERT_EQ(test::inside(*model).peers().size(), 1u);
  // The timer runs on the manual queue: at 119.9 seconds all is still open, and the next 0.1
  // reaches 120 exactly.
  queue.advanceSeconds(119.9);
  EXPECT_TRUE(model->invite());
  EXPECT_FALSE(listener->cancelled);
  EXPECT_FALSE(channel->closed());

  queue.advanceSeconds(0.1);
  EXPECT_TRUE(listener->cancelled);
  EXPECT_FALSE(model->invite());
  EXPECT_FALSE(model->inviteText());
  EXPECT_TRUE(channel->closed());
  EXPECT_TRUE(test::inside(*model).peers().empty());
  EXPECT_FALSE(model->error());
  // Expiry ends only the invitation; the host goes on serving its registered devices.
  EXPECT_TRUE(model->isServing());

  // A connection the cancelled listener still delivers is closed.
  auto late = std::make_shared<FakeChannel>(8);
  listener->offer({late, "192.168.1.41"});
  EXPECT_TRUE(late->closed());
  EXPECT_TRUE(test::inside(*model).peers().empty());
}

TEST_F(PairingTest, OneInvitationPeerAtATimeAndOneWaitingDevice) {
  auto listener = openInvitation();
  auto first = connect(listener, 7, "192.168.1.40");
  // The first device has not logged in yet, but being connected is enough to hold the place. The
  // second is closed without even a challenge.
  auto second = connect(listener, 8, "192.168.1.41");
  EXPECT_TRUE(second->closed());
  EXPECT_TRUE(second->sent.empty());

  first->receive(inviteLogin(*first));
  ASSERT_TRUE(test::inside(*model).pending());
  EXPECT_EQ(model->pendingName(), std::optional<std::string>("Mina의 iPhone"));
  EXPECT_TRUE(model->pendingModelLabel());
  auto third = connect(listener, 9, "192.168.1.42");
  EXPECT_TRUE(third->closed());
  // Logged in for the invitation, but not a registered device: no session.
  EXPECT_FALSE(model->hasActiveSession());
  // The waiting device has received nothing since its challenge, so it gets no credential before
  // the owner decides.
  EXPECT_EQ(first->kinds(), std::vector<Kind>{Kind::challenge});

  // The waiting device leaves before the owner decides: the invitation is
  // shown again and takes the next device.
  first->close();
  EXPECT_FALSE(test::inside(*model).pending());
  EXPECT_FALSE(model->pendingName());
  EXPECT_TRUE(model->invite());
  EXPECT_FALSE(model->error());
  auto next = connect(listener, 10, "192.168.1.43");
  EXPECT_FALSE(next->closed());
  EXPECT_EQ(next->kinds(), std::vector<Kind>{Kind::challenge});
}

// Registration takes two steps. Approval sends the device a fresh credential but stores nothing;
// only the device's ready message adds it to the list, saves it, ends the invitation and rebuilds
// the trusted listener.
TEST_F(PairingTest, ApprovalHandsOutANewCredentialAndReadyRegistersIt) {
  auto listener = openInvitation();
  const auto invite = *model->invite();
  auto channel = waitingDevice(listener);
  // Remembered so that the check at the end can tell a rebuilt trusted listener from the tables
  // already made.
  const auto keyTablesBefore = rig.listeners.keyTables.size();

  model->approvePendingDevice();
  const auto approved = channel->lastOf(Kind::approved);
  ASSERT_TRUE(approved);
  ASSERT_TRUE(approved->credentialID && approved->secret);
  // The invitation's credential was visible in the QR code, so the lasting one must differ from it
  // in both identifier and secret.
  EXPECT_NE(*approved->credentialID, invite.credentialID);
  EXPECT_EQ(approved->secret->size(), 32u);
  EXPECT_NE(*approved->secret, invite.secret);
  EXPECT_EQ(approved->hostID, test::inside(*model).hostID());
  EXPECT_EQ(approved->name, std::optional<std::string>("Test Desk"));
  EXPECT_EQ(approved->port, std::optional<std::uint16_t>(52781));
  EXPECT_EQ(approved->signalingURL, std::optional<std::string>("https://signal.example.com"));
  EXPECT_EQ(approved->presenceSecret, test::inside(*model).presenceSecret());
  ASSERT_TRUE(approved->directEndpointState);
  EXPECT_EQ(*approved->directEndpointState, test::inside(*model).currentDirectEndpointState());
  EXPECT_FALSE(approved->challenge);
  // The QR code is gone; the invitation and its listener stay until the device confirms.
  EXPECT_FALSE(test::inside(*model).pending());
  EXPECT_FALSE(model->pendingName());
  EXPECT_FALSE(model->inviteText());
  EXPECT_TRUE(model->invite());
  EXPECT_FALSE(listener->cancelled);
  // Still two in memory and in storage: a device that never confirms leaves no entry behind.
  EXPECT_EQ(model->devices().size(), 2u);
  EXPECT_EQ(stored().size(), 2u);

  channel->receive(core::Message(Kind::ready));
  ASSERT_EQ(model->devices().size(), 3u);
  const auto& added = model->devices().back();
  EXPECT_EQ(added.id, *approved->credentialID);
  EXPECT_EQ(added.secret, *approved->secret);
  EXPECT_EQ(added.name, "Mina의 iPhone");
  EXPECT_EQ(added.modelIdentifier, std::optional<std::string>("iPhone15,2"));
  // Registering counts as the first connection, so both times are the same.
  EXPECT_EQ(added.lastConnectedAt, std::optional<core::Date>(added.createdAt));
  EXPECT_EQ(stored(), model->devices());
  EXPECT_EQ(model->status(), "기기를 연결했습니다");
  EXPECT_FALSE(model->invite());
  EXPECT_TRUE(listener->cancelled);
  EXPECT_TRUE(channel->closed());
  EXPECT_FALSE(model->error());

  // The trusted listener comes back with the new device's key.
  queue.runPending();
  ASSERT_GT(rig.listeners.keyTables.size(), keyTablesBefore);
  const auto& keys = rig.listeners.keyTables.back();
  // Two earlier devices and the new one. The invitation's credential must not be among them, or
  // the QR code would go on opening the trusted listener.
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.at(added.id), added.secret);
  EXPECT_FALSE(keys.count(invite.credentialID));
}

TEST_F(PairingTest, AReplayedReadyRegistersNothingMore) {
  auto listener = openInvitation();
  auto channel = waitingDevice(listener);
  model->approvePendingDevice();
  // Copied before the confirmation, because the completed registration closes the channel and the
  // second delivery must still reach the model's handler.
  auto deliver = channel->onMessage;
  channel->receive(core::Message(Kind::ready));
  ASSERT_EQ(model->devices().size(), 3u);
  // The same confirmation again, as a channel that has not yet noticed its close would deliver it.
  deliver(core::Message(Kind::ready));
  EXPECT_EQ(model->devices().size(), 3u);
  EXPECT_EQ(stored().size(), 3u);
}

// Each case starts from a valid login and spoils one thing, so the refusal can be traced to that
// one cause. All cases share a listener, and the invitation has to outlast them.
TEST_F(PairingTest, RefusedInvitationLoginsCloseTheChannelAndLeaveNothingPending) {
  struct Case {
    const char* what;
    std::function<void(PairingTest&, const FakeChannel&, core::Message&)> spoil;
  };
  const std::vector<Case> cases = {
      {"wrong one-time proof",
       [](PairingTest&, const FakeChannel&, core::Message& m) { (*m.proof)[0] ^= 1; }},
      {"a registered device's own secret",
       [](PairingTest& t, const FakeChannel& c, core::Message& m) {
         // This proof is correct for a registered device on this very channel. It is refused
         // because a pairing channel accepts only the invitation's credential.
         auto other = loginAs(c, t.registered[0].id, t.registered[0].secret);
         m.credentialID = other.credentialID;
         m.proof = other.proof;
       }},
      {"the invitation credential with a registered secret",
       [](PairingTest& t, const FakeChannel& c, core::Message& m) {
         // The reverse mix: the identifier is the right one, but the proof is made with another
         // secret.
         m.proof = loginAs(c, t.model->invite()->credentialID, t.registered[0].secret).proof;
       }},
      {"no name", [](PairingTest&, const FakeChannel&, core::Message& m) { m.name.reset(); }},
      {"a blank name", [](PairingTest&, const FakeChannel&, core::Message& m) { m.name = " \n\t "; }},
      {"a name of 129 bytes",
       [](PairingTest&, const FakeChannel&, core::Message& m) { m.name = std::string(129, 'n'); }},
      {"a name with a control character",
       [](PairingTest&, const FakeChannel&, core::Message& m) { m.name = "Mina\x07"; }},
      {"33 capabilities",
       [](PairingTest&, const FakeChannel&, core::Message& m) {
         m.capabilities = std::vector<std::string>(33, "session-v2");
       }},
      {"no binding", [](PairingTest&, const FakeChannel&, core::Message&) {}},
  };
  auto listener = openInvitation();
  std::uint8_t tag = 20;
  for (const auto& c : cases) {
    // The cases use tags 21 to 29, which also give each one its own host address.
    ++tag;
    auto channel = connect(listener, tag, "192.168.1." + std::to_string(tag));
    auto message = inviteLogin(*channel);
    c.spoil(*this, *channel, message);
    // Removed only after the message was built, so the proof itself is right and the missing
    // binding is the sole reason for the refusal.
    if (std::string(c.what) == "no binding") channel->channelBinding.reset();
    channel->receive(message);
    EXPECT_TRUE(channel->closed()) << c.what;
    EXPECT_FALSE(test::inside(*model).pending()) << c.what;
    EXPECT_FALSE(model->pendingName()) << c.what;
    // A peer left behind would hold the single place, and the next case's channel would then be
    // closed for the wrong reason.
    EXPECT_TRUE(test::inside(*model).peers().empty()) << c.what;
  }
  // Failed logins do not use the invitation up, and none of them reached the stored list.
  EXPECT_TRUE(model->invite());
  EXPECT_EQ(stored(), registered);
}

TEST_F(PairingTest, NamesAreTrimmedAndAnOverlongModelNameIsDropped) {
  auto listener = openInvitation();
  auto channel = connect(listener);
  // The name loses its outer spaces and line break and becomes "Jun의 iPad", both when shown and
  // when stored.
  auto message = inviteLogin(*channel, "  Jun의 iPad \n");
  // Overlong model details do not refuse the login, unlike an overlong name. Both fields are
  // dropped, so there is no label to show while the device waits and nothing is stored for them.
  message.deviceModelName = std::string(129, 'm');
  message.deviceModelIdentifier = std::string(65, 'i');
  channel->receive(message);
  ASSERT_TRUE(test::inside(*model).pending());
  EXPECT_EQ(model->pendingName(), std::optional<std::string>("Jun의 iPad"));
  EXPECT_FALSE(model->pendingModelLabel());
  model->approvePendingDevice();
  channel->receive(core::Message(Kind::ready));
  ASSERT_EQ(stored().size(), 3u);
  EXPECT_EQ(stored().back().name, "Jun의 iPad");
  EXPECT_FALSE(stored().back().modelName);
  EXPECT_FALSE(stored().back().modelIdentifier);
}

TEST_F(PairingTest, ALoginAfterTheExpiryIsRefused) {
  auto listener = openInvitation();
  auto channel = connect(listener);
  // Built before the expiry, because inviteLogin reads the open invitation and there is none
  // afterwards.
  const auto message = inviteLogin(*channel);
  // Kept for the same reason as the message: by the time it is used, the expiry has closed the
  // channel.
  auto deliver = channel->onMessage;
  queue.advanceSeconds(120);
  EXPECT_TRUE(channel->closed());
  // The proof arriving late, as a channel still draining its input would deliver it.
  deliver(message);
  EXPECT_FALSE(test::inside(*model).pending());
  EXPECT_FALSE(model->pendingName());
  EXPECT_EQ(stored(), registered);
}

TEST_F(PairingTest, SessionKindsFromAPairingPeerCloseItAndRegisterNothing) {
  // Every kind here is wrong for a device still waiting, ready included: a device cannot confirm
  // an approval it has not been given. Each pass opens a new invitation, which replaces the one
  // left by the pass before.
  for (const auto kind : {Kind::start, Kind::input, Kind::clipboardRead, Kind::ready, Kind::approved}) {
    auto listener = openInvitation();
    auto channel = waitingDevice(listener, 30);
    ASSERT_TRUE(test::inside(*model).pending());
    channel->receive(core::Message(kind));
    EXPECT_TRUE(channel->closed()) << static_cast<int>(kind);
    EXPECT_FALSE(test::inside(*model).pending());
    EXPECT_FALSE(model->error());
    // Before approval only the peer is lost, and the invitation can still take another device.
    EXPECT_TRUE(model->invite());
  }
  // After approval, anything but the confirmation also ends the registration.
  auto listener = openInvitation();
  auto channel = waitingDevice(listener, 31);
  model->approvePendingDevice();
  // After approval the same mistake costs more: the device already holds a credential, so the
  // invitation ends too and the owner is told that registration did not finish.
  channel->receive(core::Message(Kind::start));
  EXPECT_TRUE(channel->closed());
  EXPECT_EQ(model->error(), std::optional<std::string>(unfinishedText));
  EXPECT_FALSE(model->invite());
  EXPECT_TRUE(listener->cancelled);
  EXPECT_EQ(stored(), registered);
  EXPECT_EQ(model->devices(), registered);
}

TEST_F(PairingTest, RejectingTheWaitingDeviceClosesItAndEndsTheInvitation) {
  auto listener = openInvitation();
  auto channel = waitingDevice(listener);
  // The same call both rejects a waiting device and closes the invitation. Since the owner chose
  // it, no error is shown.
  model->cancelPairing();
  EXPECT_TRUE(channel->closed());
  EXPECT_TRUE(listener->cancelled);
  EXPECT_FALSE(model->invite());
  EXPECT_FALSE(test::inside(*model).pending());
  EXPECT_FALSE(model->pendingName());
  EXPECT_FALSE(model->error());
  EXPECT_TRUE(test::inside(*model).peers().empty());
  // Approving with nobody waiting is harmless.
  model->approvePendingDevice();
  EXPECT_EQ(stored(), registered);
}

TEST_F(PairingTest, ANewInvitationReplacesTheOldOneAndItsDevice) {
  auto first = openInvitation();
  const auto old = *model->invite();
  auto channel = waitingDevice(first);
  // Opening a second invitation cancels the first listener and closes its waiting device before
  // the new credential is published.
  auto second = openInvitation();
  EXPECT_TRUE(first->cancelled);
  EXPECT_TRUE(channel->closed());
  ASSERT_TRUE(model->invite());
  EXPECT_NE(model->invite()->credentialID, old.credentialID);
  EXPECT_NE(model->invite()->secret, old.secret);
  // The old invitation's proof opens nothing on the new listener.
  auto retry = connect(second, 40);
  // The proof answers the new channel's own challenge, so it is refused for its old credential and
  // not for being out of date.
  retry->receive(loginAs(*retry, old.credentialID, old.secret));
  EXPECT_TRUE(retry->closed());
}

TEST_F(PairingTest, BeginningWithoutAUsableAddressKeepsTheOpenInvitation) {
  auto listener = openInvitation();
  const auto open = *model->invite();
  // Cleared only after the invitation is open. The address has to be checked before the old
  // invitation is replaced, or a failed attempt would cost the owner a working QR code.
  test::inside(*model).setAddress("");
  model->beginPairing();
  EXPECT_EQ(model->error(),
            std::optional<std::string>("이 컴퓨터의 로컬 IP 주소 또는 개인 VPN 주소를 입력하세요."));
  // Compares the whole record, so the credential, secret and expiry are all those of the first
  // invitation.
  EXPECT_EQ(model->invite(), std::optional<core::PairingInvite>(open));
  EXPECT_FALSE(listener->cancelled);
}

TEST_F(PairingTest, BeginningWhileStoppedStartsServingFirst) {
  model->stop(true, HostAvailabilityState::offline, false);
  ASSERT_FALSE(model->isServing());
  model->beginPairing();
  EXPECT_TRUE(model->isServing());
  // Serving again also takes back the recorded stop.
  EXPECT_EQ(rig.settings->values[HostSettingsKeys::explicitlyStopped], false);
  // The newest listener has one key, so it is the invitation's; a trusted listener would have two
  // here. Serving was therefore restored before the invitation opened.
  EXPECT_EQ(rig.listeners.keyTables.back().size(), 1u);
}

// Covers two failures that give the same message: no listener can be made at all, and a listener
// is made but then reports that it failed.
TEST_F(PairingTest, ARefusedOrFailingListenerIsReportedAndNothingIsOpen) {
  rig.listeners.refuse = true;
  model->beginPairing();
  EXPECT_EQ(model->error(), std::optional<std::string>("QR 연결 포트를 열지 못했습니다."));
  EXPECT_FALSE(model->invite());

  rig.listeners.refuse = false;
  model->beginPairing();
  // A new attempt clears the error of the one before.
  EXPECT_FALSE(model->error());
  auto listener = rig.listeners.last();
  listener->report(State::failed);
  EXPECT_EQ(model->error(), std::optional<std::string>("QR 연결 포트를 열지 못했습니다."));
  EXPECT_TRUE(listener->cancelled);
  EXPECT_FALSE(model->invite());
}

// The device list on disk must never be replaced by one holding only the new
// device because the launch could not read the stored list.
TEST_F(PairingTest, CompletionIsRefusedWhileStorageIsNotReady) {
  auto listener = openInvitation();
  auto channel = waitingDevice(listener);
  model->approvePendingDevice();
  // Switched off after the approval, so it is the check at completion that refuses and not the one
  // made when pairing begins.
  test::inside(*model).setStorageReady(false);
  channel->receive(core::Message(Kind::ready));
  EXPECT_EQ(model->error(), std::optional<std::string>(unfinishedText));
  EXPECT_FALSE(model->invite());
  EXPECT_TRUE(channel->closed());
  EXPECT_EQ(model->devices(), registered);
  EXPECT_EQ(stored(), registered);
}

TEST_F(PairingTest, AFailedSaveAtCompletionKeepsTheOldList) {
  auto listener = openInvitation();
  auto channel = waitingDevice(listener);
  model->approvePendingDevice();
  // Refused from here so that everything up to the approval succeeds and only the final save
  // fails.
  refuseWrites();
  channel->receive(core::Message(Kind::ready));
  EXPECT_TRUE(model->error());
  // A failed save is reported with its own text, because the fault lies with the host's storage
  // and not with the device.
  EXPECT_NE(model->error(), std::optional<std::string>(unfinishedText));
  EXPECT_FALSE(model->invite());
  // The list in memory must match the one in storage: a device whose save failed may not be
  // listed.
  EXPECT_EQ(model->devices(), registered);
  EXPECT_EQ(stored(), registered);
}

TEST_F(PairingTest, StorageNotReadyAtLaunchOpensNoInvitation) {
  // A second queue and rig are needed because the fixture's own model has already loaded its
  // devices.
  test::ManualMainQueue otherQueue;
  test::HostModelRig other;
  auto broken = std::make_shared<test::InMemorySecretStore>();
  auto parameters = other.parameters(HostStore::live(broken));
  // Only loading the device list fails; the rest of the store stays as the live one built it.
  parameters.store.loadDevices = []() -> HostStore::Loaded<std::vector<core::TrustedDevice>> {
    return core::Unexpected{core::ConnectError::storage(-25308)};
  };
  auto unloaded = HostModel::make(otherQueue, std::move(parameters));
  ASSERT_FALSE(test::inside(*unloaded).storageReady());
  unloaded->beginPairing();
  // Not even a trusted listener was made, since there are no known devices to key it with.
  EXPECT_TRUE(other.listeners.made.empty());
  EXPECT_FALSE(unloaded->invite());
  EXPECT_EQ(unloaded->error(),
            std::optional<std::string>("저장된 연결 정보를 읽지 못했습니다. 키링 상태를 "
                                       "확인한 뒤 앱을 다시 열어 주세요."));
}

// ---- Removal ------------------------------------------------------------------

struct RemovalTest : PairingTest {
  // Works for a listener of either age, so a test can try the same device before and after a
  // rebuild. The queue runs before returning, so work the login put there is done when the caller
  // checks the session.
  std::shared_ptr<FakeChannel> login(const core::TrustedDevice& as,
                                     const std::shared_ptr<test::FakeNetworkListener>& on, std::uint8_t tag) {
    auto channel = connect(on, tag, "192.168.1." + std::to_string(tag));
    auto message = loginAs(*channel, as.id, as.secret);
    message.name = as.name;
    channel->receive(message);
    queue.runPending();
    return channel;
  }
};

TEST_F(RemovalTest, RemovalEndsTheSessionAndTheRemovedDeviceCannotLogInAgain) {
  const auto removed = registered[0];
  auto session = login(removed, trusted, 50);
  ASSERT_TRUE(model->hasActiveSession());
  // Read before the removal, to compare with the secret the rotation was given.
  const auto master = test::inside(*model).presenceMasterSecret();

  model->removeDevice(removed.id);
  EXPECT_TRUE(session->closed());
  EXPECT_FALSE(model->hasActiveSession());
  EXPECT_EQ(model->devices(), std::vector<core::TrustedDevice>{registered[1]});
  EXPECT_EQ(stored(), std::vector<core::TrustedDevice>{registered[1]});
  ASSERT_EQ(rig.presence->rotations.size(), 1u);
  const auto& rotation = rig.presence->rotations[0];
  EXPECT_EQ(rotation.baseURL, "https://signal.example.com");
  EXPECT_EQ(std::optional<core::Bytes>(rotation.masterSecret), master);
  EXPECT_EQ(rotation.hostID, test::inside(*model).hostID());
  // The rotation gets the list that remains, so the removed device is not among those it covers.
  EXPECT_EQ(rotation.devices, std::vector<core::TrustedDevice>{registered[1]});
  EXPECT_EQ(rotation.snapshot.state, HostAvailabilityState::offline);
  EXPECT_FALSE(rotation.stayOffline);
  EXPECT_TRUE(model->isServing());
  // The host keeps serving, so the removal must not be recorded as a stop the owner asked for.
  EXPECT_FALSE(rig.settings->values.count(HostSettingsKeys::explicitlyStopped));

  // The trusted listener comes back keyed for the remaining device only.
  queue.runPending();
  auto rebuilt = rig.listeners.last();
  ASSERT_NE(rebuilt, trusted);
  EXPECT_EQ(rig.listeners.keyTables.back().size(), 1u);
  EXPECT_FALSE(rig.listeners.keyTables.back().count(removed.id));
  rebuilt->report(State::ready);
  // The proof is correct for the old secret, but the rebuilt listener has no entry for this
  // credential. The other device's login below shows that the listener itself works.
  auto again = login(removed, rebuilt, 51);
  EXPECT_TRUE(again->closed());
  EXPECT_FALSE(model->hasActiveSession());
  auto other = login(registered[1], rebuilt, 52);
  EXPECT_FALSE(other->closed());
  EXPECT_TRUE(model->hasActiveSession());
}

// Goes from two devices to one and then to none. With no keys left there is nothing to listen for,
// so the port closes while the host still counts as serving and waits for a registration.
TEST_F(RemovalTest, RemovingTheLastDevicesLeavesServingWithNoPort) {
  model->removeDevice(registered[0].id);
  queue.runPending();
  model->removeDevice(registered[1].id);
  queue.runPending();
  EXPECT_TRUE(model->devices().empty());
  EXPECT_TRUE(model->isServing());
  EXPECT_EQ(model->status(), "기기 등록 대기 중");
  EXPECT_EQ(model->listenerPhase(), TrustedListener::Phase::stopped);
  ASSERT_EQ(rig.presence->rotations.size(), 2u);
  // Only the second removal leaves no device to be available to, so that rotation stays offline.
  EXPECT_TRUE(rig.presence->rotations[1].stayOffline);
  EXPECT_TRUE(rig.presence->rotations[1].devices.empty());
}

TEST_F(RemovalTest, RemovingWhileStoppedStaysStoppedAndAnUnknownIdentifierStillRotates) {
  model->stop(true, HostAvailabilityState::offline, false);
  std::array<std::uint8_t, 16> bytes{};
  // Matches neither registered device, whose first bytes are 1 and 2. The list does not change,
  // yet one rotation is still made, and it stays offline because the host was stopped.
  bytes[0] = 0x99;
  model->removeDevice(core::Uuid(bytes));
  EXPECT_FALSE(model->isServing());
  EXPECT_EQ(model->devices(), registered);
  EXPECT_EQ(stored(), registered);
  ASSERT_EQ(rig.presence->rotations.size(), 1u);
  EXPECT_TRUE(rig.presence->rotations[0].stayOffline);
}

// The device stays listed because its removal could not be saved, so the host stops serving
// altogether to keep the device from connecting.
TEST_F(RemovalTest, AFailedSaveLeavesEverythingStoppedAndTheDeviceListed) {
  auto session = login(registered[0], trusted, 50);
  refuseWrites();
  model->removeDevice(registered[0].id);
  EXPECT_TRUE(session->closed());
  EXPECT_FALSE(model->isServing());
  EXPECT_EQ(ids(model->devices()), ids(registered));
  EXPECT_EQ(ids(stored()), ids(registered));
  ASSERT_TRUE(model->error());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  // The size check below makes sure that a reason follows it.
  EXPECT_EQ(model->error()->rfind("연결을 모두 중지했습니다. 기기 삭제 저장에 실패했습니다: ", 0), 0u)
      << *model->error();
  EXPECT_GT(model->error()->size(),
            std::string("연결을 모두 중지했습니다. 기기 삭제 저장에 실패했습니다: ").size());
  // Nothing is rotated for a list that did not change in storage. Presence is instead told that
  // the host is offline.
  EXPECT_TRUE(rig.presence->rotations.empty());
  ASSERT_FALSE(rig.presence->stops.empty());
  ASSERT_TRUE(rig.presence->stops.back());
  EXPECT_EQ(rig.presence->stops.back()->state, HostAvailabilityState::offline);
}

TEST_F(RemovalTest, RemovalWithoutLoadedStorageChangesNothing) {
  auto session = login(registered[0], trusted, 50);
  // Storage is checked before anything is stopped, so this refusal leaves the session open, unlike
  // a failed save, which closes it.
  test::inside(*model).setStorageReady(false);
  model->removeDevice(registered[0].id);
  EXPECT_EQ(model->error(), std::optional<std::string>(
                                "저장된 연결 정보를 읽지 못해 변경하지 않았습니다. 앱을 다시 열어 주세요."));
  EXPECT_FALSE(session->closed());
  EXPECT_TRUE(model->isServing());
  EXPECT_EQ(ids(model->devices()), ids(registered));
  EXPECT_TRUE(rig.presence->rotations.empty());
}

TEST_F(RemovalTest, RemovalEndsAnOpenInvitation) {
  auto listener = openInvitation();
  auto channel = waitingDevice(listener);
  // The removed device has nothing to do with the invitation, but any waiting device is closed
  // with it and has to be invited again.
  model->removeDevice(registered[1].id);
  EXPECT_TRUE(channel->closed());
  EXPECT_TRUE(listener->cancelled);
  EXPECT_FALSE(model->invite());
}

}  // namespace
}  // namespace kestrune
