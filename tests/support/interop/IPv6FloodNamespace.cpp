#include "tests/support/interop/IPv6FloodNamespace.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/ConnectionFlood.hpp"

namespace kestrune::test {

namespace {

using namespace std::chrono_literals;

bool sh(const std::string& command) {
  const auto status = ChildProcess::run({"sh", "-c", command}, 30s);
  return status && *status == 0;
}

}  // namespace

std::optional<std::string> IPv6FloodNamespace::missingPrerequisite() {
  if (geteuid() != 0) return "root (network namespaces)";
  if (!sh("command -v ip >/dev/null 2>&1")) return "ip";
  return std::nullopt;
}

IPv6FloodNamespace::IPv6FloodNamespace(const std::string& tag, std::size_t count, bool spread)
    : name_(tag + std::to_string(getpid())), addresses_(ConnectionFlood::ipv6Block(prefix, 1, count)) {
  if (spread) {
    addresses_.clear();
    for (const auto& network : ConnectionFlood::ipv6Block("fd00:64:65:", 1, count))
      addresses_.push_back(network + "::1");
  }
  const std::string ns = "ip -n " + name_ + " ";
  if (!sh("ip netns add " + name_ + " 2>&1")) {
    failure_ = "ip netns add";
    return;
  }
  if (!sh(ns + "link set lo up")) {
    failure_ = "loopback up";
    return;
  }
  // Kernels built without the dummy driver still have veth.
  if (!sh(ns + "link add f0 type dummy 2>/dev/null") && !sh(ns + "link add f0 type veth peer name f1")) {
    failure_ = "no dummy or veth interface";
    return;
  }
  sh(ns + "link set f1 up 2>/dev/null");
  if (!sh(ns + "link set f0 up")) {
    failure_ = "interface up";
    return;
  }
  const auto batch = std::filesystem::temp_directory_path() / ("kestrune-" + name_ + ".batch");
  {
    std::ofstream out(batch);
    for (const auto& address : addresses_) out << "address add " << address << "/64 dev f0 nodad\n";
  }
  const bool added = sh(ns + "-6 -batch " + batch.string());
  std::filesystem::remove(batch);
  if (!added) failure_ = "adding the /64's addresses";
}

IPv6FloodNamespace::~IPv6FloodNamespace() {
  sh("ip netns del " + name_ + " 2>/dev/null");
}

}  // namespace kestrune::test
