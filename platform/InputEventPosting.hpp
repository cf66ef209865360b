#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

// A point in global desktop coordinates: the origin is the top-left corner of
// the whole desktop, y grows downwards.
struct GlobalPoint {
  double x = 0;
  double y = 0;

  friend bool operator==(const GlobalPoint&, const GlobalPoint&) = default;
};

enum class MouseEventType : std::uint8_t {
  leftDown = 1,
  leftUp = 2,
  rightDown = 3,
  rightUp = 4,
  moved = 5,
  leftDragged = 6,
};

// What a pen adds to a pointer event.
struct TabletFields {
  double pressure = 0;
  double tiltX = 0;
  double tiltY = 0;

  friend bool operator==(const TabletFields&, const TabletFields&) = default;
};

// Posts synthetic input events to the desktop as if a local mouse, keyboard or
// pen were used. Key codes and modifier flags are those of the remote-input
// vocabulary (core/KeyboardMapping.hpp); an implementation translates them.
// Every call posts before it returns; an event that cannot be made is skipped.
class InputEventPosting {
 public:
  virtual ~InputEventPosting() = default;

  // Whether this process may post input at all.
  virtual bool isPermitted() = 0;
  virtual void postMouse(MouseEventType type, GlobalPoint at, std::uint64_t flags,
                         const std::optional<TabletFields>& tablet) = 0;
  // Pixel deltas, each within -100...100; wheel 1 is vertical, wheel 2 horizontal,
  // positive means up and left.
  virtual void postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) = 0;
  // No flags means the event carries no explicit modifier state.
  virtual void postKey(std::uint16_t keyCode, bool isDown, std::optional<std::uint64_t> flags) = 0;
  // One key press carrying a short run of text (at most a few UTF-16 units).
  virtual void postText(std::u16string_view text) = 0;
  // The pointer's current position, when it can be read.
  virtual std::optional<GlobalPoint> pointerLocation() = 0;
};

}  // namespace kestrune
