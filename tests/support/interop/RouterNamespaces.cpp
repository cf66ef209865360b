/*
 * Builds a small network out of namespaces and veth pairs by running ip, sysctl and nft commands,
 * then runs miniupnpd in the middle namespace. The constructor makes the topology and stops at the
 * first step that fails; startRouter() needs a complete one and returns once the LAN side can
 * connect to the daemon. A test enters a namespace with NetworkNamespaceScope to act as a host
 * there. The destructor stops the daemon before it deletes the namespaces and the working folder.
 */
#include "tests/support/interop/RouterNamespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace kestrune::test {

using namespace std::chrono_literals;

// setns moves only the calling thread, so the scope must end on the thread that opened it. The
// descriptor of the original namespace is held throughout as the way back.
NetworkNamespaceScope::NetworkNamespaceScope(const std::string& name)
    : original_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
  const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  entered_ = target >= 0 && original_ >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

NetworkNamespaceScope::~NetworkNamespaceScope() {
  if (entered_) setns(original_, CLONE_NEWNET);
  if (original_ >= 0) close(original_);
}

// A command that yields no status counts as failed, just like one with a non-zero status.
bool RouterNamespaces::sh(const std::string& command) {
  const auto status = ChildProcess::run({"sh", "-c", command}, 10s);
  return status && *status == 0;
}

std::string RouterNamespaces::output(const std::string& command) {
  return ChildProcess::outputOf(command);
}

std::optional<std::string> RouterNamespaces::missingPrerequisite() {
  if (geteuid() != 0) return "root (network namespaces)";
  for (const auto* program : {"ip", "nft", "miniupnpd", "bash"}) {
    // command is a shell builtin, so the lookup has to go through sh.
    if (!sh(std::string("command -v ") + program + " >/dev/null 2>&1")) return program;
  }
  return std::nullopt;
}

RouterNamespaces::RouterNamespaces(const std::string& tag) {
  // With tag nat and process 4242 the LAN side is nat4242-lan. Two objects alive in one process
  // need different tags, or their names collide.
  const std::string id = std::to_string(getpid());
  lan_ = tag + id + "-lan";
  router_ = tag + id + "-rtr";
  wan_ = tag + id + "-wan";
  dir_ = std::filesystem::temp_directory_path() / ("kestrune-" + tag + "-" + id);
  std::filesystem::create_directories(dir_);

  const std::string r = "ip -n " + router_ + " ";
  // The order is needed: links want their namespaces, and a route through a gateway wants an
  // address and a link that is up. The rules file is written while this list is being built, so it
  // exists before any step runs. Its forward chain drops new connections between LAN and upstream
  // unless a rule in the miniupnpd chain, empty at first, accepts them.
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
      "ip -n " + wan_ + " route add " + publicAddress + "/32 via 10.99.0.2",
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
      // The constructor still returns normally, so the destructor runs and removes whatever was
      // made so far.
      failure_ = "topology step failed: " + step;
      return;
    }
  }
}

RouterNamespaces::~RouterNamespaces() {
  miniupnpd_.reset();
  // Deleting a namespace takes its veth ends along, and with them their peers. Names that were
  // never created fail quietly, which is expected after a partial build.
  for (const auto& name : {lan_, router_, wan_}) sh("ip netns del " + name + " 2>/dev/null");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string RouterNamespaces::writeFile(const std::string& name, const std::string& text) const {
  const auto path = dir_ / name;
  std::ofstream(path) << text;
  return path.string();
}

bool RouterNamespaces::startRouter(const Router& router) {
  // The router faces upstream on rw0 and serves the LAN on rl0. Secure mode lets a client map
  // ports to its own address only, and the two last rules allow ports from 1024 up for LAN
  // addresses and refuse the rest.
  std::string config = std::string("ext_ifname=rw0\nlistening_ip=rl0\nhttp_port=5000\nenable_upnp=yes\n") +
                       (router.natPMP ? "enable_natpmp=yes\n" : "enable_natpmp=no\n") +
                       "secure_mode=yes\nsystem_uptime=yes\nmin_lifetime=120\nmax_lifetime=86400\n"
                       "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                       "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  config += "lease_file=" + (dir_ / "upnp.leases").string() + "\n";
  // Reported in place of the address on rw0, which is the private 10.99.0.2.
  if (router.publicWAN) config += std::string("ext_ip=") + publicAddress + "\n";
  const auto path = writeFile("miniupnpd.conf", config);
  // exec all the way down, so that the child's pid is miniupnpd's own.
  miniupnpd_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "sh", "-c",
      "exec ip netns exec " + router_ + " miniupnpd -f " + path + " -d -4 -P " + (dir_ / "pid").string() +
          " >" + (dir_ / "miniupnpd.log").string() + " 2>&1"});
  if (!miniupnpd_->started()) {
    failure_ = "miniupnpd did not start";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // The probe opens a TCP connection from the LAN namespace with bash's /dev/tcp, so success
    // shows that the daemon is listening and that the LAN can reach it. It is repeated for about
    // five seconds.
    if (sh("ip netns exec " + lan_ + " bash -c 'exec 3<>/dev/tcp/" + routerLANAddress + "/5000' 2>/dev/null"))
      return true;
    std::this_thread::sleep_for(50ms);
  }
  failure_ = "miniupnpd did not start listening\n" + routerLog();
  return false;
}

std::string RouterNamespaces::forwardingRules() const {
  // Errors from nft are part of the text, so a failed listing shows its cause.
  return output("ip netns exec " + router_ + " nft list chain inet filter prerouting_miniupnpd 2>&1");
}

std::string RouterNamespaces::routerLog() const {
  std::ifstream in(dir_ / "miniupnpd.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kestrune::test
