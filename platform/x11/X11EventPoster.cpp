/*
 * Turns mouse, scroll, key and text input into XTEST events on one X connection. The four posting
 * methods return at once unless the constructor found XTEST. Mouse, scroll and key events are
 * wrapped: the modifiers that are missing are pressed, the event is sent, and exactly those
 * modifiers are undone before the flush. Text takes another route: its characters are bound to key
 * codes that carry no keysym, typed from there, and unbound later by a timer or by the destructor.
 * The bindings held at any moment are in typedKeys_.
 */
#include "platform/x11/X11EventPoster.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>

#include "core/input/KeyboardMapping.hpp"
#include "platform/x11/MacKeyCodeKeysyms.hpp"
#include "platform/x11/X11OwnEventTest.hpp"

namespace kestrune {

namespace {

namespace Flag = core::KeyboardMapping::ModifierFlag;

struct ModifierKey {
  std::uint64_t flag;
  KeySym keysym;
};
// Modifiers are pressed in this order and released in reverse. Caps Lock is not listed because it
// is a lock that has to be tapped, not held; pressModifiers handles it apart.
constexpr ModifierKey modifierKeys[] = {
    {Flag::shift, XK_Shift_L},
    {Flag::control, XK_Control_L},
    {Flag::option, XK_Alt_L},
    {Flag::command, XK_Super_L},
};

// The keysym that types one code point: Latin-1 keysyms equal their code
// points, everything else uses the Unicode keysym range.
std::optional<KeySym> keysymForCodePoint(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  // Control characters other than those above have no key to type them, so they are dropped: 0x1B
  // and 0x85 give nullopt.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
  if (cp <= 0xFF) return static_cast<KeySym>(cp);
  // The euro sign U+20AC becomes keysym 0x010020AC, whereas U+00E9 was returned above as plain
  // 0xE9.
  return static_cast<KeySym>(0x01000000 | cp);
}

// Joins surrogate pairs and drops lone surrogates, which stand for no character. For D83D DE00 the
// sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra increment skips the low half.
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

X11EventPoster::X11EventPoster(core::MainQueue& mainQueue, const std::string& displayName)
    : mainQueue_(mainQueue), connection_(displayName) {
  if (!connection_.isOpen()) return;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  xtest_ = XTestQueryExtension(connection_.get(), &eventBase, &errorBase, &major, &minor) == True;
  // Our own events must not wait behind a client that grabbed the server.
  if (xtest_) XTestGrabControl(connection_.get(), True);
  if (xtest_) sourceDevices_ = X11OwnEventTest(connection_.get()).devices();
}

// The key map belongs to the server and outlives this connection, so bindings still in place are
// removed before the connection closes.
X11EventPoster::~X11EventPoster() {
  if (connection_.isOpen()) restoreTypedKeys();
}

// Presses the wanted modifiers that are not yet in effect and returns their key codes for
// releaseModifiers. The flags in suppliedByKey are left out because the key being posted is that
// modifier itself: pressing and releasing Shift around a Shift press would leave Shift up.
std::vector<KeyCode> X11EventPoster::pressModifiers(std::uint64_t flags, std::uint64_t suppliedByKey) {
  std::vector<KeyCode> pressed;
  flags &= ~suppliedByKey;
  if ((flags & Flag::mask) == 0) return pressed;
  Display* display = connection_.get();
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return pressed;
  for (const auto& modifier : modifierKeys) {
    if (!(flags & modifier.flag)) continue;
    const unsigned int mask = XkbKeysymToModifiers(display, modifier.keysym);
    const KeyCode code = XKeysymToKeycode(display, modifier.keysym);
    // A modifier already in effect is neither pressed nor recorded, so the later release cannot
    // lift a key the user is holding. One without a modifier bit or key code on this layout is
    // skipped.
    if (mask == 0 || code == 0 || (state.mods & mask) == mask) continue;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    pressed.push_back(code);
  }
  // Caps Lock is tapped only when the lock is off, since a tap toggles it and would otherwise
  // switch it off. The recorded code tells releaseModifiers to tap again.
  if ((flags & Flag::capsLock) && !(state.locked_mods & LockMask)) {
    const KeyCode code = XKeysymToKeycode(display, XK_Caps_Lock);
    if (code != 0) {
      XTestFakeKeyEvent(display, code, True, CurrentTime);
      XTestFakeKeyEvent(display, code, False, CurrentTime);
      pressed.push_back(code);
    }
  }
  return pressed;
}

void X11EventPoster::releaseModifiers(const std::vector<KeyCode>& pressed) {
  Display* display = connection_.get();
  const KeyCode capsLock = XKeysymToKeycode(display, XK_Caps_Lock);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    if (*it == capsLock) {
      // A lock is undone by a second tap.
      XTestFakeKeyEvent(display, *it, True, CurrentTime);
    }
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  }
}

void X11EventPoster::postMouse(MouseEventType type, GlobalPoint at, std::uint64_t flags,
                               const std::optional<TabletFields>&) {
  if (!xtest_) return;
  Display* display = connection_.get();
  const auto modifiers = pressModifiers(flags, 0);
  // The pointer moves before any button event, so the press or release lands at the given point.
  // Screen -1 means the screen the pointer is on, and coordinates are rounded to the nearest
  // pixel.
  XTestFakeMotionEvent(display, -1, static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)),
                       CurrentTime);
  switch (type) {
    case MouseEventType::leftDown:
      XTestFakeButtonEvent(display, Button1, True, CurrentTime);
      break;
    case MouseEventType::leftUp:
      XTestFakeButtonEvent(display, Button1, False, CurrentTime);
      break;
    case MouseEventType::rightDown:
      XTestFakeButtonEvent(display, Button3, True, CurrentTime);
      break;
    case MouseEventType::rightUp:
      XTestFakeButtonEvent(display, Button3, False, CurrentTime);
      break;
    // The motion event above is all that a move or drag needs; during a drag the button is still
    // down from the earlier leftDown.
    case MouseEventType::moved:
    case MouseEventType::leftDragged:
      break;
  }
  releaseModifiers(modifiers);
  XFlush(display);
}

// X has no wheel events in the core protocol: one wheel step is a press and release of a button. A
// count of zero sends nothing, so the button chosen for an unmoved axis does not matter.
void X11EventPoster::clickButton(unsigned int button, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    XTestFakeButtonEvent(connection_.get(), button, True, CurrentTime);
    XTestFakeButtonEvent(connection_.get(), button, False, CurrentTime);
  }
}

void X11EventPoster::postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) {
  if (!xtest_) return;
  const auto clicks = wheel_.add(wheel1, wheel2);
  if (clicks.vertical == 0 && clicks.horizontal == 0) return;
  const auto modifiers = pressModifiers(flags, 0);
  // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
  clickButton(clicks.vertical > 0 ? 4 : 5, std::abs(clicks.vertical));
  clickButton(clicks.horizontal > 0 ? 6 : 7, std::abs(clicks.horizontal));
  releaseModifiers(modifiers);
  XFlush(connection_.get());
}

// Modifiers are held only around this one event, so a key's press and its release each bring their
// own. Absent flags press none, and a key without a keysym or without a key code on the current
// layout is ignored.
void X11EventPoster::postKey(std::uint16_t keyCode, bool isDown, std::optional<std::uint64_t> flags) {
  if (!xtest_) return;
  const auto keysym = keysymForMacKeyCode(keyCode);
  if (!keysym) return;
  Display* display = connection_.get();
  const KeyCode code = XKeysymToKeycode(display, *keysym);
  if (code == 0) return;
  const auto modifiers = pressModifiers(flags.value_or(0), modifierFlagOfMacKeyCode(keyCode));
  XTestFakeKeyEvent(display, code, isDown ? True : False, CurrentTime);
  releaseModifiers(modifiers);
  XFlush(display);
}

// Finds the key codes whose every level is empty. The map is read anew each time, so a code bound
// by an earlier call no longer counts as spare, and one that restoreTypedKeys cleared does again.
std::vector<KeyCode> X11EventPoster::spareKeyCodes() {
  Display* display = connection_.get();
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  std::vector<KeyCode> spare;
  if (!map) return spare;
  for (int code = minCode; code <= maxCode; ++code) {
    // The map holds perCode keysyms for each code in turn: with minCode 8 and perCode 7, code 10
    // starts at index 14.
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - minCode) * perCode;
    if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; })) {
      spare.push_back(static_cast<KeyCode>(code));
    }
  }
  XFree(map);
  return spare;
}

// Returns a key code that types the keysym, binding one if needed. A repeated character reuses its
// code and has its lastUse renewed, so it is the last to be given up. With neither a spare code
// nor a binding to reuse the result is nullopt, and postText leaves the character out.
std::optional<KeyCode> X11EventPoster::keyCodeForCharacter(KeySym keysym) {
  ++useCounter_;
  if (const auto it = typedKeys_.find(keysym); it != typedKeys_.end()) {
    it->second.lastUse = useCounter_;
    return it->second.keyCode;
  }
  Display* display = connection_.get();
  KeyCode code = 0;
  const auto spare = spareKeyCodes();
  if (!spare.empty()) {
    code = spare.front();
  } else if (!typedKeys_.empty()) {
    // Every spare key code holds a character already: reuse the one typed
    // longest ago, which a client has most likely read by now.
    const auto oldest =
        std::min_element(typedKeys_.begin(), typedKeys_.end(),
                         [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    code = oldest->second.keyCode;
    typedKeys_.erase(oldest);
  } else {
    return std::nullopt;
  }
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  int perCode = 0;
  // This call is made only for perCode, the number of keysyms per code, which sizes the new entry;
  // the keysyms themselves are freed unread.
  KeySym* current = XGetKeyboardMapping(display, code, 1, &perCode);
  if (current) XFree(current);
  perCode = std::max(perCode, 1);
  // The same keysym on every level and group: neither Shift nor the active
  // layout group may change the typed character.
  std::vector<KeySym> syms(static_cast<std::size_t>(perCode), keysym);
  XChangeKeyboardMapping(display, code, perCode, syms.data(), 1);
  typedKeys_[keysym] = TypedKey{code, useCounter_};
  return code;
}

void X11EventPoster::postText(std::u16string_view text) {
  if (!xtest_) return;
  Display* display = connection_.get();
  std::vector<KeyCode> codes;
  for (const char32_t cp : codePoints(text)) {
    const auto keysym = keysymForCodePoint(cp);
    if (!keysym) continue;
    if (const auto code = keyCodeForCharacter(*keysym)) codes.push_back(*code);
  }
  // Every character of the run has its key code before any is typed.
  XSync(display, False);
  for (const KeyCode code : codes) {
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  XFlush(display);
  // Clients look up the keysym when they handle the event, not when it is sent, so the bindings
  // stay for mappingHoldTime after typing. Clearing them at once could leave a slow client with no
  // character.
  restoreTimer_ = core::ScopedTimer(mainQueue_.postAfter(mappingHoldTime, [this] { restoreTypedKeys(); }));
}

void X11EventPoster::restoreTypedKeys() {
  if (typedKeys_.empty()) return;
  Display* display = connection_.get();
  for (const auto& [keysym, typed] : typedKeys_) {
    int perCode = 0;
    KeySym* current = XGetKeyboardMapping(display, typed.keyCode, 1, &perCode);
    if (current) XFree(current);
    // Overwriting every level with NoSymbol makes the code spare again for spareKeyCodes.
    std::vector<KeySym> none(static_cast<std::size_t>(std::max(perCode, 1)), NoSymbol);
    XChangeKeyboardMapping(display, typed.keyCode, static_cast<int>(none.size()), none.data(), 1);
  }
  typedKeys_.clear();
  XFlush(display);
}

// Needs an open connection but not XTEST. The query fails when the pointer is on another X screen
// than this root window, which gives nullopt.
std::optional<GlobalPoint> X11EventPoster::pointerLocation() {
  if (!connection_.isOpen()) return std::nullopt;
  Display* display = connection_.get();
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY,
                     &mask)) {
    return std::nullopt;
  }
  return GlobalPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

}  // namespace kestrune
