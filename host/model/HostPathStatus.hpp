#pragma once

#include <string>

namespace kestrune {

// A colour in sRGB, components 0...1.
struct SRGBColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;
  friend bool operator==(const SRGBColor&, const SRGBColor&) = default;
};

enum class ColorScheme { light, dark };

// How one way of reaching this computer stands: the tile's value, a sentence
// saying what it means or what to do, and its colour class.
struct HostPathStatus {
  enum class Tone { idle, pending, attention, active };

  std::string title;
  std::string detail;
  Tone tone = Tone::idle;

  friend bool operator==(const HostPathStatus&, const HostPathStatus&) = default;

  // The same values as the theme's secondary text, accent, warning and success.
  static constexpr SRGBColor color(Tone tone, ColorScheme scheme) {
    const bool dark = scheme == ColorScheme::dark;
    switch (tone) {
      case Tone::idle:
        return dark ? SRGBColor{0.73, 0.8, 0.89} : SRGBColor{0.24, 0.33, 0.45};
      case Tone::pending:
        return dark ? SRGBColor{0.22, 0.741, 0.973} : SRGBColor{0.031, 0.341, 0.808};
      case Tone::attention:
        return dark ? SRGBColor{0.984, 0.749, 0.141} : SRGBColor{0.706, 0.325, 0.035};
      case Tone::active:
        return dark ? SRGBColor{0.204, 0.827, 0.54} : SRGBColor{0.024, 0.451, 0.306};
    }
    return {};
  }
};

}  // namespace kestrune
