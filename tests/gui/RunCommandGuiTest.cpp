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
#include "tests/support/fakes/ReadFile.hpp"
#include "tests/support/interop/ChildProcess.hpp"

// Xlib last: its macros (Bool, Status) clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The first mapped top-level window named `name`, searched one level below the root.
std::optional<Window> findWindow(Display* display, const char* name) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &title) && title) {
      if (std::string(title) == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(title);
    }
  }
  if (children) XFree(children);
  return found;
}

QImage grabRoot(Display* display) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return {};
  QImage copy(attributes.width, attributes.height, QImage::Format_RGB32);
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) copy.setPixel(x, y, XGetPixel(image, x, y) & 0xFFFFFF);
  }
  XDestroyImage(image);
  return copy;
}

// What the README's run command ends with: the app started on a machine with
// no display. It starts a virtual display of its own, says so, and shows its
// main window there.
TEST(RunCommandGuiTest, WithNoDisplayTheAppStartsItsOwnXvfbAndShowsTheMainWindow) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const auto log = home.filePath("launch.log").toStdString();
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
  ASSERT_TRUE(test::spinUntil([&] { return (display = XOpenDisplay(displayName.c_str())) != nullptr; }, 5s));
  std::optional<Window> window;
  const bool shown =
      test::spinUntil([&] { return (window = findWindow(display, "Kestrune")).has_value(); }, 30s);
  if (!shown) {
    XCloseDisplay(display);
    FAIL() << "no main window on " << displayName << "\n" << test::readFile(log);
  }
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, *window, &attributes);
  EXPECT_EQ(attributes.width, 980);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, *window, DefaultRootWindow(display), 0, 0, &x, &y, &child);

  // Once drawn, the window's lower right corner is the canvas.
  const QColor canvas = test::srgb(0.957, 0.969, 0.988);
  const QColor darkCanvas = test::srgb(0.09, 0.095, 0.105);
  QImage image;
  const bool drawn = test::spinUntil(
      [&] {
        image = grabRoot(display);
        const QColor corner = image.pixelColor(x + attributes.width - 6, y + attributes.height - 6);
        return test::near(corner, canvas) || test::near(corner, darkCanvas);
      },
      15s);
  QDir().mkpath("screenshots");
  image.save("screenshots/run-command.png");
  XCloseDisplay(display);
  EXPECT_TRUE(drawn) << "the window was not drawn in the theme's canvas";
  launch.stop();
  EXPECT_NE(test::readFile(log).find("KestruneHost"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
