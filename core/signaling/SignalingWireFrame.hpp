#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/signaling/SignalingError.hpp"

namespace kestrune::core {

// The WebSocket text message that carries one sealed envelope:
// {"v":2,"envelope":"<base64>"} with every "/" of the base64 written as "\/",
// as the companion's writer does, so both ends agree on the frame's size.
namespace SignalingWireFrame {

inline constexpr int version = 2;
inline constexpr std::size_t maxFrameBytes = 2048;

Expected<std::string, SignalingError> encode(ByteView envelope);
Expected<Bytes, SignalingError> decode(std::string_view text);

}  // namespace SignalingWireFrame

}  // namespace kestrune::core
