// Rate changes on the real encoders: the rate follows, H.264 changes in place
// without a keyframe, HEVC folds changes into one reopen that rides on a
// keyframe the stream needed anyway, and a change reports success only once
// it is in force.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/video/EncodedSample.hpp"
#include "core/video/VideoCodec.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

constexpr int width = 640;
constexpr int height = 360;
constexpr int fps = 30;

struct Output {
  bool keyframe = false;
  std::size_t bytes = 0;
};

struct Settled {
  std::int32_t status = 0;
  std::int64_t bitsPerSecond = 0;
};

// Noise that changes every frame: no rate is ever enough, so the encoder
// spends exactly what it is given.
class NoiseFrames {
 public:
  std::shared_ptr<const FrameImage> next() {
    auto image = FrameImage::make(FramePixelFormat::i420, width, height);
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? height : height / 2;
      for (int y = 0; y < rows; ++y) {
        auto* row = image->planes[plane] + static_cast<std::ptrdiff_t>(y) * image->strides[plane];
        for (int x = 0; x < image->strides[plane]; ++x)
          row[x] = static_cast<std::uint8_t>(16 + random_() % 220);
      }
    }
    return image;
  }

 private:
  std::minstd_rand random_{7};
};

class VideoEncoderRate : public ::testing::Test {
 protected:
  void open(core::VideoCodec codec, std::chrono::milliseconds reopenSpacing) {
    VideoEncoderSettings settings;
    settings.codec = codec;
    settings.width = width;
    settings.height = height;
    settings.fps = fps;
    // No keyframe of the encoder's own inside the test.
    settings.keyframeInterval = 10'000;
    settings.bitrate = 2'000'000;
    auto made = FFmpegVideoEncoderFactory(2, reopenSpacing).makeSession(settings);
    ASSERT_TRUE(made) << made.error();
    session = std::move(*made);
  }

  // Encodes one frame and waits for its output.
  Output encode(bool forceKeyframe = false) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Output> output;
    const auto status = session->encodeFrame(
        frames.next(), static_cast<double>(pts++) / fps, forceKeyframe,
        [&](std::int32_t status, const core::EncodedSample* sample) {
          std::lock_guard lock(mutex);
          output = Output{sample && sample->keyframe, status == 0 && sample ? sample->data.size() : 0};
          done.notify_one();
        });
    EXPECT_EQ(status, 0);
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, 10s, [&] { return output.has_value(); }));
    return output.value_or(Output{});
  }

  // Encodes `count` frames; the rate of the last half in bits per second and the keyframes among all.
  std::pair<double, int> run(int count) {
    std::size_t bytes = 0;
    int keyframes = 0;
    for (int i = 0; i < count; ++i) {
      const auto output = encode();
      keyframes += output.keyframe ? 1 : 0;
      if (i >= count / 2) bytes += output.bytes;
    }
    return {static_cast<double>(bytes) * 8 * fps / (count - count / 2), keyframes};
  }

  VideoEncoderSession::RateHandler recordInto(std::vector<Settled>& log) {
    return [this, &log](std::int32_t status, std::int64_t bitsPerSecond) {
      std::lock_guard lock(settledMutex);
      log.push_back({status, bitsPerSecond});
    };
  }
  std::vector<Settled> read(const std::vector<Settled>& log) {
    std::lock_guard lock(settledMutex);
    return log;
  }

  NoiseFrames frames;
  std::int64_t pts = 0;
  std::unique_ptr<VideoEncoderSession> session;
  std::mutex settledMutex;
};

class VideoEncoderRateInterop : public VideoEncoderRate,
                                public ::testing::WithParamInterface<core::VideoCodec> {};

TEST_P(VideoEncoderRateInterop, RateFollowsAndChangesAddNoKeyframe) {
  // A spacing longer than the test: HEVC may reopen only on a keyframe due anyway.
  open(GetParam(), 60s);
  ASSERT_TRUE(encode().keyframe);
  const auto [before, keyframesBefore] = run(60);
  EXPECT_EQ(keyframesBefore, 0);

  std::vector<Settled> first, second;
  ASSERT_EQ(session->setAverageBitrate(1'000'000, recordInto(first)), 0);
  ASSERT_EQ(session->setAverageBitrate(500'000, recordInto(second)), 0);
  if (GetParam() == core::VideoCodec::h264) {
    // In place: in force from the next frame, and never a keyframe for it.
    EXPECT_FALSE(encode().keyframe);
  } else {
    // Held back: nothing reported while the old rate still runs.
    const auto [held, keyframesHeld] = run(10);
    EXPECT_EQ(keyframesHeld, 0);
    EXPECT_TRUE(read(first).empty());
    EXPECT_TRUE(read(second).empty());
    EXPECT_GT(held, 0);
    // The keyframe a device asks for takes the change along: one keyframe, not two.
    EXPECT_TRUE(encode(true).keyframe);
  }
  // Both asks are settled together, with the rate now in force.
  ASSERT_EQ(read(first).size(), 1u);
  ASSERT_EQ(read(second).size(), 1u);
  EXPECT_EQ(read(first)[0].status, 0);
  EXPECT_EQ(read(first)[0].bitsPerSecond, 500'000);
  EXPECT_EQ(read(second)[0].bitsPerSecond, 500'000);

  const auto [after, keyframesAfter] = run(60);
  EXPECT_EQ(keyframesAfter, 0);
  EXPECT_GT(before, 1'000'000.0);
  EXPECT_LT(after, before / 2) << "before " << before << " after " << after;
  EXPECT_LT(after, 1'000'000.0);
}

TEST_F(VideoEncoderRate, HevcReopensOnceTheSpacingHasPassed) {
  open(core::VideoCodec::hevc, 0ms);
  ASSERT_TRUE(encode().keyframe);
  run(20);
  std::vector<Settled> settled;
  ASSERT_EQ(session->setAverageBitrate(500'000, recordInto(settled)), 0);
  // Nothing was due: the fresh encoder's first frame is the one keyframe of the change.
  EXPECT_TRUE(encode().keyframe);
  ASSERT_EQ(read(settled).size(), 1u);
  EXPECT_EQ(read(settled)[0].bitsPerSecond, 500'000);
  const auto [after, keyframes] = run(40);
  EXPECT_EQ(keyframes, 0);
  EXPECT_LT(after, 1'000'000.0);

  // Asking for the rate already in force reopens nothing.
  std::vector<Settled> same;
  ASSERT_EQ(session->setAverageBitrate(500'000, recordInto(same)), 0);
  EXPECT_FALSE(encode().keyframe);
  ASSERT_EQ(read(same).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderRateInterop,
                         ::testing::Values(core::VideoCodec::h264, core::VideoCodec::hevc),
                         [](const auto& info) { return std::string(core::wireName(info.param)); });

}  // namespace
