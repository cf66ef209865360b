#pragma once

#include <array>
#include <string_view>

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

// The overall answer of the external reachability probe, written as the case name.
enum class ExternalReadinessVerdict { p2pReady, symmetricNATWarning, signalingUnavailable, offline };

template <>
struct EnumWire<ExternalReadinessVerdict> {
  static constexpr std::array<std::string_view, 4> names = {"p2pReady", "symmetricNATWarning",
                                                            "signalingUnavailable", "offline"};
};

}  // namespace kestrune::core
