/*
 * Turns mouse, scroll, key and text events with Mac key codes and modifier flags into evdev keys,
 * buttons and keysyms on a running stream's remote-desktop session. Each call looks up its session
 * anew through MutterDesktop and does nothing when no stream runs. Modifiers named in an event's
 * flags are pressed around it and released after it, leaving alone those the session already
 * holds. The last pointer position is remembered, because scroll events bring none and need it to
 * find their monitor.
 */
#include "platform/mutter/MutterEventPoster.hpp"

#include <linux/input-event-codes.h>

#include <cstdlib>

#include "core/input/KeyboardMapping.hpp"
#include "platform/mutter/MacKeyCodeEvdevCodes.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterRemoteDesktopSession.hpp"
#include "platform/x11/MacKeyCodeKeysyms.hpp"

namespace kestrune {

namespace {

namespace Flag = core::KeyboardMapping::ModifierFlag;

// Ties a modifier flag to the left-hand key that is pressed for it.
struct ModifierKey {
  std::uint64_t flag;
  std::uint32_t code;
};
constexpr ModifierKey modifierKeys[] = {
    {Flag::shift, KEY_LEFTSHIFT},
    {Flag::control, KEY_LEFTCTRL},
    {Flag::option, KEY_LEFTALT},
    {Flag::command, KEY_LEFTMETA},
};
// The compositor's scroll axes.
constexpr std::uint32_t verticalAxis = 0;
constexpr std::uint32_t horizontalAxis = 1;
constexpr std::uint32_t keysymReturn = 0xff0d;

// Decodes UTF-16. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
// without its partner is dropped, including a high one at the very end of the text.
std::vector<char32_t> codePoints(std::u16string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit < 0xD800 || unit > 0xDFFF) {
      out.push_back(unit);
    }
  }
  return out;
}

}  // namespace

MutterEventPoster::MutterEventPoster(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {
  // isPermitted() reads only what the desktop has learnt, so the watching has to begin before the
  // first event.
  if (desktop_) desktop_->watch();
}

bool MutterEventPoster::isPermitted() {
  // Asked for every event: what the desktop last learnt, never a question to the bus.
  return desktop_ && desktop_->knownAvailable();
}

// Presses the modifiers the flags ask for and returns just those it pressed. The result must go to
// releaseModifiers(), so that a modifier the user is holding down stays down.
std::vector<std::uint32_t> MutterEventPoster::pressModifiers(MutterRemoteDesktopSession& session,
                                                             std::uint64_t flags,
                                                             std::uint64_t suppliedByKey) {
  std::vector<std::uint32_t> pressed;
  // A modifier key's own event often carries its own flag. Without this, left shift going down
  // would be pressed here, pressed again as the key, and then released with the temporary
  // modifiers, leaving shift up while the user holds it.
  flags &= ~suppliedByKey;
  for (const auto& modifier : modifierKeys) {
    if (!(flags & modifier.flag) || session.isKeyHeld(modifier.code)) continue;
    session.key(modifier.code, true);
    pressed.push_back(modifier.code);
  }
  return pressed;
}

void MutterEventPoster::releaseModifiers(MutterRemoteDesktopSession& session,
                                         const std::vector<std::uint32_t>& pressed) {
  // Last pressed, first released, as fingers would do it.
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) session.key(*it, false);
}

void MutterEventPoster::postMouse(MouseEventType type, GlobalPoint at, std::uint64_t flags,
                                  const std::optional<TabletFields>&) {
  auto target = desktop_->sessionAt(at.x, at.y);
  if (!target) return;
  auto& session = *target->session;
  const auto& d = target->display;
  // Coordinates are the stream's own; a point beyond the monitor is held at its edge.
  const double x = std::clamp(at.x - static_cast<double>(d.x), 0.0, static_cast<double>(d.width - 1));
  const double y = std::clamp(at.y - static_cast<double>(d.y), 0.0, static_cast<double>(d.height - 1));
  const auto modifiers = pressModifiers(session, flags, 0);
  // The pointer moves before any button changes, so that a click lands on its own point and not on
  // the previous one.
  session.movePointer(x, y);
  // Kept in desktop coordinates after the clamping. On a monitor at x 1920 and 1920 wide, an event
  // at 4000 is held at 1919 within the stream and remembered as 3839, so a later scroll finds the
  // same monitor.
  lastPointer_ = GlobalPoint{static_cast<double>(d.x) + x, static_cast<double>(d.y) + y};
  switch (type) {
    case MouseEventType::leftDown:
      session.button(BTN_LEFT, true);
      break;
    case MouseEventType::leftUp:
      session.button(BTN_LEFT, false);
      break;
    case MouseEventType::rightDown:
      session.button(BTN_RIGHT, true);
      break;
    case MouseEventType::rightUp:
      session.button(BTN_RIGHT, false);
      break;
    // A drag needs no more than the movement, as the button is still down from its leftDown.
    case MouseEventType::moved:
    case MouseEventType::leftDragged:
      break;
  }
  releaseModifiers(session, modifiers);
}

void MutterEventPoster::postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) {
  auto target = lastPointer_ ? desktop_->sessionAt(lastPointer_->x, lastPointer_->y) : desktop_->anySession();
  if (!target) return;
  const auto clicks = wheel_.add(wheel1, wheel2);
  // Leaves before the modifiers are pressed; otherwise a bare tap of one would reach the desktop,
  // and GNOME opens its overview on a lone Super key.
  if (clicks.vertical == 0 && clicks.horizontal == 0) return;
  auto& session = *target->session;
  const auto modifiers = pressModifiers(session, flags, 0);
  // The compositor's positive steps go down and right; ours go up and left.
  if (clicks.vertical != 0) session.scroll(verticalAxis, -clicks.vertical);
  if (clicks.horizontal != 0) session.scroll(horizontalAxis, -clicks.horizontal);
  releaseModifiers(session, modifiers);
}

void MutterEventPoster::postKey(std::uint16_t keyCode, bool isDown, std::optional<std::uint64_t> flags) {
  const auto code = evdevCodeForMacKeyCode(keyCode);
  if (!code) return;
  // A key event has no position, so it goes to the first open session, whichever monitor that one
  // shows.
  auto target = desktop_->anySession();
  if (!target) return;
  auto& session = *target->session;
  const auto modifiers = pressModifiers(session, flags.value_or(0), modifierFlagOfMacKeyCode(keyCode));
  session.key(*code, isDown);
  releaseModifiers(session, modifiers);
}

void MutterEventPoster::postText(std::u16string_view text) {
  auto target = desktop_->anySession();
  if (!target) return;
  auto& session = *target->session;
  for (const char32_t cp : codePoints(text)) {
    if (const auto typed = evdevCodeForAscii(cp)) {
      // Shift is added only if it is not already held, and then released right after the
      // character, so a held shift is not let go by typing.
      const bool shift = typed->shifted && !session.isKeyHeld(KEY_LEFTSHIFT);
      if (shift) session.key(KEY_LEFTSHIFT, true);
      session.key(typed->code, true);
      session.key(typed->code, false);
      if (shift) session.key(KEY_LEFTSHIFT, false);
      continue;
    }
    // Beyond ASCII the compositor finds the key for the character in the
    // active layout; Latin-1 keysyms equal their code points.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;
    // An é, U+00E9, is sent as 0xE9, while the euro sign, U+20AC, lies beyond Latin-1 and is sent
    // as 0x010020AC.
    const std::uint32_t keysym = cp == U'\n' ? keysymReturn : cp <= 0xFF ? cp : (0x01000000u | cp);
    session.keysym(keysym, true);
    session.keysym(keysym, false);
  }
}

// The point last posted here, not one asked of the compositor; empty until the first mouse event
// has found a session.
std::optional<GlobalPoint> MutterEventPoster::pointerLocation() {
  return lastPointer_;
}

}  // namespace kestrune
