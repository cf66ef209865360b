#pragma once

#include "host/model/HostPathStatus.hpp"

namespace kestrune {

// The design colours the settings pages name by role; each has one sRGB value
// for the dark appearance and one for the light.
enum class StudioColourRole { accent, success, warning, secondary, hairline, subtleFill, inkOnAccent };

struct StudioColour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static StudioColour of(StudioColourRole role, bool dark);
  // The colour of a path status's tone (secondary, accent, amber, green).
  static StudioColourRole roleOf(HostPathStatus::Tone tone);

  friend bool operator==(const StudioColour&, const StudioColour&) = default;
};

}  // namespace kestrune
