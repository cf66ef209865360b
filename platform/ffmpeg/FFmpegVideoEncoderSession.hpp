#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
class FFmpegVideoEncoderSession final : public VideoEncoderSession {
 public:
  static core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> make(
      const VideoEncoderSettings& settings, int threads);
  ~FFmpegVideoEncoderSession() override;

  std::int32_t encodeFrame(std::shared_ptr<const FrameImage> image, double pts, bool forceKeyframe,
                           OutputHandler handler) override;
  std::int32_t setAverageBitrate(std::int64_t bitsPerSecond) override;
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
    std::optional<std::int64_t> bitrate;
  };

  FFmpegVideoEncoderSession(const VideoEncoderSettings& settings, int threads);
  std::int32_t open(std::int64_t bitrate);
  void work();
  void encodeJob(Job& job);
  void applyBitrate(std::int64_t bitrate);
  AVFrame* prepareFrame(const FrameImage& image, std::shared_ptr<const FrameImage> owner);

  VideoEncoderSettings settings_;
  int threads_;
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

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kestrune
