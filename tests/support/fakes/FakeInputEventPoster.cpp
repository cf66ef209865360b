/*
 * Turns each post call into one record at the end of events, filling in just the fields that
 * belong to its kind. The others keep their defaults, so a test should check kind before it reads
 * them. The permitted switch is not consulted here: events are recorded even when it is false.
 */
#include "tests/support/fakes/FakeInputEventPoster.hpp"

namespace kestrune::test {

void FakeInputEventPoster::postMouse(MouseEventType type, GlobalPoint at, std::uint64_t flags,
                                     const std::optional<TabletFields>& tablet) {
  Event event;
  event.kind = Kind::mouse;
  event.mouseType = type;
  event.at = at;
  event.flags = flags;
  event.tablet = tablet;
  events.push_back(event);
}

void FakeInputEventPoster::postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) {
  Event event;
  event.kind = Kind::scroll;
  event.wheel1 = wheel1;
  event.wheel2 = wheel2;
  event.flags = flags;
  events.push_back(event);
}

void FakeInputEventPoster::postKey(std::uint16_t keyCode, bool isDown, std::optional<std::uint64_t> flags) {
  Event event;
  event.kind = Kind::key;
  event.keyCode = keyCode;
  event.isDown = isDown;
  // Stays empty when the caller gave no flags, which is distinct from flags of 0.
  event.flags = flags;
  events.push_back(event);
}

void FakeInputEventPoster::postText(std::u16string_view text) {
  Event event;
  event.kind = Kind::text;
  // The record owns its text, because the view need not outlive the call.
  event.text = std::u16string(text);
  events.push_back(event);
}

}  // namespace kestrune::test
