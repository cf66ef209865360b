#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/video/EncodedSample.hpp"
#include "platform/VideoEncoderSession.hpp"
#include "platform/VideoEncoderSettings.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace kestrune {

// One libavcodec encoder and the worker thread it runs on. Output comes as
// 4-byte length-prefixed NAL units with the parameter sets taken from the
// encoder's global header; encoder SEI (version banners) is left out.
//
// Rate changes: libx264 takes a new rate between two frames (libavcodec
// reconfigures it in place), so an H.264 change is in force from the next
// frame. libavcodec's libx265 wrapper offers no reconfiguration (its rate is
// read once, when it opens), so an HEVC change needs a fresh encoder, whose
// first frame is a keyframe: the change waits for a keyframe the stream needs
// anyway, or at the latest until reopenSpacing has passed since the encoder
// opened (reopenSpacing), and changes asked meanwhile fold into one.
class FFmpegVideoEncoderSession final : public VideoEncoderSession {
 public:
  static core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> make(
      const VideoEncoderSettings& settings, int threads, std::chrono::milliseconds reopenSpacing);
  ~FFmpegVideoEncoderSession() override;

  std::int32_t encodeFrame(std::shared_ptr<const FrameImage> image, double pts, bool forceKeyframe,
                           OutputHandler handler) override;
  std::int32_t setAverageBitrate(std::int64_t bitsPerSecond, RateHandler settled) override;
  void invalidate() override;

 private:
  struct ContextDeleter {
    void operator()(AVCodecContext* context) const;
  };
  struct FrameDeleter {
    void operator()(AVFrame* frame) const;
  };
  struct PacketDeleter {
    void operator()(AVPacket* packet) const;
  };
  struct Job {
    std::shared_ptr<const FrameImage> image;
    double pts = 0;
    bool forceKeyframe = false;
    OutputHandler handler;
  };
  // Built with its bitrate (a constructor, not a member initialiser: clang
  // cannot use those of a nested type inside std::optional of the outer one).
  struct RateChange {
    explicit RateChange(std::int64_t rate) : bitrate(rate) {}
    std::int64_t bitrate;
    std::vector<RateHandler> handlers;
  };

  FFmpegVideoEncoderSession(const VideoEncoderSettings& settings, int threads,
                            std::chrono::milliseconds reopenSpacing);
  std::int32_t open(std::int64_t bitrate);
  void work();
  void encodeJob(Job& job);
  // Puts an asked rate in force before a frame when it is its time; the
  // handlers to settle once that frame is in the encoder come back.
  std::vector<RateHandler> applyAskedRate(bool keyframeDue);
  AVFrame* prepareFrame(const FrameImage& image, std::shared_ptr<const FrameImage> owner);

  VideoEncoderSettings settings_;
  int threads_;
  std::chrono::milliseconds reopenSpacing_;
  std::unique_ptr<AVCodecContext, ContextDeleter> context_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  std::unique_ptr<AVFrame, FrameDeleter> converted_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  SwsContext* scaler_ = nullptr;
  core::Bytes extradata_;
  core::EncodedSample::Framing framing_ = core::EncodedSample::Framing::lengthPrefixed;
  std::int64_t frameIndex_ = 0;
  std::int64_t framesSinceKeyframe_ = 0;
  bool forceNextKeyframe_ = false;
  std::int64_t bitrate_ = 0;
  std::chrono::steady_clock::time_point openedAt_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::optional<RateChange> askedRate_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kestrune
