/*
 * Turns a failed start into one text, whichever of the two error types it holds.
 */
#include "host/capture/CaptureError.hpp"

namespace kestrune {

std::string CaptureError::message() const {
  switch (kind) {
    case Kind::encoderUnavailable:
      return "Hardware video encoder unavailable (" + std::to_string(status) + ")";
    case Kind::displayUnavailable:
      return "Selected display is unavailable";
    case Kind::invalidSize:
      return "Invalid display or viewport size";
  }
  // Reached only if kind holds a value outside the enum, since each enumerator returns above.
  return {};
}

std::string captureStartFailureMessage(const CaptureStartFailure& failure) {
  if (const auto* capture = std::get_if<CaptureError>(&failure)) return capture->message();
  return std::get<PlatformError>(failure).message;
}

}  // namespace kestrune
