/*
 * Feeds scripted command results to the status model and checks the states, messages and callbacks
 * that follow. The first tests turn JSON text and exit codes straight into a state, with no queue
 * or runner. The later ones drive a model over a fake runner and a manual queue: a refresh or a
 * flow leaves a run pending, the test completes it and drains the queue, and the model then
 * settles or starts its next run. Results must therefore be given in the order the flow asks for
 * them, and polling delays pass when the test advances the queue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/reach/TailscaleStatus.hpp"
#include "tests/support/fakes/FakeTailscaleRunner.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using Kind = TailscaleState::Kind;
using test::FakeTailscaleRunner;
using test::ManualMainQueue;

// Both arguments are pasted in as raw JSON, so addresses need their own quotes and commas. An
// empty string gives an empty list, and online can be any JSON value.
std::string running(const std::string& addresses, const std::string& online = "true") {
  return R"({"BackendState":"Running","Self":{"ID":"n1","Online":)" + online + R"(,"TailscaleIPs":[)" +
         addresses + "]}}";
}

TEST(TailscaleState, IsReadFromTheToolsStatus) {
  // This is the longest ID accepted, 256 characters. The table uses it once as it is and once with
  // one more letter, where the 257 characters no longer count as a login.
  const std::string longID(256, 'a');
  struct Case {
    std::string json;
    TailscaleState expected;
  };
  const std::vector<Case> cases = {
      {running(R"("fd00::5","100.101.102.103")"), TailscaleState::readyAt("100.101.102.103")},
      {running(R"("100.64.0.1")"), TailscaleState::readyAt("100.64.0.1")},
      {running(R"("100.127.255.254")"), TailscaleState::readyAt("100.127.255.254")},
      {running(R"("100.128.0.1")"), TailscaleState::of(Kind::error)},
      {running(R"("100.63.255.255")"), TailscaleState::of(Kind::error)},
      {running(R"("100.064.0.1")"), TailscaleState::of(Kind::error)},
      {running("", "false"), TailscaleState::of(Kind::offline)},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.64.0.1"]}})",
       TailscaleState::of(Kind::error)},
      {R"({"BackendState":"Running","Self":{"Online":"yes"}})", TailscaleState::of(Kind::error)},
      {R"({"BackendState":"Running"})", TailscaleState::of(Kind::error)},
      {R"({"BackendState":"Stopped","Self":{"ID":"nABC"}})", TailscaleState::of(Kind::stoppedAuthenticated)},
      {R"({"BackendState":"Stopped","Self":{"ID":")" + longID + R"("}})",
       TailscaleState::of(Kind::stoppedAuthenticated)},
      {R"({"BackendState":"Stopped","Self":{"ID":")" + longID + R"(a"}})", TailscaleState::of(Kind::stopped)},
      {R"({"BackendState":"Stopped","Self":{"ID":""}})", TailscaleState::of(Kind::stopped)},
      {R"({"BackendState":"Stopped","Self":{"ID":"a b"}})", TailscaleState::of(Kind::stopped)},
      {R"({"BackendState":"Stopped","Self":{"ID":"a\u007f"}})", TailscaleState::of(Kind::stopped)},
      {R"({"BackendState":"Stopped"})", TailscaleState::of(Kind::stopped)},
      {R"({"BackendState":"NoState"})", TailscaleState::of(Kind::starting)},
      {R"({"BackendState":"Starting"})", TailscaleState::of(Kind::starting)},
      {R"({"BackendState":"NeedsLogin"})", TailscaleState::of(Kind::needsLogin)},
      {R"({"BackendState":"needslogin"})", TailscaleState::of(Kind::error)},
      {R"({"BackendState":"Exploded"})", TailscaleState::of(Kind::error)},
      {R"({"Self":{"Online":true}})", TailscaleState::of(Kind::error)},
      {R"({"BackendState":"NeedsLogin","TailscaleIPs":"x"})", TailscaleState::of(Kind::error)},
      {"not json", TailscaleState::of(Kind::error)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Exit code 0 leaves the decision to the JSON. The checks after the loop show a good document
    // with exit code 1 turning into an error.
    EXPECT_EQ(TailscaleState::fromResult(TailscaleCommandResult::ofOutput(c.json, 0)), c.expected);
  }
  // What the run itself says comes first.
  EXPECT_EQ(TailscaleState::fromResult(TailscaleCommandResult::ofOutput(running(R"("100.64.0.1")"), 1)).kind,
            Kind::error);
  // A missing tool has a kind of its own, so it can be told apart from a tool that ran and failed.
  // A timeout is an ordinary error.
  EXPECT_EQ(TailscaleState::fromResult(TailscaleCommandResult::missing()).kind, Kind::missingApp);
  EXPECT_EQ(TailscaleState::fromResult(TailscaleCommandResult::failed(TailscaleCommandFailure::timeout)).kind,
            Kind::error);
}

// What `tailscale status --json` prints, abridged to the keys around the ones
// read: the tool writes every empty list as null.
const std::string loggedOutOutput = R"({
  "Version": "1.58.2-t1234abcd-g5678ef90",
  "TUN": true,
  "BackendState": "NeedsLogin",
  "AuthURL": "",
  "TailscaleIPs": null,
  "Self": {
    "ID": "",
    "PublicKey": "nodekey:0000000000000000000000000000000000000000000000000000000000000000",
    "HostName": "debian",
    "DNSName": "",
    "OS": "linux",
    "UserID": 0,
    "TailscaleIPs": null,
    "Addrs": null,
    "CurAddr": "",
    "Relay": "",
    "Online": false,
    "ExitNode": false,
    "PeerAPIURL": null,
    "InNetworkMap": false
  },
  "Health": ["state=NeedsLogin, wantRunning=false"],
  "MagicDNSSuffix": "",
  "CurrentTailnet": null,
  "CertDomains": null,
  "Peer": null,
  "User": null,
  "ClientVersion": null
})";

// The Self entry is offline and its lists are null, but it carries an ID. That is what separates
// stoppedAuthenticated from plain stopped, and what lets the connect flow try to bring the client
// up.
const std::string stoppedOutput = R"({
  "Version": "1.58.2-t1234abcd-g5678ef90",
  "TUN": true,
  "BackendState": "Stopped",
  "AuthURL": "",
  "TailscaleIPs": null,
  "Self": {
    "ID": "nK7ZpX1CNTRL",
    "PublicKey": "nodekey:5a0b7e3c1d9f24680ace13579bdf02468ace13579bdf02468ace13579bdf0246",
    "HostName": "debian",
    "DNSName": "debian.tail1234.ts.net.",
    "OS": "linux",
    "UserID": 4411223344556677,
    "TailscaleIPs": null,
    "Addrs": null,
    "CurAddr": "",
    "Relay": "",
    "Online": false,
    "ExitNode": false,
    "PeerAPIURL": null,
    "InNetworkMap": true
  },
  "Health": ["Tailscale is stopped."],
  "MagicDNSSuffix": "tail1234.ts.net",
  "CurrentTailnet": {"Name": "owner@example.com", "MagicDNSSuffix": "tail1234.ts.net", "MagicDNSEnabled": true},
  "CertDomains": null,
  "Peer": null,
  "User": null,
  "ClientVersion": null
})";

const std::string runningOutput = R"({
  "Version": "1.58.2-t1234abcd-g5678ef90",
  "TUN": true,
  "BackendState": "Running",
  "AuthURL": "",
  "TailscaleIPs": ["100.90.0.7", "fd7a:115c:a1e0::f101:7"],
  "Self": {
    "ID": "nK7ZpX1CNTRL",
    "PublicKey": "nodekey:5a0b7e3c1d9f24680ace13579bdf02468ace13579bdf02468ace13579bdf0246",
    "HostName": "debian",
    "DNSName": "debian.tail1234.ts.net.",
    "OS": "linux",
    "UserID": 4411223344556677,
    "TailscaleIPs": ["100.90.0.7", "fd7a:115c:a1e0::f101:7"],
    "Addrs": ["192.0.2.10:41641", "192.168.1.20:41641"],
    "CurAddr": "",
    "Relay": "fra",
    "Online": true,
    "ExitNode": false,
    "PeerAPIURL": ["http://100.90.0.7:40725"],
    "Capabilities": null,
    "InNetworkMap": true
  },
  "Health": [],
  "MagicDNSSuffix": "tail1234.ts.net",
  "CurrentTailnet": {"Name": "owner@example.com", "MagicDNSSuffix": "tail1234.ts.net", "MagicDNSEnabled": true},
  "CertDomains": null,
  "Peer": {},
  "User": {"4411223344556677": {"ID": 4411223344556677, "LoginName": "owner@example.com"}},
  "ClientVersion": null
})";

TEST(TailscaleState, NullListsOfTheToolReadAsAbsent) {
  struct Case {
    const char* name;
    std::string json;
    TailscaleState expected;
  };
  // A null counts as a missing key, so the outcome depends on whether that key was needed. A null
  // ID while stopped gives stopped, but a null BackendState, or null Online or addresses while
  // running, gives an error.
  const std::vector<Case> cases = {
      {"logged out", loggedOutOutput, TailscaleState::of(Kind::needsLogin)},
      {"stopped", stoppedOutput, TailscaleState::of(Kind::stoppedAuthenticated)},
      {"running", runningOutput, TailscaleState::readyAt("100.90.0.7")},
      {"null Self", R"({"BackendState":"Stopped","Self":null})", TailscaleState::of(Kind::stopped)},
      {"null ID", R"({"BackendState":"Stopped","Self":{"ID":null}})", TailscaleState::of(Kind::stopped)},
      {"null Online", R"({"BackendState":"Running","Self":{"Online":null}})",
       TailscaleState::of(Kind::error)},
      {"null state", R"({"BackendState":null})", TailscaleState::of(Kind::error)},
      {"running, null addresses", R"({"BackendState":"Running","Self":{"Online":true,"TailscaleIPs":null}})",
       TailscaleState::of(Kind::error)},
      // Only a wrong type spoils the reading.
      {"list of numbers", R"({"BackendState":"NeedsLogin","TailscaleIPs":[1]})",
       TailscaleState::of(Kind::error)},
      {"Self a list", R"({"BackendState":"NeedsLogin","Self":[]})", TailscaleState::of(Kind::error)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TailscaleState::fromResult(TailscaleCommandResult::ofOutput(c.json, 0)), c.expected);
  }
}

// The queue is declared first because the model is built on it and must be destroyed before it.
// Each test gets a new model with no check made yet.
struct TailscaleStatusTest : ::testing::Test {
  ManualMainQueue queue;
  std::shared_ptr<FakeTailscaleRunner> runner = std::make_shared<FakeTailscaleRunner>();
  std::shared_ptr<TailscaleStatus> status = TailscaleStatus::make(queue, runner);

  void answer(const std::string& json, std::int32_t exit = 0) {
    // A fatal assertion leaves only this helper, not the test that called it. It keeps the fake
    // from being completed when no run was asked for.
    ASSERT_FALSE(runner->pending.empty());
    runner->completeWithStatus(json, exit);
    // The drain lets the model take in the result, so a test can check the state or the next
    // pending run straight after answer().
    queue.runPending();
  }
};

TEST_F(TailscaleStatusTest, RefreshesMadeTogetherShareOneRun) {
  std::vector<std::optional<TailscaleState>> given;
  int checkingChanges = 0;
  const auto subscription = status->subscribe([&] { ++checkingChanges; });
  status->refresh([&](auto state) { given.push_back(state); });
  // The first check is still pending, so this call joins it. One run then serves both callbacks,
  // which receive the same state.
  status->refresh([&](auto state) { given.push_back(state); });
  EXPECT_TRUE(status->isChecking());
  EXPECT_EQ(runner->started, 1);
  // The run stays at the front of the pending list until it is completed, so a test can look at
  // its command before answering it.
  EXPECT_EQ(runner->pending.front().command, TailscaleCommand::status);
  answer(running(R"("100.100.1.2")"));
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0], TailscaleState::readyAt("100.100.1.2"));
  EXPECT_EQ(given[1], given[0]);
  EXPECT_FALSE(status->isChecking());
  EXPECT_TRUE(status->checkedAt().has_value());
}

TEST_F(TailscaleStatusTest, ObserversHearTheCheckTimeWithTheStateItProduced) {
  // Each observer reads the model when told, as the diagnostics caption does.
  using Seen = std::pair<Kind, std::optional<std::chrono::system_clock::time_point>>;
  std::vector<Seen> first;
  std::vector<Seen> second;
  auto a = status->subscribe([&] { first.emplace_back(status->state().kind, status->checkedAt()); });
  auto b = status->subscribe([&] { second.emplace_back(status->state().kind, status->checkedAt()); });
  status->refresh();
  answer(runningOutput);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), Seen(Kind::ready, status->checkedAt()));
  // Both observers hear the same number of changes and read the same values at each of them, so
  // neither is told early.
  EXPECT_EQ(second, first);
  // Whenever the state read is ready, the check that read it is already stamped.
  for (const auto& [kind, checkedAt] : first) EXPECT_TRUE(kind != Kind::ready || checkedAt);

  // A second check with the same answer changes only the time, and says so.
  const auto before = status->checkedAt();
  // Giving the token back ends this subscription while the first one goes on, so the next check
  // must add to one list and leave the other empty.
  b.reset();
  second.clear();
  // Check times come from the real system clock, not the manual queue. The short sleep makes sure
  // the second stamp differs from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  status->refresh();
  answer(runningOutput);
  EXPECT_NE(status->checkedAt(), before);
  EXPECT_EQ(first.back(), Seen(Kind::ready, status->checkedAt()));
  EXPECT_TRUE(second.empty());  // its token was given back

  // A token that outlives the model ends quietly.
  auto kept = status->subscribe([] {});
  // The fixture gives up its model while kept and the first observer's token are still held, so
  // both tokens are released after the model is gone.
  status.reset();
  kept.reset();
}

TEST_F(TailscaleStatusTest, CancelDropsTheCheckButWaitsForTheChild) {
  std::vector<std::optional<TailscaleState>> given;
  status->refresh([&](auto state) { given.push_back(state); });
  status->cancel();
  // The state changes at once, without waiting for the runner. The cancellation flag only asks the
  // child to stop, so the check itself is still under way.
  EXPECT_EQ(status->state().kind, Kind::error);
  EXPECT_TRUE(runner->pending.front().cancellation->isCancelled());
  EXPECT_TRUE(status->isChecking()) << "the child has not been reaped yet";
  // A good answer arriving after the cancel ends the check but is not used: the callback gets no
  // value and the state stays at error instead of becoming ready.
  answer(running(R"("100.100.1.2")"));
  ASSERT_EQ(given.size(), 1u);
  EXPECT_FALSE(given[0].has_value());
  EXPECT_EQ(status->state().kind, Kind::error);
  EXPECT_FALSE(status->isChecking());
}

TEST_F(TailscaleStatusTest, ConnectBringsALoggedInClientUpOnceAndAppliesItsAddress) {
  std::vector<std::string> applied;
  bool finished = false;
  // The address is applied through a callback that reports success later through done. Here it
  // answers immediately, and the flow finishes after that.
  status->connectAndApplyAddress(
      [&](const std::string& address, std::function<void(bool)> done) {
        applied.push_back(address);
        done(true);
      },
      [&] { finished = true; });
  EXPECT_EQ(status->actionMessage(), std::optional<std::string>(TailscaleTexts::connecting));
  EXPECT_TRUE(status->isPerformingAction());
  // The stopped output contains an ID, so the flow goes on to run up. Without a login it would
  // have nothing to bring up.
  answer(stoppedOutput);
  ASSERT_EQ(runner->pending.front().command, TailscaleCommand::up);
  // The up command succeeds with exit code 0 and no output. Its result says nothing about the
  // address, so the flow asks for the status again.
  answer("");
  answer(R"({"BackendState":"Starting"})");
  // A client that is still starting is polled again after 0.2 seconds. Until that time has passed
  // there is no pending run to answer.
  queue.advanceSeconds(0.2);
  answer(running(R"("100.90.0.7")"));
  EXPECT_EQ(applied, std::vector<std::string>{"100.90.0.7"});
  EXPECT_EQ(status->actionMessage(), std::optional<std::string>(TailscaleTexts::connected));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(status->isPerformingAction());
  // The four runs are the first status, up, the status that said Starting, and the status that
  // gave the address.
  EXPECT_EQ(runner->started, 4);
}

TEST_F(TailscaleStatusTest, ConnectRunsUpOnlyOnceAndGivesUpTenSecondsAfterIt) {
  bool finished = false;
  int applies = 0;
  status->connectAndApplyAddress(
      [&](const std::string&, std::function<void(bool)> done) { ++applies, done(true); },
      [&] { finished = true; });
  answer(R"({"BackendState":"Stopped","Self":{"ID":"n1"}})");
  // Time spent inside up should not eat into the wait that follows, so three seconds pass before
  // it is answered.
  queue.advanceSeconds(3);
  answer("");  // up succeeded: a fresh window starts now
  int ups = 0;
  // The client keeps saying it is stopped but logged in, the same answer that led to up the first
  // time. The flow must go on polling without a second up until it gives up. The assertion stops
  // the loop if the flow leaves no run pending before it has finished.
  while (!finished) {
    ASSERT_FALSE(runner->pending.empty());
    // The command has to be looked at before answer() completes the run and takes it away.
    if (runner->pending.front().command == TailscaleCommand::up) ++ups;
    answer(R"({"BackendState":"Stopped","Self":{"ID":"n1"}})");
    queue.advanceSeconds(0.2);
  }
  EXPECT_EQ(ups, 0);
  EXPECT_EQ(applies, 0);
  // The flow ends with a message of its own and without having called the apply callback, since no
  // address was ever read.
  EXPECT_EQ(status->actionMessage(), std::optional<std::string>(TailscaleTexts::notReadyInTime));
}

TEST_F(TailscaleStatusTest, ConnectOutcomesLeaveTheirMessage) {
  struct Case {
    const char* name;
    bool launched;
    std::vector<std::pair<std::string, int>> answers;
    const char* message;
    Kind state;
  };
  // Answers are given in the order the flow runs its commands, each as output and exit code. In
  // the last case the status leads to up, which exits with 1. The message then says that up
  // failed, while the state remains the one read before it.
  const std::vector<Case> cases = {
      {"not installed", false, {}, TailscaleTexts::notOpened, Kind::missingApp},
      {"needs login",
       true,
       {{R"({"BackendState":"NeedsLogin"})", 0}},
       TailscaleTexts::checkApp,
       Kind::needsLogin},
      {"up refused",
       true,
       {{R"({"BackendState":"Stopped","Self":{"ID":"n"}})", 0}, {"", 1}},
       TailscaleTexts::upFailed,
       Kind::stoppedAuthenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own queue and runner, so no run or message carries over. The installed
    // flag is set before the model is made.
    ManualMainQueue q;
    auto r = std::make_shared<FakeTailscaleRunner>();
    r->installed = c.launched;
    auto s = TailscaleStatus::make(q, r);
    bool finished = false;
    s->connectAndApplyAddress([](const std::string&, std::function<void(bool)> done) { done(true); },
                              [&] { finished = true; });
    // The case without the tool has no answers, so this loop is skipped and the flow must have
    // finished without any drain of the queue.
    for (const auto& [json, exit] : c.answers) {
      ASSERT_FALSE(r->pending.empty());
      r->completeWithStatus(json, exit);
      q.runPending();
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(s->actionMessage(), std::optional<std::string>(c.message));
    EXPECT_EQ(s->state().kind, c.state);
  }
}

TEST_F(TailscaleStatusTest, AFlowStartedWhileOneRunsReturnsAtOnce) {
  status->connectAndApplyAddress([](const std::string&, std::function<void(bool)> done) { done(true); },
                                 [] {});
  // Replaces the first flow's own message. If either of the later calls started a flow, its
  // message would overwrite this text and the check below would notice.
  status->setActionMessage(std::string("kept"));
  bool applied = false;
  status->applyCurrentAddress([&](const std::string&) { return applied = true; });
  status->connectAndApplyAddress([&](const std::string&, std::function<void(bool)>) { applied = true; },
                                 [] {});
  EXPECT_EQ(status->actionMessage(), std::optional<std::string>("kept"));
  // The single run belongs to the first flow. The refused calls neither start a run nor join the
  // pending one with their callbacks.
  EXPECT_EQ(runner->started, 1);
  EXPECT_FALSE(applied);
}

TEST_F(TailscaleStatusTest, ApplyCurrentAddress) {
  bool called = false;
  status->applyCurrentAddress([&](const std::string&) { return called = true; });
  // The client is running but offline, so there is no address to apply. The callback is skipped
  // and the message says so.
  answer(running("", "false"));
  EXPECT_FALSE(called);
  EXPECT_EQ(status->actionMessage(), std::optional<std::string>(TailscaleTexts::noAddress));

  // This callback gives its verdict as a return value rather than through done. Returning false
  // after a valid address leads to the apply failure message, and the flow still ends.
  status->applyCurrentAddress([&](const std::string& address) {
    EXPECT_EQ(address, "100.64.9.9");
    return false;
  });
  answer(running(R"("100.64.9.9")"));
  EXPECT_EQ(status->actionMessage(), std::optional<std::string>(TailscaleTexts::applyFailed));
  EXPECT_FALSE(status->isPerformingAction());
}

TEST_F(TailscaleStatusTest, CancelEndsAWaitingFlowWithoutItsMessages) {
  bool finished = false;
  status->connectAndApplyAddress([](const std::string&, std::function<void(bool)> done) { done(true); },
                                 [&] { finished = true; });
  // After this answer no child is running: the flow is waiting for its next poll, so the cancel
  // has to end a delay rather than a command.
  answer(R"({"BackendState":"Starting"})");
  status->cancel();
  // Passes the moment the next poll was due. The flow reports its end, but the run count stays at
  // one.
  queue.advanceSeconds(0.2);
  EXPECT_TRUE(finished);
  EXPECT_EQ(runner->started, 1);
  // The message from the start of the flow is still there. A cancelled flow adds neither a success
  // nor a failure text.
  EXPECT_EQ(status->actionMessage(), std::optional<std::string>(TailscaleTexts::connecting));
}

}  // namespace
}  // namespace kestrune
