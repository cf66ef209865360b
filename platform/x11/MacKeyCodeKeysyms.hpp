#pragma once

#include <cstdint>
#include <optional>

namespace kestrune {

// X's KeySym, named here so that this header does not bring X's macros along.
using X11KeySym = unsigned long;

// The X keysym that a remote key code stands for, or none for a code with no
// key on a PC keyboard. The one table of key codes for the X11 poster.
std::optional<X11KeySym> keysymForMacKeyCode(std::uint16_t keyCode);

// The remote modifier flag that pressing this key code itself supplies, or 0.
std::uint64_t modifierFlagOfMacKeyCode(std::uint16_t keyCode);

}  // namespace kestrune
