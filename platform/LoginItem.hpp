#pragma once

namespace kestrune {

// Whether the application opens when the owner logs in.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool isEnabled() const = 0;
  // True when the change took effect.
  virtual bool setEnabled(bool enabled) = 0;
};

}  // namespace kestrune
