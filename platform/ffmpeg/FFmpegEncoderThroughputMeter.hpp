#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/runtime/MainQueue.hpp"
#include "core/runtime/MainQueueGate.hpp"
#include "platform/EncoderThroughputMeasuring.hpp"

namespace kestrune {

// Encodes a few frames of a moving scene with the same encoder, threads and
// frame-at-a-time pacing a capture run uses (one frame in, its access unit
// out, the next frame in), so the figure is the rate a run would reach.
// The measure is bounded in frames and in time: a slow encoder is known to be
// slow long before it finishes a long test. Measures run one after another on
// a thread of the meter's own (the shared runtime's threads carry the
// sessions' channels, which a second of encoding would stall) and report
// through the queue's gate; measures not yet begun when the meter goes are
// dropped, and the one under way stops at its next frame.
class FFmpegEncoderThroughputMeter final : public EncoderThroughputMeasuring {
 public:
  explicit FFmpegEncoderThroughputMeter(core::MainQueue& queue, int threads = 2, int frames = 10,
                                        std::chrono::milliseconds budget = std::chrono::milliseconds(1500));
  ~FFmpegEncoderThroughputMeter() override;
  FFmpegEncoderThroughputMeter(const FFmpegEncoderThroughputMeter&) = delete;
  FFmpegEncoderThroughputMeter& operator=(const FFmpegEncoderThroughputMeter&) = delete;

  void measure(const VideoEncoderSettings& settings, Completion done) override;

 private:
  void work();
  std::optional<double> framesPerSecond(const VideoEncoderSettings& settings);

  std::shared_ptr<core::MainQueueGate> gate_;
  int threads_;
  int frames_;
  std::chrono::milliseconds budget_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<VideoEncoderSettings, Completion>> jobs_;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

}  // namespace kestrune
