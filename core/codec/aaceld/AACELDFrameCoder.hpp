#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/codec/aaceld/AACELDTables.hpp"

namespace kestrune::core::aaceld {

// Turns the spectra of one stereo frame into one AAC-ELD access unit: a channel-pair element
// with a common window, per-band mid/side choice, sections over the standard Huffman codebooks
// and one scale factor per channel searched against the bit budget.
class AACELDFrameCoder {
 public:
  using Spectrum = std::array<float, kFrameLength>;
  using Quantized = std::array<std::int16_t, kFrameLength>;

  // Highest band ever coded: the bands above 20.1 kHz are left out at every bit rate.
  static constexpr int kMaximumCodedBands = 34;
  static constexpr int kMaximumQuantized = 8191;

  // Codes `left`/`right` (scaled so that a full-scale sine has amplitude about 1) into at most
  // `maximumBits`; writes at most `capacity` bytes to `out` and returns the byte count.
  std::size_t encode(const Spectrum& left, const Spectrum& right, int maximumBits, std::uint8_t* out,
                     std::size_t capacity);

  // Writes a frame from already quantized values with one scale factor per channel; used by
  // `encode` and by tests that need exact spectral content. Returns 0 when it does not fit or a
  // scale factor is out of the format's range.
  using Scales = std::array<int, kBandCount>;
  using MidSide = std::array<bool, kBandCount>;
  static std::size_t writeQuantized(const Quantized (&channels)[2], const Scales (&scales)[2],
                                    const MidSide& midSide, std::uint8_t* out, std::size_t capacity);

  void reset() {
    lastScale_ = 140;
    bitsPerScale_ = 40.0f;
  }

 private:
  struct ChannelPlan;
  int quantizeAndCount(int globalScale, const MidSide& midSide, ChannelPlan& plan);
  void chooseMidSide(const Spectrum& left, const Spectrum& right, MidSide& midSide) const;

  int lastScale_ = 140;
  float bitsPerScale_ = 40.0f;
  std::array<std::int16_t, kFrameLength> negative_[2]{};  // -1 where the coded value is negative
  std::array<float, kBandCount> bandPeak34_[2]{};
  Spectrum magnitude34_[2]{};  // |x|^(3/4) of the coded channels
  Quantized quantized_[2]{};
};

}  // namespace kestrune::core::aaceld
