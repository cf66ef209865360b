/*
 * Encodes pictures with libx264 or libx265 on a worker thread of the session's own. encodeFrame
 * and setAverageBitrate only leave work under the mutex; the worker takes one job at a time,
 * prepares the picture, applies a pending rate, encodes and calls the job's handler. Once the
 * worker runs, the codec context, the rate in force and the frame counters are its alone and need
 * no lock. Output leaves as NAL units with four-byte lengths, whichever framing the encoder used.
 * invalidate() ends the worker and drops what is still queued.
 */
#include "platform/ffmpeg/FFmpegVideoEncoderSession.hpp"

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "core/runtime/ThreadStarter.hpp"
#include "core/video/EncodedSample.hpp"

namespace kestrune {

namespace {

// The type is the low five bits of the first byte in H.264 (0x65 gives 5) and the six bits below
// the top one in HEVC (0x4e gives 39). An empty unit gives -1, which matches no type.
int nalType(core::VideoCodec codec, core::ByteView unit) {
  if (unit.empty()) return -1;
  return codec == core::VideoCodec::h264 ? (unit[0] & 0x1f) : ((unit[0] >> 1) & 0x3f);
}

// HEVC has two SEI types, 39 before the picture's slices and 40 after them.
bool isSei(core::VideoCodec codec, int type) {
  return codec == core::VideoCodec::h264 ? type == 6 : (type == 39 || type == 40);
}

// Drops one shared reference, not the pixels: they go with the image when its last owner does.
void releaseImage(void* opaque, std::uint8_t*) {
  delete static_cast<std::shared_ptr<const FrameImage>*>(opaque);
}

}  // namespace

void FFmpegVideoEncoderSession::ContextDeleter::operator()(AVCodecContext* context) const {
  avcodec_free_context(&context);
}
void FFmpegVideoEncoderSession::FrameDeleter::operator()(AVFrame* frame) const {
  av_frame_free(&frame);
}
void FFmpegVideoEncoderSession::PacketDeleter::operator()(AVPacket* packet) const {
  av_packet_free(&packet);
}

FFmpegVideoEncoderSession::FFmpegVideoEncoderSession(const VideoEncoderSettings& settings, int threads,
                                                     std::chrono::milliseconds reopenSpacing)
    : settings_(settings), threads_(threads < 1 ? 1 : threads), reopenSpacing_(reopenSpacing) {}

core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> FFmpegVideoEncoderSession::make(
    const VideoEncoderSettings& settings, int threads, std::chrono::milliseconds reopenSpacing) {
  // 4:2:0 chroma is halved in both directions, so odd sizes are refused along with empty ones.
  if (settings.width <= 0 || settings.height <= 0 || settings.fps <= 0 || settings.bitrate <= 0 ||
      (settings.width % 2) != 0 || (settings.height % 2) != 0) {
    return core::Unexpected{std::int32_t{AVERROR(EINVAL)}};
  }
  std::unique_ptr<FFmpegVideoEncoderSession> session(
      new FFmpegVideoEncoderSession(settings, threads, reopenSpacing));
  // The encoder opens before the thread starts, so a failure reaches the caller directly and the
  // worker finds a ready context. The raw pointer stays valid because moving the unique_ptr does
  // not move the session, and the destructor joins the thread.
  if (const auto status = session->open(settings.bitrate); status != 0) return core::Unexpected{status};
  auto worker = core::ThreadStarter().start([raw = session.get()] { raw->work(); });
  if (!worker) return core::Unexpected{std::int32_t{AVERROR(EAGAIN)}};
  session->worker_ = std::move(*worker);
  std::unique_ptr<VideoEncoderSession> result = std::move(session);
  return result;
}

FFmpegVideoEncoderSession::~FFmpegVideoEncoderSession() {
  // The worker uses the scaler, so it must have ended before the scaler is freed.
  invalidate();
  sws_freeContext(scaler_);
}

// Serves the first opening and each HEVC rate change. The new context is kept in a local until it
// has opened and its header has been split, so an earlier failure leaves the stored header and
// framing as they were. On a reopen the frame and packet already exist, and nothing after the
// switch can fail.
std::int32_t FFmpegVideoEncoderSession::open(std::int64_t bitrate) {
  const bool h264 = settings_.codec == core::VideoCodec::h264;
  const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
  if (!context) return AVERROR(ENOMEM);
  context->width = settings_.width;
  context->height = settings_.height;
  // One tick is one frame, matching the frame counter used as pts in encodeJob; the caller's own
  // time travels in the job instead.
  context->time_base = AVRational{1, settings_.fps};
  context->framerate = AVRational{settings_.fps, 1};
  context->pix_fmt =
      settings_.codec == core::VideoCodec::hevc444 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P;
  context->max_b_frames = 0;
  context->gop_size = settings_.keyframeInterval;
  // Average and peak are equal, so the buffer alone sets how far a picture may exceed its share:
  // 20,000,000 bit/s gives 5,000,000 bits. The limit below is there because the field is an int.
  context->bit_rate = bitrate;
  context->rc_max_rate = bitrate;
  // At most 250 ms of rate buffer: a longer one lets a 4K keyframe outgrow an access unit.
  context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bitrate / 4, INT32_MAX));
  // Puts the parameter sets in extradata, from which every sample gets them later.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // These four only label the stream; i420 pixels are passed on unconverted and must already match
  // them.
  context->colorspace = AVCOL_SPC_SMPTE170M;
  context->color_primaries = AVCOL_PRI_SMPTE170M;
  context->color_trc = AVCOL_TRC_SMPTE170M;
  context->color_range = AVCOL_RANGE_MPEG;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  if (h264) {
    // Slices, not frames: a frame thread holds each picture back a frame per
    // thread, while the capture waits for every access unit before the next.
    context->thread_count = threads_;
    context->thread_type = FF_THREAD_SLICE;
    av_dict_set(&options, "profile", "baseline", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "x264-params", "annexb=0:bframes=0:aud=0:sliced-threads=1", 0);
  } else {
    // libx265 only keeps one packet per frame with a single frame thread and
    // its own keyframe placement off; the interval is kept here instead.
    context->thread_count = 1;
    av_dict_set(&options, "profile", settings_.codec == core::VideoCodec::hevc444 ? "main422-10" : "main", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    const std::string params = "annexb=0:pools=" + std::to_string(threads_) +
                               ":frame-threads=1:keyint=-1:bframes=0:open-gop=0:info=0:log-level=error";
    av_dict_set(&options, "x265-params", params.c_str(), 0);
  }
  const int status = avcodec_open2(context.get(), codec, &options);
  // avcodec_open2 leaves the entries it did not use in the dictionary, so it is freed on success
  // and failure alike.
  av_dict_free(&options);
  if (status < 0) return status;

  core::ByteView extradata(context->extradata, static_cast<std::size_t>(context->extradata_size));
  // The encoders honour annexb=0 in their global header too; start codes are
  // still understood should a build ignore it.
  auto framing = core::EncodedSample::Framing::lengthPrefixed;
  if (!core::EncodedSample::splitNalUnits(extradata, framing)) framing = core::EncodedSample::Framing::annexB;
  const auto units = core::EncodedSample::splitNalUnits(extradata, framing);
  if (!units || units->empty()) return AVERROR_EXTERNAL;
  extradata_.clear();
  // The header is stored with four-byte lengths in both framings: a 23-byte unit takes 27 bytes,
  // beginning 00 00 00 17.
  for (const auto unit : *units) {
    core::appendUInt32BigEndian(extradata_, static_cast<std::uint32_t>(unit.size()));
    core::appendRawBytes(extradata_, unit);
  }
  framing_ = framing;
  context_ = std::move(context);
  bitrate_ = bitrate;
  openedAt_ = std::chrono::steady_clock::now();
  if (!frame_) frame_.reset(av_frame_alloc());
  if (!packet_) packet_.reset(av_packet_alloc());
  if (!frame_ || !packet_) return AVERROR(ENOMEM);
  return 0;
}

// Only queues the picture. With a return of 0 the handler is called later on the worker thread,
// unless invalidate() drops the job first; with any other return it is not called.
std::int32_t FFmpegVideoEncoderSession::encodeFrame(std::shared_ptr<const FrameImage> image, double pts,
                                                    bool forceKeyframe, OutputHandler handler) {
  if (!image || image->width != settings_.width || image->height != settings_.height) return AVERROR(EINVAL);
  const auto expected =
      settings_.codec == core::VideoCodec::hevc444 ? FramePixelFormat::bgra : FramePixelFormat::i420;
  if (image->format != expected) return AVERROR(EINVAL);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return AVERROR(EINVAL);
    jobs_.push_back(Job{std::move(image), pts, forceKeyframe, std::move(handler)});
  }
  wake_.notify_one();
  return 0;
}

// Requests that arrive before the worker takes them merge: after 4,000,000 and then 6,000,000 only
// the second is applied, and both handlers are told the outcome of that one.
std::int32_t FFmpegVideoEncoderSession::setAverageBitrate(std::int64_t bitsPerSecond, RateHandler settled) {
  if (bitsPerSecond <= 0) return AVERROR(EINVAL);
  std::lock_guard lock(mutex_);
  if (stopping_) return AVERROR(EINVAL);
  // The worker takes it before its next frame; a rate matters to frames only.
  if (!askedRate_) askedRate_.emplace(bitsPerSecond);
  askedRate_->bitrate = bitsPerSecond;
  if (settled) askedRate_->handlers.push_back(std::move(settled));
  return 0;
}

// Handlers of dropped frames and rates are not called. A handler may itself call this on the
// worker thread, which cannot join itself; work() then returns at its next check. Repeated calls
// do no harm, and the destructor relies on that.
void FFmpegVideoEncoderSession::invalidate() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    askedRate_.reset();
  }
  wake_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void FFmpegVideoEncoderSession::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so a handler may queue the next frame or ask for a rate.
    encodeJob(job);
  }
}

// Returns the handlers to be told once a frame has gone in at the new rate. The list is empty when
// nothing was asked, when the change has to wait, or when a reopen failed and the handlers were
// already told.
std::vector<VideoEncoderSession::RateHandler> FFmpegVideoEncoderSession::applyAskedRate(bool keyframeDue) {
  RateChange change(0);
  {
    std::lock_guard lock(mutex_);
    if (!askedRate_) return {};
    const bool inPlace = settings_.codec == core::VideoCodec::h264 || askedRate_->bitrate == bitrate_;
    // A new HEVC rate needs a reopen, which costs a keyframe. It therefore waits for a keyframe
    // that is due anyway or for the spacing to pass: with 3 s, a rate asked 1 s after opening
    // stays in askedRate_ until one of the two happens.
    const bool reopenAllowed = keyframeDue || std::chrono::steady_clock::now() - openedAt_ >= reopenSpacing_;
    if (!inPlace && !reopenAllowed) return {};
    change = std::move(*askedRate_);
    askedRate_.reset();
  }
  if (change.bitrate == bitrate_) return std::move(change.handlers);
  if (settings_.codec == core::VideoCodec::h264) {
    // libavcodec hands all three to x264_encoder_reconfig when the next frame comes.
    context_->bit_rate = change.bitrate;
    context_->rc_max_rate = change.bitrate;
    context_->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(change.bitrate / 4, INT32_MAX));
    bitrate_ = change.bitrate;
    return std::move(change.handlers);
  }
  // The old encoder is kept until the new one is open, so after a failure the session goes on at
  // the old rate, which the handlers get with the error.
  auto previous = std::move(context_);
  if (const auto status = open(change.bitrate); status != 0) {
    context_ = std::move(previous);
    for (auto& handler : change.handlers) handler(status, bitrate_);
    return {};
  }
  // The new encoder has no earlier pictures to refer to, so its first one must be a keyframe.
  forceNextKeyframe_ = true;
  return std::move(change.handlers);
}

// BGRA is converted into a reused 4:2:2 10-bit frame; i420 is wrapped without copying. The result
// belongs to the session, and null means failure.
AVFrame* FFmpegVideoEncoderSession::prepareFrame(const FrameImage& image,
                                                 std::shared_ptr<const FrameImage> owner) {
  if (image.format == FramePixelFormat::bgra) {
    if (!converted_) {
      converted_.reset(av_frame_alloc());
      if (!converted_) return nullptr;
      converted_->format = AV_PIX_FMT_YUV422P10LE;
      converted_->width = settings_.width;
      converted_->height = settings_.height;
      if (av_frame_get_buffer(converted_.get(), 0) < 0) {
        converted_.reset();
        return nullptr;
      }
    }
    // The encoder may still hold the previous picture's buffer; this replaces a shared buffer, so
    // that picture is not overwritten.
    if (av_frame_make_writable(converted_.get()) < 0) return nullptr;
    // The scaler is reused while its parameters stay the same. encodeFrame has already matched the
    // sizes, so only the pixel format changes.
    scaler_ =
        sws_getCachedContext(scaler_, image.width, image.height, AV_PIX_FMT_BGRA, settings_.width,
                             settings_.height, AV_PIX_FMT_YUV422P10LE, SWS_POINT, nullptr, nullptr, nullptr);
    if (!scaler_) return nullptr;
    const std::uint8_t* source[1] = {image.planes[0]};
    const int strides[1] = {image.strides[0]};
    sws_scale(scaler_, source, strides, 0, image.height, converted_->data, converted_->linesize);
    return converted_.get();
  }
  av_frame_unref(frame_.get());
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = image.width;
  frame_->height = image.height;
  for (int plane = 0; plane < 3; ++plane) {
    frame_->data[plane] = image.planes[plane];
    frame_->linesize[plane] = image.strides[plane];
  }
  // The encoder may keep the picture past this call; the buffer keeps the image alive.
  auto* holder = new std::shared_ptr<const FrameImage>(std::move(owner));
  frame_->buf[0] =
      av_buffer_create(image.storage.get(), image.storageSize, releaseImage, holder, AV_BUFFER_FLAG_READONLY);
  // Without a buffer releaseImage will not run, so the holder must be deleted here.
  if (!frame_->buf[0]) {
    delete holder;
    return nullptr;
  }
  return frame_.get();
}

// Each path calls the job's handler exactly once. Status 0 with a null sample means the encoder
// took the picture but no usable access unit came of it.
void FFmpegVideoEncoderSession::encodeJob(Job& job) {
  AVFrame* frame = prepareFrame(*job.image, job.image);
  if (!frame) return job.handler(AVERROR(ENOMEM), nullptr);
  // With an interval of 60, frame 60 finds 59 frames counted since the keyframe at 0, and 59 + 1
  // makes it due.
  const bool keyframeDue = job.forceKeyframe || forceNextKeyframe_ || frameIndex_ == 0 ||
                           framesSinceKeyframe_ + 1 >= settings_.keyframeInterval;
  // Must come before the picture type is set and the frame sent: it may replace the context and
  // set forceNextKeyframe_, which is why the flag is read again below.
  const auto settled = applyAskedRate(keyframeDue);
  const bool keyframe = keyframeDue || forceNextKeyframe_;
  frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  frame->pts = frameIndex_++;
  int status = avcodec_send_frame(context_.get(), frame);
  // Gives up the session's hold on the image; the converted frame is kept for reuse.
  if (frame == frame_.get()) av_frame_unref(frame_.get());
  // The rate is in force once the encoder has taken a frame at it.
  for (const auto& handler : settled) handler(0, bitrate_);
  if (status < 0) return job.handler(status, nullptr);
  // Cleared only after the encoder took the frame, so a refused one leaves the request for the
  // next.
  forceNextKeyframe_ = false;

  status = avcodec_receive_packet(context_.get(), packet_.get());
  if (status == AVERROR(EAGAIN)) return job.handler(0, nullptr);
  if (status < 0) return job.handler(status, nullptr);
  // Exactly one packet per frame is configured; anything more would be a
  // reordering encoder and is not passed on.
  const bool key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  const auto units = core::EncodedSample::splitNalUnits(
      core::ByteView(packet_->data, static_cast<std::size_t>(packet_->size)), framing_);
  // The encoders' own SEI (version banners, settings) means nothing to the device.
  core::Bytes data;
  if (units) {
    data.reserve(static_cast<std::size_t>(packet_->size));
    for (const auto unit : *units) {
      if (isSei(settings_.codec, nalType(settings_.codec, unit))) continue;
      core::appendUInt32BigEndian(data, static_cast<std::uint32_t>(unit.size()));
      core::appendRawBytes(data, unit);
    }
  }
  // The units are views into the packet, so it is released only after they have been copied.
  av_packet_unref(packet_.get());
  // Counts from what the encoder marked as a keyframe, not from what was asked.
  framesSinceKeyframe_ = key ? 0 : framesSinceKeyframe_ + 1;
  if (!units) return job.handler(0, nullptr);
  auto sample = core::EncodedSample::fromEncoderOutput(
      settings_.codec, core::EncodedSample::Framing::lengthPrefixed, data, extradata_, job.pts, key);
  if (!sample) return job.handler(0, nullptr);
  // The sample is a local, so the pointer is valid only during the call; a handler that needs it
  // longer must copy it.
  job.handler(0, &*sample);
}

}  // namespace kestrune
