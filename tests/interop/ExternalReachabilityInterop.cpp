// The external reachability probe over the network, against peers nobody here
// wrote: two coturn STUN servers on loopback and an HTTPS health server written
// with python3's http.server, with a test CA. Each base path of the health
// server answers its health address in its own way, so one server covers the
// accepted answer and every refused one. Loopback STUN answers are
// non-routable, so these runs allow them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/reachability/BeastSignalingHealthCheck.hpp"
#include "core/reachability/ExternalReachabilityRun.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/signaling/WebSocketConnection.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/ReadFile.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/CoturnSTUNServer.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/TestCertificates.hpp"
#include "tests/support/interop/UnderCI.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the signaling health check and the whole external reachability run against real processes.
// The fixture starts the script below as the health server beside two STUN servers. Tests then
// call check() for a single health request or run() for a full probe, and both pump the shared
// main queue until a callback delivers the result. The script logs one line when it is ready and
// one for each GET, and tests read that log to learn what was really requested. A new base path
// needs a branch in do_GET, as unknown ones get a 404.
constexpr const char* healthScript = R"PY(
import http.server, ssl, sys, time

port, cert, key, logPath = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
log = open(logPath, "a", buffering=1)

def padded(size):
    head, tail = b'{"ok":true,"pad":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail

class Health(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, headers=(), length=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        log.write("GET %s cache=%s cookie=%s\n" % (self.path, self.headers.get("Cache-Control"),
                                                    self.headers.get("Cookie")))
        base = self.path.rsplit("/health", 1)[0] if self.path.endswith("/health") else None
        if base == "/ok":
            self.answer(200, b'{"ok": true, "version": 3}', [("Set-Cookie", "a=b")])
        elif base == "/full":
            self.answer(200, padded(4096))
        elif base == "/false":
            self.answer(200, b'{"ok": false}')
        elif base == "/number":
            self.answer(200, b'{"ok": 1}')
        elif base == "/moved":
            self.answer(301, b"", [("Location", "/ok/health")])
        elif base == "/empty":
            self.answer(204, b"", length=False)
        elif base == "/big":
            self.answer(200, padded(4097))
        elif base == "/unannounced":
            body = padded(4097)
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            for start in range(0, len(body), 1000):
                part = body[start:start + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif base == "/slow":
            time.sleep(5)
            self.answer(200, b'{"ok": true}')
        else:
            self.answer(404, b"")

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Health)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
log.write("ready\n")
server.serve_forever()
)PY";

// The system interpreter is preferred when this process may execute it; otherwise the bare name is
// left to be looked up.
std::string python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Each test gets its own directory, certificates, health server and STUN pair, so log counts and
// stopped servers never carry over from one test to the next.
struct ExternalReachabilityInterop : ::testing::Test {
  // A failed assertion or a skip in here keeps the test body from running, but TearDown still
  // runs, so it has to cope with members that were never set.
  void SetUp() override {
    const bool peers = test::CoturnSTUNServer::available() &&
                       test::ChildProcess::run({"openssl", "version"}, 10s) == 0 &&
                       test::ChildProcess::run({python(), "-c", "import ssl, http.server"}, 10s) == 0;
    // On CI a missing tool is a failure, because a skip there would hide that these tests no
    // longer run. Both ways return before dir is set.
    if (!peers) {
      if (test::underCI()) FAIL() << "coturn, openssl or python3 is not installed";
      GTEST_SKIP() << "coturn, openssl or python3 is not installed";
    }
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the name and rely on TearDown to remove it: the script appends to its log, so an old
    // "ready" line would end the wait below too early.
    dir = fs::temp_directory_path() / ("external-reachability-" + std::to_string(getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(certificates.make(dir, "health"));
    // A second CA that did not sign the health server's certificate, for the test of an untrusted
    // server.
    ASSERT_TRUE(otherCA.make(dir, "other"));
    std::ofstream(dir / "health.py") << healthScript;
    port = test::freePort();
    // The arguments after the script follow its sys.argv order: port, certificate, key, log path.
    server = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        python(), (dir / "health.py").string(), std::to_string(port), certificates.certificateFile.string(),
        certificates.keyFile.string(), (dir / "health.log").string()});
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The script writes "ready" only after its socket is listening and wrapped in TLS, and its log
    // is line buffered, so a connection made once the word shows up is not refused.
    while (test::readFile(dir / "health.log").find("ready") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    // The loop also ends when its 10 s are over, so the log is read again to tell a started server
    // from a timeout.
    ASSERT_NE(test::readFile(dir / "health.log").find("ready"), std::string::npos)
        << "the health server did not start";
    firstSTUN = std::make_unique<test::CoturnSTUNServer>(dir);
    secondSTUN = std::make_unique<test::CoturnSTUNServer>(dir);
    ASSERT_TRUE(firstSTUN->waitUntilAnswering());
    ASSERT_TRUE(secondSTUN->waitUntilAnswering());
  }

  // The child processes go before the directory that holds their files. After a skip the pointers
  // are null and dir is empty, so nothing is removed.
  void TearDown() override {
    runtime.shutdown();
    server.reset();
    firstSTUN.reset();
    secondSTUN.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // The path is appended as it stands and must begin with a slash.
  std::string base(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  // Trusts what the given CA signed. Passing otherCA makes the TLS handshake fail against a server
  // that is otherwise healthy.
  std::shared_ptr<boost::asio::ssl::context> trust(const test::TestCertificates& ca) const {
    return core::WebSocketConnection::makeClientTlsContext(ca.caFile.string());
  }

  // One health check of `base`'s health address; the time it took beside the result.
  std::pair<std::optional<long long>, std::chrono::milliseconds> check(
      const std::string& url, double timeout,
      std::shared_ptr<boost::asio::ssl::context> withTrust = nullptr) {
    // Null stands for the fixture's own CA, since a default argument cannot call a member
    // function.
    core::BeastSignalingHealthCheck health(queue, runtime.context(),
                                           withTrust ? withTrust : trust(certificates));
    // The outer optional tells whether the callback has run, the inner one whether the check
    // succeeded. A refused server therefore ends the wait at once instead of looking like no
    // answer yet.
    std::optional<std::optional<long long>> outcome;
    const auto started = std::chrono::steady_clock::now();
    health.check(url, timeout, [&](std::optional<long long> roundTrip) { outcome = roundTrip; });
    EXPECT_TRUE(test::pumpUntil(
        queue, [&] { return outcome.has_value(); }, 10000ms))
        << url;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // If the callback never came, the expectation above has already failed and the caller sees no
    // round trip.
    return {outcome.value_or(std::nullopt), took};
  }

  // Returns an empty optional if no report arrives within 15 s, so callers assert on it before
  // reading it.
  std::optional<core::ExternalReadinessReport> run(
      std::optional<std::string> url, std::vector<core::STUNServer> servers, double timeout,
      std::function<void(core::ExternalReachabilityRun&)> meanwhile = {}) {
    std::optional<core::ExternalReadinessReport> report;
    auto probe = core::ExternalReachabilityRun::start(
        queue, core::ExternalReachabilityRun::networkRoles(queue, runtime.context(), trust(certificates)),
        std::move(url), std::move(servers), timeout, true,
        [&](core::ExternalReadinessReport made) { report = std::move(made); });
    // Called after the start but before the queue is first pumped here, so a cancel made in it
    // comes ahead of the report.
    if (meanwhile) meanwhile(*probe);
    // The manual clock follows real time here, so that the run's own limit can fall due.
    EXPECT_TRUE(test::pumpUntil(
        queue, [&] { return report.has_value(); }, 15000ms, true));
    return report;
  }

  // Both entries share a host and differ only in port. A stopped server's object still gives its
  // port, which is how a test addresses a silent one.
  std::vector<core::STUNServer> stunServers() const {
    return {{"127.0.0.1", firstSTUN->port()}, {"127.0.0.1", secondSTUN->port()}};
  }

  fs::path dir;
  test::TestCertificates certificates, otherCA;
  std::uint16_t port = 0;
  std::unique_ptr<test::ChildProcess> server;
  std::unique_ptr<test::CoturnSTUNServer> firstSTUN, secondSTUN;
  // Declared before the runtime and so destroyed after it, as checks and runs work with both.
  test::ManualMainQueue queue;
  core::IoRuntime runtime{2};
};

TEST_F(ExternalReachabilityInterop, AReachableServerAndOneMappingForTwoServersAreReadyForP2P) {
  // A signaling address goes in, and the log line checked at the end shows the health address made
  // from it: /ok/ becomes /ok/health.
  const auto report = run("wss://127.0.0.1:" + std::to_string(port) + "/ok/", stunServers(), 3);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verdict, core::ExternalReadinessVerdict::p2pReady) << report->headline;
  // With no NAT on loopback, both servers report the same mapping, which is what this verdict
  // rests on.
  EXPECT_EQ(report->natBehavior, core::NATMappingBehavior::endpointIndependent);
  ASSERT_TRUE(report->publicEndpoint);
  EXPECT_EQ(report->publicEndpoint->host, "127.0.0.1");
  ASSERT_TRUE(report->signalingRTTMillis);
  EXPECT_GE(*report->signalingRTTMillis, 0);
  // The upper bound is the run's 3 s limit in milliseconds.
  EXPECT_LT(*report->signalingRTTMillis, 3000);
  EXPECT_NE(report->detail.find("점검 서버 응답은 " + std::to_string(*report->signalingRTTMillis) + "ms"),
            std::string::npos);
  // Straight from the server, with no cookie sent back.
  const auto log = test::readFile(dir / "health.log");
  // Python prints a missing header as None.
  EXPECT_NE(log.find("GET /ok/health cache=no-cache cookie=None"), std::string::npos) << log;
}

TEST_F(ExternalReachabilityInterop, OnlyAnAnswerOfOkWithinTheLimitsCounts) {
  struct Case {
    const char* path;
    bool accepted;
  };
  // The size limit lies between /full, a body of exactly 4096 bytes, and /big with 4097.
  // /unannounced sends the same 4097 bytes in chunks without a Content-Length, so the limit must
  // also hold while reading. /number answers 1 where only a JSON true counts, and /missing gets
  // the script's 404.
  const Case cases[] = {
      {"/ok/health", true},      {"/full/health", true},         {"/false/health", false},
      {"/number/health", false}, {"/moved/health", false},       {"/empty/health", false},
      {"/big/health", false},    {"/unannounced/health", false}, {"/missing/health", false},
  };
  for (const auto& c : cases) {
    const auto [roundTrip, took] = check(base(c.path), 3);
    EXPECT_EQ(roundTrip.has_value(), c.accepted) << c.path;
  }
  // The redirect was not followed: its target was never asked for by it.
  const auto log = test::readFile(dir / "health.log");
  // One "ready" line and one GET for each of the nine cases make ten; following the redirect would
  // add an eleventh.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + static_cast<long>(std::size(cases))) << log;
}

TEST_F(ExternalReachabilityInterop, AnUntrustedOrSilentServerCountsAsUnreachableWithinTheLimit) {
  // The same address is accepted with the right CA, so only the trust can make this fail.
  EXPECT_FALSE(check(base("/ok/health"), 3, trust(otherCA)).first);
  const auto [roundTrip, took] = check(base("/slow/health"), 0.5);
  EXPECT_FALSE(roundTrip);
  // Well before the server's 5 s answer, however loaded the machine.
  EXPECT_LT(took, 4000ms);
  // Nobody listening.
  EXPECT_FALSE(check("https://127.0.0.1:" + std::to_string(test::freePort()) + "/health", 1).first);
}

TEST_F(ExternalReachabilityInterop, SilentSTUNServersAndASlowServerEndWithTheRun) {
  firstSTUN->stop();
  secondSTUN->stop();
  const auto started = std::chrono::steady_clock::now();
  // The 1 s limit has to end this run, as the health server sleeps for 5 s and neither STUN server
  // answers.
  const auto report = run(base("/slow/"), stunServers(), 1);
  ASSERT_TRUE(report);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(report->verdict, core::ExternalReadinessVerdict::offline) << report->headline;
  EXPECT_FALSE(report->publicEndpoint);

  // One answering server: a mapping, but the NAT cannot be told.
  secondSTUN = std::make_unique<test::CoturnSTUNServer>(dir);
  ASSERT_TRUE(secondSTUN->waitUntilAnswering());
  // Telling the kind of NAT takes the mappings seen by two servers. With one, the run gives the
  // cautious verdict, and the headline says that the type was not determined.
  const auto single = run(base("/ok/"), {{"127.0.0.1", secondSTUN->port()}}, 3);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->verdict, core::ExternalReadinessVerdict::symmetricNATWarning) << single->headline;
  EXPECT_EQ(single->headline, "NAT 유형을 완전히 확인하지 못했습니다");
}

TEST_F(ExternalReachabilityInterop, CancellingEndsTheRunPromptly) {
  const auto started = std::chrono::steady_clock::now();
  const auto report =
      run(base("/slow/"), stunServers(), 8, [](core::ExternalReachabilityRun& probe) { probe.cancel(); });
  ASSERT_TRUE(report);
  // Neither the 5 s server nor the 8 s limit is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_FALSE(report->publicEndpoint);
  // The STUN servers are running, yet the cancelled run still delivers a report, with nothing
  // measured in it.
  EXPECT_EQ(report->natBehavior, core::NATMappingBehavior::unknown);
  EXPECT_FALSE(report->signalingRTTMillis);
}

}  // namespace
}  // namespace kestrune
