#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/video/VideoCodec.hpp"

namespace kestrune::core {

// One frame as the encoder handed it over: the NAL units in the wire's
// length-prefixed form, when it is shown, whether it stands on its own, and the
// parameter sets the encoder reported for it (H.264: SPS, PPS; HEVC: VPS, SPS,
// PPS; each one NAL unit without prefix or start code).
struct EncodedSample {
  // How an encoder separates NAL units: start codes (FFmpeg's default for
  // x264/x265) or 4-byte big-endian lengths (x264/x265 with annexb=0, which
  // then also put the parameter sets in the codec's extradata only).
  enum class Framing { annexB, lengthPrefixed };

  // Parameter sets are never among the packet's own units; at most this many
  // further units fit beside the 256 of an access unit.
  static constexpr std::size_t maxEncoderOutputUnits = 256 + 16;

  Bytes data;
  double pts = 0;
  bool keyframe = false;
  std::vector<Bytes> parameterSets;

  // The NAL units of `bytes` in encoder order. Annex B: bytes before the first
  // start code must be zero, and zero bytes before a start code belong to no
  // unit. Nothing on an empty unit, a broken length, more than
  // maxEncoderOutputUnits units, or input that is not in the framing.
  static std::optional<std::vector<ByteView>> splitNalUnits(ByteView bytes, Framing framing);

  // Turns one packet of an FFmpeg encoder into a sample: the parameter sets are
  // taken out of the packet (in-band on keyframes) and out of `extradata`
  // (same framing, may be empty), the packet's own sets winning, and listed
  // once each in decoding order; every other unit is kept, in order, with a
  // 4-byte length prefix. Nothing when either buffer cannot be split or the
  // remaining units would not fit in an access unit.
  static std::optional<EncodedSample> fromEncoderOutput(VideoCodec codec, Framing framing, ByteView packet,
                                                        ByteView extradata, double pts, bool keyframe);

  friend bool operator==(const EncodedSample&, const EncodedSample&) = default;
};

}  // namespace kestrune::core
