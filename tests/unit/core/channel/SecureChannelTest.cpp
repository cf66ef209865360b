#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "core/channel/Authentication.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/channel/SecureChannelListener.hpp"
#include "tests/support/fakes/ChannelRecorder.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/DescriptorRoom.hpp"
#include "tests/support/interop/RawTlsClient.hpp"

using namespace kestrune;
using core::Bytes;
using core::SecureChannel;
using core::SecureChannelListener;
using core::Uuid;
using test::ChannelRecorder;

namespace {

const std::string kClosed = "연결이 종료되었습니다.";
const std::string kUnreachable = "연결할 수 없습니다. 주소와 같은 네트워크 또는 개인 VPN 연결을 확인하세요.";
const std::string kOversized = "허용된 전송 크기를 초과했습니다.";
const std::string kMalformed = "잘못된 연결 데이터를 받았습니다.";
const std::string kTimedOut = "연결 응답 시간이 초과되었습니다.";
const std::string kSendFailed = "화면 전송이 끊어졌습니다.";

Bytes frame(std::uint8_t type, const Bytes& payload) {
  Bytes out;
  core::appendUInt32BigEndian(out, static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(type);
  core::appendRawBytes(out, payload);
  return out;
}

Bytes header(std::uint32_t length, std::optional<std::uint8_t> type) {
  Bytes out;
  core::appendUInt32BigEndian(out, length);
  if (type) out.push_back(*type);
  return out;
}

Bytes text(const std::string& value) {
  return Bytes(value.begin(), value.end());
}

// A control message whose JSON text is exactly `size` bytes.
std::string messageTextOfSize(std::size_t size) {
  const std::string head = R"({"kind":"ping","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

core::Message pingMessage() {
  return core::Message(core::MessageKind::ping);
}

core::Message pongMessage() {
  return core::Message(core::MessageKind::pong);
}

core::VideoPacket videoOfSize(std::size_t dataBytes) {
  return core::VideoPacket{7, true, 1.5, Bytes(dataBytes, 0xAB)};
}

class SecureChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { listen(table); }

  void TearDown() override {
    // Client recorders lived in the test body and are gone by now.
    for (auto& channel : clients) {
      channel->onReady = nullptr;
      channel->onMessage = nullptr;
      channel->onVideo = nullptr;
      channel->onAudio = nullptr;
      channel->onClose = nullptr;
      channel->close();
    }
    for (auto& channel : accepted) {
      if (channel) channel->close();
    }
    pumpFor(std::chrono::milliseconds(20));
    if (listener) listener->stop();
    listener.reset();
    accepted.clear();
    clients.clear();
    runtime->shutdown();
  }

  void listen(const core::SecureTransportParameters::KeyTable& keys,
              std::chrono::seconds connectionTimeout = std::chrono::seconds(10)) {
    auto result = SecureChannelListener::listen(
        queue, *runtime, core::SecureTransport::makeParameters(keys, connectionTimeout),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
        [this](std::shared_ptr<SecureChannel> channel, const std::string&) {
          servers.emplace_back();
          servers.back().attach(channel);
          accepted.push_back(channel);
          startedAt.push_back(queue.now());
          if (beforeStart) beforeStart(channel);
          channel->start();
        });
    ASSERT_TRUE(result.hasValue());
    listener = result.value();
  }

  // The listener again, on every address, its connections judged by `judge`
  // alone: for what the listener does at its door.
  void listenJudgedBy(SecureChannelListener::ChannelHandler judge) {
    listener->stop();
    listener.reset();
    auto result = SecureChannelListener::listen(
        queue, *runtime, core::SecureTransport::makeParameters(table, std::chrono::seconds(10)),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0), std::move(judge));
    ASSERT_TRUE(result.hasValue());
    listener = result.value();
  }

  // A bare TCP connection to the listener from a chosen loopback address.
  std::unique_ptr<boost::asio::ip::tcp::socket> connectFrom(boost::asio::io_context& context,
                                                            const char* source) {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(context);
    socket->open(boost::asio::ip::tcp::v4());
    socket->bind({boost::asio::ip::make_address_v4(source), 0});
    socket->connect({boost::asio::ip::address_v4::loopback(), listener->port()});
    return socket;
  }

  std::shared_ptr<SecureChannel> connect(ChannelRecorder& recorder, const Uuid& id, const Bytes& key,
                                         std::optional<std::uint16_t> port = std::nullopt) {
    auto channel = SecureChannel::connect(queue, *runtime, "127.0.0.1", port.value_or(listener->port()), id,
                                          key, std::chrono::seconds(10));
    recorder.attach(channel);
    channel->start();
    clients.push_back(channel);
    return channel;
  }

  // Runs the main queue until the condition holds; the network runs on real threads.
  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      queue.runPending();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // Runs a blocking step on another thread while the main queue keeps running.
  bool aside(const std::function<bool()>& step) {
    auto result = std::async(std::launch::async, step);
    if (!pumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
      return false;
    }
    return result.get();
  }
  void pumpFor(std::chrono::milliseconds duration) {
    pumpUntil([] { return false; }, duration);
  }

  // Holds every runtime thread until the returned gate is opened: nothing of
  // any channel runs meanwhile, as if the network had stalled.
  std::shared_ptr<std::promise<void>> stallRuntime(int threads) {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    auto waiting = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < threads; ++i) {
      boost::asio::post(runtime->context(), [opened, waiting] {
        ++*waiting;
        opened.wait();
      });
    }
    while (waiting->load() < threads) std::this_thread::yield();
    return gate;
  }

  Uuid device = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
  Bytes secret = Bytes(32, 0x42);
  core::SecureTransportParameters::KeyTable table = {{device, secret}};

  test::ManualMainQueue queue;
  std::unique_ptr<core::IoRuntime> runtime = std::make_unique<core::IoRuntime>(2);
  std::shared_ptr<SecureChannelListener> listener;
  std::deque<ChannelRecorder> servers;
  std::vector<std::shared_ptr<SecureChannel>> accepted;
  std::vector<core::MainQueue::TimePoint> startedAt;
  std::vector<std::shared_ptr<SecureChannel>> clients;
  // Runs on each accepted channel before it is started.
  std::function<void(const std::shared_ptr<SecureChannel>&)> beforeStart;
};

TEST_F(SecureChannelTest, BothEndsReadyWithTheSameBindingWhichDiffersPerSession) {
  ChannelRecorder first, second;
  auto a = connect(first, device, secret);
  auto b = connect(second, device, secret);
  ASSERT_TRUE(pumpUntil([&] {
    return first.ready && second.ready && servers.size() == 2 && servers[0].ready && servers[1].ready;
  }));
  ASSERT_TRUE(first.bindingAtReady);
  EXPECT_EQ(first.bindingAtReady->size(), 32u);
  EXPECT_EQ(a->binding(), first.bindingAtReady);
  // Accept order is not connect order; match each client to its server by binding.
  const bool straight = servers[0].bindingAtReady == first.bindingAtReady;
  EXPECT_EQ(servers[straight ? 0 : 1].bindingAtReady, first.bindingAtReady);
  EXPECT_EQ(servers[straight ? 1 : 0].bindingAtReady, second.bindingAtReady);
  EXPECT_NE(first.bindingAtReady, second.bindingAtReady);
  EXPECT_FALSE(a->retryableConnectionFailure());

  a->close();
  ASSERT_TRUE(pumpUntil([&] { return first.closeCount == 1 && servers[straight ? 0 : 1].closeCount == 1; }));
  EXPECT_EQ(first.closeReason, kClosed);
  EXPECT_FALSE(a->binding());
  EXPECT_FALSE(a->onMessage);
  EXPECT_EQ(servers[straight ? 0 : 1].closeReason, kClosed);
}

TEST_F(SecureChannelTest, ItemsArriveInSendingOrder) {
  ChannelRecorder client;
  auto channel = connect(client, device, secret);
  ASSERT_TRUE(pumpUntil([&] { return client.ready && !servers.empty() && servers[0].ready; }));
  const core::AudioPacket pcm{3, Bytes(8, 1), core::AudioCodec::pcm16};
  const core::AudioPacket eld{4, Bytes(5, 2), core::AudioCodec::aacELD};
  channel->sendMessage(pingMessage());
  channel->sendVideo(videoOfSize(100));
  channel->sendAudio(pcm);
  channel->sendAudio(eld);
  channel->sendMessage(pongMessage());
  ASSERT_TRUE(pumpUntil([&] { return servers[0].events.size() == 6; }));
  EXPECT_EQ(servers[0].events,
            (std::vector<std::string>{"ready", "message", "video", "audio", "audio", "message"}));
  EXPECT_EQ(servers[0].videos.at(0), videoOfSize(100));
  EXPECT_EQ(servers[0].audios.at(0), pcm);
  EXPECT_EQ(servers[0].audios.at(1), eld);
  EXPECT_EQ(servers[0].messages.at(1).kind, core::MessageKind::pong);
}

// Frames received while the main thread is busy reach it together. Control
// messages, audio and video of every size, more of them than the receiving
// side opens ahead of its callbacks, still come one callback at a time in the
// order they were sent, each intact.
TEST_F(SecureChannelTest, FramesThatPiledUpArriveInSendingOrder) {
  ChannelRecorder client;
  auto channel = connect(client, device, secret);
  ASSERT_TRUE(pumpUntil([&] { return client.ready && !servers.empty() && servers[0].ready; }));
  std::vector<std::string> expected = {"ready"};
  std::vector<std::size_t> videoSizes;
  int completed = 0;
  for (std::size_t round = 0; round < 3; ++round) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{64 * 1024}, std::size_t{1'000'000}}) {
      core::Message message(core::MessageKind::clipboardWrite);
      message.text = std::to_string(round) + "/" + std::to_string(size);
      channel->sendMessage(message);
      auto video = videoOfSize(size);
      video.generation = static_cast<std::uint32_t>(videoSizes.size());
      video.data.back() = static_cast<std::uint8_t>(round);
      channel->sendVideo(video, [&](bool ok) { completed += ok ? 1 : 0; });
      channel->sendAudio(
          core::AudioPacket{static_cast<std::uint32_t>(round), Bytes(4, 1), core::AudioCodec::pcm16});
      expected.insert(expected.end(), {"message", "video", "audio"});
      videoSizes.push_back(size);
    }
  }
  // The server's main thread does not run meanwhile: its side piles frames up
  // until it stops opening more for want of room.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(pumpUntil([&] { return servers[0].events.size() == expected.size() && completed == 9; }));
  EXPECT_EQ(servers[0].events, expected);
  ASSERT_EQ(servers[0].videos.size(), videoSizes.size());
  for (std::size_t i = 0; i < videoSizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(servers[0].videos[i].generation, i);
    EXPECT_EQ(servers[0].videos[i].data.size(), videoSizes[i]);
    EXPECT_EQ(servers[0].videos[i].data.back(), i / 3);
    EXPECT_EQ(servers[0].messages[i].text, std::to_string(i / 3) + "/" + std::to_string(videoSizes[i]));
  }
}

// A callback that closes the channel, or lets it go, ends delivery there,
// however many frames had already come in behind it.
TEST_F(SecureChannelTest, ACallbackThatClosesOrReleasesStopsTheFramesBehindIt) {
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "closed");
    const std::size_t index = servers.size();
    ChannelRecorder client;
    auto channel = connect(client, device, secret);
    ASSERT_TRUE(pumpUntil([&] { return client.ready && servers.size() > index && servers[index].ready; }));
    std::weak_ptr<SecureChannel> server = accepted[index];
    servers[index].afterEach = [&, index, server] {
      if (servers[index].events.size() != 3) return;
      if (!release) {
        if (auto s = server.lock()) s->close();
        return;
      }
      accepted[index].reset();
    };
    for (int i = 0; i < 4; ++i) {
      channel->sendMessage(pingMessage());
      channel->sendVideo(videoOfSize(70'000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(pumpUntil([&] { return client.closeCount == 1; }));
    pumpFor(std::chrono::milliseconds(20));
    const std::vector<std::string> delivered = {"ready", "message", "video"};
    std::vector<std::string> expected = delivered;
    if (!release) expected.push_back("close");
    EXPECT_EQ(servers[index].events, expected);
    EXPECT_EQ(client.closeReason, kClosed);
    servers[index].afterEach = nullptr;
  }
}

// A peer that floods small frames does not hold the main thread: work queued
// behind the first of them runs long before the last one is delivered.
TEST_F(SecureChannelTest, AFloodOfSmallFramesLetsOtherMainThreadWorkRun) {
  ChannelRecorder client;
  auto channel = connect(client, device, secret);
  ASSERT_TRUE(pumpUntil([&] { return client.ready && !servers.empty() && servers[0].ready; }));
  constexpr std::size_t kFrames = 1000;
  std::optional<std::size_t> ranAfter;
  servers[0].afterEach = [&] {
    if (servers[0].messages.size() == 1) queue.post([&] { ranAfter = servers[0].messages.size(); });
  };
  for (std::size_t i = 0; i < kFrames; ++i) channel->sendMessage(pingMessage());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(pumpUntil([&] { return servers[0].messages.size() == kFrames; }));
  ASSERT_TRUE(ranAfter.has_value());
  EXPECT_LT(*ranAfter, kFrames / 2);
  servers[0].afterEach = nullptr;
}

struct FrameCase {
  const char* name;
  Bytes bytes;
  bool endStream;                  // end the TCP stream after the bytes
  std::vector<std::string> items;  // delivered before the close
  std::string reason;
};

Bytes firstBytes(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

TEST_F(SecureChannelTest, FrameBoundsAndMalformedFrames) {
  const Bytes fullVideo = core::VideoPacket::encodeBinary(9, false, 0.25, Bytes(2'097'152, 0x11));
  ASSERT_EQ(fullVideo.size(), 2'097'165u);
  const Bytes ping = frame(1, text(R"({"kind":"ping"})"));
  Bytes pingThenHalf = ping;
  core::appendRawBytes(pingThenHalf, firstBytes(ping, ping.size() - 1));
  const std::vector<FrameCase> cases = {
      {"length 0", header(0, std::nullopt), false, {}, kOversized},
      {"length 1", header(1, std::nullopt), false, {}, kOversized},
      {"length above the maximum", header(2'097'167, std::nullopt), false, {}, kOversized},
      {"type 0", header(10, 0), false, {}, kMalformed},
      {"type 5", header(10, 5), false, {}, kMalformed},
      // Refused on the header alone: the payload is never sent.
      {"message of 65537", header(65'538, 1), false, {}, kOversized},
      {"pcm16 of 16389", header(16'390, 3), false, {}, kOversized},
      {"aac-eld of 4102", header(4'103, 4), false, {}, kOversized},
      {"message of 65536", frame(1, text(messageTextOfSize(65'536))), true, {"message"}, kClosed},
      {"pcm16 of 16388",
       frame(3, core::AudioPacket::encodePCM16(1, Bytes(16'384, 3))),
       true,
       {"audio"},
       kClosed},
      {"aac-eld of 4101",
       frame(4, core::AudioPacket::encodeWithCodecByte(1, Bytes(4'096, 4), core::AudioCodec::aacELD)),
       true,
       {"audio"},
       kClosed},
      {"video at the largest frame", frame(2, fullVideo), true, {"video"}, kClosed},
      {"not JSON", frame(1, text("{not json")), false, {}, kMalformed},
      {"JSON but no message", frame(1, text("[1,2]")), false, {}, kMalformed},
      {"video too short to decode", frame(2, Bytes(13, 0)), false, {}, kMalformed},
      {"odd pcm16 samples", frame(3, Bytes(7, 0)), false, {}, kMalformed},
      {"end in the middle of a frame", pingThenHalf, true, {"message"}, kClosed},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::size_t index = servers.size();
    test::RawTlsClient peer(listener->port(), device, secret);
    // The peer blocks; the server side needs the main queue pumped meanwhile.
    ASSERT_TRUE(aside([&] { return peer.connect(); }));
    ASSERT_TRUE(pumpUntil([&] { return servers.size() > index && servers[index].ready; }));
    ASSERT_TRUE(aside([&] {
      const bool written = peer.write(testCase.bytes);
      if (testCase.endStream) peer.finish();
      return written;
    }));
    ASSERT_TRUE(pumpUntil([&] { return servers[index].closeCount == 1; }));
    std::vector<std::string> expected = {"ready"};
    expected.insert(expected.end(), testCase.items.begin(), testCase.items.end());
    expected.push_back("close");
    EXPECT_EQ(servers[index].events, expected);
    EXPECT_EQ(servers[index].closeReason, testCase.reason);
  }
  EXPECT_EQ(servers[11].videos.at(0).data.size(), 2'097'152u);
}

TEST_F(SecureChannelTest, RefusedSends) {
  ChannelRecorder client;
  auto channel = connect(client, device, secret);
  ASSERT_TRUE(pumpUntil([&] { return client.ready && !servers.empty() && servers[0].ready; }));

  // Odd PCM16 sample bytes: refused at once, the channel stays usable.
  std::optional<bool> refused;
  channel->sendAudio(core::AudioPacket{1, Bytes(3, 0), core::AudioCodec::pcm16},
                     [&](bool ok) { refused = ok; });
  EXPECT_EQ(refused, false);
  std::optional<bool> sent;
  channel->sendAudio(core::AudioPacket{1, Bytes(4, 0), core::AudioCodec::pcm16}, [&](bool ok) { sent = ok; });
  EXPECT_FALSE(sent.has_value());
  ASSERT_TRUE(pumpUntil([&] { return sent.has_value() && servers[0].audios.size() == 1; }));
  EXPECT_EQ(sent, true);

  // Video data one byte above 2 MiB: refused at once, then the channel closes.
  std::optional<bool> oversized;
  channel->sendVideo(videoOfSize(2'097'153), [&](bool ok) { oversized = ok; });
  EXPECT_EQ(oversized, false);
  ASSERT_TRUE(pumpUntil([&] { return client.closeCount == 1 && servers[0].closeCount == 1; }));
  EXPECT_EQ(client.closeReason, kClosed);
  EXPECT_TRUE(servers[0].videos.empty());
}

TEST_F(SecureChannelTest, MessageAboveTheLimitClosesWithoutSending) {
  ChannelRecorder client;
  auto channel = connect(client, device, secret);
  ASSERT_TRUE(pumpUntil([&] { return client.ready && !servers.empty() && servers[0].ready; }));
  core::Message big(core::MessageKind::clipboardWrite);
  big.text = std::string(65'537 - std::string(R"({"kind":"clipboardWrite","text":""})").size(), 'x');
  ASSERT_EQ(big.encode()->size(), 65'537u);
  channel->sendMessage(big);
  ASSERT_TRUE(pumpUntil([&] { return client.closeCount == 1 && servers[0].closeCount == 1; }));
  EXPECT_EQ(client.closeReason, kClosed);
  EXPECT_TRUE(servers[0].messages.empty());
}

TEST_F(SecureChannelTest, SendBudgetRefusesPastFourMebibytesAdmitted) {
  ChannelRecorder client;
  auto channel = connect(client, device, secret);
  ASSERT_TRUE(pumpUntil([&] { return client.ready && !servers.empty() && servers[0].ready; }));

  // Each frame costs exactly 1 MiB on the wire (13-byte video header, 5-byte frame header).
  constexpr std::size_t kData = 1'048'576 - 18;
  std::vector<int> calls(4, 0);
  auto gate = stallRuntime(2);
  for (int i = 0; i < 4; ++i) channel->sendVideo(videoOfSize(kData), [&calls, i](bool) { ++calls[i]; });
  std::optional<bool> fifth;
  channel->sendVideo(videoOfSize(1), [&](bool ok) { fifth = ok; });
  EXPECT_EQ(fifth, false) << "the frame past 4 MiB is refused before the send returns";
  EXPECT_EQ(calls, std::vector<int>(4, 0)) << "exactly 4 MiB is still admitted";
  gate->set_value();

  ASSERT_TRUE(pumpUntil([&] { return client.closeCount == 1 && calls == std::vector<int>(4, 1); }));
  EXPECT_EQ(client.closeReason, kClosed);
}

TEST_F(SecureChannelTest, CloseRunsOnCloseOnceWithTheFirstReason) {
  // Before start: the generic reason, no ready, and a later start does nothing.
  ChannelRecorder early;
  auto unstarted = SecureChannel::connect(queue, *runtime, "127.0.0.1", listener->port(), device, secret,
                                          std::chrono::seconds(10));
  early.attach(unstarted);
  unstarted->close();
  unstarted->close();
  ASSERT_TRUE(pumpUntil([&] { return early.closeCount == 1; }));
  unstarted->start();
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(early.events, std::vector<std::string>{"close"});
  EXPECT_EQ(early.closeReason, kClosed);
  EXPECT_TRUE(servers.empty()) << "no connection was made";

  // A close followed by what would be a watchdog time-out: still one onClose.
  ChannelRecorder client;
  auto channel = connect(client, device, secret);
  ASSERT_TRUE(pumpUntil([&] { return client.ready; }));
  channel->close();
  queue.advanceSeconds(30);
  ASSERT_TRUE(pumpUntil([&] { return client.closeCount >= 1; }));
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(client.closeCount, 1);
  EXPECT_EQ(client.closeReason, kClosed);
}

TEST_F(SecureChannelTest, StartTwiceStartsOneConnectionAndOneWatchdog) {
  ChannelRecorder client;
  auto channel = SecureChannel::connect(queue, *runtime, "127.0.0.1", listener->port(), device, secret,
                                        std::chrono::seconds(10));
  client.attach(channel);
  clients.push_back(channel);
  // The network is held while the tasks are counted: once the connection is
  // up, the listener's hand-over of it is a main-queue task too, and on a
  // slow run it could be posted before the count.
  auto gate = stallRuntime(2);
  const std::size_t timersBefore = queue.scheduledCount();
  channel->start();
  channel->start();
  EXPECT_EQ(queue.scheduledCount(), timersBefore + 1);
  gate->set_value();
  ASSERT_TRUE(pumpUntil([&] { return client.ready && !servers.empty() && servers[0].ready; }));
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_EQ(client.events, std::vector<std::string>{"ready"});
}

TEST_F(SecureChannelTest, WatchdogClosesAnIdlePeerBetweenTwelveAndFourteenSeconds) {
  // A TCP peer that never starts the handshake.
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket silent(context);
  silent.connect({boost::asio::ip::address_v4::loopback(), listener->port()});
  ASSERT_TRUE(pumpUntil([&] { return !servers.empty(); }));
  queue.advanceSeconds(12);
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(servers[0].closeCount, 0) << "12 s without a frame is still allowed";
  queue.advanceSeconds(2);
  ASSERT_TRUE(pumpUntil([&] { return servers[0].closeCount == 1; }));
  EXPECT_EQ(servers[0].closeReason, kTimedOut);
  EXPECT_FALSE(servers[0].ready);
}

TEST_F(SecureChannelTest, WatchdogClosesEvenABusyChannelAfterAnHour) {
  ChannelRecorder client;
  auto channel = connect(client, device, secret);
  const auto clientStartedAt = queue.now();
  ASSERT_TRUE(pumpUntil([&] { return client.ready && !servers.empty() && servers[0].ready; }));
  ASSERT_EQ(startedAt[0], clientStartedAt) << "both watchdogs tick on the same instants";
  std::weak_ptr<SecureChannel> server = accepted[0];
  servers[0].afterEach = [server] {
    if (auto s = server.lock()) s->sendMessage(pongMessage());
  };
  // One round per tick: the clock moves to the tick, then a ping goes out and
  // its pong must come back before the clock moves again. A close that a tick
  // decided is queued on the channel's strand before that ping, so a pong that
  // comes back proves neither end closed on this tick, and a close is always
  // delivered at the virtual time of the tick that decided it.
  const auto age = [&] { return queue.now() - startedAt[0]; };
  for (std::size_t round = 1; age() < std::chrono::seconds(3600); ++round) {
    queue.advanceSeconds(2);
    channel->sendMessage(pingMessage());
    ASSERT_TRUE(pumpUntil([&] {
      return client.messages.size() == round || servers[0].closeCount > 0 || client.closeCount > 0;
    }));
    ASSERT_EQ(client.messages.size(), round)
        << "closed after " << std::chrono::duration_cast<std::chrono::seconds>(age()).count() << " s";
  }
  // 3,600 s is not more than an hour; the first tick past it, at 3,602 s, ends both ends.
  queue.advanceSeconds(2);
  ASSERT_TRUE(pumpUntil([&] { return servers[0].closeCount == 1 && client.closeCount == 1; }));
  EXPECT_EQ(age(), std::chrono::seconds(3602));
  // Whichever end decided first closed with the time-out; the other may have
  // seen the connection end first.
  EXPECT_TRUE(servers[0].closeReason == kTimedOut || client.closeReason == kTimedOut)
      << *servers[0].closeReason << " / " << *client.closeReason;
}

TEST_F(SecureChannelTest, ConnectionFailuresAndRetryableRule) {
  // A port nobody listens on refuses the connection: worth trying elsewhere.
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t closedPort = probe.local_endpoint().port();
  probe.close();
  ChannelRecorder refused;
  auto refusedChannel = connect(refused, device, secret, closedPort);
  ASSERT_TRUE(pumpUntil([&] { return refused.closeCount == 1; }));
  EXPECT_EQ(refused.closeReason, kUnreachable);
  EXPECT_TRUE(refusedChannel->retryableConnectionFailure());

  // Handshake failures are not about the address.
  struct KeyCase {
    const char* name;
    Uuid id;
    Bytes key;
  };
  const std::vector<KeyCase> keyCases = {
      {"wrong key", device, Bytes(32, 0x43)},
      {"unknown identity", *Uuid::parse("00000000-0000-4000-8000-000000000001"), secret},
      {"31-byte secret", device, Bytes(31, 0x42)},
      {"33-byte secret", device, Bytes(33, 0x42)},
  };
  for (const auto& keyCase : keyCases) {
    SCOPED_TRACE(keyCase.name);
    ChannelRecorder client;
    auto channel = connect(client, keyCase.id, keyCase.key);
    ASSERT_TRUE(pumpUntil([&] { return client.closeCount == 1; }));
    EXPECT_EQ(client.events, std::vector<std::string>{"close"});
    EXPECT_EQ(client.closeReason, kUnreachable);
    EXPECT_FALSE(channel->retryableConnectionFailure());
  }
  ASSERT_TRUE(pumpUntil([&] {
    return std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s.closeCount == 1; });
  }));
  for (const auto& server : servers) EXPECT_FALSE(server.ready);
}

TEST_F(SecureChannelTest, KeyTableKeepsOnlyThirtyTwoByteSecrets) {
  const Uuid short31 = *Uuid::parse("00000000-0000-4000-8000-000000000031");
  const Uuid long33 = *Uuid::parse("00000000-0000-4000-8000-000000000033");
  auto parameters = core::SecureTransport::makeParameters(
      {{short31, Bytes(31, 1)}, {long33, Bytes(33, 1)}, {device, secret}}, std::chrono::seconds(10));
  EXPECT_EQ(parameters->keyCount(), 1u);
  EXPECT_EQ(core::SecureTransport::makeParameters({}, std::chrono::seconds(10))->keyCount(), 0u);

  listen({{short31, Bytes(31, 1)}, {long33, Bytes(33, 1)}, {device, secret}});
  // The device whose stored secret is 31 bytes cannot get in whatever it offers.
  Bytes offered(31, 1);
  offered.push_back(0);
  ChannelRecorder shortClient, goodClient;
  connect(shortClient, short31, offered);
  connect(goodClient, device, secret);
  ASSERT_TRUE(pumpUntil([&] { return shortClient.closeCount == 1 && goodClient.ready; }));
  EXPECT_FALSE(shortClient.ready);
}

TEST_F(SecureChannelTest, ReleasingTheLastReferenceEndsQuietly) {
  ChannelRecorder client;
  auto channel = connect(client, device, secret);
  ASSERT_TRUE(pumpUntil([&] { return client.ready && !servers.empty() && servers[0].ready; }));

  // A frame in flight when the channel goes away: its completion never runs.
  bool completed = false;
  auto gate = stallRuntime(2);
  channel->sendVideo(videoOfSize(1'000'000), [&](bool) { completed = true; });
  clients.clear();
  channel.reset();
  gate->set_value();

  ASSERT_TRUE(pumpUntil([&] { return servers[0].closeCount == 1; }));
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(completed);
  EXPECT_EQ(client.closeCount, 0);
  EXPECT_EQ(servers[0].closeReason, kClosed);
}

// The login on a live channel: the host challenges from its onReady, the device
// proves over its own side's binding, the host verifies over its side's. A proof
// captured on one connection and replayed on another fails even when the host
// were to repeat the challenge: the binding differs per connection.
TEST_F(SecureChannelTest, LoginProofVerifiesOnItsOwnConnectionOnly) {
  struct Login {
    std::optional<Bytes> challenge;             // what the host sent
    std::optional<core::Message> authenticate;  // what reached the host
  };
  std::deque<Login> logins;
  std::optional<Bytes> repeatedChallenge;
  listener->stop();
  listener.reset();
  auto result = SecureChannelListener::listen(
      queue, *runtime, core::SecureTransport::makeParameters(table, std::chrono::seconds(10)),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
      [&](std::shared_ptr<SecureChannel> channel, const std::string&) {
        accepted.push_back(channel);
        auto& login = logins.emplace_back();
        std::weak_ptr<SecureChannel> weak = channel;
        channel->onReady = [&login, &repeatedChallenge, weak] {
          login.challenge =
              repeatedChallenge ? *repeatedChallenge : core::Authentication::randomSecret().value();
          core::Message challenge(core::MessageKind::challenge);
          challenge.challenge = login.challenge;
          if (auto c = weak.lock()) c->sendMessage(challenge);
        };
        channel->onMessage = [&login](const core::Message& message) { login.authenticate = message; };
        channel->start();
      });
  ASSERT_TRUE(result.hasValue());
  listener = result.value();

  // The device answers with a proof over the challenge and its own binding, or
  // with a proof it captured earlier.
  auto deviceLogsIn = [&](ChannelRecorder& recorder, std::shared_ptr<SecureChannel>& channel,
                          const std::optional<Bytes>& replayed) {
    channel = connect(recorder, this->device, secret);
    std::weak_ptr<SecureChannel> weak = channel;
    recorder.afterEach = [&recorder, weak, replayed, this] {
      auto c = weak.lock();
      if (!c || recorder.messages.empty() || recorder.messages.back().kind != core::MessageKind::challenge)
        return;
      core::Message answer(core::MessageKind::authenticate);
      answer.credentialID = this->device;
      answer.proof =
          replayed
              ? *replayed
              : core::Authentication::makeProof(
                    secret, core::Authentication::digest(*recorder.messages.back().challenge, *c->binding()),
                    this->device);
      c->sendMessage(answer);
    };
  };
  auto hostVerifies = [&](std::size_t index) {
    const auto& login = logins.at(index);
    const auto& binding = accepted.at(index)->binding();
    return core::Authentication::verifyProof(secret, core::Authentication::digest(*login.challenge, *binding),
                                             *login.authenticate->credentialID, *login.authenticate->proof);
  };

  ChannelRecorder first;
  std::shared_ptr<SecureChannel> firstChannel;
  deviceLogsIn(first, firstChannel, std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return logins.size() == 1 && logins[0].authenticate.has_value(); }));
  EXPECT_EQ(logins[0].authenticate->kind, core::MessageKind::authenticate);
  EXPECT_EQ(logins[0].authenticate->credentialID, device);
  EXPECT_TRUE(hostVerifies(0));
  const Bytes captured = *logins[0].authenticate->proof;

  // A second connection gets the very same challenge and the captured proof.
  repeatedChallenge = logins[0].challenge;
  ChannelRecorder replay;
  std::shared_ptr<SecureChannel> replayChannel;
  deviceLogsIn(replay, replayChannel, captured);
  ASSERT_TRUE(pumpUntil([&] { return logins.size() == 2 && logins[1].authenticate.has_value(); }));
  EXPECT_EQ(logins[1].challenge, logins[0].challenge);
  EXPECT_EQ(*logins[1].authenticate->proof, captured);
  EXPECT_NE(accepted[1]->binding(), accepted[0]->binding());
  EXPECT_FALSE(hostVerifies(1));

  // The honest device on a third connection, same challenge again, gets in.
  ChannelRecorder honest;
  std::shared_ptr<SecureChannel> honestChannel;
  deviceLogsIn(honest, honestChannel, std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return logins.size() == 3 && logins[2].authenticate.has_value(); }));
  EXPECT_NE(*logins[2].authenticate->proof, captured);
  EXPECT_TRUE(hostVerifies(2));
  // The host's handlers point into this test's frame.
  for (auto& channel : accepted) {
    channel->onReady = nullptr;
    channel->onMessage = nullptr;
  }
}

// The host refuses a device with a last message and closes at once, while the
// device keeps sending. The last message must still arrive: frames handed over
// before the close finish writing, the close notice follows them, and the
// device's unread bytes are drained so that the close does not reset the
// connection under the device's feet. Repeated, because losing it is a race.
TEST_F(SecureChannelTest, LastMessageBeforeCloseReachesAPeerThatKeepsSending) {
  core::Message rejected(core::MessageKind::rejected);
  rejected.text.emplace("다른 기기에서 사용 중입니다.");
  core::Message error(core::MessageKind::error);
  error.text.emplace("화면을 공유할 수 없습니다.");
  struct LastWordCase {
    const char* name;
    core::Message last;
    std::size_t videoBefore;  // bytes of a video packet sent just before, still being written at the close
  };
  const std::vector<LastWordCase> cases = {
      {"rejected", rejected, 0},
      {"error", error, 0},
      {"rejected behind a large packet", rejected, 1'500'000},
  };
  constexpr int kRounds = 8;
  for (const auto& testCase : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(testCase.name) + ", round " + std::to_string(round));
      const std::size_t index = servers.size();
      ChannelRecorder client;
      auto channel = connect(client, device, secret);
      ASSERT_TRUE(pumpUntil([&] { return client.ready && servers.size() > index && servers[index].ready; }));

      // The device floods: a few 64 KiB packets always in flight. Completions
      // may still come after this round, so the chain holds nothing of it.
      auto flooding = std::make_shared<bool>(true);
      auto sendMore = std::make_shared<std::function<void(bool)>>();
      *sendMore = [weak = std::weak_ptr<SecureChannel>(channel), flooding,
                   next = std::weak_ptr<std::function<void(bool)>>(sendMore)](bool delivered) {
        auto c = weak.lock();
        auto self = next.lock();
        if (c && self && delivered && *flooding) c->sendVideo(videoOfSize(64 * 1024), *self);
      };
      for (int i = 0; i < 8; ++i) (*sendMore)(true);

      // The host answers its first received packet with the last word and closes.
      std::weak_ptr<SecureChannel> server = accepted[index];
      bool answered = false;
      servers[index].afterEach = [&, server] {
        auto s = server.lock();
        if (!s || answered || servers[index].videos.empty()) return;
        answered = true;
        if (testCase.videoBefore > 0) s->sendVideo(videoOfSize(testCase.videoBefore));
        s->sendMessage(testCase.last);
        s->close();
      };
      ASSERT_TRUE(pumpUntil([&] { return client.closeCount == 1 && servers[index].closeCount == 1; }));
      std::vector<std::string> expected = {"ready"};
      if (testCase.videoBefore > 0) expected.push_back("video");
      expected.insert(expected.end(), {"message", "close"});
      EXPECT_EQ(client.events, expected);
      ASSERT_EQ(client.messages.size(), 1u);
      EXPECT_EQ(client.messages[0], testCase.last);
      EXPECT_EQ(client.closeReason, kClosed);
      EXPECT_EQ(servers[index].closeReason, kClosed);
      EXPECT_EQ(servers[index].events.back(), "close");
      pumpFor(std::chrono::milliseconds(5));
      EXPECT_EQ(client.closeCount, 1);
      *flooding = false;
      servers[index].afterEach = nullptr;
    }
  }
}

// Frames sent while the connection is still being set up wait for it and go
// out, in order, once it is ready; on both ends, and never as a close.
TEST_F(SecureChannelTest, FramesSentBeforeReadyGoOutOnceTheHandshakeCompletes) {
  beforeStart = [](const std::shared_ptr<SecureChannel>& channel) { channel->sendMessage(pingMessage()); };
  ChannelRecorder client;
  auto channel = SecureChannel::connect(queue, *runtime, "127.0.0.1", listener->port(), device, secret,
                                        std::chrono::seconds(10));
  client.attach(channel);
  clients.push_back(channel);
  std::optional<bool> videoSent;
  channel->sendMessage(pingMessage());
  channel->sendVideo(videoOfSize(100), [&](bool ok) { videoSent = ok; });
  channel->sendMessage(pongMessage());
  channel->start();
  ASSERT_TRUE(pumpUntil([&] {
    return !servers.empty() && servers[0].events.size() == 4 && client.events.size() == 2 && videoSent;
  }));
  EXPECT_EQ(servers[0].events, (std::vector<std::string>{"ready", "message", "video", "message"}));
  EXPECT_EQ(servers[0].messages.at(0).kind, core::MessageKind::ping);
  EXPECT_EQ(servers[0].messages.at(1).kind, core::MessageKind::pong);
  EXPECT_EQ(client.events, (std::vector<std::string>{"ready", "message"}));
  EXPECT_EQ(videoSent, true);
  EXPECT_EQ(client.closeCount + servers[0].closeCount, 0);
}

TEST_F(SecureChannelTest, FramesWaitingForAHandshakeThatFailsCompleteFalseBeforeTheClose) {
  ChannelRecorder client;
  auto channel = SecureChannel::connect(queue, *runtime, "127.0.0.1", listener->port(), device,
                                        Bytes(32, 0x43), std::chrono::seconds(10));
  client.attach(channel);
  clients.push_back(channel);
  std::optional<int> closesAtCompletion;
  channel->sendVideo(videoOfSize(100), [&](bool ok) {
    EXPECT_FALSE(ok);
    closesAtCompletion = client.closeCount;
  });
  channel->sendMessage(pingMessage());
  channel->start();
  ASSERT_TRUE(pumpUntil([&] { return client.closeCount == 1; }));
  EXPECT_EQ(closesAtCompletion, 0) << "the completion runs before onClose";
  EXPECT_EQ(client.closeReason, kUnreachable) << "the handshake failed, not a send";
  EXPECT_FALSE(channel->retryableConnectionFailure());
}

// The connection time-out bounds a handshake. Reaching an address that never
// answers is worth another route; a peer that connected to us and then says
// nothing has simply taken too long.
TEST_F(SecureChannelTest, StalledHandshakeClosesAtTheConnectionTimeOut) {
  listener->stop();
  listen(table, std::chrono::seconds(1));
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket silent(context);
  silent.connect({boost::asio::ip::address_v4::loopback(), listener->port()});
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(pumpUntil([&] { return !servers.empty() && servers[0].closeCount == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
  EXPECT_EQ(servers[0].events, std::vector<std::string>{"close"});
  EXPECT_EQ(servers[0].closeReason, kTimedOut);
  EXPECT_FALSE(accepted[0]->retryableConnectionFailure());

  // The client's side of the same stall: a TCP server that accepts and never answers.
  boost::asio::ip::tcp::acceptor mute(context, {boost::asio::ip::address_v4::loopback(), 0});
  ChannelRecorder stalled;
  auto channel = SecureChannel::connect(queue, *runtime, "127.0.0.1", mute.local_endpoint().port(), device,
                                        secret, std::chrono::seconds(1));
  stalled.attach(channel);
  clients.push_back(channel);
  channel->start();
  ASSERT_TRUE(pumpUntil([&] { return stalled.closeCount == 1; }));
  EXPECT_EQ(stalled.closeReason, kUnreachable);
  EXPECT_TRUE(channel->retryableConnectionFailure());
}

// The sockets this process holds, by their inode link text.
std::set<std::string> openSockets() {
  std::set<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:", 0) == 0) sockets.insert(target);
  }
  return sockets;
}

// The peer vanishes (a reset) while our frames are being written.
TEST_F(SecureChannelTest, SendErrorClosesWithTheTransmissionText) {
  const auto socketsBefore = openSockets();
  test::RawTlsClient peer(listener->port(), device, secret);
  ASSERT_TRUE(peer.connectTcp());
  // Started by the accept handler, its handshake waiting for the peer. From
  // here the main queue is left alone until the channel has closed: a channel
  // reads only once its ready callback has run, so the reset can reach it
  // through its writes alone.
  ASSERT_TRUE(pumpUntil([&] { return !servers.empty(); }));
  std::vector<bool> completions;
  for (int i = 0; i < 2; ++i) {
    accepted[0]->sendVideo(videoOfSize(1'500'000), [&](bool ok) { completions.push_back(ok); });
  }
  ASSERT_TRUE(peer.handshake());
  peer.abort();
  // Whatever was still in flight fails, and so does anything written after the reset.
  accepted[0]->sendVideo(videoOfSize(1'000), [&](bool ok) { completions.push_back(ok); });
  // The channel has decided its reason once its socket is gone.
  const auto stillOpen = [&] {
    const auto now = openSockets();
    return std::any_of(now.begin(), now.end(),
                       [&](const auto& socket) { return !socketsBefore.count(socket); });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stillOpen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(stillOpen());
  ASSERT_TRUE(pumpUntil([&] { return servers[0].closeCount == 1 && completions.size() == 3; }));
  EXPECT_EQ(servers[0].closeReason, kSendFailed) << ::testing::PrintToString(servers[0].events);
  EXPECT_EQ(completions.back(), false);
  EXPECT_FALSE(accepted[0]->retryableConnectionFailure());
}

TEST_F(SecureChannelTest, ListenerReportsTheRemoteHostAndShedsConnectionsNobodyJudged) {
  listener->stop();
  listener.reset();
  std::vector<std::string> hosts;
  auto result = SecureChannelListener::listen(
      queue, *runtime, core::SecureTransport::makeParameters(table, std::chrono::seconds(10)),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
      [&](std::shared_ptr<SecureChannel> channel, const std::string& host) {
        hosts.push_back(host);
        accepted.push_back(channel);
      });
  ASSERT_TRUE(result.hasValue());
  listener = result.value();
  constexpr std::size_t kCap = SecureChannelListener::maximumUnjudgedConnections;
  // Both ends of every connection live in this process: more than a stock
  // login's 1,024 descriptors.
  if (const auto why = test::roomForDescriptors(2 * (kCap + 16) + 16)) GTEST_SKIP() << *why;
  // The main queue is not run: nothing is judged while the connections come in.
  boost::asio::io_context context;
  std::vector<boost::asio::ip::tcp::socket> sockets;
  for (std::size_t i = 0; i < kCap + 16; ++i) {
    sockets.emplace_back(context);
    boost::system::error_code error;
    sockets.back().connect({boost::asio::ip::address_v4::loopback(), listener->port()}, error);
    ASSERT_FALSE(error) << "connection " << i << ": " << error.message();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (listener->unjudgedCount() + listener->shedCount() < kCap + 16 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(listener->unjudgedCount(), kCap);
  EXPECT_EQ(listener->shedCount(), 16u);
  // The shed ones were closed: their peers read the end of the stream. They
  // were picked at random among all, not only among the last to come.
  std::vector<bool> ended(sockets.size(), false);
  const auto countEnded = [&] {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (ended[i]) continue;
      sockets[i].non_blocking(true);
      std::array<char, 1> byte{};
      boost::system::error_code error;
      sockets[i].read_some(boost::asio::buffer(byte), error);
      ended[i] = error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }
    return static_cast<std::size_t>(std::count(ended.begin(), ended.end(), true));
  };
  const auto closedBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (countEnded() < 16 && std::chrono::steady_clock::now() < closedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(countEnded(), 16u);
  EXPECT_LT(std::count(ended.end() - 16, ended.end(), true), 16);
  queue.runPending();
  EXPECT_EQ(listener->unjudgedCount(), 0u);
  ASSERT_EQ(hosts.size(), kCap);
  EXPECT_EQ(hosts.front(), "127.0.0.1");
  // Judged, the listener takes new connections again.
  boost::asio::ip::tcp::socket later(context);
  later.connect({boost::asio::ip::address_v4::loopback(), listener->port()});
  ASSERT_TRUE(pumpUntil([&] { return hosts.size() == kCap + 1; }));
}

TEST_F(SecureChannelTest, ASourceTurnedAwayIsClosedAtTheDoorForAMomentWithoutBeingJudged) {
  std::vector<std::string> judged;
  bool refuse = true;
  listenJudgedBy([&](std::shared_ptr<SecureChannel> channel, const std::string& host) {
    judged.push_back(host);
    if (refuse) channel->close();
  });
  boost::asio::io_context context;
  const auto connectFrom = [&](const char* source) { return this->connectFrom(context, source); };
  auto first = connectFrom("127.0.0.2");
  ASSERT_TRUE(pumpUntil([&] { return judged.size() == 1; }));
  // Back at once: closed before the main thread hears of it; another source is judged.
  refuse = false;
  auto again = connectFrom("127.0.0.2");
  ASSERT_TRUE(pumpUntil([&] { return listener->pausedCount() == 1; }));
  auto other = connectFrom("127.0.0.3");
  ASSERT_TRUE(pumpUntil([&] { return judged.size() == 2; }));
  EXPECT_EQ(judged.back(), "127.0.0.3");
  // After the pause the source is judged again.
  std::this_thread::sleep_for(SecureChannelListener::refusedSourcePause);
  auto later = connectFrom("127.0.0.2");
  ASSERT_TRUE(pumpUntil([&] { return judged.size() == 3; }));
  EXPECT_EQ(judged.back(), "127.0.0.2");
  EXPECT_EQ(listener->pausedCount(), 1u);
}

TEST_F(SecureChannelTest, ARefusalWithARetryTimeKeepsTheSourceItNamesOutThatLong) {
  std::vector<std::string> judged;
  listenJudgedBy([&](std::shared_ptr<SecureChannel> channel, const std::string& host) {
    judged.push_back(host);
    if (host == "127.0.0.2") channel->refuse(host, std::chrono::seconds(30));
  });
  boost::asio::io_context context;
  const auto connectFrom = [&](const char* source) { return this->connectFrom(context, source); };
  auto first = connectFrom("127.0.0.2");
  ASSERT_TRUE(pumpUntil([&] { return judged.size() == 1; }));
  // Still out once a bare refusal's pause would have ended; others are judged.
  std::this_thread::sleep_for(SecureChannelListener::refusedSourcePause + std::chrono::milliseconds(100));
  auto again = connectFrom("127.0.0.2");
  ASSERT_TRUE(pumpUntil([&] { return listener->pausedCount() == 1; }));
  auto other = connectFrom("127.0.0.3");
  ASSERT_TRUE(pumpUntil([&] { return judged.size() == 2; }));
  EXPECT_EQ(judged.back(), "127.0.0.3");
  EXPECT_EQ(listener->pausedCount(), 1u);
}

TEST(SecureChannelListenerDoor, AnIPv6HostIsAlsoClosedOutByItsSlash64) {
  // The /64 in the form a receiver counting IPv6 sources per /64 names it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"203.0.113.7", std::nullopt},
      {"::1", std::nullopt},
      {"fe80::1%2", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& [host, network] : cases)
    EXPECT_EQ(SecureChannelListener::networkOf(host), network) << host;
}

}  // namespace
