// Switches Korean/English on a real X server's XKB layout groups, set up by
// setxkbmap, and watches the change notifications arrive on the main queue.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>

#include <chrono>
#include <vector>

#include "core/runtime/AsioMainQueue.hpp"
#include "host/input/InputSourceController.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/XkbGroupInputSources.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using std::chrono::milliseconds;

class XkbInputSourceInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.isRunning()) GTEST_SKIP() << "cannot run Xvfb: " << xvfb.failure();
    // Plain "us,kr" compiles to a single group here; the kr104 variant gives two.
    ASSERT_EQ(test::ChildProcess::run(
                  {"setxkbmap", "-display", xvfb.displayName(), "-layout", "us,kr", "-variant", ",kr104"},
                  milliseconds(10000)),
              0);
    sources = std::make_unique<XkbGroupInputSources>(queue, xvfb.displayName());
    ASSERT_TRUE(sources->isAvailable());
    controller = std::make_unique<InputSourceController>(*sources);
    controller->setOnChange([this](const InputSourceSnapshot& snapshot) {
      reports.push_back(snapshot);
      if (reports.size() >= expectedReports) queue.stop();
    });
  }

  // Runs the main queue until `count` reports in all have arrived (or 5 s
  // passed), then a little longer to catch any extra report.
  void awaitReports(std::size_t count) {
    expectedReports = count;
    if (reports.size() < count) queue.runFor(std::chrono::seconds(5));
    expectedReports = SIZE_MAX;
    queue.runFor(milliseconds(200));
  }

  test::XvfbServer xvfb;
  core::AsioMainQueue queue;
  std::unique_ptr<XkbGroupInputSources> sources;
  std::unique_ptr<InputSourceController> controller;
  std::vector<InputSourceSnapshot> reports;
  std::size_t expectedReports = SIZE_MAX;
};

TEST_F(XkbInputSourceInterop, ToggleSwitchesTheGroupAndReportsEachSwitchOnce) {
  EXPECT_EQ(controller->current(), InputSourceSnapshot::of("us"));
  EXPECT_EQ(sources->enabledSources(), (std::vector<KeyboardInputSource>{{"us", true}, {"kr(kr104)", true}}));

  controller->startObserving();
  const auto korean = controller->toggle();
  ASSERT_TRUE(korean);
  EXPECT_EQ(korean->id, "kr(kr104)");
  EXPECT_TRUE(korean->isKorean);
  awaitReports(1);
  EXPECT_EQ(reports, std::vector<InputSourceSnapshot>{*korean});

  const auto english = controller->toggle();
  EXPECT_EQ(english, InputSourceSnapshot::of("us"));
  awaitReports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].isKorean);

  // A switch made by someone else on the desktop is reported as well.
  {
    X11Connection other(xvfb.displayName());
    ASSERT_TRUE(other.isOpen());
    XkbLockGroup(other.get(), XkbUseCoreKbd, 1);
    XSync(other.get(), False);
  }
  awaitReports(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], InputSourceSnapshot::of("kr(kr104)"));

  // Stopped: switches go on, reports do not.
  controller->stopObserving();
  EXPECT_EQ(controller->toggle(), InputSourceSnapshot::of("us"));
  queue.runFor(milliseconds(300));
  EXPECT_EQ(reports.size(), 3u);
}

}  // namespace
}  // namespace kestrune
