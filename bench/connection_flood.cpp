// Logins of the registered device during floods of connections, each
// reopened the moment the host drops it: silent ones, ones that sent the
// 5-byte header of a TLS record, whole ClientHellos, and silent and
// ClientHello connections mixed; from 2,000 IPv4 addresses (127.1.0.1 on),
// ClientHellos from 250 addresses too, and ClientHellos from one address in
// each of 2,000 IPv6 /64s (in a private network namespace; needs root). And
// handshakes that name the device's identity (as anyone who saw it connect
// can) with a key they do not know, one per source every 10 s, and then
// stall or send their Finished 8 s late: from 2,000 IPv4 addresses and from
// 2,000 addresses of the host's own IPv6 network; beside them, as anchor,
// the same stall naming an identity nobody registered. Then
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
#include "platform/ifaddrs/LocalIPv6Networks.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/interop/ConnectionFlood.hpp"
#include "tests/support/interop/FloodedLogins.hpp"
#include "tests/support/interop/HandshakeFlood.hpp"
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
  explicit Host(bool onOwnIPv6Network) {
    configure = [onOwnIPv6Network](HostModel::Parameters& parameters) {
      parameters.returnFreedMemory = [] { malloc_trim(0); };
      if (onOwnIPv6Network) parameters.localIPv6Networks = [] { return LocalIPv6Networks::current(); };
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
  // Between two handshakes of one source of a naming flood: within the
  // host's six a minute.
  std::chrono::milliseconds namingInterval = 10s;
};

// What presses on the host: connections that open with `opening`, or, when
// the handshakes name someone, handshakes that name the device or an
// identity nobody registered and then stall or finish late and wrong.
struct Flood {
  std::vector<std::string> sources;
  std::string target;
  Opening opening = Opening::silent;
  enum class Naming { nobody, device, unknown } naming = Naming::nobody;
  std::optional<std::chrono::milliseconds> finishAfter;
  // The host counts every address of its own IPv6 networks as a source of its own.
  bool onOwnIPv6Network = false;

  static Flood of(std::vector<std::string> sources, std::string target, Opening opening) {
    Flood flood;
    flood.sources = std::move(sources);
    flood.target = std::move(target);
    flood.opening = opening;
    return flood;
  }
  static Flood named(std::vector<std::string> sources, std::string target, Naming who,
                     std::optional<std::chrono::milliseconds> finishAfter) {
    auto flood = of(std::move(sources), std::move(target), Opening::silent);
    flood.naming = who;
    flood.finishAfter = finishAfter;
    return flood;
  }
};

// Starts the flood and waits until the host is under its full weight: it has
// dropped as many connections as the flood holds, or every source has named
// its identity once.
struct RunningFlood {
  std::unique_ptr<test::ConnectionFlood> connections;
  std::unique_ptr<test::HandshakeFlood> handshakes;

  std::string start(Host& host, const Flood& flood, const Run& run) {
    if (flood.naming == Flood::Naming::nobody) {
      connections = std::make_unique<test::ConnectionFlood>(flood.sources, flood.target, host.port,
                                                            run.connections, flood.opening);
      if (!connections->failure().empty()) return connections->failure();
    } else {
      const auto unknown = core::Uuid::parse("00000000-0000-4000-8000-0000000000AA");
      const auto identity = flood.naming == Flood::Naming::device ? host.device.id : *unknown;
      handshakes = std::make_unique<test::HandshakeFlood>(
          test::HandshakeFlood::Plan{flood.sources, flood.target, host.port, identity.uuidString(),
                                     run.namingInterval, flood.finishAfter});
      if (!handshakes->failure().empty()) return handshakes->failure();
    }
    const auto full = connections ? run.connections : flood.sources.size();
    test::pumpWhileFlooded(
        host, [&] { return pressed() >= full; }, 60s);
    return "";
  }
  // Connections the host dropped and the flood reopened, or identities named.
  std::size_t pressed() const { return connections ? connections->reopened() : handshakes->named(); }
  std::size_t opened() const { return connections ? connections->opened() : handshakes->started(); }
};

Outcome measure(const Run& run, const Flood& flood, bool anyAddress, core::IoRuntime* deviceRuntime) {
  const auto [logins, connections, spacing, namingInterval] = run;
  Outcome outcome;
  Host host(flood.onOwnIPv6Network);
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

  std::optional<RunningFlood> pressing;
  if (!flood.sources.empty()) {
    pressing.emplace();
    outcome.failure = pressing->start(host, flood, run);
    if (!outcome.failure.empty()) return outcome;
  }
  const auto before = pressing ? pressing->pressed() : 0;
  outcome.tally = test::loginsInARow(host, logins, "127.0.0.1", deviceRuntime, kLoginLimit, spacing);
  outcome.residentPeak = residentKiB();
  if (pressing) {
    outcome.opened = pressing->opened();
    outcome.reopenedDuringLogins = pressing->pressed() - before;
  }
  pressing.reset();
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
      "%-40s logins %2d of %2d, %7.1f ms each; right after: %s; flood opened %zu, reopened (or named) %zu "
      "during the logins; sockets %zu before, %zu after; resident %ld KiB before, %ld during, %ld after (%ld "
      "trimmed)\n",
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
  if (smoke) {
    run.spacing = 1s;
    run.namingInterval = 2s;
  }
  const auto connections = run.connections;
  const std::size_t few = smoke ? 25 : 250;
  std::printf(
      "connections reopened as soon as dropped: %zu; logins one after another: %d, %lld s apart, %lld s "
      "each; naming handshakes: one per source every %lld ms\n",
      connections, run.logins, static_cast<long long>(run.spacing.count()),
      static_cast<long long>(kLoginLimit.count()), static_cast<long long>(run.namingInterval.count()));
  const auto many = test::ConnectionFlood::ipv4Block("127.1.0.1", connections);
  const auto some = test::ConnectionFlood::ipv4Block("127.1.0.1", few);
  const std::string n = std::to_string(connections);
  const auto onLoopback = [&](const std::vector<std::string>& sources, Opening opening) {
    return measure(run, Flood::of(sources, "127.0.0.1", opening), false, nullptr);
  };
  const auto naming = [&](Flood::Naming who, std::optional<std::chrono::milliseconds> finishAfter) {
    return measure(run, Flood::named(many, "127.0.0.1", who, finishAfter), false, nullptr);
  };
  const auto late = std::chrono::milliseconds(run.namingInterval * 4 / 5);

  print("anchor, no flood:", measure(run, Flood(), false, nullptr));
  print("silent, " + n + " IPv4 addresses:", onLoopback(many, Opening::silent));
  print("record header, " + n + " IPv4 addresses:", onLoopback(many, Opening::recordHeader));
  print("ClientHello, " + n + " IPv4 addresses:", onLoopback(many, Opening::clientHello));
  print("silent + ClientHello, " + n + " IPv4 addr.:", onLoopback(many, Opening::mixed));
  print("ClientHello, " + std::to_string(few) + " IPv4 addresses:", onLoopback(some, Opening::clientHello));
  print("anchor, unknown identity, stall, " + n + " IPv4:", naming(Flood::Naming::unknown, std::nullopt));
  print("device named, wrong Finished at once, " + n + ":", naming(Flood::Naming::device, 0ms));
  print("device named, stall, " + n + " IPv4:", naming(Flood::Naming::device, std::nullopt));
  print("device named, late wrong Finished, " + n + " IPv4:", naming(Flood::Naming::device, late));

  // In a private network namespace: from one address in each of many /64s,
  // and from many addresses of one /64 that is the host's own network.
  const auto inIPv6Network = [&](const std::string& tag, bool spread, const Flood& flood) {
    Outcome outcome;
    if (const auto missing = test::IPv6FloodNamespace::missingPrerequisite()) {
      outcome.failure = "missing " + *missing;
      return outcome;
    }
    test::IPv6FloodNamespace network(tag, connections, spread);
    if (!network.built()) {
      outcome.failure = network.failure();
      return outcome;
    }
    test::NetworkNamespaceScope inside(network.name());
    core::IoRuntime deviceRuntime{1};
    auto placed = flood;
    placed.sources = network.addresses();
    outcome = measure(run, placed, true, &deviceRuntime);
    deviceRuntime.shutdown();
    return outcome;
  };
  print("ClientHello, " + n + " IPv6 /64s:",
        inIPv6Network("kfb6-", true, Flood::of({}, "::1", Opening::clientHello)));
  auto ownNetwork = Flood::named({}, "::1", Flood::Naming::device, std::nullopt);
  ownNetwork.onOwnIPv6Network = true;
  print("device named, stall, " + n + " addr. of own /64:", inIPv6Network("kfn6-", false, ownNetwork));
  ownNetwork.finishAfter = late;
  print("device named, late wrong Fin., own /64:", inIPv6Network("kfn6-", false, ownNetwork));
  return 0;
}
