#pragma once

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

// Only `automatic` follows the network; `responsive` trades sharpness for speed,
// `sharp` the other way round.
enum class VideoQualityProfile { automatic, responsive, sharp };

template <>
struct EnumWire<VideoQualityProfile> {
  static constexpr std::array<std::string_view, 3> names = {"automatic", "responsive", "sharp"};
};

}  // namespace kestrune::core
