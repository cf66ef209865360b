/*
 * Maps design roles to colour values for the dark and light appearance, and path status tones to
 * those roles. A view showing a status goes through both steps: roleOf picks the role, then of
 * gives its colour, so tones hold no colour values themselves.
 */
#include "host/model/StudioColour.hpp"

namespace kestrune {

StudioColour StudioColour::of(StudioColourRole role, bool dark) {
  switch (role) {
    case StudioColourRole::accent:
      return dark ? StudioColour{0.22, 0.741, 0.973} : StudioColour{0.031, 0.341, 0.808};
    case StudioColourRole::success:
      return dark ? StudioColour{0.204, 0.827, 0.54} : StudioColour{0.024, 0.451, 0.306};
    case StudioColourRole::warning:
      return dark ? StudioColour{0.984, 0.749, 0.141} : StudioColour{0.706, 0.325, 0.035};
    case StudioColourRole::secondary:
      return dark ? StudioColour{0.73, 0.8, 0.89} : StudioColour{0.24, 0.33, 0.45};
    case StudioColourRole::hairline:
      // The dark hairline is white at a tenth of full opacity and takes on the surface behind it,
      // while the light one is an opaque grey. Drawing code must therefore honour alpha.
      return dark ? StudioColour{1, 1, 1, 0.1} : StudioColour{0.902, 0.91, 0.925};
    case StudioColourRole::subtleFill:
      return dark ? StudioColour{1, 1, 1, 0.05} : StudioColour{0.969, 0.973, 0.98};
    case StudioColourRole::inkOnAccent:
      return dark ? StudioColour{0.024, 0.075, 0.133} : StudioColour{1, 1, 1};
  }
  // Reached only by a value outside the enum; the member defaults make it opaque black.
  return {};
}

StudioColourRole StudioColour::roleOf(HostPathStatus::Tone tone) {
  switch (tone) {
    case HostPathStatus::Tone::idle:
      return StudioColourRole::secondary;
    case HostPathStatus::Tone::pending:
      return StudioColourRole::accent;
    case HostPathStatus::Tone::attention:
      return StudioColourRole::warning;
    case HostPathStatus::Tone::active:
      return StudioColourRole::success;
  }
  // A tone outside the enum falls back to the same neutral role as idle.
  return StudioColourRole::secondary;
}

}  // namespace kestrune
