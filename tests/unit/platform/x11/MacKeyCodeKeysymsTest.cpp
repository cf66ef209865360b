/*
 * Runs one table of Mac key codes through two lookups, the X11 keysym for a code and the modifier
 * flag it carries. Every row goes through both, so an ordinary key must also answer flag 0, and a
 * modifier must give its keysym and its flag together. Left and right Command differ in keysym but
 * share one flag, as do the two Control keys.
 */
#include "platform/x11/MacKeyCodeKeysyms.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "core/input/KeyboardMapping.hpp"

namespace kestrune {
namespace {

namespace Code = core::KeyboardMapping::KeyCode;
namespace Flag = core::KeyboardMapping::ModifierFlag;

TEST(MacKeyCodeKeysymsTest, NamedKeysMapToTheirPcKeysAndModifiersToTheirFlags) {
  struct Case {
    std::uint16_t code;
    std::optional<X11KeySym> keysym;
    std::uint64_t flag;
  };
  const Case cases[] = {
      {0, XK_a, 0},
      {12, XK_q, 0},
      {29, XK_0, 0},
      {Code::returnKey, XK_Return, 0},
      {Code::deleteKey, XK_BackSpace, 0},
      {117, XK_Delete, 0},
      {Code::escape, XK_Escape, 0},
      {Code::leftArrow, XK_Left, 0},
      {Code::upArrow, XK_Up, 0},
      {122, XK_F1, 0},
      {111, XK_F12, 0},
      {Code::command, XK_Super_L, Flag::command},
      {Code::rightCommand, XK_Super_R, Flag::command},
      {Code::control, XK_Control_L, Flag::control},
      {Code::rightControl, XK_Control_R, Flag::control},
      {56, XK_Shift_L, Flag::shift},
      {58, XK_Alt_L, Flag::option},
      {Code::capsLock, XK_Caps_Lock, Flag::capsLock},
      {52, std::nullopt, 0},
      {127, std::nullopt, 0},
      {128, std::nullopt, 0},
      {0xFFFF, std::nullopt, 0},
  };
  // Codes 52, 127, 128 and 0xFFFF must give no keysym and flag 0.
  for (const auto& c : cases) {
    EXPECT_EQ(keysymForMacKeyCode(c.code), c.keysym) << c.code;
    EXPECT_EQ(modifierFlagOfMacKeyCode(c.code), c.flag) << c.code;
  }
}

}  // namespace
}  // namespace kestrune
