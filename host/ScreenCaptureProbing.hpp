/*
 * Defines the possible answers of a screen capture check and the interface that delivers them. Two
 * answers are equal when they hold the same alternative and, for RelaunchRequired, the same
 * message.
 */
#pragma once

#include <functional>
#include <string>
#include <variant>

namespace kestrune {

struct ScreenCaptureProbeState {
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct NotGranted {
    friend bool operator==(const NotGranted&, const NotGranted&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct RelaunchRequired {
    std::string message;
    friend bool operator==(const RelaunchRequired&, const RelaunchRequired&) = default;
  };
  // Unknown comes first, so a default-constructed state is unknown.
  std::variant<Unknown, NotGranted, Checking, Ready, RelaunchRequired> value;

  // These cover the states without data; RelaunchRequired is built directly, since it needs its
  // message.
  static ScreenCaptureProbeState unknown() { return {Unknown{}}; }
  static ScreenCaptureProbeState notGranted() { return {NotGranted{}}; }
  static ScreenCaptureProbeState checking() { return {Checking{}}; }
  static ScreenCaptureProbeState ready() { return {Ready{}}; }

  friend bool operator==(const ScreenCaptureProbeState&, const ScreenCaptureProbeState&) = default;
};

// Tells whether screen capture really delivers frames. The answer arrives on
// the main thread.
class ScreenCaptureProbing {
 public:
  virtual ~ScreenCaptureProbing() = default;
  // The completion may run after the requester is gone, so it should hold its owner weakly, as
  // HostModel does.
  virtual void probe(std::function<void(ScreenCaptureProbeState)> completion) = 0;
};

}  // namespace kestrune
