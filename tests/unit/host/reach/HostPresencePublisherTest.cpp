// The publisher's state sequences on a scripted transport and the manual
// clock: what it opens, sends and closes, and what it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "core/base/Base64.hpp"
#include "core/presence/PresenceEnvelope.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "host/reach/HostPresencePublisher.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/ScriptedPresenceTransport.hpp"

namespace kestrune::test {

// Reaches state that the publisher's public calls do not let a test set or read. It stands in a
// named namespace because a friend declaration in a header could not name a type from this file's
// unnamed one.
struct HostPresencePublisherTestAccess {
  // Sets the revision last used, not the next one: the following record takes the value after it.
  static void setRevision(HostPresencePublisher& publisher, std::uint64_t revision) {
    publisher.currentRevision_ = revision;
  }
  // Returns a copy, so a key read before a rotation can still be compared afterwards.
  static std::optional<core::SecretBytes> key(const HostPresencePublisher& publisher) {
    return publisher.currentPresenceKey_;
  }
};

}  // namespace kestrune::test

using namespace kestrune;
using namespace kestrune::core;
using kestrune::test::HostPresencePublisherTestAccess;
using kestrune::test::ManualMainQueue;
using State = HostPresenceState;

namespace {

using ScriptedTransport = kestrune::test::ScriptedPresenceTransport;

// Gives 32 differing bytes that are the same on each run; seed 3 yields 3 to 34. The cast wraps
// past 255.
Bytes secretOf(std::uint8_t seed) {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed + i);
  return secret;
}

// The same n gives the same ID and secret, so a test can rebuild a device instead of keeping it.
// The number fills the last two digits of the ID, so n must lie in 0 to 99; 100 would make the ID
// too long to parse. A secretBytes other than 32 makes a device the publisher should pass over.
TrustedDevice device(int n, std::size_t secretBytes = 32) {
  TrustedDevice d;
  d.id =
      *Uuid::parse("00000000-0000-4000-8000-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n));
  d.name = "기기 " + std::to_string(n);
  d.secret = Bytes(secretBytes, static_cast<std::uint8_t>(n));
  return d;
}

PresenceSnapshot snapshot(HostAvailabilityState state = HostAvailabilityState::online,
                          std::string name = "호스트") {
  PresenceSnapshot s;
  s.hostName = std::move(name);
  s.state = state;
  s.updatedAt = 1;
  s.lanEndpoints = {{"192.168.1.20", 52781}};
  s.displayCount = 1;
  return s;
}

// Drives one publisher over scripted connections. The factory adds a transport to clients for each
// connection opened, and the tests answer or drop its calls by hand. Nothing is answered by
// itself, so a send stays in flight until a test says otherwise.
struct PublisherFixture : ::testing::Test {
  ManualMainQueue queue;
  double suspended = 0;  // seconds the computer slept: the continuous clock counts them, the queue does not
  const std::string url = "wss://relay.example/base";
  const Bytes master = secretOf(3);
  const Uuid hostID = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Derived from the master secret and host ID as a client would do it; the envelopes are opened
  // with this room, so it has to match the one the publisher seals for.
  const std::string room = *PresenceRoom::roomID(*PresenceRoom::clientPresenceSecret(master, hostID));
  std::vector<std::shared_ptr<ScriptedTransport>> clients;
  std::optional<PresenceError> factoryFailure;
  std::vector<State> states;
  std::shared_ptr<HostPresencePublisher> publisher;

  // Two clocks are passed in. The first counts the suspended seconds and serves for measuring
  // elapsed time; the second is wall time, starting at 1'700'000'000 plus the queue's own reading.
  // The lambdas capture the fixture, which must therefore outlive the publisher.
  void SetUp() override {
    publisher = HostPresencePublisher::make(
        queue,
        [this](const std::string&, const Bytes&, const Uuid&,
               bool insecure) -> Expected<std::shared_ptr<PresenceHostTransporting>, PresenceError> {
          EXPECT_FALSE(insecure);
          // Lets a test make the opening itself fail; no transport is recorded then, so last()
          // still means the previous one.
          if (factoryFailure) return Unexpected{*factoryFailure};
          clients.push_back(std::make_shared<ScriptedTransport>(room));
          return std::shared_ptr<PresenceHostTransporting>(clients.back());
        },
        {[this] { return std::chrono::duration<double>(queue.now().time_since_epoch()).count() + suspended; },
         [this] {
           return 1'700'000'000.0 + std::chrono::duration<double>(queue.now().time_since_epoch()).count();
         }});
    // States are collected in order as they are reported. The initial disabled state is not
    // reported, so the list starts empty.
    publisher->onStateChange = [this](const State& state) { states.push_back(state); };
  }

  // Runs the queue after the call so that work posted by the publisher is done before the test
  // looks. Answers from the transport are still up to the test.
  void update(std::vector<TrustedDevice> devices, PresenceSnapshot s = snapshot(), bool force = false) {
    publisher->update(url, master, hostID, devices, s, force);
    queue.runPending();
  }
  // The newest connection. At least one must have been opened, as back() on an empty vector is
  // undefined.
  ScriptedTransport& last() { return *clients.back(); }
  // Opens the envelope of a call as device n and returns what it says.
  PresenceEnvelope::Opened open(const ScriptedTransport::Call& call, int n) {
    const auto bytes = *base64Decode(call.envelope);
    const auto d = device(n);
    // The reading time lies 100'000 s, nearly 28 hours, after the wall clock's start, and the 1e6
    // leaves a wide margin, so envelopes sent after the clock was advanced by hours can be opened
    // too.
    auto opened = PresenceEnvelope::open(bytes, d.id, d.secret, room, 1'700'000'000.0 + 100'000, 1e6);
    EXPECT_TRUE(opened) << opened.error().message();
    // A failed opening is already recorded as a test failure; the empty result lets the caller's
    // comparisons go on without dereferencing an error.
    return opened ? *opened : PresenceEnvelope::Opened{};
  }
  // Leaves the publisher connected with revision 1 sent, so in the tests that start here calls
  // holds one entry and the next record carries revision 2.
  void connectFirst(std::vector<TrustedDevice> devices = {device(1), device(2)}) {
    update(devices);
    last().answer();
    queue.runPending();
  }
};

}  // namespace

TEST_F(PublisherFixture, FirstUpdateThenNewSnapshotChangedDevicesAndForce) {
  update({device(1), device(2)});
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(last().calls.size(), 1u);
  // A reference into the transport's list of calls, so it is read before a later update adds to
  // that list.
  const auto& first = last().calls[0];
  EXPECT_EQ(first.kind, "connect");
  EXPECT_EQ(first.revision, 1u);
  EXPECT_TRUE(first.hostOnline);
  ASSERT_EQ(first.registrations.size(), 2u);
  // Rebuilds what the relay should be given for device 2: a tag made from its ID and a hash of its
  // access token, not the token or the secret.
  const auto token = *PresenceRoom::clientAccessToken(device(2).secret, room, device(2).id);
  EXPECT_EQ(first.registrations[1], (PresenceDeviceRegistration{PresenceRoom::deviceTag(device(2).id),
                                                                PresenceRoom::tokenHash(token)}));
  EXPECT_EQ(open(first, 1).snapshot.hostName, "호스트");
  EXPECT_EQ(open(first, 2).revision, 1u);
  last().answer();
  queue.runPending();
  // Connected arrives with the answer, not with the send; its numbers are the revision and the
  // count of devices.
  EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::connected(1, 2)}));

  // Same configuration, new snapshot: one publish on the same connection.
  update({device(1), device(2)}, snapshot(HostAvailabilityState::online, "새 이름"));
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(last().calls.size(), 2u);
  EXPECT_EQ(last().calls[1].kind, "publish");
  EXPECT_EQ(last().calls[1].revision, 2u);
  EXPECT_EQ(open(last().calls[1], 1).snapshot.hostName, "새 이름");
  last().answer();
  queue.runPending();
  EXPECT_EQ(states.back(), State::connected(2, 2));

  // Another device list: the registrations go first.
  update({device(1), device(3)});
  ASSERT_EQ(last().calls.size(), 3u);
  // The new record waits for the answer to the sync, so it is not published before the relay knows
  // device 3.
  EXPECT_EQ(last().calls[2].kind, "sync");
  last().answer();
  queue.runPending();
  ASSERT_EQ(last().calls.size(), 4u);
  EXPECT_EQ(last().calls[3].kind, "publish");
  last().answer();
  queue.runPending();
  EXPECT_EQ(states.back(), State::connected(3, 2));

  // Force: a new connection with everything sent again.
  const auto old = clients.back();
  update({device(1), device(3)}, snapshot(), true);
  EXPECT_TRUE(old->closed);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(last().calls[0].kind, "connect");
  EXPECT_EQ(states.back(), State::connecting());
}

// The first of the three updates goes out as a second call. The other two arrive while it is in
// flight and the later one replaces the earlier, so after the answer a single call carries "c" and
// "b" is never sent.
TEST_F(PublisherFixture, SnapshotsArrivingDuringASendFoldIntoOneMore) {
  connectFirst();
  update({device(1), device(2)}, snapshot(HostAvailabilityState::online, "a"));
  update({device(1), device(2)}, snapshot(HostAvailabilityState::online, "b"));
  update({device(1), device(2)}, snapshot(HostAvailabilityState::online, "c"));
  ASSERT_EQ(last().calls.size(), 2u);  // one send in flight
  last().answer();
  queue.runPending();
  ASSERT_EQ(last().calls.size(), 3u);
  EXPECT_EQ(open(last().calls[2], 1).snapshot.hostName, "c");
}

TEST_F(PublisherFixture, BackOffStepsAndResetAfterSuccess) {
  update({device(1)});
  // The wait doubles from 1 to 8 s, then goes to 15 and stays at 30. The seventh attempt repeats
  // 30 to show that it grows no further.
  const double waits[] = {1, 2, 4, 8, 15, 30, 30};
  for (int attempt = 1; attempt <= 7; ++attempt) {
    last().answer(PresenceError::disconnected());
    queue.runPending();
    EXPECT_EQ(states.back(), State::reconnecting(attempt));
    const auto opened = clients.size();
    // Stops 0.01 s short of the wait to show that nothing opens early, then covers the rest; after
    // 0.99 s there is no new connection for attempt 1, after 1 s there is.
    queue.advanceSeconds(waits[attempt - 1] - 0.01);
    EXPECT_EQ(clients.size(), opened) << "attempt " << attempt;
    queue.advanceSeconds(0.01);
    EXPECT_EQ(clients.size(), opened + 1) << "attempt " << attempt;
    EXPECT_EQ(states.back(), State::connecting());
  }
  last().answer();
  queue.runPending();
  EXPECT_TRUE(std::holds_alternative<State::Connected>(states.back().value));
  // The series starts again at 1 s.
  last().drop();
  queue.runPending();
  EXPECT_EQ(states.back(), State::reconnecting(1));
  queue.advanceSeconds(1);
  EXPECT_EQ(states.back(), State::connecting());
}

// Both reports of the same loss are queued before the queue runs, so the publisher meets them back
// to back. Counting them as two failures would skip a step of the back-off or open two
// connections.
TEST_F(PublisherFixture, FailedPublishAndItsDisconnectScheduleOneReconnect) {
  connectFirst();
  update({device(1), device(2)}, snapshot(HostAvailabilityState::online, "x"));
  last().answer(PresenceError::disconnected());
  last().drop();  // the same loss, reported by the connection as well
  queue.runPending();
  EXPECT_EQ(states.back(), State::reconnecting(1));
  EXPECT_EQ(std::count(states.begin(), states.end(), State::reconnecting(1)), 1);
  EXPECT_TRUE(clients[0]->closed);
  queue.advanceSeconds(1);
  EXPECT_EQ(clients.size(), 2u);
}

TEST_F(PublisherFixture, UpdateDuringBackOffConnectsAtOnce) {
  update({device(1)});
  last().answer(PresenceError::disconnected());
  queue.runPending();
  EXPECT_EQ(states.back(), State::reconnecting(1));
  // A new update does not wait out the 1 s: it cancels the timer and connects inside the call.
  // Advancing 5 s afterwards would expose a timer that was still alive.
  update({device(1)});
  EXPECT_EQ(clients.size(), 2u);
  EXPECT_EQ(states.back(), State::connecting());
  // The cancelled wait never fires a second connection.
  queue.advanceSeconds(5);
  EXPECT_EQ(clients.size(), 2u);
}

// Starting from UINT64_MAX - 1, the first record takes UINT64_MAX. The next would be 0 by plain
// wrapping, but 0 is skipped and it takes 1, in the call as well as inside the sealed envelope.
TEST_F(PublisherFixture, RevisionWrapsPastZero) {
  HostPresencePublisherTestAccess::setRevision(*publisher, UINT64_MAX - 1);
  update({device(1)});
  EXPECT_EQ(last().calls[0].revision, UINT64_MAX);
  last().answer();
  queue.runPending();
  update({device(1)}, snapshot(HostAvailabilityState::online, "다음"));
  EXPECT_EQ(last().calls[1].revision, 1u);
  EXPECT_EQ(open(last().calls[1], 1).revision, 1u);
}

// No update comes from outside here: the publisher sends its last snapshot again by itself, with a
// new revision and a later updatedAt.
TEST_F(PublisherFixture, RenewalCountsSuspendedTime) {
  connectFirst();
  const auto sent = last().calls.size();
  // Six hours awake, then six hours asleep (the queue's clock stands still).
  queue.advanceSeconds(6 * 3600);
  EXPECT_EQ(last().calls.size(), sent);
  // Changing this value fires nothing by itself. The publisher notices at its next periodic check,
  // so the queue has to move on by one check interval.
  suspended = 6 * 3600;
  queue.advanceSeconds(HostPresencePublisher::renewalCheckInterval);
  ASSERT_EQ(last().calls.size(), sent + 1);
  EXPECT_EQ(last().calls.back().kind, "publish");
  EXPECT_EQ(last().calls.back().revision, 2u);
  const auto renewed = open(last().calls.back(), 1).snapshot;
  EXPECT_GT(renewed.updatedAt, open(last().calls[0], 1).snapshot.updatedAt);
  last().answer();
  queue.runPending();
  EXPECT_EQ(states.back(), State::connected(2, 2));
}

// A sleeping host goes out with hostOnline false, and such a record is not kept fresh. The 13
// hours exceed the 12 after which the renewal test sees an online record sent again.
TEST_F(PublisherFixture, NoRenewalForAnOfflineRecord) {
  update({device(1)}, snapshot(HostAvailabilityState::likelySleeping));
  EXPECT_FALSE(last().calls[0].hostOnline);
  last().answer();
  queue.runPending();
  queue.advanceSeconds(13 * 3600);
  EXPECT_EQ(last().calls.size(), 1u);
}

// Disabled is reported at once, before the last record is answered. The connection stays open for
// that answer and closes after it, so the order is state, publish, answer, close.
TEST_F(PublisherFixture, StopSendsOneFinalOfflineRecordThenCloses) {
  connectFirst();
  publisher->stop(snapshot(HostAvailabilityState::offline));
  EXPECT_EQ(states.back(), State::disabled());
  ASSERT_EQ(last().calls.size(), 2u);
  const auto& final = last().calls[1];
  EXPECT_EQ(final.kind, "publish");
  EXPECT_FALSE(final.hostOnline);
  EXPECT_EQ(final.revision, 2u);
  EXPECT_EQ(open(final, 2).snapshot.state, HostAvailabilityState::offline);
  EXPECT_FALSE(last().closed);
  last().answer();
  queue.runPending();
  EXPECT_TRUE(last().closed);

  // A second stop reports nothing.
  const auto reported = states.size();
  publisher->stop(snapshot(HostAvailabilityState::offline));
  EXPECT_EQ(states.size(), reported);
}

// The final record is never answered here. The connection is held for 1.5 s: still open at 1.49,
// closed at 1.5, with no call left waiting for an answer.
TEST_F(PublisherFixture, FinalRecordIsCutOffAfterItsBound) {
  connectFirst();
  publisher->stop(snapshot(HostAvailabilityState::likelySleeping));
  queue.advanceSeconds(1.49);
  EXPECT_FALSE(last().closed);
  queue.advanceSeconds(0.01);
  EXPECT_TRUE(last().closed);
  EXPECT_EQ(last().pending(), 0u);
}

TEST_F(PublisherFixture, StopWithoutSnapshotOrWhileReconnectingClosesAtOnce) {
  connectFirst();
  // Without a snapshot there is nothing to say, so no final record is sent and calls still holds
  // just the connect.
  publisher->stop(std::nullopt);
  EXPECT_TRUE(last().closed);
  EXPECT_EQ(last().calls.size(), 1u);

  update({device(1)});
  last().answer(PresenceError::disconnected());
  queue.runPending();
  // While waiting to reconnect there is no connection to carry a final record, and none is opened
  // for it. The 60 s go well past the 1 s wait, so the count of 2 shows that the timer was
  // cancelled.
  publisher->stop(snapshot(HostAvailabilityState::offline));
  EXPECT_EQ(states.back(), State::disabled());
  queue.advanceSeconds(60);
  EXPECT_EQ(clients.size(), 2u);
}

TEST_F(PublisherFixture, StopThenUpdateCancelsTheFinalRecordAndOpensANewConnection) {
  connectFirst();
  publisher->stop(snapshot(HostAvailabilityState::offline));
  const auto old = clients.back();
  // The final record is still unanswered at this point. Starting again gives it up with its
  // connection, so a late offline record cannot follow the new online one there.
  update({device(1), device(2)});
  EXPECT_TRUE(old->closed);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(last().calls[0].kind, "connect");
}

TEST_F(PublisherFixture, RotateKeyKeepingDevicesResyncsUnderANewKey) {
  connectFirst();
  // Copied before the rotation, as the publisher replaces its key in the call below.
  const auto oldKey = HostPresencePublisherTestAccess::key(*publisher);
  publisher->rotateKey(url, master, hostID, {device(1), device(2)}, snapshot(HostAvailabilityState::offline),
                       false);
  queue.runPending();
  EXPECT_NE(HostPresencePublisherTestAccess::key(*publisher), oldKey);
  // Rotation with devices left reuses the open connection: sync first, then the record sealed
  // under the new key once the sync is answered.
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(last().calls.size(), 2u);
  EXPECT_EQ(last().calls[1].kind, "sync");  // even though the registrations did not change
  last().answer();
  queue.runPending();
  EXPECT_EQ(last().calls[2].kind, "publish");
}

// With an empty device list the publisher retires. It is disabled at once, clears the
// registrations on the relay, then sends an offline record although the snapshot passed in says
// online, and closes when that is answered.
TEST_F(PublisherFixture, RotateKeyAfterTheLastDeviceSealsForNobodyAndRetires) {
  connectFirst({device(1)});
  publisher->rotateKey(url, master, hostID, {}, snapshot(), false);
  EXPECT_EQ(states.back(), State::disabled());
  ASSERT_EQ(last().calls.size(), 2u);
  EXPECT_EQ(last().calls[1].kind, "sync");
  EXPECT_TRUE(last().calls[1].registrations.empty());
  last().answer();
  queue.runPending();
  ASSERT_EQ(last().calls.size(), 3u);
  EXPECT_EQ(last().calls[2].kind, "publish");
  EXPECT_FALSE(last().calls[2].hostOnline);
  // The removed device holds no wrapped key any more.
  const auto bytes = *base64Decode(last().calls[2].envelope);
  EXPECT_EQ(PresenceEnvelope::open(bytes, device(1).id, device(1).secret, room, 1.7e9 + 3600, 86'400).error(),
            PresenceError::noMatchingKey());
  last().answer();
  queue.runPending();
  EXPECT_TRUE(last().closed);
}

// The last argument asks for retirement even though a device remains. As nothing is connected, a
// connection is opened whose connect call already carries the offline record, which the remaining
// device can open. Nobody answers, so the 1.5 s bound closes it.
TEST_F(PublisherFixture, RetiringRotationWithoutConnectionOpensOneForTheFinalRecord) {
  publisher->rotateKey(url, master, hostID, {device(1)}, snapshot(), true);
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(last().calls.size(), 1u);
  EXPECT_EQ(last().calls[0].kind, "connect");
  EXPECT_FALSE(last().calls[0].hostOnline);
  EXPECT_EQ(open(last().calls[0], 1).snapshot.state, HostAvailabilityState::offline);
  queue.advanceSeconds(1.5);
  EXPECT_TRUE(last().closed);
  EXPECT_TRUE(states.empty());  // it was never anything but disabled
}

TEST_F(PublisherFixture, EligibleDevices) {
  std::vector<TrustedDevice> nine;
  for (int n = 1; n <= 9; ++n) nine.push_back(device(n));
  // Nine devices go in and eight are registered, which is the most the publisher takes; connected
  // reports the eight, not the nine.
  connectFirst(nine);
  EXPECT_EQ(states.back(), State::connected(1, 8));
  EXPECT_EQ(last().calls[0].registrations.size(), 8u);

  // The repeated device 1 is taken once and the 31-byte secret is refused, which leaves one of
  // three.
  const auto picked = HostPresencePublisher::eligibleDevices({device(1), device(1), device(2, 31)});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].id, device(1).id);

  // A list without an eligible device counts as no device at all and disables the publisher.
  update({device(2, 31)});
  EXPECT_EQ(states.back(), State::disabled());
}

TEST_F(PublisherFixture, RefusalsAndIgnoredSnapshots) {
  // Called directly because the fixture's helper always passes the valid address and master
  // secret.
  publisher->update("http://relay.example", master, hostID, {device(1)}, snapshot(), false);
  EXPECT_EQ(states, (std::vector<State>{State::unavailable(HostPresencePublisher::invalidURLText)}));
  publisher->update(url, Bytes(31), hostID, {device(1)}, snapshot(), false);
  EXPECT_EQ(states.back(), State::unavailable(HostPresencePublisher::invalidSecretText));

  // The connection made here still starts at revision 1, so the two refusals above used up none.
  connectFirst({device(1)});
  auto invalid = snapshot();
  // A display count of 17 makes the snapshot invalid. The update is ignored whole: nothing is
  // sent, and the state stays connected with revision 1.
  invalid.displayCount = 17;
  update({device(1)}, invalid);
  EXPECT_EQ(last().calls.size(), 1u);
  EXPECT_EQ(states.back(), State::connected(1, 1));

  factoryFailure = PresenceError::invalidURL();
  // Forced, because the factory is asked again only for a new connection; an ordinary update would
  // stay on the open one and not meet the failure.
  update({device(1)}, snapshot(), true);
  EXPECT_EQ(states.back(), State::unavailable(PresenceError::invalidURL().message()));
}

TEST_F(PublisherFixture, ReleaseClosesWithoutAFinalRecordOrAReport) {
  connectFirst();
  // Held here so that the transport can still be examined after the publisher that used it is
  // gone.
  const auto client = clients.back();
  const auto reported = states.size();
  publisher.reset();
  queue.runPending();
  EXPECT_TRUE(client->closed);
  // The one call is the connect: releasing the publisher, unlike stop() with a snapshot, sends no
  // offline record and reports no state.
  EXPECT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(states.size(), reported);
}
