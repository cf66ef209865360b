#pragma once

#include <optional>
#include <string>

#include "platform/SleepInhibiting.hpp"

namespace kestrune {

// Keeps the X screen from blanking and powering down for idleness on desktops
// without a screen-saver service: the MIT-SCREEN-SAVER extension's suspend,
// which the X server applies to its screen saver and to the DPMS timers alike
// for as long as the suspending connection asks for it (and lifts by itself
// when that connection goes).
class X11ScreenSaverInhibitor final : public SleepInhibiting {
 public:
  // `displayName` empty: $DISPLAY.
  explicit X11ScreenSaverInhibitor(std::string displayName = {});

  // None without an X server or without the extension (version 1.1 or later).
  std::unique_ptr<Token> begin(const std::string& reason) override;

  // Whether the display's screen saver is showing now; none without the
  // extension. For checking the desktop, as a person would see it.
  static std::optional<bool> screenSaverActive(const std::string& displayName);

 private:
  std::string displayName_;
};

}  // namespace kestrune
