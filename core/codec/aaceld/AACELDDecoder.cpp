/*
 * Decodes AAC-ELD packets with FFmpeg into interleaved 16-bit little-endian stereo. create() opens
 * the codec from a fixed configuration, since the packets are decoded without any header of their
 * own. decode() then sends one packet, receives at most one frame and converts its float planes
 * through a shared output buffer. Decoding and reset() take the same lock, because both work on
 * the one codec context.
 */
#include "core/codec/aaceld/AACELDDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace kestrune::core {

namespace {
// Scales by 32768 and clamps, as full scale is lopsided: 0.5 gives 16384, -1.0 gives -32768, but
// 1.0 would give 32768 and is held at 32767. NaN and infinities become silence before the cast,
// which is undefined for NaN.
std::int16_t toPCM16(float sample) {
  if (!std::isfinite(sample)) return 0;
  const float scaled = std::nearbyint(sample * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}
}  // namespace

Expected<std::unique_ptr<AACELDDecoder>, AudioCodecError> AACELDDecoder::create() {
  // Owned from the start, so each early return below releases whatever was allocated so far
  // through the destructor.
  std::unique_ptr<AACELDDecoder> decoder(new AACELDDecoder());
  // The fixed-point variant refuses 480-sample frames; only the float decoder reads them.
  const AVCodec* codec = avcodec_find_decoder_by_name("aac");
  if (codec == nullptr)
    return Unexpected{AudioCodecError::converterCreationFailed(AVERROR_DECODER_NOT_FOUND)};
  decoder->context_ = avcodec_alloc_context3(codec);
  decoder->packet_ = av_packet_alloc();
  decoder->frame_ = av_frame_alloc();
  if (decoder->context_ == nullptr || decoder->packet_ == nullptr || decoder->frame_ == nullptr)
    return Unexpected{AudioCodecError::converterCreationFailed(AVERROR(ENOMEM))};

  // The context takes this block over and frees it with FFmpeg's allocator, so it must come from
  // av_mallocz. The zeroed padding is there because FFmpeg's bit readers may read beyond the end;
  // extradata_size leaves it out.
  auto* extradata =
      static_cast<std::uint8_t*>(av_mallocz(audioSpecificConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (extradata == nullptr) return Unexpected{AudioCodecError::propertySetupFailed(AVERROR(ENOMEM))};
  std::memcpy(extradata, audioSpecificConfig.data(), audioSpecificConfig.size());
  decoder->context_->extradata = extradata;
  decoder->context_->extradata_size = static_cast<int>(audioSpecificConfig.size());
  // The decoder leaves the rate unset on this path; the frames must carry it.
  decoder->context_->sample_rate = 48'000;
  av_channel_layout_default(&decoder->context_->ch_layout, 2);
  if (const int status = avcodec_open2(decoder->context_, codec, nullptr); status < 0)
    return Unexpected{AudioCodecError::propertySetupFailed(status)};
  return decoder;
}

AACELDDecoder::~AACELDDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

std::optional<Bytes> AACELDDecoder::decode(ByteView packet) {
  if (packet.empty() || packet.size() > maximumPacketBytes) return std::nullopt;
  std::lock_guard guard(lock_);
  if (av_new_packet(packet_, static_cast<int>(packet.size())) < 0) return std::nullopt;
  std::memcpy(packet_->data, packet.data(), packet.size());
  const int sent = avcodec_send_packet(context_, packet_);
  // The decoder holds its own reference to the data, so releasing ours before looking at the
  // status covers the failure path too.
  av_packet_unref(packet_);
  if (sent < 0) return std::nullopt;
  // A decoder that merely wants more input also ends here, so no value doesn't always mean a bad
  // packet.
  if (avcodec_receive_frame(context_, frame_) < 0) return std::nullopt;
  std::optional<Bytes> result;
  const int frames = frame_->nb_samples;
  const int channels = frame_->ch_layout.nb_channels;
  // The frame count is tested for at least 1 before the cast, which would turn a negative count
  // into a huge one. A frame takes 4 bytes per sample pair, so 480 samples need 1920. Any other
  // layout or sample format yields no value.
  if (frames >= 1 && static_cast<std::size_t>(frames) * 4 <= outputBuffer_.size() && channels == 2 &&
      frame_->format == AV_SAMPLE_FMT_FLTP) {
    const auto* left = reinterpret_cast<const float*>(frame_->extended_data[0]);
    const auto* right = reinterpret_cast<const float*>(frame_->extended_data[1]);
    for (int i = 0; i < frames; ++i) {
      // The unsigned form keeps the two's-complement bits for splitting: -2 becomes 0xFFFE, stored
      // as FE then FF.
      const auto l = static_cast<std::uint16_t>(toPCM16(left[i]));
      const auto r = static_cast<std::uint16_t>(toPCM16(right[i]));
      outputBuffer_[4 * i] = static_cast<std::uint8_t>(l);
      outputBuffer_[4 * i + 1] = static_cast<std::uint8_t>(l >> 8);
      outputBuffer_[4 * i + 2] = static_cast<std::uint8_t>(r);
      outputBuffer_[4 * i + 3] = static_cast<std::uint8_t>(r >> 8);
    }
    // Copies only the part just written, so the result stays intact when the next packet reuses
    // the buffer.
    result = Bytes(outputBuffer_.begin(), outputBuffer_.begin() + frames * 4);
  }
  av_frame_unref(frame_);
  return result;
}

void AACELDDecoder::reset() {
  std::lock_guard guard(lock_);
  // Drops what the codec carries over from earlier packets, so audio after a gap isn't blended
  // with audio before it; the context stays open and configured.
  avcodec_flush_buffers(context_);
}

}  // namespace kestrune::core
