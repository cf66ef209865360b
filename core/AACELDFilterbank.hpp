#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "core/AACELDTables.hpp"

namespace kestrune::core::aaceld {

// The low-delay analysis filterbank of one channel: the exact inverse of the decoder's
// low-delay synthesis. Each call takes the next 480 samples (16-bit scale) and yields the 480
// spectral lines whose synthesis returns the input 240 samples later.
class AACELDFilterbank {
 public:
  static constexpr int kHistoryLength = 1800;
  // Samples between an input sample and the same sample in the decoder's output stream.
  static constexpr int kDelaySamples = 240;

  AACELDFilterbank();

  void analyse(const float* samples, float* spectrum);
  void reset() { history_.fill(0.0f); }

  // The defining sum, O(N^2): what `analyse` must equal.
  static void analyseDirect(const float* window1920, float* spectrum);

 private:
  void dctIV(float* values);
  void fft(std::complex<float>* data);
  void fftStage(const std::complex<float>* in, std::complex<float>* out, int size, int stride,
                int radixIndex);

  std::array<float, kHistoryLength> history_{};
  std::array<float, kHistoryLength> analysisWindow_{};  // the synthesis window reversed
  std::array<std::complex<float>, 240> preTwiddle_{};
  std::array<std::complex<float>, 240> postTwiddle_{};
  std::array<std::complex<float>, 240> roots_{};
  std::array<std::complex<float>, 240> scratch_{};
  std::array<std::complex<float>, 240> fftOut_{};
};

}  // namespace kestrune::core::aaceld
