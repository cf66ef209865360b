/*
 * Names the kinds of input event and gives each its wire text.
 */
#pragma once

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

enum class InputKind { move, leftDown, leftUp, rightClick, scroll, key, text, releaseAll };

template <>
struct EnumWire<InputKind> {
  // Same order as the enumerators: entry 3 is rightClick in both.
  static constexpr std::array<std::string_view, 8> names = {"move",   "leftDown", "leftUp", "rightClick",
                                                            "scroll", "key",      "text",   "releaseAll"};
};

}  // namespace kestrune::core
