#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune {

// A display's rectangle in global desktop coordinates.
struct DisplayBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const DisplayBounds&, const DisplayBounds&) = default;
};

// Where each display sits on the desktop.
class DisplayBoundsProviding {
 public:
  virtual ~DisplayBoundsProviding() = default;

  // Whether the display exists and shows a picture now.
  virtual bool isActive(std::uint32_t displayID) = 0;
  // The display's global bounds; none for an unknown display.
  virtual std::optional<DisplayBounds> bounds(std::uint32_t displayID) = 0;
};

}  // namespace kestrune
