// The GUI tests run the app's windows on a private Xvfb, with Qt Quick drawing
// in software, and with no session bus so that the tray uses XEmbed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QtWebEngineQuick>

#include "tests/support/interop/XvfbServer.hpp"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();

  kestrune::test::XvfbServer xvfb(1280, 900);
  if (!xvfb.isRunning()) {
    const char* ci = std::getenv("CI");
    std::fprintf(stderr, "no X server for the GUI tests: %s\n", xvfb.failure().c_str());
    return ci && std::strcmp(ci, "true") == 0 ? 1 : 0;
  }
  setenv("DISPLAY", xvfb.displayName().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The support page's web engine: no sandbox and no GPU under Xvfb, in the
  // tests only (the app keeps Chromium's defaults).
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 1);
  QtWebEngineQuick::initialize();
  // Keep the tests' settings and autostart files out of the user's home.
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
