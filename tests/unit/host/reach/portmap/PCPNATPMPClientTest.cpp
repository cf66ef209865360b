/*
 * Checks the PCP and NAT-PMP client byte by byte and second by second, without a network. The
 * client gets a scripted socket that records each datagram with its virtual time, and the tests
 * build router answers by hand and feed them to the receiver the client registered. Replies then
 * land in the fixture, while the manual queue drives retransmission, timeout and renewal. The
 * script outlives the sockets, so the deletes sent while a request is destroyed can still be
 * inspected.
 */
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/reach/portmap/PCPNATPMPClient.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr const char* gateway = "192.168.77.1";
// 40123 is 0x9cbb, the byte pair found in the expected requests below.
constexpr std::uint16_t port = 40123;

// The router side of the socket as the test scripts it: every datagram sent
// with the virtual time it left, and a way to answer.
struct SocketScript {
  struct Sent {
    test::ManualMainQueue::TimePoint at;
    Bytes bytes;
  };
  // Grows over all requests of a test and is never cleared, so after a second start() the new
  // request is at back(), not at 0.
  std::vector<Sent> sent;
  GatewayDatagramExchanging::Receive receiver;
  std::string openedGateway;
  std::uint16_t openedPort = 0;
  // What open() returns; without a value it plays a host with no route to the gateway.
  std::optional<std::string> localAddress = "192.168.77.10";
  bool alive = false;

  // By default the answer comes from the gateway's port 5351, which PCP and NAT-PMP servers use.
  // The receiver stays stored after its socket is destroyed, so the alive flag is what stops a
  // late answer from calling into a request that is gone.
  void answer(const Bytes& bytes, const std::string& from = gateway, std::uint16_t fromPort = 5351) {
    if (receiver && alive) receiver(from, fromPort, bytes);
  }
};

class ScriptedSocket final : public GatewayDatagramExchanging {
 public:
  ScriptedSocket(std::shared_ptr<SocketScript> script, test::ManualMainQueue& queue)
      : script_(std::move(script)), queue_(queue) {}
  ~ScriptedSocket() override { script_->alive = false; }
  // Marks the socket alive even when there is no local address, so the failure shows only in the
  // returned value.
  std::optional<std::string> open(const std::string& address, std::uint16_t port,
                                  Receive onReceive) override {
    script_->openedGateway = address;
    script_->openedPort = port;
    script_->receiver = std::move(onReceive);
    script_->alive = true;
    return script_->localAddress;
  }
  void send(const std::vector<std::uint8_t>& datagram) override {
    script_->sent.push_back({queue_.now(), datagram});
  }

 private:
  std::shared_ptr<SocketScript> script_;
  test::ManualMainQueue& queue_;
};

// In a PCP MAP message the 12 nonce bytes follow the 24 byte common header, at 24 to 35. The
// request must be at least 36 bytes long.
std::array<std::uint8_t, 12> nonceOf(const Bytes& request) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy(request.begin() + 24, request.begin() + 36, nonce.begin());
  return nonce;
}

// Builds the 60 byte MAP response, a 24 byte header and 36 bytes of MAP data, that matches the
// given request. The nonce, protocol and internal port are echoed from it, so a test can spoil one
// of them afterwards.
Bytes pcpReply(const Bytes& request, std::uint8_t result, std::uint32_t lifetime, std::uint16_t externalPort,
               std::array<std::uint8_t, 4> address) {
  Bytes reply(60, 0);
  reply[0] = 2;
  // The response bit 0x80 together with opcode 1, MAP.
  reply[1] = 0x81;
  reply[3] = result;
  // Big-endian into bytes 4 to 7: 7200 is 0x1c20 and gives 0, 0, 0x1c, 0x20.
  for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<std::uint8_t>(lifetime >> (24 - 8 * i));
  std::copy(request.begin() + 24, request.begin() + 44,
            reply.begin() + 24);  // nonce, protocol, internal port
  // Must come after the copy, which also brought over the external port the request suggested in
  // bytes 42 and 43.
  reply[42] = static_cast<std::uint8_t>(externalPort >> 8);
  reply[43] = static_cast<std::uint8_t>(externalPort);
  // The 16 byte address field starts at 44; ff ff in front of the last four bytes makes it an
  // IPv4-mapped IPv6 address.
  reply[54] = 0xff;
  reply[55] = 0xff;
  std::copy(address.begin(), address.end(), reply.begin() + 56);
  return reply;
}

// The 12 byte answer to an address request: version 0, opcode 128 + 0, the result in big-endian,
// four bytes of router uptime, then the address.
Bytes natPMPAddressReply(std::uint16_t result, std::array<std::uint8_t, 4> address) {
  return {0,
          128,
          static_cast<std::uint8_t>(result >> 8),
          static_cast<std::uint8_t>(result),
          0,
          0,
          0,
          9,
          address[0],
          address[1],
          address[2],
          address[3]};
}

// The 16 byte answer to a TCP mapping request: opcode 128 + 2, and every number in big-endian, so
// external port 50000 becomes 0xc3, 0x50. It carries no external address; that comes in the
// address reply.
Bytes natPMPMapReply(std::uint16_t result, std::uint16_t internal, std::uint16_t external,
                     std::uint32_t lifetime) {
  return {0,
          130,
          static_cast<std::uint8_t>(result >> 8),
          static_cast<std::uint8_t>(result),
          0,
          0,
          0,
          9,
          static_cast<std::uint8_t>(internal >> 8),
          static_cast<std::uint8_t>(internal),
          static_cast<std::uint8_t>(external >> 8),
          static_cast<std::uint8_t>(external),
          static_cast<std::uint8_t>(lifetime >> 24),
          static_cast<std::uint8_t>(lifetime >> 16),
          static_cast<std::uint8_t>(lifetime >> 8),
          static_cast<std::uint8_t>(lifetime)};
}

class PCPNATPMPClientTest : public ::testing::Test {
 protected:
  test::ManualMainQueue queue;
  std::shared_ptr<SocketScript> script = std::make_shared<SocketScript>();
  std::optional<std::string> gatewayAddress = gateway;
  std::vector<NATMappingReply> replies;
  // Declared after the queue, script and replies so that it is destroyed first: its destructor
  // still sends deletes through the scripted socket, which uses the queue and the script.
  std::unique_ptr<NATPortMappingRequest> request;
  test::ManualMainQueue::TimePoint started;

  // A running request must be reset before this is called again. Both sockets would share one
  // script, and the old one, destroyed only by the assignment at the end, would mark the new one
  // as dead.
  void start() {
    started = queue.now();
    auto made = PCPNATPMPClient::make(
        queue, [this] { return gatewayAddress; },
        [this] { return std::make_unique<ScriptedSocket>(script, queue); }, port,
        [this](const NATPortMappingRequest* from, const NATMappingReply& reply) {
          // Holds only if no reply arrives within make(), because request is assigned after it
          // returns.
          EXPECT_EQ(from, request.get());
          replies.push_back(reply);
        });
    ASSERT_TRUE(made);
    request = std::move(*made);
  }
  // Seconds since the latest start(), not since the test began.
  double secondsAt(std::size_t index) const {
    return std::chrono::duration<double>(script->sent.at(index).at - started).count();
  }
};

TEST_F(PCPNATPMPClientTest, PCPMapRequestBytesFollowTheRFC) {
  start();
  ASSERT_EQ(script->sent.size(), 1u);
  EXPECT_EQ(script->openedGateway, gateway);
  EXPECT_EQ(script->openedPort, 5351);
  const auto& bytes = script->sent[0].bytes;
  ASSERT_EQ(bytes.size(), 60u);
  const Bytes header{2, 1, 0, 0, 0, 0, 0x1c, 0x20, 0,   0,   0,  0,
                     0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 77, 10};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 24), header);
  const Bytes mapTail{6, 0, 0, 0, 0x9c, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes.begin() + 36, bytes.end()), mapTail);
  // A fresh random nonce for each request.
  const auto first = nonceOf(bytes);
  EXPECT_NE(first, (std::array<std::uint8_t, 12>{}));
  request.reset();
  start();
  EXPECT_NE(nonceOf(script->sent.back().bytes), first);

  EXPECT_EQ(PCPNATPMPClient::natPMPAddressRequest(), (Bytes{0, 0}));
  EXPECT_EQ(PCPNATPMPClient::natPMPMapRequest(port, 0, 7200),
            (Bytes{0, 2, 0, 0, 0x9c, 0xbb, 0, 0, 0, 0, 0x1c, 0x20}));
}

TEST_F(PCPNATPMPClientTest, SilentRouterGetsPCPThenNATPMPThenTimesOutAtFourSeconds) {
  start();
  queue.advanceSeconds(3.99);
  EXPECT_TRUE(replies.empty());
  // PCP at 0, 0.25, 0.75; NAT-PMP (address and mapping) at 1.75, 2.0, 2.5, 3.5.
  const std::vector<double> times{0, 0.25, 0.75, 1.75, 1.75, 2.0, 2.0, 2.5, 2.5, 3.5, 3.5};
  // The waits double within each protocol: 0.25, 0.5 and 1.0 after the PCP sends lead to NAT-PMP
  // at 1.75, and the same waits lead to its last pair at 3.5. The next wait is cut short by the
  // limit of 4 seconds for the whole attempt.
  ASSERT_EQ(script->sent.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_NEAR(secondsAt(i), times[i], 1e-6) << i;
    // The first byte is the protocol version, 2 for PCP and 0 for NAT-PMP.
    EXPECT_EQ(script->sent[i].bytes[0], i < 3 ? 2 : 0) << i;
  }
  EXPECT_EQ(script->sent[3].bytes, PCPNATPMPClient::natPMPAddressRequest());
  EXPECT_EQ(script->sent[4].bytes, PCPNATPMPClient::natPMPMapRequest(port, 0, 7200));
  queue.advanceSeconds(0.01);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, NATMappingReply::timeoutError);
  queue.advanceSeconds(10);
  EXPECT_EQ(script->sent.size(), times.size()) << "nothing more after the time-out";
}

TEST_F(PCPNATPMPClientTest, OnlyTheGatewaysMatchingAnswerIsTaken) {
  start();
  const auto sentRequest = script->sent[0].bytes;
  const auto good = pcpReply(sentRequest, 0, 7200, 40123, {203, 0, 113, 7});
  auto wrongOpcode = good;
  wrongOpcode[1] = 0x82;
  auto wrongNonce = good;
  // Byte 30 lies within the nonce, at 24 to 35.
  wrongNonce[30] ^= 1;
  auto otherPort = good;
  // Byte 41 is the low half of the internal port, so 0xbb becomes 0xba and the answer speaks of
  // 40122.
  otherPort[41] ^= 1;
  auto notResponse = good;
  notResponse[1] = 0x01;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string from = gateway;
    std::uint16_t fromPort = 5351;
  };
  // The two shortened answers test different rules: 56 bytes is a multiple of four but less than a
  // whole MAP response, while 59 is not a multiple of four.
  const std::vector<Case> ignored{
      {"other address", good, "192.168.77.2"},
      {"other port", good, gateway, 5350},
      {"wrong opcode", wrongOpcode},
      {"request, not response", notResponse},
      {"wrong nonce", wrongNonce},
      {"other internal port", otherPort},
      {"truncated", Bytes(good.begin(), good.begin() + 56)},
      {"not a multiple of four", Bytes(good.begin(), good.begin() + 59)},
      {"empty", Bytes{}},
      {"NAT-PMP mapping to a PCP request", natPMPMapReply(0, port, port, 7200)},
  };
  // All of these go to the same waiting request, so the good answer that follows also proves that
  // none of them ended it.
  for (const auto& c : ignored) {
    script->answer(c.bytes, c.from, c.fromPort);
    EXPECT_TRUE(replies.empty()) << c.name;
  }
  script->answer(good);
  ASSERT_EQ(replies.size(), 1u);
  NATMappingReply expected;
  expected.externalAddress = {203, 0, 113, 7};
  expected.internalPort = port;
  expected.externalPort = 40123;
  expected.lifetimeSeconds = 7200;
  EXPECT_EQ(replies[0], expected);
  script->answer(good);
  EXPECT_EQ(replies.size(), 1u) << "a repeated answer is not a new grant";
  const auto count = script->sent.size();
  // Long enough to pass the remaining retransmissions and the 4 second limit, but far from the
  // renewal at 3600.
  queue.advanceSeconds(5);
  EXPECT_EQ(script->sent.size(), count) << "no retransmission after the grant";
}

TEST_F(PCPNATPMPClientTest, GrantsAreHandedOnForTheMapperToJudge) {
  // The mapper refuses these; the client must pass them on, not renew them as granted.
  start();
  auto reply = pcpReply(script->sent[0].bytes, 0, 0, 40123, {203, 0, 113, 7});
  script->answer(reply);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].lifetimeSeconds, 0u);
  // Half of a zero lifetime would be due at once, so a client that scheduled it would send again
  // without pause.
  queue.advanceSeconds(7200);
  EXPECT_EQ(script->sent.size(), 1u) << "a lifetime of 0 is never renewed";

  request.reset();
  replies.clear();
  start();
  reply = pcpReply(script->sent.back().bytes, 0, 7200, 40123, {203, 0, 113, 7});
  reply[36] = 17;  // UDP
  script->answer(reply);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].protocol, NATMappingReply::tcpProtocol);
}

TEST_F(PCPNATPMPClientTest, UnsupportedVersionSwitchesToNATPMPAtOnce) {
  start();
  queue.advanceSeconds(0.1);
  // A short refusal from a router that knows only version 0: the result in bytes 2 and 3 is 1,
  // unsupported version.
  script->answer(Bytes{0, 0x81, 0, 1, 0, 0, 0, 5});
  // The PCP request, then the NAT-PMP address and mapping requests, sent without waiting for the
  // PCP retransmission due at 0.25.
  ASSERT_EQ(script->sent.size(), 3u);
  EXPECT_EQ(script->sent[1].bytes, PCPNATPMPClient::natPMPAddressRequest());
  EXPECT_NEAR(secondsAt(1), 0.1, 1e-6);
  // Truncated and mismatched NAT-PMP answers are ignored.
  script->answer(Bytes{0, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113});
  script->answer(natPMPMapReply(0, port + 1, port, 7200));
  const auto whole = natPMPMapReply(0, port, port, 7200);
  script->answer(Bytes(whole.begin(), whole.end() - 1));
  script->answer(natPMPAddressReply(0, {203, 0, 113, 9}), gateway, 5350);
  EXPECT_TRUE(replies.empty());
  // The mapping alone is not enough: the address comes separately.
  script->answer(natPMPMapReply(0, port, 50000, 3600));
  EXPECT_TRUE(replies.empty());
  // The first NAT-PMP retransmission. Had the mapping been asked for again as well, its request
  // would be the last one, since it follows the address request in each pair.
  queue.advanceSeconds(0.25);
  EXPECT_EQ(script->sent.back().bytes, PCPNATPMPClient::natPMPAddressRequest())
      << "only the missing one again";
  script->answer(natPMPAddressReply(0, {203, 0, 113, 9}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0);
  EXPECT_EQ(replies[0].externalAddress, (std::array<std::uint8_t, 4>{203, 0, 113, 9}));
  EXPECT_EQ(replies[0].externalPort, 50000);
  EXPECT_EQ(replies[0].lifetimeSeconds, 3600u);

  // Renewal at half the lifetime, by NAT-PMP, asking for the granted port.
  const auto count = script->sent.size();
  // The granted 3600 seconds, not the requested 7200, set the renewal: it is due at 1800, so
  // nothing is sent at 1799. The renewal sends both requests again and asks for the full 7200.
  queue.advanceSeconds(1799);
  EXPECT_EQ(script->sent.size(), count);
  queue.advanceSeconds(1);
  ASSERT_EQ(script->sent.size(), count + 2);
  EXPECT_EQ(script->sent.back().bytes, PCPNATPMPClient::natPMPMapRequest(port, 50000, 7200));

  // The delete: lifetime 0 and external port 0.
  request.reset();
  EXPECT_EQ(script->sent.back().bytes, PCPNATPMPClient::natPMPMapRequest(port, 0, 0));
}

// The two protocols number their results differently: 4 means an unsupported opcode in PCP, but in
// NAT-PMP that is 5. Codes without a shared meaning here, such as PCP 8 and NAT-PMP 4, are passed
// on unchanged.
TEST_F(PCPNATPMPClientTest, RefusalsBecomeErrorCodes) {
  struct Case {
    bool pcp;
    std::uint16_t result;
    int error;
  };
  const std::vector<Case> cases{
      {true, 2, NATMappingReply::mappingDisabledError},
      {true, 4, NATMappingReply::mappingUnsupportedError},
      {true, 8, 8},
      {false, 2, NATMappingReply::mappingDisabledError},
      {false, 3, NATMappingReply::noRouterError},
      {false, 5, NATMappingReply::mappingUnsupportedError},
      {false, 4, 4},
  };
  for (const auto& c : cases) {
    request.reset();
    replies.clear();
    start();
    if (c.pcp) {
      script->answer(pcpReply(script->sent.back().bytes, static_cast<std::uint8_t>(c.result), 0, 0, {}));
    } else {
      script->answer(Bytes{0, 0x81, 0, 1, 0, 0, 0, 5});
      // A refused mapping ends the attempt by itself; the address answer is not awaited.
      script->answer(natPMPMapReply(c.result, port, 0, 0));
    }
    ASSERT_EQ(replies.size(), 1u) << c.result;
    EXPECT_EQ(replies[0].error, c.error) << c.pcp << " " << c.result;
  }
}

TEST_F(PCPNATPMPClientTest, RenewsAtHalfTheLifetimeAndDeletesOnDestruction) {
  start();
  const auto first = script->sent[0].bytes;
  script->answer(pcpReply(first, 0, 120, 41000, {203, 0, 113, 7}));
  ASSERT_EQ(replies.size(), 1u);
  // With 120 seconds granted the renewal is due at 60.
  queue.advanceSeconds(59.9);
  EXPECT_EQ(script->sent.size(), 1u);
  queue.advanceSeconds(0.1);
  ASSERT_EQ(script->sent.size(), 2u);
  // Same nonce, the granted port and address suggested, a non-zero lifetime.
  EXPECT_EQ(script->sent[1].bytes, PCPNATPMPClient::pcpMapRequest({192, 168, 77, 10}, nonceOf(first), port,
                                                                  7200, 41000, {203, 0, 113, 7}));
  // The renewal's answer is reported as a second grant. It reuses the first request because the
  // nonce is the same for the whole life of the mapping.
  script->answer(pcpReply(first, 0, 0xffffffffu, 41000, {203, 0, 113, 7}));
  ASSERT_EQ(replies.size(), 2u);
  // An absurd lifetime is renewed as if the asked two hours were granted.
  queue.advanceSeconds(3599);
  EXPECT_EQ(script->sent.size(), 2u);
  queue.advanceSeconds(1);
  EXPECT_EQ(script->sent.size(), 3u);

  // A renewal nobody answers ends in a time-out.
  queue.advanceSeconds(4);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2].error, NATMappingReply::timeoutError);

  // Taken after the timeout, because the unanswered renewal may have been retransmitted in the
  // meantime.
  const auto before = script->sent.size();
  const auto stopped = queue.now();
  request.reset();
  // A delete is the same MAP request with lifetime 0, and it must keep the nonce of the mapping it
  // removes.
  const auto remove =
      PCPNATPMPClient::pcpMapRequest({192, 168, 77, 10}, nonceOf(first), port, 0, 41000, {203, 0, 113, 7});
  // Three copies at the same virtual time: no timer can repeat a lost delete once the request is
  // destroyed.
  ASSERT_EQ(script->sent.size(), before + 3) << "the deletes leave before the request is gone";
  for (std::size_t i = before; i < script->sent.size(); ++i) {
    EXPECT_EQ(script->sent[i].bytes, remove);
    EXPECT_EQ(script->sent[i].at, stopped);
  }
  queue.advanceSeconds(10);
  EXPECT_EQ(script->sent.size(), before + 3);
  // Answers to the deletes reach nobody.
  script->answer(pcpReply(first, 0, 0, 41000, {203, 0, 113, 7}));
  EXPECT_EQ(replies.size(), 3u);
}

TEST_F(PCPNATPMPClientTest, NoGatewayOrRouteFailsAtOnce) {
  // First cause: no gateway is known.
  gatewayAddress.reset();
  auto made = PCPNATPMPClient::make(
      queue, [this] { return gatewayAddress; },
      [this] { return std::make_unique<ScriptedSocket>(script, queue); }, port,
      [](const NATPortMappingRequest*, const NATMappingReply&) {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), NATMappingReply::noRouterError);
  gatewayAddress = gateway;
  // Second cause: the gateway is known, but opening the socket yields no local address, which the
  // PCP header needs.
  script->localAddress.reset();
  made = PCPNATPMPClient::make(
      queue, [this] { return gatewayAddress; },
      [this] { return std::make_unique<ScriptedSocket>(script, queue); }, port,
      [](const NATPortMappingRequest*, const NATMappingReply&) {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), NATMappingReply::noRouterError);
  // Covers both attempts: a request that could not start sends no delete either.
  EXPECT_TRUE(script->sent.empty());
}

}  // namespace
}  // namespace kestrune
