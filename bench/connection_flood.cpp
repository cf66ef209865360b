// Logins of the registered device during floods of connections, each
// reopened the moment the host drops it: silent ones, ones that sent the
// 5-byte header of a TLS record, whole ClientHellos, and silent and
// ClientHello connections mixed; from 2,000 IPv4 addresses (127.1.0.1 on),
// ClientHellos from 250 addresses too, and ClientHellos from one address in
// each of 2,000 IPv6 /64s (in a private network namespace; needs root). Then
// one login right after the flood has stopped, and the host's sockets and
// resident memory before the flood and once it is idle again. Printed beside
// the anchor of the same run: the same logins with no flood. The host is the
// model on its real TLS listener (returning freed memory as the production
// host does); the device logs in with ConnectCore's own client channel, each
// login given 10 s.
// Run by hand: bench_connection_flood [--smoke] [logins] [connections].
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/SmokeMode.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/interop/ConnectionFlood.hpp"
#include "tests/support/interop/FloodedLogins.hpp"
#include "tests/support/interop/IPv6FloodNamespace.hpp"
#include "tests/support/interop/LoopbackHost.hpp"
#include "tests/support/interop/OwnProcessUsage.hpp"
#include "tests/support/interop/RouterNamespaces.hpp"

using namespace kestrune;
using namespace std::chrono_literals;
using Opening = test::ConnectionFlood::Opening;

namespace {

constexpr auto kLoginLimit = 10s;

struct Host : test::LoopbackHost {
  Host() {
    configure = [](HostModel::Parameters& parameters) {
      parameters.returnFreedMemory = [] { malloc_trim(0); };
    };
  }
  ~Host() { shutDown(); }
};

using test::openSockets;
using test::residentKiB;

struct Outcome {
  test::LoginTally tally;
  bool afterwards = false;
  std::size_t opened = 0;
  std::size_t reopenedDuringLogins = 0;
  std::size_t socketsBefore = 0, socketsAfter = 0;
  long residentBefore = 0, residentPeak = 0, residentAfter = 0, residentTrimmed = 0;
  std::string failure;
};

// Launches a fresh host (its admission state empty), logs in once to warm
// it up, notes its sockets and memory, starts the flood when there are
// sources, lets the host drop as many connections as the flood holds, then
// counts the logins; stops the flood, logs in once more, and notes sockets
// and memory again once the host is idle.
struct Run {
  int logins = 10;
  std::size_t connections = 2000;
  // Between the starts of two logins: a little past the device's own six
  // logins a minute, which 10 s apart would meet at the window's edge.
  std::chrono::seconds spacing = 11s;
};

Outcome measure(const Run& run, const std::vector<std::string>& sources, Opening opening,
                const std::string& target, bool anyAddress, core::IoRuntime* deviceRuntime) {
  const auto [logins, connections, spacing] = run;
  Outcome outcome;
  Host host;
  host.loopbackOnly = !anyAddress;
  if (!host.launch()) {
    outcome.failure = "the host did not start listening";
    return outcome;
  }
  const auto idle = [&] {
    test::pumpWhileFlooded(
        host, [&] { return test::inside(*host.model).peers().empty(); }, 30s);
    // Closed handshakes linger up to a second; freed memory goes back a second after a session.
    test::pumpWhileFlooded(
        host, [] { return false; }, 2500ms);
  };
  test::loginsInARow(host, 1, "127.0.0.1", deviceRuntime, kLoginLimit);
  idle();
  // The warm-up login leaves the device's admissions of the minute whole.
  host.queue.jump(60s);
  test::pumpWhileFlooded(
      host, [] { return false; }, 100ms);
  outcome.socketsBefore = openSockets();
  outcome.residentBefore = residentKiB();

  std::unique_ptr<test::ConnectionFlood> flood;
  if (!sources.empty()) {
    flood = std::make_unique<test::ConnectionFlood>(sources, target, host.port, connections, opening);
    if (!flood->failure().empty()) {
      outcome.failure = flood->failure();
      return outcome;
    }
    test::pumpWhileFlooded(
        host, [&] { return flood->reopened() >= connections; }, 30s);
  }
  const auto before = flood ? flood->reopened() : 0;
  outcome.tally = test::loginsInARow(host, logins, "127.0.0.1", deviceRuntime, kLoginLimit, spacing);
  outcome.residentPeak = residentKiB();
  if (flood) {
    outcome.opened = flood->opened();
    outcome.reopenedDuringLogins = flood->reopened() - before;
  }
  flood.reset();
  // As long after the last login as the logins are apart.
  test::pumpWhileFlooded(
      host, [] { return false; }, spacing);
  outcome.afterwards = test::loginsInARow(host, 1, "127.0.0.1", deviceRuntime, kLoginLimit).loggedIn == 1;
  idle();
  outcome.socketsAfter = openSockets();
  outcome.residentAfter = residentKiB();
  // What of that is only freed memory the allocator kept.
  malloc_trim(0);
  outcome.residentTrimmed = residentKiB();
  return outcome;
}

void print(const std::string& label, const Outcome& outcome) {
  if (!outcome.failure.empty()) {
    std::printf("%-40s not measured: %s\n", label.c_str(), outcome.failure.c_str());
    return;
  }
  const auto& tally = outcome.tally;
  const double mean = tally.loggedIn > 0 ? tally.loginTime.count() * 1000.0 / tally.loggedIn : 0.0;
  std::printf(
      "%-40s logins %2d of %2d, %7.1f ms each; right after: %s; flood opened %zu, reopened %zu during the "
      "logins; sockets %zu before, %zu after; resident %ld KiB before, %ld during, %ld after (%ld trimmed)\n",
      label.c_str(), tally.loggedIn, tally.attempts, mean, outcome.afterwards ? "in" : "NOT in",
      outcome.opened, outcome.reopenedDuringLogins, outcome.socketsBefore, outcome.socketsAfter,
      outcome.residentBefore, outcome.residentPeak, outcome.residentAfter, outcome.residentTrimmed);
  for (const auto& failure : tally.failures) std::printf("    not in: %s\n", failure.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  Run run;
  run.logins = argc > 1 ? std::atoi(argv[1]) : smoke ? 2 : 10;
  run.connections = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : smoke ? 200 : 2000;
  if (smoke) run.spacing = 1s;
  const auto connections = run.connections;
  const std::size_t few = smoke ? 25 : 250;
  std::printf(
      "connections reopened as soon as dropped: %zu; logins one after another: %d, %lld s apart, %lld s "
      "each\n",
      connections, run.logins, static_cast<long long>(run.spacing.count()),
      static_cast<long long>(kLoginLimit.count()));
  const auto many = test::ConnectionFlood::ipv4Block("127.1.0.1", connections);
  const auto some = test::ConnectionFlood::ipv4Block("127.1.0.1", few);
  const std::string n = std::to_string(connections);

  print("anchor, no flood:", measure(run, {}, Opening::silent, "", false, nullptr));
  print("silent, " + n + " IPv4 addresses:",
        measure(run, many, Opening::silent, "127.0.0.1", false, nullptr));
  print("record header, " + n + " IPv4 addresses:",
        measure(run, many, Opening::recordHeader, "127.0.0.1", false, nullptr));
  print("ClientHello, " + n + " IPv4 addresses:",
        measure(run, many, Opening::clientHello, "127.0.0.1", false, nullptr));
  print("silent + ClientHello, " + n + " IPv4 addr.:",
        measure(run, many, Opening::mixed, "127.0.0.1", false, nullptr));
  print("ClientHello, " + std::to_string(few) + " IPv4 addresses:",
        measure(run, some, Opening::clientHello, "127.0.0.1", false, nullptr));

  Outcome ipv6;
  if (const auto missing = test::IPv6FloodNamespace::missingPrerequisite()) {
    ipv6.failure = "missing " + *missing;
  } else {
    test::IPv6FloodNamespace network("kfb6-", connections, true);
    if (!network.built()) {
      ipv6.failure = network.failure();
    } else {
      test::NetworkNamespaceScope inside(network.name());
      core::IoRuntime deviceRuntime{1};
      ipv6 = measure(run, network.addresses(), Opening::clientHello, "::1", true, &deviceRuntime);
      deviceRuntime.shutdown();
    }
  }
  print("ClientHello, " + n + " IPv6 /64s:", ipv6);
  return 0;
}
