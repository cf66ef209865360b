/*
 * Folds recorded PCM to mono floats and measures loudness, pitch and continuity of a tone. The
 * measures take the samples monoFromPCM16 returns, assume 48 kHz and keep no state between calls.
 * Both tone measures correlate with a cosine and a sine, so the phase the tone starts at does not
 * matter.
 */
#include "tests/support/interop/ToneAnalysis.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>

namespace kestrune::test {

std::vector<float> monoFromPCM16(const core::Bytes& pcm) {
  std::vector<float> mono;
  for (std::size_t i = 0; i + 3 < pcm.size(); i += 4) {
    const auto l = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
    const auto r = static_cast<std::int16_t>(pcm[i + 2] | (pcm[i + 3] << 8));
    // Averages and scales in one step: 16384 in both channels gives 0.5, in one channel only 0.25.
    mono.push_back((l + r) / 65536.0f);
  }
  return mono;
}

double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / samples.size());
}

double dominantFrequency(const std::vector<float>& samples) {
  // Starting below zero lets silent or empty input settle on 100, the first frequency tried.
  double best = 0, bestPower = -1;
  for (double f = 100; f <= 2000; f += 2) {
    double re = 0, im = 0;
    const double step = 2 * std::numbers::pi * f / 48'000;
    for (std::size_t n = 0; n < samples.size(); ++n) {
      re += samples[n] * std::cos(step * n);
      im += samples[n] * std::sin(step * n);
    }
    if (re * re + im * im > bestPower) {
      bestPower = re * re + im * im;
      best = f;
    }
  }
  return best;
}

std::vector<std::size_t> phaseBreaks(const std::vector<float>& samples) {
  constexpr std::size_t block = 480;
  const double step = 2 * std::numbers::pi * 440 / 48'000;
  std::vector<std::size_t> breaks;
  std::optional<double> previous;
  for (std::size_t first = 0; first + block <= samples.size(); first += block) {
    double re = 0, im = 0;
    // n counts from the start of the recording, so an unbroken tone keeps its phase from block to
    // block; one skipped sample turns it by about 0.058.
    for (std::size_t n = first; n < first + block; ++n) {
      re += samples[n] * std::cos(step * n);
      im += samples[n] * std::sin(step * n);
    }
    const double amplitude = 2 * std::hypot(re, im) / block;
    const double phase = std::atan2(im, re);
    if (amplitude < 0.1) {
      breaks.push_back(first);
      previous.reset();
      continue;
    }
    if (previous) {
      // Wraps the difference: 3.13 to -3.13 is a drift of 0.023, not -6.26.
      double drift = std::remainder(phase - *previous, 2 * std::numbers::pi);
      if (std::abs(drift) > 0.05) breaks.push_back(first);
    }
    previous = phase;
  }
  return breaks;
}

}  // namespace kestrune::test
