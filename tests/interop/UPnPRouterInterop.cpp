// The UPnP port mapper against miniupnpd, a real Internet gateway device, in
// the router namespaces (this process moved into the LAN host's).
#include <poll.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "core/runtime/IoRuntime.hpp"
#include "host/reach/portmap/UPnPBoundedHTTPClient.hpp"
#include "host/reach/portmap/UPnPPortMapper.hpp"
#include "host/reach/portmap/UPnPSSDPDiscoverer.hpp"
#include "platform/expat/ExpatXMLReader.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/ChildProcess.hpp"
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

// Builds the router namespaces afresh for each test and holds the main queue, on which nothing
// runs until a test pumps it. Each test calls startRouter first, since the gateway's WAN address,
// public or private, is what the two tests differ in.
class UPnPRouterInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = RouterNamespaces::missingPrerequisite()) {
      // A missing tool fails the run under CI, so the tests cannot quietly drop out there, while a
      // developer's machine only skips them.
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "missing " << *missing;
      GTEST_SKIP() << "missing " << *missing;
    }
    net_ = std::make_unique<RouterNamespaces>("kup");
    ASSERT_TRUE(net_->built()) << net_->failure();
    lan_ = net_->lan();
    wan_ = net_->wan();
  }

  // NAT-PMP and PCP stay off: this is the UPnP mapper alone.
  void startRouter(bool publicWAN) {
    ASSERT_TRUE(net_->startRouter({.natPMP = false, .publicWAN = publicWAN})) << net_->failure();
  }
  std::string forwardingRules() { return net_->forwardingRules(); }

  // Runs the main queue until the condition holds or the time is up.
  bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The queue is run on the calling thread, so what it delivers can touch the test's locals
    // without a lock. One last pass after the limit catches work that arrived during the final
    // sleep.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      queue.runPending();
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    queue.runPending();
    return condition();
  }

  test::ManualMainQueue queue;
  std::unique_ptr<RouterNamespaces> net_;
  std::string lan_, wan_;
};

TEST_F(UPnPRouterInterop, MapsForwardsAndDeletesThroughARealGateway) {
  startRouter(true);
  // Entered before the runtime and the listener are made: a socket belongs to the network
  // namespace of the thread that opens it, and a new thread inherits its creator's.
  NetworkNamespaceScope inLAN(lan_);
  ASSERT_TRUE(inLAN.entered());
  core::IoRuntime runtime(2);

  // A listener on the LAN host that the mapping should make reachable.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address(lanAddress), 0));
  const auto port = listener.local_endpoint().port();

  auto discoverer = std::make_shared<UPnPSSDPDiscoverer>(runtime.context(), queue);
  std::optional<std::vector<UPnPURL>> found;
  discoverer->discoverLocations(lanAddress, 0.5, [&](std::vector<UPnPURL> locations) { found = locations; });
  ASSERT_TRUE(pumpUntil([&] { return found.has_value(); }, 3s));
  // Checked with ASSERT because front() on an empty vector is undefined.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().text, "http://" + std::string(routerLANAddress) + ":5000/rootDesc.xml");

  auto mapper = UPnPPortMapper::make(
      queue, discoverer, std::make_shared<UPnPBoundedHTTPClient>(runtime.context(), queue),
      std::make_shared<ExpatXMLReader>(), [] { return std::string(lanAddress); });
  std::vector<DirectMappingStatus> reports;
  // Set before start(), so that the first report is not missed.
  mapper->onChange = [&](const DirectMappingStatus& status) { reports.push_back(status); };
  mapper->start(port);
  // The first report is only an interim one; the second carries the outcome, the router's public
  // address with the same port number as the listener.
  ASSERT_TRUE(pumpUntil([&] { return reports.size() >= 2; }, 6s));
  ASSERT_EQ(reports[1], DirectMappingStatus::mapped({publicAddress, port}))
      << testing::PrintToString(reports[1].value.index());

  const std::string rules = forwardingRules();
  EXPECT_NE(rules.find("dport " + std::to_string(port)), std::string::npos) << rules;

  // From upstream to the public address: the router forwards to our listener.
  test::ChildProcess client({"ip", "netns", "exec", wan_, "timeout", "3", "bash", "-c",
                             "exec 3<>/dev/tcp/" + std::string(publicAddress) + "/" + std::to_string(port) +
                                 " && echo forwarded >&3 && sleep 1"});
  // The kernel completes the handshake from the listen backlog, so the client can connect before
  // accept() is called. Polling first bounds the wait to 3 seconds, where a bare accept would
  // block for good if nothing was forwarded.
  pollfd ready{listener.native_handle(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 3000), 1) << "no connection reached the LAN listener";
  asio::ip::tcp::socket accepted(io);
  listener.accept(accepted);
  // Nine letters and the newline from echo make 10 bytes. If the stream ends early, the rest stays
  // NUL and the comparison fails.
  std::string greeting(10, '\0');
  boost::system::error_code ec;
  asio::read(accepted, asio::buffer(greeting), ec);
  EXPECT_EQ(greeting, "forwarded\n");

  // Idle is reported before stop() returns, but the rule leaves the router later, so the queue is
  // pumped and the runtime kept running until it is gone.
  mapper->stop();
  EXPECT_EQ(reports.back(), DirectMappingStatus::idle());
  EXPECT_TRUE(pumpUntil(
      [&] { return forwardingRules().find("dport " + std::to_string(port)) == std::string::npos; }, 3s))
      << forwardingRules();
  runtime.shutdown();
}

TEST_F(UPnPRouterInterop, RouterWithAPrivateWANAddressIsNotAskedForAMapping) {
  startRouter(false);
  NetworkNamespaceScope inLAN(lan_);
  ASSERT_TRUE(inLAN.entered());
  core::IoRuntime runtime(2);

  auto mapper =
      UPnPPortMapper::make(queue, std::make_shared<UPnPSSDPDiscoverer>(runtime.context(), queue),
                           std::make_shared<UPnPBoundedHTTPClient>(runtime.context(), queue),
                           std::make_shared<ExpatXMLReader>(), [] { return std::string(lanAddress); });
  std::vector<DirectMappingStatus> reports;
  mapper->onChange = [&](const DirectMappingStatus& status) { reports.push_back(status); };
  mapper->start(40000);
  ASSERT_TRUE(pumpUntil([&] { return reports.size() >= 2; }, 6s));
  // The text says that the router gave no valid public IPv4 address, possibly because of double
  // NAT or CGNAT.
  EXPECT_EQ(reports[1],
            DirectMappingStatus::unavailable(
                "공유기가 유효한 공인 IPv4 주소를 제공하지 않았습니다 (이중 NAT 또는 CGNAT 가능)."));
  // No port is named in the search: a forwarding rule of any kind would fail this.
  EXPECT_EQ(forwardingRules().find("dport"), std::string::npos) << forwardingRules();
  // Dropped while the runtime still runs, because its discoverer and HTTP client were built on
  // that runtime's context.
  mapper.reset();
  runtime.shutdown();
}

}  // namespace
}  // namespace kestrune
