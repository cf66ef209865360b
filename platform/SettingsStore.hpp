#pragma once

#include <optional>
#include <string_view>

namespace kestrune {

// The owner's small persistent settings, by dotted versioned key.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // True when anything at all is stored under the key.
  virtual bool hasValue(std::string_view key) const = 0;
  // The stored value read as a flag: booleans as they are, numbers as non-zero,
  // anything else false; none when nothing is stored.
  virtual std::optional<bool> boolValue(std::string_view key) const = 0;
  virtual void setBool(std::string_view key, bool value) = 0;
};

}  // namespace kestrune
