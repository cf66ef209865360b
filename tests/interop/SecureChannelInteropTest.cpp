// Our channel against OpenSSL's own command-line TLS peers, which nobody here wrote.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/channel/SecureChannel.hpp"
#include "core/channel/SecureChannelListener.hpp"
#include "tests/support/fakes/ChannelRecorder.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/PeerProcess.hpp"

using namespace kestrune;
using core::Bytes;
using core::SecureChannel;
using test::ChannelRecorder;
using test::PeerProcess;

namespace {

// Expected close reason for a client turned away before ready. The same sentence has to come back
// for a bad key, an unknown identity, another suite and another TLS version, so the text does not
// tell which check failed.
const std::string kUnreachable = "연결할 수 없습니다. 주소와 같은 네트워크 또는 개인 VPN 연결을 확인하세요.";

// Two upper-case digits per byte, high half first, so 0x0F becomes "0F" and leading zeros stay.
// The result serves as the -psk argument and also compares directly with what keyingMaterial
// returns.
std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The hex digits OpenSSL prints after "Keying material: ", upper-cased.
std::optional<std::string> keyingMaterial(const std::string& output) {
  const std::string marker = "Keying material: ";
  const auto at = output.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string digits;
  for (auto i = at + marker.size(); i < output.size() && std::isxdigit(static_cast<unsigned char>(output[i]));
       ++i) {
    digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(output[i]))));
  }
  return digits;
}

Bytes frame(std::uint8_t type, const Bytes& payload) {
  Bytes out;
  // The length counts the type byte as well as the payload: 32 bytes of JSON give 33 in the four
  // length bytes, and 37 bytes go out in all.
  core::appendUInt32BigEndian(out, static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(type);
  core::appendRawBytes(out, payload);
  return out;
}

class SecureChannelInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp here, but gtest still runs TearDown, which is why that checks
    // listener for null.
    if (std::system("openssl version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the openssl command is not installed";
    // Port 0 lets the system pick a free port; sClient asks the listener which one it got.
    auto result = core::SecureChannelListener::listen(
        queue, *runtime, core::SecureTransport::makeParameters({{device, secret}}, std::chrono::seconds(10)),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
        [this](std::shared_ptr<SecureChannel> channel, const std::string&) {
          // Recorder and channel are appended together, so one index names the same connection in
          // servers and accepted. The recorder is attached before start() so that it is in place
          // for the channel's first event.
          servers.emplace_back();
          servers.back().attach(channel);
          accepted.push_back(channel);
          channel->start();
        });
    ASSERT_TRUE(result.hasValue());
    listener = result.value();
  }

  void TearDown() override {
    for (auto& channel : clients) {
      // A client's recorder lives in the test body and is already destroyed here, so the callbacks
      // must go before close() can raise an event. The servers' recorders are fixture members and
      // still alive.
      channel->onReady = nullptr;
      channel->onMessage = nullptr;
      channel->onClose = nullptr;
      channel->close();
    }
    for (auto& channel : accepted) channel->close();
    // The condition never holds, so this simply runs the queue for about 20 ms and gives work
    // queued by the closes a chance to run while the objects it may touch still exist.
    pumpUntil([] { return false; }, std::chrono::milliseconds(20));
    if (listener) listener->stop();
    listener.reset();
    accepted.clear();
    clients.clear();
    runtime->shutdown();
  }

  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The test thread drives the queue itself: queued channel events are delivered here, before
      // the condition looks at their effects, so a plain sleep in a test would not do instead.
      queue.runPending();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::string> sClient(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(listener->port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  core::Uuid device = *core::Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
  Bytes secret =
      Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
            0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  std::string label = std::string(core::SecureTransport::bindingLabel());

  test::ManualMainQueue queue;
  std::unique_ptr<core::IoRuntime> runtime = std::make_unique<core::IoRuntime>(2);
  std::shared_ptr<core::SecureChannelListener> listener;
  // A deque, because emplace_back leaves references to the existing elements valid, and an
  // attached channel may keep reporting to its recorder.
  std::deque<ChannelRecorder> servers;
  std::vector<std::shared_ptr<SecureChannel>> accepted;
  std::vector<std::shared_ptr<SecureChannel>> clients;
};

TEST_F(SecureChannelInteropTest, OpensslClientSharesOurBindingAndDeliversAFrame) {
  PeerProcess client(
      sClient({"-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-psk", hex(secret), "-psk_identity",
               device.uuidString(), "-keymatexport", label, "-keymatexportlen", "32"}));
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(pumpUntil([&] { return !servers.empty() && servers[0].ready; })) << client.output();
  ASSERT_TRUE(pumpUntil([&] { return keyingMaterial(client.output()).has_value(); })) << client.output();
  // Both ends arrive at the same 32 bytes only if they share the session secrets and export with
  // the same label and length.
  EXPECT_EQ(keyingMaterial(client.output()), hex(*servers[0].bindingAtReady));

  const std::string json = R"({"kind":"ping","timestamp":12.5})";
  ASSERT_TRUE(client.write(frame(1, Bytes(json.begin(), json.end()))));
  ASSERT_TRUE(pumpUntil([&] { return servers[0].messages.size() == 1; }));
  EXPECT_EQ(servers[0].messages[0].kind, core::MessageKind::ping);
  client.closeInput();
  ASSERT_TRUE(pumpUntil([&] { return servers[0].closeCount == 1; }));
  EXPECT_EQ(servers[0].events, (std::vector<std::string>{"ready", "message", "close"}));
}

TEST_F(SecureChannelInteropTest, RefusedClientsNeverReachReady) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const std::string id = device.uuidString();
  Bytes wrongKey = secret;
  // Flips one bit, 0x00 to 0x01, so the key keeps its length and differs as little as possible.
  wrongKey[0] ^= 1;
  const std::vector<Case> cases = {
      {"wrong key",
       {"-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-psk", hex(wrongKey), "-psk_identity", id}},
      {"unknown identity",
       {"-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-psk", hex(secret), "-psk_identity",
        "11111111-2222-4333-8444-555555555555"}},
      {"lower-case identity",
       {"-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-psk", hex(secret), "-psk_identity",
        lower(id)}},
      {"other suite",
       {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-psk", hex(secret), "-psk_identity", id}},
      {"TLS 1.3 only", {"-tls1_3", "-psk", hex(secret), "-psk_identity", id}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // servers keeps growing from case to case, so the next connection lands at the present size.
    const std::size_t index = servers.size();
    PeerProcess client(sClient(testCase.options));
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(pumpUntil([&] { return servers.size() > index && servers[index].closeCount == 1; }))
        << client.output();
    EXPECT_FALSE(servers[index].ready);
    EXPECT_EQ(servers[index].closeReason, kUnreachable);
    client.closeInput();
    EXPECT_NE(client.waitExit(5000), 0) << client.output();
  }
}

TEST_F(SecureChannelInteropTest, OurClientReachesReadyAgainstOpensslServer) {
  boost::asio::io_context context;
  // s_server needs its port on the command line, so bind to port 0 to learn a free number, then
  // close to let s_server take it.
  boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  PeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-nocert",
                      "-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-psk", hex(secret),
                      "-psk_identity", device.uuidString(), "-keymatexport", label, "-keymatexportlen",
                      "32"});
  ASSERT_TRUE(server.started());

  // The server needs a moment to listen: a refused attempt is retryable, so retry.
  std::optional<ChannelRecorder> recorder;
  std::shared_ptr<SecureChannel> channel;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A fresh recorder per attempt: ready and closeCount of a refused attempt must not leak into
    // the next.
    recorder.emplace();
    channel =
        SecureChannel::connect(queue, *runtime, "127.0.0.1", port, device, secret, std::chrono::seconds(5));
    // Kept even when the attempt fails, so that TearDown also clears the callbacks of channels
    // whose recorder has been replaced.
    clients.push_back(channel);
    recorder->attach(channel);
    channel->start();
    ASSERT_TRUE(pumpUntil([&] { return recorder->ready || recorder->closeCount > 0; }));
    if (recorder->ready) break;
    // Only failures the channel itself calls retryable lead to another attempt; others end the
    // test. With 20 ms after each, 100 refusals span at least 2 s.
    ASSERT_TRUE(channel->retryableConnectionFailure()) << *recorder->closeReason << server.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(recorder->ready) << server.output();
  ASSERT_TRUE(pumpUntil([&] { return keyingMaterial(server.output()).has_value(); })) << server.output();
  EXPECT_EQ(keyingMaterial(server.output()), hex(*recorder->bindingAtReady));

  channel->sendMessage(core::Message(core::MessageKind::ping));
  // s_server prints what it decrypts. The frame header comes before the JSON, so search for the
  // text instead of comparing the output.
  ASSERT_TRUE(pumpUntil([&] { return server.output().find(R"({"kind":"ping"})") != std::string::npos; }))
      << server.output();
}

// openssl s_client keeps sending ping frames (a shell loop feeds its input)
// while our host answers with "rejected" and closes at once. The refusal must
// reach s_client's output: the close must not reset the connection while the
// client still holds our last record unread.
TEST_F(SecureChannelInteropTest, RejectedReachesAnOpensslClientThatKeepsSending) {
  const std::string text = "다른 기기에서 사용 중입니다.";
  // {"kind":"ping"} is 15 bytes: length field 16 (octal 020), type 1.
  const std::string flood = R"(while printf '\000\000\000\020\001{"kind":"ping"}'; do :; done | )";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t index = servers.size();
    // -quiet also turns off s_client's command letters, which arbitrary input could hit.
    PeerProcess client(
        {"sh", "-c",
         flood + "exec timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(listener->port()) +
             " -quiet -tls1_2 -cipher ECDHE-PSK-CHACHA20-POLY1305 -psk " + hex(secret) + " -psk_identity " +
             device.uuidString()});
    // The pipeline's status is that of its last command, and timeout passes s_client's status on
    // or gives 124 if it had to stop it, so the 0 expected below means that s_client ended by
    // itself.
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(pumpUntil([&] { return servers.size() > index; })) << client.output();
    std::weak_ptr<SecureChannel> server = accepted[index];
    bool answered = false;
    servers[index].afterEach = [&, server, index] {
      auto s = server.lock();
      // The flood brings many messages but a single reply is sent. Looking at the list rather than
      // at the event also catches a message that arrived before the hook was set.
      if (!s || answered || servers[index].messages.empty()) return;
      answered = true;
      core::Message rejected(core::MessageKind::rejected);
      rejected.text = text;
      s->sendMessage(rejected);
      s->close();
    };
    ASSERT_TRUE(pumpUntil([&] { return servers[index].closeCount == 1; })) << client.output();
    EXPECT_TRUE(answered);
    EXPECT_EQ(servers[index].closeReason, "연결이 종료되었습니다.");
    // s_client ends when it reads our close notice, after printing what came before it.
    EXPECT_EQ(client.waitExit(10'000), 0) << client.output();
    EXPECT_NE(client.output().find(text), std::string::npos) << client.output();
    // The hook captures this round's answered by reference, while the recorder lives on in the
    // fixture, so it must be dropped before the round ends.
    servers[index].afterEach = nullptr;
  }
}

}  // namespace
