#pragma once

#include <cstdint>

// Constant tables of the AAC-ELD format at 48 kHz with 480-sample frames: the Huffman
// codebooks of the spectral data and scale factors, the scale-factor band offsets and the
// low-delay synthesis window the decoder applies.
namespace kestrune::core::aaceld {

inline constexpr int kFrameLength = 480;
inline constexpr int kBandCount = 35;
inline constexpr int kWindowLength = 1800;  // the decoder's window; the last 120 taps are zero

extern const std::uint32_t kScalefactorCodes[121];
extern const std::uint8_t kScalefactorBits[121];
// Codebooks 1..11 at index 0..10.
extern const std::uint16_t* const kSpectralCodes[11];
extern const std::uint8_t* const kSpectralBits[11];
extern const std::uint16_t kBandOffsets[kBandCount + 1];
extern const float kSynthesisWindow[kWindowLength];

}  // namespace kestrune::core::aaceld
