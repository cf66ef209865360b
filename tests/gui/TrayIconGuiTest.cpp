/*
 * Runs the app's tray icon in a live tray host and compares grabs of the panel strip. A picture of
 * the empty panel is taken first, then one with the icon, then one after the listener is ready;
 * each is judged by how many pixels differ from the one before. The symbol name is checked beside
 * the pixels.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/tray/HostTrayIcon.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "tests/gui/GuiProbes.hpp"
#include "tests/gui/TrayHost.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The tray host's panel: a strip at the top left of the screen.
const QRect panel(0, 0, 240, 32);

// Converted to RGB32, so a difference in alpha cannot count as a changed pixel.
QImage screen() {
  return QGuiApplication::primaryScreen()
      ->grabWindow(0)
      .toImage()
      .convertToFormat(QImage::Format_RGB32)
      .copy(panel);
}

// Walks the size of the first image, so the second must be at least as large; both come from
// screen() here.
int differingPixels(const QImage& a, const QImage& b) {
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) count += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
  }
  return count;
}

bool ciRun() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

TEST(TrayIconGuiTest, AppearsInTheTrayHostAndChangesWhenTheListenerIsReady) {
  if (!test::trayHostInstalled()) {
    // On CI a missing trayer is a failure, so the test cannot drop out unnoticed; elsewhere it is
    // skipped.
    if (ciRun()) FAIL() << "trayer is not installed";
    GTEST_SKIP() << "trayer is not installed";
  }
  const auto trayer = test::startTrayHost(panel);
  ASSERT_TRUE(trayer->started());
  QDir().mkpath("screenshots");
  ASSERT_TRUE(test::spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s))
      << "the tray host did not claim the tray";
  // The empty panel, drawn.
  QImage empty;
  // The baseline counts once two grabs 100 ms apart are equal and not wholly black, so a panel
  // still being drawn is not taken for the empty one.
  ASSERT_TRUE(test::spinUntil(
      [&] {
        QThread::msleep(100);
        auto first = screen();
        QThread::msleep(100);
        empty = screen();
        return differingPixels(first, empty) == 0 &&
               test::inkPixels(empty, empty.rect(), QColor(0, 0, 0)) > 0;
      },
      5s));

  QtMainQueue queue;
  test::FakeHost host{queue};
  KestruneHostApp app(host.model);
  EXPECT_EQ(app.tray().symbolName(), "display") << "the listener is still starting";

  QImage waiting;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        waiting = screen();
        return differingPixels(empty, waiting) > 20;
      },
      10s))
      << "no icon appeared in the tray";
  EXPECT_TRUE(app.tray().isShown());
  waiting.save("screenshots/tray-display.png");

  host.listener()->report(NetworkListener::State::ready);
  ASSERT_TRUE(test::spinUntil([&] { return app.tray().symbolName() == "display.badge.checkmark"; }, 2s));
  QImage ready;
  EXPECT_TRUE(test::spinUntil(
      [&] {
        ready = screen();
        return differingPixels(waiting, ready) > 10;
      },
      5s))
      << "the icon did not change when the listener became ready";
  ready.save("screenshots/tray-display-badge-checkmark.png");

  // Leaving ready puts the plain symbol back.
  host.model->stop(true, HostAvailabilityState::offline, false);
  EXPECT_TRUE(test::spinUntil([&] { return app.tray().symbolName() == "display"; }, 2s));
}

}  // namespace
}  // namespace kestrune
