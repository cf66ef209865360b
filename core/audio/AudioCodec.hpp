/*
 * Defines the audio codecs and their wire names, listed in enumerator order.
 */
#pragma once

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

enum class AudioCodec { pcm16, aacELD };

template <>
struct EnumWire<AudioCodec> {
  static constexpr std::array<std::string_view, 2> names = {"pcm16", "aacELD"};
};

}  // namespace kestrune::core
