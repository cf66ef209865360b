#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "core/protocol/RemoteInput.hpp"
#include "platform/DisplayBoundsProviding.hpp"
#include "platform/InputEventPosting.hpp"

namespace kestrune {

// Turns the remote inputs the host admits into desktop input events, and
// remembers the keys and the left button it holds so that it can let go of
// them when a session ends, control is withdrawn or the stream changes.
// Main thread only.
class InputController {
 public:
  struct StylusSample {
    enum class State { none, hover, contact };
    State state = State::none;
    double pressure = 0;
    double tiltX = 0;
    double tiltY = 0;

    friend bool operator==(const StylusSample&, const StylusSample&) = default;
  };

  // Text longer than this many UTF-16 code units is refused whole.
  static constexpr std::size_t maxTextUnits = 1024;
  // Each posted text event carries at most this many UTF-16 code units.
  static constexpr std::size_t maxTextChunkUnits = 20;
  // Scroll deltas are bounded to this many pixels per event.
  static constexpr std::int32_t maxScrollDelta = 100;

  InputController(InputEventPosting& poster, DisplayBoundsProviding& displays);

  // Applies one admitted input for the captured display and the running stream
  // generation; an input that cannot be applied is dropped silently.
  void handle(const core::RemoteInput& input, std::uint32_t displayID, std::uint32_t generation);
  // Lets go of every held key and the left button and forgets modifiers and position.
  void releaseAll();
  static StylusSample stylusSample(const core::RemoteInput& input);

  // Held state, for the owner and for tests.
  const std::set<std::uint16_t>& heldKeys() const { return heldKeys_; }
  bool leftHeld() const { return leftHeld_; }
  std::optional<std::uint64_t> mouseModifiers() const { return mouseModifiers_; }
  std::optional<GlobalPoint> lastPoint() const { return lastPoint_; }
  // The pen's last pressure and tilt. The desktop's synthetic pointer carries
  // neither, so they are kept here for a poster that can deliver them.
  std::optional<TabletFields> lastTabletFields() const { return lastTabletFields_; }

 private:
  void handlePointer(const core::RemoteInput& input, const DisplayBounds& bounds, const StylusSample& stylus);
  void handleScroll(const core::RemoteInput& input);
  void handleKey(const core::RemoteInput& input);
  void handleText(const core::RemoteInput& input);
  std::uint64_t eventFlags(std::optional<std::uint64_t> modifiers) const;
  std::optional<TabletFields> tabletFields(const StylusSample& stylus, double pressure);

  InputEventPosting& poster_;
  DisplayBoundsProviding& displays_;
  std::set<std::uint16_t> heldKeys_;
  bool leftHeld_ = false;
  std::optional<std::uint64_t> mouseModifiers_;
  std::optional<GlobalPoint> lastPoint_;
  std::optional<std::uint32_t> activeDisplayID_;
  std::optional<std::uint32_t> activeGeneration_;
  std::optional<TabletFields> lastTabletFields_;
};

}  // namespace kestrune
