// The Avahi advertiser against a real avahi-daemon. The daemon and its system
// bus run in a network and mount namespace of this test process: only the
// loopback interface, and a private /run so the real system's daemons are
// neither seen nor disturbed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/Uuid.hpp"
#include "platform/avahi/AvahiServiceAdvertiser.hpp"
#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// browse() spells the same type out in its command line, so the two must change together.
constexpr const char* serviceType = "_kestrune._tcp";

// The listen path must match the socket that SetUp waits for and exports in
// DBUS_SYSTEM_BUS_ADDRESS. The policy lets any user own any name, which avahi-daemon needs in
// order to claim its own.
constexpr const char* busConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// The daemon is tied to loopback, the one interface brought up in the namespace, and D-Bus is on
// because clients reach it that way.
constexpr const char* avahiConfig = R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

// command -v is built into the shell, so it needs sh around it.
bool onPath(const std::string& program) {
  return ChildProcess::run({"sh", "-c", "command -v " + program + " >/dev/null"}, 5s) == 0;
}

template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. The limit is not strict: a slow condition such as browse() can run past it.
  return condition();
}

// avahi-browse -p writes unusual characters of a name as \DDD (decimal).
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An example: kr\032\0352 becomes "kr #2", as 32 is a space and 35 the number sign, and the
    // final 2 is an ordinary character. A backslash without a digit behind it is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      // stoi reads base 10 by default, so the leading zero of 032 does not make it octal.
      text += static_cast<char>(std::stoi(field.substr(i + 1, 3)));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

struct Resolved {
  std::string name;
  std::string port;
};

// What avahi-browse resolves for the service type, as parsable lines.
std::vector<Resolved> browse() {
  std::vector<Resolved> found;
  // -r resolves each service, -p gives parsable lines and -t ends the tool once the current list
  // is printed. Without -t it would go on watching until the timeout.
  FILE* pipe = popen("timeout 5 avahi-browse -rpt _kestrune._tcp 2>/dev/null", "r");
  if (!pipe) return found;
  std::array<char, 1024> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe)) {
    std::string line(buffer.data());
    // Lines that start with = are resolved services; others merely report that one appeared and
    // carry no port.
    if (!line.starts_with("=;")) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t at; (at = line.find(';', start)) != std::string::npos; start = at + 1) {
      fields.push_back(line.substr(start, at - start));
    }
    fields.push_back(line.substr(start));
    // =;interface;protocol;name;type;domain;host;address;port;txt
    if (fields.size() >= 9 && fields[4] == serviceType) found.push_back({unescaped(fields[3]), fields[8]});
  }
  pclose(pipe);
  return found;
}

// Runs a fresh browse on each call, so polling it through waitUntil sees changes.
bool lists(const std::string& name, std::uint16_t port) {
  const auto found = browse();
  return std::any_of(found.begin(), found.end(), [&](const Resolved& entry) {
    return entry.name == name && entry.port == std::to_string(port);
  });
}

// A random name per test keeps one test's service from being mistaken for another's.
std::string lowercaseHostInstance() {
  auto text = core::Uuid::random()->uuidString();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "kr-" + text;
}

class AvahiAdvertiserInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace and /run";
    for (const char* program : {"dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish", "ip"}) {
      // The checks for root and tools come before unshare, so a skipped test leaves the process in
      // its original namespaces.
      if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    // Once per test process: ctest runs every test in a process of its own.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot create namespaces here";
    // Must come before the tmpfs mount: while mounts are still shared, a new one over /run would
    // spread to the real system and hide its sockets.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    // A new network namespace starts with loopback down. Multicast has to be switched on as well,
    // since mDNS is sent by multicast.
    ASSERT_EQ(ChildProcess::run({"ip", "link", "set", "lo", "up", "multicast", "on"}, 5s), 0);

    directory_ = std::filesystem::temp_directory_path() / ("avahi-interop-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    std::filesystem::create_directories("/run/dbus");
    std::ofstream(directory_ / "bus.conf") << busConfig;
    std::ofstream(directory_ / "avahi.conf") << avahiConfig;

    // --nofork keeps the bus as our direct child, so that it can be stopped through bus_.
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + (directory_ / "bus.conf").string(), "--nofork", "--nopidfile"});
    ASSERT_TRUE(waitUntil([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); }, 5s))
        << "the private system bus did not start";
    // Set before the daemon and the advertiser start, so that both this process and its children
    // use the private bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"avahi-daemon", "-f", (directory_ / "avahi.conf").string(), "--no-drop-root",
                                 "--no-chroot", "--no-rlimits"});
    // The socket file alone does not show that the daemon answers, so a complete browse must
    // succeed too.
    ASSERT_TRUE(waitUntil(
        [] {
          return ChildProcess::run({"avahi-browse", "-at", "-p"}, 3s, {}) == 0 &&
                 std::filesystem::exists("/run/avahi-daemon/socket");
        },
        10s))
        << "avahi-daemon did not come up";
  }

  // GoogleTest calls this after a skipped SetUp too, when the pointers and the path may still be
  // empty. The daemon goes first because it is a client of the bus.
  void TearDown() override {
    daemon_.reset();
    bus_.reset();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  std::filesystem::path directory_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(AvahiAdvertiserInterop, BrowsingListsTheInstanceOnItsPortUntilItIsWithdrawn) {
  const auto name = lowercaseHostInstance();
  AvahiServiceAdvertiser advertiser;
  auto advertisement = advertiser.advertise(name, serviceType, 52781);
  ASSERT_TRUE(advertisement);
  // Registration completes in the background, so the name is waited for before the outside view is
  // checked.
  ASSERT_TRUE(waitUntil([&] { return advertisement->instanceName() == name; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return lists(name, 52781); }, 15s)) << "avahi-browse does not list " << name;

  // Destroying the advertisement is what withdraws the service; the advertiser itself stays alive.
  advertisement.reset();
  EXPECT_TRUE(waitUntil([&] { return browse().empty(); }, 15s)) << "the service is still listed";
}

TEST_F(AvahiAdvertiserInterop, ACollidingNameTakesTheAlternativeName) {
  const auto name = lowercaseHostInstance();
  // Another program holds the name first.
  ChildProcess holder({"avahi-publish", "-s", name, serviceType, "4000"});
  // The other program must be visible first, or it would be open which of the two gets the plain
  // name.
  ASSERT_TRUE(waitUntil([&] { return lists(name, 4000); }, 15s)) << "avahi-publish did not publish";

  AvahiServiceAdvertiser advertiser;
  auto advertisement = advertiser.advertise(name, serviceType, 52781);
  ASSERT_TRUE(advertisement);
  // Avahi forms its alternative by adding " #2" to a name that has no number yet.
  const auto alternative = name + " #2";
  EXPECT_TRUE(waitUntil([&] { return advertisement->instanceName() == alternative; }, 10s))
      << "announced as '" << advertisement->instanceName() << "'";
  EXPECT_TRUE(waitUntil([&] { return lists(alternative, 52781); }, 15s));
  // The first holder must keep its name and port, so the collision moved our service and not the
  // other one.
  EXPECT_TRUE(lists(name, 4000));
}

TEST_F(AvahiAdvertiserInterop, ADaemonThatStartsLaterStillGetsTheService) {
  // Stops the daemon that SetUp started but leaves the bus running, so the advertiser finds a bus
  // with no Avahi on it.
  daemon_.reset();
  ASSERT_TRUE(waitUntil([] { return !std::filesystem::exists("/run/avahi-daemon/socket"); }, 5s));
  const auto name = lowercaseHostInstance();
  AvahiServiceAdvertiser advertiser;
  auto advertisement = advertiser.advertise(name, serviceType, 52781);
  ASSERT_TRUE(advertisement);
  // Advertising succeeds without a daemon, and the empty name shows that nothing has been
  // registered yet.
  EXPECT_EQ(advertisement->instanceName(), "");

  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"avahi-daemon", "-f", (directory_ / "avahi.conf").string(), "--no-drop-root",
                               "--no-chroot", "--no-rlimits"});
  // No second call to advertise: the existing advertisement has to notice the new daemon by itself
  // and register there.
  EXPECT_TRUE(waitUntil([&] { return lists(name, 52781); }, 20s));
  EXPECT_EQ(advertisement->instanceName(), name);
}

}  // namespace
}  // namespace kestrune
