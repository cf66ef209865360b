// Logins of the registered device during a flood of silent connections, each
// reopened the moment the host drops it: from one address, from 2,000 IPv4
// addresses (127.1.0.1 on) and from 250 addresses of one IPv6 /64 (in a
// private network namespace; needs root). Printed beside the anchor of the
// same run: the same logins with no flood. The host is the model on its real
// TLS listener; the device logs in with ConnectCore's own client channel.
// Run by hand: bench_connection_flood [--smoke] [logins] [connections].
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/SmokeMode.hpp"
#include "tests/support/interop/ConnectionFlood.hpp"
#include "tests/support/interop/FloodedLogins.hpp"
#include "tests/support/interop/IPv6FloodNamespace.hpp"
#include "tests/support/interop/LoopbackHost.hpp"
#include "tests/support/interop/RouterNamespaces.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

struct Host : test::LoopbackHost {
  ~Host() { shutDown(); }
};

struct Outcome {
  test::LoginTally tally;
  std::size_t opened = 0;
  std::size_t reopenedDuringLogins = 0;
  std::string failure;
};

// Launches a fresh host (its admission state empty), starts the flood when
// there are sources, lets the host drop as many connections as the flood
// holds, then counts the logins.
Outcome measure(int logins, std::size_t connections, const std::vector<std::string>& sources,
                const std::string& target, bool anyAddress, core::IoRuntime* deviceRuntime) {
  Outcome outcome;
  Host host;
  host.loopbackOnly = !anyAddress;
  if (!host.launch()) {
    outcome.failure = "the host did not start listening";
    return outcome;
  }
  std::unique_ptr<test::ConnectionFlood> flood;
  if (!sources.empty()) {
    flood = std::make_unique<test::ConnectionFlood>(sources, target, host.port, connections);
    if (!flood->failure().empty()) {
      outcome.failure = flood->failure();
      return outcome;
    }
    test::pumpWhileFlooded(
        host, [&] { return flood->reopened() >= connections; }, 30s);
  }
  const auto before = flood ? flood->reopened() : 0;
  outcome.tally = test::loginsInARow(host, logins, "127.0.0.1", deviceRuntime);
  if (flood) {
    outcome.opened = flood->opened();
    outcome.reopenedDuringLogins = flood->reopened() - before;
  }
  flood.reset();
  return outcome;
}

void print(const char* label, const Outcome& outcome) {
  if (!outcome.failure.empty()) {
    std::printf("%-34s not measured: %s\n", label, outcome.failure.c_str());
    return;
  }
  const auto& tally = outcome.tally;
  const double mean = tally.loggedIn > 0 ? tally.loginTime.count() * 1000.0 / tally.loggedIn : 0.0;
  std::printf("%-34s logins %2d of %2d, %7.1f ms each; flood opened %zu, reopened %zu during the logins\n",
              label, tally.loggedIn, tally.attempts, mean, outcome.opened, outcome.reopenedDuringLogins);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  const int logins = argc > 1 ? std::atoi(argv[1]) : smoke ? 2 : 10;
  const std::size_t connections = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : smoke ? 200 : 2000;
  std::printf("silent connections reopened as soon as dropped: %zu; logins one after another: %d\n",
              connections, logins);

  print("anchor, no flood:", measure(logins, connections, {}, "", false, nullptr));
  print("one IPv4 address:", measure(logins, connections, {"127.0.0.2"}, "127.0.0.1", false, nullptr));
  const std::string manyLabel = std::to_string(connections) + " IPv4 addresses:";
  print(manyLabel.c_str(),
        measure(logins, connections, test::ConnectionFlood::ipv4Block("127.1.0.1", connections), "127.0.0.1",
                false, nullptr));

  Outcome ipv6;
  if (const auto missing = test::IPv6FloodNamespace::missingPrerequisite()) {
    ipv6.failure = "missing " + *missing;
  } else {
    test::IPv6FloodNamespace network("kfb6-", smoke ? 25 : 250);
    if (!network.built()) {
      ipv6.failure = network.failure();
    } else {
      test::NetworkNamespaceScope inside(network.name());
      core::IoRuntime deviceRuntime{1};
      ipv6 = measure(logins, connections, network.addresses(), "::1", true, &deviceRuntime);
      deviceRuntime.shutdown();
    }
  }
  const std::string v6Label = "one IPv6 /64 (" + std::to_string(smoke ? 25 : 250) + " addresses):";
  print(v6Label.c_str(), ipv6);
  return 0;
}
