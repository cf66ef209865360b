// What a remote-desktop session of a headless GNOME compositor gives besides
// pictures and input: the clipboard shared with real Wayland clients
// (wl-clipboard), input left behind when a session stops, and a monitor that
// changes size under a running stream.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/AsioMainQueue.hpp"
#include "host/input/InputController.hpp"
#include "platform/gio/QuitLoop.hpp"
#include "platform/mutter/MutterClipboard.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterDisplayBounds.hpp"
#include "platform/mutter/MutterEventPoster.hpp"
#include "platform/mutter/MutterScreenCapturer.hpp"
#include "tests/support/fakes/ClipboardAnswer.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/ReadFile.hpp"
#include "tests/support/interop/BusyDisplayConfig.hpp"
#include "tests/support/interop/HeadlessMutterTest.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MutterSession : public test::HeadlessMutterTest {
 protected:
  void SetUp() override {
    HeadlessMutterTest::SetUp();
    if (!ready()) return;
    for (const char* tool : {"wl-copy", "wl-paste", "foot", "gdbus"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0)
        FAIL() << tool << " is not installed";
    }
    desktop = std::make_shared<MutterDesktop>(compositor->busAddress());
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  }
  // For a condition that asks a peer each time: once it held, it is kept.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    bool held = false;
    return runUntil([&] { return held = held || condition(); }, limit);
  }
  // A wl-copy client takes the clipboard only if the compositor accepts its
  // selection request, which it sometimes refuses to a client started while
  // another one just took it; a refused client is replaced by a new one.
  bool clientTakesClipboard(const std::vector<std::string>& argv, const std::function<bool()>& taken) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      compositor->startClient(argv);
      if (eventually(taken, 3000ms)) return true;
    }
    return false;
  }
  void settle(std::chrono::milliseconds time) {
    runUntil([] { return false; }, time);
  }

  std::string runClient(const std::string& command) { return compositor->runClient(command); }

  // A running stream of the virtual monitor: its remote-desktop session is
  // what input and the clipboard go through.
  std::unique_ptr<ScreenStream> startStream(ScreenStreamSink sink = {}) {
    MutterScreenCapturer capturer(queue, desktop);
    ScreenStreamConfiguration configuration;
    configuration.width = 640;
    configuration.height = 360;
    configuration.pixelFormat = FramePixelFormat::bgra;
    configuration.fps = 30;
    auto stream = capturer.makeStream(
        CaptureDisplay{MutterDesktop::displayID("Meta-0"), 0, 0, 1280, 720, std::nullopt, true},
        configuration, {}, std::move(sink));
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      return nullptr;
    }
    std::optional<std::optional<PlatformError>> started;
    (*stream)->startCapture([&](std::optional<PlatformError> error) { started = error; });
    if (!runUntil([&] { return started.has_value() && desktop->anySession().has_value(); }, 8000ms) ||
        *started) {
      ADD_FAILURE() << "the stream did not start" << (started && *started ? ": " + (*started)->message : "");
      return nullptr;
    }
    return std::move(*stream);
  }

  std::string applyTransform(int transform) { return compositor->applyTransform(transform); }

  void stopStream(std::unique_ptr<ScreenStream>& stream) {
    bool stopped = false;
    stream->stopCapture([&](auto) { stopped = true; });
    ASSERT_TRUE(runUntil([&] { return stopped; }, 5000ms));
    stream.reset();
  }

  core::AsioMainQueue queue;
  std::shared_ptr<MutterDesktop> desktop;
};

TEST_F(MutterSession, ClipboardTextCrossesToAndFromWaylandClients) {
  MutterClipboard clipboard(desktop);
  // No running stream, no session to lend the clipboard.
  EXPECT_FALSE(test::readClipboard(clipboard, 8192));
  EXPECT_FALSE(test::writeClipboard(clipboard, "nowhere"));

  auto stream = startStream();
  ASSERT_TRUE(stream);
  const std::string written = "기기에서 온 글 — from the device\nsecond line";
  ASSERT_TRUE(test::writeClipboard(clipboard, written));
  EXPECT_EQ(runClient("wl-paste --no-newline"), written);
  EXPECT_EQ(runClient("wl-paste --list-types"), "text/plain;charset=utf-8\nUTF8_STRING\ntext/plain\n");
  EXPECT_EQ(test::readClipboard(clipboard, 8192), written);
  // What is not UTF-8 is refused and leaves the clipboard as it was.
  EXPECT_FALSE(test::writeClipboard(clipboard, std::string("\xff\xfe", 2)));
  EXPECT_EQ(runClient("wl-paste --no-newline"), written);

  // A Wayland client takes the clipboard: the compositor says so, and the
  // next read asks that client instead of answering the device's own text.
  const std::string copied = "웨이랜드 클라이언트가 복사한 글";
  ASSERT_TRUE(clientTakesClipboard({"wl-copy", "--foreground", copied},
                                   [&] { return test::readClipboard(clipboard, 8192) == copied; }))
      << "read: " << test::readClipboard(clipboard, 8192).value_or("(none)");

  // The byte cap counts UTF-8 bytes: exactly at the cap is read, one more is not.
  struct Case {
    std::size_t bytes;
    bool read;
  };
  for (const Case& c : {Case{8192, true}, Case{8193, false}}) {
    SCOPED_TRACE(c.bytes);
    const std::string large(c.bytes, 'k');
    // Within a larger cap the new text reads whole once the client holds the
    // clipboard (reads are bounded in time, so a loaded compositor may need a
    // second try); the refusal below is then the cap's.
    ASSERT_TRUE(clientTakesClipboard({"wl-copy", "--foreground", large},
                                     [&] { return test::readClipboard(clipboard, 65536) == large; }));
    if (c.read) {
      EXPECT_TRUE(eventually([&] { return test::readClipboard(clipboard, 8192) == large; }, 3000ms));
    } else {
      EXPECT_FALSE(test::readClipboard(clipboard, 8192));
    }
  }

  // Only text is shared.
  std::string types;
  ASSERT_TRUE(
      clientTakesClipboard({"sh", "-c", "printf '\\211PNG\\r\\n' | wl-copy --foreground --type image/png"},
                           [&] {
                             types = runClient("wl-paste --list-types");
                             return types == "image/png\n";
                           }))
      << "types offered: " << types;
  EXPECT_FALSE(test::readClipboard(clipboard, 8192));

  // A text written from the device stays on the clipboard after the session
  // that put it there has ended.
  ASSERT_TRUE(test::writeClipboard(clipboard, "kept after the session"));
  stopStream(stream);
  EXPECT_FALSE(test::readClipboard(clipboard, 8192));
  auto next = startStream();
  ASSERT_TRUE(next);
  // A client pastes only while the seat has a keyboard, which a session brings
  // (and the client learns of it a moment later).
  EXPECT_EQ(test::readClipboard(clipboard, 8192), "kept after the session");
  EXPECT_TRUE(
      eventually([&] { return runClient("wl-paste --no-newline") == "kept after the session"; }, 3000ms));
  stopStream(next);
}

// A text the device put on the clipboard stays there when the desktop ends
// the session by itself (here: the monitor turned, and the compositor did
// not tell its new state within the bound, so the stream ended), as it does
// when the host stops the session.
TEST_F(MutterSession, TheDevicesClipboardTextStaysWhenTheDesktopEndsTheSession) {
  // A session of its own keeps a keyboard on the seat throughout: a client
  // pastes only while there is one.
  auto keeperDesktop = std::make_shared<MutterDesktop>(compositor->busAddress());
  std::swap(desktop, keeperDesktop);
  auto keeper = startStream();
  ASSERT_TRUE(keeper);
  std::swap(desktop, keeperDesktop);

  test::BusyDisplayConfig displayConfig(compositor->busAddress());
  ASSERT_TRUE(displayConfig.isServing()) << "the display configuration stand-in did not start";
  desktop = std::make_shared<MutterDesktop>(compositor->busAddress(), displayConfig.busAddress());
  MutterClipboard clipboard(desktop);
  std::optional<std::string> stoppedWith;
  ScreenStreamSink sink;
  sink.onStopped = [&](std::string reason) { stoppedWith = reason; };
  auto stream = startStream(std::move(sink));
  ASSERT_TRUE(stream);
  const std::string written = "세션이 끝나도 남는 글";
  ASSERT_TRUE(test::writeClipboard(clipboard, written));

  displayConfig.busyFromTheNextQuestion(MutterDesktop::lateAnswerBound + 5s);
  ASSERT_EQ(applyTransform(1), "()\n");
  ASSERT_TRUE(runUntil([&] { return stoppedWith.has_value(); }, 20000ms));
  EXPECT_TRUE(eventually([&] { return runClient("wl-paste --no-newline") == written; }, 3000ms))
      << "pasted: " << runClient("wl-paste --no-newline");
  // The host ends the run of the stream that stopped.
  stopStream(stream);
  EXPECT_TRUE(eventually([&] { return runClient("wl-paste --no-newline") == written; }, 3000ms))
      << "pasted: " << runClient("wl-paste --no-newline");

  EXPECT_EQ(applyTransform(0), "()\n");
  std::swap(desktop, keeperDesktop);
  stopStream(keeper);
}

// Keys held when a session stops are released by it: otherwise the focused
// client keeps repeating the key.
TEST_F(MutterSession, KeysAndButtonsHeldWhenTheSessionStopsAreReleased) {
  const std::string directory = ::testing::TempDir() + "mutter_release_" + std::to_string(getpid());
  fs::create_directories(directory);
  const std::string ready = directory + "/ready";
  const std::string typed = directory + "/typed";
  int pictures = 0;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (frame.status == FrameStatus::complete) ++pictures;
  };
  auto stream = startStream(std::move(sink));
  ASSERT_TRUE(stream);
  compositor->startClient(
      {"foot", "sh", "-c", "touch '" + ready + "'; read line; printf %s \"$line\" > '" + typed + "'"});
  ASSERT_TRUE(runUntil([&] { return fs::exists(ready); }, 8000ms)) << "foot did not start";
  runUntil([&] { return pictures > 1; }, 2000ms);
  settle(300ms);

  MutterEventPoster poster(desktop);
  poster.postMouse(MouseEventType::leftDown, {640, 360}, 0, std::nullopt);
  poster.postMouse(MouseEventType::leftUp, {640, 360}, 0, std::nullopt);
  // Another session keeps the seat's keyboard while the first one stops, so
  // the client keeps its keyboard focus and would repeat a key left down.
  auto next = startStream();
  ASSERT_TRUE(next);
  settle(300ms);
  // 'w' and the left button go down in the first session and stay down as
  // its stream stops, well within the key-repeat delay.
  constexpr std::uint16_t macKeyW = 13;
  constexpr std::uint16_t macKeyReturn = 36;
  poster.postKey(macKeyW, true, std::nullopt);
  poster.postMouse(MouseEventType::leftDown, {640, 360}, 0, std::nullopt);
  stopStream(stream);
  // Far longer than the compositor's key-repeat delay.
  settle(1500ms);
  MutterEventPoster nextPoster(desktop);
  nextPoster.postKey(macKeyReturn, true, std::nullopt);
  nextPoster.postKey(macKeyReturn, false, std::nullopt);
  ASSERT_TRUE(runUntil([&] { return fs::exists(typed); }, 5000ms)) << "foot read no line";
  settle(100ms);
  EXPECT_EQ(test::readFile(typed), "w");
  stopStream(next);
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

// Rotating the monitor gives it another size under the running stream. The
// compositor ends the stream's session for it; the stream goes on in a new
// session at the new size (input is placed on the turned monitor), reports the
// change and keeps delivering pictures instead of failing the capture run.
TEST_F(MutterSession, AStreamWhoseMonitorChangesSizeGoesOnAtTheNewSize) {
  int changes = 0;
  desktop->onMonitorsChanged = [&] { ++changes; };
  int pictures = 0;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (frame.status == FrameStatus::complete) ++pictures;
  };
  std::optional<std::string> stoppedWith;
  sink.onStopped = [&](std::string reason) { stoppedWith = reason; };
  auto stream = startStream(std::move(sink));
  ASSERT_TRUE(stream);
  compositor->startClient({"foot", "sh", "-c", "while :; do date +%s%N; sleep 0.05; done"});
  ASSERT_TRUE(runUntil([&] { return pictures >= 2; }, 5000ms));
  EXPECT_EQ(changes, 0);

  ASSERT_EQ(applyTransform(1), "()\n");
  ASSERT_TRUE(runUntil([&] { return changes >= 1; }, 5000ms))
      << "the stream did not report the new size; pictures " << pictures << " stopped "
      << stoppedWith.value_or("no");
  const auto monitors = desktop->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().display.width, 720);
  EXPECT_EQ(monitors->front().display.height, 1280);
  const int before = pictures;
  EXPECT_TRUE(runUntil([&] { return pictures >= before + 2; }, 5000ms));
  EXPECT_FALSE(stoppedWith) << *stoppedWith;
  const auto target = desktop->anySession();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->display.width, 720);
  EXPECT_EQ(target->display.height, 1280);

  EXPECT_EQ(applyTransform(0), "()\n");
  EXPECT_TRUE(runUntil([&] { return changes >= 2; }, 5000ms));
  desktop->onMonitorsChanged = nullptr;
  stopStream(stream);
}

// The compositor closes the stream's session as soon as the monitor turns,
// but tells its new display state only once it has drawn it, which on a busy
// machine takes seconds (1 to 9 s were seen). The stream waits for that
// answer and goes on at the new size, instead of ending the capture.
TEST_F(MutterSession, AStreamWaitsForTheLateDisplayStateAfterTheMonitorTurns) {
  test::BusyDisplayConfig displayConfig(compositor->busAddress());
  ASSERT_TRUE(displayConfig.isServing()) << "the display configuration stand-in did not start";
  desktop = std::make_shared<MutterDesktop>(compositor->busAddress(), displayConfig.busAddress());
  int changes = 0;
  desktop->onMonitorsChanged = [&] { ++changes; };
  int pictures = 0;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (frame.status == FrameStatus::complete) ++pictures;
  };
  std::optional<std::string> stoppedWith;
  sink.onStopped = [&](std::string reason) { stoppedWith = reason; };
  auto stream = startStream(std::move(sink));
  ASSERT_TRUE(stream);
  compositor->startClient({"foot", "sh", "-c", "while :; do date +%s%N; sleep 0.05; done"});
  ASSERT_TRUE(runUntil([&] { return pictures >= 2; }, 5000ms));

  displayConfig.busyFromTheNextQuestion(3000ms);
  const int asked = displayConfig.questions();
  ASSERT_EQ(applyTransform(1), "()\n");
  ASSERT_TRUE(runUntil([&] { return changes >= 1 || stoppedWith.has_value(); }, 20000ms));
  ASSERT_FALSE(stoppedWith) << *stoppedWith;
  EXPECT_GT(displayConfig.questions(), asked);
  // Input goes to the new session, on the turned monitor.
  ASSERT_TRUE(runUntil(
      [&] {
        const auto target = desktop->anySession();
        return target && target->display.width == 720 && target->display.height == 1280;
      },
      8000ms));
  const int before = pictures;
  EXPECT_TRUE(runUntil([&] { return pictures >= before + 2; }, 5000ms));
  EXPECT_FALSE(stoppedWith) << *stoppedWith;

  EXPECT_EQ(applyTransform(0), "()\n");
  EXPECT_TRUE(runUntil([&] { return changes >= 2; }, 10000ms));
  desktop->onMonitorsChanged = nullptr;
  stopStream(stream);
}

// A compositor busy drawing the turned monitor may also stall right after it
// has told its new layout, while the stream opens its new session (5 s
// here: its process is stopped). The new session waits for it within the
// same window as the layout, and the stream goes on at the new size.
TEST_F(MutterSession, AStreamGoesOnWhenTheCompositorStallsAfterTellingTheTurnedLayout) {
  test::BusyDisplayConfig displayConfig(compositor->busAddress());
  ASSERT_TRUE(displayConfig.isServing()) << "the display configuration stand-in did not start";
  desktop = std::make_shared<MutterDesktop>(compositor->busAddress(), displayConfig.busAddress());
  int changes = 0;
  desktop->onMonitorsChanged = [&] { ++changes; };
  int pictures = 0;
  int width = 0;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (frame.status != FrameStatus::complete) return;
    ++pictures;
    if (frame.image) width = frame.image->width;
  };
  std::optional<std::string> stoppedWith;
  sink.onStopped = [&](std::string reason) { stoppedWith = reason; };
  auto stream = startStream(std::move(sink));
  ASSERT_TRUE(stream);
  compositor->startClient({"foot", "sh", "-c", "while :; do date +%s%N; sleep 0.05; done"});
  ASSERT_TRUE(runUntil([&] { return pictures >= 2; }, 5000ms));

  std::atomic<bool> frozen{false};
  displayConfig.beforeNextAnswer([&] {
    compositor->freezeCompositor();
    frozen = true;
  });
  ASSERT_EQ(applyTransform(1), "()\n");
  const bool stalled = runUntil([&] { return frozen.load(); }, 10000ms);
  if (stalled) runUntil([&] { return stoppedWith.has_value(); }, 5000ms);
  compositor->thawCompositor();
  ASSERT_TRUE(stalled) << "the stream did not ask for the turned layout";
  ASSERT_TRUE(runUntil([&] { return changes >= 1 || stoppedWith.has_value(); }, 10000ms));
  ASSERT_FALSE(stoppedWith) << *stoppedWith;
  ASSERT_TRUE(runUntil(
      [&] {
        const auto target = desktop->anySession();
        return target && target->display.width == 720 && target->display.height == 1280;
      },
      8000ms));
  const int before = pictures;
  EXPECT_TRUE(runUntil([&] { return pictures >= before + 2; }, 5000ms));
  EXPECT_EQ(width, 640);
  EXPECT_FALSE(stoppedWith) << *stoppedWith;

  EXPECT_EQ(applyTransform(0), "()\n");
  EXPECT_TRUE(runUntil([&] { return changes >= 2; }, 10000ms));
  desktop->onMonitorsChanged = nullptr;
  stopStream(stream);
}

// A stop leaves the caller (the main thread) free while the compositor is
// too busy to answer the session's end (frozen here): the stop completes
// once the session has ended, and a stream started meanwhile opens its
// session after that end, once the compositor is back.
TEST_F(MutterSession, AStopLeavesTheCallerFreeWhileTheCompositorIsFrozen) {
  auto stream = startStream();
  ASSERT_TRUE(stream);
  compositor->freezeCompositor();
  bool stopped = false;
  const auto asked = std::chrono::steady_clock::now();
  stream->stopCapture([&](auto) { stopped = true; });
  const auto returned = std::chrono::steady_clock::now() - asked;
  // Input has nowhere to go once the stream stops.
  EXPECT_FALSE(desktop->anySession());
  settle(1000ms);
  EXPECT_FALSE(stopped) << "the session's end did not wait for the compositor";

  MutterScreenCapturer capturer(queue, desktop);
  ScreenStreamConfiguration configuration{640, 360};
  configuration.pixelFormat = FramePixelFormat::bgra;
  configuration.fps = 30;
  int pictures = 0;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (frame.status == FrameStatus::complete) ++pictures;
  };
  auto next = capturer.makeStream(
      CaptureDisplay{MutterDesktop::displayID("Meta-0"), 0, 0, 1280, 720, std::nullopt, true}, configuration,
      {}, std::move(sink));
  ASSERT_TRUE(next) << next.error().message;
  std::optional<std::optional<PlatformError>> started;
  (*next)->startCapture([&](std::optional<PlatformError> error) { started = error; });
  settle(500ms);
  compositor->thawCompositor();
  EXPECT_LT(returned, 500ms);
  EXPECT_TRUE(runUntil([&] { return stopped; }, 8000ms));
  compositor->startClient({"foot", "sh", "-c", "while :; do date +%s%N; sleep 0.05; done"});
  ASSERT_TRUE(runUntil([&] { return started.has_value(); }, 8000ms));
  ASSERT_FALSE(*started) << (*started)->message;
  EXPECT_TRUE(runUntil([&] { return pictures >= 2; }, 5000ms));
  stopStream(stream);
  stopStream(*next);
}

// Listing the monitors leaves the caller (the main thread) free while the
// compositor is too busy to answer; the answer comes once it is free, and a
// stream is then made for a listed monitor without asking again.
TEST_F(MutterSession, ListingTheMonitorsLeavesTheCallerFreeWhileTheCompositorIsBusy) {
  test::BusyDisplayConfig displayConfig(compositor->busAddress());
  ASSERT_TRUE(displayConfig.isServing()) << "the display configuration stand-in did not start";
  desktop = std::make_shared<MutterDesktop>(compositor->busAddress(), displayConfig.busAddress());
  MutterScreenCapturer capturer(queue, desktop);
  const int asked = displayConfig.questions();
  displayConfig.busyFromTheNextQuestion(60s);
  std::optional<core::Expected<ShareableContent, PlatformError>> content;
  capturer.shareableContent([&](auto result) { content = std::move(result); });
  // Still busy when the question has arrived; then free again.
  ASSERT_TRUE(runUntil([&] { return displayConfig.questions() > asked; }, 5000ms));
  EXPECT_FALSE(content);
  displayConfig.endBusySpell();
  ASSERT_TRUE(runUntil([&] { return content.has_value(); }, 5000ms));
  ASSERT_TRUE(content->hasValue()) << content->error().message;
  ASSERT_EQ((*content)->displays.size(), 1u);

  displayConfig.busyFromTheNextQuestion(60s);
  const int listed = displayConfig.questions();
  auto stream = capturer.makeStream((*content)->displays.front(), ScreenStreamConfiguration{640, 360}, {},
                                    ScreenStreamSink{});
  EXPECT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(displayConfig.questions(), listed);
  displayConfig.busyFromTheNextQuestion(0ms);
}

// Input reads where the monitors are for every event: it asks the compositor
// nothing then, even while the compositor is too busy to answer, and the
// monitors it knows follow the compositor's word that they changed.
TEST_F(MutterSession, InputFindsTheMonitorsWithoutAskingTheCompositorAndFollowsTheirChanges) {
  test::BusyDisplayConfig displayConfig(compositor->busAddress());
  ASSERT_TRUE(displayConfig.isServing()) << "the display configuration stand-in did not start";
  desktop = std::make_shared<MutterDesktop>(compositor->busAddress(), displayConfig.busAddress());
  MutterEventPoster poster(desktop);
  MutterDisplayBounds bounds(desktop);
  InputController input(poster, bounds);
  const auto id = MutterDesktop::displayID("Meta-0");
  ASSERT_TRUE(runUntil([&] { return poster.isPermitted() && bounds.bounds(id).has_value(); }, 5000ms));
  auto stream = startStream();
  ASSERT_TRUE(stream);

  displayConfig.busyFromTheNextQuestion(60s);
  const int asked = displayConfig.questions();
  for (const double x : {0.25, 0.5, 0.75}) {
    core::RemoteInput move(core::InputKind::move, 1);
    move.x = x;
    move.y = 0.5;
    input.handle(move, id, 1);
    EXPECT_EQ(poster.pointerLocation(), (GlobalPoint{x * 1280, 360})) << "at " << x;
  }
  EXPECT_EQ(displayConfig.questions(), asked);
  displayConfig.busyFromTheNextQuestion(0ms);
  stopStream(stream);

  // The monitor turns: what input knows changes with the compositor's word of it.
  struct Turn {
    int transform;
    DisplayBounds after;
  };
  for (const Turn& turn : {Turn{1, {0, 0, 720, 1280}}, Turn{0, {0, 0, 1280, 720}}}) {
    SCOPED_TRACE(turn.transform);
    const auto before = bounds.bounds(id);
    ASSERT_TRUE(before);
    ASSERT_EQ(applyTransform(turn.transform), "()\n");
    EXPECT_EQ(bounds.bounds(id), before);
    displayConfig.announceMonitorsChanged();
    EXPECT_TRUE(runUntil([&] { return bounds.bounds(id) == turn.after; }, 5000ms));
  }
}

// After the monitor turns, the stream keeps its picture size and shows the
// turned monitor fitted into it, with bars either side. A point the device
// names in that picture is where the pointer lands, in the next picture.
TEST_F(MutterSession, InputAfterTheMonitorTurnsLandsWhereThePictureShowsIt) {
  int changes = 0;
  desktop->onMonitorsChanged = [&] { ++changes; };
  int pictures = 0;
  std::vector<std::uint8_t> latest;  // the newest picture's pixels, BGRA rows without padding
  int width = 0;
  int height = 0;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (frame.status != FrameStatus::complete || !frame.image) return;
    const auto& image = *frame.image;
    width = image.width;
    height = image.height;
    latest.resize(static_cast<std::size_t>(width) * height * 4);
    for (int row = 0; row < height; ++row)
      std::copy_n(image.planes[0] + static_cast<std::ptrdiff_t>(row) * image.strides[0], width * 4,
                  latest.begin() + static_cast<std::ptrdiff_t>(row) * width * 4);
    ++pictures;
  };
  auto stream = startStream(std::move(sink));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runUntil([&] { return pictures >= 1; }, 5000ms));
  ASSERT_EQ(applyTransform(1), "()\n");
  ASSERT_TRUE(runUntil(
      [&] {
        const auto target = desktop->anySession();
        return changes >= 1 && target && target->display.width == 720;
      },
      5000ms));

  MutterEventPoster poster(desktop);
  MutterDisplayBounds bounds(desktop);
  InputController input(poster, bounds);
  // The next picture after the pointer moved to a point of the picture (0...1 each way).
  auto pointTo = [&](double x, double y) {
    core::RemoteInput move(core::InputKind::move, 1);
    move.x = x;
    move.y = y;
    const int before = pictures;
    input.handle(move, MutterDesktop::displayID("Meta-0"), 1);
    EXPECT_TRUE(runUntil([&] { return pictures > before; }, 3000ms)) << "no picture after the move";
    settle(200ms);
    return latest;
  };
  const auto away = pointTo(0.45, 0.15);
  const auto there = pointTo(0.45, 0.7);
  const auto awayAgain = pointTo(0.45, 0.15);
  ASSERT_EQ(away.size(), there.size());
  ASSERT_EQ(away.size(), awayAgain.size());
  ASSERT_EQ(width, 640);
  ASSERT_EQ(height, 360);
  // The pointer is what changed around the point when it came and changed
  // back when it left (clients of earlier cases may still be drawing
  // elsewhere); its tip is the top left of that change.
  const int expectedX = static_cast<int>(0.45 * width);
  const int expectedY = static_cast<int>(0.7 * height);
  int left = width, top = height, changed = 0;
  for (int row = expectedY - 15; row <= expectedY + 15; ++row) {
    for (int column = expectedX - 15; column <= expectedX + 15; ++column) {
      const auto at = static_cast<std::ptrdiff_t>((static_cast<std::size_t>(row) * width + column) * 4);
      const bool steady = std::equal(away.begin() + at, away.begin() + at + 3, awayAgain.begin() + at);
      if (!steady || std::equal(away.begin() + at, away.begin() + at + 3, there.begin() + at)) continue;
      ++changed;
      left = std::min(left, column);
      top = std::min(top, row);
    }
  }
  ASSERT_GE(changed, 4) << "the pointer is not near (" << expectedX << ", " << expectedY << ")";
  EXPECT_NEAR(left, expectedX, 4);
  EXPECT_NEAR(top, expectedY, 4);

  EXPECT_EQ(applyTransform(0), "()\n");
  EXPECT_TRUE(runUntil([&] { return changes >= 2; }, 5000ms));
  desktop->onMonitorsChanged = nullptr;
  stopStream(stream);
}

}  // namespace
}  // namespace kestrune
