#pragma once

#include <array>
#include <string_view>

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

// How the router maps one UDP socket: the same public address and port for
// every destination, or one per destination. Written as the case name.
enum class NATMappingBehavior { unknown, endpointIndependent, symmetric };

template <>
struct EnumWire<NATMappingBehavior> {
  static constexpr std::array<std::string_view, 3> names = {"unknown", "endpointIndependent", "symmetric"};
};

}  // namespace kestrune::core
