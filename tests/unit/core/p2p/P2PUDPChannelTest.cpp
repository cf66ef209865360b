#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "core/p2p/P2PKeySchedule.hpp"
#include "core/p2p/P2PLabels.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"
#include "tests/support/fakes/P2PUDPChannelTestAccess.hpp"

using namespace kestrune;
using namespace kestrune::core;
using test::P2PUDPChannelTestAccess;
using Access = P2PUDPChannelTestAccess;

namespace {

// A plain UDP socket on loopback for sending raw datagrams at a channel.
struct RawSocket {
  P2PUDPSocket socket = test::openLoopbackSocket();
  void sendTo(std::uint16_t port, ByteView datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
};

}  // namespace

TEST(P2PUDPChannel, TimeoutsAreClampedToTheirRanges) {
  struct Case {
    double given, connection, stale;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : {Case{100, 60, 2}, Case{0.1, 0.5, 0.1}, Case{10, 10, 2}, Case{nan, 0.5, 0.02},
                        Case{0.15, 0.5, 0.15}, Case{5, 5, 2}}) {
    EXPECT_EQ(P2PUDPChannel::clampConnectionTimeout(c.given), c.connection) << c.given;
    EXPECT_EQ(P2PUDPChannel::clampVideoStaleTimeout(c.given), c.stale) << c.given;
  }
  test::P2PChannelPair pair;
  auto parameters = pair.parameters(SignalingRole::host, 9, test::openLoopbackSocket());
  parameters.connectionTimeout = 100;
  parameters.videoStaleTimeout = 5;
  const auto channel = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(parameters));
  EXPECT_EQ(channel->connectionTimeout(), 60);
  EXPECT_EQ(channel->videoStaleTimeout(), 2);
}

TEST(P2PUDPChannel, ClosesOnceWithTheFirstReasonAndStartsOnce) {
  test::P2PChannelPair pair;
  auto channel = P2PUDPChannel::make(pair.queue, pair.runtime,
                                     pair.parameters(SignalingRole::host, 9, test::openLoopbackSocket()));
  test::ChannelRecorder recorder;
  recorder.attach(channel);
  channel->close();
  channel->close();
  channel->start();
  ASSERT_TRUE(pair.pumpUntil([&] { return recorder.closeCount > 0; }));
  pair.pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(recorder.closeCount, 1);
  EXPECT_EQ(recorder.closeReason, "연결이 종료되었습니다.");
  EXPECT_EQ(Access::state(*channel), P2PUDPChannel::State::closed);
  EXPECT_FALSE(channel->retryableConnectionFailure());
  EXPECT_FALSE(channel->binding());
}

TEST(P2PUDPChannel, StartFailuresCloseWithTheirReasonAndRetryability) {
  struct Case {
    std::size_t secretBytes;
    std::vector<ConnectionEndpoint> endpoints;
    std::string reason;
    bool retryable;
  };
  const Case cases[] = {
      {31, {{"127.0.0.1", 9}}, "유효하지 않은 기기 비밀 키입니다.", false},
      {33, {{"127.0.0.1", 9}}, "유효하지 않은 기기 비밀 키입니다.", false},
      {32,
       {{"127.0.0.1", 0}, {"", 9}, {std::string(254, 'a'), 9}, {"bad host!", 9}, {"name.invalid", 9}},
       "연결할 P2P 주소가 없습니다.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    test::P2PChannelPair pair;
    auto parameters = pair.parameters(SignalingRole::client, 9, test::openLoopbackSocket());
    Bytes secret = parameters.secret;
    secret.resize(c.secretBytes, 1);
    parameters.secret = std::move(secret);
    parameters.peerEndpoints = c.endpoints;
    auto channel = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(parameters));
    test::ChannelRecorder recorder;
    recorder.attach(channel);
    channel->start();
    ASSERT_TRUE(pair.pumpUntil([&] { return recorder.closeCount > 0; }));
    EXPECT_EQ(recorder.closeReason, c.reason);
    EXPECT_EQ(channel->retryableConnectionFailure(), c.retryable);
  }
}

TEST(P2PUDPChannel, KeepsTheFirstSixteenDistinctCandidates) {
  test::P2PChannelPair pair;
  auto parameters = pair.parameters(SignalingRole::client, 9, test::openLoopbackSocket());
  parameters.peerEndpoints = {{"127.0.0.1", 40000}, {"127.0.0.1", 40000}};
  for (std::uint16_t i = 1; i <= 20; ++i)
    parameters.peerEndpoints.push_back({"127.0.0.1", static_cast<std::uint16_t>(40000 + i)});
  auto channel = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(parameters));
  channel->start();
  ASSERT_TRUE(pair.pumpUntil([&] { return Access::state(*channel) == P2PUDPChannel::State::punching; }));
  EXPECT_EQ(Access::candidateCount(*channel), 16u);
  EXPECT_GT(channel->grantedReceiveBufferBytes(), 0);
  EXPECT_GT(channel->grantedSendBufferBytes(), 0);
}

TEST(P2PUDPChannel, PunchingWithoutAnswerEndsAtTheConnectionTimeout) {
  test::P2PChannelPair pair;
  test::ManualP2PClock clock;
  RawSocket silent;
  auto parameters =
      pair.parameters(SignalingRole::client, silent.socket.localPort(), test::openLoopbackSocket());
  parameters.clock = clock.function();
  auto channel = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(parameters));
  test::ChannelRecorder recorder;
  recorder.attach(channel);
  channel->start();
  ASSERT_TRUE(pair.pumpUntil([&] { return Access::state(*channel) == P2PUDPChannel::State::punching; }));
  // Only the hand-moved clock decides; real time only bounds the waits, which
  // end as soon as the awaited punch arrives, so a slow machine merely waits
  // longer. After a punch, a step on the strand waits out the tick that sent
  // it, which reads the clock again to stamp the punch: the clock moves only
  // after that.
  std::uint8_t buffer[64];
  auto punchPending = [&] { return ::recv(silent.socket.fd(), buffer, sizeof(buffer), MSG_DONTWAIT) == 42; };
  auto nextPunch = [&] {
    const bool arrived = pair.pumpUntil(punchPending, std::chrono::seconds(30));
    Access::run(*channel, [](P2PUDPChannel&) {});
    return arrived;
  };
  ASSERT_TRUE(nextPunch());  // the first, at start
  // One punch per 0.1 s step of the clock, and none while it stands.
  for (int i = 0; i < 5; ++i) {
    clock.advanceSeconds(0.1);
    ASSERT_TRUE(nextPunch()) << i;
    pair.pumpFor(std::chrono::milliseconds(60));
    EXPECT_FALSE(punchPending()) << i;
  }
  // 9.9 s after start: a tick still punches, so it did not close.
  clock.advanceSeconds(9.4);
  ASSERT_TRUE(nextPunch());
  pair.queue.runPending();
  EXPECT_EQ(recorder.closeCount, 0);
  // 10 s, the connection time-out to the nanosecond: the next tick closes.
  clock.advanceSeconds(0.1);
  ASSERT_TRUE(pair.pumpUntil([&] { return recorder.closeCount > 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(recorder.closeReason, "P2P 직접 연결 시간이 초과되었습니다.");
  EXPECT_TRUE(channel->retryableConnectionFailure());
  EXPECT_FALSE(punchPending());
}

TEST(P2PUDPChannel, BothEndsBecomeReadyWithTheSameBinding) {
  test::P2PChannelPair pair;
  pair.buildDirect();
  EXPECT_FALSE(pair.host->binding());
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.hostRecorder.bindingAtReady);
  EXPECT_EQ(pair.hostRecorder.bindingAtReady->size(), 32u);
  EXPECT_EQ(pair.hostRecorder.bindingAtReady, pair.clientRecorder.bindingAtReady);
  EXPECT_EQ(pair.host->binding(), pair.client->binding());

  Message ping(MessageKind::ping);
  ping.timestamp = 42;
  pair.client->sendMessage(ping);
  ASSERT_TRUE(pair.pumpUntil([&] { return !pair.hostRecorder.messages.empty(); }));
  EXPECT_EQ(pair.hostRecorder.messages[0], ping);

  // A second pair derives another binding.
  test::P2PChannelPair other;
  other.buildDirect();
  ASSERT_TRUE(other.connect());
  EXPECT_NE(other.host->binding(), pair.host->binding());

  pair.client->close();
  ASSERT_TRUE(pair.pumpUntil([&] { return pair.clientRecorder.closeCount == 1; }));
  EXPECT_FALSE(pair.client->binding());
  EXPECT_EQ(pair.clientRecorder.events.back(), "close");
}

TEST(P2PUDPChannel, HostileDatagramsAreDroppedAndCounted) {
  test::P2PChannelPair pair;
  pair.buildDirect();
  ASSERT_TRUE(pair.connect());
  const auto hostPort = pair.client->localPort();
  ASSERT_NE(hostPort, 0);
  const auto before = pair.host->statistics();
  RawSocket stranger;
  const Bytes unknown = {0x7F, 1, 2, 3};
  stranger.sendTo(pair.host->localPort(), unknown);
  stranger.sendTo(pair.host->localPort(), Bytes{});
  // A record sealed with the device's key, replayed byte for byte, then forged.
  Message ping(MessageKind::ping);
  ping.timestamp = 7;
  P2PControlRecord record;
  record.sequence = 500;
  record.messageID = 1;
  record.fragmentCount = 1;
  record.chunk = *ping.encode();
  const auto sealed = Access::sealRecord(*pair.client, P2PDatagram::controlRecord, record.encode());
  Bytes forged = sealed;
  forged[12] ^= 0x40;
  forged[1] = 0x7F;  // a fresh counter, so only the tag can refuse it
  stranger.sendTo(pair.host->localPort(), forged);
  stranger.sendTo(pair.host->localPort(), ByteView(sealed).first(24));
  stranger.sendTo(pair.host->localPort(), sealed);
  stranger.sendTo(pair.host->localPort(), sealed);
  // Hellos of the wrong length, and a server hello sent to the host.
  stranger.sendTo(pair.host->localPort(), Bytes(96, 64));
  stranger.sendTo(pair.host->localPort(), Bytes(98, 64));
  // The device's own keepalives count as received too: the wait is for what
  // the stranger's datagrams must come to, and a moment more for anything
  // delivered that should not have been.
  const auto dropsAsExpected = [&] {
    const auto after = pair.host->statistics();
    return after.droppedUnknownKind - before.droppedUnknownKind >= 1 &&
           after.droppedUnauthenticated - before.droppedUnauthenticated >= 1 &&
           after.droppedReplayed - before.droppedReplayed >= 1 &&
           after.droppedMalformed - before.droppedMalformed >= 1 &&
           after.droppedOutOfState - before.droppedOutOfState >= 2;
  };
  const bool dropped =
      pair.pumpUntil([&] { return dropsAsExpected() && !pair.hostRecorder.messages.empty(); });
  pair.pumpFor(std::chrono::milliseconds(30));
  const auto after = pair.host->statistics();
  EXPECT_TRUE(dropped) << "unknown " << after.droppedUnknownKind - before.droppedUnknownKind
                       << ", unauthenticated " << after.droppedUnauthenticated - before.droppedUnauthenticated
                       << ", replayed " << after.droppedReplayed - before.droppedReplayed << ", malformed "
                       << after.droppedMalformed - before.droppedMalformed << ", out of state "
                       << after.droppedOutOfState - before.droppedOutOfState;
  // The authentic record was delivered once, from the stranger's address: the
  // channel follows the last authentic sender.
  ASSERT_EQ(pair.hostRecorder.messages.size(), 1u);
  EXPECT_EQ(pair.hostRecorder.messages[0].timestamp, 7);
  EXPECT_EQ(pair.hostRecorder.closeCount, 0);
}

TEST(P2PUDPChannel, AnExhaustedRecordCounterClosesTheChannel) {
  test::P2PChannelPair pair;
  pair.buildDirect();
  ASSERT_TRUE(pair.connect());
  // The last usable counter is one below the top: the first message takes it,
  // the second finds none left.
  Access::setTxCounter(*pair.host, ~std::uint64_t{0} - 2);
  Message ping(MessageKind::ping);
  ping.timestamp = 1;
  pair.host->sendMessage(ping);
  ASSERT_TRUE(pair.pumpUntil([&] { return !pair.clientRecorder.messages.empty(); }));
  EXPECT_EQ(Access::txCounter(*pair.host), ~std::uint64_t{0} - 1);
  pair.host->sendMessage(ping);
  ASSERT_TRUE(
      pair.pumpUntil([&] { return pair.hostRecorder.closeCount > 0; }, std::chrono::milliseconds(1500)));
  EXPECT_EQ(pair.hostRecorder.closeReason, "암호화 패킷 카운터가 한도에 도달했습니다.");
  EXPECT_FALSE(pair.host->retryableConnectionFailure());
}

TEST(P2PUDPChannel, VideoAndAudioCrossInRecordsAndBadSendsCompleteFalse) {
  test::P2PChannelPair pair;
  pair.buildDirect();
  ASSERT_TRUE(pair.connect());
  std::vector<bool> completions;
  auto record = [&](bool ok) { completions.push_back(ok); };
  VideoPacket frame{3, true, 0.25, Bytes(5000, 0x5A)};
  pair.host->sendVideo(frame, record);
  AudioPacket pcm{4, Bytes(4096, 0x11), AudioCodec::pcm16};
  pair.host->sendAudio(pcm, record);
  AudioPacket eld{5, Bytes(4096, 0x22), AudioCodec::aacELD};
  pair.host->sendAudio(eld, record);
  ASSERT_TRUE(
      pair.pumpUntil([&] { return completions.size() == 3 && pair.clientRecorder.audios.size() == 5; }));
  EXPECT_EQ(completions, (std::vector<bool>{true, true, true}));
  ASSERT_TRUE(pair.pumpUntil([&] { return pair.clientRecorder.videos.size() == 1; }));
  EXPECT_EQ(pair.clientRecorder.videos[0], frame);
  EXPECT_EQ(pair.clientRecorder.audios[0].samples.size(), 1024u);  // PCM cut in four
  EXPECT_EQ(pair.clientRecorder.audios[4], eld);

  completions.clear();
  pair.host->sendVideo({1, false, 0, Bytes{}}, record);
  pair.host->sendVideo({1, false, 0, Bytes(2'097'153, 1)}, record);
  pair.host->sendVideo({1, false, -1, Bytes(10, 1)}, record);
  pair.host->sendVideo({1, false, std::numeric_limits<double>::infinity(), Bytes(10, 1)}, record);
  pair.host->sendAudio({1, Bytes(6, 1), AudioCodec::pcm16}, record);
  ASSERT_TRUE(pair.pumpUntil([&] { return completions.size() == 5; }));
  EXPECT_EQ(completions, std::vector<bool>(5, false));
}

TEST(P2PUDPChannel, RefusedSendsCompleteInOrderFromTheStrandWhileDatagramsArrive) {
  test::P2PChannelPair pair;
  pair.buildDirect();
  ASSERT_TRUE(pair.connect());
  // A refused send answers after the sends that went before it.
  std::vector<bool> completions;
  auto record = [&](bool ok) { completions.push_back(ok); };
  pair.host->sendVideo({2, true, 0.5, Bytes(200'000, 0x3C)}, record);
  pair.host->sendVideo({2, false, 0.5, Bytes{}}, record);
  pair.host->sendAudio({2, Bytes(3, 1), AudioCodec::pcm16}, record);
  ASSERT_TRUE(pair.pumpUntil([&] { return completions.size() == 3; }));
  EXPECT_EQ(completions, (std::vector<bool>{true, false, false}));

  // Refused sends from another thread while the host's strand handles a
  // stream of the device's records: every one is answered, on the main
  // queue, and nothing else is lost (a thread sanitizer sees the rest).
  constexpr int refused = 2000;
  std::atomic<bool> sending{true};
  int refusedAnswers = 0;
  std::thread sender([&] {
    for (int i = 0; i < refused; ++i) {
      if (i % 2 == 0) {
        pair.host->sendVideo({3, false, -1, Bytes(10, 1)},
                             [&](bool ok) { refusedAnswers += ok ? 1000000 : 1; });
      } else {
        pair.host->sendAudio({3, Bytes(5, 1), AudioCodec::pcm16},
                             [&](bool ok) { refusedAnswers += ok ? 1000000 : 1; });
      }
    }
    sending = false;
  });
  // The device's frames keep the host's strand reading; one ping at a time
  // rides along, so that the control stream never backs up.
  int sent = 0;
  int frames = 0;
  while (sending.load() || sent < 200) {
    if (pair.hostRecorder.messages.size() == static_cast<std::size_t>(sent)) {
      Message ping(MessageKind::ping);
      ping.timestamp = ++sent;
      pair.client->sendMessage(ping);
    }
    ++frames;
    pair.client->sendVideo({4, frames == 1, 0.01 * frames, Bytes(3000, static_cast<std::uint8_t>(frames))});
    pair.queue.runPending();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  sender.join();
  ASSERT_TRUE(pair.pumpUntil([&] {
    return refusedAnswers == refused && pair.hostRecorder.messages.size() == static_cast<std::size_t>(sent);
  })) << refusedAnswers
      << " refusals answered, " << pair.hostRecorder.messages.size() << " of " << sent
      << " pings, closed: " << pair.hostRecorder.closeReason.value_or("no");
  for (int i = 0; i < sent; ++i) EXPECT_EQ(pair.hostRecorder.messages[i].timestamp, i + 1);
  EXPECT_EQ(pair.hostRecorder.closeCount, 0);
}

TEST(P2PUDPChannel, HostAnswersAHandBuiltClientAndRepeatsOnlyTheSameServerHello) {
  test::P2PChannelPair pair;
  RawSocket device;
  auto host = P2PUDPChannel::make(
      pair.queue, pair.runtime,
      pair.parameters(SignalingRole::host, device.socket.localPort(), test::openLoopbackSocket()));
  test::ChannelRecorder recorder;
  recorder.attach(host);
  host->start();
  ASSERT_TRUE(pair.pumpUntil([&] { return host->localPort() != 0; }));
  const auto punchKey = P2PKeySchedule::derivePunchKey(
      pair.device.secret, pair.device.id, SignalingRole::client, pair.clientNonce, pair.hostNonce);

  auto receiveKind = [&](std::uint8_t kind,
                         std::chrono::milliseconds wait = std::chrono::seconds(2)) -> std::optional<Bytes> {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Bytes buffer(2048);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto n = ::recv(device.socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0 && buffer[0] == kind) return Bytes(buffer.begin(), buffer.begin() + n);
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  };

  // A punch that claims the host's own role gets no answer; the device's does.
  const P2PDatagram::PunchNonce nonce = {9, 9, 9, 9, 1, 2, 3, 4};
  device.sendTo(host->localPort(),
                P2PDatagram::makePunch(P2PDatagram::punch, SignalingRole::host, nonce, punchKey));
  device.sendTo(host->localPort(),
                P2PDatagram::makePunch(P2PDatagram::punch, SignalingRole::client, nonce, punchKey));
  const auto ack = receiveKind(P2PDatagram::punchAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, P2PDatagram::makePunch(P2PDatagram::punchAck, SignalingRole::host, nonce, punchKey));
  EXPECT_FALSE(receiveKind(P2PDatagram::punchAck, std::chrono::milliseconds(300)));

  // The client hello, built from the layout alone.
  const auto key = *X25519PrivateKey::generate();
  P2PDatagram::Hello hello;
  hello.credential = pair.device.id.bytes();
  hello.publicKey = key.publicKey();
  hello.nonce.fill(0x42);
  const auto clientHello = P2PDatagram::makeClientHello(hello, pair.device.secret);
  device.sendTo(host->localPort(), clientHello);
  const auto serverHello = receiveKind(P2PDatagram::serverHello);
  ASSERT_TRUE(serverHello);
  const auto read = *P2PDatagram::readServerHello(*serverHello);
  const auto shared = *key.sharedSecret(read.publicKey);
  const auto keys = P2PKeySchedule::deriveSessionKeys(
      shared, pair.device.secret, hello.credential, hello.publicKey, hello.nonce, read.publicKey, read.nonce);
  EXPECT_TRUE(P2PDatagram::verifyServerHelloMAC(*serverHello, keys.finish, keys.transcriptHash));

  // The same hello again: the same answer. Another key: nothing new.
  device.sendTo(host->localPort(), clientHello);
  EXPECT_EQ(receiveKind(P2PDatagram::serverHello), serverHello);
  auto other = hello;
  other.publicKey = X25519PrivateKey::generate()->publicKey();
  device.sendTo(host->localPort(), P2PDatagram::makeClientHello(other, pair.device.secret));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(receiveKind(P2PDatagram::serverHello), serverHello);
  EXPECT_FALSE(recorder.ready);

  // The first record sealed with the device-to-host key makes the host ready,
  // with the binding both sides derived.
  P2PRecordCipher sealer(keys.clientToHost, p2pClientToHostNoncePrefix);
  Bytes record;
  ASSERT_TRUE(sealer.seal(P2PDatagram::acknowledgementRecord, 1, P2PControlRecord::encodeAcknowledgement({}),
                          record));
  device.sendTo(host->localPort(), record);
  ASSERT_TRUE(pair.pumpUntil([&] { return recorder.ready; }));
  EXPECT_EQ(recorder.bindingAtReady, keys.binding);
  host->close();
  pair.pumpUntil([&] { return recorder.closeCount > 0; });
}
