/*
 * Drives a CaptureEngine through whole runs with a fake screen capturer, video encoder, sound
 * source and hand-cranked main queue, so no test waits on real time or hardware. A test starts a
 * run, delivers pictures or sound into the newest stream, completes encode calls by index and then
 * lets the queue carry the results to the engine's callbacks, which the fixture collects in
 * vectors. Nothing queued happens until the queue is run, which lets tests place a stop, a second
 * start or a failure between two exact steps. The cases cover codec and frame-rate fallback, run
 * lifetime, the one-frame encoder gate, keyframe recovery, sound restarts and bitrate control.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/CaptureEngine.hpp"
#include "tests/support/fakes/FakeScreenCapturer.hpp"
#include "tests/support/fakes/FakeVideoEncoder.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using core::VideoCodec;
using test::FakeEncoderState;
using test::fakeSample;

// A sound source the test controls from both sides: the engine starts and stops it, while the test
// makes it refuse, deliver or break off. A break goes through end(), which tells the engine;
// stop() tells nobody, since the engine asked for it.
class FakeAudioSource final : public SystemAudioSource {
 public:
  // Counts the ask before it can be refused, so tests can see retries against an unreachable
  // server. A refused ask leaves the handlers and the running flag as they were.
  bool start(BufferHandler onBuffer, EndHandler onEnded) override {
    ++starts;
    if (!reachable) return false;
    handler = std::move(onBuffer);
    endHandler = std::move(onEnded);
    running = true;
    return true;
  }
  // Goes through start(), so one such ask raises both counters.
  bool startAgain(BufferHandler onBuffer, EndHandler onEnded) override {
    ++startsAgain;
    return start(std::move(onBuffer), std::move(onEnded));
  }
  void stop() override { running = false; }
  // The sound server ends the recording by itself, as a restart does.
  void end() {
    if (!running) return;
    // Must be cleared before the handler runs: the engine may start a new recording from inside
    // it, and clearing the flag afterwards would mark that new recording as stopped.
    running = false;
    if (endHandler) endHandler("the sound server went away");
  }
  bool isRunning() const override { return running; }
  void keepReady(bool ready) override { keptReady = ready; }

  // A buffer of silence in the format the desktop's sound server delivers.
  void deliver(std::size_t frames = 480) const {
    AudioSampleBuffer buffer;
    buffer.format = AudioSampleBuffer::stereoFloat48k();
    buffer.frames = frames;
    // Two channels of 4-byte floats make 8 bytes a frame, so the default 480 frames give 3840
    // bytes.
    buffer.planes = {{2, core::Bytes(frames * 8, 0)}};
    if (running && handler) handler(buffer);
  }

  // Set to false to have each later ask for a recording refused; a recording already running goes
  // on.
  bool reachable = true;
  bool running = false;
  bool keptReady = false;
  // Asks for a recording: all of them, and those that wait as the source
  // waits between refused recordings.
  int starts = 0;
  int startsAgain = 0;
  BufferHandler handler;
  EndHandler endHandler;
};

class FakeAudioEncoder final : public AudioEncoding {
 public:
  // One packet per call whatever the input, so the number of packets equals the number of buffers
  // that reached the encoder.
  std::vector<core::Bytes> encode(core::ByteView) override { return {core::Bytes{1, 2, 3}}; }
};

// Holds the engine, its fakes and everything the engine reports. Each test gets a fresh set, so
// generations start from 1 and display 1 is the one that can be captured.
class CaptureEngineTest : public ::testing::Test {
 protected:
  CaptureEngineTest() {
    // Display 1 is active at 1920x1080; display 2 is listed but inactive and reports no refresh
    // rate, which the refusal test relies on.
    capturer->content.displays = {CaptureDisplay{1, 0, 0, 1920, 1080, 120.0, true},
                                  CaptureDisplay{2, 1920, 0, 1280, 720, std::nullopt, false}};
    capturer->content.windows = {100, 200, 300};
    engine->onConfiguration = [this](const core::StreamDescription& d) { configurations.push_back(d); };
    engine->onFrame = [this](const core::VideoPacket& p) { frames.push_back(p); };
    engine->onAudio = [this](const core::AudioPacket& p) { audio.push_back(p); };
    engine->onError = [this](const std::string& text) { errors.push_back(text); };
  }

  // A request that isn't adaptive. With these defaults the plan is 1920x1080 at 30 fps and
  // 6,220,800 bits per second, numbers many tests below build on.
  static CaptureStartRequest fixedRequest(VideoCodec codec = VideoCodec::h264) {
    CaptureStartRequest request;
    request.display = 1;
    request.viewport = {1920, 1080};
    request.preferences = core::VideoPreferences::defaultPreferences();
    request.videoCodec = codec;
    return request;
  }

  // The same picture size planned adaptively, with preferences and client limit raised so that the
  // first encoder attempt is at 120 fps. Tests of the frame-rate ladder need this room above 30.
  static CaptureStartRequest adaptive120(VideoCodec codec = VideoCodec::hevc) {
    auto request = fixedRequest(codec);
    request.adaptive = true;
    request.preferences = {core::VideoQualityProfile::automatic, true, 2560, 120};
    request.clientLimits = core::ClientVideoLimits{120, 0, false};
    request.hostLimits = core::ClientVideoLimits{std::nullopt, 0, false};
    return request;
  }

  // Starts and lets every completion run; the start's failure, if any.
  std::optional<CaptureStartFailure> start(CaptureStartRequest request) {
    // Empty means no failure, so ASSERT_FALSE(start(...)) reads as "the run started". A start that
    // was superseded also ends without a failure, which is why some tests check the stream count
    // as well.
    std::optional<CaptureStartFailure> failure;
    bool finished = false;
    engine->start(std::move(request), [&](std::optional<CaptureStartFailure> f) {
      failure = std::move(f);
      finished = true;
    });
    // Runs the whole chain of queued steps. A capturer that holds its starts would leave the
    // completion uncalled and fail the check below, so such tests call the engine directly.
    queue.runPending();
    EXPECT_TRUE(finished);
    return failure;
  }

  // The newest stream, so after another start this names a different one. At least one start must
  // have got as far as making a stream.
  test::FakeStreamState& stream() { return *capturer->streams.back(); }
  // The newest encoder session. Its list of calls begins empty, so after a restart the first
  // encode call has index 0 again.
  FakeEncoderState& encoder() { return *encoders->sessions.back(); }

  // Finishes encode call `index` with the sample and lets the result reach the main thread.
  void finish(std::size_t index, const core::EncodedSample* sample, std::int32_t status = 0) {
    encoder().complete(index, status, sample);
    // The encoder's result reaches the engine through the queue; without this the completion would
    // still be waiting when the test looks.
    queue.runPending();
  }

  // Members are initialised in the order written, so the queue and the fakes have to stand above
  // the engine that is made from them.
  test::ManualMainQueue queue;
  std::shared_ptr<test::FakeScreenCapturer> capturer = std::make_shared<test::FakeScreenCapturer>(queue);
  std::shared_ptr<test::FakeVideoEncoderFactory> encoders = std::make_shared<test::FakeVideoEncoderFactory>();
  std::shared_ptr<FakeAudioSource> audioSource = std::make_shared<FakeAudioSource>();
  std::shared_ptr<CaptureEngine> engine = CaptureEngine::make(queue, capturer, encoders, audioSource);
  std::vector<core::StreamDescription> configurations;
  std::vector<core::VideoPacket> frames;
  std::vector<core::AudioPacket> audio;
  std::vector<std::string> errors;
};

// A refresh rate is kept up to and including 1000. Zero, 1000.5, NaN and a missing rate all become
// "unknown", while the display itself stays in the list.
TEST_F(CaptureEngineTest, DisplaysAreNamedByIdAndKeepOnlyPlausibleRefreshRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<std::optional<double>, std::optional<double>>> rates = {
      {60.0, 60.0},           {1000.0, 1000.0},    {0.0, std::nullopt},
      {1000.5, std::nullopt}, {nan, std::nullopt}, {std::nullopt, std::nullopt}};
  capturer->content.displays.clear();
  // Ids count up from 5, so the name "Display 5" can't come from the position in the list.
  std::uint32_t id = 5;
  for (const auto& [reported, _] : rates)
    capturer->content.displays.push_back({id++, 0, 0, 800, 600, reported, true});
  std::optional<core::Expected<std::vector<core::RemoteDisplay>, PlatformError>> result;
  engine->displays([&](auto list) { result = std::move(list); });
  queue.runPending();
  ASSERT_TRUE(result && result->hasValue());
  ASSERT_EQ((*result)->size(), rates.size());
  EXPECT_EQ((*result)->front().name, "Display 5");
  for (std::size_t i = 0; i < rates.size(); ++i) EXPECT_EQ((**result)[i].refreshRate, rates[i].second) << i;

  // The same call now fails: the capturer's error arrives in place of a list, with its text
  // unchanged.
  capturer->contentError = PlatformError{"no server"};
  engine->displays([&](auto list) { result = std::move(list); });
  queue.runPending();
  EXPECT_EQ(result->error().message, "no server");
}

// The order of fallback is hevc444, hevc, h264, beginning at the requested codec and never going
// back up. A request for h264 has nothing below it, so one refusal ends the start with an error.
TEST_F(CaptureEngineTest, CodecFallbackTriesCodecsInOrderAndInstallsTheFirstAccepted) {
  struct Case {
    VideoCodec requested;
    std::vector<VideoCodec> refused;
    std::vector<VideoCodec> tried;
    std::optional<VideoCodec> installed;
  };
  const std::vector<Case> cases = {
      {VideoCodec::hevc444, {}, {VideoCodec::hevc444}, VideoCodec::hevc444},
      {VideoCodec::hevc444, {VideoCodec::hevc444}, {VideoCodec::hevc444, VideoCodec::hevc}, VideoCodec::hevc},
      {VideoCodec::hevc444,
       {VideoCodec::hevc444, VideoCodec::hevc},
       {VideoCodec::hevc444, VideoCodec::hevc, VideoCodec::h264},
       VideoCodec::h264},
      {VideoCodec::hevc, {VideoCodec::hevc}, {VideoCodec::hevc, VideoCodec::h264}, VideoCodec::h264},
      {VideoCodec::h264, {VideoCodec::h264}, {VideoCodec::h264}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::wireName(c.requested)) + " refusing " + std::to_string(c.refused.size()));
    encoders->attempts.clear();
    // Each refusal gets a status of its own, -1001, -1002 and so on, which shows which refusal a
    // failure reports.
    std::int32_t status = -1000;
    encoders->decide = [&](const VideoEncoderSettings& s) {
      for (const auto codec : c.refused) {
        if (codec == s.codec) return --status;
      }
      return 0;
    };
    const auto failure = start(fixedRequest(c.requested));
    std::vector<VideoCodec> tried;
    for (const auto& attempt : encoders->attempts) tried.push_back(attempt.codec);
    EXPECT_EQ(tried, c.tried);
    if (c.installed) {
      EXPECT_FALSE(failure);
      EXPECT_EQ(engine->activeVideoCodec(), *c.installed);
      // The pixel format follows the codec that was installed, not the one requested: a fallback
      // from hevc444 to hevc must also switch the stream from bgra to i420.
      EXPECT_EQ(stream().configuration.pixelFormat,
                *c.installed == VideoCodec::hevc444 ? FramePixelFormat::bgra : FramePixelFormat::i420);
    } else {
      ASSERT_TRUE(failure);
      // Reached by the h264 case alone, where the single refusal leaves the status at -1001.
      EXPECT_EQ(std::get<CaptureError>(*failure), CaptureError::encoderUnavailable(status));
      EXPECT_EQ(captureStartFailureMessage(*failure), "Hardware video encoder unavailable (-1001)");
    }
  }
}

TEST_F(CaptureEngineTest, StartConfiguresEncoderAndStreamFromThePlan) {
  auto request = fixedRequest();
  // Window 200 is on the capturer's list and 999 isn't; an id the capturer doesn't know is dropped
  // without failing the start.
  request.excludedWindows = {200, 999};
  ASSERT_FALSE(start(request));
  const auto& settings = encoder().settings;
  EXPECT_EQ(settings.width, 1920);
  EXPECT_EQ(settings.height, 1080);
  EXPECT_EQ(settings.fps, 30);
  // Twice the frame rate of 30.
  EXPECT_EQ(settings.keyframeInterval, 60);
  // 1920 * 1080 * 30 is 62,208,000 pixels a second, and the planned rate is a tenth of that in
  // bits.
  EXPECT_EQ(settings.bitrate, 6'220'800);
  const auto& configuration = stream().configuration;
  EXPECT_EQ(configuration.fps, 30);
  EXPECT_EQ(configuration.queueDepth, 2);
  EXPECT_TRUE(configuration.showsCursor);
  EXPECT_EQ(stream().excludedWindows, (std::set<std::uint32_t>{200}));
  EXPECT_TRUE(stream().started);
  EXPECT_EQ(engine->generation(), 1u);
  EXPECT_EQ(engine->displayID(), 1u);
}

// Display 9 doesn't exist, display 2 is inactive and a 1x1 viewport leaves no usable size. All
// three are settled before an encoder is tried, which the empty list of attempts shows.
TEST_F(CaptureEngineTest, StartRefusals) {
  auto missing = fixedRequest();
  missing.display = 9;
  EXPECT_EQ(start(missing), CaptureStartFailure{CaptureError::displayUnavailable()});
  auto inactive = fixedRequest();
  inactive.display = 2;
  EXPECT_EQ(start(inactive), CaptureStartFailure{CaptureError::displayUnavailable()});
  auto tiny = fixedRequest(VideoCodec::hevc444);
  tiny.viewport = {1, 1};
  EXPECT_EQ(start(tiny), CaptureStartFailure{CaptureError::invalidSize()});
  EXPECT_TRUE(encoders->attempts.empty());

  // This failure comes after the encoder was made, so the engine has to undo the run: the encoder
  // is invalidated and no display stays recorded.
  capturer->startError = PlatformError{"capture refused"};
  EXPECT_EQ(start(fixedRequest()), CaptureStartFailure{PlatformError{"capture refused"}});
  EXPECT_EQ(engine->displayID(), 0u);
  EXPECT_TRUE(encoder().invalidated);
  // A failed start is told to its completion alone; reporting it through onError too would show
  // the user one failure twice.
  EXPECT_TRUE(errors.empty());
}

// An adaptive run steps down 120, 60, 30 while the encoder refuses the rate, then remembers the
// rate that worked under a key made of display, sizes, asked rate, profile and codec.
TEST_F(CaptureEngineTest, FrameRateRetryRemembersTheCeilingUntilInvalidate) {
  // 120 and 60 are refused as parameters; 30 passes.
  encoders->decide = [](const VideoEncoderSettings& s) {
    if (s.fps == 120) return VideoEncoderFactory::propertyNotSupported;
    if (s.fps == 60) return VideoEncoderFactory::parameterRejected;
    return 0;
  };
  ASSERT_FALSE(start(adaptive120()));
  std::vector<int> rates;
  for (const auto& attempt : encoders->attempts) rates.push_back(attempt.fps);
  EXPECT_EQ(rates, (std::vector<int>{120, 60, 30}));
  const auto key = CaptureEngine::ceilingKey(1, 1920, 1080, 1920, 1080, 120,
                                             core::VideoQualityProfile::automatic, VideoCodec::hevc);
  EXPECT_EQ(key, "1:1920x1080:1920x1080:120:automatic:hevc");
  EXPECT_EQ(engine->encoderCeilings(), (std::map<std::string, std::int64_t>{{key, 30}}));

  encoders->attempts.clear();
  ASSERT_FALSE(start(adaptive120()));
  // The remembered ceiling spares the two refusals: the second start goes straight to 30.
  ASSERT_EQ(encoders->attempts.size(), 1u);
  EXPECT_EQ(encoders->attempts[0].fps, 30);

  // Also forgets the ceilings, so a start after this would try 120 again.
  engine->invalidate();
  EXPECT_TRUE(engine->encoderCeilings().empty());
}

// The ladder ends at 30. With hevc refused at all three rates the engine moves to h264, which
// begins again at 120, and no ceiling is stored because no hevc rate was ever accepted.
TEST_F(CaptureEngineTest, FrameRateRetryGivesUpAtThirtyAndOnOtherStatuses) {
  encoders->decide = [](const VideoEncoderSettings& s) {
    return s.codec == VideoCodec::hevc ? VideoEncoderFactory::propertyReadOnly : 0;
  };
  ASSERT_FALSE(start(adaptive120()));
  std::vector<std::pair<VideoCodec, int>> tried;
  for (const auto& a : encoders->attempts) tried.emplace_back(a.codec, a.fps);
  EXPECT_EQ(
      tried,
      (std::vector<std::pair<VideoCodec, int>>{
          {VideoCodec::hevc, 120}, {VideoCodec::hevc, 60}, {VideoCodec::hevc, 30}, {VideoCodec::h264, 120}}));
  EXPECT_TRUE(engine->encoderCeilings().empty());

  encoders->attempts.clear();
  encoders->decide = [](const VideoEncoderSettings& s) { return s.codec == VideoCodec::hevc ? -1 : 0; };
  ASSERT_FALSE(start(adaptive120()));
  // -1 isn't one of the statuses that speak of the rate, so hevc is tried once and h264 follows.
  EXPECT_EQ(encoders->attempts.size(), 2u);

  // A fixed plan never lowers its rate.
  encoders->attempts.clear();
  encoders->decide = [](const VideoEncoderSettings&) { return VideoEncoderFactory::parameterRejected; };
  auto request = fixedRequest(VideoCodec::hevc);
  request.preferences.targetFPS = 60;
  EXPECT_TRUE(start(request));
  // One attempt for hevc and one for h264, both at the fixed rate, and then the start fails.
  EXPECT_EQ(encoders->attempts.size(), 2u);
  EXPECT_TRUE(engine->encoderCeilings().empty());
}

TEST_F(CaptureEngineTest, FrameRateRetryOnlyForRefusalsThatMeanTheRate) {
  // What libavcodec answers for settings it rejects (EINVAL, ENOSYS, EROFS, no
  // encoder) says nothing about the rate: no ladder, no ceiling, the next codec.
  for (const std::int32_t status : {-22, -38, -30, -12, static_cast<std::int32_t>(-0x54495845)}) {
    SCOPED_TRACE(status);
    // Clears ceilings left by an earlier round, so each status is judged from the same state.
    engine->invalidate();
    encoders->attempts.clear();
    encoders->decide = [status](const VideoEncoderSettings& s) {
      // The encoder would accept hevc at 30. A ladder taken by mistake would therefore end in hevc
      // at 30 with a ceiling, not in h264 at 120.
      return s.codec == VideoCodec::hevc && s.fps > 30 ? status : 0;
    };
    ASSERT_FALSE(start(adaptive120()));
    std::vector<std::pair<VideoCodec, int>> tried;
    for (const auto& a : encoders->attempts) tried.emplace_back(a.codec, a.fps);
    EXPECT_EQ(tried,
              (std::vector<std::pair<VideoCodec, int>>{{VideoCodec::hevc, 120}, {VideoCodec::h264, 120}}));
    EXPECT_EQ(engine->activeVideoCodec(), VideoCodec::h264);
    EXPECT_TRUE(engine->encoderCeilings().empty());
  }
}

// Both starts are asked before the queue runs, so the second overtakes the first. The first still
// gets its completion, without a failure, but makes no stream and uses up no generation number.
TEST_F(CaptureEngineTest, OverlappingStartsLeaveOnlyTheLastRun) {
  std::vector<std::optional<CaptureStartFailure>> results;
  engine->start(fixedRequest(), [&](auto f) { results.push_back(f); });
  engine->start(fixedRequest(VideoCodec::hevc), [&](auto f) { results.push_back(f); });
  queue.runPending();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  ASSERT_EQ(capturer->streams.size(), 1u);
  EXPECT_EQ(engine->activeVideoCodec(), VideoCodec::hevc);
  EXPECT_EQ(engine->generation(), 1u);
}

TEST_F(CaptureEngineTest, StopWhileCaptureStartsRemovesTheRun) {
  // Keeps the stream's start unanswered until releaseStart(), which opens the gap in which the
  // stop arrives.
  capturer->holdStarts = true;
  // The outer optional tells whether the completion was called, the inner one whether it carried a
  // failure.
  std::optional<std::optional<CaptureStartFailure>> result;
  engine->start(fixedRequest(), [&](auto f) { result = f; });
  queue.runPending();
  // The run is already installed while the capture is still starting; that is what gives the stop
  // something to remove.
  ASSERT_EQ(engine->displayID(), 1u);
  bool stopped = false;
  engine->stop([&] { stopped = true; });
  stream().releaseStart();
  queue.runPending();
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(result);
  // Being stopped isn't a failure: the completion is called with nothing in it.
  EXPECT_FALSE(*result);
  EXPECT_TRUE(stream().stopped);
  EXPECT_TRUE(encoder().invalidated);
  EXPECT_EQ(engine->displayID(), 0u);
  EXPECT_EQ(engine->generation(), 1u);

  // A stop without a run only supersedes a start in progress.
  bool finished = false;
  std::optional<CaptureStartFailure> failure;
  capturer->holdStarts = false;
  engine->start(fixedRequest(), [&](auto f) {
    failure = f;
    finished = true;
  });
  // Comes before the queue has run, so the start hasn't made a run yet. It completes without a
  // failure and the stream count stays at 1, the stream of the first half.
  engine->stop();
  queue.runPending();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(failure);
  EXPECT_EQ(capturer->streams.size(), 1u);
}

TEST_F(CaptureEngineTest, DroppingTheEngineEndsItsRunningStream) {
  // Real streams hand the start completion to their capture thread, which may
  // keep it as long as the stream runs: it must not keep the run alive.
  capturer->keepStartCompletions = true;
  ASSERT_FALSE(start(fixedRequest()));
  ASSERT_TRUE(stream().started);
  // Leaves a picture in the encoder, so the engine is dropped in the middle of an encode call.
  stream().deliverPicture(1.0);
  // The fixture holds the engine's shared pointer. If the kept start completion owned the run as
  // well, the stream and encoder would outlive this line.
  engine.reset();
  EXPECT_TRUE(stream().destroyed);
  EXPECT_TRUE(encoder().invalidated);
  // Whatever the stream still delivers finds nobody.
  stream().deliverPicture(1.1);
  queue.runPending();
  EXPECT_TRUE(frames.empty());
}

// Zero is never given out: 4,294,967,295 is the largest 32-bit value, and the number after it is
// 1.
TEST_F(CaptureEngineTest, GenerationWrapsToOneAndNeverZero) {
  EXPECT_EQ(CaptureEngine::nextGeneration(0), 1u);
  EXPECT_EQ(CaptureEngine::nextGeneration(41), 42u);
  EXPECT_EQ(CaptureEngine::nextGeneration(4'294'967'295u), 1u);
  ASSERT_FALSE(start(fixedRequest()));
  ASSERT_FALSE(start(fixedRequest()));
  EXPECT_EQ(engine->generation(), 2u);
  // A second start replaces the first run, and the replaced stream has to be stopped.
  EXPECT_TRUE(capturer->streams.front()->stopped);
}

// At most one picture is in the encoder and at most one waits; a newer picture takes the waiting
// place. This bounds the delay when encoding is slower than capture, at the price of dropped
// pictures.
TEST_F(CaptureEngineTest, FrameGateEncodesOneAndKeepsOnlyTheNewestWaiting) {
  ASSERT_FALSE(start(fixedRequest()));
  // None of these four is a usable picture: two carry a status without new content, one has no
  // image and one has no finite time.
  stream().deliverPicture(1.0, FrameStatus::idle);
  stream().deliverPicture(1.0, FrameStatus::blank);
  stream().deliver(ScreenFrame{FrameStatus::complete, 1.0, nullptr});
  stream().deliverPicture(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(encoder().calls.empty());

  // A picture with status "started" counts like a complete one, and the first picture of a run has
  // to be a keyframe.
  stream().deliverPicture(1.0, FrameStatus::started);
  ASSERT_EQ(encoder().calls.size(), 1u);
  EXPECT_TRUE(encoder().calls[0].forceKeyframe);
  stream().deliverPicture(1.1);
  stream().deliverPicture(1.3);
  stream().deliverPicture(1.2);  // older than the one waiting
  stream().deliverPicture(1.4);
  EXPECT_EQ(encoder().calls.size(), 1u);

  const auto key = fakeSample(VideoCodec::h264, true);
  finish(0, &key);
  // Finishing the first call sends the waiting picture on at once, without another delivery from
  // the stream.
  ASSERT_EQ(encoder().calls.size(), 2u);
  EXPECT_EQ(encoder().calls[1].pts, 1.4);
  EXPECT_FALSE(encoder().calls[1].forceKeyframe);
  const auto delta = fakeSample(VideoCodec::h264, false);
  finish(1, &delta);
  stream().deliverPicture(1.4);  // not after the last encoded frame
  EXPECT_EQ(encoder().calls.size(), 2u);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_FALSE(frames[1].keyframe);
  EXPECT_EQ(frames[1].generation, 1u);
  // What the benches print of the pictures that became no access unit.
  const auto& counts = engine->frameCounts();
  // The six usable deliveries are 1.0, 1.1, 1.3, 1.2, 1.4 and 1.4 again; the four unusable ones
  // above aren't counted. Two were encoded, 1.1 and 1.3 were replaced while waiting, 1.2 and the
  // second 1.4 weren't newer: 2 + 2 + 2 = 6.
  EXPECT_EQ(counts.pictures, 6u);
  EXPECT_EQ(counts.encoded, 2u);
  EXPECT_EQ(counts.replacedWhileEncoding, 2u);
  EXPECT_EQ(counts.notNewer, 2u);
  EXPECT_EQ(counts.undelivered, 0u);
}

// A client can't decode a frame without its parameter sets, so the description goes out before the
// first keyframe and again when a keyframe brings different sets. A keyframe with the same sets is
// sent without a new description.
TEST_F(CaptureEngineTest, AnnouncesEachNewSetOfParameterSetsBeforeItsFrames) {
  ASSERT_FALSE(start(fixedRequest(VideoCodec::hevc)));
  double pts = 1;
  auto encodeOne = [&](const core::EncodedSample* sample) {
    // The time has to rise with each picture, or the frame gate would drop it as not newer. The
    // first picture is at 1.1.
    stream().deliverPicture(pts += 0.1);
    finish(encoder().calls.size() - 1, sample);
  };
  std::vector<std::string> order;
  engine->onConfiguration = [&](const core::StreamDescription& d) {
    configurations.push_back(d);
    order.push_back("config");
  };
  engine->onFrame = [&](const core::VideoPacket& p) {
    frames.push_back(p);
    order.push_back(p.keyframe ? "key" : "delta");
  };
  const auto delta = fakeSample(VideoCodec::hevc, false);
  const auto key = fakeSample(VideoCodec::hevc, true, 1);
  // The last argument selects another group of parameter sets, which is what makes this keyframe
  // need a new announcement.
  const auto otherKey = fakeSample(VideoCodec::hevc, true, 2);
  encodeOne(&delta);  // before any announcement: dropped, keyframe still forced
  EXPECT_TRUE(encoder().calls.back().forceKeyframe);
  encodeOne(&key);
  encodeOne(&delta);
  encodeOne(&key);
  encodeOne(&otherKey);
  EXPECT_EQ(order, (std::vector<std::string>{"config", "key", "delta", "key", "config", "key"}));
  ASSERT_EQ(configurations.size(), 2u);
  const auto& d = configurations[0];
  EXPECT_EQ(d.codec, VideoCodec::hevc);
  EXPECT_TRUE(d.vps);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.sourceWidth, 1920);
  EXPECT_EQ(d.targetFPS, 30);
  EXPECT_EQ(d.targetBitrate, 6'220'800);
  EXPECT_FALSE(d.reasons);
  // New parameter sets inside one run don't begin a new generation.
  EXPECT_EQ(d.generation, configurations[1].generation);
}

// For h264 the description leaves codec and vps empty, while the hevc test above finds both set.
// The planner's reasons are filled in for an adaptive run and absent for a fixed one.
TEST_F(CaptureEngineTest, DescriptionShapeFollowsCodecAndPlanner) {
  ASSERT_FALSE(start(fixedRequest(VideoCodec::h264)));
  stream().deliverPicture(1);
  const auto key = fakeSample(VideoCodec::h264, true);
  finish(0, &key);
  ASSERT_EQ(configurations.size(), 1u);
  EXPECT_FALSE(configurations[0].codec);
  EXPECT_FALSE(configurations[0].vps);

  ASSERT_FALSE(start(adaptive120(VideoCodec::h264)));
  stream().deliverPicture(2);
  // Index 0 again, because the second start made a new encoder session.
  finish(0, &key);
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_TRUE(configurations[1].reasons);
  EXPECT_EQ(configurations[1].targetFPS, 120);
  EXPECT_EQ(configurations[1].generation, 2u);
}

// Two ways of needing a keyframe: the encoder drops a frame, or the client asks for one. In both
// the next picture is forced, and deltas are held back until a keyframe has arrived, since they
// would refer to a frame the client doesn't have.
TEST_F(CaptureEngineTest, MissingOutputAndKeyframeRequestsForceKeyframesUntilOneArrives) {
  ASSERT_FALSE(start(fixedRequest()));
  const auto key = fakeSample(VideoCodec::h264, true);
  const auto delta = fakeSample(VideoCodec::h264, false);
  stream().deliverPicture(1.0);
  finish(0, &key);
  stream().deliverPicture(1.1);
  EXPECT_FALSE(encoder().calls[1].forceKeyframe);
  finish(1, nullptr);  // the encoder dropped the frame
  stream().deliverPicture(1.2);
  EXPECT_TRUE(encoder().calls[2].forceKeyframe);
  finish(2, &key);
  // The keyframes of calls 0 and 2; call 1 gave nothing.
  ASSERT_EQ(frames.size(), 2u);

  stream().deliverPicture(1.3);
  // Picture 1.3 is already in the encoder and can't be forced any more, so the request falls to
  // the waiting picture 1.4, which is call 4.
  engine->requestKeyframe();
  stream().deliverPicture(1.4);
  finish(3, &delta);  // already in the encoder when the request came: discarded
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_TRUE(encoder().calls[4].forceKeyframe);
  finish(4, &key);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames.back().keyframe);
  // The later keyframes carry the same parameter sets, so one announcement serves all three
  // frames.
  EXPECT_EQ(configurations.size(), 1u);
  EXPECT_EQ(engine->frameCounts().undelivered, 2u) << "the dropped frame and the discarded delta";
}

// Failures arrive in two ways: in the result of a call that was accepted, and as the status
// returned by a call that was refused. Both are reported, and neither may leave the gate closed.
TEST_F(CaptureEngineTest, EncodeFailuresAreReportedAndTheRunKept) {
  ASSERT_FALSE(start(fixedRequest()));
  stream().deliverPicture(1.0);
  finish(0, nullptr, -5);
  EXPECT_EQ(errors, (std::vector<std::string>{"Video encoding failed (-5)"}));
  encoder().encodeStatus = -7;
  stream().deliverPicture(1.1);
  EXPECT_EQ(errors.back(), "Video encoding failed (-7)");
  encoder().encodeStatus = 0;
  stream().deliverPicture(1.2);
  // The calls are those for 1.0 and 1.2; the fake doesn't list the refused 1.1. That 1.2 went
  // straight in shows the refusal freed the encoder.
  EXPECT_EQ(encoder().calls.size(), 2u);

  stream().sink.onStopped("display went away");
  EXPECT_EQ(errors.back(), "display went away");
  // Even a stream that stopped by itself leaves the run in place; removing it is left to whoever
  // calls stop().
  EXPECT_EQ(engine->displayID(), 1u);
}

// invalidate() cuts the engine off from the run at once but doesn't stop the stream or forget the
// display. A later stop() has to do that, so it must still find the run.
TEST_F(CaptureEngineTest, InvalidateSilencesTheRunAndStopStopsItsStream) {
  ASSERT_FALSE(start(fixedRequest()));
  stream().deliverPicture(1.0);
  engine->invalidate();
  EXPECT_TRUE(encoder().invalidated);
  const auto key = fakeSample(VideoCodec::h264, true);
  // The result of a call made before the invalidation arrives late and must not reach a callback.
  finish(0, &key);
  stream().deliverPicture(1.1);
  stream().sink.onStopped("late");
  EXPECT_TRUE(configurations.empty());
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(encoder().calls.size(), 1u);
  EXPECT_FALSE(stream().stopped);
  EXPECT_EQ(engine->displayID(), 1u);

  engine->stop();
  queue.runPending();
  EXPECT_TRUE(stream().stopped);
  EXPECT_EQ(engine->displayID(), 0u);
  EXPECT_EQ(engine->generation(), 1u);
}

// The stop comes from inside the engine's own callback, between the description and its keyframe.
// The keyframe must then not be delivered, and picture 1.1, which was waiting, must not go to the
// encoder.
TEST_F(CaptureEngineTest, CallbackThatStopsTheEngineEndsDeliveryAtOnce) {
  ASSERT_FALSE(start(fixedRequest()));
  engine->onConfiguration = [&](const core::StreamDescription&) { engine->stop(); };
  stream().deliverPicture(1.0);
  stream().deliverPicture(1.1);
  const auto key = fakeSample(VideoCodec::h264, true);
  finish(0, &key);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(encoder().calls.size(), 1u);
}

TEST_F(CaptureEngineTest, SoundWaitsForTheAnnouncementAndCarriesTheGeneration) {
  auto request = fixedRequest();
  request.audio = true;
  request.audioCodec = core::AudioCodec::aacELD;
  // Started twice so that the sound below has to carry generation 2, which a constant or a stale
  // first value wouldn't match.
  ASSERT_FALSE(start(request));
  ASSERT_FALSE(start(request));
  EXPECT_TRUE(audioSource->running);
  // The fixture's engine is made without a way to create an audio encoder, so the request for
  // aacELD falls back to pcm16 and the start still succeeds.
  EXPECT_EQ(engine->activeAudioCodec(), core::AudioCodec::pcm16);  // no encoder could be made
  audioSource->deliver();
  // Sound from before the announcement is dropped, not saved up: after the keyframe there is one
  // packet, from the second delivery.
  EXPECT_TRUE(audio.empty());
  stream().deliverPicture(1.0);
  const auto key = fakeSample(VideoCodec::h264, true);
  finish(0, &key);
  audioSource->deliver();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].generation, 2u);
  EXPECT_EQ(audio[0].codec, core::AudioCodec::pcm16);
  engine->stop();
  EXPECT_FALSE(audioSource->running);
}

// The speakers are switched before a run's sound records anything: held, a
// run records nothing until the hold is let go, and the hold outlasts runs.
TEST_F(CaptureEngineTest, HeldSoundRecordsOnlyOnceLetGo) {
  auto request = fixedRequest();
  request.audio = true;
  engine->holdSound(true);
  ASSERT_FALSE(start(request));
  EXPECT_FALSE(audioSource->running);
  ASSERT_FALSE(start(request));
  EXPECT_FALSE(audioSource->running) << "a new run is held as well";
  stream().deliverPicture(1.0);
  const auto key = fakeSample(VideoCodec::h264, true);
  finish(0, &key);
  engine->holdSound(false);
  // Recording begins during the call that lets go, without waiting for the queue.
  EXPECT_TRUE(audioSource->running);
  audioSource->deliver();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].generation, 2u);

  // Let go with no run, or a run without sound, nothing records.
  engine->stop();
  EXPECT_FALSE(audioSource->running);
  // Without a run there is nobody to record for, so letting go must not start the source.
  engine->holdSound(false);
  EXPECT_FALSE(audioSource->running);
  ASSERT_FALSE(start(fixedRequest()));
  engine->holdSound(false);
  EXPECT_FALSE(audioSource->running);

  // Passed straight on to the source; it works without a run that has sound.
  engine->keepSoundReady(true);
  EXPECT_TRUE(audioSource->keptReady);
  engine->keepSoundReady(false);
  EXPECT_FALSE(audioSource->keptReady);
}

TEST_F(CaptureEngineTest, SoundUsesTheAacEncoderWhenOneCanBeMadeAndIsOptional) {
  // A new engine with a factory for audio encoders replaces the fixture's one, so the callbacks
  // set in the constructor don't apply to it and onAudio has to be set again.
  engine = CaptureEngine::make(queue, capturer, encoders, audioSource,
                               [] { return std::make_unique<FakeAudioEncoder>(); });
  engine->onAudio = [this](const core::AudioPacket& p) { audio.push_back(p); };
  auto request = fixedRequest();
  request.audio = true;
  request.audioCodec = core::AudioCodec::aacELD;
  ASSERT_FALSE(start(request));
  EXPECT_EQ(engine->activeAudioCodec(), core::AudioCodec::aacELD);
  stream().deliverPicture(1.0);
  const auto key = fakeSample(VideoCodec::h264, true);
  finish(0, &key);
  audioSource->deliver();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].codec, core::AudioCodec::aacELD);

  // A run asking for PCM16 gets it; a sound server out of reach leaves the picture alone.
  request.audioCodec = core::AudioCodec::pcm16;
  ASSERT_FALSE(start(request));
  EXPECT_EQ(engine->activeAudioCodec(), core::AudioCodec::pcm16);
  // With the source refusing, the start still succeeds and the display is being captured; the run
  // merely has no sound.
  audioSource->reachable = false;
  ASSERT_FALSE(start(request));
  EXPECT_FALSE(audioSource->running);
  EXPECT_EQ(engine->displayID(), 1u);
}

// A recording the sound server ends during a run is made again for that run,
// at once or, while the server is away, on a later try: its sound goes on in
// the same stream, without a new announcement.
TEST_F(CaptureEngineTest, ARecordingTheServerEndsIsMadeAgainForTheRun) {
  auto request = fixedRequest();
  request.audio = true;
  ASSERT_FALSE(start(request));
  stream().deliverPicture(1.0);
  const auto key = fakeSample(VideoCodec::h264, true);
  finish(0, &key);
  ASSERT_EQ(audioSource->starts, 1);

  EXPECT_EQ(audioSource->startsAgain, 0) << "a run's first ask waits for nothing";
  // The immediate new ask happens inside this call, which is why the counters are checked without
  // running the queue.
  audioSource->end();
  EXPECT_EQ(audioSource->starts, 2);
  EXPECT_EQ(audioSource->startsAgain, 1) << "an ask after an end waits as the source does";
  EXPECT_TRUE(audioSource->running) << "the server let it record again at once";
  audioSource->deliver();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].generation, 1u);

  // A server that is away is asked again until it answers.
  audioSource->reachable = false;
  // The source now refuses the ask that follows the end, so the engine has to plan a retry.
  audioSource->end();
  EXPECT_EQ(audioSource->starts, 3);
  queue.advanceSeconds(CaptureEngine::soundRetrySeconds);
  EXPECT_EQ(audioSource->starts, 4);
  EXPECT_FALSE(audioSource->running);
  audioSource->reachable = true;
  queue.advanceSeconds(CaptureEngine::soundRetrySeconds);
  EXPECT_TRUE(audioSource->running);
  queue.advanceSeconds(10 * CaptureEngine::soundRetrySeconds);
  // The five asks are the run's first, the one after the first end, the one after the second end,
  // and two retries, of which the last was answered. All but the first went through startAgain(),
  // hence 4 below.
  EXPECT_EQ(audioSource->starts, 5) << "asked no more once it records";
  EXPECT_EQ(audioSource->startsAgain, 4);
  audioSource->deliver();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[1].generation, 1u);
  // The second packet follows without another description or generation, so a client can go on
  // playing the same stream.
  EXPECT_EQ(configurations.size(), 1u);
  EXPECT_EQ(engine->generation(), 1u);
}

// What may stop a run's recording from coming back: the run's end, and a hold
// (the speakers are being switched), after which it asks again until the
// server answers.
TEST_F(CaptureEngineTest, ARecordingTheServerEndsComesBackOnlyForTheRunningRun) {
  auto request = fixedRequest();
  request.audio = true;
  ASSERT_FALSE(start(request));
  audioSource->reachable = false;
  // The refused ask leaves a retry waiting, which the stop below has to make harmless.
  audioSource->end();
  engine->stop();
  audioSource->reachable = true;
  queue.advanceSeconds(10 * CaptureEngine::soundRetrySeconds);
  EXPECT_FALSE(audioSource->running) << "a stopped run records nothing";

  // Ended while the next run's sound is held: nothing is asked during the
  // hold; once let go it records, or asks until a server that is away
  // answers.
  for (const bool away : {false, true}) {
    SCOPED_TRACE(away ? "the server away when let go" : "the server there when let go");
    ASSERT_FALSE(start(request));
    // Taken after the run's own first ask, so the checks below count from there.
    const auto starts = audioSource->starts;
    engine->holdSound(true);
    audioSource->reachable = false;
    audioSource->end();
    queue.advanceSeconds(10 * CaptureEngine::soundRetrySeconds);
    // Ten retry periods pass under the hold without a single ask.
    EXPECT_EQ(audioSource->starts, starts);
    audioSource->reachable = !away;
    engine->holdSound(false);
    EXPECT_EQ(audioSource->starts, starts + 1);
    EXPECT_EQ(audioSource->running, !away);
    queue.advanceSeconds(4 * CaptureEngine::soundRetrySeconds);
    // With the server away, the ask on letting go and four retries make 5. With it there, the
    // first ask succeeds and no more follow.
    EXPECT_EQ(audioSource->starts, starts + (away ? 5 : 1));
    audioSource->reachable = true;
    queue.advanceSeconds(CaptureEngine::soundRetrySeconds);
    EXPECT_TRUE(audioSource->running);
  }

  // A retry due for a run with sound records nothing for the run without
  // sound that replaced it, nor does a hold let go.
  audioSource->reachable = false;
  audioSource->end();
  // Read after the end, so it already includes the refused ask made at once. Any later ask, from
  // the waiting retry or from the hold, would show as a difference.
  const auto asked = audioSource->starts;
  ASSERT_FALSE(start(fixedRequest()));
  audioSource->reachable = true;
  queue.advanceSeconds(10 * CaptureEngine::soundRetrySeconds);
  engine->holdSound(true);
  engine->holdSound(false);
  EXPECT_EQ(audioSource->starts, asked);
  EXPECT_FALSE(audioSource->running);
}

// The encoder holds the last moment before the break until it has a whole
// packet; a fresh one starts the packets after the break with the sound
// recorded after it.
TEST_F(CaptureEngineTest, SoundAfterTheServerEndedTheRecordingHoldsNothingFromBeforeIt) {
  // Emits one packet for every two buffers, naming the encoder it came from.
  class CollectingEncoder final : public AudioEncoding {
   public:
    explicit CollectingEncoder(std::uint8_t name) : name_(name) {}
    std::vector<core::Bytes> encode(core::ByteView) override {
      // The first of each two buffers is held and gives nothing; the second gives the packet and
      // starts the count anew.
      if (++held_ < 2) return {};
      held_ = 0;
      return {core::Bytes{name_, name_, name_}};
    }

   private:
    std::uint8_t name_;
    int held_ = 0;
  };
  // Numbers the encoders in the order they are made: the run's first is 1, the one made after the
  // break is 2.
  std::uint8_t made = 0;
  engine = CaptureEngine::make(queue, capturer, encoders, audioSource,
                               [&made] { return std::make_unique<CollectingEncoder>(++made); });
  engine->onAudio = [this](const core::AudioPacket& p) { audio.push_back(p); };
  auto request = fixedRequest();
  request.audio = true;
  request.audioCodec = core::AudioCodec::aacELD;
  ASSERT_FALSE(start(request));
  stream().deliverPicture(1.0);
  const auto key = fakeSample(VideoCodec::h264, true);
  finish(0, &key);
  audioSource->deliver();  // held by the run's first encoder

  audioSource->end();
  ASSERT_TRUE(audioSource->running);
  audioSource->deliver();
  // Had the first encoder been kept, this would be its second buffer and a packet 1, 1, 1 would
  // come out here.
  EXPECT_TRUE(audio.empty()) << "a packet made partly of sound from before the break";
  audioSource->deliver();
  ASSERT_EQ(audio.size(), 1u);
  // The 2s name the fresh encoder, which needed two buffers from after the break.
  EXPECT_EQ(audio[0].samples, (core::Bytes{2, 2, 2}));
  EXPECT_EQ(audio[0].codec, core::AudioCodec::aacELD);
  EXPECT_EQ(engine->activeAudioCodec(), core::AudioCodec::aacELD);
}

// Three slow deliveries in a row lower the rate by a quarter, and a long series of quick ones
// raises it by a tenth. The rate stays between 1,000,000 and the planned maximum, and a change the
// encoder refuses doesn't count.
TEST_F(CaptureEngineTest, BitrateControl) {
  struct Case {
    std::string name;
    std::int64_t start;
    std::int64_t maximum;
    // Delivery times in seconds, reported in this order; a time has to be above 0.1 to be slow.
    std::vector<double> deliveries;
    // The rates the encoder is asked for, in order. A quarter off 6,220,800 is 4,665,600; in the
    // last case the -1 between the slow reports neither counts nor breaks the series.
    std::vector<std::int64_t> expected;
  };
  // The fixed plan gives a 1920x1080 run at 30 fps a maximum of 6,220,800.
  const std::int64_t plan = 6'220'800;
  const std::vector<Case> cases = {
      {"three slow lower by a quarter", plan, plan, {0.2, 0.2, 0.2}, {4'665'600}},
      {"two slow then fast restart the count", plan, plan, {0.2, 0.2, 0.05, 0.2, 0.2}, {}},
      {"exactly 0.1 s is fast", plan, plan, std::vector<double>(3, 0.1), {}},
      {"negative and non-finite count for nothing",
       plan,
       plan,
       {-1, std::nan(""), 0.2, 0.2, -1, 0.2},
       {4'665'600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run gives an encoder session with an empty list of rates and starts from the plan
    // again.
    ASSERT_FALSE(start(fixedRequest()));
    for (const double d : c.deliveries) engine->reportDelivery(d);
    EXPECT_EQ(encoder().bitrates, c.expected);
  }

  // Down to the floor, then back up in tenths but never past the plan.
  ASSERT_FALSE(start(fixedRequest()));
  // Eight rounds of three slow reports but seven changes: the seventh would give 830,376 and is
  // held at 1,000,000, and the eighth has nothing left to lower. Fractions are cut off, as
  // 1,476,225 * 3 / 4 = 1,107,168.75 shows.
  for (int i = 0; i < 3 * 8; ++i) engine->reportDelivery(0.5);
  EXPECT_EQ(encoder().bitrates, (std::vector<std::int64_t>{4'665'600, 3'499'200, 2'624'400, 1'968'300,
                                                           1'476'225, 1'107'168, 1'000'000}));
  encoder().bitrates.clear();
  // Each raise builds on the last: 1,100,000, then 1,210,000. Twenty raises from 1,000,000 would
  // come to about 6,727,000, so the last one is cut to the plan's 6,220,800.
  for (int i = 0; i < 120 * 20; ++i) engine->reportDelivery(0.01);
  ASSERT_FALSE(encoder().bitrates.empty());
  EXPECT_EQ(encoder().bitrates.front(), 1'100'000);
  EXPECT_EQ(encoder().bitrates[1], 1'210'000);
  EXPECT_EQ(encoder().bitrates.back(), plan);
  const auto changes = encoder().bitrates.size();
  for (int i = 0; i < 120; ++i) engine->reportDelivery(0.01);
  // At the maximum the encoder isn't even asked to set the same rate again.
  EXPECT_EQ(encoder().bitrates.size(), changes);

  // A refused change keeps the old rate in force.
  encoder().bitrateStatus = -1;
  for (int i = 0; i < 3; ++i) engine->reportDelivery(0.5);
  encoder().bitrateStatus = 0;
  for (int i = 0; i < 3; ++i) engine->reportDelivery(0.5);
  // Three quarters of the plan. If the refused change had counted, the second round would have
  // given nine sixteenths, 3,499,200.
  EXPECT_EQ(encoder().bitrates.back(), plan * 3 / 4);

  // The announcement keeps the planned rate whatever control did since.
  stream().deliverPicture(1.0);
  const auto key = fakeSample(VideoCodec::h264, true);
  finish(0, &key);
  EXPECT_EQ(configurations.back().targetBitrate, plan);
}

TEST_F(CaptureEngineTest, BitrateChangeThatFailsLaterLeavesControlOnTheRateInForce) {
  const std::int64_t plan = 6'220'800;
  ASSERT_FALSE(start(fixedRequest()));
  // Rate changes are now accepted first and settled later, when the test calls the kept handler
  // with a status and the rate in force.
  encoder().settleRatesAtOnce = false;
  for (int i = 0; i < 3; ++i) engine->reportDelivery(0.5);
  ASSERT_EQ(encoder().bitrates, (std::vector<std::int64_t>{4'665'600}));
  // The encoder could not apply it: the next step starts again from the plan.
  encoder().rateHandlers.at(0)(-5, plan);
  queue.runPending();
  for (int i = 0; i < 3; ++i) engine->reportDelivery(0.5);
  // The same step as before: the failure put control back on 6,220,800, and a quarter off that is
  // again 4,665,600.
  EXPECT_EQ(encoder().bitrates.back(), 4'665'600);
  encoder().rateHandlers.at(1)(0, 4'665'600);
  queue.runPending();

  // A failure of an older change says nothing about a newer one asked since.
  for (int i = 0; i < 3; ++i) engine->reportDelivery(0.5);
  for (int i = 0; i < 3; ++i) engine->reportDelivery(0.5);
  ASSERT_EQ(encoder().bitrates.size(), 4u);
  EXPECT_EQ(encoder().bitrates.back(), 2'624'400);
  encoder().rateHandlers.at(2)(-5, 4'665'600);
  queue.runPending();
  for (int i = 0; i < 3; ++i) engine->reportDelivery(0.5);
  // A quarter off 2,624,400. Had the old failure moved control back to 4,665,600, this step would
  // have asked for 3,499,200.
  EXPECT_EQ(encoder().bitrates.back(), 1'968'300);
}

// Control acts on fixed runs with the automatic profile. Six slow reports would lower such a run's
// rate twice; here an adaptive run and a sharp one both keep theirs.
TEST_F(CaptureEngineTest, BitrateControlLeavesAdaptiveAndNonAutomaticRunsAlone) {
  auto sharp = fixedRequest();
  sharp.preferences.profile = core::VideoQualityProfile::sharp;
  for (const auto& request : {adaptive120(VideoCodec::h264), sharp}) {
    ASSERT_FALSE(start(request));
    for (int i = 0; i < 6; ++i) engine->reportDelivery(0.5);
    EXPECT_TRUE(encoder().bitrates.empty());
  }
}

// Ids are matched against the capturer's current window list, so unknown ones such as 777 drop
// out. Each update replaces the whole set, and an empty update clears it.
TEST_F(CaptureEngineTest, ExcludedWindowsAreReplacedOnTheRunningStream) {
  engine->updateExcludedWindows({100});
  queue.runPending();
  // Without a run there is no stream to update, so the engine doesn't even ask for the window
  // list.
  EXPECT_EQ(capturer->contentRequests, 0);
  ASSERT_FALSE(start(fixedRequest()));
  engine->updateExcludedWindows({100, 300, 777});
  queue.runPending();
  EXPECT_EQ(stream().excludedWindows, (std::set<std::uint32_t>{100, 300}));
  engine->updateExcludedWindows({});
  queue.runPending();
  EXPECT_TRUE(stream().excludedWindows.empty());
  // The update from before the start isn't saved up for the new stream; the two updates made
  // during the run are what counts.
  EXPECT_EQ(stream().excludedUpdates, 2);
}

}  // namespace
}  // namespace kestrune
