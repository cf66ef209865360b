/*
 * Checks the low-delay coder against its own arithmetic. Chosen levels and scales go through the
 * frame writer into the decoder, and the PCM is compared with a directly evaluated sum over the
 * dequantized spectra, so a mistake in bit layout, scaling or synthesis shows up as a wrong
 * sample. The writer is also given input it has to turn down, and the fast analysis is compared
 * with its direct form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "core/codec/aaceld/AACELDDecoder.hpp"
#include "core/codec/aaceld/AACELDFilterbank.hpp"
#include "core/codec/aaceld/AACELDFrameCoder.hpp"
#include "core/codec/aaceld/AACELDTables.hpp"

using namespace kestrune::core;
using namespace kestrune::core::aaceld;

namespace {

// The first 480 output samples (16-bit scale) of the low-delay synthesis of one frame's
// spectrum, with nothing before it: the sum that defines what a decoder must produce.
std::vector<double> referenceSynthesis(const std::vector<double>& spectrum) {
  std::vector<double> out(kFrameLength, 0.0);
  for (int m = 0; m < kFrameLength; ++m) {
    double sum = 0;
    // Evaluates the full double sum, slow but with no fast-transform shortcut that could share a
    // mistake with the decoder.
    for (int k = 0; k < kFrameLength; ++k)
      sum += spectrum[k] * std::cos(std::numbers::pi / kFrameLength * (m + 840.5) * (k + 0.5));
    out[m] = sum * kSynthesisWindow[m] / kFrameLength;
  }
  return out;
}

// The magnitude grows with the power 4/3, and four scale steps double the result. For q = -8 and
// scale = 104 this gives -(16) * 2 = -32.
double dequantize(int q, int scale) {
  return (q < 0 ? -1 : 1) * std::pow(std::abs(q), 4.0 / 3.0) * std::exp2((scale - 100) / 4.0);
}

// One stereo frame described by functions, so a case can state its pattern per line or per band.
// Plain function pointers suffice because the lambdas below capture nothing.
struct FrameCase {
  const char* name;
  // Value of line `i` in channel 0 and 1.
  int (*left)(int);
  int (*right)(int);
  int (*scale)(int band);
  // Where this is true, `left` and `right` supply the mid and side levels of the band rather than
  // the two output channels.
  bool (*midSide)(int band);
  int rightScaleOffset;
};

}  // namespace

// Frames written from chosen levels decode, in libavcodec's decoder, to exactly the synthesis
// of their dequantized spectra: every codebook, signs, escapes, long sections, scale steps
// and mid/side.
TEST(AACELDBitstream, WrittenFramesDecodeToTheirSpectra) {
  const FrameCase cases[] = {
      {"every codebook and escape",
       [](int i) {
         constexpr int levels[] = {1,  -1,  2,  -2, 3,  4,   -4, 5,   7,      -7,   8,
                                   12, -12, 13, 15, 16, -17, 31, 100, -1'000, 8'191};
         const int band = i < 300 ? i / 12 : 25;
         return i % 3 == 0 && i < 300 ? levels[band % 21] : 0;
       },
       [](int i) { return i % 5 == 1 && i < 200 ? -(i % 9) : 0; }, [](int band) { return 88 + band % 7; },
       [](int band) { return band % 4 == 1; }, 40},
      {"one long section", [](int i) { return i < 440 ? (i % 2 ? 1 : -1) : 0; },
       [](int i) { return i % 4 == 0 ? 2 : 0; }, [](int) { return 160; }, [](int) { return false; }, 0},
      {"wide scale steps", [](int i) { return i % 7 == 0 ? 3 : 0; },
       [](int i) { return i % 11 == 0 ? -2 : 0; }, [](int band) { return band % 2 ? 150 : 95; },
       [](int) { return false; }, 0},
  };
  auto decoder = AACELDDecoder::create();
  ASSERT_TRUE(decoder.hasValue());
  for (const FrameCase& c : cases) {
    AACELDFrameCoder::Quantized levels[2]{};
    AACELDFrameCoder::Scales scales[2];
    AACELDFrameCoder::MidSide midSide{};
    for (int i = 0; i < kFrameLength; ++i) {
      levels[0][i] = static_cast<std::int16_t>(c.left(i));
      levels[1][i] = static_cast<std::int16_t>(c.right(i));
    }
    for (int band = 0; band < kBandCount; ++band) {
      scales[0][band] = c.scale(band);
      // Only the right channel is shifted: with offset 40, a left scale of 88 goes with a right
      // scale of 128.
      scales[1][band] = c.scale(band) + c.rightScaleOffset;
      midSide[band] = c.midSide(band);
    }
    std::uint8_t frame[4'096];
    const std::size_t size = AACELDFrameCoder::writeQuantized(levels, scales, midSide, frame, sizeof(frame));
    ASSERT_GT(size, 0u) << c.name;

    std::vector<double> spectra[2] = {std::vector<double>(kFrameLength), std::vector<double>(kFrameLength)};
    for (int band = 0; band < kBandCount; ++band)
      for (int i = kBandOffsets[band]; i < kBandOffsets[band + 1]; ++i) {
        // The expected spectrum comes from the levels and scales directly, without reading the
        // written frame back.
        const double a = dequantize(levels[0][i], scales[0][band]),
                     b = dequantize(levels[1][i], scales[1][band]);
        // Mid/side is undone without halving: a = 5 and b = 2 give 7 on the left and 3 on the
        // right.
        spectra[0][i] = midSide[band] ? a + b : a;
        spectra[1][i] = midSide[band] ? a - b : b;
      }
    (*decoder)->reset();
    // The decoder is shared by the cases, so it must be reset first: the reference sum assumes
    // that no earlier frame overlaps into this one.
    const auto pcm = (*decoder)->decode(ByteView(frame, size));
    ASSERT_TRUE(pcm.has_value()) << c.name;
    ASSERT_EQ(pcm->size(), 1'920u);
    for (int channel = 0; channel < 2; ++channel) {
      const auto expected = referenceSynthesis(spectra[channel]);
      double peak = 0;
      for (int m = 0; m < kFrameLength; ++m) {
        // A stereo frame takes four bytes, two per channel, low byte first. Sample 10 of channel 1
        // is therefore at bytes 42 and 43.
        const auto* bytes = pcm->data() + 4 * m + 2 * channel;
        const double actual = static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8));
        ASSERT_LT(std::abs(expected[m]), 32'000.0) << c.name << ": the case must not clip";
        // The decoder returns whole 16-bit steps while the reference is fractional, so a
        // difference of about one step is allowed.
        ASSERT_NEAR(actual, expected[m], 1.01) << c.name << " channel " << channel << " sample " << m;
        peak = std::max(peak, std::abs(expected[m]));
      }
      // Without a minimum peak, a silent spectrum would match a silent decoder and prove nothing.
      EXPECT_GT(peak, 50.0) << c.name << ": the case must carry sound in channel " << channel;
    }
  }
}

// A return value of 0 means refusal. The limits are approached from both sides: level 8,191 is
// written in the test above and 8,192 is refused here, a scale step of 60 passes and 61 does not.
TEST(AACELDBitstream, WriterRefusesWhatTheFormatCannotCarry) {
  AACELDFrameCoder::Quantized levels[2]{};
  AACELDFrameCoder::Scales scales[2];
  scales[0].fill(100);
  scales[1].fill(100);
  std::uint8_t frame[4'096];
  levels[0][5] = 8'192;
  EXPECT_EQ(AACELDFrameCoder::writeQuantized(levels, scales, {}, frame, sizeof(frame)), 0u);
  levels[0][5] = 1;
  // A second non-zero level, further up, makes another band coded, so that a scale step between
  // two bands has to be written.
  levels[0][40] = 1;
  scales[0][1] = 100;
  scales[0][10] = 161;  // 61 above the previous coded band
  EXPECT_EQ(AACELDFrameCoder::writeQuantized(levels, scales, {}, frame, sizeof(frame)), 0u);
  scales[0][10] = 160;
  EXPECT_GT(AACELDFrameCoder::writeQuantized(levels, scales, {}, frame, sizeof(frame)), 0u);
  // The same input was accepted a line earlier, so the 3-byte buffer alone causes this refusal.
  EXPECT_EQ(AACELDFrameCoder::writeQuantized(levels, scales, {}, frame, 3), 0u);
}

TEST(AACELDFilterbank, FastAnalysisEqualsTheDefiningSum) {
  int status = 0;
  auto filterbank = AACELDFilterbank::create(status);
  ASSERT_NE(filterbank, nullptr) << status;
  // The fixed seed keeps the input the same from run to run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> sample(-32'768.0f, 32'767.0f);
  std::vector<float> input(kFrameLength * 6);
  for (float& value : input) value = sample(random);
  std::vector<float> spectrum(kFrameLength), expected(kFrameLength);
  for (int block = 0; block < 6; ++block)
    filterbank->analyse(input.data() + block * kFrameLength, spectrum.data());
  // The fast path takes 480 samples per call and keeps its own history, while the direct form
  // needs the whole span at once. The last 1,920 of 2,880 samples are blocks 2 to 5, matching the
  // spectrum left by the final call.
  AACELDFilterbank::analyseDirect(input.data() + input.size() - 1'920, expected.data());
  double error = 0, energy = 0;
  for (int k = 0; k < kFrameLength; ++k) {
    error += (spectrum[k] - expected[k]) * (spectrum[k] - expected[k]);
    energy += expected[k] * expected[k];
  }
  // The error is relative to the energy, so 1e-10 means an amplitude error of about 1e-5.
  EXPECT_LT(error / energy, 1e-10);

  filterbank->reset();
  std::vector<float> silence(kFrameLength, 0.0f);
  // Any history that survived the reset would make this spectrum non-zero.
  filterbank->analyse(silence.data(), spectrum.data());
  for (float value : spectrum) ASSERT_EQ(value, 0.0f);
}
