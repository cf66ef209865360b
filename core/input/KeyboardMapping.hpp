#pragma once

#include <cstdint>
#include <optional>

namespace kestrune::core {

// The keyboard vocabulary of remote input: the desktop key codes and modifier
// flags that the device sends, and the device-side HID translation.
namespace KeyboardMapping {

namespace KeyCode {
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t deleteKey = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t rightCommand = 54;
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t rightControl = 62;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;
}  // namespace KeyCode

namespace ModifierFlag {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
// Every modifier bit the host applies to an injected event.
inline constexpr std::uint64_t mask = capsLock | shift | control | option | command;
}  // namespace ModifierFlag

// Caps Lock carries this number both as HID usage and as key code.
inline constexpr std::int64_t capsLockUsage = 57;

// The key code of a HID keyboard usage, or none for a usage outside the table.
std::optional<std::uint16_t> macKeyCode(int hidUsage);
// Command and Control exchanged (left with left, right with right) when swap is on.
std::uint16_t swappedKeyCode(std::uint16_t keyCode, bool swap);
std::uint64_t swappedFlags(std::uint64_t flags, bool swap);

}  // namespace KeyboardMapping

}  // namespace kestrune::core
