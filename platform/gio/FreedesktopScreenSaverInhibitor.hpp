#pragma once

#include <string>

#include "platform/SleepInhibiting.hpp"

namespace kestrune {

// Keeps the session's screen from blanking and locking for idleness through
// the desktop's org.freedesktop.ScreenSaver service on the session bus. The
// inhibition is held by a cookie on a connection of its own and given back
// with UnInhibit when the token goes.
class FreedesktopScreenSaverInhibitor final : public SleepInhibiting {
 public:
  static constexpr const char* serviceName = "org.freedesktop.ScreenSaver";
  static constexpr const char* objectPath = "/org/freedesktop/ScreenSaver";

  // `busAddress` empty: the session bus.
  explicit FreedesktopScreenSaverInhibitor(std::string applicationName, std::string busAddress = {});

  // None when there is no session bus or no screen-saver service on it.
  std::unique_ptr<Token> begin(const std::string& reason) override;

 private:
  std::string applicationName_;
  std::string busAddress_;
};

}  // namespace kestrune
