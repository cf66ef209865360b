#include "core/codec/aaceld/AACELDFilterbank.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

extern "C" {
#include <libavutil/tx.h>
}

namespace kestrune::core::aaceld {

namespace {
constexpr int kN = kFrameLength;  // 480 spectral lines
constexpr int kHalf = kN / 2;     // 240-point complex FFT inside the DCT-IV
// Analysis phase and gain that make the decoder's synthesis return the input exactly.
constexpr double kPhase = 600.5;
constexpr float kGain = -2.0f;
}  // namespace

struct AACELDFilterbank::FFT {
  AVTXContext* context = nullptr;
  av_tx_fn transform = nullptr;
  ~FFT() { av_tx_uninit(&context); }
};

std::unique_ptr<AACELDFilterbank> AACELDFilterbank::create(int& status) {
  std::unique_ptr<AACELDFilterbank> filterbank(new AACELDFilterbank());
  auto fft = std::make_unique<FFT>();
  const float scale = 1.0f;
  status = av_tx_init(&fft->context, &fft->transform, AV_TX_FLOAT_FFT, 0, kHalf, &scale, 0);
  if (status < 0) return nullptr;
  filterbank->fft_ = std::move(fft);
  return filterbank;
}

AACELDFilterbank::~AACELDFilterbank() = default;

AACELDFilterbank::AACELDFilterbank() {
  // The decoder's window has 1800 taps followed by 120 zeros; reversed, the zeros come first
  // and the 1800 newest samples are all the analysis needs.
  for (int m = 0; m < kHistoryLength; ++m) analysisWindow_[m] = kSynthesisWindow[kHistoryLength - 1 - m];
  const double pi = std::numbers::pi;
  for (int n = 0; n < kHalf; ++n) {
    preCos_[n] = static_cast<float>(std::cos(-pi * n / kN));
    preSin_[n] = static_cast<float>(std::sin(-pi * n / kN));
    postCos_[n] = static_cast<float>(kGain * std::cos(-pi * (n + 0.25) / kN));
    postSin_[n] = static_cast<float>(kGain * std::sin(-pi * (n + 0.25) / kN));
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
  // Rotation r(k) = k < 360 ? -v[k + 600] : v[k - 360], and u[n] = -r(719 - n) - r(720 + n),
  // u[n + 240] = r(n) - r(479 - n), written out branch by branch.
  float* u = spectrum;
  for (int n = 0; n < kHalf; ++n) u[n] = -folded[359 - n] - folded[360 + n];
  for (int n = 0; n < 120; ++n) u[n + kHalf] = -folded[n + 600] - folded[119 - n];
  for (int n = 120; n < kHalf; ++n) u[n + kHalf] = -folded[n + 600] + folded[1079 - n];
  dctIV(spectrum);
}
void AACELDFilterbank::dctIV(float* values) {
  // Interleaved re/im floats, as the FFT takes them; plain float arithmetic lets the compiler
  // vectorise the twiddles.
  float* z = reinterpret_cast<float*>(scratch_.data());
  for (int n = 0; n < kHalf; ++n) {
    const float a = values[2 * n], b = values[kN - 1 - 2 * n];
    z[2 * n] = a * preCos_[n] - b * preSin_[n];
    z[2 * n + 1] = a * preSin_[n] + b * preCos_[n];
  }
  fft_->transform(fft_->context, fftOut_.data(), scratch_.data(), sizeof(std::complex<float>));
  const float* y = reinterpret_cast<const float*>(fftOut_.data());
  for (int k = 0; k < kHalf; ++k) {
    const float a = y[2 * k], b = y[2 * k + 1];
    values[2 * k] = a * postCos_[k] - b * postSin_[k];
    values[kN - 1 - 2 * k] = -(a * postSin_[k] + b * postCos_[k]);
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
