// The device side's rendezvous on fakes of the relay client and of STUN: what
// the offer says, which failures close the channel with which text, what a
// close during STUN does to the socket, and that punching after a completed
// exchange uses the key of both session nonces (checked against a real
// host-role channel on loopback).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>

#include "core/p2p/P2PUDPChannel.hpp"
#include "core/signaling/SignalingClientExchanger.hpp"
#include "core/signaling/SignalingError.hpp"
#include "core/signaling/WebSocketConnection.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"
#include "tests/support/fakes/P2PUDPChannelTestAccess.hpp"

using namespace kestrune;
using namespace kestrune::core;
using Access = test::P2PUDPChannelTestAccess;
using Kind = SignalingCandidate::Kind;

namespace {

// Half a second is exact in binary, so the offer's JSON can be compared as text and ends in
// 1765000000.5 with no rounding digits.
constexpr double offerTime = 1'765'000'000.5;

// The relay client as the channel sees it: remembers its setup and the offer,
// and answers when the test says so.
struct FakeExchanger final : SignalingExchanging {
  // Guards the offer, the time-out and the completion, which the channel sets from its own side
  // while the test polls and answers; closed is atomic and needs no lock.
  std::mutex mutex;
  std::optional<SignalingPayload> offer;
  double timeout = 0;
  Completion completion;
  std::atomic<bool> closed{false};

  void exchange(SignalingPayload o, double t, Completion c) override {
    std::lock_guard lock(mutex);
    offer = std::move(o);
    timeout = t;
    completion = std::move(c);
  }
  void close() override { closed = true; }
  bool hasOffer() {
    std::lock_guard lock(mutex);
    return offer.has_value();
  }
  void answer(Result result) {
    // The completion is moved out under the lock and called after it, since a call made with the
    // mutex held would deadlock if the channel came back into this object. A missing completion
    // ends just this helper: ASSERT returns from the function it stands in, not from the test.
    Completion c;
    {
      std::lock_guard lock(mutex);
      c = std::move(completion);
    }
    ASSERT_TRUE(c);
    c(std::move(result));
  }
};

// A STUN discovery that waits for the test.
struct FakeDiscovery {
  std::mutex mutex;
  // Set from the moment the channel asks until finish(), so its presence is what running()
  // reports. It owns a descriptor of the channel's socket and therefore keeps the port bound for
  // as long as it is set.
  std::optional<P2PSTUNRequest> request;
  std::function<void(STUNDiscoveryResult)> completion;
  int calls = 0;

  P2PSTUNDiscoverer discoverer() {
    return [this](P2PSTUNRequest r, std::function<void(STUNDiscoveryResult)> c) {
      std::lock_guard lock(mutex);
      ++calls;
      request = std::move(r);
      completion = std::move(c);
    };
  }
  bool running() {
    std::lock_guard lock(mutex);
    return request.has_value();
  }
  // Returns, letting go of its descriptor of the socket.
  void finish(STUNDiscoveryResult result) {
    std::function<void(STUNDiscoveryResult)> c;
    {
      std::lock_guard lock(mutex);
      c = std::move(completion);
      // The request goes before the completion runs, so by the time the channel hears the result
      // this fake no longer holds the port.
      request.reset();
    }
    if (c) c(std::move(result));
  }
};

// Whether some socket on this machine holds the UDP port (any address).
bool portIsBound(std::uint16_t port) {
  // Probes by binding the same loopback port without SO_REUSEADDR: the bind fails while another
  // descriptor holds it. The probe is closed again, so that a check does not itself occupy the
  // port for the next one.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
  ::close(fd);
  return taken;
}

// One device channel in rendezvous mode on the fakes.
struct Rig {
  test::P2PChannelPair pair;
  // The rig keeps one reference and the channel gets another through makeSignaling, so a use_count
  // of 1 later proves that the channel has let go.
  std::shared_ptr<FakeExchanger> exchanger = std::make_shared<FakeExchanger>();
  FakeDiscovery stun;
  std::optional<SignalingExchangeSetup> setup;
  std::optional<SignalingError> makeFailure;
  Uuid hostID = *Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  // Sixteen fixed bytes, so that the offer's text and the punch key are predictable. A test that
  // resets this makes the random source fail.
  std::optional<Bytes> nonce =
      Bytes{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  // Declared after the fakes and the pair, so it is released before them: the callbacks given to
  // it point into this rig. For the same reason a rig must stay where it is once settings() has
  // been called.
  std::shared_ptr<P2PUDPChannel> channel;
  test::ChannelRecorder recorder;
  std::uint16_t port = 0;

  P2PRendezvous settings(std::vector<SignalingCandidate> local, std::vector<STUNServer> servers) {
    P2PRendezvous r;
    r.hostID = hostID;
    r.signalingURL = "wss://signal.example.net/base";
    r.localCandidates = std::move(local);
    r.stunServers = std::move(servers);
    r.makeSignaling = [this](const SignalingExchangeSetup& s)
        -> Expected<std::shared_ptr<SignalingExchanging>, SignalingError> {
      // Noted before the failure is considered, so the setup can be inspected whether or not a
      // client is handed out.
      setup = s;
      if (makeFailure) return Unexpected{*makeFailure};
      return std::shared_ptr<SignalingExchanging>(exchanger);
    };
    r.discoverSTUN = stun.discoverer();
    r.wallClock = [] { return offerTime; };
    r.randomBytes = [this](std::size_t count) -> std::optional<Bytes> {
      if (nonce) {
        EXPECT_EQ(count, nonce->size());
      }
      return nonce;
    };
    return r;
  }

  void start(P2PRendezvous r, double connectionTimeout = 10) {
    P2PUDPChannel::Parameters p;
    p.role = SignalingRole::client;
    p.credentialID = pair.device.id;
    p.secret = pair.device.secret;
    auto socket = test::openLoopbackSocket();
    // Read before the socket moves into the parameters; afterwards the rig has no socket to ask,
    // yet the tests still need the port for the offer and for portIsBound().
    port = socket.localPort();
    p.socket = std::move(socket);
    p.connectionTimeout = connectionTimeout;
    p.rendezvous = std::move(r);
    channel = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(p));
    // Attached before start(), since some cases fail while starting and their close must be
    // recorded.
    recorder.attach(channel);
    channel->start();
  }

  // Pumps until the first close and compares its text. The EXPECT prints both texts on a mismatch,
  // while the returned value lets the caller stop with ASSERT_TRUE; no close within the wait is
  // also false.
  bool closesWith(const std::string& reason) {
    if (!pair.pumpUntil([&] { return recorder.closeCount > 0; })) return false;
    EXPECT_EQ(recorder.closeReason, reason);
    return recorder.closeReason == reason;
  }
};

// Deriving from Rig lets a test body use one rig's members directly. Tests that loop over cases
// build a fresh Rig for each, because the close count, the offer and the setup would otherwise
// carry over.
struct Rendezvous : ::testing::Test, Rig {};

TEST_F(Rendezvous, WithoutSTUNTheOfferCarriesTheUsableLocalCandidatesOnly) {
  // Of seven candidates three survive. Port 0 is replaced by the socket's own port; the scoped
  // IPv6 address, the name with a space, the empty name and the name of 254 characters, one more
  // than a DNS name may have, are left out. The time-out of 100 s must come out as 60.
  start(settings({{Kind::lan, "192.168.1.20", 0},
                  {Kind::upnp, "203.0.113.7", 40123},
                  {Kind::lan, "fe80::1%eth0", 5000},
                  {Kind::lan, "bad host", 5000},
                  {Kind::lan, "", 5000},
                  {Kind::lan, std::string(254, 'a'), 5000},
                  {Kind::lan, "host.lan", 7000}},
                 {}),
        100);
  ASSERT_TRUE(pair.pumpUntil([&] { return exchanger->hasOffer(); }));
  // With no server listed the discovery must be skipped altogether: nobody calls finish() here, so
  // an offer that waited for it would never go out.
  EXPECT_EQ(stun.calls, 0);

  // The room's client: the device's own identity and secret, the host's
  // identity, and the connection time-out kept to 1 ... 60 s.
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->baseURL, "wss://signal.example.net/base");
  EXPECT_EQ(setup->secret, pair.device.secret);
  EXPECT_EQ(setup->hostID, hostID);
  EXPECT_EQ(setup->deviceID, pair.device.id);
  EXPECT_EQ(setup->role, SignalingRole::client);
  EXPECT_EQ(setup->timeout, 60);
  EXPECT_FALSE(setup->allowLoopbackInsecure);
  EXPECT_EQ(exchanger->timeout, 60);
  EXPECT_EQ(channel->connectionTimeout(), 60);

  // Comparing the whole text also holds the key order, the number format and the nonce's Base64,
  // whose plus sign shows the standard alphabet rather than the URL-safe one.
  EXPECT_EQ(
      exchanger->offer->toJsonText(),
      R"({"version":2,"role":"client","candidates":[)"
      R"({"kind":"lan","host":"192.168.1.20","port":)" +
          std::to_string(port) +
          R"(},{"kind":"upnp","host":"203.0.113.7","port":40123},)"
          R"({"kind":"lan","host":"host.lan","port":7000}],)"
          R"("natBehavior":"unknown","sessionNonce":"ECEyQ1RldoeYqbrL3O3+Dw==","timestamp":1765000000.5})");
  // The exchanger sits on the completion until answer() is called, so the channel has to stay in
  // this state without closing.
  EXPECT_EQ(Access::state(*channel), P2PUDPChannel::State::rendezvous);
  EXPECT_EQ(recorder.closeCount, 0);
  pair.queue.runPending();
  EXPECT_EQ(channel->discoveredNATBehavior(), NATMappingBehavior::unknown);
}

TEST_F(Rendezvous, TheReflexiveEndpointLeadsAndFifteenLocalCandidatesFollow) {
  std::vector<SignalingCandidate> local;
  for (int i = 0; i < 20; ++i) local.push_back({Kind::lan, "10.0.0." + std::to_string(i + 1), 6000});
  start(settings(local, {{"stun.example.net", 3478}, {"198.51.100.2", 3478}}), 10);
  ASSERT_TRUE(pair.pumpUntil([&] { return stun.running(); }));
  {
    // The lock ends with this block, because finish() below takes the same mutex and would
    // otherwise deadlock.
    std::lock_guard lock(stun.mutex);
    EXPECT_EQ(stun.request->servers,
              (std::vector<STUNServer>{{"stun.example.net", 3478}, {"198.51.100.2", 3478}}));
    EXPECT_EQ(stun.request->timeoutPerServer, 2.0);
    EXPECT_FALSE(stun.request->allowNonRoutable);
    EXPECT_FALSE(stun.request->isCancelled());
    // A descriptor of the channel's own socket, so that the mapping it learns carries the punches.
    EXPECT_EQ(stun.request->socket.localPort(), port);
  }
  // The offer has to wait for the discovery, whose result it carries.
  EXPECT_FALSE(exchanger->hasOffer());
  stun.finish({ConnectionEndpoint{"198.51.100.77", 61000}, NATMappingBehavior::endpointIndependent});
  ASSERT_TRUE(pair.pumpUntil([&] { return exchanger->hasOffer(); }));
  const auto& offer = *exchanger->offer;
  ASSERT_EQ(offer.candidates.size(), 16u);
  EXPECT_EQ(offer.candidates.front(), (SignalingCandidate{Kind::stun, "198.51.100.77", 61000}));
  EXPECT_EQ(offer.candidates.back(), (SignalingCandidate{Kind::lan, "10.0.0.15", 6000}));
  EXPECT_EQ(offer.natBehavior, NATMappingBehavior::endpointIndependent);
  EXPECT_TRUE(offer.isValid());
}

TEST_F(Rendezvous, EachServerGetsAQuarterOfTheConnectionTimeoutUpToTwoSeconds) {
  struct Case {
    double connectionTimeout;
    double perServer;
  };
  // A quarter of 10 s is 2.5 s, cut to 2; a quarter of 4 s is 1 s, used as it is; a quarter of 0.2
  // s would be 0.05 s, but the least a server gets is 0.25 s.
  for (const auto& c : {Case{10, 2.0}, Case{4, 1.0}, Case{0.2, 0.25}}) {
    SCOPED_TRACE(c.connectionTimeout);
    // A discovery and a pair for each case, declared before the channel so that they outlive it.
    // The fixture's own discovery is replaced below, or its request from one case would make
    // running() true at once in the next.
    FakeDiscovery discovery;
    test::P2PChannelPair local;
    auto r = settings({}, {{"198.51.100.2", 3478}});
    r.discoverSTUN = discovery.discoverer();
    r.allowLoopbackInsecure = true;
    P2PUDPChannel::Parameters p;
    p.role = SignalingRole::client;
    p.credentialID = local.device.id;
    p.secret = local.device.secret;
    p.socket = test::openLoopbackSocket();
    p.connectionTimeout = c.connectionTimeout;
    p.rendezvous = std::move(r);
    auto ch = P2PUDPChannel::make(local.queue, local.runtime, std::move(p));
    ch->start();
    ASSERT_TRUE(local.pumpUntil([&] { return discovery.running(); }));
    std::lock_guard lock(discovery.mutex);
    EXPECT_EQ(discovery.request->timeoutPerServer, c.perServer);
    // Follows from allowLoopbackInsecure above; the preceding test, which leaves that flag alone,
    // expects false.
    EXPECT_TRUE(discovery.request->allowNonRoutable);
    ch->close();
  }
}

TEST_F(Rendezvous, FailuresCloseWithTheirTextAndRetryability) {
  struct Case {
    std::string name;
    // Runs before the channel starts, to break something it needs while starting. act runs once
    // the offer is out, to answer it; a case without act fails before any offer, so the loop must
    // not wait for one.
    std::function<void(Rig&)> arrange;
    std::function<void(Rig&)> act;
    std::string reason;
    bool retryable;
  };
  SignalingPayload answer;
  // A complete answer apart from its candidates. The lambda below keeps its own copy and copies
  // that again on each call, so cases cannot change one another's answer.
  answer.role = SignalingRole::host;
  answer.sessionNonce = Bytes(16, 0x77);
  answer.timestamp = offerTime;
  auto withCandidates = [answer](std::vector<SignalingCandidate> candidates) {
    auto a = answer;
    a.candidates = std::move(candidates);
    return a;
  };
  const std::vector<Case> cases = {
      {"client cannot be made",
       [](Rig& t) { t.makeFailure = SignalingError::invalidURL(); },
       {},
       "시그널링 설정이 올바르지 않습니다.",
       false},
      {"no random nonce", [](Rig& t) { t.nonce.reset(); }, {}, "안전한 연결 키를 만들지 못했습니다.", false},
      {"exchange times out",
       {},
       [](Rig& t) { t.exchanger->answer(Unexpected{SignalingError::timeout()}); },
       "P2P 시그널링에 실패했습니다. 네트워크 또는 방화벽 설정을 확인하세요.",
       true},
      {"relay drops the connection",
       {},
       [](Rig& t) { t.exchanger->answer(Unexpected{SignalingError::disconnected()}); },
       "P2P 시그널링에 실패했습니다. 네트워크 또는 방화벽 설정을 확인하세요.",
       true},
      {"answer without an IPv4 peer",
       {},
       [withCandidates](Rig& t) {
         // Neither entry yields an IPv4 address: the first is an IPv6 literal, and names under
         // .invalid are reserved never to resolve.
         t.exchanger->answer(
             withCandidates({{Kind::lan, "fe80::1", 5000}, {Kind::stun, "name.invalid", 5000}}));
       },
       "상대 기기의 연결 후보를 찾지 못했습니다.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    if (c.arrange) c.arrange(t);
    t.start(t.settings({{Kind::lan, "192.168.1.20", 0}}, {}));
    if (c.act) {
      ASSERT_TRUE(t.pair.pumpUntil([&] { return t.exchanger->hasOffer(); }));
      c.act(t);
    }
    ASSERT_TRUE(t.closesWith(c.reason));
    EXPECT_EQ(t.channel->retryableConnectionFailure(), c.retryable);
    // Leaves time for a second close to show up, so that the count of 1 means once and not merely
    // once so far.
    t.pair.pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(t.recorder.closeCount, 1);
    EXPECT_EQ(Access::state(*t.channel), P2PUDPChannel::State::closed);
    // Whatever happened, the channel lets go of the room's client (a client
    // still meeting is closed first) and its socket is closed.
    EXPECT_EQ(t.exchanger.use_count(), 1);
    // Here the client had already been made when the nonce failed, and no answer ever ended its
    // work, so the channel itself has to close it.
    if (c.name == "no random nonce") {
      EXPECT_TRUE(t.exchanger->closed);
    }
    EXPECT_FALSE(portIsBound(t.port));
  }
}

TEST_F(Rendezvous, TheRelayClientKeepsTheServerURLPolicy) {
  // The real relay client runs on this runtime and not on the pair's. It is declared outside the
  // loop and shut down after it, when the rigs that used it are gone.
  IoRuntime io{1};
  const auto maker =
      SignalingClientExchanger::maker(io.context(), WebSocketConnection::makeClientTlsContext());
  struct Case {
    std::string url;
    bool allowLoopbackInsecure;
    bool accepted;
  };
  for (const auto& c :
       {Case{"ws://signal.example.net", false, false}, Case{"ws://signal.example.net", true, false},
        Case{"ws://127.0.0.1:9", false, false}, Case{"ws://127.0.0.1:9", true, true}}) {
    SCOPED_TRACE(c.url);
    Rig t;
    auto r = t.settings({{Kind::lan, "192.168.1.20", 0}}, {});
    r.signalingURL = c.url;
    r.allowLoopbackInsecure = c.allowLoopbackInsecure;
    r.makeSignaling = maker;
    t.start(std::move(r));
    // Each case ends in a close, so the text tells them apart: a refused URL fails as a bad setup,
    // an accepted one gets as far as the exchange. Plain ws passes only for loopback with the flag
    // set; the flag does not help another host.
    if (c.accepted) {
      // Nothing listens there: the exchange itself fails.
      ASSERT_TRUE(t.closesWith("P2P 시그널링에 실패했습니다. 네트워크 또는 방화벽 설정을 확인하세요."));
      EXPECT_TRUE(t.channel->retryableConnectionFailure());
    } else {
      ASSERT_TRUE(t.closesWith("시그널링 설정이 올바르지 않습니다."));
    }
  }
  io.shutdown();
}

TEST_F(Rendezvous, ClosingDuringSTUNKeepsTheSocketUntilTheDiscoveryReturns) {
  start(settings({{Kind::lan, "192.168.1.20", 0}}, {{"198.51.100.2", 3478}}));
  ASSERT_TRUE(pair.pumpUntil([&] { return stun.running(); }));
  // Closing reports to the owner at once and raises the cancel flag, but cannot take back the
  // descriptor that the discovery holds.
  channel->close();
  ASSERT_TRUE(closesWith("연결이 종료되었습니다."));
  {
    std::lock_guard lock(stun.mutex);
    EXPECT_TRUE(stun.request->isCancelled());
  }
  // The discovery still reads the socket: it stays bound until it returns.
  EXPECT_TRUE(portIsBound(port));
  // A usable result that comes too late. It must free the port and change nothing else: no offer,
  // no second close, and the NAT behavior stays unknown.
  stun.finish({ConnectionEndpoint{"198.51.100.77", 61000}, NATMappingBehavior::endpointIndependent});
  pair.pumpFor(std::chrono::milliseconds(30));
  EXPECT_FALSE(portIsBound(port));
  EXPECT_FALSE(exchanger->hasOffer());
  EXPECT_EQ(recorder.closeCount, 1);
  EXPECT_FALSE(channel->retryableConnectionFailure());
  EXPECT_EQ(channel->discoveredNATBehavior(), NATMappingBehavior::unknown);
}

TEST_F(Rendezvous, ReleasingTheChannelDuringSTUNEndsItQuietly) {
  start(settings({{Kind::lan, "192.168.1.20", 0}}, {{"198.51.100.2", 3478}}));
  ASSERT_TRUE(pair.pumpUntil([&] { return stun.running(); }));
  // Drops the test's reference without a close(). The request must still see itself cancelled, and
  // no close is reported, unlike in the test above.
  channel.reset();
  {
    std::lock_guard lock(stun.mutex);
    EXPECT_TRUE(stun.request->isCancelled());
  }
  // The completion now runs with its channel released, and must neither touch it nor send an
  // offer.
  stun.finish({});
  pair.pumpFor(std::chrono::milliseconds(30));
  EXPECT_FALSE(portIsBound(port));
  EXPECT_FALSE(exchanger->hasOffer());
  EXPECT_EQ(recorder.closeCount, 0);
}

// A host-role channel on loopback answering as the responder would, built with
// or without the two session nonces of the exchange.
struct HostEnd {
  std::shared_ptr<P2PUDPChannel> channel;
  test::ChannelRecorder recorder;
  std::uint16_t port = 0;
};

HostEnd hostEnd(test::P2PChannelPair& pair, const Bytes& hostNonce, const std::optional<Bytes>& clientNonce,
                std::uint16_t clientPort) {
  HostEnd end;
  auto socket = test::openLoopbackSocket();
  end.port = socket.localPort();
  auto p = pair.parameters(SignalingRole::host, clientPort, std::move(socket));
  // Both nonces are set or neither. Without the client's nonce the host's own is withheld too,
  // which gives the key without nonces that the mismatch case needs.
  p.localSessionNonce = clientNonce ? std::optional<Bytes>(hostNonce) : std::nullopt;
  p.peerSessionNonce = clientNonce;
  end.channel = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(p));
  end.recorder.attach(end.channel);
  return end;
}

TEST_F(Rendezvous, PunchesWithTheKeyOfBothNoncesAndReachesTheHost) {
  // Shared by both rounds and never set back, so the second channel starts at a later reading;
  // what counts is the time since its own start.
  test::ManualP2PClock clock;
  for (const bool hostKnowsTheNonces : {true, false}) {
    SCOPED_TRACE(hostKnowsTheNonces);
    Rig t;
    auto r = t.settings({{Kind::lan, "127.0.0.1", 0}}, {{"198.51.100.2", 3478}});
    P2PUDPChannel::Parameters p;
    p.role = SignalingRole::client;
    p.credentialID = t.pair.device.id;
    p.secret = t.pair.device.secret;
    auto socket = test::openLoopbackSocket();
    t.port = socket.localPort();
    p.socket = std::move(socket);
    p.connectionTimeout = 5;
    p.clock = clock.function();
    p.rendezvous = std::move(r);
    t.channel = P2PUDPChannel::make(t.pair.queue, t.pair.runtime, std::move(p));
    t.recorder.attach(t.channel);
    t.channel->start();
    ASSERT_TRUE(t.pair.pumpUntil([&] { return t.stun.running(); }));
    t.stun.finish({ConnectionEndpoint{"198.51.100.77", 61000}, NATMappingBehavior::endpointIndependent});
    ASSERT_TRUE(t.pair.pumpUntil([&] { return t.exchanger->hasOffer(); }));
    // The reflexive endpoint leads the offer, so the local candidate is last, with its port 0
    // replaced by the socket's port.
    EXPECT_EQ(t.exchanger->offer->candidates.back(), (SignalingCandidate{Kind::lan, "127.0.0.1", t.port}));

    const Bytes hostNonce(16, 0x5A);
    auto host = hostEnd(t.pair, hostNonce,
                        hostKnowsTheNonces ? std::optional<Bytes>(*t.nonce) : std::optional<Bytes>(), t.port);
    host.channel->start();
    SignalingPayload answer;
    answer.role = SignalingRole::host;
    // The first address is not the host's, so the channel has to go on to the second to connect;
    // both must be kept as candidates.
    answer.candidates = {{Kind::stun, "127.0.0.1", 9}, {Kind::lan, "127.0.0.1", host.port}};
    // Differs on purpose from what the device's own discovery found, so that the check at the end
    // shows the channel reports its own behavior and not the peer's.
    answer.natBehavior = NATMappingBehavior::symmetric;
    answer.sessionNonce = hostNonce;
    answer.timestamp = offerTime;
    // Time spent meeting does not count against punching.
    clock.advanceSeconds(4);
    t.exchanger->answer(answer);
    if (hostKnowsTheNonces) {
      ASSERT_TRUE(t.pair.pumpUntil([&] { return t.recorder.ready && host.recorder.ready; }))
          << t.recorder.closeReason.value_or("");
      // Equal bindings show that the two ends finished the same handshake with each other.
      EXPECT_EQ(t.channel->binding(), host.channel->binding());
      EXPECT_EQ(Access::candidateCount(*t.channel), 2u);
    } else {
      // The host checks punches with the key without nonces: nothing it
      // receives is authentic, and the device gives up at its time-out.
      t.pair.pumpFor(std::chrono::milliseconds(300));
      // Real time has passed but the hand-moved clock has stood still, so the time-out cannot have
      // struck yet.
      EXPECT_EQ(Access::state(*t.channel), P2PUDPChannel::State::punching);
      EXPECT_GT(host.channel->statistics().droppedUnauthenticated, 0u);
      // Punching began at or after the 4 s step, so it takes this further 5 s, the whole
      // connection time-out, to reach the limit.
      clock.advanceSeconds(5);
      ASSERT_TRUE(t.closesWith("P2P 직접 연결 시간이 초과되었습니다."));
      EXPECT_TRUE(t.channel->retryableConnectionFailure());
    }
    EXPECT_EQ(t.exchanger.use_count(), 1);
    EXPECT_EQ(t.channel->discoveredNATBehavior(), NATMappingBehavior::endpointIndependent);
    // Both ends close and the queue runs a little longer while the rig and the host end still
    // exist, so that late callbacks find their recorders.
    host.channel->close();
    t.channel->close();
    t.pair.pumpFor(std::chrono::milliseconds(20));
  }
}

}  // namespace
