#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>

#include "core/codec/aaceld/AACELDTables.hpp"

namespace kestrune::core::aaceld {

// The low-delay analysis filterbank of one channel: the exact inverse of the decoder's
// low-delay synthesis. Each call takes the next 480 samples (16-bit scale) and yields the 480
// spectral lines whose synthesis returns the input 240 samples later.
class AACELDFilterbank {
 public:
  static constexpr int kHistoryLength = 1800;
  // Samples between an input sample and the same sample in the decoder's output stream.
  static constexpr int kDelaySamples = 240;

  // Fails (returns null) only when the FFT cannot be set up; `status` then holds the
  // library's code.
  static std::unique_ptr<AACELDFilterbank> create(int& status);
  ~AACELDFilterbank();
  AACELDFilterbank(const AACELDFilterbank&) = delete;
  AACELDFilterbank& operator=(const AACELDFilterbank&) = delete;

  void analyse(const float* samples, float* spectrum);
  void reset() { history_.fill(0.0f); }

  // The defining sum, O(N^2): what `analyse` must equal.
  static void analyseDirect(const float* window1920, float* spectrum);

 private:
  AACELDFilterbank();
  void dctIV(float* values);

  struct FFT;
  std::unique_ptr<FFT> fft_;

  std::array<float, kHistoryLength> history_{};
  std::array<float, kHistoryLength> analysisWindow_{};  // the synthesis window reversed
  std::array<float, 240> preCos_{}, preSin_{}, postCos_{}, postSin_{};
  alignas(64) std::array<std::complex<float>, 240> scratch_{};
  alignas(64) std::array<std::complex<float>, 240> fftOut_{};
};

}  // namespace kestrune::core::aaceld
