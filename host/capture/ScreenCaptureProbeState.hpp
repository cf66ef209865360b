/*
 * Holds one probe result as a kind plus a text, built through a factory for each kind; the
 * factories leave the text empty except for relaunchRequired.
 */
#pragma once

#include <string>

namespace kestrune {

// What the last screen-capture probe found.
struct ScreenCaptureProbeState {
  enum class Kind { unknown, checking, ready, notGranted, relaunchRequired };

  Kind kind = Kind::unknown;
  // Only for relaunchRequired.
  std::string message;

  static ScreenCaptureProbeState unknown() { return {Kind::unknown, {}}; }
  static ScreenCaptureProbeState checking() { return {Kind::checking, {}}; }
  static ScreenCaptureProbeState ready() { return {Kind::ready, {}}; }
  static ScreenCaptureProbeState notGranted() { return {Kind::notGranted, {}}; }
  static ScreenCaptureProbeState relaunchRequired(std::string message) {
    return {Kind::relaunchRequired, std::move(message)};
  }

  // The message is compared too, so two relaunchRequired states with different texts are unequal.
  friend bool operator==(const ScreenCaptureProbeState&, const ScreenCaptureProbeState&) = default;
};

}  // namespace kestrune
