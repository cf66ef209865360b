// One probe run on scripted STUN and health parts and the manual clock: what
// each part is asked, how the two results join, and how the time-out, a
// cancellation and a dropped run end it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/reachability/ExternalReachabilityRun.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

using namespace kestrune::core;
using kestrune::test::ManualMainQueue;

namespace {

// Records what the run asks for and holds the completion, so that the test decides when, or
// whether, STUN answers.
struct ScriptedSTUN final : STUNProbing {
  void probe(std::vector<STUNServer> asked, double perServer, bool nonRoutable,
             std::function<void(STUNDiscoveryResult)> done) override {
    ++probes;
    servers = std::move(asked);
    timeoutPerServer = perServer;
    allowNonRoutable = nonRoutable;
    completion = std::move(done);
  }
  // Cancelling only counts. The completion stays callable, which lets a test deliver an answer
  // after the run has ended.
  void cancel() override { ++cancels; }

  int probes = 0;
  int cancels = 0;
  std::vector<STUNServer> servers;
  double timeoutPerServer = 0;
  bool allowNonRoutable = false;
  std::function<void(STUNDiscoveryResult)> completion;
};

// The health counterpart of the scripted STUN part: it keeps the address and limit it was given
// and answers only when the test calls the completion.
struct ScriptedHealth final : SignalingHealthChecking {
  void check(std::string asked, double limit, std::function<void(std::optional<long long>)> done) override {
    ++checks;
    url = std::move(asked);
    timeout = limit;
    completion = std::move(done);
  }
  void cancel() override { ++cancels; }

  int checks = 0;
  int cancels = 0;
  std::string url;
  double timeout = 0;
  std::function<void(std::optional<long long>)> completion;
};

// One server more than a run uses, so that the cut to the first two shows.
const std::vector<STUNServer> threeServers = {
    {"stun1.example.net", 3478}, {"stun2.example.net", 3478}, {"stun3.example.net", 3478}};

// A successful discovery with a valid public endpoint, so that only the NAT behavior varies
// between tests.
STUNDiscoveryResult mapped(NATMappingBehavior behavior) {
  STUNDiscoveryResult result;
  result.reflexiveEndpoint = ConnectionEndpoint{"203.0.113.5", 40123};
  result.natBehavior = behavior;
  return result;
}

// Each report is appended to a list, so a test can check that a run reported once, and not merely
// that it reported.
struct ExternalReachabilityRunTest : ::testing::Test {
  // The caller must keep the returned pointer, because dropping the last reference ends the run
  // without a report. The current stun and health members are passed in, so a test that wants
  // fresh counters replaces them before calling this.
  std::shared_ptr<ExternalReachabilityRun> start(std::optional<std::string> url,
                                                 std::vector<STUNServer> servers = threeServers,
                                                 double timeout = 3, bool allowLoopback = false) {
    return ExternalReachabilityRun::start(
        queue, {stun, health}, std::move(url), std::move(servers), timeout, allowLoopback,
        [this](ExternalReadinessReport report) { reports.push_back(std::move(report)); });
  }

  ManualMainQueue queue;
  std::shared_ptr<ScriptedSTUN> stun = std::make_shared<ScriptedSTUN>();
  std::shared_ptr<ScriptedHealth> health = std::make_shared<ScriptedHealth>();
  std::vector<ExternalReadinessReport> reports;
};

TEST_F(ExternalReachabilityRunTest, BothPartsAreAskedAtOnceWithTheRunsLimits) {
  struct Case {
    double timeout;
    std::vector<STUNServer> servers;
    double perServer;
    double healthTimeout;
  };
  // The run's limit is clamped first and then split: 60 becomes 10 for health and 10 / 2 = 5 for
  // each STUN server. At 0.25 the half, 0.125, is raised to 0.15. NaN becomes 3, which a lone
  // server gets undivided.
  const Case cases[] = {
      {3, threeServers, 1.5, 3},
      {60, threeServers, 5, 10},
      {0.25, threeServers, 0.15, 0.25},
      {std::nan(""), {threeServers[0]}, 3, 3},
  };
  for (const auto& c : cases) {
    // New parts for each case, so that the counts of one start from zero and are not touched by
    // the end of the previous run.
    stun = std::make_shared<ScriptedSTUN>();
    health = std::make_shared<ScriptedHealth>();
    auto run = start("wss://relay.example.net/base/", c.servers, c.timeout);
    EXPECT_EQ(stun->probes, 1);
    EXPECT_EQ(stun->servers.size(), std::min<std::size_t>(c.servers.size(), 2));
    EXPECT_EQ(stun->servers.front().host, "stun1.example.net");
    EXPECT_DOUBLE_EQ(stun->timeoutPerServer, c.perServer) << c.timeout;
    EXPECT_FALSE(stun->allowNonRoutable);
    EXPECT_EQ(health->checks, 1);
    EXPECT_EQ(health->url, "https://relay.example.net/base/health");
    EXPECT_DOUBLE_EQ(health->timeout, c.healthTimeout) << c.timeout;
  }
}

TEST_F(ExternalReachabilityRunTest, TheReportJoinsBothResultsWhicheverEndsFirst) {
  auto run = start("wss://relay.example.net");
  health->completion(13);
  // Draining the queue shows that the health result alone brings no report, not even a deferred
  // one.
  queue.runPending();
  EXPECT_TRUE(reports.empty());
  stun->completion(mapped(NATMappingBehavior::endpointIndependent));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].verdict, ExternalReadinessVerdict::p2pReady);
  EXPECT_EQ(reports[0].signalingRTTMillis, 13);
  EXPECT_EQ(reports[0].publicEndpoint, (ConnectionEndpoint{"203.0.113.5", 40123}));
  // Nothing is cut short once both have ended, and the time-out brings no second report.
  EXPECT_EQ(stun->cancels, 0);
  EXPECT_EQ(health->cancels, 0);
  // Five seconds is past the default limit of 3, so a time-out still pending would fire here.
  queue.advanceSeconds(5);
  EXPECT_EQ(reports.size(), 1u);

  reports.clear();
  stun = std::make_shared<ScriptedSTUN>();
  health = std::make_shared<ScriptedHealth>();
  // The same join in the other order: STUN ends first, and the report comes with the health
  // answer.
  auto second = start("wss://relay.example.net");
  stun->completion(mapped(NATMappingBehavior::symmetric));
  health->completion(40);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].verdict, ExternalReadinessVerdict::symmetricNATWarning);
  EXPECT_EQ(reports[0].natBehavior, NATMappingBehavior::symmetric);
}

// With no server of either kind there is nothing to wait for, yet the report is still posted to
// the queue, so the caller holds the run before its callback is called.
TEST_F(ExternalReachabilityRunTest, NothingToAskOpensNothingAndReportsAfterStartReturns) {
  auto run = start(std::nullopt, {});
  EXPECT_EQ(stun->probes, 0);
  EXPECT_EQ(health->checks, 0);
  EXPECT_TRUE(reports.empty());
  queue.runPending();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].verdict, ExternalReadinessVerdict::offline);
  EXPECT_EQ(reports[0].natBehavior, NATMappingBehavior::unknown);

  // A URL the policy refuses counts as no server: it is never asked.
  reports.clear();
  // The loopback allowance is off by default, so this address yields no health URL. With no STUN
  // servers either, the run ends like the one above.
  auto refused = start("ws://127.0.0.1:9000", {});
  EXPECT_EQ(health->checks, 0);
  queue.runPending();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].verdict, ExternalReadinessVerdict::offline);
}

TEST_F(ExternalReachabilityRunTest, APublicMappingWithoutAServerSaysTheServerIsMissing) {
  auto run = start(std::nullopt);
  EXPECT_EQ(health->checks, 0);
  // No health check was started, so the STUN answer is the last result awaited and the report
  // comes within this call.
  stun->completion(mapped(NATMappingBehavior::endpointIndependent));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].verdict, ExternalReadinessVerdict::signalingUnavailable);
  EXPECT_FALSE(reports[0].signalingRTTMillis);
  // The detail must name the missing address, so that the user does not go looking for a server
  // that is down.
  EXPECT_NE(reports[0].detail.find("시그널링 서버 주소가 설정되어 있지 않습니다"), std::string::npos);
}

// The limit covers the whole run: when it passes, only the part still running is cancelled, and
// the report is made from what the other one learnt.
TEST_F(ExternalReachabilityRunTest, TheTimeOutEndsAPartThatIsStillRunningAsNothingLearnt) {
  auto run = start("wss://relay.example.net", threeServers, 2);
  health->completion(21);
  // Stops one millisecond short of the 2-second limit, so the next step lands exactly on it.
  queue.advanceSeconds(1.999);
  EXPECT_TRUE(reports.empty());
  queue.advanceSeconds(0.001);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(stun->cancels, 1);
  EXPECT_EQ(health->cancels, 0);
  // Healthy server, no STUN answer: UDP looks blocked.
  EXPECT_EQ(reports[0].verdict, ExternalReadinessVerdict::symmetricNATWarning);
  EXPECT_EQ(reports[0].headline, "UDP 통신 제한 감지 — 외부 직접 연결이 어려울 수 있습니다");
  EXPECT_FALSE(reports[0].publicEndpoint);
  // A STUN answer that comes after all changes nothing.
  stun->completion(mapped(NATMappingBehavior::endpointIndependent));
  EXPECT_EQ(reports.size(), 1u);

  // A silent health server is bounded by the same limit.
  reports.clear();
  stun = std::make_shared<ScriptedSTUN>();
  health = std::make_shared<ScriptedHealth>();
  // A limit of 0 is raised to 0.25, which is why advancing by that much ends the run.
  auto second = start("wss://relay.example.net", threeServers, 0);
  stun->completion(mapped(NATMappingBehavior::endpointIndependent));
  queue.advanceSeconds(0.25);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(health->cancels, 1);
  EXPECT_EQ(reports[0].verdict, ExternalReadinessVerdict::signalingUnavailable);
}

// Cancelling and dropping differ on purpose: cancel() reports what is known so far before it
// returns, while destroying the run stops its parts and never calls back.
TEST_F(ExternalReachabilityRunTest, CancellingReportsAtOnceAndDroppingReportsNothing) {
  auto run = start("wss://relay.example.net");
  stun->completion(mapped(NATMappingBehavior::endpointIndependent));
  // STUN has already answered, so only health is cancelled. The report has an endpoint but no
  // round trip, hence the signaling verdict.
  run->cancel();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(health->cancels, 1);
  EXPECT_EQ(stun->cancels, 0);
  EXPECT_EQ(reports[0].verdict, ExternalReadinessVerdict::signalingUnavailable);
  // The run is over by now: neither a second cancel nor a late health answer may add a report.
  run->cancel();
  health->completion(5);
  EXPECT_EQ(reports.size(), 1u);

  reports.clear();
  stun = std::make_shared<ScriptedSTUN>();
  health = std::make_shared<ScriptedHealth>();
  auto cancelled = start("wss://relay.example.net");
  // Cancelled before either part answered, the run knows nothing and reports offline.
  cancelled->cancel();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(stun->cancels, 1);
  EXPECT_EQ(reports[0].natBehavior, NATMappingBehavior::unknown);
  EXPECT_FALSE(reports[0].publicEndpoint);
  EXPECT_EQ(reports[0].verdict, ExternalReadinessVerdict::offline);

  reports.clear();
  stun = std::make_shared<ScriptedSTUN>();
  health = std::make_shared<ScriptedHealth>();
  auto dropped = start("wss://relay.example.net");
  // The completion is copied first and called after the run is gone, so it must not reach into the
  // destroyed run.
  auto lateSTUN = stun->completion;
  dropped.reset();
  EXPECT_EQ(stun->cancels, 1);
  EXPECT_EQ(health->cancels, 1);
  lateSTUN(mapped(NATMappingBehavior::endpointIndependent));
  queue.advanceSeconds(5);
  EXPECT_TRUE(reports.empty());
}

// A single flag governs both parts: it lets STUN accept addresses that are not routable and lets
// health use plain http on loopback.
TEST_F(ExternalReachabilityRunTest, TheLoopbackAllowanceReachesBothParts) {
  auto run = start("ws://127.0.0.1:9000/sig", threeServers, 3, true);
  EXPECT_TRUE(stun->allowNonRoutable);
  EXPECT_EQ(health->url, "http://127.0.0.1:9000/sig/health");
}

}  // namespace
