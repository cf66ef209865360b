/*
 * Derives the placeholder picture from the first byte of the seed's SHA-256 digest, so at most 256
 * designs exist.
 */
#include "platform/WallpaperPlaceholderDesign.hpp"

#include "core/base/Crypto.hpp"

namespace kestrune {

WallpaperPlaceholderDesign WallpaperPlaceholderDesign::forSeed(const std::string& seed) {
  const auto digest =
      core::Crypto::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
  // From 0 to 1 inclusive; a byte of 51 gives 0.2.
  const double t = digest[0] / 255.0;
  WallpaperPlaceholderDesign d;
  d.t = t;
  d.background = {
      {0.0, {0.055 + 0.02 * t, 0.095, 0.195 + 0.03 * t, 1}},
      {0.55, {0.075, 0.18 + 0.03 * t, 0.345, 1}},
      {1.0, {0.045, 0.305, 0.48 - 0.04 * t, 1}},
  };
  // Only the first centre moves with t, from x = 175.2 at 0 to 189.6 at 1.
  d.glows = {{
      {{(0.76 + 0.06 * (t - 0.5)) * width, 117}, 124.8, {0.32, 0.78, 0.98, 0.56}, {0.32, 0.78, 0.98, 0}},
      {{48, 36}, 115.2, {0.28 + 0.08 * t, 0.38, 0.88, 0.44}, {0.28, 0.38, 0.88, 0}},
      {{206.4, 24}, 91.2, {0.16, 0.82, 0.68, 0.34}, {0.16, 0.82, 0.68, 0}},
  }};
  // The band spans x = -20 to 260, so its upright ends fall outside the 240-wide picture.
  d.waveStart = {-20, 93};
  d.waveTop = {{84, 138}, {163.2, 18}, {260, 54}};
  d.waveLineTo = {260, 93};
  d.waveBottom = {{163.2, 57}, {84, 168}, {-20, 129}};
  d.veil = {
      {0.0, {1, 1, 1, 0.02}},
      {0.48, {1, 1, 1, 0.16}},
      {1.0, {1, 1, 1, 0.03}},
  };
  return d;
}

}  // namespace kestrune
