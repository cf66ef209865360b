#pragma once

#include <optional>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// One H.264 frame in the wire form. A keyframe carries both parameter sets;
// any other unit carries neither.
struct H264AccessUnit {
  Bytes data;
  double pts = 0;
  bool keyframe = false;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;

  friend bool operator==(const H264AccessUnit&, const H264AccessUnit&) = default;
};

}  // namespace kestrune::core
