#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/LoginItem.hpp"

namespace kestrune {

// Opening at login through an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<application id>.desktop).
class XdgAutostartLoginItem final : public LoginItem {
 public:
  static constexpr std::size_t maximumEntryBytes = 64 * 1024;

  XdgAutostartLoginItem(std::filesystem::path entry, std::string displayName,
                        std::vector<std::string> command);

  // The autostart folder by the base-directory rules; none without an
  // absolute XDG_CONFIG_HOME or HOME.
  static std::optional<std::filesystem::path> autostartDirectory(const char* configHome, const char* home);

  // Enabled when the entry exists and is neither hidden nor switched off.
  bool isEnabled() const override;
  std::optional<std::string> setEnabled(bool enabled) override;

  // The entry's text; each argument quoted as desktop entries require.
  std::string entryText() const;
  static std::string execArgument(const std::string& argument);

  const std::filesystem::path& entryPath() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::string displayName_;
  std::vector<std::string> command_;
};

}  // namespace kestrune
