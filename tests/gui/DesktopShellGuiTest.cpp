// The app on desktops as they come: with and without a tray host, started a
// second time, run as root, and following the desktop's look while it runs.
// The app runs as its own program where the process itself is the point
// (one instance, the web engine as root); in the test process otherwise.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/adapter/HostHomeObject.hpp"
#include "app/gui/adapter/WebEngineAvailability.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"
#include "app/gui/windows/HostPopover.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "host/system/BuildInfo.hpp"
#include "tests/gui/GuiProbes.hpp"
#include "tests/gui/TrayHost.hpp"
#include "tests/gui/XTestClick.hpp"
#include "tests/gui/XWindowProbes.hpp"
#include "tests/support/fakes/ReadFile.hpp"
#include "tests/support/interop/UnderCI.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The rectangle handed to startTrayHost by both tests that start a tray: 240 by 32 pixels from the
// screen's origin.
const QRect trayPanel(0, 0, 240, 32);

// ---- The app as its own program ------------------------------------------------

// The app's program with a home, settings and runtime directory of its own,
// no session bus and no sound server, on the tests' display, and with the web
// engine's flags as a user's desktop has them (none).
struct AppProgram {
  // Every path of one program hangs off this directory, and QTemporaryDir deletes it on
  // destruction. The tests declare the AppProgram before the process handles, so the handles are
  // destroyed first and the directory after them.
  QTemporaryDir home;

  // An empty name gives the directory itself with a trailing slash, which is what HOME receives.
  std::string path(const std::string& name) const { return home.path().toStdString() + "/" + name; }
  // Starts from one AppProgram share home, settings and runtime directory, so a second start meets
  // what the first one left there. Only the log name differs, and it has to: the redirection
  // truncates, so reusing a name would wipe the earlier log.
  std::unique_ptr<test::ChildProcess> start(const std::string& logName) {
    QDir().mkpath(QString::fromStdString(path("run")));
    // The XDG convention asks for a runtime directory open to its owner alone (0700). mkpath
    // leaves the mode to the umask, so it is set here before the app looks.
    QFile::setPermissions(QString::fromStdString(path("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // exec and env each replace the process before them, so no shell stays in between: the status
    // a test waits for is the app's own, and stopping the child stops the app. The bus and sound
    // addresses name sockets that do not exist, so the app reaches neither service of the machine
    // it is tested on.
    const std::string command = "exec env -u QTWEBENGINE_CHROMIUM_FLAGS HOME='" + path("") +
                                "' XDG_CONFIG_HOME='" + path("config") + "' XDG_DATA_HOME='" + path("data") +
                                "' XDG_RUNTIME_DIR='" + path("run") +
                                "' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"
                                " PULSE_SERVER=unix:/nonexistent '" KESTRUNE_APP_BINARY "' >'" +
                                path(logName) + "' 2>&1";
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{"sh", "-c", command});
  }
  // Can be read while the program still runs; the tests print it as the reason when a wait runs
  // out.
  std::string log(const std::string& name) const { return test::readFile(path(name)); }
};

// A display connection of the test's own, separate from Qt's, for watching a window that belongs
// to another process. XOpenDisplay returns null when it cannot connect, so tests assert on display
// before they use it.
struct XDisplay {
  Display* display = XOpenDisplay(nullptr);
  ~XDisplay() {
    if (display) XCloseDisplay(display);
  }
  // Searches afresh on each call, so a test can poll it both for the window appearing and for it
  // going away. Dereference the result only after checking that it holds a window.
  std::optional<Window> mainWindow() const { return test::findWindow(display, "Kestrune"); }
};

// The parameter says whether a tray host runs: the promise to bring the window back has to hold
// with and without one.
struct SecondStart : ::testing::TestWithParam<bool> {};

// Closing the window leaves the app running; starting it again brings the
// same app's window back and the second start ends: one process.
TEST_P(SecondStart, BringsTheRunningAppsWindowBackAndEnds) {
  // Declared outside the if so that the tray host lives until the test ends rather than until the
  // block closes.
  std::unique_ptr<test::ChildProcess> trayer;
  if (GetParam()) {
    if (!test::trayHostInstalled()) {
      // On CI a missing trayer fails the test, so that the tray case cannot drop out unnoticed;
      // elsewhere it is skipped. Both macros return from the test body.
      if (test::underCI()) FAIL() << "trayer is not installed";
      GTEST_SKIP() << "trayer is not installed";
    }
    trayer = test::startTrayHost(trayPanel);
    // The tray has to be there before the app starts, or the run would cover an app that meets its
    // tray late.
    ASSERT_TRUE(test::spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));
  }
  AppProgram program;
  auto first = program.start("first.log");
  XDisplay x;
  ASSERT_NE(x.display, nullptr);
  ASSERT_TRUE(test::spinUntil([&] { return x.mainWindow().has_value(); }, 30s)) << program.log("first.log");

  test::askToClose(x.display, *x.mainWindow());
  ASSERT_TRUE(test::spinUntil([&] { return !x.mainWindow(); }, 5s)) << "the window did not close";
  // waitFor yields an exit status if the process ended within the limit and nothing if it still
  // runs, so false is the good outcome. The half second catches an app that ends shortly after its
  // window.
  EXPECT_FALSE(first->waitFor(500ms)) << "closing the window must not end the app";

  auto second = program.start("second.log");
  // Status 0 alone would fit a program that simply gave up, so the log must also say "already
  // running" to show that the second start found the first.
  const auto status = second->waitFor(15s);
  ASSERT_TRUE(status) << "the second start kept running: " << program.log("second.log");
  EXPECT_EQ(*status, 0);
  EXPECT_NE(program.log("second.log").find("already running"), std::string::npos)
      << program.log("second.log");
  // The second process has ended by now, so a window found here belongs to the first one.
  EXPECT_TRUE(test::spinUntil([&] { return x.mainWindow().has_value(); }, 10s))
      << "the running app's window did not come back";
  EXPECT_FALSE(first->waitFor(0ms)) << "the first app still runs";
  QDir().mkpath("screenshots");
  // The two parameter runs save under different names, so neither overwrites the other's picture.
  test::grabRoot(x.display).save(GetParam() ? "screenshots/second-start-tray.png"
                                            : "screenshots/second-start-no-tray.png");
  first->stop();
}

// The generator turns the bool into a readable suffix: true is reported as WithATray, false as
// WithoutATray.
INSTANTIATE_TEST_SUITE_P(Desktops, SecondStart, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithATray" : "WithoutATray"; });

// The support sheet where the web engine cannot start (as root, the way CI
// runs): the offline notice with the contact page's address, and the host
// process goes on (a new app without devices opens no port to probe).
TEST(DesktopShellGui, TheSupportSheetNeverEndsTheHost) {
  AppProgram program;
  auto app = program.start("app.log");
  XDisplay x;
  ASSERT_NE(x.display, nullptr);
  ASSERT_TRUE(test::spinUntil([&] { return x.mainWindow().has_value(); }, 30s)) << program.log("app.log");
  const auto box = test::screenBox(x.display, *x.mainWindow());
  // Five pixels in from the bottom right corner, far from the menu that opens at the top left, so
  // a colour change here points to the sheet's backdrop and not to the menu.
  const QPoint corner(box.right() - 5, box.bottom() - 5);
  QColor canvas;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        // Either look's canvas is accepted, about (244, 247, 252) or (23, 24, 27), because this
        // test does not choose the program's look. The colour found stays in canvas and is the
        // baseline for the dimming check below.
        canvas = test::grabRoot(x.display).pixelColor(corner);
        return test::near(canvas, test::srgb(0.957, 0.969, 0.988)) ||
               test::near(canvas, test::srgb(0.09, 0.095, 0.105));
      },
      15s))
      << "the window was not drawn";

  // "도움말", then "개선 요청 / 오류 문의…", as a person clicks them.
  ASSERT_TRUE(test::xtestClick(box.left() + 30, box.top() + 14)) << "the X server has no XTEST";
  // The predicate is never true, so this just spends the full 600 ms, which gives the menu time to
  // open before the next click. Both clicks use fixed offsets from the window's corner, since
  // items in another process cannot be looked up by name; moving the menu or its entry needs new
  // numbers here.
  test::spinUntil([] { return false; }, 600ms);
  QDir().mkpath("screenshots");
  test::grabRoot(x.display).save("screenshots/support-menu-program.png");
  ASSERT_TRUE(test::xtestClick(box.left() + 70, box.top() + 50));
  // The sheet's backdrop dims the window.
  EXPECT_TRUE(test::spinUntil(
      [&] { return !test::near(test::grabRoot(x.display).pixelColor(corner), canvas, 6); }, 10s))
      << "the support sheet did not open";
  // The sheet stays open for three more seconds so that an engine failure that comes late still
  // shows as an ended process in the check below.
  test::spinUntil([] { return false; }, 3s);
  test::grabRoot(x.display).save("screenshots/support-sheet-program.png");
  EXPECT_FALSE(app->waitFor(0ms)) << "the app ended: " << program.log("app.log");
  EXPECT_TRUE(x.mainWindow().has_value());
  app->stop();
}

// The table spells out the rule: with the sandbox off the engine is usable for anyone, and with it
// on the user must not be root and must have namespaces. So root with namespaces is refused, and
// accepted once the sandbox is off.
TEST(DesktopShellGui, TheWebEngineRunsOnlyWhereItsSandboxCan) {
  using Facts = WebEngineAvailability::Facts;
  struct Case {
    const char* name;
    // Filled by position; as the case names show, the order is root, sandbox off, namespaces.
    Facts facts;
    bool usable;
  };
  const Case cases[] = {
      {"a user with namespaces", {false, false, true}, true},
      {"root", {true, false, true}, false},
      {"root with the sandbox off", {true, true, true}, true},
      {"a user without namespaces", {false, false, false}, false},
      {"without namespaces, sandbox off", {false, true, false}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebEngineAvailability::usable(c.facts), c.usable) << c.name;
  }
}

// ---- Without a tray, in the test process ------------------------------------------

struct ShellFixture : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the host is made from the queue, and
  // the app from the host's model, so the queue must come first.
  QtMainQueue queue;
  test::FakeHost host{queue};
  std::unique_ptr<KestruneHostApp> app;

  void SetUp() override {
    app = std::make_unique<KestruneHostApp>(host.model);
    // The look is pinned so that the desktop's own setting cannot change the pictures, and with
    // reduced motion a test need not wait for animations.
    app->appearance().setDark(false);
    app->appearance().setReduceMotion(true);
    // The fake listener opens nothing by itself; this report is what takes the model to serving,
    // the state in which every test of this fixture starts.
    host.listener()->report(NetworkListener::State::ready);
    ASSERT_TRUE(test::spinUntil([&] { return host.model->isServing(); }, 2s));
  }
  void TearDown() override {
    // The app goes while the host and queue it works with still exist, and the events it leaves
    // behind are run before those go too.
    app.reset();
    QCoreApplication::processEvents();
  }
  // Can be called again after the window was closed, as the first test does. The closing 250 ms
  // leave time for layout and first frames, since items are clicked by their place on screen.
  void open() {
    app->openMainWindow();
    ASSERT_NE(app->mainWindow(), nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow()->isExposed(); }, 5s));
    test::spinUntil([] { return false; }, 250ms);
  }
  // Needs an open main window: mainWindow() is null once the window has closed.
  QQuickItem* item(const char* name) { return test::findItem(app->mainWindow()->contentItem(), name); }
  // An item that is missing and one that is hidden both count as not shown, so the checks hold
  // whichever way the QML takes an item away.
  bool shown(const char* name) {
    auto* found = item(name);
    return found && found->isVisible();
  }
  // Clicks through the X server instead of handing Qt an event, so the window must really be there
  // and on top to receive it. An item 80 by 30 at (100, 200) on screen is clicked at (140, 215). A
  // missing item gives false, like a click that could not be sent.
  bool personClicks(QQuickItem* target) {
    if (!target) return false;
    const auto at = target->mapToGlobal(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    return test::xtestClick(at.x(), at.y());
  }
};

TEST_F(ShellFixture, WithoutATrayTheWindowOffersThePopoversControlsAndQuit) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "a tray host runs on the tests' display";
  EXPECT_FALSE(app->trayAvailable());
  open();
  EXPECT_TRUE(shown("noTrayBar"));
  EXPECT_TRUE(shown("closeNotice")) << "the window says what closing it does";
  QDir().mkpath("screenshots");
  test::grab(*app->mainWindow()).save("screenshots/main-window-no-tray.png");

  // Closing the window keeps the host serving; the note was said once.
  app->mainWindow()->close();
  // mainWindow() turning null is the sign that the close went through; the reopening below then
  // makes a fresh window.
  ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() == nullptr; }, 2s));
  EXPECT_TRUE(host.model->isServing());
  open();
  EXPECT_TRUE(shown("noTrayBar"));
  EXPECT_FALSE(shown("closeNotice"));

  // The popover's controls, from the window.
  ASSERT_TRUE(personClicks(item("quickControlsButton"))) << "the X server has no XTEST";
  ASSERT_TRUE(test::spinUntil([&] { return app->popover().isShown(); }, 3s));
  // The popover is a window of its own, so its items are searched from its own content item and
  // its exposure is waited for separately.
  auto* popover = app->popover().window();
  ASSERT_TRUE(test::spinUntil([&] { return popover->isExposed(); }, 3s));
  test::spinUntil([] { return false; }, 200ms);
  auto* servingSwitch = test::findItem(popover->contentItem(), "servingSwitch");
  ASSERT_TRUE(personClicks(servingSwitch));
  EXPECT_TRUE(test::spinUntil([&] { return !host.model->isServing(); }, 3s))
      << "the switch did not stop serving";
  // An open popover could take the click meant for the quit button, so it is put away and given
  // time to go first.
  app->popover().dismiss();
  test::spinUntil([] { return false; }, 200ms);

  // "종료" from the window ends the app.
  bool quit = false;
  // The app asks to quit by a signal, so the test can watch for the request while its own process
  // goes on.
  QObject::connect(app.get(), &KestruneHostApp::quitRequested, [&quit] { quit = true; });
  ASSERT_TRUE(personClicks(item("windowQuitButton")));
  EXPECT_TRUE(test::spinUntil([&] { return quit; }, 5s));
}

// Without a tray, the window's texts speak of what is there: closing the
// window leaves the app running (serving or not, as it is now), and keep-awake
// holds with the window closed, not "in the tray".
TEST_F(ShellFixture, WithoutATrayTheTextsSayWhatHoldsNow) {
  ASSERT_FALSE(app->trayAvailable());
  host.model->setKeepAwake(true);
  open();
  // Reads the property on each call, because the notice is expected to change while the window
  // stays open.
  const auto notice = [&] { return item("closeNotice")->property("text").toString(); };
  EXPECT_TRUE(notice().contains(QStringLiteral("계속 접속을 허용합니다"))) << notice().toStdString();
  // Serving stops with the window already open, so the text has to follow the model in place and
  // not just when it is next built.
  host.model->stop(true, HostAvailabilityState::offline, false);
  ASSERT_FALSE(host.model->isServing());
  EXPECT_TRUE(
      test::spinUntil([&] { return notice().contains(QStringLiteral("접속 허용은 꺼져 있습니다")); }, 2s))
      << notice().toStdString();
  EXPECT_FALSE(notice().contains(QStringLiteral("계속 접속을 허용")));

  app->router().setSelectedSection(HostSection::devices);
  // The section's items can be found only once the router's choice has been loaded, so the wait is
  // for the item itself. The same holds for the toggle below.
  ASSERT_TRUE(test::spinUntil([&] { return item("keepAwakeFooterText") != nullptr; }, 2s));
  const auto footer = item("keepAwakeFooterText")->property("text").toString();
  EXPECT_EQ(footer, QStringLiteral("화면 켜 두기 사용 중 · 창을 닫아도 적용"));
  app->router().setSelectedSection(HostSection::displayAudio);
  ASSERT_TRUE(test::spinUntil([&] { return item("keepAwakeToggle") != nullptr; }, 2s));
  const auto detail = item("keepAwakeToggle")->property("detail").toString();
  EXPECT_TRUE(detail.startsWith(QStringLiteral("창을 닫았거나"))) << detail.toStdString();
  EXPECT_FALSE(detail.contains(QStringLiteral("트레이"))) << detail.toStdString();
}

TEST_F(ShellFixture, ATrayThatAppearsTakesTheWindowsStripAway) {
  if (!test::trayHostInstalled()) {
    if (test::underCI()) FAIL() << "trayer is not installed";
    GTEST_SKIP() << "trayer is not installed";
  }
  open();
  EXPECT_TRUE(shown("noTrayBar"));
  auto trayer = test::startTrayHost(trayPanel);
  // The three links are waited for one after the other: Qt sees the tray, the app notices it, the
  // strip goes. A failure then tells which link broke.
  ASSERT_TRUE(test::spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));
  EXPECT_TRUE(test::spinUntil([&] { return app->trayAvailable(); }, 5s));
  EXPECT_TRUE(test::spinUntil([&] { return !shown("noTrayBar"); }, 2s));
  // The way back counts as well: when the tray host goes while the app runs, the strip has to
  // return.
  trayer->stop();
  EXPECT_TRUE(test::spinUntil([&] { return !app->trayAvailable(); }, 10s));
  EXPECT_TRUE(test::spinUntil([&] { return shown("noTrayBar"); }, 2s));
}

TEST_F(ShellFixture, TheSidebarShowsTheStampedBuild) {
  // Checked first because an unstamped 0 would make the next check meaningless. With build 57 the
  // version text has to end in " (57)".
  ASSERT_GT(hostBuild(), 0) << "the build stamps a number";
  open();
  EXPECT_TRUE(item("versionText")->property("text").toString().endsWith(QString(" (%1)").arg(hostBuild())))
      << item("versionText")->property("text").toString().toStdString();
}

// ---- The desktop's look ------------------------------------------------------------

// The desktop's settings portal as the tests run it, on a bus of their own.
class FakeSettingsPortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  // Keyed by group and key. Values put in directly are there for a first Read; later ones go
  // through change(), which also sends the signal.
  std::map<std::pair<QString, QString>, QVariant> values;

  // The value is stored before the signal goes out, so a Read made in answer to the signal already
  // finds the new one.
  void change(const QString& group, const QString& key, const QVariant& value) {
    values[{group, key}] = value;
    emit SettingChanged(group, key, QDBusVariant(value));
  }

 public slots:
  // Answered the way older portals do: the value wrapped twice.
  QDBusVariant Read(const QString& group, const QString& key) {
    const auto found = values.find({group, key});
    if (found == values.end()) {
      // Once an error reply is sent, Qt D-Bus ignores the slot's return value; the empty one just
      // satisfies the signature. "reduced-motion" has no value at first, so a Read of it would end
      // here.
      sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such key"));
      return {};
    }
    // A stored 1u leaves as a variant holding a variant holding 1u, while SettingChanged wraps it
    // once. A reader has to cope with both depths.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(found->second)));
  }

 signals:
  // Name and argument types are what goes over the bus, so they have to match the portal's own
  // signal exactly.
  void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

TEST(DesktopShellGui, TheLookFollowsTheDesktopsSettingsWhileTheAppRuns) {
  QTemporaryDir dir;
  const auto socket = dir.path().toStdString() + "/bus";
  // A private bus in a temporary directory keeps the desktop's own portal out of the test.
  // --nofork keeps the daemon as the process this handle holds, instead of one that detaches.
  test::ChildProcess daemon(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket});
  ASSERT_TRUE(daemon.started());
  // The socket appears once the daemon listens; connecting earlier would fail.
  ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(QString::fromStdString(socket)); }, 5s));
  const auto address = QString::fromStdString("unix:path=" + socket);

  // The portal and the app side use two named connections to one daemon, so calls and signals
  // cross the bus as they would between two programs.
  auto portalBus = QDBusConnection::connectToBus(address, QStringLiteral("fake-portal"));
  ASSERT_TRUE(portalBus.isConnected());
  FakeSettingsPortal portal;
  const QString appearance = QStringLiteral("org.freedesktop.appearance");
  const QString gnome = QStringLiteral("org.gnome.desktop.interface");
  // In the portal's appearance group 1 asks for dark and 2 for light. The u matters: the setting
  // is an unsigned 32-bit number, and a plain int would travel as another D-Bus type.
  portal.values[{appearance, QStringLiteral("color-scheme")}] = QVariant::fromValue(1u);
  portal.values[{gnome, QStringLiteral("enable-animations")}] = QVariant(false);
  // The object is registered before the service name, so whoever sees the name also finds the
  // object behind it.
  ASSERT_TRUE(portalBus.registerObject(QString::fromLatin1(DesktopAppearance::portalPath), &portal,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
  ASSERT_TRUE(portalBus.registerService(QString::fromLatin1(DesktopAppearance::portalService)));

  {
    auto appBus = QDBusConnection::connectToBus(address, QStringLiteral("appearance"));
    DesktopAppearance look;
    look.followDesktop(appBus);
    // Nothing waited for the portal: its answer comes later.
    EXPECT_FALSE(look.dark());
    // No signal has been sent yet, so both values can come only from reading: dark from
    // color-scheme 1, reduced motion from enable-animations false.
    EXPECT_TRUE(test::spinUntil([&] { return look.dark() && look.reduceMotion(); }, 5s));

    portal.change(appearance, QStringLiteral("color-scheme"), QVariant::fromValue(2u));
    EXPECT_TRUE(test::spinUntil([&] { return !look.dark(); }, 5s)) << "light again";
    portal.change(gnome, QStringLiteral("enable-animations"), QVariant(true));
    EXPECT_TRUE(test::spinUntil([&] { return !look.reduceMotion(); }, 5s));
    // enable-animations is true by now, so this shows that reduced-motion alone is enough to turn
    // motion down.
    portal.change(appearance, QStringLiteral("reduced-motion"), QVariant::fromValue(1u));
    EXPECT_TRUE(test::spinUntil([&] { return look.reduceMotion(); }, 5s));
    portal.change(appearance, QStringLiteral("color-scheme"), QVariant::fromValue(1u));
    EXPECT_TRUE(test::spinUntil([&] { return look.dark(); }, 5s));
  }
  // Qt keeps a named connection open until it is closed by name, even after the QDBusConnection
  // objects are gone. The inner scope has ended by now, so the follower is gone before its
  // connection.
  QDBusConnection::disconnectFromBus(QStringLiteral("appearance"));
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
}

}  // namespace
}  // namespace kestrune

#include "DesktopShellGuiTest.moc"
