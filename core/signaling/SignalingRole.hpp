#pragma once

#include <array>
#include <string_view>

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

// Who wrote a signaling payload: the host always acts as `host`, the device as `client`.
enum class SignalingRole { host, client };

template <>
struct EnumWire<SignalingRole> {
  static constexpr std::array<std::string_view, 2> names = {"host", "client"};
};

}  // namespace kestrune::core
