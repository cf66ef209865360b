/*
 * Names the three connection routes, with their texts in the same order as the enumerators.
 */
#pragma once

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

enum class ConnectionRoute { local, external, p2p };

template <>
struct EnumWire<ConnectionRoute> {
  static constexpr std::array<std::string_view, 3> names = {"local", "external", "p2p"};
};

}  // namespace kestrune::core
