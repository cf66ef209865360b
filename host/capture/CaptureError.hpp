#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/PlatformError.hpp"

namespace kestrune {

// Why a capture run could not be started.
struct CaptureError {
  enum class Kind { encoderUnavailable, displayUnavailable, invalidSize };

  Kind kind = Kind::invalidSize;
  // The encoder's status for encoderUnavailable.
  std::int32_t status = 0;

  static CaptureError encoderUnavailable(std::int32_t status) { return {Kind::encoderUnavailable, status}; }
  static CaptureError displayUnavailable() { return {Kind::displayUnavailable, 0}; }
  static CaptureError invalidSize() { return {Kind::invalidSize, 0}; }

  std::string message() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// A failed start: one of ours, or the screen-capture service's own.
using CaptureStartFailure = std::variant<CaptureError, PlatformError>;

std::string captureStartFailureMessage(const CaptureStartFailure& failure);

}  // namespace kestrune
