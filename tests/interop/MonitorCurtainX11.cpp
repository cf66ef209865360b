// The privacy curtain against a real X server (Xvfb) split into two RandR
// monitors, with a white client window beneath it, as a person sees it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11DisplayList.hpp"
#include "platform/x11/X11EventPoster.hpp"
#include "platform/x11/X11MonitorCurtain.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

int runCommand(const std::string& command) {
  return std::system(command.c_str());
}

bool ciRun() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

int luma(unsigned long pixel) {
  const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return (299 * r + 587 * g + 114 * b) / 1000;
}

class MonitorCurtainX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.isRunning()) {
      if (ciRun()) FAIL() << "cannot run Xvfb: " << xvfb.failure();
      GTEST_SKIP() << "cannot run Xvfb: " << xvfb.failure();
    }
    const std::string d = " -d " + xvfb.displayName();
    if (runCommand("xrandr" + d + " --setmonitor left 1920/508x1080/286+0+0 screen >/dev/null 2>&1") != 0 ||
        runCommand("xrandr" + d + " --setmonitor right 1920/508x1080/286+1920+0 none >/dev/null 2>&1") != 0) {
      if (ciRun()) FAIL() << "xrandr cannot set monitors";
      GTEST_SKIP() << "xrandr cannot set monitors";
    }
    client = std::make_unique<X11Connection>(xvfb.displayName());
    Display* x = client->get();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = WhitePixel(x, DefaultScreen(x));
    // Across both monitors, away from the notices in their middles.
    white = XCreateWindow(x, DefaultRootWindow(x), 1500, 100, 800, 300, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(x, white);
    XSync(x, False);
    auto displays = readX11Displays(*client);
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 2u);
    rightID = (*displays)[0].x == 1920 ? (*displays)[0].id : (*displays)[1].id;
  }

  unsigned long pixel(int px, int py) {
    Display* x = client->get();
    XImage* image = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return value;
  }

  // Whether the root shows anything but black in the rectangle.
  bool anyLight(int left, int top, int width, int height) {
    Display* x = client->get();
    XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, width, height, AllPlanes, ZPixmap);
    bool light = false;
    for (int py = 0; py < height && !light; ++py)
      for (int px = 0; px < width && !light; ++px) light = luma(XGetPixel(image, px, py)) > 20;
    XDestroyImage(image);
    return light;
  }

  template <typename Predicate>
  bool pumpUntil(Predicate done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      queue.runPending();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    queue.runPending();
    return done();
  }

  // A second master pointer/keyboard pair whose XTEST slaves this connection drives.
  void becomeAnotherDevice(Display* x) {
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>("Other person");
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(x, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(x, False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(x, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == XIMasterPointer && std::string(devices[i].name) == "Other person pointer")
        XISetClientPointer(x, None, devices[i].deviceid);
    }
    XIFreeDeviceInfo(devices);
    XSync(x, False);
  }

  test::XvfbServer xvfb{3840, 1080};
  test::ManualMainQueue queue;
  std::unique_ptr<X11Connection> client;
  Window white = 0;
  std::uint32_t rightID = 0;
};

TEST_F(MonitorCurtainX11, CoversEachMonitorBlackWithTheNoticeAndLiftsSilently) {
  ASSERT_GT(luma(pixel(1600, 200)), 200);
  X11MonitorCurtain curtain(queue, xvfb.displayName(), {});
  int reports = 0;
  curtain.onDismissedLocally = [&] { ++reports; };

  ASSERT_TRUE(curtain.activate(std::nullopt));
  EXPECT_EQ(curtain.windowNumbers().size(), 2u);
  // A plain grab of the root is black over the client window on both monitors.
  EXPECT_LT(luma(pixel(1600, 200)), 10);
  EXPECT_LT(luma(pixel(2200, 200)), 10);
  EXPECT_FALSE(anyLight(0, 0, 3840, 400));
  // The notice lines show in each monitor's middle.
  EXPECT_TRUE(pumpUntil([&] { return anyLight(460, 500, 1000, 80) && anyLight(2380, 500, 1000, 80); }, 3s));
  EXPECT_FALSE(anyLight(0, 700, 3840, 300));

  // One display named: only that monitor is covered; an unknown one covers all.
  ASSERT_TRUE(curtain.activate(rightID));
  EXPECT_EQ(curtain.windowNumbers().size(), 1u);
  EXPECT_GT(luma(pixel(1600, 200)), 200);
  EXPECT_LT(luma(pixel(2200, 200)), 10);
  ASSERT_TRUE(curtain.activate(5));
  EXPECT_EQ(curtain.windowNumbers().size(), 2u);

  curtain.deactivate(false);
  EXPECT_FALSE(curtain.isActive());
  EXPECT_TRUE(curtain.windowNumbers().empty());
  EXPECT_GT(luma(pixel(1600, 200)), 200);
  curtain.deactivate(true);
  queue.runPending();
  EXPECT_EQ(reports, 0);
}

TEST_F(MonitorCurtainX11, OurOwnInputLeavesItUpAnotherPersonsClickOrEscLiftsItOnce) {
  X11EventPoster poster(queue, xvfb.displayName());
  ASSERT_TRUE(poster.isPermitted());
  ASSERT_FALSE(poster.sourceDevices().empty());
  X11MonitorCurtain curtain(queue, xvfb.displayName(), poster.sourceDevices());
  int reports = 0;
  curtain.onDismissedLocally = [&] { ++reports; };
  ASSERT_TRUE(curtain.activate(std::nullopt));

  // The remote device's click and Esc, posted by our input poster.
  poster.postMouse(MouseEventType::leftDown, {600, 600}, 0, std::nullopt);
  poster.postMouse(MouseEventType::leftUp, {600, 600}, 0, std::nullopt);
  poster.postKey(53, true, std::nullopt);
  poster.postKey(53, false, std::nullopt);
  EXPECT_FALSE(pumpUntil([&] { return reports > 0; }, 400ms));
  EXPECT_TRUE(curtain.isActive());

  // Someone else's input: motion, the wheel, other keys and releases leave it up.
  X11Connection other(xvfb.displayName());
  Display* o = other.get();
  becomeAnotherDevice(o);
  XTestFakeMotionEvent(o, 0, 700, 700, CurrentTime);
  XTestFakeButtonEvent(o, 4, True, CurrentTime);
  XTestFakeButtonEvent(o, 4, False, CurrentTime);
  const KeyCode a = XKeysymToKeycode(o, XK_a);
  XTestFakeKeyEvent(o, a, True, CurrentTime);
  XTestFakeKeyEvent(o, a, False, CurrentTime);
  XSync(o, False);
  EXPECT_FALSE(pumpUntil([&] { return reports > 0; }, 400ms));
  EXPECT_TRUE(curtain.isActive());

  // Two quick clicks: one report.
  XTestFakeButtonEvent(o, 1, True, CurrentTime);
  XTestFakeButtonEvent(o, 1, False, CurrentTime);
  XTestFakeButtonEvent(o, 3, True, CurrentTime);
  XTestFakeButtonEvent(o, 3, False, CurrentTime);
  XSync(o, False);
  EXPECT_TRUE(pumpUntil([&] { return reports > 0; }, 3s));
  EXPECT_FALSE(pumpUntil([&] { return reports > 1; }, 300ms));
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(curtain.isActive());
  EXPECT_GT(luma(pixel(1600, 200)), 200);

  // Esc by that person lifts a new curtain, again once.
  ASSERT_TRUE(curtain.activate(std::nullopt));
  const KeyCode escape = XKeysymToKeycode(o, XK_Escape);
  XTestFakeKeyEvent(o, escape, True, CurrentTime);
  XTestFakeKeyEvent(o, escape, False, CurrentTime);
  XSync(o, False);
  EXPECT_TRUE(pumpUntil([&] { return reports == 2; }, 3s));
  EXPECT_FALSE(curtain.isActive());
}

TEST_F(MonitorCurtainX11, AScreenLayoutChangeLiftsItWithOneReport) {
  X11MonitorCurtain curtain(queue, xvfb.displayName(), {});
  int reports = 0;
  curtain.onDismissedLocally = [&] { ++reports; };
  ASSERT_TRUE(curtain.activate(std::nullopt));
  // Xvfb shrinks its screen even though xrandr then complains about the output.
  runCommand("xrandr -d " + xvfb.displayName() + " --fb 3600x1080 >/dev/null 2>&1");
  EXPECT_TRUE(pumpUntil([&] { return reports > 0; }, 3s));
  EXPECT_FALSE(pumpUntil([&] { return reports > 1; }, 300ms));
  EXPECT_FALSE(curtain.isActive());
}

}  // namespace
}  // namespace kestrune
