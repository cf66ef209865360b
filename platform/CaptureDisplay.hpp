#pragma once

#include <cstdint>
#include <optional>

namespace kestrune {

// One display as the screen-capture service sees it.
struct CaptureDisplay {
  std::uint32_t id = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The current mode's rate as the service reports it, unchecked; absent without a mode.
  std::optional<double> refreshRate;
  bool active = true;
};

}  // namespace kestrune
