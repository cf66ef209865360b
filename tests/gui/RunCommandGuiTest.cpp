/*
 * Starts the launch script as a child process and follows it from outside. The log gives the
 * number of the virtual display, Xlib opens that display, and a grab of its root window shows
 * whether the main window was drawn. Each wait needs the result of the one before.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include "tests/gui/GuiProbes.hpp"
#include "tests/gui/XWindowProbes.hpp"
#include "tests/support/fakes/ReadFile.hpp"
#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// What the README's run command ends with: the app started on a machine with
// no display. It starts a virtual display of its own, says so, and shows its
// main window there.
TEST(RunCommandGuiTest, WithNoDisplayTheAppStartsItsOwnXvfbAndShowsTheMainWindow) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const auto log = home.filePath("launch.log").toStdString();
  // The shell is replaced through exec, so no extra process sits between the test and the script.
  // Home and the XDG folders point into the temporary directory, which keeps the user's own
  // settings out of the run.
  const std::string command =
      "exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QUICK_BACKEND -u QT_QPA_PLATFORM"
      " HOME='" +
      home.path().toStdString() + "' XDG_CONFIG_HOME='" + home.path().toStdString() +
      "/config' XDG_DATA_HOME='" + home.path().toStdString() +
      "/data'"
      " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent PULSE_SERVER=unix:/nonexistent " KESTRUNE_SOURCE_DIR
      "/scripts/launch '" KESTRUNE_APP_BINARY "' >'" +
      log + "' 2>&1";
  test::ChildProcess launch({"sh", "-c", command});
  ASSERT_TRUE(launch.started());

  std::smatch match;
  // The match points into this string, so the string lives outside the lambda and stays unchanged
  // until match[1] is copied.
  std::string text;
  const std::regex announced("started a virtual display \\(Xvfb\\) on (:[0-9]+)");
  ASSERT_TRUE(test::spinUntil(
      [&] {
        text = test::readFile(log);
        return std::regex_search(text, match, announced);
      },
      15s))
      << text;
  const std::string displayName = match[1];

  Display* display = nullptr;
  // Retried, since XOpenDisplay gives null until the server accepts connections.
  ASSERT_TRUE(test::spinUntil([&] { return (display = XOpenDisplay(displayName.c_str())) != nullptr; }, 5s));
  std::optional<Window> window;
  const bool shown =
      test::spinUntil([&] { return (window = test::findWindow(display, "Kestrune")).has_value(); }, 30s);
  if (!shown) {
    // Closed by hand because FAIL() returns from the test.
    XCloseDisplay(display);
    FAIL() << "no main window on " << displayName << "\n" << test::readFile(log);
  }
  const auto box = test::screenBox(display, *window);
  EXPECT_EQ(box.width(), 980);

  // Once drawn, the window's lower right corner is the canvas.
  const QColor canvas = test::srgb(0.957, 0.969, 0.988);
  const QColor darkCanvas = test::srgb(0.09, 0.095, 0.105);
  QImage image;
  const bool drawn = test::spinUntil(
      [&] {
        image = test::grabRoot(display);
        const QColor corner = image.pixelColor(box.right() - 5, box.bottom() - 5);
        return test::near(corner, canvas) || test::near(corner, darkCanvas);
      },
      15s);
  QDir().mkpath("screenshots");
  // Saved before the check, so a failed run leaves its picture too.
  image.save("screenshots/run-command.png");
  XCloseDisplay(display);
  EXPECT_TRUE(drawn) << "the window was not drawn in the theme's canvas";
  launch.stop();
  EXPECT_NE(test::readFile(log).find("KestruneHost"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
