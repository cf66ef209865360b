#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/runtime/AsioMainQueue.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureSetupProbe.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/x11/X11ScreenCaptureAccess.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/PaintedXvfbTest.hpp"
#include "tests/support/interop/UnderCI.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

bool haveTool(const std::string& name) {
  return !test::ChildProcess::outputOf("command -v " + name + " 2>/dev/null").empty();
}

void appendAnnexB(std::string& out, core::ByteView unit) {
  out.append("\0\0\0\1", 4);
  out.append(reinterpret_cast<const char*>(unit.data()), unit.size());
}

// The NAL unit types of a length-prefixed access unit.
std::vector<int> nalTypes(const core::Bytes& data, core::VideoCodec codec) {
  std::vector<int> types;
  std::size_t offset = 0;
  while (offset + 4 <= data.size()) {
    const std::size_t length = core::readUInt32BigEndian(offset, data);
    if (length == 0 || length > data.size() - offset - 4) break;
    const std::uint8_t header = data[offset + 4];
    types.push_back(codec == core::VideoCodec::h264 ? (header & 0x1f) : ((header >> 1) & 0x3f));
    offset += 4 + length;
  }
  return types;
}

bool isIdr(const core::Bytes& data, core::VideoCodec codec) {
  for (const int type : nalTypes(data, codec)) {
    if (codec == core::VideoCodec::h264 ? type == 5 : (type == 19 || type == 20)) return true;
  }
  return false;
}

class CaptureEngineX11 : public test::PaintedXvfbTest<1920, 1080> {
 protected:
  // Runs the main queue until the condition holds or the limit passes.
  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  }

  core::AsioMainQueue queue;
};

TEST_F(CaptureEngineX11, DisplaysComeFromRandR) {
  auto capturer = std::make_shared<X11ScreenCapturer>(queue, server->displayName());
  auto engine = CaptureEngine::make(queue, capturer, std::make_shared<FFmpegVideoEncoderFactory>());
  std::optional<core::Expected<std::vector<core::RemoteDisplay>, PlatformError>> result;
  engine->displays([&](auto list) { result = std::move(list); });
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }, 2000ms));
  ASSERT_TRUE(result->hasValue()) << result->error().message;
  ASSERT_EQ((*result)->size(), 1u);
  const auto& display = (*result)->front();
  EXPECT_EQ(display.width, 1920);
  EXPECT_EQ(display.height, 1080);
  EXPECT_EQ(display.name, "Display " + std::to_string(display.id));
}

class CaptureEngineX11Codec : public CaptureEngineX11,
                              public ::testing::WithParamInterface<core::VideoCodec> {};

TEST_P(CaptureEngineX11Codec, TwoSecondRunDecodesCleanlyAndHonoursKeyframeRequests) {
  if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  const auto codec = GetParam();
  auto capturer = std::make_shared<X11ScreenCapturer>(queue, server->displayName());
  auto engine = CaptureEngine::make(queue, capturer, std::make_shared<FFmpegVideoEncoderFactory>(2));

  struct Event {
    std::optional<core::StreamDescription> configuration;
    std::optional<core::VideoPacket> frame;
  };
  std::vector<Event> events;
  std::vector<std::string> errors;
  engine->onConfiguration = [&](const core::StreamDescription& d) { events.push_back({d, std::nullopt}); };
  engine->onFrame = [&](const core::VideoPacket& p) { events.push_back({std::nullopt, p}); };
  engine->onError = [&](const std::string& text) { errors.push_back(text); };

  std::optional<std::vector<core::RemoteDisplay>> displays;
  engine->displays([&](auto list) {
    if (list) displays = *list;
  });
  ASSERT_TRUE(runUntil([&] { return displays.has_value(); }, 2000ms));
  ASSERT_FALSE(displays->empty());

  CaptureStartRequest request;
  request.display = displays->front().id;
  request.viewport = {1920, 1080};
  request.preferences = {core::VideoQualityProfile::automatic, true, 1920, 30};
  request.videoCodec = codec;
  std::optional<std::optional<CaptureStartFailure>> started;
  engine->start(request, [&](auto failure) { started = failure; });
  ASSERT_TRUE(runUntil([&] { return started.has_value(); }, 5000ms));
  ASSERT_FALSE(*started) << captureStartFailureMessage(**started);
  EXPECT_EQ(engine->activeVideoCodec(), codec);

  auto frameCount = [&] {
    std::size_t count = 0;
    for (const auto& e : events) count += e.frame ? 1 : 0;
    return count;
  };
  // At least a second of the run and its first frame before the keyframe
  // request (a slow first HEVC frame can take longer than that).
  const auto runStarted = std::chrono::steady_clock::now();
  runUntil([&] { return frameCount() >= 1 && std::chrono::steady_clock::now() - runStarted >= 1s; }, 10000ms);
  const std::size_t beforeRequest = events.size();
  engine->requestKeyframe();
  // Software HEVC 4:2:2 at this size takes up to a second or more a frame on
  // a two-core machine; the run lasts until two frames followed the request
  // and at least 2 s, bounded generously for such machines.
  const auto requested = std::chrono::steady_clock::now();
  auto framesAfterRequest = [&] {
    std::size_t count = 0;
    for (std::size_t i = beforeRequest; i < events.size(); ++i) count += events[i].frame ? 1 : 0;
    return count;
  };
  runUntil([&] { return framesAfterRequest() >= 2 && std::chrono::steady_clock::now() - requested >= 1s; },
           20000ms);
  bool stopped = false;
  engine->stop([&] { stopped = true; });
  ASSERT_TRUE(runUntil([&] { return stopped; }, 3000ms));
  EXPECT_TRUE(errors.empty()) << errors.front();

  ASSERT_GE(frameCount(), 3u);
  ASSERT_TRUE(events.front().configuration);
  const auto& description = *events.front().configuration;
  EXPECT_EQ(description.width, 1920);
  EXPECT_EQ(description.height, 1080);
  EXPECT_EQ(description.codec.has_value(), codec != core::VideoCodec::h264);
  ASSERT_TRUE(events.at(1).frame);
  EXPECT_TRUE(events[1].frame->keyframe);
  EXPECT_TRUE(isIdr(events[1].frame->data, codec));

  // The first frame delivered after the request is an IDR.
  std::optional<core::VideoPacket> afterRequest;
  for (std::size_t i = beforeRequest; i < events.size() && !afterRequest; ++i) {
    if (events[i].frame) afterRequest = events[i].frame;
  }
  ASSERT_TRUE(afterRequest);
  EXPECT_TRUE(afterRequest->keyframe);
  EXPECT_TRUE(isIdr(afterRequest->data, codec));

  std::string annexB;
  std::size_t written = 0;
  for (const auto& e : events) {
    if (e.configuration) {
      if (e.configuration->vps) appendAnnexB(annexB, *e.configuration->vps);
      appendAnnexB(annexB, e.configuration->sps);
      appendAnnexB(annexB, e.configuration->pps);
      continue;
    }
    const auto& data = e.frame->data;
    EXPECT_LE(data.size(), 2'097'152u);
    std::size_t offset = 0;
    while (offset + 4 <= data.size()) {
      const std::size_t length = core::readUInt32BigEndian(offset, data);
      ASSERT_GT(length, 0u);
      ASSERT_LE(length, data.size() - offset - 4);
      appendAnnexB(annexB, core::ByteView(data).subspan(offset + 4, length));
      offset += 4 + length;
    }
    ASSERT_EQ(offset, data.size());
    ++written;
  }
  const std::string path = ::testing::TempDir() + "capture_" + std::to_string(getpid()) + "." +
                           (codec == core::VideoCodec::h264 ? "h264" : "hevc");
  std::ofstream(path, std::ios::binary) << annexB;
  const std::string format = codec == core::VideoCodec::h264 ? "h264" : "hevc";
  const std::string report = test::ChildProcess::outputOf(
      "ffprobe -v error -f " + format + " -count_frames -select_streams v:0 -show_entries " +
      "stream=codec_name,width,height,pix_fmt,nb_read_frames -of default=nw=1 " + path + " 2>&1");
  std::remove(path.c_str());
  EXPECT_EQ(report.find("rror"), std::string::npos) << report;
  EXPECT_NE(report.find("width=1920\n"), std::string::npos) << report;
  EXPECT_NE(report.find("height=1080\n"), std::string::npos) << report;
  EXPECT_NE(report.find(codec == core::VideoCodec::hevc444 ? "pix_fmt=yuv422p10le\n" : "pix_fmt=yuv420p\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("nb_read_frames=" + std::to_string(written) + "\n"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CaptureEngineX11Codec,
                         ::testing::Values(core::VideoCodec::h264, core::VideoCodec::hevc,
                                           core::VideoCodec::hevc444),
                         [](const auto& info) { return std::string(core::wireName(info.param)); });

TEST_F(CaptureEngineX11, ProbeIsReadyOnTheServerAndNotGrantedWithoutOne) {
  auto capturer = std::make_shared<X11ScreenCapturer>(queue, server->displayName());
  CaptureSetupProbe probe(queue, std::make_shared<X11ScreenCaptureAccess>(server->displayName()), capturer);
  std::optional<ScreenCaptureProbeState> answer;
  probe.probe([&](ScreenCaptureProbeState state) { answer = state; });
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 4000ms));
  EXPECT_EQ(*answer, ScreenCaptureProbeState::ready());

  // No display at all: nothing named and $DISPLAY unset.
  const char* saved = std::getenv("DISPLAY");
  const std::string previous = saved ? saved : "";
  unsetenv("DISPLAY");
  CaptureSetupProbe headless(queue, std::make_shared<X11ScreenCaptureAccess>(""),
                             std::make_shared<X11ScreenCapturer>(queue, ""));
  answer.reset();
  headless.probe([&](ScreenCaptureProbeState state) { answer = state; });
  runUntil([&] { return answer.has_value(); }, 1000ms);
  if (saved) setenv("DISPLAY", previous.c_str(), 1);
  EXPECT_EQ(answer, ScreenCaptureProbeState::notGranted());

  // A display name that nothing answers.
  CaptureSetupProbe unreachable(queue,
                                std::make_shared<X11ScreenCaptureAccess>(
                                    ":" + std::to_string(std::stoi(server->displayName().substr(1)) + 500)),
                                capturer);
  answer.reset();
  unreachable.probe([&](ScreenCaptureProbeState state) { answer = state; });
  runUntil([&] { return answer.has_value(); }, 1000ms);
  EXPECT_EQ(answer, ScreenCaptureProbeState::notGranted());
}

// The capture thread posts to the main queue. A queue that goes while a
// stream still runs (a program ending with a session still open) receives
// nothing more from it, and the stream stops cleanly afterwards.
TEST_F(CaptureEngineX11, AStreamOutlivingItsQueueStopsCleanly) {
  auto mainQueue = std::make_unique<core::AsioMainQueue>();
  X11ScreenCapturer capturer(*mainQueue, server->displayName());
  ScreenStreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  configuration.fps = 60;
  configuration.queueDepth = 1000;  // never held back: it posts every tick
  int frames = 0;
  ScreenStreamSink sink;
  sink.onFrame = [&frames](ScreenFrame) { ++frames; };
  auto stream = capturer.makeStream(CaptureDisplay{0, 0, 0, 1920, 1080, std::nullopt, true}, configuration,
                                    {}, std::move(sink));
  ASSERT_TRUE(stream);
  bool started = false;
  (*stream)->startCapture([&](std::optional<PlatformError> error) { started = !error; });
  ASSERT_TRUE(test::pumpUntil(
      *mainQueue, [&] { return started && frames > 2; }, 3000ms));
  mainQueue.reset();
  std::this_thread::sleep_for(200ms);
  stream->reset();
}

// The stream draws each frame into a picture of its run's pool. A consumer
// that holds several frames at once and lets them go late (a slow encoder, a
// frame waiting in the engine) never sees one of them change afterwards,
// while the scene moves under the capture all the time.
TEST_F(CaptureEngineX11, ASlowConsumerNeverSeesAHeldFrameRewritten) {
  X11ScreenCapturer capturer(queue, server->displayName());
  ScreenStreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  configuration.fps = 60;
  configuration.queueDepth = 2;
  auto checksum = [](const FrameImage& image) {
    std::uint64_t sum = 1469598103934665603ull;
    for (std::size_t i = 0; i < image.storageSize; ++i) sum = (sum ^ image.storage[i]) * 1099511628211ull;
    return sum;
  };
  std::deque<std::pair<std::shared_ptr<const FrameImage>, std::uint64_t>> held;
  std::set<std::uint64_t> distinct;
  int frames = 0;
  int rewritten = 0;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (!frame.image) return;
    ++frames;
    for (const auto& [image, sum] : held) rewritten += checksum(*image) == sum ? 0 : 1;
    const auto sum = checksum(*frame.image);
    distinct.insert(sum);
    held.emplace_back(std::move(frame.image), sum);
    // Lets go late: eight frames stay held, more than the pool keeps free.
    if (held.size() > 8) held.pop_front();
  };
  auto stream = capturer.makeStream(CaptureDisplay{0, 0, 0, 1920, 1080, std::nullopt, true}, configuration,
                                    {}, std::move(sink));
  ASSERT_TRUE(stream);
  bool started = false;
  (*stream)->startCapture([&](std::optional<PlatformError> error) { started = !error; });
  ASSERT_TRUE(runUntil([&] { return started && frames >= 60; }, 10000ms)) << frames << " frames";
  bool stopped = false;
  (*stream)->stopCapture([&](std::optional<PlatformError>) { stopped = true; });
  ASSERT_TRUE(runUntil([&] { return stopped; }, 2000ms));
  for (const auto& [image, sum] : held) rewritten += checksum(*image) == sum ? 0 : 1;
  EXPECT_EQ(rewritten, 0);
  EXPECT_GT(distinct.size(), 10u) << "the scene did not move: the check proves nothing";
}

// The stream takes a picture when the screen is drawn on, not at the next
// tick of a clock of its own: at 1 fps, a change drawn between two ticks is
// in a picture at once, where a tick would come up to a second later (and a
// scene playing at the stream's rate would be sampled on a beat, two of its
// updates falling between two ticks whenever the phases meet).
TEST(X11ScreenStreamPacing, AChangeDrawnBetweenTwoTicksIsTakenAtOnce) {
  test::XvfbServer server(320, 180);
  if (!server.isRunning()) {
    if (test::underCI()) FAIL() << "missing Xvfb: " << server.failure();
    GTEST_SKIP() << "missing Xvfb: " << server.failure();
  }
  core::AsioMainQueue queue;
  X11ScreenCapturer capturer(queue, server.displayName());
  ScreenStreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  configuration.pixelFormat = FramePixelFormat::bgra;
  configuration.fps = 1;
  configuration.showsCursor = false;
  std::vector<ScreenFrame> pictures;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (frame.image) pictures.push_back(std::move(frame));
  };
  auto stream = capturer.makeStream(CaptureDisplay{0, 0, 0, 320, 180, std::nullopt, true}, configuration, {},
                                    std::move(sink));
  ASSERT_TRUE(stream);
  (*stream)->startCapture([](std::optional<PlatformError>) {});
  ASSERT_TRUE(test::pumpUntil(
      queue, [&] { return !pictures.empty(); }, 3000ms));
  const double first = pictures.front().pts;

  // Drawn 1.4 s after the first picture: the clock's tick would come at 2 s.
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  test::pumpUntil(
      queue, [&] { return now() >= first + 1.4; }, 3000ms);
  Display* painter = XOpenDisplay(server.displayName().c_str());
  ASSERT_NE(painter, nullptr);
  const Window root = DefaultRootWindow(painter);
  GC gc = XCreateGC(painter, root, 0, nullptr);
  XSetForeground(painter, gc, 0xff0000);
  XFillRectangle(painter, root, gc, 0, 0, 320, 180);
  XSync(painter, False);
  const double drawn = now();
  XFreeGC(painter, gc);
  XCloseDisplay(painter);

  auto red = [](const ScreenFrame& frame) {
    const auto* pixel = frame.image->planes[0] + frame.image->strides[0] * 90 + 160 * 4;
    return pixel[0] < 16 && pixel[1] < 16 && pixel[2] > 240;
  };
  ASSERT_TRUE(test::pumpUntil(
      queue, [&] { return red(pictures.back()); }, 3000ms));
  EXPECT_LT(pictures.back().pts - drawn, 0.3)
      << "taken " << pictures.back().pts - first << " s after the first";
  bool stopped = false;
  (*stream)->stopCapture([&](std::optional<PlatformError>) { stopped = true; });
  test::pumpUntil(
      queue, [&] { return stopped; }, 2000ms);
}

}  // namespace
}  // namespace kestrune
