// A flood of TCP connections from many addresses while the main thread is busy
// (as during a keyring call): connections the host has not yet judged are
// capped and the excess is closed before any TLS work, so descriptors and
// memory stay bounded, and the registered device still logs in afterwards.
//
// And a flood that never lets up: silent connections from 2,000 IPv4
// addresses, or from addresses of one IPv6 /64, each reopened the moment the
// host drops it, while the device logs in again and again. Or handshakes
// that name the device's identity, seen on the network, and never prove it.
// Through each, a device outside keeps its place on the direct UDP channel.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/channel/SecureChannelListener.hpp"
#include "host/session/PeerSlots.hpp"
#include "platform/ifaddrs/LocalIPv6Networks.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/ConnectionFlood.hpp"
#include "tests/support/interop/FloodedLogins.hpp"
#include "tests/support/interop/HandshakeFlood.hpp"
#include "tests/support/interop/IPv6FloodNamespace.hpp"
#include "tests/support/interop/LoopbackHost.hpp"
#include "tests/support/interop/OwnProcessUsage.hpp"
#include "tests/support/interop/PeerProcess.hpp"
#include "tests/support/interop/RouterNamespaces.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

using test::openSockets;
using test::residentKiB;

// 2,000 connections, eight from each of 250 loopback addresses, opened as fast
// as the kernel takes them and held open without a byte sent.
constexpr const char* kFlood = R"(
import socket, sys
port = int(sys.argv[1])
held = []
for a in range(250):
    for i in range(8):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.%d.%d" % (2 + a // 250, 1 + a % 250), 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        held.append(s)
print("opened", len(held), flush=True)
sys.stdin.read()
)";

struct HostConnectionFloodInterop : ::testing::Test, test::LoopbackHost {
  void SetUp() override {
    if (std::system("python3 --version >/dev/null 2>&1") != 0) {
      if (std::getenv("CI")) FAIL() << "python3 is not installed";
      GTEST_SKIP() << "python3 is not installed";
    }
    ASSERT_TRUE(launch());
  }
  void TearDown() override { shutDown(); }
};

TEST_F(HostConnectionFloodInterop, AFloodWhileTheMainThreadIsBusyStaysBoundedAndTheDeviceGetsIn) {
  // Warm up: one login, so that what the first channel allocates once is not counted.
  auto& warm = startLogin(port, device);
  ASSERT_TRUE(pumpUntil([&] { return warm.loggedIn() || warm.closed(); }));
  ASSERT_TRUE(warm.loggedIn());
  ASSERT_TRUE(hangUp(warm));
  ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); }));
  pumpUntil([] { return false; }, 50ms);
  const std::size_t socketsBefore = openSockets();
  const long residentBefore = residentKiB();

  test::PeerProcess flood({"python3", "-c", kFlood, std::to_string(port)});
  ASSERT_TRUE(flood.started());
  // The main queue is held while the whole flood comes in, and for a second at
  // least: nothing is judged meanwhile.
  const auto heldFrom = std::chrono::steady_clock::now();
  std::size_t peakSockets = 0;
  long peakResident = 0;
  bool allOpened = false;
  for (;;) {
    peakSockets = std::max(peakSockets, openSockets());
    peakResident = std::max(peakResident, residentKiB());
    const auto held = std::chrono::steady_clock::now() - heldFrom;
    allOpened = flood.output().find("opened 2000") != std::string::npos;
    if ((allOpened && held >= 1s) || held > 30s) break;
    std::this_thread::sleep_for(20ms);
  }
  const double heldSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - heldFrom).count();
  // Then it runs again and judges what waited. Connections closed after their
  // handshake began linger up to a second for a peer that never reads.
  pumpUntil([] { return false; }, 1500ms);
  peakSockets = std::max(peakSockets, openSockets());
  peakResident = std::max(peakResident, residentKiB());
  const std::size_t socketsAfter = openSockets();

  const std::size_t cap = core::SecureChannelListener::maximumUnjudgedConnections;
  std::printf(
      "flood: all opened %s, main queue held %.1f s; host sockets %zu before, %zu at most, %zu after judging "
      "(cap %zu);"
      " resident %ld KiB before, %ld KiB at most (+%ld KiB)\n",
      allOpened ? "yes" : "no", heldSeconds, socketsBefore, peakSockets, socketsAfter, cap, residentBefore,
      peakResident, peakResident - residentBefore);
  EXPECT_TRUE(allOpened) << flood.output();
  // Admitted to the handshake pool: two from each of the 250 addresses; and
  // waiting to be judged: at most the cap, and a few closing ones besides.
  const std::size_t admitted = std::min<std::size_t>(PeerSlots::maximumHandshakes, 2 * 250);
  EXPECT_LE(peakSockets, socketsBefore + cap + admitted + 8);
  EXPECT_LE(socketsAfter, socketsBefore + admitted + 8);
  // Each waiting or admitted connection holds its TLS state, under 96 KiB.
  EXPECT_LT(peakResident - residentBefore, static_cast<long>((cap + admitted) * 96)) << "KiB";

  // The device, with the flood still connected, gets in.
  auto& attempt = startLogin(port, device);
  ASSERT_TRUE(pumpUntil([&] { return attempt.loggedIn() || attempt.closed(); }));
  EXPECT_TRUE(attempt.loggedIn()) << attempt.recorder.closeReason.value_or("");
  flood.closeInput();
  flood.waitExit(2000);
}

// 2,000 silent connections, the number the host was shut out by.
constexpr std::size_t floodConnections = 2000;
// Ten tries, 11 s apart; at least nine of them must get in: a full pool
// sheds at random, so one unlucky try in ten is within the bar.
constexpr int loginsDuringFlood = 10;

struct HostUnrelentingFloodInterop : ::testing::Test, test::LoopbackHost {
  void TearDown() override {
    flood.reset();
    handshakes.reset();
    shutDown();
    deviceRuntime.reset();
    inside.reset();
    network.reset();
  }

  // Starts the flood and waits until the host has dropped as many of its
  // connections as there are, so that the host is under the flood's full
  // weight when the device comes.
  void startFlood(std::vector<std::string> sources, const std::string& target,
                  test::ConnectionFlood::Opening opening = test::ConnectionFlood::Opening::silent) {
    flood =
        std::make_unique<test::ConnectionFlood>(std::move(sources), target, port, floodConnections, opening);
    ASSERT_EQ(flood->failure(), "");
    ASSERT_TRUE(test::pumpWhileFlooded(
        *this, [&] { return flood->reopened() >= floodConnections; }, 60s))
        << flood->opened() << " opened, " << flood->reopened() << " reopened";
  }

  // Handshakes from every source that name the registered device and never
  // prove its key, one per source every 10 s; waits until every source has
  // started one, the host's pool full of them.
  void startNamingFlood(std::vector<std::string> sources, const std::string& target,
                        std::optional<std::chrono::milliseconds> finishAfter = std::nullopt) {
    const auto count = sources.size();
    handshakes = std::make_unique<test::HandshakeFlood>(test::HandshakeFlood::Plan{
        std::move(sources), target, port, device.id.uuidString(), 10s, finishAfter});
    ASSERT_EQ(handshakes->failure(), "");
    ASSERT_TRUE(test::pumpWhileFlooded(
        *this, [&] { return handshakes->named() >= count; }, 60s))
        << handshakes->started() << " started, " << handshakes->named() << " named";
  }

  // A network namespace of the test's own with `count` IPv6 addresses of one
  // /64 (or each of its own /64 when spread); under CI a missing tool fails.
  void buildIPv6Network(const std::string& tag, std::size_t count, bool spread = false) {
    if (const auto missing = test::IPv6FloodNamespace::missingPrerequisite()) {
      if (std::getenv("CI")) FAIL() << "missing " << *missing;
      GTEST_SKIP() << "missing " << *missing;
    }
    network = std::make_unique<test::IPv6FloodNamespace>(tag, count, spread);
    ASSERT_TRUE(network->built()) << network->failure();
  }

  // Host, device and flood all live in the namespace: the listener takes
  // every address there, IPv4 and IPv6.
  void enterIPv6Network() {
    inside = std::make_unique<test::NetworkNamespaceScope>(network->name());
    ASSERT_TRUE(inside->entered());
    deviceRuntime = std::make_unique<core::IoRuntime>(1);
    loopbackOnly = false;
  }

  void expectLogins(const std::string& address = "127.0.0.1", core::IoRuntime* deviceRuntime = nullptr) {
    const auto pressed = [&] { return flood ? flood->reopened() : handshakes->named(); };
    const auto before = pressed();
    const auto tally = test::loginsInARow(*this, loginsDuringFlood, address, deviceRuntime);
    // The flood went on all along.
    EXPECT_GT(pressed(), before);
    EXPECT_GE(tally.loggedIn, tally.attempts - 1)
        << pressed() - before << " flood connections meanwhile; " << ::testing::PrintToString(tally.failures);
  }

  // Devices outside that meet the host over the direct UDP channel, their
  // ends answering this late after the host's end is handed over, as
  // punching and a long round trip would have them; two devices for each,
  // taking turns, so that each logs in every 11 s, within its six a minute.
  static constexpr std::array<std::chrono::milliseconds, 3> directLateness{0ms, 500ms, 1500ms};
  static constexpr auto roundSpacing = 5500ms;

  void registerDirectDevices() {
    for (std::size_t i = 0; i < 2 * directLateness.size(); ++i)
      moreDevices.push_back(
          test::testDevice(static_cast<std::uint8_t>(0x70 + i), "Device " + std::to_string(i)));
  }

  struct DirectRounds {
    std::array<test::LoginTally, directLateness.size()> direct;
    // The anchor beside them: the registered device over TCP, every other round.
    test::LoginTally tcp;
  };

  // Rounds `roundSpacing` apart: one login over the direct channel for each
  // lateness, by the device of its pair whose turn it is, then every other
  // round one over TCP. `turn` goes on from one call to the next.
  DirectRounds directRounds(int rounds, int& turn) {
    DirectRounds tallies;
    std::optional<std::chrono::steady_clock::time_point> previous;
    for (int round = 0; round < rounds; ++round, ++turn) {
      if (previous) {
        const auto next = *previous + roundSpacing;
        test::pumpWhileFlooded(
            *this, [&] { return std::chrono::steady_clock::now() >= next; }, roundSpacing);
      }
      previous = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < directLateness.size(); ++i)
        test::directLogin(*this, moreDevices[2 * i + turn % 2], directLateness[i], tallies.direct[i]);
      if (turn % 2 == 0) {
        const auto began = std::chrono::steady_clock::now();
        test::finishLogin(*this, startLogin(port, device), began, 20s, tallies.tcp);
      }
    }
    return tallies;
  }

  static void print(const char* what, const DirectRounds& tallies) {
    const auto line = [](const test::LoginTally& tally) {
      const double ms = tally.loggedIn ? 1000 * tally.loginTime.count() / tally.loggedIn : 0.0;
      return std::to_string(tally.loggedIn) + "/" + std::to_string(tally.attempts) + " (" +
             std::to_string(static_cast<int>(ms)) + " ms, " + std::to_string(tally.dropped) + " dropped)";
    };
    std::string text = std::string(what) + ":";
    for (std::size_t i = 0; i < directLateness.size(); ++i)
      text += " direct, " + std::to_string(directLateness[i].count()) + " ms late " +
              line(tallies.direct[i]) + ";";
    std::printf("%s TCP (anchor) %s\n", text.c_str(), line(tallies.tcp).c_str());
  }

  // Direct logins without a flood (the anchor), then through the flood that
  // `startPressing` starts; nearly every one gets in either way, however
  // late the device's end answers.
  void expectDirectLoginsKeepTheirPlace(const std::function<void()>& startPressing) {
    registerDirectDevices();
    ASSERT_TRUE(launch());
    int turn = 0;
    const auto calm = directRounds(2, turn);
    print("no flood", calm);
    for (const auto& tally : calm.direct) EXPECT_EQ(tally.loggedIn, tally.attempts);
    EXPECT_EQ(calm.tcp.loggedIn, calm.tcp.attempts);

    ASSERT_NO_FATAL_FAILURE(startPressing());
    const auto pressed = [&] { return flood ? flood->reopened() : handshakes->named(); };
    const auto before = pressed();
    const auto flooded = directRounds(20, turn);
    print("flood", flooded);
    EXPECT_GT(pressed(), before) << "the flood went on all along";
    // A channel tied to a registered device is never shed for a newcomer:
    // the host lets go of none before it gets in, and one login in twenty
    // at most misses for any other reason.
    for (std::size_t i = 0; i < directLateness.size(); ++i) {
      const auto& tally = flooded.direct[i];
      EXPECT_EQ(tally.dropped, 0) << directLateness[i].count() << " ms late; "
                                  << ::testing::PrintToString(tally.failures);
      EXPECT_GE(tally.loggedIn, tally.attempts - 1)
          << directLateness[i].count() << " ms late; " << ::testing::PrintToString(tally.failures);
    }
    EXPECT_GE(flooded.tcp.loggedIn, flooded.tcp.attempts - 1)
        << ::testing::PrintToString(flooded.tcp.failures);
  }

  std::unique_ptr<test::ConnectionFlood> flood;
  std::unique_ptr<test::HandshakeFlood> handshakes;
  // For the IPv6 flood: the namespace, this thread inside it, and the
  // device's runtime started there.
  std::unique_ptr<test::IPv6FloodNamespace> network;
  std::unique_ptr<test::NetworkNamespaceScope> inside;
  std::unique_ptr<core::IoRuntime> deviceRuntime;
};

TEST_F(HostUnrelentingFloodInterop, TheDeviceLogsInThroughSilentConnectionsFromTwoThousandAddresses) {
  ASSERT_TRUE(launch());
  // 127.1.0.1 to 127.1.7.208: every one a source of its own to the host.
  startFlood(test::ConnectionFlood::ipv4Block("127.1.0.1", floodConnections), "127.0.0.1");
  expectLogins();
}

// Connections that send bytes buy no better place than silent ones: a
// record header or a whole ClientHello from every address, and the device
// still gets in, each time.
TEST_F(HostUnrelentingFloodInterop, TheDeviceLogsInThroughRecordHeadersFromTwoThousandAddresses) {
  ASSERT_TRUE(launch());
  startFlood(test::ConnectionFlood::ipv4Block("127.1.0.1", floodConnections), "127.0.0.1",
             test::ConnectionFlood::Opening::recordHeader);
  expectLogins();
}

TEST_F(HostUnrelentingFloodInterop, TheDeviceLogsInThroughClientHellosFromTwoThousandAddresses) {
  ASSERT_TRUE(launch());
  startFlood(test::ConnectionFlood::ipv4Block("127.1.0.1", floodConnections), "127.0.0.1",
             test::ConnectionFlood::Opening::clientHello);
  expectLogins();
}

TEST_F(HostUnrelentingFloodInterop, TheDeviceLogsInThroughClientHellosFromTwoThousandIPv6Slash64s) {
  buildIPv6Network("kfc6-", floodConnections, true);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(enterIPv6Network());
  ASSERT_TRUE(launch());
  startFlood(network->addresses(), "::1", test::ConnectionFlood::Opening::clientHello);
  expectLogins("127.0.0.1", deviceRuntime.get());
}

TEST_F(HostUnrelentingFloodInterop, TheDeviceLogsInThroughSilentConnectionsFromOneIPv6Slash64) {
  buildIPv6Network("kfl6-", 250);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(enterIPv6Network());
  ASSERT_TRUE(launch());
  // Eight connections from each of 250 addresses of the /64.
  startFlood(network->addresses(), "::1");
  expectLogins("127.0.0.1", deviceRuntime.get());
}

// The device's identity travels in the clear in every handshake, so anyone
// who once saw it connect can name it: naming it earns no place in the
// handshake pool that a flood could hold until its handshakes time out.
TEST_F(HostUnrelentingFloodInterop,
       TheDeviceLogsInThroughHandshakesThatNameItAndStallFromTwoThousandAddresses) {
  ASSERT_TRUE(launch());
  startNamingFlood(test::ConnectionFlood::ipv4Block("127.1.0.1", floodConnections), "127.0.0.1");
  expectLogins();
}

// The same from one machine on the owner's own IPv6 network, where every
// address counts as a source of its own, each handshake sending a Finished
// made with a wrong key 8 s after it began.
TEST_F(HostUnrelentingFloodInterop,
       TheDeviceLogsInThroughLateWrongFinishesThatNameItFromTheHostsOwnIPv6Network) {
  buildIPv6Network("knm6-", floodConnections);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(enterIPv6Network());
  configure = [](HostModel::Parameters& parameters) {
    parameters.localIPv6Networks = [] { return LocalIPv6Networks::current(); };
  };
  ASSERT_TRUE(launch());
  startNamingFlood(network->addresses(), "::1", 8s);
  expectLogins("127.0.0.1", deviceRuntime.get());
  EXPECT_GT(handshakes->finished(), 0u);
}

// A device outside meets the host through signaling and reaches it over the
// direct UDP channel, handed to the host before its punching and handshake,
// which take as long as the round trip across the internet: it waits in the
// handshake pool while the flood's newcomers shed at random, and must not be
// among those shed, however late its end answers.
TEST_F(HostUnrelentingFloodInterop, ADirectChannelKeepsItsPlaceThroughClientHellosFromTwoThousandAddresses) {
  expectDirectLoginsKeepTheirPlace([&] {
    startFlood(test::ConnectionFlood::ipv4Block("127.1.0.1", floodConnections), "127.0.0.1",
               test::ConnectionFlood::Opening::clientHello);
  });
}

TEST_F(HostUnrelentingFloodInterop, ADirectChannelKeepsItsPlaceThroughHandshakesThatNameTheDeviceAndStall) {
  expectDirectLoginsKeepTheirPlace([&] {
    startNamingFlood(test::ConnectionFlood::ipv4Block("127.1.0.1", floodConnections), "127.0.0.1");
  });
}

// The owner's devices on the host's own IPv6 network: the host reads its
// interfaces' networks, and three devices of that /64 (each reaching the host
// from its own address) log in one after another, three times over, with no
// time between; three devices of a /64 the host is not on are one source and
// get the six admissions a minute of one.
TEST_F(HostUnrelentingFloodInterop, DevicesOnTheHostsOwnIPv6NetworkLogInOneAfterAnotherAndAgain) {
  buildIPv6Network("khn6-", 3);
  if (IsSkipped() || HasFatalFailure()) return;
  // Addresses whose /64 is none of the host's networks: single addresses.
  const std::vector<std::string> foreign = {"fd00:99:1:1::1", "fd00:99:1:1::2", "fd00:99:1:1::3"};
  for (const auto& address : foreign) {
    ASSERT_EQ(
        std::system(("ip -n " + network->name() + " address add " + address + "/128 dev f0 nodad").c_str()),
        0);
  }
  ASSERT_NO_FATAL_FAILURE(enterIPv6Network());
  for (std::uint8_t i = 2; i <= 3; ++i) {
    auto other = device;
    other.id = *core::Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5" + std::to_string(i));
    other.name = "Device " + std::to_string(i);
    moreDevices.push_back(other);
  }
  configure = [](HostModel::Parameters& parameters) {
    parameters.localIPv6Networks = [] { return LocalIPv6Networks::current(); };
  };
  ASSERT_TRUE(launch());
  const auto roundsOfThree = [&](const std::vector<std::string>& addresses) {
    std::vector<core::TrustedDevice> devices = moreDevices;
    devices.insert(devices.begin(), device);
    int loggedIn = 0;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        auto& attempt = startLogin(port, devices[i], addresses[i], deviceRuntime.get());
        pumpUntil([&] { return attempt.loggedIn() || attempt.closed(); });
        if (attempt.loggedIn()) ++loggedIn;
        EXPECT_TRUE(hangUp(attempt));
      }
    }
    return loggedIn;
  };
  EXPECT_EQ(roundsOfThree(network->addresses()), 9);
  EXPECT_EQ(roundsOfThree(foreign), 6);
}

}  // namespace
}  // namespace kestrune
