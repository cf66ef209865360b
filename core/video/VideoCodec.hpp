/*
 * Lists the video codecs and their text names, in the same order.
 */
#pragma once

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

enum class VideoCodec { h264, hevc, hevc444 };

template <>
struct EnumWire<VideoCodec> {
  static constexpr std::array<std::string_view, 3> names = {"h264", "hevc", "hevc444"};
};

}  // namespace kestrune::core
