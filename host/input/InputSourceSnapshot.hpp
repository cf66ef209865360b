#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// The selected keyboard input source as the device sees it.
struct InputSourceSnapshot {
  std::string id;
  bool isKorean = false;

  // Whether an input-source identifier names a Korean source: an input-method
  // engine or layout called korean, hangul or gureum in any case, or the XKB
  // layout "kr" (as "kr", "kr(variant)" or an "xkb:kr:..." engine).
  static bool isKoreanID(std::string_view id);
  static InputSourceSnapshot of(std::string id) {
    const bool korean = isKoreanID(id);
    return InputSourceSnapshot{std::move(id), korean};
  }

  friend bool operator==(const InputSourceSnapshot&, const InputSourceSnapshot&) = default;
};

}  // namespace kestrune
