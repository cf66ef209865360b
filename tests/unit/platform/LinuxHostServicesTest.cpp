// The Linux host services' own logic: reading machine-info and the route
// table, ordering addresses, the autostart entry and the event relay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/AtomicFile.hpp"
#include "platform/SystemEventRelay.hpp"
#include "platform/ifaddrs/LocalIPv4Addresses.hpp"
#include "platform/logind/LogindSessionEvents.hpp"
#include "platform/logind/LogindSleepInhibitor.hpp"
#include "platform/machineinfo/MachineInfoComputerName.hpp"
#include "platform/xdg/XdgAutostartLoginItem.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

// A scratch directory that lives exactly as long as this object. Tests declare it ahead of
// whatever uses a path inside it, so the directory outlasts those objects.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // several folders within one process apart.
    path_ = std::filesystem::temp_directory_path() /
            ("linux-services-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(MachineInfoComputerName, ReadsThePrettyHostnameAsSystemdWritesIt) {
  struct Case {
    const char* contents;
    std::optional<std::string> expected;
  };
  // The second entry reaches the parser as "Jin's Desk \"2\"" with its outer quotes and
  // backslashes, and both must be gone from the result. A repeated key takes its last value, an
  // unquoted value may not contain a space, and a blank value counts as no name at all.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"ICON_NAME=computer\nPRETTY_HOSTNAME=\"Jin's Desk \\\"2\\\"\"\nCHASSIS=desktop\n", "Jin's Desk \"2\""},
      {"PRETTY_HOSTNAME='작업실 컴퓨터'\n", "작업실 컴퓨터"},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"  PRETTY_HOSTNAME=Spaced  \r\n", "Spaced"},
      {"CHASSIS=laptop\n", std::nullopt},
      {"PRETTY_HOSTNAME=\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"   \"\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"unterminated\n", std::nullopt},
      {"PRETTY_HOSTNAME=two words\n", std::nullopt},
      {"#PRETTY_HOSTNAME=comment\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(MachineInfoComputerName::prettyHostname(entry.contents), entry.expected) << entry.contents;
  }
  // One byte over the limit gives no name, rather than a name cut short.
  const std::string huge =
      "PRETTY_HOSTNAME=" + std::string(MachineInfoComputerName::maximumValueBytes + 1, 'x');
  EXPECT_EQ(MachineInfoComputerName::prettyHostname(huge), std::nullopt);
}

TEST(MachineInfoComputerName, FallsBackToTheHostNameWithoutAPrettyOne) {
  TemporaryFolder folder;
  char host[256] = {};
  // The length passed is one short of the buffer, so the last zero byte stays in place and ends
  // the string even if the call fills everything before it.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

  // A missing file and a file without the key must lead to the same fallback. Each check builds a
  // new object, so nothing here depends on when an existing one reads its file again.
  EXPECT_EQ(MachineInfoComputerName(folder.path() / "missing").current(), std::string(host));
  ASSERT_TRUE(AtomicFile::write(folder.path() / "machine-info", "CHASSIS=desktop\n"));
  EXPECT_EQ(MachineInfoComputerName(folder.path() / "machine-info").current(), std::string(host));
  ASSERT_TRUE(AtomicFile::write(folder.path() / "machine-info", "PRETTY_HOSTNAME=\"Living Room\"\n"));
  EXPECT_EQ(MachineInfoComputerName(folder.path() / "machine-info").current(), "Living Room");
  // The file is bytes in no promised encoding: what is not UTF-8 is replaced.
  ASSERT_TRUE(AtomicFile::write(folder.path() / "machine-info", "PRETTY_HOSTNAME=\"Den \xC3\x28\xFF\"\n"));
  // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it, so only 0xC3
  // is replaced and the parenthesis survives. 0xFF never occurs in UTF-8 and gets a replacement
  // character of its own.
  EXPECT_EQ(MachineInfoComputerName(folder.path() / "machine-info").current(),
            "Den \xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST(LocalIPv4Addresses, FindsTheDefaultRouteWithTheLowestMetric) {
  const char* header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string rows;
    std::optional<std::string> expected;
  };
  // A row is a default route when its destination is all zeros. Flags 0003 mean up (1) plus
  // gateway (2), while 0002 lacks the up bit. In the second entry eth1 wins with metric 100 over
  // 600 although it is listed later, so row order does not decide.
  const Case cases[] = {
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t010010AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth1"},
      // A default route that is down, and a network route: neither counts.
      {"eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       std::nullopt},
      {"garbage line\n", std::nullopt},
      {"eth0\tZZ\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& entry : cases) {
    // The header goes in front of every entry, so the empty one stands for a table that has a
    // header and no routes.
    EXPECT_EQ(LocalIPv4Addresses::defaultRouteInterface(header + entry.rows), entry.expected) << entry.rows;
  }
}

TEST(LocalIPv4Addresses, PutsTheDefaultRouteInterfaceFirstAndSkipsLoopbackDownAndDuplicates) {
  // The two flags are "up" and "loopback", in that order. eth1 is down, and docker0 and br0 share
  // one address, which may appear only once in the result.
  const std::vector<LocalIPv4Addresses::Interface> interfaces = {
      {"lo", "127.0.0.1", true, true},        {"docker0", "172.17.0.1", true, false},
      {"wlan0", "192.168.1.20", true, false}, {"eth1", "10.0.0.5", false, false},
      {"wlan0", "192.168.1.21", true, false}, {"br0", "172.17.0.1", true, false},
  };
  // Both wlan0 addresses move to the front in their listed order, and the remaining ones follow in
  // theirs.
  EXPECT_EQ(LocalIPv4Addresses::ordered(interfaces, "wlan0"),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.21", "172.17.0.1"}));
  EXPECT_EQ(LocalIPv4Addresses::ordered(interfaces, std::nullopt),
            (std::vector<std::string>{"172.17.0.1", "192.168.1.20", "192.168.1.21"}));
  // The preferred interface is down, so it adds nothing and the order is the same as with no
  // default route.
  EXPECT_EQ(LocalIPv4Addresses::ordered(interfaces, "eth1"),
            (std::vector<std::string>{"172.17.0.1", "192.168.1.20", "192.168.1.21"}));
  // Being named as the default route does not bring a loopback address back in.
  EXPECT_TRUE(LocalIPv4Addresses::ordered({{"lo", "127.0.0.1", true, true}}, "lo").empty());
}

TEST(XdgAutostartLoginItem, RegistersReportsAndUnregistersTheEntry) {
  TemporaryFolder folder;
  // The "autostart" folder is not created here, so enabling the item has to create it before
  // writing the entry.
  const auto entry = folder.path() / "autostart" / "com.example.test.desktop";
  XdgAutostartLoginItem item(entry, "Kestrune", {"/opt/Kestrune Host/kestrune-host"});
  EXPECT_FALSE(item.isEnabled());
  EXPECT_EQ(item.setEnabled(false), std::nullopt) << "removing an absent entry is not a failure";

  ASSERT_EQ(item.setEnabled(true), std::nullopt);
  EXPECT_TRUE(item.isEnabled());
  // std::get throws if the read gave its other alternative, so a failed read fails the test here
  // instead of passing an empty text on.
  const auto text = std::get<std::string>(AtomicFile::read(entry, 4096));
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  // The program path contains a space and must be quoted as one argument. The newlines on both
  // sides make this match the whole line, not part of a longer one.
  EXPECT_NE(text.find("\nExec=\"/opt/Kestrune Host/kestrune-host\"\n"), std::string::npos);

  // Disabling deletes the entry; it does not leave a file behind that is marked as off.
  ASSERT_EQ(item.setEnabled(false), std::nullopt);
  EXPECT_FALSE(item.isEnabled());
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(XdgAutostartLoginItem, AnEntryTheDesktopSwitchedOffCountsAsDisabled) {
  TemporaryFolder folder;
  const auto entry = folder.path() / "kestrune.desktop";
  XdgAutostartLoginItem item(entry, "Kestrune", {"/usr/bin/kestrune-host"});
  // Either key is enough by itself to switch the entry off, even though the file exists and has an
  // Exec line.
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    ASSERT_TRUE(
        AtomicFile::write(entry, std::string("[Desktop Entry]\nType=Application\nExec=x\n") + line + "\n"));
    EXPECT_FALSE(item.isEnabled()) << line;
  }
  // The same keys in another group say nothing about the entry.
  ASSERT_TRUE(AtomicFile::write(entry, "[Desktop Entry]\nExec=x\n[Desktop Action other]\nHidden=true\n"));
  EXPECT_TRUE(item.isEnabled());
}

TEST(XdgAutostartLoginItem, QuotesArgumentsAsDesktopEntriesRequire) {
  struct Case {
    const char* argument;
    const char* expected;
  };
  // Two escapings apply in turn: quoting puts a backslash before ", $ and \, then each backslash
  // is doubled for the desktop file's string format. So back\slash first gets two backslashes and
  // ends with four. A percent sign is doubled because it would start a field code, and an empty
  // argument needs quotes to remain an argument.
  const Case cases[] = {
      {"/usr/bin/kestrune-host", "/usr/bin/kestrune-host"},
      {"/home/jin/My Apps/host", "\"/home/jin/My Apps/host\""},
      {"50%", "50%%"},
      {"a\"b", "\"a\\\\\"b\""},
      {"cost$", "\"cost\\\\$\""},
      {"back\\slash", "\"back\\\\\\\\slash\""},
      {"", "\"\""},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(XdgAutostartLoginItem::execArgument(entry.argument), entry.expected) << entry.argument;
  }
}

TEST(XdgAutostartLoginItem, FindsTheAutostartFolderByTheBaseDirectoryRules) {
  using Item = XdgAutostartLoginItem;
  // An absolute configuration directory wins. A relative or absent one gives way to .config under
  // the home directory, and without a home there is no answer.
  EXPECT_EQ(Item::autostartDirectory("/cfg", "/home/jin"), std::filesystem::path("/cfg/autostart"));
  EXPECT_EQ(Item::autostartDirectory("relative", "/home/jin"),
            std::filesystem::path("/home/jin/.config/autostart"));
  EXPECT_EQ(Item::autostartDirectory(nullptr, "/home/jin"),
            std::filesystem::path("/home/jin/.config/autostart"));
  EXPECT_EQ(Item::autostartDirectory(nullptr, nullptr), std::nullopt);
}

TEST(SystemEventRelay, TellsLiveSubscribersOfTheirEventOnly) {
  using Event = SystemEvents::Event;
  SystemEventRelay relay;
  int sleeps = 0, wakes = 0, late = 0;
  auto sleep = relay.subscribe(Event::willSleep, [&] { ++sleeps; });
  // Both handles are declared outside the callback because it assigns to them while running.
  // Destroying a handle ends its subscription.
  std::unique_ptr<SystemEvents::Subscription> wake;
  std::unique_ptr<SystemEvents::Subscription> added;
  wake = relay.subscribe(Event::didWake, [&] {
    ++wakes;
    // Dropping another subscription and adding one while being told.
    sleep.reset();
    added = relay.subscribe(Event::didWake, [&] { ++late; });
  });

  relay.deliver(Event::willSleep);
  // Nobody subscribed to this event, so neither counter may move.
  relay.deliver(Event::screenLocked);
  EXPECT_EQ(sleeps, 1);
  // This delivery changes the subscriber list from inside a callback: it drops one entry and adds
  // another. The added one must not be called in the same round.
  relay.deliver(Event::didWake);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(late, 0) << "a subscription made during a delivery hears the next one";
  relay.deliver(Event::willSleep);
  EXPECT_EQ(sleeps, 1);
  // The first wake subscriber goes before the next delivery; otherwise it would run again and
  // replace the added subscription while that is being told.
  wake.reset();
  relay.deliver(Event::didWake);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(late, 1);
}

TEST(Logind, WithoutLogindNothingIsHeldAndNoEventIsWatched) {
  TemporaryFolder folder;
  // Nothing creates a socket at this path, so connecting fails even on a machine where logind is
  // running.
  const auto address = "unix:path=" + (folder.path() / "no-bus").string();
  EXPECT_EQ(LogindSleepInhibitor("Kestrune", address).begin("test"), nullptr);

  test::ManualMainQueue queue;
  // Construction must succeed without a bus and leave an unconnected object, with an empty session
  // path and a callback that is not called.
  LogindSessionEvents events(
      queue, [](SystemEvents::Event) { FAIL() << "no event without a bus"; }, address);
  EXPECT_FALSE(events.isConnected());
  EXPECT_EQ(events.sessionPath(), "");
}

}  // namespace
}  // namespace kestrune
