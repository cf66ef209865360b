#pragma once

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

// Why a stream is below what the device asked for.
enum class VideoLimitReason {
  legacyPeer,
  deviceRefresh,
  sourceRefresh,
  unknownDevice,
  unknownSource,
  pixelBudget,
  congestion,
  thermal,
  lowPower,
  encoderFallback,
  sourceSize,
  viewportSize,
  requestedDimension,
  responsiveProfile,
  safetyRecovery,
};

template <>
struct EnumWire<VideoLimitReason> {
  static constexpr std::array<std::string_view, 15> names = {
      "legacyPeer",         "deviceRefresh",     "sourceRefresh",  "unknownDevice",
      "unknownSource",      "pixelBudget",       "congestion",     "thermal",
      "lowPower",           "encoderFallback",   "sourceSize",     "viewportSize",
      "requestedDimension", "responsiveProfile", "safetyRecovery",
  };
};

// The Korean text shown to the user for a reason.
std::string_view videoLimitReasonLabel(VideoLimitReason reason);

}  // namespace kestrune::core
