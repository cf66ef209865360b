#pragma once

#include <optional>
#include <string>

namespace kestrune {

// Whether the application opens when the owner logs in.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool isEnabled() const = 0;
  // None when the change took effect, else the system's description of why
  // it did not, shown to the owner as it is.
  virtual std::optional<std::string> setEnabled(bool enabled) = 0;
};

}  // namespace kestrune
