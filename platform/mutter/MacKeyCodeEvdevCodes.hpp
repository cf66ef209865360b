#pragma once

#include <cstdint>
#include <optional>

namespace kestrune {

// The Linux input event code of the PC key at a remote key code's place, or
// none for a code with no key on a PC keyboard.
std::optional<std::uint32_t> evdevCodeForMacKeyCode(std::uint16_t keyCode);

// The key and Shift state that type an ASCII character on a US layout, or none.
struct TypedKeyCode {
  std::uint32_t code = 0;
  bool shifted = false;
};
std::optional<TypedKeyCode> evdevCodeForAscii(char32_t character);

}  // namespace kestrune
