/*
 * Measures how many frames per second an encoder reaches for given settings. measure() queues a
 * job, a worker thread takes jobs in order, encodes synthetic pictures through an
 * FFmpegVideoEncoderSession and posts the rate, or no value on failure, through the gate. The
 * mutex guards the job queue; the stop flag is atomic because it is also read between frames
 * without the lock.
 */
#include "platform/ffmpeg/FFmpegEncoderThroughputMeter.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "core/runtime/ThreadStarter.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderSession.hpp"

namespace kestrune {

namespace {

// A scene an encoder cannot coast on: a gradient that scrolls every frame and
// a textured block (a photo or a video in a window) that moves across it.
std::shared_ptr<FrameImage> movingScene(FramePixelFormat format, int width, int height, int index,
                                        const std::vector<std::uint8_t>& texture, int textureSide) {
  auto image = FrameImage::make(format, width, height);
  // The block moves 24 pixels right and 12 down per frame and wraps before it leaves the picture:
  // at 1920x1080 with a 360 block, frame 65 is back at x = 0 (1560 % 1560). The lower bound of 1
  // avoids a modulo by zero when the block is as wide as the picture.
  const int blockX = (index * 24) % std::max(1, width - textureSide);
  const int blockY = (index * 12) % std::max(1, height - textureSide);
  auto inBlock = [&](int x, int y) {
    return x >= blockX && x < blockX + textureSide && y >= blockY && y < blockY + textureSide;
  };
  if (format == FramePixelFormat::i420) {
    for (int y = 0; y < height; ++y) {
      auto* row = image->planes[0] + static_cast<std::ptrdiff_t>(y) * image->strides[0];
      for (int x = 0; x < width; ++x) {
        // Outside the block luma stays within 16 to 235, the video range: 16 plus a remainder of
        // at most 219.
        row[x] = inBlock(x, y) ? texture[static_cast<std::size_t>((y - blockY) * textureSide + (x - blockX))]
                               : static_cast<std::uint8_t>(16 + ((x + y + index * 8) % 220));
      }
    }
    // The two chroma planes are half size each way and drift apart from 128 in bands of 32 rows:
    // up to 159 in the first, down to 97 in the second.
    for (int plane = 1; plane < 3; ++plane) {
      for (int y = 0; y < height / 2; ++y) {
        std::memset(image->planes[plane] + static_cast<std::ptrdiff_t>(y) * image->strides[plane],
                    plane == 1 ? 128 + (y % 32) : 128 - (y % 32), static_cast<std::size_t>(width / 2));
      }
    }
  } else {
    for (int y = 0; y < height; ++y) {
      auto* row = image->planes[0] + static_cast<std::ptrdiff_t>(y) * image->strides[0];
      for (int x = 0; x < width; ++x) {
        const auto value = inBlock(x, y)
                               ? texture[static_cast<std::size_t>((y - blockY) * textureSide + (x - blockX))]
                               : static_cast<std::uint8_t>((x + y + index * 8) & 0xff);
        // One value gives three different channels, so colour varies too: 200 becomes blue 200,
        // green 55, red 100, with alpha opaque.
        row[4 * x] = value;
        row[4 * x + 1] = static_cast<std::uint8_t>(255 - value);
        row[4 * x + 2] = static_cast<std::uint8_t>(value / 2);
        row[4 * x + 3] = 255;
      }
    }
  }
  return image;
}

}  // namespace

FFmpegEncoderThroughputMeter::FFmpegEncoderThroughputMeter(core::MainQueue& queue, int threads, int frames,
                                                           std::chrono::milliseconds budget)
    : gate_(queue.gate()), threads_(threads), frames_(frames), budget_(budget) {}

// The flag is set under the lock so that the worker cannot miss the wake-up between testing its
// condition and going to sleep. Completions of dropped jobs are not called. The join comes last,
// since the worker uses this object's members until it returns.
FFmpegEncoderThroughputMeter::~FFmpegEncoderThroughputMeter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void FFmpegEncoderThroughputMeter::measure(const VideoEncoderSettings& settings, Completion done) {
  {
    std::lock_guard lock(mutex_);
    // The thread comes with the first measure: most runs never ask for one.
    if (!worker_.joinable()) {
      auto worker = core::ThreadStarter().start([this] { work(); });
      // worker_ stays unjoinable here, so the next measure tries to start a thread again.
      if (!worker) {
        // Without a thread nothing is measured.
        gate_->post([done = std::move(done)] { done(std::nullopt); });
        return;
      }
      worker_ = std::move(*worker);
    }
    jobs_.emplace_back(settings, std::move(done));
  }
  wake_.notify_all();
}

// The job is moved out and the lock released before encoding, so measure() does not wait for a
// running measurement. After a stop the finished rate is not reported either.
void FFmpegEncoderThroughputMeter::work() {
  for (;;) {
    std::pair<VideoEncoderSettings, Completion> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const auto rate = framesPerSecond(job.first);
    if (stopping_) return;
    gate_->post([done = std::move(job.second), rate] { done(rate); });
  }
}

std::optional<double> FFmpegEncoderThroughputMeter::framesPerSecond(const VideoEncoderSettings& settings) {
  // No rate change is asked of this session, so the reopen spacing plays no part in the figure.
  auto made = FFmpegVideoEncoderSession::make(settings, threads_, std::chrono::seconds(3));
  if (!made) return std::nullopt;
  auto session = std::move(*made);
  const auto format =
      settings.codec == core::VideoCodec::hevc444 ? FramePixelFormat::bgra : FramePixelFormat::i420;
  // A third of the shorter side, at least 16 and rounded down to even: 1080 gives 360, 514 gives
  // 171 and so 170.
  const int textureSide = std::max(16, std::min(settings.width, settings.height) / 3) & ~1;
  std::vector<std::uint8_t> texture(static_cast<std::size_t>(textureSide) *
                                    static_cast<std::size_t>(textureSide));
  // The fixed seed gives the same noise in every run, so figures can be compared.
  std::mt19937 random(7);
  for (auto& byte : texture) byte = static_cast<std::uint8_t>(random());

  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  bool failed = false;
  // Encodes one frame and waits for its access unit; false once the encoder failed.
  auto encodeOne = [&](int index) {
    auto image = movingScene(format, settings.width, settings.height, index, texture, textureSide);
    const int wanted = index + 1;
    const auto status =
        session->encodeFrame(std::move(image), index / static_cast<double>(std::max(1, settings.fps)),
                             index == 0, [&](std::int32_t result, const core::EncodedSample*) {
                               std::lock_guard lock(mutex);
                               ++finished;
                               if (result != 0) failed = true;
                               changed.notify_all();
                             });
    if (status != 0) return false;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished >= wanted; });
    return !failed;
  };

  // The first frame opens the encoder's pools and is a keyframe: not the rate
  // a running stream sees.
  if (!encodeOne(0)) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  int measured = 0;
  for (int index = 1; index <= frames_; ++index) {
    if (stopping_ || !encodeOne(index)) return std::nullopt;
    ++measured;
    // Checked after the frame, so a slow encoder still gets a figure: at 0.4 s a frame and a 1.5 s
    // budget it stops after four frames, and 4 / 1.6 s gives 2.5.
    if (std::chrono::steady_clock::now() - start > budget_) break;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  session->invalidate();
  if (elapsed.count() <= 0) return std::nullopt;
  return measured / elapsed.count();
}

}  // namespace kestrune
