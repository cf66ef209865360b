#pragma once

#include <array>
#include <string_view>

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

// The host's availability as its presence record states it; travels as the case name.
enum class HostAvailabilityState { online, likelySleeping, offline };

template <>
struct EnumWire<HostAvailabilityState> {
  static constexpr std::array<std::string_view, 3> names = {"online", "likelySleeping", "offline"};
};

}  // namespace kestrune::core
