#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/CaptureEngine.hpp"
#include "host/capture/SustainedRateEncoderFactory.hpp"
#include "tests/support/fakes/FakeScreenCapturer.hpp"
#include "tests/support/fakes/FakeThroughputMeter.hpp"
#include "tests/support/fakes/FakeVideoEncoder.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using core::VideoCodec;

VideoEncoderSettings settingsFor(VideoCodec codec, int fps, int width = 1920, int height = 1080) {
  VideoEncoderSettings settings;
  settings.codec = codec;
  settings.width = width;
  settings.height = height;
  settings.fps = fps;
  settings.bitrate = 8'000'000;
  return settings;
}

TEST(SustainedRateEncoderFactory, RefusesOnlySoftwareHEVCThatCannotKeepUp) {
  struct Case {
    VideoCodec codec;
    std::optional<double> measured;
    int planned;
    bool opens;
    bool measures;
  };
  const std::vector<Case> cases = {
      {VideoCodec::h264, 5.0, 60, true, false},          // H.264 is the fallback itself: never measured
      {VideoCodec::hevc, 39.0, 60, false, true},         // 1080p x265 on two cores against a 60 fps plan
      {VideoCodec::hevc, 39.0, 30, true, true},          // the same encoder keeps a 30 fps plan
      {VideoCodec::hevc, 60.0, 60, true, true},          // exactly the planned rate keeps up
      {VideoCodec::hevc444, 20.0, 30, false, true},      // 4:4:4 is judged the same way
      {VideoCodec::hevc, std::nullopt, 60, true, true},  // no figure: the encoder reports for itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::wireName(c.codec)) + " at " + std::to_string(c.planned));
    auto encoders = std::make_shared<test::FakeVideoEncoderFactory>();
    auto meter = std::make_shared<test::FakeThroughputMeter>(c.measured);
    SustainedRateEncoderFactory factory(encoders, meter);
    bool ready = false;
    factory.prepare({settingsFor(c.codec, c.planned)}, [&] { ready = true; });
    EXPECT_TRUE(ready);
    auto made = factory.makeSession(settingsFor(c.codec, c.planned));
    EXPECT_EQ(made.hasValue(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(made.error(), VideoEncoderFactory::cannotKeepUp);
    }
    EXPECT_EQ(encoders->attempts.size(), c.opens ? 1u : 0u);
    EXPECT_EQ(meter->measured.size(), c.measures ? 1u : 0u);
  }
}

TEST(SustainedRateEncoderFactory, MeasuresEachCodecAndSizeOnce) {
  auto encoders = std::make_shared<test::FakeVideoEncoderFactory>();
  auto meter = std::make_shared<test::FakeThroughputMeter>(45.0);
  SustainedRateEncoderFactory factory(encoders, meter);
  auto prepared = [&](const VideoEncoderSettings& settings) {
    bool ready = false;
    factory.prepare({settings}, [&] { ready = true; });
    EXPECT_TRUE(ready);
    return settings;
  };
  EXPECT_FALSE(factory.makeSession(prepared(settingsFor(VideoCodec::hevc, 60))));
  EXPECT_TRUE(factory.makeSession(prepared(settingsFor(VideoCodec::hevc, 30))));
  EXPECT_FALSE(factory.makeSession(prepared(settingsFor(VideoCodec::hevc, 60))));
  ASSERT_EQ(meter->measured.size(), 1u);
  EXPECT_EQ(factory.measuredRate(VideoCodec::hevc, 1920, 1080), 45.0);

  // Another size or codec is another measure, of that size and codec.
  EXPECT_TRUE(factory.makeSession(prepared(settingsFor(VideoCodec::hevc, 30, 1280, 720))));
  EXPECT_TRUE(factory.makeSession(prepared(settingsFor(VideoCodec::hevc444, 30))));
  ASSERT_EQ(meter->measured.size(), 3u);
  EXPECT_EQ(meter->measured[1].width, 1280);
  EXPECT_EQ(meter->measured[2].codec, VideoCodec::hevc444);
  EXPECT_FALSE(factory.measuredRate(VideoCodec::hevc, 3840, 2160));
}

// A device that asks for HEVC on a machine whose HEVC encoder cannot keep up
// gets H.264 at the rate HEVC was planned for, and the description says so.
TEST(SustainedRateEncoderFactory, CaptureFallsBackToH264AtTheFullPlannedRate) {
  for (const double measured : {24.0, 240.0}) {
    SCOPED_TRACE(measured);
    test::ManualMainQueue queue;
    auto capturer = std::make_shared<test::FakeScreenCapturer>(queue);
    capturer->content.displays = {CaptureDisplay{1, 0, 0, 1920, 1080, 60.0, true}};
    auto encoders = std::make_shared<test::FakeVideoEncoderFactory>();
    auto factory = std::make_shared<SustainedRateEncoderFactory>(
        encoders, std::make_shared<test::FakeThroughputMeter>(measured));
    auto engine = CaptureEngine::make(queue, capturer, factory);
    std::vector<core::StreamDescription> descriptions;
    engine->onConfiguration = [&](const core::StreamDescription& d) { descriptions.push_back(d); };

    CaptureStartRequest request;
    request.display = 1;
    request.viewport = {1920, 1080};
    request.adaptive = true;
    request.preferences = {core::VideoQualityProfile::automatic, true, 1920, 60};
    request.clientLimits = core::ClientVideoLimits{60, 0, false};
    request.hostLimits = core::ClientVideoLimits{std::nullopt, 0, false};
    request.videoCodec = VideoCodec::hevc;
    bool finished = false;
    engine->start(request, [&](std::optional<CaptureStartFailure> failure) {
      EXPECT_FALSE(failure);
      finished = true;
    });
    queue.runPending();
    ASSERT_TRUE(finished);

    const bool keepsUp = measured >= 60;
    ASSERT_EQ(encoders->sessions.size(), 1u);
    const auto& settings = encoders->sessions.back()->settings;
    EXPECT_EQ(settings.codec, keepsUp ? VideoCodec::hevc : VideoCodec::h264);
    EXPECT_EQ(settings.fps, 60);
    EXPECT_EQ(engine->activeVideoCodec(), settings.codec);

    // The first keyframe announces the stream with the codec that runs.
    capturer->streams.back()->deliverPicture(1.0);
    queue.runPending();
    ASSERT_FALSE(encoders->sessions.back()->calls.empty());
    const auto sample = test::fakeSample(settings.codec, true);
    encoders->sessions.back()->complete(encoders->sessions.back()->calls.size() - 1, 0, &sample);
    queue.runPending();
    ASSERT_FALSE(descriptions.empty());
    EXPECT_EQ(descriptions.back().codec.value_or(VideoCodec::h264), settings.codec);
    EXPECT_EQ(descriptions.back().targetFPS, 60);
  }
}

// The calibration encode takes a second or two: a start that needs one waits
// for it without holding the main queue, other work goes on meanwhile, and the
// run opens with the figure once it arrives. A start superseded while its
// measure runs ends with nothing opened, and the figure is still remembered.
TEST(SustainedRateEncoderFactory, CaptureStartWaitsForTheMeasureWithoutHoldingTheMainQueue) {
  test::ManualMainQueue queue;
  auto capturer = std::make_shared<test::FakeScreenCapturer>(queue);
  capturer->content.displays = {CaptureDisplay{1, 0, 0, 1920, 1080, 60.0, true}};
  auto encoders = std::make_shared<test::FakeVideoEncoderFactory>();
  auto meter = std::make_shared<test::FakeThroughputMeter>(24.0, true);
  auto factory = std::make_shared<SustainedRateEncoderFactory>(encoders, meter);
  auto engine = CaptureEngine::make(queue, capturer, factory);

  CaptureStartRequest request;
  request.display = 1;
  request.viewport = {1920, 1080};
  request.preferences = {core::VideoQualityProfile::automatic, true, 1920, 60};
  request.videoCodec = VideoCodec::hevc;
  std::vector<std::optional<CaptureStartFailure>> finished;
  auto start = [&] { engine->start(request, [&](auto failure) { finished.push_back(failure); }); };

  start();
  bool otherWorkRan = false;
  queue.post([&] { otherWorkRan = true; });
  queue.runPending();
  EXPECT_TRUE(otherWorkRan);
  ASSERT_EQ(meter->measured.size(), 1u) << "one measure, of HEVC at the planned size";
  EXPECT_EQ(meter->measured.front().codec, VideoCodec::hevc);
  EXPECT_TRUE(finished.empty());
  EXPECT_TRUE(encoders->attempts.empty());

  // Superseded while measuring: nothing opens for the old start.
  engine->stop();
  meter->answerHeld();
  queue.runPending();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished.front());
  EXPECT_TRUE(encoders->attempts.empty());
  EXPECT_EQ(factory->measuredRate(VideoCodec::hevc, 1920, 1080), 24.0);

  // The figure is remembered: the next start opens at once, on H.264.
  start();
  queue.runPending();
  EXPECT_EQ(meter->measured.size(), 1u);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_FALSE(finished.back());
  ASSERT_EQ(encoders->sessions.size(), 1u);
  EXPECT_EQ(encoders->sessions.back()->settings.codec, VideoCodec::h264);
  EXPECT_EQ(engine->activeVideoCodec(), VideoCodec::h264);
}

// Two starts for the same size while its measure runs share that measure,
// and a size nobody prepared is not offered rather than measured on the spot.
TEST(SustainedRateEncoderFactory, SharesAMeasureUnderWayAndRefusesWhatWasNotPrepared) {
  auto encoders = std::make_shared<test::FakeVideoEncoderFactory>();
  auto meter = std::make_shared<test::FakeThroughputMeter>(90.0, true);
  SustainedRateEncoderFactory factory(encoders, meter);
  int ready = 0;
  const auto settings = settingsFor(VideoCodec::hevc, 60);
  factory.prepare({settings, settingsFor(VideoCodec::h264, 60)}, [&] { ++ready; });
  factory.prepare({settings}, [&] { ++ready; });
  EXPECT_EQ(ready, 0);
  ASSERT_EQ(meter->measured.size(), 1u);
  meter->answerHeld();
  EXPECT_EQ(ready, 2);
  EXPECT_TRUE(factory.makeSession(settings));

  const auto unprepared = factory.makeSession(settingsFor(VideoCodec::hevc, 60, 3840, 2160));
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error(), VideoEncoderFactory::cannotKeepUp);
  EXPECT_EQ(meter->measured.size(), 1u);
}

}  // namespace
}  // namespace kestrune
