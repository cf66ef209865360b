/*
 * Stands in for the poster of input events: a test sets the permission and pointer position to
 * report, then reads back what was posted. The kinds share one list, so the order between mouse,
 * scroll, key and text events is kept.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/InputEventPosting.hpp"

namespace kestrune::test {

// Records every posted event in order, as a small tagged record.
class FakeInputEventPoster final : public InputEventPosting {
 public:
  enum class Kind { mouse, scroll, key, text };
  struct Event {
    Kind kind = Kind::mouse;
    MouseEventType mouseType = MouseEventType::moved;
    GlobalPoint at;
    // Empty for text and for a key posted without flags; mouse and scroll records have a value,
    // even if it is 0.
    std::optional<std::uint64_t> flags;
    std::optional<TabletFields> tablet;
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    std::uint16_t keyCode = 0;
    bool isDown = false;
    std::u16string text;
  };

  bool permitted = true;
  // Independent of the posted events: postMouse does not move it, so a test that needs the pointer
  // to follow must set it. Empty reports no location.
  std::optional<GlobalPoint> pointer;
  std::vector<Event> events;

  bool isPermitted() override { return permitted; }
  void postMouse(MouseEventType type, GlobalPoint at, std::uint64_t flags,
                 const std::optional<TabletFields>& tablet) override;
  void postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) override;
  void postKey(std::uint16_t keyCode, bool isDown, std::optional<std::uint64_t> flags) override;
  void postText(std::u16string_view text) override;
  std::optional<GlobalPoint> pointerLocation() override { return pointer; }
};

}  // namespace kestrune::test
