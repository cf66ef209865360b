// The privacy curtain against a real X server (Xvfb) split into two RandR
// monitors, with a white client window beneath it, as a person sees it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/CaptureEngine.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11DisplayList.hpp"
#include "platform/x11/X11EventPoster.hpp"
#include "platform/x11/X11MonitorCurtain.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "platform/x11/X11ShmImage.hpp"
#include "platform/x11/X11WindowComposer.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/FFprobe.hpp"
#include "tests/support/interop/UnderCI.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

int runCommand(const std::string& command) {
  return std::system(command.c_str());
}

int luma(unsigned long pixel) {
  const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return (299 * r + 587 * g + 114 * b) / 1000;
}

class MonitorCurtainX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.isRunning()) {
      if (test::underCI()) FAIL() << "cannot run Xvfb: " << xvfb.failure();
      GTEST_SKIP() << "cannot run Xvfb: " << xvfb.failure();
    }
    const std::string d = " -d " + xvfb.displayName();
    if (runCommand("xrandr" + d + " --setmonitor left 1920/508x1080/286+0+0 screen >/dev/null 2>&1") != 0 ||
        runCommand("xrandr" + d + " --setmonitor right 1920/508x1080/286+1920+0 none >/dev/null 2>&1") != 0) {
      if (test::underCI()) FAIL() << "xrandr cannot set monitors";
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

TEST_F(MonitorCurtainX11, StaysAboveWindowsMappedOrRaisedLaterWhileTheComposedCaptureSeesThem) {
  X11MonitorCurtain curtain(queue, xvfb.displayName(), {});
  int reports = 0;
  curtain.onDismissedLocally = [&] { ++reports; };
  ASSERT_TRUE(curtain.activate(std::nullopt));
  ASSERT_FALSE(anyLight(0, 0, 3840, 400));

  // A notification shows up after the curtain, mapped on top of everything,
  // and the white window beneath is raised again.
  Display* x = client->get();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x00C000;
  const Window popup =
      XCreateWindow(x, DefaultRootWindow(x), 200, 150, 300, 200, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(x, popup);
  XSync(x, False);
  EXPECT_TRUE(pumpUntil([&] { return !anyLight(200, 150, 300, 200); }, 2s)) << "the new window shows";
  XRaiseWindow(x, white);
  XSync(x, False);
  EXPECT_TRUE(pumpUntil([&] { return !anyLight(1500, 100, 800, 300); }, 2s)) << "the raised window shows";
  // And it stays so: the plain grab of the screen is black everywhere but the notices.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(anyLight(0, 0, 3840, 400));
  EXPECT_FALSE(anyLight(0, 700, 3840, 380));

  // What a capture composes without the curtain still shows both windows.
  X11Connection capture(xvfb.displayName());
  X11ShmImage image(capture.get(), 3840, 1080);
  ASSERT_TRUE(image.usable());
  X11WindowComposer composer(capture, image, 0, 0);
  ASSERT_TRUE(composer.isUsable());
  ASSERT_TRUE(composer.composeInto(curtain.windowNumbers()));
  const auto composed = [&](int px, int py) { return XGetPixel(image.image(), px, py) & 0xFFFFFF; };
  EXPECT_EQ(composed(350, 250), 0x00C000u);
  EXPECT_EQ(composed(1600, 200), 0xFFFFFFu);
  EXPECT_EQ(composed(2200, 200), 0xFFFFFFu);
  EXPECT_TRUE(curtain.isActive());
  queue.runPending();
  EXPECT_EQ(reports, 0);
}

TEST_F(MonitorCurtainX11, AWindowThatKeepsRaisingItselfCannotMakeItRestackWithoutPause) {
  X11MonitorCurtain curtain(queue, xvfb.displayName(), {});
  ASSERT_TRUE(curtain.activate(std::nullopt));
  const auto ours = curtain.windowNumbers();
  // Counts the curtain's own moves in the stack as any client sees them.
  X11Connection watcher(xvfb.displayName());
  Display* w = watcher.get();
  XSelectInput(w, DefaultRootWindow(w), SubstructureNotifyMask);
  XSync(w, False);

  X11Connection fighter(xvfb.displayName());
  Display* f = fighter.get();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(f, DefaultScreen(f));
  const Window pushy =
      XCreateWindow(f, DefaultRootWindow(f), 100, 700, 200, 200, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(f, pushy);
  const auto start = std::chrono::steady_clock::now();
  int raises = 0;
  while (std::chrono::steady_clock::now() - start < 1s) {
    XRaiseWindow(f, pushy);
    XSync(f, False);
    ++raises;
  }
  std::this_thread::sleep_for(200ms);
  int restacks = 0;
  while (XPending(w) > 0) {
    XEvent event;
    XNextEvent(w, &event);
    if (event.type == ConfigureNotify && ours.count(static_cast<std::uint32_t>(event.xconfigure.window)))
      ++restacks;
  }
  EXPECT_GT(raises, 200);
  // At most one restack of both windows every 40 ms, and the curtain ends on top.
  EXPECT_GE(restacks, 2 * 5);
  EXPECT_LE(restacks, 2 * 32) << raises << " raises";
  EXPECT_FALSE(anyLight(100, 700, 200, 200));
}

TEST_F(MonitorCurtainX11, LosingItsConnectionReportsTheCurtainLiftedOnce) {
  X11MonitorCurtain curtain(queue, xvfb.displayName(), {});
  int reports = 0;
  curtain.onDismissedLocally = [&] { ++reports; };
  ASSERT_TRUE(curtain.activate(std::nullopt));
  ASSERT_LT(luma(pixel(1600, 200)), 10);
  // The server ends the curtain's client, as xkill would: its windows go with it.
  Display* x = client->get();
  XKillClient(x, *curtain.windowNumbers().begin());
  XSync(x, False);
  EXPECT_TRUE(pumpUntil([&] { return reports > 0; }, 3s));
  EXPECT_FALSE(pumpUntil([&] { return reports > 1; }, 300ms));
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(curtain.isActive());
  EXPECT_TRUE(curtain.windowNumbers().empty());
  EXPECT_GT(luma(pixel(1600, 200)), 200);
  // A new curtain goes up on a connection of its own.
  ASSERT_TRUE(curtain.activate(std::nullopt));
  EXPECT_LT(luma(pixel(1600, 200)), 10);
}

// What the device sees: a real capture run of the left monitor, encoded and
// decoded by ffprobe, while the curtain blacks out both monitors. A second
// window covers part of the white one and must stay above it in the picture.
TEST_F(MonitorCurtainX11, ACaptureRunSeesTheDesktopThroughTheCurtainAndFollowsLiveExclusions) {
  if (!test::FFprobe::installed()) {
    if (test::underCI()) FAIL() << "ffprobe is not installed";
    GTEST_SKIP() << "ffprobe is not installed";
  }
  Display* x = client->get();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(x, DefaultScreen(x));
  const Window cover =
      XCreateWindow(x, DefaultRootWindow(x), 1720, 50, 120, 400, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(x, cover);
  XSync(x, False);

  X11MonitorCurtain curtain(queue, xvfb.displayName(), {});
  ASSERT_TRUE(curtain.activate(std::nullopt));
  // The screen itself, as a plain grab of the root reads it: black on both monitors.
  EXPECT_LT(luma(pixel(1600, 200)), 10);
  EXPECT_LT(luma(pixel(2200, 200)), 10);

  auto capturer = std::make_shared<X11ScreenCapturer>(queue, xvfb.displayName());
  auto engine = CaptureEngine::make(queue, capturer, std::make_shared<FFmpegVideoEncoderFactory>(2));
  std::string annexB;
  std::size_t frames = 0;
  std::vector<std::string> errors;
  auto append = [&annexB](core::ByteView unit) {
    annexB.append("\0\0\0\1", 4);
    annexB.append(reinterpret_cast<const char*>(unit.data()), unit.size());
  };
  engine->onConfiguration = [&](const core::StreamDescription& d) {
    append(d.sps);
    append(d.pps);
  };
  engine->onFrame = [&](const core::VideoPacket& packet) {
    std::size_t offset = 0;
    while (offset + 4 <= packet.data.size()) {
      const std::size_t length = core::readUInt32BigEndian(offset, packet.data);
      if (length == 0 || length > packet.data.size() - offset - 4) break;
      append(core::ByteView(packet.data).subspan(offset + 4, length));
      offset += 4 + length;
    }
    ++frames;
  };
  engine->onError = [&](const std::string& text) { errors.push_back(text); };
  std::optional<std::vector<core::RemoteDisplay>> displays;
  engine->displays([&](auto list) {
    if (list) displays = *list;
  });
  ASSERT_TRUE(pumpUntil([&] { return displays.has_value(); }, 3s));
  ASSERT_EQ(displays->size(), 2u);
  const auto left = (*displays)[0].id == rightID ? (*displays)[1].id : (*displays)[0].id;

  CaptureStartRequest request;
  request.display = left;
  request.viewport = {1920, 1080};
  request.preferences = {core::VideoQualityProfile::automatic, true, 1920, 30};
  request.videoCodec = core::VideoCodec::h264;
  request.excludedWindows = curtain.windowNumbers();
  request.excludedWindows.insert(0x7ffffff0);  // no such window
  std::optional<std::optional<CaptureStartFailure>> started;
  engine->start(request, [&](auto failure) { started = failure; });
  ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }, 5s));
  ASSERT_FALSE(*started) << captureStartFailureMessage(**started);

  // Windows come and go beneath the curtain while the run composes: each
  // one that vanishes mid-picture is dropped from it, never the run.
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    X11Connection other(xvfb.displayName());
    Display* o = other.get();
    while (churning) {
      XSetWindowAttributes small{};
      small.override_redirect = True;
      small.background_pixel = WhitePixel(o, DefaultScreen(o));
      const Window w = XCreateWindow(o, DefaultRootWindow(o), 100, 800, 50, 50, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &small);
      XMapWindow(o, w);
      XFlush(o);
      XDestroyWindow(o, w);
      XSync(o, False);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto phase = [&](std::chrono::milliseconds length) {
    const std::size_t before = frames;
    const auto start = std::chrono::steady_clock::now();
    pumpUntil([&] { return frames > before && std::chrono::steady_clock::now() - start >= length; }, 10s);
    return frames;
  };
  const std::size_t throughCurtain = phase(800ms);
  // The redirection for the run changes nothing on the screen: it still shows the curtain.
  EXPECT_LT(luma(pixel(1600, 200)), 10);
  EXPECT_LT(luma(pixel(2200, 200)), 10);
  churning = false;
  churn.join();

  // Live updates of a running capture: without exclusions it shows the
  // curtain, with them the desktop again.
  bool updated = false;
  engine->updateExcludedWindows({}, [&] { updated = true; });
  ASSERT_TRUE(pumpUntil([&] { return updated; }, 3s));
  const std::size_t showingCurtain = phase(600ms);
  updated = false;
  engine->updateExcludedWindows(curtain.windowNumbers(), [&] { updated = true; });
  ASSERT_TRUE(pumpUntil([&] { return updated; }, 3s));
  const std::size_t throughAgain = phase(600ms);
  // A window beneath the curtain draws: only what it drew is painted again,
  // and the picture follows it.
  XSetWindowBackground(x, white, 0x808080);
  XClearWindow(x, white);
  XSync(x, False);
  const std::size_t redrawn = phase(500ms);
  bool stopped = false;
  engine->stop([&] { stopped = true; });
  ASSERT_TRUE(pumpUntil([&] { return stopped; }, 3s));
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(curtain.isActive());

  const std::string path = ::testing::TempDir() + "curtain_capture_" + std::to_string(getpid()) + ".h264";
  std::ofstream(path, std::ios::binary) << annexB;
  // The mean luma of a rectangle in each decoded frame.
  const auto means = [&](const std::string& crop) {
    std::vector<double> values;
    std::istringstream lines(test::ChildProcess::outputOf(
        "ffprobe -v error -f lavfi -i 'movie=" + path + ":f=h264,crop=" + crop +
        ",signalstats' -show_entries frame_tags=lavfi.signalstats.YAVG -of csv=p=0"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) values.push_back(std::stod(line));
    }
    return values;
  };
  const auto white = means("180:200:1520:150");
  const auto covered = means("80:200:1740:150");
  const auto untouched = means("400:200:200:600");
  std::remove(path.c_str());
  ASSERT_EQ(white.size(), frames);
  ASSERT_EQ(covered.size(), frames);
  ASSERT_GE(frames, redrawn);
  ASSERT_GT(redrawn, throughAgain);
  ASSERT_GT(throughCurtain, 0u);
  ASSERT_GT(showingCurtain, throughCurtain);
  ASSERT_GT(throughAgain, showingCurtain);
  // The last picture of each phase.
  EXPECT_GT(white[throughCurtain - 1], 200);
  EXPECT_LT(covered[throughCurtain - 1], 40);
  EXPECT_LT(white[showingCurtain - 1], 40);
  EXPECT_GT(white[throughAgain - 1], 200);
  EXPECT_LT(covered[throughAgain - 1], 40);
  EXPECT_GT(white[redrawn - 1], 100);
  EXPECT_LT(white[redrawn - 1], 160);
  EXPECT_LT(covered[redrawn - 1], 40);
  // Where no window is, the root's background shows, never white.
  EXPECT_LT(untouched[throughAgain - 1], 200);
}

}  // namespace
}  // namespace kestrune
