// The direct port mapper (NAT-PMP/PCP first, UPnP after it) against
// miniupnpd in three network namespaces made here: LAN host (this process,
// moved in) -- router (miniupnpd, nftables) -- upstream. Nothing leaves the
// namespaces.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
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
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* lanAddress = "192.168.77.10";
constexpr const char* routerLANAddress = "192.168.77.1";
constexpr const char* publicAddress = "11.22.33.44";

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool sh(const std::string& command) {
  const auto status = test::ChildProcess::run({"sh", "-c", command}, 10s);
  return status && *status == 0;
}

std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) text.append(chunk.data(), n);
    pclose(pipe);
  }
  return text;
}

// This thread's network namespace, switched for a scope. Threads started
// inside the scope stay in the namespace they were started in.
class NetworkNamespaceScope {
 public:
  explicit NetworkNamespaceScope(const std::string& name)
      : original_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = target >= 0 && original_ >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~NetworkNamespaceScope() {
    if (entered_) setns(original_, CLONE_NEWNET);
    if (original_ >= 0) close(original_);
  }
  NetworkNamespaceScope(const NetworkNamespaceScope&) = delete;
  NetworkNamespaceScope& operator=(const NetworkNamespaceScope&) = delete;
  bool entered() const { return entered_; }

 private:
  int original_;
  bool entered_ = false;
};

class PortMapperRouterInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    std::string missing;
    if (geteuid() != 0) missing = "root (network namespaces)";
    for (const auto* program : {"ip", "nft", "miniupnpd", "bash"}) {
      if (missing.empty() && !onPath(program)) missing = program;
    }
    if (!missing.empty()) {
      if (ci) FAIL() << "missing " << missing;
      GTEST_SKIP() << "missing " << missing;
    }
    const std::string id = std::to_string(getpid());
    lan_ = "kpm" + id + "-lan";
    router_ = "kpm" + id + "-rtr";
    wan_ = "kpm" + id + "-wan";
    dir_ = std::filesystem::temp_directory_path() / ("kestrune-portmap-" + id);
    std::filesystem::create_directories(dir_);
    built_ = true;
    ASSERT_TRUE(buildTopology());
  }

  void TearDown() override {
    if (!built_) return;
    miniupnpd_.reset();
    for (const auto& name : {lan_, router_, wan_}) sh("ip netns del " + name + " 2>/dev/null");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool buildTopology() {
    const std::string r = "ip -n " + router_ + " ";
    const std::vector<std::string> steps = {
        "ip netns add " + lan_,
        "ip netns add " + router_,
        "ip netns add " + wan_,
        "ip -n " + lan_ + " link set lo up",
        r + "link set lo up",
        "ip -n " + wan_ + " link set lo up",
        // Made inside the namespaces, so that parallel runs never share a name.
        r + "link add rl0 type veth peer name ll0 netns " + lan_,
        r + "link add rw0 type veth peer name ww0 netns " + wan_,
        r + "addr add 192.168.77.1/24 dev rl0",
        "ip -n " + lan_ + " addr add 192.168.77.10/24 dev ll0",
        r + "addr add 10.99.0.2/24 dev rw0",
        "ip -n " + wan_ + " addr add 10.99.0.1/24 dev ww0",
        r + "link set rl0 up",
        r + "link set rw0 up",
        "ip -n " + lan_ + " link set ll0 up",
        "ip -n " + wan_ + " link set ww0 up",
        "ip -n " + lan_ + " route add default via 192.168.77.1",
        r + "route add default via 10.99.0.1",
        // The upstream reaches the public address the router reports through the router.
        "ip -n " + wan_ + " route add 11.22.33.44/32 via 10.99.0.2",
        "ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + router_ + " nft -f " + writeFile("rules.nft", R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy drop; ct state established,related accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)"),
    };
    for (const auto& step : steps) {
      if (!sh(step)) {
        ADD_FAILURE() << "topology step failed: " << step;
        return false;
      }
    }
    return true;
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  // Starts miniupnpd on the router with a public WAN address; NAT-PMP/PCP only when asked.
  void startRouter(bool natPMP) {
    std::string config = std::string("ext_ifname=rw0\nlistening_ip=rl0\nhttp_port=5000\nenable_upnp=yes\n") +
                         (natPMP ? "enable_natpmp=yes\n" : "enable_natpmp=no\n") +
                         "secure_mode=yes\nsystem_uptime=yes\nmin_lifetime=120\nmax_lifetime=86400\n"
                         "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                         "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    config += "lease_file=" + (dir_ / "upnp.leases").string() + "\n";
    config += std::string("ext_ip=") + publicAddress + "\n";
    const auto path = writeFile("miniupnpd.conf", config);
    // exec all the way down, so that the child's pid is miniupnpd's own.
    miniupnpd_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "sh", "-c",
        "exec ip netns exec " + router_ + " miniupnpd -f " + path + " -d -4 -P " + (dir_ / "pid").string() +
            " >" + (dir_ / "miniupnpd.log").string() + " 2>&1"});
    ASSERT_TRUE(miniupnpd_->started());
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (sh("ip netns exec " + lan_ + " bash -c 'exec 3<>/dev/tcp/" + routerLANAddress +
             "/5000' 2>/dev/null"))
        return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "miniupnpd did not start listening";
  }

  std::string forwardingRules() {
    return output("ip netns exec " + router_ + " nft list chain inet filter prerouting_miniupnpd 2>&1");
  }

  // Runs the main queue, its clock following real time, until the condition
  // holds or the time is up.
  bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      const auto now = std::chrono::steady_clock::now();
      queue.advance(now - last);
      last = now;
      queue.runPending();
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    queue.runPending();
    return condition();
  }

  std::shared_ptr<DirectPortMapper> makeMapper(core::IoRuntime& runtime) {
    auto& io = runtime.context();
    auto upnp =
        UPnPPortMapper::make(queue, std::make_shared<UPnPSSDPDiscoverer>(io, queue),
                             std::make_shared<UPnPBoundedHTTPClient>(io, queue),
                             std::make_shared<ExpatXMLReader>(), [] { return std::string(lanAddress); });
    auto requests = [this, &io](std::uint16_t port, NATPortMappingRequest::ReplyHandler handler) {
      return PCPNATPMPClient::make(
          queue, [] { return DefaultGateway::current(); },
          [this, &io] { return std::make_unique<AsioGatewayDatagramSocket>(io, queue); }, port,
          std::move(handler));
    };
    return DirectPortMapper::make(queue, std::move(requests), std::move(upnp),
                                  DirectPortMapper::hostTimeoutSeconds);
  }

  std::string routerLog() {
    std::ifstream in(dir_ / "miniupnpd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Maps a LAN listener through the mapper, checks an upstream connection
  // reaches it, then stops and checks the router holds no mapping any more.
  void mapForwardAndStop() {
    NetworkNamespaceScope inLAN(lan_);
    ASSERT_TRUE(inLAN.entered());
    ASSERT_EQ(DefaultGateway::current(), std::optional<std::string>(routerLANAddress));
    core::IoRuntime runtime(2);
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address(lanAddress), 0));
    const auto port = listener.local_endpoint().port();

    auto mapper = makeMapper(runtime);
    std::vector<DirectMappingStatus> reports;
    mapper->onChange = [&](const DirectMappingStatus& status) { reports.push_back(status); };
    mapper->start(port);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), DirectMappingStatus::checking());
    const auto isMapped = [&] {
      return !reports.empty() && std::holds_alternative<DirectMappingStatus::Mapped>(reports.back().value);
    };
    ASSERT_TRUE(pumpUntil(isMapped, 9s))
        << testing::PrintToString(reports.back().value.index()) << routerLog();
    const auto endpoint = std::get<DirectMappingStatus::Mapped>(reports.back().value).endpoint;
    EXPECT_EQ(endpoint.host, publicAddress);
    EXPECT_NE(forwardingRules().find("dport " + std::to_string(endpoint.port)), std::string::npos)
        << forwardingRules();

    test::ChildProcess client({"ip", "netns", "exec", wan_, "timeout", "3", "bash", "-c",
                               "exec 3<>/dev/tcp/" + std::string(publicAddress) + "/" +
                                   std::to_string(endpoint.port) + " && echo forwarded >&3 && sleep 1"});
    pollfd ready{listener.native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 3000), 1) << "no connection reached the LAN listener";
    asio::ip::tcp::socket accepted(io);
    listener.accept(accepted);
    std::string greeting(10, '\0');
    boost::system::error_code ec;
    asio::read(accepted, asio::buffer(greeting), ec);
    EXPECT_EQ(greeting, "forwarded\n");

    mapper->stop();
    EXPECT_EQ(reports.back(), DirectMappingStatus::idle());
    EXPECT_TRUE(pumpUntil([&] { return forwardingRules().find("dport") == std::string::npos; }, 2s))
        << forwardingRules() << routerLog();
    mapper.reset();
    runtime.shutdown();
  }

  test::ManualMainQueue queue;
  std::string lan_, router_, wan_;
  std::filesystem::path dir_;
  bool built_ = false;
  std::unique_ptr<test::ChildProcess> miniupnpd_;
};

TEST_F(PortMapperRouterInterop, NATPMPOrPCPRouterMapsWithoutUPnP) {
  startRouter(true);
  mapForwardAndStop();
  const auto log = routerLog();
  EXPECT_EQ(log.find("SOAPAction"), std::string::npos) << log;
  EXPECT_EQ(log.find("AddPortMapping"), std::string::npos) << log;
}

TEST_F(PortMapperRouterInterop, WithoutNATPMPAndPCPTheUPnPFallbackMaps) {
  startRouter(false);
  mapForwardAndStop();
  EXPECT_NE(routerLog().find("AddPortMapping"), std::string::npos) << routerLog();
}

}  // namespace
}  // namespace kestrune
