// The invitation's own rules, on the manual clock: what counts once the
// expiry has passed on the queue's clock, which reports of which listener
// count, and what an approval hands out.
#include "host/session/PairingCoordinator.hpp"

#include <gtest/gtest.h>

#include "tests/support/fakes/FakeChannel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using State = NetworkListener::State;

// Runs a coordinator on a manual clock with recorded listeners and predictable random bytes. The
// queue, the listener log and the random settings stand before the coordinator because its
// initializer uses them.
struct PairingCoordinatorTest : ::testing::Test {
  test::ManualMainQueue queue;
  test::ListenerLog listeners;
  // Each successful draw returns 32 bytes of the next value, so a secret shows which draw it came
  // from: the first is all ones, the second all twos.
  std::uint8_t nextByte = 1;
  bool randomFails = false;
  PairingCoordinator coordinator{queue, listeners.maker(),
                                 [this]() -> core::Expected<core::Bytes, core::ConnectError> {
                                   if (randomFails)
                                     return core::Unexpected{core::ConnectError::randomFailure()};
                                   return core::Bytes(32, nextByte++);
                                 },
                                 true};
  std::vector<std::uint16_t> readyPorts;
  int failures = 0;
  int expiries = 0;
  std::vector<std::shared_ptr<test::FakeChannel>> handedOn;

  // Events that only record; the coordinator's owner would close it on expiry.
  PairingCoordinator::Events events() {
    PairingCoordinator::Events e;
    e.ready = [this](std::uint16_t port) { readyPorts.push_back(port); };
    e.failed = [this] { ++failures; };
    e.connection = [this](IncomingConnection connection) {
      // The cast holds because the connections in these tests come from offer, which creates
      // nothing but fake channels.
      handedOn.push_back(std::static_pointer_cast<test::FakeChannel>(connection.channel));
    };
    e.expired = [this] { ++expiries; };
    return e;
  }

  // Returns the channel so that the caller can see whether the connection was kept or closed.
  std::shared_ptr<test::FakeChannel> offer(const std::shared_ptr<test::FakeNetworkListener>& listener) {
    auto channel = std::make_shared<test::FakeChannel>(1);
    listener->offer({channel, "127.0.0.1"});
    return channel;
  }
};

TEST_F(PairingCoordinatorTest, TheExpiryHoldsOnTheQueueClockEvenBeforeTheTimerIsActedOn) {
  // A result here is an error message, so an empty one means that the invitation is open.
  ASSERT_FALSE(coordinator.open(events()));
  ASSERT_EQ(listeners.made.size(), 1u);
  auto listener = listeners.last();
  EXPECT_EQ(listeners.binds.back(), (std::pair<std::uint16_t, bool>{0, true}));
  const auto credential = listeners.keyTables.back().begin()->first;
  EXPECT_EQ(coordinator.secretFor(credential), std::optional<core::Bytes>(core::Bytes(32, 1)));
  EXPECT_FALSE(offer(listener)->closed());
  EXPECT_EQ(handedOn.size(), 1u);

  // An invitation lasts 120 seconds. One millisecond before that it is still valid, and at exactly
  // 120 it is not.
  queue.advanceSeconds(119.999);
  EXPECT_TRUE(coordinator.isValid());
  EXPECT_EQ(expiries, 0);
  queue.advanceSeconds(0.001);
  EXPECT_EQ(expiries, 1);
  // The owner has not closed it yet: it is open, but nothing counts any more.
  EXPECT_TRUE(coordinator.isOpen());
  EXPECT_FALSE(coordinator.isValid());
  // The credential is still recognized as one that was issued, but its secret is withheld, so a
  // latecomer can be told apart from a stranger and still cannot pair.
  EXPECT_TRUE(coordinator.issued(credential));
  EXPECT_FALSE(coordinator.secretFor(credential));
  EXPECT_TRUE(offer(listener)->closed());
  EXPECT_EQ(handedOn.size(), 1u);
}

TEST_F(PairingCoordinatorTest, OnlyTheOpenInvitationsListenerIsHeard) {
  ASSERT_FALSE(coordinator.open(events()));
  auto first = listeners.last();
  // Port 0 means that no port is known yet. A ready report in that condition must not be passed
  // on, or the invitation would carry a port nobody can reach.
  first->boundPort = 0;
  first->report(State::ready);  // bound to no port yet: nothing to publish
  EXPECT_TRUE(readyPorts.empty());
  first->boundPort = 50001;
  first->report(State::waiting);
  first->report(State::ready);
  EXPECT_EQ(readyPorts, std::vector<std::uint16_t>{50001});

  // Opening again replaces the invitation without a close in between: the old listener is
  // cancelled, and the new invitation has its own credential.
  ASSERT_FALSE(coordinator.open(events()));
  EXPECT_TRUE(first->cancelled);
  auto second = listeners.last();
  EXPECT_NE(listeners.keyTables[0].begin()->first, listeners.keyTables[1].begin()->first);
  EXPECT_FALSE(coordinator.secretFor(listeners.keyTables[0].begin()->first));
  // Reports from the replaced listener must reach nobody; its failure would otherwise end the
  // invitation that is now open.
  first->report(State::ready);
  first->report(State::failed);
  EXPECT_EQ(readyPorts.size(), 1u);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(offer(first)->closed());

  second->report(State::failed);
  EXPECT_EQ(failures, 1);
  coordinator.close();
  EXPECT_TRUE(second->cancelled);
  EXPECT_FALSE(coordinator.isOpen());
  // The timer of a closed invitation never fires.
  queue.advanceSeconds(200);
  EXPECT_EQ(expiries, 0);
}

TEST_F(PairingCoordinatorTest, FailuresToOpenLeaveNothingOpen) {
  randomFails = true;
  EXPECT_EQ(coordinator.open(events()), core::ConnectError::randomFailure().message());
  // The secret is drawn before the listener is created, so a random failure leaves no listener
  // behind to clean up.
  EXPECT_TRUE(listeners.made.empty());
  randomFails = false;
  listeners.refuse = true;
  EXPECT_EQ(coordinator.open(events()), std::optional<std::string>("QR 연결 포트를 열지 못했습니다."));
  EXPECT_FALSE(coordinator.isOpen());
}

TEST_F(PairingCoordinatorTest, TheRecordAndTheApprovalCarryTheFactsTheyWereGiven) {
  ASSERT_FALSE(coordinator.open(events()));
  const auto credential = listeners.keyTables.back().begin()->first;
  PairingHostFacts facts;
  facts.hostID = *core::Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
  facts.hostName = "Test Desk";
  facts.address = "192.168.1.20";
  facts.port = 52781;
  facts.externalEndpoint = core::ConnectionEndpoint{"203.0.113.7", 443};
  facts.directEndpointState.revision = 3;
  facts.presenceSecret = core::Bytes(32, 0xEE);

  // The invitation carries the port passed in here, while the approval further down carries the
  // one from the facts. The two numbers differ so that a mix-up would show.
  const auto invite = coordinator.invite(facts, 50002);
  EXPECT_EQ(invite.credentialID, credential);
  EXPECT_EQ(invite.secret, core::Bytes(32, 1));
  EXPECT_EQ(invite.port, 50002);
  EXPECT_EQ(invite.host, "192.168.1.20");
  EXPECT_EQ(invite.externalEndpoint, facts.externalEndpoint);
  EXPECT_FALSE(invite.signalingURL);
  // The expiry in the invitation is a wall-clock time, which the manual queue does not control. A
  // little real time passes before it is compared, so the test accepts anything above 119 and up
  // to 120 seconds.
  const double ahead =
      invite.expiresAt.secondsSinceReferenceDate - core::Date::now().secondsSinceReferenceDate;
  EXPECT_GT(ahead, 119.0);
  EXPECT_LE(ahead, 120.0);

  const auto approval = coordinator.approve("Mina의 iPad", std::string("iPad Air"), std::nullopt, facts);
  ASSERT_TRUE(approval);
  const auto& device = approval->device;
  // The approved device gets an identity and a secret of its own from the second draw. The secret
  // shown in the invitation is not carried over, so knowing it does not give access as that
  // device.
  EXPECT_NE(device.id, credential);
  EXPECT_EQ(device.secret, core::Bytes(32, 2));
  EXPECT_EQ(device.lastConnectedAt, std::optional<core::Date>(device.createdAt));
  EXPECT_EQ(device.modelName, std::optional<std::string>("iPad Air"));
  const auto& message = approval->approved;
  EXPECT_EQ(message.kind, core::MessageKind::approved);
  // The message to the device and the record kept by the host must agree on the credential and the
  // secret, or the device could not be recognized when it connects again.
  EXPECT_EQ(message.credentialID, device.id);
  EXPECT_EQ(message.secret, device.secret);
  EXPECT_EQ(message.port, std::optional<std::uint16_t>(52781));
  EXPECT_EQ(message.name, std::optional<std::string>("Test Desk"));
  EXPECT_EQ(message.directEndpointState, facts.directEndpointState);
  EXPECT_FALSE(message.signalingURL);
  EXPECT_EQ(message.presenceSecret, facts.presenceSecret);

  // An approval needs fresh random bytes, so it yields nothing when they cannot be had, even
  // though the invitation is still open.
  randomFails = true;
  EXPECT_FALSE(coordinator.approve("Mina의 iPad", std::nullopt, std::nullopt, facts));
}

}  // namespace
}  // namespace kestrune
