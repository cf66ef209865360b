/*
 * Translates HID keyboard usages to desktop key codes through a fixed table, and exchanges Command
 * with Control in key codes and modifier flags. The two swaps are separate functions, so a caller
 * must pass both the same swap setting to keep an event's key and flags in agreement.
 */
#include "core/input/KeyboardMapping.hpp"

#include <array>
#include <unordered_map>
#include <utility>

namespace kestrune::core::KeyboardMapping {

namespace {

// Each pair is a HID usage, then its key code. The size must match the number of rows: with too
// few rows the rest would be filled with {0, 0}, and usage 0 would then map to the key code of the
// letter A.
constexpr std::array<std::pair<int, std::uint16_t>, 85> hidEntries{{
    // Letters A..Z
    {4, 0},
    {5, 11},
    {6, 8},
    {7, 2},
    {8, 14},
    {9, 3},
    {10, 5},
    {11, 4},
    {12, 34},
    {13, 38},
    {14, 40},
    {15, 37},
    {16, 46},
    {17, 45},
    {18, 31},
    {19, 35},
    {20, 12},
    {21, 15},
    {22, 1},
    {23, 17},
    {24, 32},
    {25, 9},
    {26, 13},
    {27, 7},
    {28, 16},
    {29, 6},
    // Digits 1..9, 0
    {30, 18},
    {31, 19},
    {32, 20},
    {33, 21},
    {34, 23},
    {35, 22},
    {36, 26},
    {37, 28},
    {38, 25},
    {39, 29},
    // Return, Escape, Backspace, Tab, Space, Caps Lock
    {40, 36},
    {41, 53},
    {42, 51},
    {43, 48},
    {44, 49},
    {57, 57},
    // Punctuation
    {45, 27},
    {46, 24},
    {47, 33},
    {48, 30},
    {49, 42},
    {51, 41},
    {52, 39},
    {53, 50},
    {54, 43},
    {55, 47},
    {56, 44},
    // F1..F12
    {58, 122},
    {59, 120},
    {60, 99},
    {61, 118},
    {62, 96},
    {63, 97},
    {64, 98},
    {65, 100},
    {66, 101},
    {67, 109},
    {68, 103},
    {69, 111},
    // Arrows
    {79, 124},
    {80, 123},
    {81, 125},
    {82, 126},
    // F13..F20
    {104, 105},
    {105, 107},
    {106, 113},
    {107, 106},
    {108, 64},
    {109, 79},
    {110, 80},
    {111, 90},
    // Modifiers
    {224, 59},
    {225, 56},
    {226, 58},
    {227, 55},
    {228, 62},
    {229, 60},
    {230, 61},
    {231, 54},
}};

// Built on first use; the language guarantees one build even under concurrent callers.
const std::unordered_map<int, std::uint16_t>& hidTable() {
  static const std::unordered_map<int, std::uint16_t> table = [] {
    std::unordered_map<int, std::uint16_t> map;
    map.reserve(hidEntries.size());
    // emplace keeps the first entry for a usage, so a repeated row would be ignored silently.
    for (const auto& [usage, code] : hidEntries) map.emplace(usage, code);
    return map;
  }();
  return table;
}

}  // namespace

std::optional<std::uint16_t> macKeyCode(int hidUsage) {
  const auto& table = hidTable();
  const auto it = table.find(hidUsage);
  // Key code 0 is a real key, so a missing usage is reported as no value instead of zero.
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::uint16_t swappedKeyCode(std::uint16_t keyCode, bool swap) {
  if (!swap) return keyCode;
  switch (keyCode) {
    case KeyCode::command:
      return KeyCode::control;
    case KeyCode::control:
      return KeyCode::command;
    case KeyCode::rightCommand:
      return KeyCode::rightControl;
    case KeyCode::rightControl:
      return KeyCode::rightCommand;
    default:
      return keyCode;
  }
}

std::uint64_t swappedFlags(std::uint64_t flags, bool swap) {
  if (!swap) return flags;
  const bool control = flags & ModifierFlag::control;
  const bool command = flags & ModifierFlag::command;
  // Both bits are read before they are cleared, so each can be set from the other's old state.
  // Shift with Control, 0x60000, becomes Shift with Command, 0x120000; with both or neither set,
  // the flags stay as they were.
  std::uint64_t out = flags & ~(ModifierFlag::control | ModifierFlag::command);
  if (control) out |= ModifierFlag::command;
  if (command) out |= ModifierFlag::control;
  return out;
}

}  // namespace kestrune::core::KeyboardMapping
