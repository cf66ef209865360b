// The direct port mapper (NAT-PMP/PCP first, UPnP after it) against
// miniupnpd in the router namespaces (this process moved into the LAN host's).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "core/runtime/IoRuntime.hpp"
#include "host/reach/portmap/AsioGatewayDatagramSocket.hpp"
#include "host/reach/portmap/DirectPortMapper.hpp"
#include "host/reach/portmap/PCPNATPMPClient.hpp"
#include "host/reach/portmap/UPnPBoundedHTTPClient.hpp"
#include "host/reach/portmap/UPnPPortMapper.hpp"
#include "host/reach/portmap/UPnPSSDPDiscoverer.hpp"
#include "platform/expat/ExpatXMLReader.hpp"
#include "platform/procfs/DefaultGateway.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/LoopbackHost.hpp"
#include "tests/support/interop/RouterNamespaces.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::NetworkNamespaceScope;
using test::RouterNamespaces;
constexpr const char* lanAddress = RouterNamespaces::lanAddress;
constexpr const char* routerLANAddress = RouterNamespaces::routerLANAddress;
constexpr const char* publicAddress = RouterNamespaces::publicAddress;

// Each test here starts a router in the namespaces SetUp built, drives a mapper on the fixture's
// manual queue, and judges the result both by the statuses reported and by the router's own
// forwarding rules and log.
class PortMapperRouterInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing prerequisite fails the test only where CI is exactly "true"; elsewhere it skips.
    // Either macro returns from SetUp at once, so the namespaces are not built and the test body
    // does not run.
    if (const auto missing = RouterNamespaces::missingPrerequisite()) {
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "missing " << *missing;
      GTEST_SKIP() << "missing " << *missing;
    }
    net_ = std::make_unique<RouterNamespaces>("kpm");
    ASSERT_TRUE(net_->built()) << net_->failure();
    lan_ = net_->lan();
    wan_ = net_->wan();
  }

  void startRouter(RouterNamespaces::Router router) {
    ASSERT_TRUE(net_->startRouter(router)) << net_->failure();
  }
  std::string forwardingRules() { return net_->forwardingRules(); }
  std::string routerLog() { return net_->routerLog(); }

  // Runs the main queue, its clock following real time, until the condition
  // holds or the time is up.
  bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      const auto now = std::chrono::steady_clock::now();
      // The manual queue's clock moves by the real time measured since the last pass, so delays
      // set on it, such as time-outs and renewals, fall due in real time.
      queue.advance(now - last);
      last = now;
      queue.runPending();
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // Work that arrived during the last sleep still gets one run before the final answer, so a
    // condition met right at the limit counts.
    queue.runPending();
    return condition();
  }

  // The mapper's I/O runs on the given runtime while its results come back on the fixture's queue.
  // The factories keep references to both, so the runtime has to outlive the mapper: callers drop
  // the mapper first and shut the runtime down after it.
  std::shared_ptr<DirectPortMapper> makeMapper(core::IoRuntime& runtime) {
    auto& io = runtime.context();
    auto upnp =
        UPnPPortMapper::make(queue, std::make_shared<UPnPSSDPDiscoverer>(io, queue),
                             std::make_shared<UPnPBoundedHTTPClient>(io, queue),
                             std::make_shared<ExpatXMLReader>(), [] { return std::string(lanAddress); });
    // Each call makes a new client for the port and handler given. The gateway is passed as a
    // function, so it is looked up when the client asks, in the namespace of the thread that asks.
    auto requests = [this, &io](std::uint16_t port, NATPortMappingRequest::ReplyHandler handler) {
      return PCPNATPMPClient::make(
          queue, [] { return DefaultGateway::current(); },
          [this, &io] { return std::make_unique<AsioGatewayDatagramSocket>(io, queue); }, port,
          std::move(handler));
    };
    return DirectPortMapper::make(queue, std::move(requests), std::move(upnp),
                                  DirectPortMapper::hostTimeoutSeconds);
  }

  // Maps a LAN listener through the mapper, checks an upstream connection
  // reaches it, then stops and checks the router holds no mapping any more.
  void mapForwardAndStop() {
    // Entered before the runtime and the sockets are made: a new thread starts in its creator's
    // network namespace, and a socket stays in the one it was opened in. Made earlier, they would
    // miss the router.
    NetworkNamespaceScope inLAN(lan_);
    ASSERT_TRUE(inLAN.entered());
    ASSERT_EQ(DefaultGateway::current(), std::optional<std::string>(routerLANAddress));
    core::IoRuntime runtime(2);
    asio::io_context io;
    // Port 0 lets the kernel pick a free port, which is then the one to map. The listener is bound
    // to the LAN address because that is where forwarded connections arrive.
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address(lanAddress), 0));
    const auto port = listener.local_endpoint().port();

    auto mapper = makeMapper(runtime);
    std::vector<DirectMappingStatus> reports;
    mapper->onChange = [&](const DirectMappingStatus& status) { reports.push_back(status); };
    mapper->start(port);
    // Nothing has pumped the queue yet, so this also requires start() to report "checking" before
    // it returns.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), DirectMappingStatus::checking());
    // Only the latest report counts: a mapping reported and then replaced by another status does
    // not satisfy the wait.
    const auto isMapped = [&] {
      return !reports.empty() && std::holds_alternative<DirectMappingStatus::Mapped>(reports.back().value);
    };
    ASSERT_TRUE(pumpUntil(isMapped, 9s))
        << testing::PrintToString(reports.back().value.index()) << routerLog();
    const auto endpoint = std::get<DirectMappingStatus::Mapped>(reports.back().value).endpoint;
    EXPECT_EQ(endpoint.host, publicAddress);
    EXPECT_NE(forwardingRules().find("dport " + std::to_string(endpoint.port)), std::string::npos)
        << forwardingRules();

    // Bash opens the TCP connection itself through /dev/tcp, from the upstream namespace to the
    // public address. The sleep holds the connection open for a second after the line is written,
    // and timeout ends the client after 3 s if the connect hangs.
    test::ChildProcess client({"ip", "netns", "exec", wan_, "timeout", "3", "bash", "-c",
                               "exec 3<>/dev/tcp/" + std::string(publicAddress) + "/" +
                                   std::to_string(endpoint.port) + " && echo forwarded >&3 && sleep 1"});
    // accept() would block for good if nothing were forwarded; polling first turns that into a
    // failure after 3 s.
    pollfd ready{listener.native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 3000), 1) << "no connection reached the LAN listener";
    asio::ip::tcp::socket accepted(io);
    listener.accept(accepted);
    // "forwarded" and its newline make 10 bytes, so the read ends as soon as the whole line is in.
    // If the connection closes early, the error goes to ec and the bytes left as NUL make the
    // comparison fail.
    std::string greeting(10, '\0');
    boost::system::error_code ec;
    asio::read(accepted, asio::buffer(greeting), ec);
    EXPECT_EQ(greeting, "forwarded\n");

    mapper->stop();
    // The idle status is expected at once, without pumping, while the router gets up to 2 s to
    // drop its rule.
    EXPECT_EQ(reports.back(), DirectMappingStatus::idle());
    EXPECT_TRUE(pumpUntil([&] { return forwardingRules().find("dport") == std::string::npos; }, 2s))
        << forwardingRules() << routerLog();
    mapper.reset();
    runtime.shutdown();
  }

  // The forked owner of one mapping: maps a port from the LAN host, writes the
  // external port to `out`, keeps the mapping (renewing it as it would) until
  // SIGTERM, then ends as the host program does on that signal, dropping its
  // model and with it the mapper. Returns the exit status.
  int ownMappingUntilTerminated(int out, const sigset_t& terminate) {
    NetworkNamespaceScope inLAN(lan_);
    if (!inLAN.entered()) return 2;
    // Exit statuses: 2 when the LAN namespace could not be entered, 3 when no mapping came within
    // 9 s or its port could not be written in full, 0 otherwise.
    int status = 3;
    core::IoRuntime runtime(2);
    auto mapper = makeMapper(runtime);
    std::optional<std::uint16_t> external;
    mapper->onChange = [&](const DirectMappingStatus& report) {
      if (const auto* mapped = std::get_if<DirectMappingStatus::Mapped>(&report.value))
        external = mapped->endpoint.port;
    };
    // Nothing needs to listen on the LAN port for the router to map it.
    mapper->start(40123);
    if (pumpUntil([&] { return external.has_value(); }, 9s)) {
      const auto line = std::to_string(*external) + "\n";
      if (write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size())) status = 0;
      const timespec poll{0, 0};
      while (sigtimedwait(&terminate, nullptr, &poll) < 0) pumpUntil([] { return false; }, 20ms);
    }
    // There is no stop() here: destroying the mapper alone has to remove the mapping.
    mapper.reset();
    runtime.shutdown();
    return status;
  }

  test::ManualMainQueue queue;
  std::unique_ptr<RouterNamespaces> net_;
  std::string lan_, wan_;
};

TEST_F(PortMapperRouterInterop, NATPMPOrPCPRouterMapsWithoutUPnP) {
  startRouter({.natPMP = true});
  mapForwardAndStop();
  const auto log = routerLog();
  // Both strings would come from UPnP control requests, so their absence shows that the mapping
  // was made without the fallback.
  EXPECT_EQ(log.find("SOAPAction"), std::string::npos) << log;
  EXPECT_EQ(log.find("AddPortMapping"), std::string::npos) << log;
}

TEST_F(PortMapperRouterInterop, WithoutNATPMPAndPCPTheUPnPFallbackMaps) {
  startRouter({.natPMP = false});
  mapForwardAndStop();
  EXPECT_NE(routerLog().find("AddPortMapping"), std::string::npos) << routerLog();
}

TEST_F(PortMapperRouterInterop, WithoutAPublicWANAddressTheStatusIsUnavailableAndNoMappingStays) {
  startRouter({.natPMP = true, .publicWAN = false});
  NetworkNamespaceScope inLAN(lan_);
  ASSERT_TRUE(inLAN.entered());
  core::IoRuntime runtime(2);
  auto mapper = makeMapper(runtime);
  std::vector<DirectMappingStatus> reports;
  mapper->onChange = [&](const DirectMappingStatus& status) { reports.push_back(status); };
  mapper->start(40123);
  ASSERT_TRUE(pumpUntil(
      [&] {
        // Any status other than "checking" ends the wait, even a wrong one; the comparison below
        // then shows what it was.
        return !reports.empty() &&
               !std::holds_alternative<DirectMappingStatus::Checking>(reports.back().value);
      },
      12s))
      << routerLog();
  // Whatever the router offered over NAT-PMP/PCP was refused and released; the
  // UPnP mapper then names the missing public address.
  EXPECT_EQ(reports.back(),
            DirectMappingStatus::unavailable(
                "공유기가 유효한 공인 IPv4 주소를 제공하지 않았습니다 (이중 NAT 또는 CGNAT 가능)."));
  // Every report is checked, not just the last, so a mapping announced briefly and then withdrawn
  // fails too.
  for (const auto& report : reports)
    EXPECT_FALSE(std::holds_alternative<DirectMappingStatus::Mapped>(report.value));
  EXPECT_TRUE(pumpUntil([&] { return forwardingRules().find("dport") == std::string::npos; }, 2s))
      << forwardingRules() << routerLog();
  mapper.reset();
  runtime.shutdown();
}

// A SIGKILL leaves the mapping until its lifetime runs out: no process can
// clean up after that, which is why the lifetime asked for is bounded.
TEST_F(PortMapperRouterInterop, AMappingEndsWithTheProcessThatMadeIt) {
  startRouter({.natPMP = true});
  int link[2];
  ASSERT_EQ(pipe(link), 0);
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  // The mapping needs a process of its own that can be ended by a signal. The child reports its
  // external port through the pipe, and the parent watches the router's rules before and after.
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    close(link[0]);
    // Blocked before the runtime starts its threads, which inherit the mask; otherwise SIGTERM
    // could end the process by default before the mapper is destroyed.
    sigprocmask(SIG_BLOCK, &terminate, nullptr);
    // _exit leaves without unwinding, so the child's copies of the fixture and of the test
    // framework's state are not torn down a second time.
    _exit(ownMappingUntilTerminated(link[1], terminate));
  }
  // With the parent's copy of the write end closed, read() returns 0 when the child ends without
  // reporting, instead of waiting out the 12 s.
  close(link[1]);
  // Gives the raw wait status, or nothing if the child is still running at the limit.
  const auto reap = [owner](std::chrono::milliseconds limit) -> std::optional<int> {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(owner, &status, WNOHANG) == owner) return status;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };

  std::string line;
  pollfd readable{link[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + 12s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (poll(&readable, 1, 100) != 1) continue;
    char chunk[16];
    const auto got = read(link[0], chunk, sizeof chunk);
    if (got <= 0) break;
    // A pipe may hand over the line in pieces, so they are joined until the newline: "40123\n"
    // could come as "401" and "23\n".
    line.append(chunk, static_cast<std::size_t>(got));
  }
  close(link[0]);
  const bool mapped = line.find('\n') != std::string::npos;
  const std::string port = mapped ? line.substr(0, line.find('\n')) : "";
  // Looked up while the owner still lives, but asserted only after it is reaped: an ASSERT that
  // returned earlier would leave the child running.
  const bool forwarded = mapped && forwardingRules().find("dport " + port) != std::string::npos;

  kill(owner, SIGTERM);
  auto status = reap(3s);
  if (!status) {
    // This only cleans up. status stays empty, so the assertion on it below still fails.
    kill(owner, SIGKILL);
    reap(2s);
  }
  ASSERT_TRUE(mapped) << "the owner never reported a mapping\n" << routerLog();
  EXPECT_TRUE(forwarded) << forwardingRules();
  ASSERT_TRUE(status) << "the owner did not end within 3 s of SIGTERM";
  // A death by signal fails WIFEXITED, so this passes only if the owner handled SIGTERM itself and
  // had reported its port.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(pumpUntil([&] { return forwardingRules().find("dport " + port) == std::string::npos; }, 2s))
      << forwardingRules() << routerLog();
}

TEST_F(PortMapperRouterInterop, ADeviceUpstreamReachesTheHostThroughTheMappedPortAndLogsIn) {
  startRouter({.natPMP = true});
  NetworkNamespaceScope inLAN(lan_);
  ASSERT_TRUE(inLAN.entered());
  // Made here, so that the host's runtime threads live in the LAN host's namespace.
  test::LoopbackHost host;
  host.loopbackOnly = false;
  // Has to be set before launch(), which is when the host gets its parameters. The mapper uses the
  // host's own queue and runtime, not the fixture's.
  host.configure = [&host](HostModel::Parameters& parameters) {
    parameters.mapper = HostModelFactory::portMapper(host.queue, host.runtime);
  };
  ASSERT_TRUE(host.launch());
  const auto isMapped = [&] {
    return std::holds_alternative<DirectMappingStatus::Mapped>(host.model->autoExternalStatus().value);
  };
  ASSERT_TRUE(host.pumpInRealTime(isMapped, std::chrono::seconds(12))) << routerLog();
  const auto endpoint =
      std::get<DirectMappingStatus::Mapped>(host.model->autoExternalStatus().value).endpoint;
  EXPECT_EQ(endpoint.host, publicAddress);
  EXPECT_EQ(test::inside(*host.model).automaticExternalEndpoint(), endpoint);

  // The device sits upstream and knows only the public endpoint.
  std::unique_ptr<core::IoRuntime> deviceRuntime;
  test::LoginAttempt* login = nullptr;
  {
    NetworkNamespaceScope inWAN(wan_);
    ASSERT_TRUE(inWAN.entered());
    // Made inside the upstream namespace so that the device's thread lives there, but declared
    // outside the block because the login goes on after this thread has left it.
    deviceRuntime = std::make_unique<core::IoRuntime>(1);
    login = &host.startLogin(endpoint.port, host.device, publicAddress, deviceRuntime.get());
  }
  // A closed channel also ends the wait, so a refused login fails at once on the next check
  // instead of after 10 s.
  ASSERT_TRUE(
      host.pumpInRealTime([&] { return login->loggedIn() || login->closed(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(login->loggedIn());
  EXPECT_TRUE(host.model->hasActiveSession());

  // Serving stops: the mapping goes with it.
  host.shutDown();
  deviceRuntime->shutdown();
  // The fixture's queue has no part in this test's mapping; pumpUntil serves here only to read the
  // rules again until they are gone.
  EXPECT_TRUE(pumpUntil([&] { return forwardingRules().find("dport") == std::string::npos; }, 2s))
      << forwardingRules();
}

}  // namespace
}  // namespace kestrune
