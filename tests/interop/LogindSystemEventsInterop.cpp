// The desktop's system services as the host meets them on a real message bus:
// a stand-in logind (sleep, wake, lock, unlock, inhibitor locks) and a
// stand-in screen-saver service, both a small python3-dbus program on a
// private dbus-daemon this test starts. The real D-Bus listener and inhibitors
// drive a host model built on fakes for everything else.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "platform/SystemEventRelay.hpp"
#include "platform/gio/FreedesktopScreenSaverInhibitor.hpp"
#include "platform/logind/LogindSessionEvents.hpp"
#include "platform/logind/LogindSleepInhibitor.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/PeerProcess.hpp"
#include "tests/support/interop/UnderCI.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The system's interpreter: its python3-dbus is what the packages install.
std::string python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The script gets this path as its second argument, exports the session object there, and returns
// it from both session lookups whatever PID or name is asked for. Lock and Unlock are therefore
// emitted from the very path the listener is told about.
constexpr const char* sessionPath = "/org/freedesktop/login1/session/_31";

// logind's manager and one session, and the desktop's screen-saver service.
// Commands on stdin emit signals; every call and every release of an
// inhibitor descriptor is written to stdout, one line each.
constexpr const char* fakeServices = R"PY(
import os, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
MANAGER = 'org.freedesktop.login1.Manager'
SESSION = 'org.freedesktop.login1.Session'
SAVER = 'org.freedesktop.ScreenSaver'

def say(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()

class Session(dbus.service.Object):
    @dbus.service.signal(SESSION)
    def Lock(self):
        pass

    @dbus.service.signal(SESSION)
    def Unlock(self):
        pass

class Manager(dbus.service.Object):
    @dbus.service.method(MANAGER, in_signature='ssss', out_signature='h')
    def Inhibit(self, what, who, why, mode):
        read_end, write_end = os.pipe()
        say('inhibit %s %s %s: %s' % (what, mode, who, why))
        def released(fd, condition):
            say('released ' + what)
            os.close(fd)
            return False
        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, released)
        handed = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return handed

    @dbus.service.method(MANAGER, in_signature='u', out_signature='o')
    def GetSessionByPID(self, pid):
        return dbus.ObjectPath(sys.argv[2])

    @dbus.service.method(MANAGER, in_signature='s', out_signature='o')
    def GetSession(self, name):
        return dbus.ObjectPath(sys.argv[2])

    @dbus.service.signal(MANAGER, signature='b')
    def PrepareForSleep(self, starting):
        pass

class ScreenSaver(dbus.service.Object):
    cookie = 0

    @dbus.service.method(SAVER, in_signature='ss', out_signature='u')
    def Inhibit(self, application, reason):
        ScreenSaver.cookie += 1
        say('screensaver inhibit %d %s: %s' % (ScreenSaver.cookie, application, reason))
        return dbus.UInt32(ScreenSaver.cookie)

    @dbus.service.method(SAVER, in_signature='u')
    def UnInhibit(self, cookie):
        say('screensaver uninhibit %d' % cookie)

session = Session(bus, sys.argv[2])
manager = Manager(bus, '/org/freedesktop/login1')
saver = ScreenSaver(bus, '/org/freedesktop/ScreenSaver')
names = [dbus.service.BusName('org.freedesktop.login1', bus), dbus.service.BusName(SAVER, bus)]

def command(fd, condition):
    line = sys.stdin.readline().strip()
    if not line:
        loop.quit()
        return False
    if line == 'sleep':
        manager.PrepareForSleep(True)
    elif line == 'wake':
        manager.PrepareForSleep(False)
    elif line == 'lock':
        session.Lock()
    elif line == 'unlock':
        session.Unlock()
    elif line == 'drop-screensaver':
        bus.release_name(SAVER)
    say('did ' + line)
    return True

GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, command)
loop = GLib.MainLoop()
say('ready')
loop.run()
)PY";

// SetUp puts the real socket path in place of @SOCKET@. A bus of type system refuses name
// ownership and method calls unless a policy allows them, so without these rules the script could
// not claim its two names and the host could not call it.
constexpr const char* busConfiguration =
    R"XML(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow send_type="method_call"/>
  </policy>
</busconfig>
)XML";

// Each test gets its own bus and its own service script. Commands go to the script's stdin through
// tell, the resulting signals cross the bus to the code under test, and the calls that code makes
// come back as lines on the script's stdout, which count and waitForLine read. Whatever is posted
// to the main queue runs only while a test pumps it.
struct LogindSystemEventsInterop : ::testing::Test {
  fs::path folder;
  std::string address;
  std::unique_ptr<test::ChildProcess> daemon;
  std::unique_ptr<test::PeerProcess> services;

  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;

  void SetUp() override {
    const bool tools =
        test::ChildProcess::run({"sh", "-c", "command -v dbus-daemon"}, 5s) == 0 &&
        test::ChildProcess::run({python(), "-c", "import dbus, dbus.mainloop.glib, gi"}, 10s) == 0;
    if (!tools) {
      // Under CI a missing tool is a failure, so these tests cannot drop out unnoticed; elsewhere
      // they are skipped. Both macros return from SetUp with folder still empty, which TearDown
      // checks.
      if (test::underCI())
        FAIL() << "dbus-daemon or python3-dbus is not installed (scripts/bootstrap installs them)";
      GTEST_SKIP() << "dbus-daemon or python3-dbus is not installed";
    }
    std::string pattern = (fs::temp_directory_path() / "kestrune-logind-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    const auto socket = folder / "system_bus_socket";
    std::string configuration = busConfiguration;
    // 8 is the length of "@SOCKET@", so exactly the placeholder is replaced.
    configuration.replace(configuration.find("@SOCKET@"), 8, socket.string());
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete before the processes that read them start.
    std::ofstream(folder / "bus.conf") << configuration;
    std::ofstream(folder / "services.py") << fakeServices;
    daemon = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (folder / "bus.conf").string()});
    // The daemon runs as a child in the foreground, so the appearance of its socket file is taken
    // as the sign that it has started, polled every 20 ms for at most 10 seconds.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(socket)) << "dbus-daemon did not start";
    address = "unix:path=" + socket.string();
    services = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{python(), "-u", (folder / "services.py").string(), address, sessionPath});
    // The script prints this after exporting its objects, claiming both names and watching stdin,
    // so calls and commands may follow at once.
    ASSERT_TRUE(waitForLine("ready")) << services->output();
  }

  void TearDown() override {
    // The model goes first, while the services and the bus can still answer its last calls.
    // Pending queue work runs next, then the script stops before the daemon it is connected to,
    // and the folder holding the socket goes last.
    model.reset();
    queue.runPending();
    services.reset();
    daemon.reset();
    if (!folder.empty()) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }

  long count(const std::string& prefix) const {
    std::istringstream lines(services->output());
    long n = 0;
    // A prefix counts only at the start of a line, so "inhibit " does not match "screensaver
    // inhibit 1". The whole output is scanned on each call, so counts are running totals for the
    // test.
    for (std::string line; std::getline(lines, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Pumps the main queue meanwhile: the listener's signals arrive through it.
  bool waitForLine(const std::string& prefix, long times = 1) {
    return test::pumpUntil(
        queue, [&] { return count(prefix) >= times; }, 10s);
  }
  void tell(const std::string& command) {
    // The same command may be sent more than once, so the wait is for one more acknowledgement
    // than before. The script acknowledges after emitting the signal, which does not mean the
    // model has handled it yet; callers pump for the effect themselves.
    const auto before = count("did " + command);
    const std::string line = command + "\n";
    ASSERT_TRUE(services->write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}));
    ASSERT_TRUE(waitForLine("did " + command, before + 1)) << services->output();
  }
};

TEST_F(LogindSystemEventsInterop, SleepLockAndWakeReachTheModelAndKeepAwakeHoldsAnIdleLock) {
  // The listener is built before the model exists, so both share this relay: the listener delivers
  // into it and the model receives it as its source of system events.
  auto relay = std::make_shared<SystemEventRelay>();
  LogindSessionEvents events(
      queue, [relay](SystemEvents::Event event) { relay->deliver(event); }, address);
  ASSERT_TRUE(events.isConnected());
  EXPECT_EQ(events.sessionPath(), sessionPath);

  core::LocalVault(*secrets).save(std::vector{test::testDevice(1, "Phone")}, HostStore::devicesAccount);
  auto parameters = rig.parameters(HostStore::live(secrets));
  parameters.systemEvents = relay;
  parameters.sleepInhibitor = std::make_shared<LogindSleepInhibitor>("Kestrune", address);
  model = HostModel::make(queue, std::move(parameters));
  // The network listener is a fake, so the test itself has to report it ready before the model
  // counts as serving.
  rig.listeners.last()->report(NetworkListener::State::ready);
  ASSERT_TRUE(model->isServing());

  // Keep-awake is on by default: an idle lock only, so the owner's own
  // suspend is never refused.
  ASSERT_TRUE(waitForLine("inhibit ")) << services->output();
  EXPECT_EQ(count("inhibit idle block Kestrune: Keep the display awake while Kestrune is running"), 1)
      << services->output();
  EXPECT_EQ(count("inhibit sleep"), 0);

  tell("sleep");
  ASSERT_TRUE(test::pumpUntil(
      queue, [&] { return !model->isServing(); }, 5s));
  // The list and then its last entry are checked before the entry is dereferenced.
  ASSERT_FALSE(rig.presence->stops.empty());
  ASSERT_TRUE(rig.presence->stops.back());
  EXPECT_EQ(rig.presence->stops.back()->state, HostAvailabilityState::likelySleeping);

  // Waking refreshes what may have changed meanwhile, the LAN address first.
  rig.addresses = {"192.168.1.77"};
  tell("wake");
  ASSERT_TRUE(test::pumpUntil(
      queue, [&] { return model->address() == "192.168.1.77"; }, 5s));
  EXPECT_FALSE(model->isServing());  // serving comes back only by the owner's hand

  model->startServing(true);
  rig.listeners.last()->report(NetworkListener::State::ready);
  ASSERT_TRUE(model->isServing());
  // The sleep above has already recorded a stop, so the lock is measured against this baseline and
  // must add exactly one.
  const auto stopsBefore = rig.presence->stops.size();
  tell("lock");
  ASSERT_TRUE(test::pumpUntil(
      queue, [&] { return !model->isServing(); }, 5s));
  ASSERT_EQ(rig.presence->stops.size(), stopsBefore + 1);
  EXPECT_EQ(rig.presence->stops.back()->state, HostAvailabilityState::offline);
  tell("unlock");
  // The condition is never true, so this pumps for the full 300 ms and gives the unlock signal
  // time to arrive before the check that nothing changed.
  test::pumpUntil(
      queue, [] { return false; }, 300ms);
  EXPECT_FALSE(model->isServing());

  // The lock is given back once when the setting goes off, taken again when
  // it comes on, and given back once more when the model goes.
  model->setKeepAwake(false);
  // The script closes its own copy of the pipe's write end after handing it over, so this line
  // appears once the host's side has closed the last one.
  ASSERT_TRUE(waitForLine("released idle")) << services->output();
  model->setKeepAwake(true);
  ASSERT_TRUE(waitForLine("inhibit idle", 2)) << services->output();
  model.reset();
  ASSERT_TRUE(waitForLine("released idle", 2)) << services->output();
  test::pumpUntil(
      queue, [] { return false; }, 300ms);
  // Totals for the whole test: two locks taken and two released, with the extra pumping above
  // leaving time for a surplus call to show.
  EXPECT_EQ(count("inhibit "), 2);
  EXPECT_EQ(count("released idle"), 2);
}

TEST_F(LogindSystemEventsInterop, TheSessionScreenSaverIsInhibitedByCookieAndGivenBackOnce) {
  FreedesktopScreenSaverInhibitor inhibitor("Kestrune", address);
  auto token = inhibitor.begin("Keep the display awake while Kestrune is running");
  ASSERT_TRUE(token);
  ASSERT_TRUE(waitForLine("screensaver inhibit 1 Kestrune: Keep the display awake while Kestrune is running"))
      << services->output();
  // Destroying the token is what sends UnInhibit. The script raises its counter from 0 before
  // answering, so the first cookie is 1.
  token.reset();
  ASSERT_TRUE(waitForLine("screensaver uninhibit 1")) << services->output();
  test::pumpUntil(
      queue, [] { return false; }, 300ms);
  EXPECT_EQ(count("screensaver uninhibit"), 1);

  // A desktop without the service: nothing is held, so the caller falls back.
  tell("drop-screensaver");
  // The name was released before tell returned, so this call finds no owner and yields an empty
  // token. The count of 1 below is the earlier call.
  EXPECT_FALSE(inhibitor.begin("Keep the display awake while Kestrune is running"));
  EXPECT_EQ(count("screensaver inhibit"), 1);
}

}  // namespace
}  // namespace kestrune
