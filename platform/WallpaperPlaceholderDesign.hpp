#pragma once

#include <array>
#include <string>
#include <vector>

namespace kestrune {

struct WallpaperColour {
  double red = 0, green = 0, blue = 0, alpha = 1;
  friend bool operator==(const WallpaperColour&, const WallpaperColour&) = default;
};

// Behind a thumbnail's picture, and under transparent parts of a picture file.
inline constexpr WallpaperColour wallpaperBackdrop{0.06, 0.10, 0.18, 1.0};

struct WallpaperPoint {
  double x = 0, y = 0;
  friend bool operator==(const WallpaperPoint&, const WallpaperPoint&) = default;
};

struct WallpaperGradientStop {
  double location = 0;
  WallpaperColour colour;
  friend bool operator==(const WallpaperGradientStop&, const WallpaperGradientStop&) = default;
};

struct WallpaperGlow {
  WallpaperPoint centre;
  double radius = 0;
  WallpaperColour inner;
  WallpaperColour outer;
  friend bool operator==(const WallpaperGlow&, const WallpaperGlow&) = default;
};

// One cubic curve of the wave band's outline.
struct WallpaperCurve {
  WallpaperPoint control1, control2, end;
  friend bool operator==(const WallpaperCurve&, const WallpaperCurve&) = default;
};

// The generated picture shown when no real desktop picture may be read, as
// geometry: everything follows from the seed through one byte of its digest,
// so equal seeds draw byte-identical pictures. Coordinates have their origin at
// the lower-left corner, y growing upward.
struct WallpaperPlaceholderDesign {
  static constexpr int width = 240;
  static constexpr int height = 150;

  // The first digest byte over 255.
  double t = 0;
  // Background: from (0, 0) to (width, height), extended at both ends.
  std::vector<WallpaperGradientStop> background;
  // Drawn in this order, not extended.
  std::array<WallpaperGlow, 3> glows;
  // The band's closed outline: start, curve, line to lineTo, curve back.
  WallpaperPoint waveStart;
  WallpaperCurve waveTop;
  WallpaperPoint waveLineTo;
  WallpaperCurve waveBottom;
  // White veil inside the band, from (0, 0) to (width, height), not extended.
  std::vector<WallpaperGradientStop> veil;

  static WallpaperPlaceholderDesign forSeed(const std::string& seed);
  friend bool operator==(const WallpaperPlaceholderDesign&, const WallpaperPlaceholderDesign&) = default;
};

}  // namespace kestrune
