#include "core/AACELDFilterbank.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrune::core::aaceld {

namespace {
constexpr int kN = kFrameLength;  // 480 spectral lines
constexpr int kHalf = kN / 2;     // 240-point complex FFT inside the DCT-IV
constexpr int kRadices[] = {4, 4, 3, 5};
// Analysis phase and gain that make the decoder's synthesis return the input exactly.
constexpr double kPhase = 600.5;
constexpr float kGain = -2.0f;
}  // namespace

AACELDFilterbank::AACELDFilterbank() {
  // The decoder's window has 1800 taps followed by 120 zeros; reversed, the zeros come first
  // and the 1800 newest samples are all the analysis needs.
  for (int m = 0; m < kHistoryLength; ++m) analysisWindow_[m] = kSynthesisWindow[kHistoryLength - 1 - m];
  const double pi = std::numbers::pi;
  for (int n = 0; n < kHalf; ++n) {
    preTwiddle_[n] = std::polar(1.0f, static_cast<float>(-pi * n / kN));
    postTwiddle_[n] = std::polar(static_cast<float>(kGain), static_cast<float>(-pi * (n + 0.25) / kN));
    roots_[n] = std::polar(1.0f, static_cast<float>(-2.0 * pi * n / kHalf));
  }
}

void AACELDFilterbank::analyse(const float* samples, float* spectrum) {
  std::copy(history_.begin() + kN, history_.end(), history_.begin());
  std::copy(samples, samples + kN, history_.end() - kN);

  // z[m] = x[m] * w(1919 - m) over the 1920-sample block whose first 120 taps are zero; the
  // cosine's antiperiod of 960 folds it to v[m] = z[m] - z[m + 960].
  float folded[2 * kN];
  const float* x = history_.data() - 120;  // x[m] for m in [120, 1920)
  const float* w = analysisWindow_.data() - 120;
  for (int m = 0; m < 120; ++m) folded[m] = -x[m + 960] * w[m + 960];
  for (int m = 120; m < 960; ++m) folded[m] = x[m] * w[m] - x[m + 960] * w[m + 960];

  // Shift the phase 600.5 to the MDCT's 240.5 (rotate by 360 with the sign of the antiperiod),
  // then the MDCT's own fold to a DCT-IV input.
  auto rotated = [&](int n) { return n < 360 ? -folded[n + 600] : folded[n - 360]; };
  float u[kN];
  for (int n = 0; n < kHalf; ++n) {
    u[n] = -rotated(719 - n) - rotated(720 + n);
    u[n + kHalf] = rotated(n) - rotated(479 - n);
  }
  std::copy(u, u + kN, spectrum);
  dctIV(spectrum);
}

void AACELDFilterbank::dctIV(float* values) {
  std::complex<float>* z = scratch_.data();
  for (int n = 0; n < kHalf; ++n)
    z[n] = std::complex<float>(values[2 * n], values[kN - 1 - 2 * n]) * preTwiddle_[n];
  fft(z);
  for (int k = 0; k < kHalf; ++k) {
    const std::complex<float> y = fftOut_[k] * postTwiddle_[k];
    values[2 * k] = y.real();
    values[kN - 1 - 2 * k] = -y.imag();
  }
}

void AACELDFilterbank::fft(std::complex<float>* data) {
  fftStage(data, fftOut_.data(), kHalf, 1, 0);
}

void AACELDFilterbank::fftStage(const std::complex<float>* in, std::complex<float>* out, int size, int stride,
                                int radixIndex) {
  if (size == 1) {
    out[0] = in[0];
    return;
  }
  const int radix = kRadices[radixIndex];
  const int m = size / radix;
  for (int j = 0; j < radix; ++j) fftStage(in + j * stride, out + j * m, m, stride * radix, radixIndex + 1);
  const int twiddleStep = kHalf / size;
  const int rootStep = kHalf / radix;
  std::complex<float> t[5];
  for (int k = 0; k < m; ++k) {
    for (int j = 0; j < radix; ++j) t[j] = out[j * m + k] * roots_[(j * k * twiddleStep) % kHalf];
    for (int q = 0; q < radix; ++q) {
      std::complex<float> sum = t[0];
      for (int j = 1; j < radix; ++j) sum += t[j] * roots_[(j * q * rootStep) % kHalf];
      out[k + m * q] = sum;
    }
  }
}

void AACELDFilterbank::analyseDirect(const float* window1920, float* spectrum) {
  const double pi = std::numbers::pi;
  for (int k = 0; k < kN; ++k) {
    double sum = 0;
    for (int m = 120; m < 1920; ++m)
      sum += window1920[m] * static_cast<double>(kSynthesisWindow[1919 - m]) *
             std::cos(pi / kN * (m + kPhase) * (k + 0.5));
    spectrum[k] = static_cast<float>(kGain * sum);
  }
}

}  // namespace kestrune::core::aaceld
