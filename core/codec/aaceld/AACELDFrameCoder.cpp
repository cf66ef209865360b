#include "core/codec/aaceld/AACELDFrameCoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/codec/aaceld/AACELDBitWriter.hpp"

namespace kestrune::core::aaceld {

namespace {

constexpr int kLargestValue[12] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, 16};
constexpr int kUnreachable = 1 << 24;
constexpr int kScaleDifferenceZero = 60;
constexpr int kEscapeValue = 16;
// Rounding offset of the standard's quantizer: slightly below 0.5 because the dequantizer's
// 4/3 power bends the midpoints towards zero.
constexpr float kRoundingOffset = 0.4054f;

int bandWidth(int band) {
  return kBandOffsets[band + 1] - kBandOffsets[band];
}

int escapeBits(int magnitude) {
  if (magnitude < kEscapeValue) return 0;
  const int log2 = 31 - __builtin_clz(static_cast<unsigned>(magnitude));
  return 2 * log2 - 3;
}

// Bits of one band in the codebook pair (first, first + 1), sign and escape bits included; the
// two codebooks of a pair share their index, so one pass prices both. Codebook 11 has no twin.
// `levels` are the band's |q|, `nonzero` how many of them are not 0 (the sign bits).
void pairBits(const std::int16_t* q, const std::int16_t* levels, int nonzero, int width, int first,
              int (&total)[2]) {
  const std::uint8_t* bits0 = kSpectralBits[first - 1];
  const std::uint8_t* bits1 = kSpectralBits[first == 11 ? 10 : first];
  int sum0 = 0, sum1 = 0, extra = 0;
  switch (first) {
    case 1:
      for (int i = 0; i < width; i += 4) {
        const int index = 27 * (q[i] + 1) + 9 * (q[i + 1] + 1) + 3 * (q[i + 2] + 1) + (q[i + 3] + 1);
        sum0 += bits0[index];
        sum1 += bits1[index];
      }
      break;
    case 3:
      for (int i = 0; i < width; i += 4) {
        const int index = 27 * levels[i] + 9 * levels[i + 1] + 3 * levels[i + 2] + levels[i + 3];
        sum0 += bits0[index];
        sum1 += bits1[index];
      }
      extra = nonzero;
      break;
    case 5:
      for (int i = 0; i < width; i += 2) {
        const int index = 9 * (q[i] + 4) + (q[i + 1] + 4);
        sum0 += bits0[index];
        sum1 += bits1[index];
      }
      break;
    case 7:
    case 9: {
      const int stride = kLargestValue[first] + 1;
      for (int i = 0; i < width; i += 2) {
        const int index = stride * levels[i] + levels[i + 1];
        sum0 += bits0[index];
        sum1 += bits1[index];
      }
      extra = nonzero;
      break;
    }
    default:
      for (int i = 0; i < width; i += 2) {
        const int a = levels[i], b = levels[i + 1];
        sum0 += bits0[17 * std::min(a, kEscapeValue) + std::min(b, kEscapeValue)];
        extra += escapeBits(a) + escapeBits(b);
      }
      extra += nonzero;
      sum1 = kUnreachable;
      break;
  }
  total[0] = sum0 + extra;
  total[1] = first == 11 ? kUnreachable : sum1 + extra;
}

void writeEscape(AACELDBitWriter& writer, int magnitude) {
  const int log2 = 31 - __builtin_clz(static_cast<unsigned>(magnitude));
  const int prefix = log2 - 4;
  writer.put((1u << (prefix + 1)) - 2, prefix + 1);  // `prefix` ones, then a zero
  writer.put(static_cast<std::uint32_t>(magnitude) - (1u << log2), log2);
}

void writeBand(AACELDBitWriter& writer, const std::int16_t* q, int width, int codebook) {
  const std::uint16_t* codes = kSpectralCodes[codebook - 1];
  const std::uint8_t* bits = kSpectralBits[codebook - 1];
  switch (codebook) {
    case 1:
    case 2:
      for (int i = 0; i < width; i += 4) {
        const int index = 27 * (q[i] + 1) + 9 * (q[i + 1] + 1) + 3 * (q[i + 2] + 1) + (q[i + 3] + 1);
        writer.put(codes[index], bits[index]);
      }
      return;
    case 3:
    case 4:
      for (int i = 0; i < width; i += 4) {
        const int index =
            27 * std::abs(q[i]) + 9 * std::abs(q[i + 1]) + 3 * std::abs(q[i + 2]) + std::abs(q[i + 3]);
        writer.put(codes[index], bits[index]);
        for (int j = 0; j < 4; ++j)
          if (q[i + j] != 0) writer.put(q[i + j] < 0 ? 1 : 0, 1);
      }
      return;
    case 5:
    case 6:
      for (int i = 0; i < width; i += 2) {
        const int index = 9 * (q[i] + 4) + (q[i + 1] + 4);
        writer.put(codes[index], bits[index]);
      }
      return;
    case 7:
    case 8:
    case 9:
    case 10: {
      const int stride = kLargestValue[codebook] + 1;
      for (int i = 0; i < width; i += 2) {
        const int index = stride * std::abs(q[i]) + std::abs(q[i + 1]);
        writer.put(codes[index], bits[index]);
        for (int j = 0; j < 2; ++j)
          if (q[i + j] != 0) writer.put(q[i + j] < 0 ? 1 : 0, 1);
      }
      return;
    }
    default:
      for (int i = 0; i < width; i += 2) {
        const int a = std::abs(q[i]), b = std::abs(q[i + 1]);
        const int index = 17 * std::min(a, kEscapeValue) + std::min(b, kEscapeValue);
        writer.put(codes[index], bits[index]);
        for (int j = 0; j < 2; ++j)
          if (q[i + j] != 0) writer.put(q[i + j] < 0 ? 1 : 0, 1);
        if (a >= kEscapeValue) writeEscape(writer, a);
        if (b >= kEscapeValue) writeEscape(writer, b);
      }
      return;
  }
}

int sectionLengthBits(int length) {
  return 5 * (length / 31 + 1);
}

// Codebook per band and the bits this costs: chosen by dynamic programming over the bands so
// that the section headers are paid for only where a change of codebook saves more.
struct ChannelLayout {
  std::array<std::uint8_t, kBandCount> codebook{};
  std::array<int, kBandCount> spectralBits{};
};

using BandMaxima = std::array<int, kBandCount>;

// |q|, and per band the largest |q| and the count of non-zero values.
void bandStatistics(const std::int16_t* q, std::int16_t* levels, BandMaxima& maxima, BandMaxima& nonzero) {
  for (int band = 0; band < kBandCount; ++band) {
    int maximum = 0, count = 0;
    for (int i = kBandOffsets[band]; i < kBandOffsets[band + 1]; ++i) {
      levels[i] = static_cast<std::int16_t>(std::abs(static_cast<int>(q[i])));
      maximum = std::max(maximum, static_cast<int>(levels[i]));
      count += levels[i] != 0;
    }
    maxima[band] = maximum;
    nonzero[band] = count;
  }
}

void chooseCodebooks(const std::int16_t* q, const std::int16_t* levels, const BandMaxima& maxima,
                     const BandMaxima& nonzero, int bandCount, ChannelLayout& layout) {
  constexpr int kCodebooks = 12;
  constexpr int kCandidates = 4;
  constexpr int kSectionHeader = 4 + 5;
  // Per band at most four codebooks can win: the zero codebook for a silent band, else the
  // smallest pair that holds the band and the next pair, which wins now and then when most
  // values are well below the maximum.
  std::uint8_t candidates[kBandCount][kCandidates];
  int candidateCount[kBandCount];
  int cost[kBandCount][kCodebooks];
  std::uint8_t from[kBandCount][kCodebooks];
  for (int band = 0; band < bandCount; ++band) {
    const int maximum = maxima[band];
    if (maximum == 0) {
      candidates[band][0] = 0;
      candidateCount[band] = 1;
      cost[band][0] = 0;
      continue;
    }
    int first = 1;
    while (kLargestValue[first] < maximum && first < 11) first += 2;
    int count = 0;
    for (int pair = first; pair <= std::min(11, first + 2); pair += 2) {
      int bits[2];
      pairBits(q + kBandOffsets[band], levels + kBandOffsets[band], nonzero[band], bandWidth(band), pair,
               bits);
      cost[band][pair] = bits[0] + 1;  // + an unchanged scale factor
      candidates[band][count++] = static_cast<std::uint8_t>(pair);
      if (pair < 11) {
        cost[band][pair + 1] = bits[1] + 1;
        candidates[band][count++] = static_cast<std::uint8_t>(pair + 1);
      }
    }
    candidateCount[band] = count;
  }
  if (bandCount == 0) return;

  // Cheapest total up to the current band with the band in codebook c; the section header is
  // paid where the codebook changes.
  int previous[kCodebooks], current[kCodebooks];
  std::fill(std::begin(previous), std::end(previous), kUnreachable);
  int best = candidates[0][0];
  for (int n = 0; n < candidateCount[0]; ++n) {
    const int codebook = candidates[0][n];
    previous[codebook] = cost[0][codebook] + kSectionHeader;
    from[0][codebook] = static_cast<std::uint8_t>(codebook);
    if (previous[codebook] < previous[best]) best = codebook;
  }
  for (int band = 1; band < bandCount; ++band) {
    std::fill(std::begin(current), std::end(current), kUnreachable);
    const int change = previous[best] + kSectionHeader;
    int nextBest = candidates[band][0];
    for (int n = 0; n < candidateCount[band]; ++n) {
      const int codebook = candidates[band][n];
      const int stay = previous[codebook];
      if (stay <= change) {
        current[codebook] = stay + cost[band][codebook];
        from[band][codebook] = static_cast<std::uint8_t>(codebook);
      } else {
        current[codebook] = change + cost[band][codebook];
        from[band][codebook] = static_cast<std::uint8_t>(best);
      }
      if (current[codebook] < current[nextBest]) nextBest = codebook;
    }
    std::copy(std::begin(current), std::end(current), std::begin(previous));
    best = nextBest;
  }
  int codebook = best;
  for (int band = bandCount - 1; band >= 0; --band) {
    layout.codebook[band] = static_cast<std::uint8_t>(codebook);
    layout.spectralBits[band] = codebook == 0 ? 0 : cost[band][codebook] - 1;
    codebook = from[band][codebook];
  }
}

// Exact bits of one channel's individual stream for a chosen layout, or kUnreachable when a
// scale factor step leaves the codebook's range.
int channelBits(const ChannelLayout& layout, const AACELDFrameCoder::Scales& scales, int bandCount) {
  int bits = 8 + 1;  // global gain, TNS flag
  int band = 0;
  int previousScale = -1;
  while (band < bandCount) {
    int end = band;
    while (end < bandCount && layout.codebook[end] == layout.codebook[band]) ++end;
    bits += 4 + sectionLengthBits(end - band);
    for (; band < end; ++band) {
      if (layout.codebook[band] == 0) continue;
      if (previousScale < 0) previousScale = scales[band];
      const int difference = scales[band] - previousScale + kScaleDifferenceZero;
      if (difference < 0 || difference > 120) return kUnreachable;
      bits += kScalefactorBits[difference] + layout.spectralBits[band];
      previousScale = scales[band];
    }
  }
  return bits;
}

int codedBandCount(const AACELDFrameCoder::Quantized (&channels)[2]) {
  for (int band = kBandCount; band > 0; --band) {
    for (const auto& q : channels)
      for (int i = kBandOffsets[band - 1]; i < kBandOffsets[band]; ++i)
        if (q[i] != 0) return band;
  }
  return 0;
}

void writeChannel(AACELDBitWriter& writer, const AACELDFrameCoder::Quantized& q, const ChannelLayout& layout,
                  const AACELDFrameCoder::Scales& scales, int bandCount) {
  int globalGain = 0;
  for (int band = 0; band < bandCount; ++band)
    if (layout.codebook[band] != 0) {
      globalGain = scales[band];
      break;
    }
  writer.put(static_cast<std::uint32_t>(globalGain), 8);
  for (int band = 0; band < bandCount;) {
    int end = band;
    while (end < bandCount && layout.codebook[end] == layout.codebook[band]) ++end;
    writer.put(layout.codebook[band], 4);
    int length = end - band;
    while (length >= 31) {
      writer.put(31, 5);
      length -= 31;
    }
    writer.put(static_cast<std::uint32_t>(length), 5);
    band = end;
  }
  int previousScale = globalGain;
  for (int band = 0; band < bandCount; ++band) {
    if (layout.codebook[band] == 0) continue;
    const int difference = scales[band] - previousScale + kScaleDifferenceZero;
    writer.put(kScalefactorCodes[difference], kScalefactorBits[difference]);
    previousScale = scales[band];
  }
  writer.put(0, 1);  // no temporal noise shaping
  for (int band = 0; band < bandCount; ++band)
    if (layout.codebook[band] != 0)
      writeBand(writer, q.data() + kBandOffsets[band], bandWidth(band), layout.codebook[band]);
}

bool scalesInRange(const AACELDFrameCoder::Scales& scales) {
  return std::all_of(scales.begin(), scales.end(), [](int scale) { return scale >= 0 && scale <= 255; });
}

std::size_t writeFrame(const AACELDFrameCoder::Quantized (&channels)[2],
                       const AACELDFrameCoder::Scales (&scales)[2], const AACELDFrameCoder::MidSide& midSide,
                       const ChannelLayout (&layouts)[2], int bandCount, std::uint8_t* out,
                       std::size_t capacity) {
  AACELDBitWriter writer(out, capacity);
  writer.put(static_cast<std::uint32_t>(bandCount), 6);
  const bool anyMidSide =
      std::any_of(midSide.begin(), midSide.begin() + bandCount, [](bool used) { return used; });
  writer.put(anyMidSide ? 1 : 0, 2);
  if (anyMidSide)
    for (int band = 0; band < bandCount; ++band) writer.put(midSide[band] ? 1 : 0, 1);
  for (int channel = 0; channel < 2; ++channel)
    writeChannel(writer, channels[channel], layouts[channel], scales[channel], bandCount);
  const std::size_t size = writer.finish();
  return writer.overflowed() ? 0 : size;
}

int midSideBits(const AACELDFrameCoder::MidSide& midSide, int bandCount) {
  const bool anyMidSide =
      std::any_of(midSide.begin(), midSide.begin() + bandCount, [](bool used) { return used; });
  return 6 + 2 + (anyMidSide ? bandCount : 0);
}

struct ScaleTables {
  // 2^(-3/16 (sf - 100)): the quantizer's step in the |x|^(3/4) domain.
  std::array<float, 256> inverseStep{};
  ScaleTables() {
    for (int scale = 0; scale < 256; ++scale)
      inverseStep[scale] = static_cast<float>(std::exp2(-0.1875 * (scale - 100)));
  }
};
const ScaleTables kScaleTables;

}  // namespace

struct AACELDFrameCoder::ChannelPlan {
  ChannelLayout layouts[2];
  Scales scales[2]{};
  int bandCount = 0;
  int bits = 0;
};

int AACELDFrameCoder::quantizeAndCount(int globalScale, const MidSide& midSide, ChannelPlan& plan) {
  BandMaxima maxima[2], nonzero[2];
  std::int16_t levels[2][kFrameLength];
  int bandCount = 0;
  for (int channel = 0; channel < 2; ++channel) {
    const float* magnitude = magnitude34_[channel].data();
    const std::int16_t* negative = negative_[channel].data();
    std::int16_t* q = quantized_[channel].data();
    for (int band = 0; band < kBandCount; ++band) {
      // Mid/side bands are coded 3 dB finer so that left and right keep the same noise.
      const int scale = std::clamp(globalScale - (midSide[band] ? 2 : 0), 0, 255);
      plan.scales[channel][band] = scale;
      const float inverseStep = kScaleTables.inverseStep[scale];
      const int begin = kBandOffsets[band], end = kBandOffsets[band + 1];
      // The quantizer is monotonic, so the band's largest magnitude gives its largest level.
      const float peak = bandPeak34_[channel][band] * inverseStep + kRoundingOffset;
      if (peak >= kMaximumQuantized + 1) return kUnreachable;
      maxima[channel][band] = static_cast<int>(peak);
      nonzero[channel][band] = 0;
      if (maxima[channel][band] == 0) {
        std::fill(q + begin, q + end, std::int16_t{0});
        continue;
      }
      bandCount = std::max(bandCount, band + 1);
      int count = 0;
      for (int i = begin; i < end; ++i) {
        const auto level = static_cast<std::int16_t>(magnitude[i] * inverseStep + kRoundingOffset);
        levels[channel][i] = level;
        count += level != 0;
        q[i] = static_cast<std::int16_t>((level ^ negative[i]) - negative[i]);
      }
      nonzero[channel][band] = count;
    }
  }
  plan.bandCount = bandCount;
  plan.bits = midSideBits(midSide, plan.bandCount);
  for (int channel = 0; channel < 2; ++channel) {
    chooseCodebooks(quantized_[channel].data(), levels[channel], maxima[channel], nonzero[channel],
                    plan.bandCount, plan.layouts[channel]);
    plan.bits += channelBits(plan.layouts[channel], plan.scales[channel], plan.bandCount);
  }
  return plan.bits;
}

std::size_t AACELDFrameCoder::encode(const Spectrum& left, const Spectrum& right, int maximumBits,
                                     std::uint8_t* out, std::size_t capacity) {
  maximumBits = std::min<int>(maximumBits, static_cast<int>(capacity * 8));
  MidSide midSide{};
  chooseMidSide(left, right, midSide);
  for (int band = 0; band < kBandCount; ++band) {
    const int begin = kBandOffsets[band], end = kBandOffsets[band + 1];
    if (band >= kMaximumCodedBands) {
      for (int channel = 0; channel < 2; ++channel) {
        std::fill(magnitude34_[channel].begin() + begin, magnitude34_[channel].begin() + end, 0.0f);
        bandPeak34_[channel][band] = 0.0f;
      }
      continue;
    }
    const float mix = midSide[band] ? 0.5f : 1.0f;
    const float cross = midSide[band] ? 0.5f : 0.0f;
    float peakA = 0, peakB = 0;
    for (int i = begin; i < end; ++i) {
      // Left/right, or mid = (l + r) / 2 and side = (l - r) / 2.
      const float a = mix * left[i] + cross * right[i];
      const float b = midSide[band] ? 0.5f * (left[i] - right[i]) : right[i];
      negative_[0][i] = a < 0 ? -1 : 0;
      negative_[1][i] = b < 0 ? -1 : 0;
      const float absoluteA = std::abs(a), absoluteB = std::abs(b);
      const float magnitudeA = std::sqrt(absoluteA * std::sqrt(absoluteA));
      const float magnitudeB = std::sqrt(absoluteB * std::sqrt(absoluteB));
      magnitude34_[0][i] = magnitudeA;
      magnitude34_[1][i] = magnitudeB;
      peakA = std::max(peakA, magnitudeA);
      peakB = std::max(peakB, magnitudeB);
    }
    bandPeak34_[0][band] = peakA;
    bandPeak34_[1][band] = peakB;
  }

  // The smallest scale (finest step) whose frame fits; bits fall as the scale rises, by about
  // `bitsPerScale_` per step. Secant steps from the last frame's scale find it in two or three
  // evaluations where a bisection needs eight.
  ChannelPlan plan, best;
  Quantized bestQuantized[2];
  // Below `finest` some level would pass the escape codebook's 8191: those scales never fit.
  float peak = 0;
  for (const auto& peaks : bandPeak34_) peak = std::max(peak, *std::max_element(peaks.begin(), peaks.end()));
  const int finest =
      peak > 0
          ? std::clamp(
                static_cast<int>(std::ceil(100 + 16.0 / 3.0 * std::log2(peak / (kMaximumQuantized + 0.5f)))),
                0, 255)
          : 255;
  int fitting = 256, failing = finest - 1;
  auto keep = [&](int scale) {
    fitting = scale;
    best = plan;
    bestQuantized[0] = quantized_[0];
    bestQuantized[1] = quantized_[1];
  };
  int scale = std::clamp(lastScale_, finest, 255);
  int previousBits = -1, previousScale = -1;
  for (int round = 0; round < 12; ++round) {
    const int bits = quantizeAndCount(scale, midSide, plan);
    const bool overflow = bits >= kUnreachable;
    if (!overflow && bits <= maximumBits) {
      keep(scale);
      // Close enough: what is left goes to the next packets through the encoder's reservoir.
      if (maximumBits - bits < std::min(bitsPerScale_ / 2, maximumBits / 16.0f)) break;
    } else {
      failing = scale;
    }
    if (fitting - failing <= 1) break;
    if (!overflow && previousBits >= 0 && previousBits != bits) {
      const float slope = static_cast<float>(previousBits - bits) / static_cast<float>(scale - previousScale);
      if (slope > 0) bitsPerScale_ = std::clamp(slope, 1.0f, 2'000.0f);
    }
    previousBits = overflow ? -1 : bits;
    previousScale = scale;
    // A level beyond the codebooks' reach says nothing about the bits: just step coarser.
    const float step = overflow ? 4.0f : static_cast<float>(bits - maximumBits) / bitsPerScale_;
    const int next = scale + static_cast<int>(step > 0 ? std::ceil(step) : std::floor(step));
    // Stay strictly between the finest failing and the coarsest fitting scale seen so far.
    scale = std::clamp(next, failing + 1, fitting - 1);
  }
  if (fitting > 255) {
    // Out of rounds without a fit: the coarsest scale silences everything and always fits.
    if (quantizeAndCount(255, midSide, plan) > maximumBits) return 0;
    keep(255);
  }
  // A silent frame says nothing about the next one's scale.
  if (peak > 0) lastScale_ = fitting;
  return writeFrame(bestQuantized, best.scales, midSide, best.layouts, best.bandCount, out, capacity);
}

void AACELDFrameCoder::chooseMidSide(const Spectrum& left, const Spectrum& right, MidSide& midSide) const {
  // At equal noise in left and right, mid/side needs a step finer by sqrt(2); its bits follow
  // log(|mid| |side| 2) against log(|left| |right|), so it pays when mid and side are far apart.
  for (int band = 0; band < kMaximumCodedBands; ++band) {
    float l = 0, r = 0, c = 0;
    for (int i = kBandOffsets[band]; i < kBandOffsets[band + 1]; ++i) {
      l += left[i] * left[i];
      r += right[i] * right[i];
      c += left[i] * right[i];
    }
    // Energies of mid = (l + r) / 2 and side = (l - r) / 2.
    const float m = 0.25f * (l + r + 2 * c), s = 0.25f * (l + r - 2 * c);
    midSide[band] = 4.0 * m * s < 0.8 * l * r;
  }
}

std::size_t AACELDFrameCoder::writeQuantized(const Quantized (&channels)[2], const Scales (&scales)[2],
                                             const MidSide& midSide, std::uint8_t* out,
                                             std::size_t capacity) {
  for (const auto& q : channels)
    for (std::int16_t value : q)
      if (std::abs(static_cast<int>(value)) > kMaximumQuantized) return 0;
  if (!scalesInRange(scales[0]) || !scalesInRange(scales[1])) return 0;
  const int bandCount = codedBandCount(channels);
  ChannelLayout layouts[2];
  for (int channel = 0; channel < 2; ++channel) {
    BandMaxima maxima, nonzero;
    std::int16_t levels[kFrameLength];
    bandStatistics(channels[channel].data(), levels, maxima, nonzero);
    chooseCodebooks(channels[channel].data(), levels, maxima, nonzero, bandCount, layouts[channel]);
    if (channelBits(layouts[channel], scales[channel], bandCount) >= kUnreachable) return 0;
  }
  return writeFrame(channels, scales, midSide, layouts, bandCount, out, capacity);
}

}  // namespace kestrune::core::aaceld
