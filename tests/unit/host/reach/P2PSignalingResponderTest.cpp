// The responder's decisions on scripted relay connections, scripted sockets
// and the manual clock: which loops run, what an offer is answered with, when
// a channel reaches the model, and how failed cycles are retried.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/reach/P2PSignalingResponder.hpp"
#include "tests/support/fakes/FakeChannel.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

using namespace kestrune;
using namespace kestrune::core;
using kestrune::test::FakeChannel;
using kestrune::test::ManualMainQueue;

namespace {

// Used by start() unless a test passes its own address. It is a wss URL, so it needs no allowance,
// unlike the ws address in the start cases.
constexpr const char* relayURL = "wss://relay.example.net/signal";
// Offers are stamped with this time and the scripted wall clock runs half a second later, so an
// answer's own timestamp can be told apart from one copied out of the offer.
constexpr double now1970 = 1'800'000'000;

// Shared between the test and the listener the responder owns. A test can still fire the callbacks
// or look at the closed flag after the responder has let go of the listener, which is how late
// completions are played.
struct Listen {
  SignalingClient::Parameters parameters;
  SignalingClient::OfferHandler handler;
  SignalingClient::Completion completion;
  std::shared_ptr<OfferReplayGuard> guard;
  double window = 0;
  double ping = 0;
  bool closed = false;
};

// Stands in for one relay connection and does nothing by itself: no offer arrives and no cycle
// ends until a test calls the stored handler or completion.
class ScriptedListener final : public SignalingListening {
 public:
  explicit ScriptedListener(std::shared_ptr<Listen> record) : record_(std::move(record)) {}
  // Returns at once and never calls back from inside, so the responder's own work finishes before
  // any result can reach it.
  void listen(double window, double pingInterval, SignalingClient::OfferHandler handler,
              SignalingClient::Completion completion, std::shared_ptr<OfferReplayGuard> guard) override {
    record_->window = window;
    record_->ping = pingInterval;
    record_->handler = std::move(handler);
    record_->completion = std::move(completion);
    record_->guard = std::move(guard);
  }
  // Sets the flag without calling the completion. Whether a closed connection still reports back
  // is left to the test.
  void close() override { record_->closed = true; }

 private:
  std::shared_ptr<Listen> record_;
};

// Outlives the socket it describes, so a test can ask how the socket ended. At most one of closed
// and released gets set, because the destructor skips closed once the descriptor was released.
struct SocketRecord {
  std::uint16_t port = 0;
  bool closed = false;
  bool released = false;
  std::vector<STUNServer> servers;
  double timeoutPerServer = 0;
  std::function<void(STUNDiscoveryResult)> discovery;
};

class ScriptedSocket final : public P2POfferSocket {
 public:
  explicit ScriptedSocket(std::shared_ptr<SocketRecord> record) : record_(std::move(record)) {}
  // A socket counts as closed when it is destroyed while it still owns its descriptor. Dropping
  // the owner is therefore enough to set the flag, and a socket whose descriptor was handed on
  // stays unmarked.
  ~ScriptedSocket() override {
    if (!record_->released) record_->closed = true;
  }
  std::uint16_t localPort() const override { return record_->port; }
  // Parks the completion instead of sending anything, which holds the responder in the middle of
  // answering for as long as the test wants. The unnamed flag is not recorded.
  void discover(std::vector<STUNServer> servers, double timeoutPerServer, bool,
                std::function<void(STUNDiscoveryResult)> completion) override {
    record_->servers = std::move(servers);
    record_->timeoutPerServer = timeoutPerServer;
    record_->discovery = std::move(completion);
  }
  // The number is a placeholder that belongs to no opened file. From here on the caller owns the
  // descriptor, so the destructor must not report a close.
  int releaseDescriptor() override {
    record_->released = true;
    return 99;
  }

 private:
  std::shared_ptr<SocketRecord> record_;
};

// The tag fills the whole secret, so two devices with different tags have different secrets of the
// same size. The size is a parameter because it decides whether a device is eligible: 32 bytes is
// accepted, 31 and 33 are not.
TrustedDevice device(std::size_t secretBytes, std::uint8_t tag) {
  TrustedDevice d;
  d.id = *Uuid::random();
  d.name = "기기 " + std::to_string(tag);
  d.secret = Bytes(secretBytes, tag);
  return d;
}

// The tag fills the 16-byte session nonce, so a channel request can be traced to its offer:
// offer(2) must show up as a peer nonce of sixteen 2s.
SignalingPayload offer(std::uint8_t nonceTag,
                       std::vector<core::SignalingCandidate> candidates = {
                           {core::SignalingCandidate::Kind::stun, "198.51.100.7", 40000}}) {
  SignalingPayload payload;
  payload.role = SignalingRole::client;
  payload.candidates = std::move(candidates);
  payload.sessionNonce = Bytes(16, nonceTag);
  payload.timestamp = now1970;
  return payload;
}

// The responder is declared after the queue and the record lists, so it is destroyed before them.
// Its callbacks and roles capture this fixture and write into those lists, and that order keeps
// them valid while it shuts down.
struct P2PSignalingResponderTest : ::testing::Test {
  ManualMainQueue queue;
  std::vector<std::shared_ptr<Listen>> listens;
  std::vector<std::shared_ptr<SocketRecord>> sockets;
  std::vector<P2PChannelRequest> requests;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  std::vector<P2PSignalingState> states;
  std::vector<kestrune::NATMappingBehavior> behaviors;
  std::vector<std::pair<std::shared_ptr<TransportChannel>, Uuid>> handed;
  std::vector<kestrune::SignalingCandidate> provided = {{SignalingCandidateKind::upnp, "203.0.113.9"},
                                                        {SignalingCandidateKind::lan, "192.168.1.20"}};
  bool listenerFails = false;
  // Counts up with each opened socket: the first offer gets 50000 and the second 50001, so a port
  // tells which offer a request came from.
  std::uint16_t nextPort = 50000;
  // Each request for random bytes gets one repeated value, starting at 0xA0 and rising by one,
  // which makes the first answer's nonce predictable.
  std::uint8_t nonceByte = 0xA0;
  std::shared_ptr<P2PSignalingResponder> responder;
  Uuid hostID = *Uuid::random();

  void SetUp() override {
    P2PSignalingResponder::Roles roles;
    roles.makeListener =
        [this](const SignalingClient::Parameters& parameters) -> std::shared_ptr<SignalingListening> {
      // Returns before a record is added, so an attempt that fails this way leaves listens empty.
      if (listenerFails) return nullptr;
      auto record = std::make_shared<Listen>();
      record->parameters = parameters;
      listens.push_back(record);
      return std::make_shared<ScriptedListener>(record);
    };
    roles.openSocket = [this](bool) -> std::unique_ptr<P2POfferSocket> {
      auto record = std::make_shared<SocketRecord>();
      record->port = nextPort++;
      sockets.push_back(record);
      return std::make_unique<ScriptedSocket>(record);
    };
    // Keeping the request also keeps the socket inside it alive. Without that the socket would be
    // destroyed here and its record would read as closed.
    roles.makeChannel = [this](P2PChannelRequest request) -> std::shared_ptr<TransportChannel> {
      requests.push_back(std::move(request));
      auto channel = std::make_shared<FakeChannel>();
      channels.push_back(channel);
      return channel;
    };
    roles.wallClock = [] { return now1970 + 0.5; };
    roles.randomBytes = [this](std::size_t count) -> std::optional<Bytes> {
      return Bytes(count, nonceByte++);
    };
    responder = P2PSignalingResponder::make(queue, std::move(roles));
    // Servers and callbacks are set before start(), so they are in place for the first offer.
    // Tests that want other settings change them before calling start() too.
    responder->stunServers = {{"stun.example.net", 3478}, {"stun2.example.net", 3478}};
    responder->onStateChange = [this](const P2PSignalingState& state) { states.push_back(state); };
    responder->onNATBehavior = [this](kestrune::NATMappingBehavior behavior) {
      behaviors.push_back(behavior);
    };
    responder->onIncomingChannel = [this](std::shared_ptr<TransportChannel> channel, const Uuid& id) {
      handed.emplace_back(std::move(channel), id);
    };
  }

  void start(const std::vector<TrustedDevice>& devices, std::string url = relayURL) {
    // The supplier returns a copy of whatever provided holds when it is called, so a test fills
    // that list before it delivers an offer.
    responder->start(hostID, devices, url, [this] { return provided; });
    queue.runPending();
  }

  // Delivers an offer as the relay client does, from its own thread, and
  // returns what the responder answered (after STUN when `discovery` is set).
  std::optional<SignalingClient::Result> deliver(Listen& listen, SignalingPayload payload,
                                                 std::optional<STUNDiscoveryResult> discovery) {
    // The callback writes into this local variable, so the offer must be settled before deliver()
    // returns. Pass a discovery result whenever STUN servers are configured; tests that leave STUN
    // running call the handler themselves with a variable of their own.
    std::optional<SignalingClient::Result> answer;
    listen.handler(std::move(payload),
                   [&answer](SignalingClient::Result result) { answer = std::move(result); });
    queue.runPending();
    // The newest socket belongs to the offer just delivered. Taking its callback out before the
    // call means the same discovery cannot be completed twice by a later delivery.
    if (discovery && !sockets.empty() && sockets.back()->discovery) {
      auto complete = std::exchange(sockets.back()->discovery, nullptr);
      complete(*discovery);
    }
    // A second drain is needed because finishing the discovery may put more work on the queue, and
    // the answer is read right after this.
    queue.runPending();
    return answer;
  }

  // A finished cycle may start the next one during the drain and grow the listens list. The
  // reference stays valid because the list holds shared pointers and the record itself does not
  // move.
  void finish(Listen& listen, SignalingClient::Result result) {
    listen.completion(std::move(result));
    queue.runPending();
  }
};

STUNDiscoveryResult reflexive(std::string host, std::uint16_t port, core::NATMappingBehavior behavior) {
  return {ConnectionEndpoint{std::move(host), port}, behavior};
}

}  // namespace

TEST_F(P2PSignalingResponderTest, StartChoosesEligibleDevicesAndReportsTheCount) {
  struct Case {
    std::vector<std::size_t> secretSizes;
    std::string url;
    P2PSignalingState expected;
    std::size_t loops;
  };
  // The first row has ten devices, two of them with 31-byte secrets, which leaves eight loops. The
  // second row keeps only the middle device. With no eligible device the result is disabled, while
  // a refused address gives unavailable and no loops even though the device is fine.
  const std::vector<Case> cases = {
      {{32, 32, 31, 32, 32, 31, 32, 32, 32, 32}, relayURL, P2PSignalingState::listening(8), 8},
      {{31, 32, 33}, relayURL, P2PSignalingState::listening(1), 1},
      {{}, relayURL, P2PSignalingState::disabled(), 0},
      {{31, 33, 0}, relayURL, P2PSignalingState::disabled(), 0},
      {{32},
       "http://relay.example.net",
       P2PSignalingState::unavailable("시그널링 주소가 유효하지 않습니다."),
       0},
      // Plain-text loopback relays only with the allowance.
      {{32}, "ws://127.0.0.1:9000", P2PSignalingState::unavailable("시그널링 주소가 유효하지 않습니다."), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secretSizes.size());
    listens.clear();
    states.clear();
    std::vector<TrustedDevice> devices;
    std::uint8_t tag = 1;
    for (auto size : c.secretSizes) devices.push_back(device(size, tag++));
    start(devices, c.url);
    // One start reports exactly one state, however many loops it opens.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.back(), c.expected);
    EXPECT_EQ(listens.size(), c.loops);
    // Ends this case's loops before the lists are cleared for the next one, so each count belongs
    // to a single start.
    responder->stop(false);
  }
  // With the loopback allowance a plain-text relay on this machine is used.
  responder->allowLoopbackInsecure = true;
  states.clear();
  start({device(32, 1)}, "ws://127.0.0.1:9000");
  EXPECT_EQ(states, std::vector<P2PSignalingState>{P2PSignalingState::listening(1)});
}

TEST_F(P2PSignalingResponderTest, EachLoopListensInItsDevicesRoomWithTheSharedReplayGuard) {
  const auto a = device(32, 1);
  const auto b = device(32, 2);
  start({a, b});
  ASSERT_EQ(listens.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& p = listens[i]->parameters;
    EXPECT_EQ(p.baseURL, relayURL);
    EXPECT_EQ(p.hostID, hostID);
    EXPECT_EQ(p.deviceID, i == 0 ? a.id : b.id);
    EXPECT_EQ(p.secret, i == 0 ? a.secret : b.secret);
    EXPECT_EQ(p.role, SignalingRole::host);
    EXPECT_EQ(p.timeout, 1500);
    // The listening window and the client's own timeout are the same 1500 seconds, and the ping
    // interval is far shorter at 45.
    EXPECT_EQ(listens[i]->window, 1500);
    EXPECT_EQ(listens[i]->ping, 45);
    ASSERT_TRUE(listens[i]->guard);
  }
  // One guard across devices, cycles and starts: an offer a relay replays
  // into a later connection is still recognised.
  const auto guard = listens[0]->guard;
  EXPECT_EQ(listens[1]->guard, guard);
  // A timeout makes the loop listen again without the clock being advanced, so the third record
  // exists as soon as the queue is drained.
  finish(*listens[0], Unexpected{SignalingError::timeout()});
  ASSERT_EQ(listens.size(), 3u);
  EXPECT_EQ(listens[2]->guard, guard);
  start({a});
  EXPECT_EQ(listens.back()->guard, guard);
}

TEST_F(P2PSignalingResponderTest, SecondStartAndStopCloseEveryConnectionAndForgetTheirWork) {
  const auto a = device(32, 1);
  start({a, device(32, 2)});
  ASSERT_EQ(listens.size(), 2u);
  // A copy of the list keeps the first start's records at known positions while the restart
  // appends new ones.
  auto first = listens;
  // An offer is being answered (STUN running) when the responder restarts.
  std::optional<SignalingClient::Result> answer;
  // Calls the handler directly, since deliver() would return with the answer still open. The
  // discovery is left parked, so the restart hits an offer that has a socket but no answer.
  first[0]->handler(offer(1), [&answer](SignalingClient::Result result) { answer = std::move(result); });
  queue.runPending();
  ASSERT_EQ(sockets.size(), 1u);
  start({a});
  EXPECT_TRUE(first[0]->closed);
  EXPECT_TRUE(first[1]->closed);
  EXPECT_TRUE(sockets[0]->closed);
  ASSERT_TRUE(answer.has_value());
  // The pending answer is settled with an error rather than dropped, so the relay side does not
  // wait for a reply that will not come.
  EXPECT_FALSE(answer->hasValue());
  // The old cycle's late completion changes nothing.
  const auto before = listens.size();
  // This completion carries a valid offer, which would normally lead to a channel and a new cycle.
  // Because its start is over, it does neither.
  finish(*first[0], offer(1));
  EXPECT_EQ(listens.size(), before);
  EXPECT_TRUE(requests.empty());

  states.clear();
  responder->stop(true);
  EXPECT_TRUE(listens.back()->closed);
  EXPECT_EQ(states, std::vector<P2PSignalingState>{P2PSignalingState::disabled()});
}

TEST_F(P2PSignalingResponderTest, AnOfferIsAnsweredWithDeduplicatedCandidatesAndHandedOverAsAChannel) {
  const auto a = device(32, 7);
  // The router-mapped candidate is the STUN address again (after its port is
  // filled in); the LAN address appears twice in different letter case.
  provided = {{SignalingCandidateKind::upnp, "203.0.113.9"},
              {SignalingCandidateKind::lan, "host-A.local"},
              {SignalingCandidateKind::lan, "HOST-a.local"},
              {SignalingCandidateKind::lan, "bad host"}};
  start({a});
  auto answer = deliver(*listens[0], offer(1),
                        reflexive("203.0.113.9", 50000, core::NATMappingBehavior::endpointIndependent));
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0]->timeoutPerServer, 1.5);
  EXPECT_EQ(sockets[0]->servers.size(), 2u);
  ASSERT_TRUE(answer && answer->hasValue());
  const auto& payload = **answer;
  EXPECT_EQ(payload.version, 2);
  EXPECT_EQ(payload.role, SignalingRole::host);
  EXPECT_EQ(payload.natBehavior, core::NATMappingBehavior::endpointIndependent);
  EXPECT_EQ(payload.sessionNonce, Bytes(16, 0xA0));
  EXPECT_EQ(payload.timestamp, now1970 + 0.5);
  EXPECT_TRUE(payload.isValid());
  // The STUN candidate comes first and wins over the equal upnp entry. The first spelling of the
  // LAN name is kept as given, its second spelling is dropped, and the name containing a space is
  // left out.
  const std::vector<core::SignalingCandidate> expected = {
      {core::SignalingCandidate::Kind::stun, "203.0.113.9", 50000},
      {core::SignalingCandidate::Kind::lan, "host-A.local", 50000},
  };
  EXPECT_EQ(payload.candidates, expected);
  EXPECT_EQ(behaviors,
            std::vector<kestrune::NATMappingBehavior>{kestrune::NATMappingBehavior::endpointIndependent});
  // After answering, the socket has to stay open: its port was just advertised to the peer, and
  // the channel will take over this same socket.
  EXPECT_FALSE(sockets[0]->closed);
  EXPECT_TRUE(requests.empty()) << "no channel before the relay confirms the exchange";

  // Completing the cycle with the offer is the confirmation. Only now is the channel built, from
  // the socket and nonce kept since the answer.
  finish(*listens[0], offer(1));
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.deviceID, a.id);
  EXPECT_EQ(request.secret, a.secret);
  EXPECT_EQ(request.localPort, 50000);
  // The local nonce must be the one sent in the answer and the peer nonce the one from the offer.
  // Fresh random bytes here would be 0xA1 and would not match what the peer was told.
  EXPECT_EQ(request.localSessionNonce, Bytes(16, 0xA0));
  EXPECT_EQ(request.peerSessionNonce, Bytes(16, 1));
  ASSERT_EQ(request.peerEndpoints.size(), 1u);
  EXPECT_EQ(request.peerEndpoints[0].host, "198.51.100.7");
  EXPECT_EQ(request.peerEndpoints[0].port, 40000);
  EXPECT_EQ(request.connectionTimeout, 10.0);
  EXPECT_EQ(request.videoStaleTimeout, 0.15);
  ASSERT_TRUE(request.socket);
  // The request owns the socket that was advertised, not a new one on another port.
  EXPECT_EQ(request.socket->localPort(), 50000);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].first, channels[0]);
  EXPECT_EQ(handed[0].second, a.id);
  EXPECT_FALSE(channels[0]->closed());
  // The loop listens again at once.
  EXPECT_EQ(listens.size(), 2u);
}

TEST_F(P2PSignalingResponderTest, WithoutSTUNServersTheAnswerCarriesOnlyProvidedCandidatesAndNoBehaviour) {
  responder->stunServers.clear();
  responder->loopbackOnly = true;
  start({device(32, 1)});
  // With no servers there is no discovery to complete, so the answer must come from the first
  // drain of the queue.
  auto answer = deliver(*listens[0], offer(1), std::nullopt);
  ASSERT_TRUE(answer && answer->hasValue());
  EXPECT_EQ((*answer)->natBehavior, core::NATMappingBehavior::unknown);
  // Provided candidates keep their order and kinds, and the loopback address follows them because
  // loopbackOnly is set. It gets the socket's port as well.
  const std::vector<core::SignalingCandidate> expected = {
      {core::SignalingCandidate::Kind::upnp, "203.0.113.9", 50000},
      {core::SignalingCandidate::Kind::lan, "192.168.1.20", 50000},
      {core::SignalingCandidate::Kind::lan, "127.0.0.1", 50000},
  };
  EXPECT_EQ((*answer)->candidates, expected);
  EXPECT_TRUE(behaviors.empty());
}

TEST_F(P2PSignalingResponderTest, AnswersAreCappedAtSixteenCandidates) {
  provided.clear();
  for (int i = 0; i < 20; ++i)
    provided.push_back({SignalingCandidateKind::lan, "10.0.0." + std::to_string(i + 1)});
  start({device(32, 1)});
  auto answer =
      deliver(*listens[0], offer(1), reflexive("203.0.113.9", 61000, core::NATMappingBehavior::unknown));
  ASSERT_TRUE(answer && answer->hasValue());
  // One STUN candidate and twenty LAN addresses make 21, so five are cut from the end. Index 0 is
  // the STUN one and index 15 is the fifteenth LAN address, 10.0.0.15.
  ASSERT_EQ((*answer)->candidates.size(), 16u);
  EXPECT_EQ((*answer)->candidates[0].kind, core::SignalingCandidate::Kind::stun);
  EXPECT_EQ((*answer)->candidates[15].host, "10.0.0.15");
  EXPECT_TRUE(behaviors.empty()) << "an unknown behaviour is not reported";
}

TEST_F(P2PSignalingResponderTest, ASecondOfferInOneCycleReplacesTheFirstAndClosesItsSocket) {
  start({device(32, 1)});
  auto first =
      deliver(*listens[0], offer(1), reflexive("203.0.113.9", 50000, core::NATMappingBehavior::unknown));
  auto second =
      deliver(*listens[0], offer(2), reflexive("203.0.113.9", 50001, core::NATMappingBehavior::unknown));
  ASSERT_TRUE(first && first->hasValue() && second && second->hasValue());
  ASSERT_EQ(sockets.size(), 2u);
  // The first offer had already been answered, yet its socket is given up: a cycle keeps one
  // pending answer, the latest.
  EXPECT_TRUE(sockets[0]->closed);
  EXPECT_FALSE(sockets[1]->closed);
  finish(*listens[0], offer(2));
  ASSERT_EQ(requests.size(), 1u);
  // Port 50001 and the nonce of 2s both belong to the second offer, so nothing of the first is
  // mixed into the request.
  EXPECT_EQ(requests[0].localPort, 50001);
  EXPECT_EQ(requests[0].peerSessionNonce, Bytes(16, 2));
}

TEST_F(P2PSignalingResponderTest, AnOfferAnsweredJustBeforeAStopNeverReachesTheModel) {
  start({device(32, 1)});
  auto answer =
      deliver(*listens[0], offer(1), reflexive("203.0.113.9", 50000, core::NATMappingBehavior::symmetric));
  ASSERT_TRUE(answer && answer->hasValue());
  auto listen = listens[0];
  responder->stop(true);
  // The answered socket was waiting for the cycle to complete. The stop releases it, so the
  // completion that follows finds nothing to hand over.
  EXPECT_TRUE(sockets[0]->closed);
  finish(*listen, offer(1));
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(handed.empty());
}

TEST_F(P2PSignalingResponderTest, STUNFinishingAfterAStopAnswersNothing) {
  start({device(32, 1)});
  std::optional<SignalingClient::Result> answer;
  listens[0]->handler(offer(1), [&answer](SignalingClient::Result result) { answer = std::move(result); });
  queue.runPending();
  // This copy keeps the callback callable after the stop, as if the STUN reply had been on its way
  // at that moment.
  auto discovery = sockets[0]->discovery;
  responder->stop(true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->hasValue()) << "the relay connection is told the answer failed";
  discovery(reflexive("203.0.113.9", 50000, core::NATMappingBehavior::symmetric));
  queue.runPending();
  // The late result names a symmetric NAT, which would be reported during a running start. After
  // the stop it is ignored.
  EXPECT_TRUE(behaviors.empty());
  EXPECT_TRUE(sockets[0]->closed);
}

TEST_F(P2PSignalingResponderTest, WithoutAChannelMakerOrCallbackTheSocketOrChannelIsClosed) {
  responder->onIncomingChannel = nullptr;
  start({device(32, 1)});
  deliver(*listens[0], offer(1), reflexive("203.0.113.9", 50000, core::NATMappingBehavior::unknown));
  finish(*listens[0], offer(1));
  ASSERT_EQ(channels.size(), 1u);
  // With no callback the channel is still made first. It is then closed, because nobody is there
  // to take it over.
  EXPECT_TRUE(channels[0]->closed());
}

TEST_F(P2PSignalingResponderTest, QuickFailuresBackOffAndTimeoutsOrOffersRetryAtOnce) {
  start({device(32, 1)});
  // The wait doubles from 1 second with each quick failure. After 16 the next step would be 32, so
  // it is held at 30, and the repeated 30 shows that it stays there.
  const std::vector<double> waits = {1, 2, 4, 8, 16, 30, 30};
  for (double wait : waits) {
    SCOPED_TRACE(wait);
    const auto before = listens.size();
    finish(*listens.back(), Unexpected{SignalingError::disconnected()});
    // Stopping a hundredth of a second short shows the loop really waits. The last hundredth
    // completes the delay and brings exactly one new connection.
    queue.advanceSeconds(wait - 0.01);
    EXPECT_EQ(listens.size(), before);
    queue.advanceSeconds(0.01);
    EXPECT_EQ(listens.size(), before + 1);
  }
  // A window that passed quietly: at once, and the back-off starts over.
  finish(*listens.back(), Unexpected{SignalingError::timeout()});
  auto count = listens.size();
  queue.advanceSeconds(0);
  EXPECT_EQ(listens.size(), count);
  // The wait before the timeout had reached 30 seconds. This failure waits just 1, which shows
  // that the quiet window reset the back-off.
  finish(*listens.back(), Unexpected{SignalingError::transport({})});
  queue.advanceSeconds(1);
  EXPECT_EQ(listens.size(), count + 1);
  // A connection that failed after a healthy run: 1 s, then a quick failure 2 s.
  queue.advanceSeconds(45);
  // The previous failure already used the 1 second step, so a quick failure would wait 2 here.
  // Having run for 45 seconds first, the connection counts as healthy and the wait is 1 again.
  finish(*listens.back(), Unexpected{SignalingError::disconnected()});
  queue.advanceSeconds(1);
  EXPECT_EQ(listens.size(), count + 2);
  finish(*listens.back(), Unexpected{SignalingError::disconnected()});
  queue.advanceSeconds(1.99);
  EXPECT_EQ(listens.size(), count + 2);
  queue.advanceSeconds(0.01);
  EXPECT_EQ(listens.size(), count + 3);
}

TEST_F(P2PSignalingResponderTest, ALoopWhoseConnectionCannotBeMadeEndsQuietly) {
  listenerFails = true;
  start({device(32, 1)});
  EXPECT_EQ(states, std::vector<P2PSignalingState>{P2PSignalingState::listening(1)});
  // Two minutes is four times the longest back-off, so a scheduled retry would have come due by
  // now. The state still counts the device as listening, because it is reported from the eligible
  // devices.
  queue.advanceSeconds(120);
  EXPECT_TRUE(listens.empty());
}
