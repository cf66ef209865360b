/*
 * Runs the Mutter capture, setup probe and input code against a live headless compositor and
 * checks what arrives at the far end: decoded video, or text that a client wrote to a file. The
 * fixture connects one desktop object to the compositor's bus, and a test's capturers, access
 * object and poster share it. Results come through callbacks that fill locals, while the test
 * pumps the main queue until they are set or a limit passes. Input travels through a running
 * stream's session, so the stream has to start before anything is posted.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/input/KeyboardMapping.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureSetupProbe.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterEventPoster.hpp"
#include "platform/mutter/MutterScreenCaptureAccess.hpp"
#include "platform/mutter/MutterScreenCapturer.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/ReadFile.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/FFprobe.hpp"
#include "tests/support/interop/HeadlessMutterTest.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The length 4 is passed because the start code begins with NUL bytes; without it append would
// take the literal for an empty C string.
void appendAnnexB(std::string& out, core::ByteView unit) {
  out.append("\0\0\0\1", 4);
  out.append(reinterpret_cast<const char*>(unit.data()), unit.size());
}

class MutterWayland : public test::HeadlessMutterTest {
 protected:
  void SetUp() override {
    HeadlessMutterTest::SetUp();
    // When the base is not ready, desktop stays null and compositor is not dereferenced.
    if (!ready()) return;
    desktop = std::make_shared<MutterDesktop>(compositor->busAddress());
  }

  // Returns whether the condition was met within the limit. Some callers ignore the result and use
  // the call just to let time pass with the queue still served.
  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  }

  // Declared before desktop, so it is destroyed after it.
  core::AsioMainQueue queue;
  std::shared_ptr<MutterDesktop> desktop;
};

TEST_F(MutterWayland, MonitorsAndAccessComeFromTheCompositor) {
  EXPECT_TRUE(desktop->isAvailable());
  MutterScreenCapturer capturer(queue, desktop);
  // Empty means no answer yet; once set, the Expected inside tells success from error.
  std::optional<core::Expected<ShareableContent, PlatformError>> content;
  capturer.shareableContent([&](auto result) { content = std::move(result); });
  ASSERT_TRUE(runUntil([&] { return content.has_value(); }, 3000ms));
  ASSERT_TRUE(content->hasValue()) << content->error().message;
  // Has to end the test on failure, since front() on an empty list is undefined.
  ASSERT_EQ((*content)->displays.size(), 1u);
  const auto& display = (*content)->displays.front();
  EXPECT_EQ(display.width, 1280);
  EXPECT_EQ(display.height, 720);
  EXPECT_EQ(display.x, 0);
  // The identifier is derived from the connector name, which lets the later tests describe this
  // display by hand without listing first.
  EXPECT_EQ(display.id, MutterDesktop::displayID("Meta-0"));

  CaptureSetupProbe probe(queue, std::make_shared<MutterScreenCaptureAccess>(desktop),
                          std::make_shared<MutterScreenCapturer>(queue, desktop));
  std::optional<ScreenCaptureProbeState> answer;
  probe.probe([&](ScreenCaptureProbeState state) { answer = state; });
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 4000ms));
  EXPECT_EQ(*answer, ScreenCaptureProbeState::ready());

  // A bus with no compositor behind it offers nothing.
  auto nowhere = std::make_shared<MutterDesktop>("unix:path=/nonexistent/kestrune-bus");
  // Constructing a desktop on a dead address does not fail by itself; the absence shows in each
  // query and as an error from makeStream.
  EXPECT_FALSE(nowhere->isAvailable());
  EXPECT_FALSE(nowhere->monitors());
  EXPECT_FALSE(MutterScreenCapturer(queue, nowhere)
                   .makeStream(display, ScreenStreamConfiguration{640, 360}, {}, ScreenStreamSink{}));
}

// A moving Wayland client, captured and encoded as a session would be; the
// stream decodes at the planned size.
TEST_F(MutterWayland, CaptureRunOfAMovingClientDecodesAtThePlannedSize) {
  if (!test::FFprobe::installed()) FAIL() << "ffprobe is not installed";
  // The loop prints a new nanosecond time with a 20 ms sleep between lines, so the terminal's
  // content keeps changing during the capture.
  compositor->startClient({"foot", "sh", "-c", "while :; do date +%s%N; sleep 0.02; done"});
  auto capturer = std::make_shared<MutterScreenCapturer>(queue, desktop);
  auto engine = CaptureEngine::make(queue, capturer, std::make_shared<FFmpegVideoEncoderFactory>(2));
  std::optional<core::StreamDescription> description;
  std::vector<core::VideoPacket> packets;
  std::vector<std::string> errors;
  engine->onConfiguration = [&](const core::StreamDescription& d) {
    // The first description is kept; its parameter sets and size are what the whole recording is
    // checked against below.
    if (!description) description = d;
  };
  engine->onFrame = [&](const core::VideoPacket& p) { packets.push_back(p); };
  engine->onError = [&](const std::string& text) { errors.push_back(text); };
  std::optional<std::vector<core::RemoteDisplay>> displays;
  engine->displays([&](auto list) {
    // A failed listing leaves displays empty, so it shows up as the wait below timing out.
    if (list) displays = *list;
  });
  ASSERT_TRUE(runUntil([&] { return displays.has_value(); }, 3000ms));
  ASSERT_EQ(displays->size(), 1u);

  CaptureStartRequest request;
  request.display = displays->front().id;
  request.viewport = {1280, 720};
  request.preferences = {core::VideoQualityProfile::automatic, true, 1920, 30};
  request.videoCodec = core::VideoCodec::h264;
  // The outer optional says that the callback ran, the inner one holds a failure. Success is
  // therefore a set outer with an empty inner, which is why both levels are tested in turn.
  std::optional<std::optional<CaptureStartFailure>> started;
  engine->start(request, [&](auto failure) { started = failure; });
  ASSERT_TRUE(runUntil([&] { return started.has_value(); }, 8000ms));
  ASSERT_FALSE(*started) << captureStartFailureMessage(**started);
  const auto runStarted = std::chrono::steady_clock::now();
  // Runs for at least 2 s and until 10 packets are in, but no longer than 10 s. The result is
  // ignored so that a short run is still stopped in order and its errors are reported before the
  // packet count is checked.
  runUntil([&] { return packets.size() >= 10 && std::chrono::steady_clock::now() - runStarted >= 2s; },
           10000ms);
  bool stopped = false;
  engine->stop([&] { stopped = true; });
  // The packets are joined and counted after the stop is confirmed, because their number must
  // equal ffprobe's frame count.
  ASSERT_TRUE(runUntil([&] { return stopped; }, 5000ms));
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_TRUE(description);
  EXPECT_EQ(description->width, 1280);
  EXPECT_EQ(description->height, 720);
  // The client changes the screen all the time: frames keep coming.
  ASSERT_GE(packets.size(), 10u);

  std::string annexB;
  // A decoder needs both parameter sets ahead of the first picture, so they open the stream.
  appendAnnexB(annexB, description->sps);
  appendAnnexB(annexB, description->pps);
  for (const auto& packet : packets) {
    std::size_t offset = 0;
    // Packets hold units prefixed by a 4-byte big-endian length, which are rewritten with start
    // codes. In a 12-byte packet whose first length is 3, the unit is bytes 4 to 6 and offset
    // becomes 7; a length of 1 then takes byte 11, offset becomes 12 and the loop ends.
    while (offset + 4 <= packet.data.size()) {
      const std::size_t length = core::readUInt32BigEndian(offset, packet.data);
      // The loop condition keeps this subtraction from wrapping below zero; the check keeps
      // subspan inside the packet.
      ASSERT_LE(length, packet.data.size() - offset - 4);
      appendAnnexB(annexB, core::ByteView(packet.data).subspan(offset + 4, length));
      offset += 4 + length;
    }
  }
  const std::string path = ::testing::TempDir() + "mutter_capture_" + std::to_string(getpid()) + ".h264";
  // The temporary stream is closed at the end of this statement, so the data is on file before
  // ffprobe opens it.
  std::ofstream(path, std::ios::binary) << annexB;
  // Counting frames makes ffprobe decode the whole stream, and 2>&1 puts its complaints into the
  // same report.
  const std::string report = test::ChildProcess::outputOf(
      "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
      "stream=width,height,nb_read_frames -of default=nw=1 " +
      path + " 2>&1");
  std::remove(path.c_str());
  // Matches both "Error" and "error".
  EXPECT_EQ(report.find("rror"), std::string::npos) << report;
  // The newline in the pattern keeps a longer number such as 12800 from matching.
  EXPECT_NE(report.find("width=1280\n"), std::string::npos) << report;
  EXPECT_NE(report.find("height=720\n"), std::string::npos) << report;
  // Each packet must decode to exactly one frame.
  EXPECT_NE(report.find("nb_read_frames=" + std::to_string(packets.size()) + "\n"), std::string::npos)
      << report;
}

// Typed text and a shifted key reach a Wayland client, which writes what it read.
TEST_F(MutterWayland, InjectedClickAndKeysReachAWaylandClient) {
  const std::string directory = ::testing::TempDir() + "mutter_input_" + std::to_string(getpid());
  fs::create_directories(directory);
  const std::string ready = directory + "/ready";
  const std::string typed = directory + "/typed";

  MutterScreenCapturer capturer(queue, desktop);
  ScreenStreamConfiguration configuration;
  // Half the display in each direction. The pointer position used below, 640,360, is the centre of
  // the 1280x720 display and not of this picture.
  configuration.width = 640;
  configuration.height = 360;
  configuration.pixelFormat = FramePixelFormat::bgra;
  configuration.fps = 30;
  int pictures = 0;
  int idles = 0;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (frame.status == FrameStatus::complete) ++pictures;
    if (frame.status == FrameStatus::idle) ++idles;
  };
  auto stream = capturer.makeStream(
      CaptureDisplay{MutterDesktop::displayID("Meta-0"), 0, 0, 1280, 720, std::nullopt, true}, configuration,
      {}, std::move(sink));
  ASSERT_TRUE(stream) << stream.error().message;
  std::optional<std::optional<PlatformError>> started;
  (*stream)->startCapture([&](std::optional<PlatformError> error) { started = error; });
  ASSERT_TRUE(runUntil([&] { return started.has_value(); }, 8000ms));
  ASSERT_FALSE(*started) << (*started)->message;

  // The shell creates the ready file just before it waits in read. It writes the line once Enter
  // ends it, and printf %s adds no newline, so the file can be compared exactly.
  compositor->startClient(
      {"foot", "sh", "-c", "touch '" + ready + "'; read line; printf %s \"$line\" > '" + typed + "'"});
  ASSERT_TRUE(runUntil([&] { return fs::exists(ready); }, 8000ms)) << "foot did not start";
  // The window is mapped and focused once the compositor has drawn it.
  const int before = pictures;
  // Not asserted: if the window was drawn before the count was taken, no further picture need come
  // and the test goes on after 2 s.
  runUntil([&] { return pictures > before; }, 2000ms);
  // The condition never holds, so this simply serves the queue for 300 ms.
  runUntil([] { return false; }, 300ms);

  MutterEventPoster poster(desktop);
  // Learnt from the compositor by the desktop's own thread, at once.
  EXPECT_TRUE(runUntil([&] { return poster.isPermitted(); }, 5000ms));
  // The move comes first so that the pointer is already in place when the button goes down.
  poster.postMouse(MouseEventType::moved, {640, 360}, 0, std::nullopt);
  poster.postMouse(MouseEventType::leftDown, {640, 360}, 0, std::nullopt);
  poster.postMouse(MouseEventType::leftUp, {640, 360}, 0, std::nullopt);
  EXPECT_EQ(poster.pointerLocation(), (GlobalPoint{640, 360}));
  poster.postText(u"Hello, World!");
  // 'a' with the Shift flag and no Shift key down: the modifier is pressed for it.
  namespace Flag = core::KeyboardMapping::ModifierFlag;
  poster.postKey(0, true, Flag::shift);
  poster.postKey(0, false, Flag::shift);
  // This key has to end the line, or the client's read would not return and nothing would be
  // written.
  poster.postKey(36, true, std::nullopt);
  poster.postKey(36, false, std::nullopt);
  // The shell's redirection creates the file before printf fills it, so existence alone could
  // yield an empty read.
  ASSERT_TRUE(runUntil([&] { return fs::exists(typed) && !test::readFile(typed).empty(); }, 5000ms));
  // The text comes first and the shifted key adds the final capital A.
  EXPECT_EQ(test::readFile(typed), "Hello, World!A");

  // Idle ticks come between the compositor's pictures.
  EXPECT_GT(pictures, 0);
  EXPECT_GT(idles, 0);
  bool stopped = false;
  (*stream)->stopCapture([&](auto) { stopped = true; });
  ASSERT_TRUE(runUntil([&] { return stopped; }, 5000ms));
  // Without a running stream there is no session to post through.
  poster.postKey(0, true, std::nullopt);
  EXPECT_FALSE(desktop->anySession());
  std::error_code ignored;
  // The error_code overload reports failure without throwing, so a failed clean-up does not fail
  // the test.
  fs::remove_all(directory, ignored);
}

// The compositor going away ends the run with a reason, not silence, and
// takes input and capture access with it.
TEST_F(MutterWayland, ZZCompositorEndingStopsTheStreamWithAReason) {
  MutterScreenCapturer capturer(queue, desktop);
  ScreenStreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  std::optional<std::string> reason;
  ScreenStreamSink sink;
  // The reason arrives here without stopCapture having been called, as the stream ends from the
  // compositor's side.
  sink.onStopped = [&](std::string text) { reason = text; };
  auto stream = capturer.makeStream(
      CaptureDisplay{MutterDesktop::displayID("Meta-0"), 0, 0, 1280, 720, std::nullopt, true}, configuration,
      {}, std::move(sink));
  ASSERT_TRUE(stream);
  std::optional<std::optional<PlatformError>> started;
  (*stream)->startCapture([&](std::optional<PlatformError> error) { started = error; });
  ASSERT_TRUE(runUntil([&] { return started.has_value(); }, 8000ms));
  ASSERT_FALSE(*started) << (*started)->message;
  MutterEventPoster poster(desktop);
  MutterScreenCaptureAccess access(desktop);
  // Both must be granted first; otherwise the refusals expected at the end could hold without the
  // compositor's exit having changed anything.
  ASSERT_TRUE(runUntil([&] { return poster.isPermitted() && access.preflight(); }, 5000ms));
  compositor->stopCompositor();
  ASSERT_TRUE(runUntil([&] { return reason.has_value(); }, 5000ms));
  EXPECT_FALSE(reason->empty());
  (*stream)->stopCapture([](auto) {});
  // Neither input nor capture is offered once the compositor has left the bus.
  EXPECT_TRUE(runUntil([&] { return !poster.isPermitted() && !access.preflight(); }, 5000ms));
}

}  // namespace
}  // namespace kestrune
