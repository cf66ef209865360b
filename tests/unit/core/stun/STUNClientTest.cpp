/*
 * Drives the STUN client with a fake transport and a hand-advanced queue, so that retransmissions
 * and timeouts are checked at exact times without a network. A single query sends a request,
 * repeats it on a schedule and ends through its callback with an answer or nothing. Discovery runs
 * such queries against two servers in turn and compares the mapped endpoints to classify the NAT.
 * Answers come either from a responder installed before the query or from a direct deliver() call
 * during it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/stun/STUNClient.hpp"
#include "core/stun/STUNMessage.hpp"
#include "tests/support/fakes/FakeDatagramTransport.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

using namespace kestrune::core;
using kestrune::test::FakeDatagramTransport;
using kestrune::test::ManualMainQueue;

namespace {

double secondsBetween(MainQueue::TimePoint from, MainQueue::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

std::uint16_t portOf(const sockaddr_in& address) {
  return ntohs(address.sin_port);
}

// Answers every request to `serverPort` with the mapped endpoint it was given.
void answerFrom(FakeDatagramTransport& transport, std::uint16_t serverPort, std::string host,
                std::uint16_t port) {
  // Keeps the responder already installed and calls it first, so calls for several servers add up.
  // It is captured by copy, since the member is replaced on the next line.
  auto previous = transport.responder;
  transport.responder = [=](FakeDatagramTransport& t, const FakeDatagramTransport::Sent& sent) {
    if (previous) previous(t, sent);
    if (portOf(sent.destination) != serverPort) return;
    // The transaction ID fills bytes 8 to 19 of the STUN header. The answer has to carry the same
    // ID or the client ignores it.
    const ByteView id(sent.datagram.data() + 8, 12);
    t.deliver(*STUNMessage::bindingSuccessResponse(id, host, port, true));
  };
}

// The order of the members matters: the transport is built on the queue and the client on both,
// and members are initialized in the order they are declared.
struct Fixture {
  ManualMainQueue queue;
  FakeDatagramTransport transport{queue};
  std::shared_ptr<STUNClient> client = STUNClient::make(queue, transport);
};

}  // namespace

TEST(STUNClient, SilentServerGetsThreeRequestsOnScheduleAndTimesOut) {
  Fixture f;
  const auto start = f.queue.now();
  // The outer optional tells whether the callback ran, the inner one whether it brought a result;
  // a timeout is a set outer with an empty inner.
  std::optional<std::optional<STUNBindingResult>> outcome;
  std::optional<MainQueue::TimePoint> endedAt;
  f.client->queryServer("198.51.100.1", 3478, false, 1.5, [&](std::optional<STUNBindingResult> result) {
    outcome = result;
    endedAt = f.queue.now();
  });
  f.queue.advanceSeconds(1.49);
  EXPECT_FALSE(outcome);
  // Moves from 1.49 to 1.51 seconds, past the deadline. The callback notes its own time, so the
  // check below still sees 1.5.
  f.queue.advanceSeconds(0.02);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_DOUBLE_EQ(secondsBetween(start, *endedAt), 1.5);
  ASSERT_EQ(f.transport.sent.size(), 3u);
  // Sent at once, then after 0.35 and 0.9 seconds. The third request leaves 0.6 seconds for an
  // answer before the timeout.
  const double expected[] = {0.0, 0.35, 0.9};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(secondsBetween(start, f.transport.sent[i].at), expected[i]) << i;
    // The same bytes every time, to the server's address.
    EXPECT_EQ(f.transport.sent[i].datagram, f.transport.sent[0].datagram);
    EXPECT_EQ(portOf(f.transport.sent[i].destination), 3478);
  }
  EXPECT_FALSE(f.transport.receiving());
  // Nothing is left behind on the queue.
  f.queue.advanceSeconds(5);
  EXPECT_EQ(f.transport.sent.size(), 3u);
}

TEST(STUNClient, ShortTimeoutCutsTheSchedule) {
  Fixture f;
  bool ended = false;
  f.client->queryServer("198.51.100.1", 3478, false, 0.5, [&](auto) { ended = true; });
  f.queue.advanceSeconds(0.5);
  EXPECT_TRUE(ended);
  // The requests at 0 and 0.35 seconds go out; the one due at 0.9 lies beyond the timeout.
  EXPECT_EQ(f.transport.sent.size(), 2u);
}

TEST(STUNClient, RefusedStartsSendNothing) {
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    double timeout;
    bool open;
  };
  // One input is wrong in each row. NaN needs its own row because a check for "timeout <= 0" is
  // false for it.
  const Case cases[] = {
      {"closed socket", "198.51.100.1", 3478, 1.0, false},
      {"timeout 0", "198.51.100.1", 3478, 0.0, true},
      {"timeout NaN", "198.51.100.1", 3478, std::nan(""), true},
      {"negative timeout", "198.51.100.1", 3478, -1.0, true},
      {"port 0", "198.51.100.1", 0, 1.0, true},
      {"host with a space", "stun example", 3478, 1.0, true},
      {"empty host", "", 3478, 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.transport.open = c.open;
    bool ended = false;
    f.client->queryServer(c.host, c.port, false, c.timeout, [&](std::optional<STUNBindingResult> result) {
      EXPECT_FALSE(result);
      ended = true;
    });
    // No time passes, so a refusal has to reach the callback without waiting for the timeout.
    f.queue.runPending();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(f.transport.sent.empty());
  }
}

TEST(STUNClient, ForeignAnswersAreIgnoredUntilTheMatchingOne) {
  Fixture f;
  std::optional<STUNBindingResult> result;
  f.client->queryServer("198.51.100.1", 3478, false, 1.5, [&](auto r) { result = r; });
  ASSERT_EQ(f.transport.sent.size(), 1u);
  // The request is a bare 20-byte header, so what follows byte 8 is the 12-byte transaction ID.
  const Bytes id(f.transport.sent[0].datagram.begin() + 8, f.transport.sent[0].datagram.end());
  // Three answers that must not end the query: a public endpoint under another ID, a large
  // datagram of zeros, and the right ID with a private address.
  f.transport.deliver(*STUNMessage::bindingSuccessResponse(Bytes(12, 0x55), "8.8.8.8", 1000, true));
  f.transport.deliver(Bytes(1400, 0));
  f.transport.deliver(*STUNMessage::bindingSuccessResponse(id, "10.0.0.1", 1000, true));  // private
  // Passes the retransmission due at 0.35 seconds, which shows the query is still running after
  // the ignored answers.
  f.queue.advanceSeconds(0.4);
  EXPECT_FALSE(result);
  EXPECT_EQ(f.transport.sent.size(), 2u);
  // Built with the last argument false, where answerFrom passes true; the client takes the mapped
  // endpoint from both forms.
  f.transport.deliver(*STUNMessage::bindingSuccessResponse(id, "8.8.8.8", 1000, false));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->endpoint, (ConnectionEndpoint{"8.8.8.8", 1000}));
  EXPECT_EQ(result->transactionID, id);
  f.queue.advanceSeconds(2);
  EXPECT_EQ(f.transport.sent.size(), 2u);  // no retransmission after the answer
}

TEST(STUNClient, SocketFailureEndsTheExchange) {
  Fixture f;
  bool ended = false;
  f.client->queryServer("198.51.100.1", 3478, false, 1.5, [&](auto r) {
    EXPECT_FALSE(r);
    ended = true;
  });
  // The callback has run by the time this returns, without the queue being advanced.
  f.transport.failSocket();
  EXPECT_TRUE(ended);
}

TEST(STUNClient, DiscoveryClassifiesTwoAnswers) {
  struct Case {
    const char* name;
    std::optional<ConnectionEndpoint> first;
    std::optional<ConnectionEndpoint> second;
    std::optional<ConnectionEndpoint> reflexive;
    NATMappingBehavior behavior;
  };
  const ConnectionEndpoint a{"93.184.216.34", 40000};
  // Two answers are needed to tell the behavior; with one missing it stays unknown, though the
  // endpoint that did arrive is still reported. A difference in port or in address is enough for
  // symmetric.
  const Case cases[] = {
      {"same endpoint", a, a, a, NATMappingBehavior::endpointIndependent},
      {"other port", a, ConnectionEndpoint{"93.184.216.34", 40001}, a, NATMappingBehavior::symmetric},
      {"other address", a, ConnectionEndpoint{"93.184.216.35", 40000}, a, NATMappingBehavior::symmetric},
      {"first silent", std::nullopt, a, a, NATMappingBehavior::unknown},
      {"second silent", a, std::nullopt, a, NATMappingBehavior::unknown},
      {"both silent", std::nullopt, std::nullopt, std::nullopt, NATMappingBehavior::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A server without an endpoint gets no responder and so stays silent.
    if (c.first) answerFrom(f.transport, 3478, c.first->host, c.first->port);
    if (c.second) answerFrom(f.transport, 19302, c.second->host, c.second->port);
    std::optional<STUNDiscoveryResult> result;
    f.client->discover({{"198.51.100.1", 3478}, {"198.51.100.2", 19302}, {"198.51.100.3", 9999}}, 1.0, false,
                       [&](STUNDiscoveryResult r) { result = r; });
    // Enough for the slowest case, two silent servers with a timeout of one second each.
    f.queue.advanceSeconds(2.5);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (STUNDiscoveryResult{c.reflexive, c.behavior}));
    // Only the first two servers are asked, one after the other.
    for (const auto& sent : f.transport.sent) EXPECT_NE(portOf(sent.destination), 9999);
  }
}

TEST(STUNClient, EmptyServerListCompletesAtOnce) {
  Fixture f;
  std::optional<STUNDiscoveryResult> result;
  // With no server to ask, the result is the default one and arrives without time passing.
  f.client->discover({}, 1.0, false, [&](STUNDiscoveryResult r) { result = r; });
  f.queue.runPending();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, STUNDiscoveryResult{});
  EXPECT_TRUE(f.transport.sent.empty());
}

TEST(STUNClient, CancelStopsTheExchangeAndKeepsWhatDiscoveryHas) {
  Fixture f;
  // The first server answers and the second stays silent, so discovery holds one endpoint and is
  // still waiting when it is cancelled.
  answerFrom(f.transport, 3478, "93.184.216.34", 40000);
  std::optional<STUNDiscoveryResult> result;
  f.client->discover({{"198.51.100.1", 3478}, {"198.51.100.2", 19302}}, 1.5, false,
                     [&](STUNDiscoveryResult r) { result = r; });
  f.queue.advanceSeconds(0.5);  // the second server is being asked
  ASSERT_FALSE(result);
  const auto sentBefore = f.transport.sent.size();
  f.client->cancel();
  f.queue.runPending();
  ASSERT_TRUE(result);
  // Cancelling still completes the callback. The endpoint from the first server is kept, and the
  // behavior is unknown for want of a second answer.
  EXPECT_EQ(*result,
            (STUNDiscoveryResult{ConnectionEndpoint{"93.184.216.34", 40000}, NATMappingBehavior::unknown}));
  // Goes well past the second query's timeout, so a leftover retransmission would change the
  // count.
  f.queue.advanceSeconds(3);
  EXPECT_EQ(f.transport.sent.size(), sentBefore);
  EXPECT_FALSE(f.transport.receiving());

  // The client works again afterwards.
  std::optional<STUNDiscoveryResult> again;
  // The responder for port 3478 is still installed, so this finishes without time passing, and a
  // single server is enough for an endpoint.
  f.client->discover({{"198.51.100.1", 3478}}, 1.0, false, [&](STUNDiscoveryResult r) { again = r; });
  f.queue.runPending();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reflexiveEndpoint);
}

TEST(STUNClient, ClassifyMappingNeedsValidEndpoints) {
  const ConnectionEndpoint a{"93.184.216.34", 1};
  EXPECT_EQ(STUNClient::classifyMapping(a, a), NATMappingBehavior::endpointIndependent);
  // Equality alone does not decide: port 0 makes an endpoint invalid, and two equal endpoints with
  // empty hosts are still unknown.
  EXPECT_EQ(STUNClient::classifyMapping(a, ConnectionEndpoint{"93.184.216.34", 0}),
            NATMappingBehavior::unknown);
  EXPECT_EQ(STUNClient::classifyMapping(ConnectionEndpoint{"", 1}, ConnectionEndpoint{"", 1}),
            NATMappingBehavior::unknown);
}

TEST(STUNClient, ResolveIPv4) {
  const auto direct = STUNClient::resolveIPv4("192.0.2.5", 3478);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->sin_family, AF_INET);
  EXPECT_EQ(ntohs(direct->sin_port), 3478);
  EXPECT_EQ(ntohl(direct->sin_addr.s_addr), 0xC0000205u);
  EXPECT_FALSE(STUNClient::resolveIPv4("192.0.2.5", 0));
  EXPECT_FALSE(STUNClient::resolveIPv4("bad_host", 3478));
  // One character more than the 253 a DNS name can have.
  EXPECT_FALSE(STUNClient::resolveIPv4(std::string(254, 'a'), 3478));
  // Two servers are what discovery needs to compare mappings.
  EXPECT_EQ(STUNClient::defaultServers().size(), 2u);
  EXPECT_EQ(STUNClient::defaultServers()[0].port, 3478);
  EXPECT_EQ(STUNClient::defaultServers()[1].port, 19302);
}
