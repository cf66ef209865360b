// The probe's verdict table, its health address and its time limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/reachability/ExternalReachabilityProbe.hpp"

using namespace kestrune::core;
namespace Probe = kestrune::core::ExternalReachabilityProbe;

// Limits are in seconds and are clamped to 0.25 to 10, so 0 becomes 0.25 and 60 becomes 10, while
// 4 passes unchanged.
TEST(ExternalReachabilityProbeTest, TimeLimitsAreClampedAndSharedBetweenTheFirstTwoServers) {
  EXPECT_EQ(Probe::effectiveTimeout(0), 0.25);
  EXPECT_EQ(Probe::effectiveTimeout(60), 10);
  // A limit that is not finite takes the default of 3 instead of a bound. Clamping alone would
  // turn infinity into 10, and NaN compares false with both bounds.
  EXPECT_EQ(Probe::effectiveTimeout(std::nan("")), 3);
  EXPECT_EQ(Probe::effectiveTimeout(std::numeric_limits<double>::infinity()), 3);
  EXPECT_EQ(Probe::effectiveTimeout(4), 4);
  // At most two servers share the limit, so five get the same 3 / 2 = 1.5 as two, and a single
  // server keeps all 3. Half of 0.25 would be 0.125, which is raised to the floor of 0.15.
  EXPECT_EQ(Probe::timeoutPerServer(3, 2), 1.5);
  EXPECT_EQ(Probe::timeoutPerServer(3, 5), 1.5);
  EXPECT_EQ(Probe::timeoutPerServer(3, 1), 3);
  EXPECT_EQ(Probe::timeoutPerServer(0.25, 2), 0.15);
}

// The scheme is matched without regard to case and turned into its HTTP counterpart, repeated or
// trailing slashes collapse, and "health" is added to the path. Plain ws is accepted only for a
// loopback host with the allowance set: the allowance does not open http to a public name. A
// query, another scheme or an empty address gives no result.
TEST(ExternalReachabilityProbeTest, HealthAddressFollowsTheServersBase) {
  struct Case {
    const char* url;
    bool allow;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"wss://relay.example.net/base/", false, "https://relay.example.net/base/health"},
      {"wss://relay.example.net", false, "https://relay.example.net/health"},
      {"WSS://relay.example.net:8443/", false, "https://relay.example.net:8443/health"},
      {"https://relay.example.net//a/b//", false, "https://relay.example.net/a/b/health"},
      {"ws://127.0.0.1:9000/sig", false, std::nullopt},
      {"ws://127.0.0.1:9000/sig", true, "http://127.0.0.1:9000/sig/health"},
      {"http://relay.example.net", true, std::nullopt},
      {"ftp://relay.example.net", false, std::nullopt},
      {"wss://relay.example.net/?room=1", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Probe::healthURL(c.url, c.allow), c.expected);
  }
}

TEST(ExternalReachabilityProbeTest, RoundTripsRoundHalfUpAndTinyOnesBecomeZero) {
  // The input is in seconds: 0.0125 is 12.5 ms and rounds up to 13, while 12.4 ms goes down to 12.
  EXPECT_EQ(Probe::roundTripMillis(0.0125), 13);
  EXPECT_EQ(Probe::roundTripMillis(0.0124), 12);
  // Zero is still a valid round trip, since the verdict table counts every value from 0 up as a
  // healthy answer.
  EXPECT_EQ(Probe::roundTripMillis(0.0004), 0);
}

// Each row gives the NAT behavior, the endpoint, the round trip and whether a server is
// configured, then the verdict and headline they must lead to.
TEST(ExternalReachabilityProbeTest, VerdictTable) {
  const ConnectionEndpoint endpoint{"203.0.113.5", 41000};
  const auto EI = NATMappingBehavior::endpointIndependent;
  const auto SY = NATMappingBehavior::symmetric;
  const auto UN = NATMappingBehavior::unknown;
  struct Case {
    NATMappingBehavior behavior;
    std::optional<ConnectionEndpoint> endpoint;
    std::optional<long long> rtt;
    bool configured;
    ExternalReadinessVerdict verdict;
    const char* headline;
  };
  // The rows also fix which finding wins. Symmetric NAT is named even when the endpoint is
  // missing, but a missing server outranks it. With neither an endpoint nor a round trip the
  // verdict is offline, whatever the NAT behavior.
  const Case cases[] = {
      {SY, std::nullopt, 20, true, ExternalReadinessVerdict::symmetricNATWarning,
       "대칭형 NAT 감지 — 외부 직접 연결이 제한될 수 있습니다"},
      {EI, endpoint, 13, true, ExternalReadinessVerdict::p2pReady, "직접 연결을 시도할 수 있어요"},
      // One STUN answer is not enough to call the network ready.
      {UN, endpoint, 13, true, ExternalReadinessVerdict::symmetricNATWarning,
       "NAT 유형을 완전히 확인하지 못했습니다"},
      {EI, std::nullopt, 13, true, ExternalReadinessVerdict::symmetricNATWarning,
       "UDP 통신 제한 감지 — 외부 직접 연결이 어려울 수 있습니다"},
      // An endpoint that breaks the host rule counts as none.
      {EI, ConnectionEndpoint{"bad host", 1}, 13, true, ExternalReadinessVerdict::symmetricNATWarning,
       "UDP 통신 제한 감지 — 외부 직접 연결이 어려울 수 있습니다"},
      {EI, endpoint, std::nullopt, true, ExternalReadinessVerdict::signalingUnavailable,
       "시그널링 서버에 연결할 수 없습니다"},
      {EI, endpoint, -1, true, ExternalReadinessVerdict::signalingUnavailable,
       "시그널링 서버에 연결할 수 없습니다"},
      {SY, endpoint, 13, false, ExternalReadinessVerdict::signalingUnavailable,
       "시그널링 서버에 연결할 수 없습니다"},
      {SY, std::nullopt, std::nullopt, true, ExternalReadinessVerdict::offline,
       "외부 네트워크 응답을 확인할 수 없습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headline);
    const auto report = Probe::makeReport(c.behavior, c.endpoint, c.rtt, c.configured);
    EXPECT_EQ(report.verdict, c.verdict);
    EXPECT_EQ(report.headline, c.headline);
    EXPECT_EQ(report.natBehavior, c.behavior);
    EXPECT_EQ(report.isP2PReady(), c.verdict == ExternalReadinessVerdict::p2pReady);
    // A round trip counts only with a configured server and a value that is not negative, so the
    // row with 13 but no server must report none.
    const bool healthy = c.configured && c.rtt && *c.rtt >= 0;
    EXPECT_EQ(report.signalingRTTMillis.has_value(), healthy);
    const bool validEndpoint = c.endpoint && c.endpoint->isValid();
    EXPECT_EQ(report.publicEndpoint.has_value(), validEndpoint);
  }
  const auto ready = Probe::makeReport(EI, endpoint, 13, true);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(ready.detail.rfind("점검 서버 응답은 13ms입니다. ", 0), 0u);
  // Both reports have the same verdict and headline. Only the detail tells a server that did not
  // answer from one that was not set up.
  EXPECT_NE(Probe::makeReport(EI, endpoint, std::nullopt, true).detail,
            Probe::makeReport(EI, endpoint, std::nullopt, false).detail);
}
