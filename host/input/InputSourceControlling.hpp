#pragma once

#include <functional>
#include <optional>

#include "host/input/InputSourceSnapshot.hpp"

namespace kestrune {

// Shows and switches the desktop's keyboard input source between Korean and
// English for the device. Main thread only.
class InputSourceControlling {
 public:
  using ChangeHandler = std::function<void(const InputSourceSnapshot&)>;

  virtual ~InputSourceControlling() = default;

  virtual std::optional<InputSourceSnapshot> current() = 0;
  // Switches Korean to English or the other way; the state after the switch.
  virtual std::optional<InputSourceSnapshot> toggle() = 0;
  virtual void startObserving() = 0;
  virtual void stopObserving() = 0;
  virtual void setOnChange(ChangeHandler handler) = 0;
};

}  // namespace kestrune
