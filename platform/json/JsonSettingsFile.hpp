#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/SettingsStore.hpp"

namespace kestrune {

// The owner's settings as one compact JSON object in a file, rewritten
// atomically on every change. Only the settings this program knows, as
// booleans, are read and written: anything else in the file is dropped on the
// next write, so the file cannot grow past what the reader accepts. A file
// that is present but cannot be used (too large, not JSON, not an object,
// not a regular file) is moved aside as "settings.json.bad" for the owner to
// look at, and the host starts with the defaults.
class JsonSettingsFile final : public SettingsStore {
 public:
  static constexpr std::size_t maximumBytes = 64 * 1024;
  // Settings are a flat object; anything nested deeper is not ours.
  static constexpr int maximumDepth = 4;
  static constexpr const char* fileName = "settings.json";
  static constexpr const char* setAsideSuffix = ".bad";

  JsonSettingsFile(std::filesystem::path path, std::vector<std::string> knownKeys);

  // $XDG_CONFIG_HOME/kestrune/settings.json, else ~/.config/kestrune/settings.json.
  static std::optional<std::filesystem::path> defaultPath();
  static std::optional<std::filesystem::path> pathFor(const char* configHome, const char* home);

  bool hasValue(std::string_view key) const override;
  std::optional<bool> boolValue(std::string_view key) const override;
  void setBool(std::string_view key, bool value) override;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path setAsidePath() const { return path_.string() + setAsideSuffix; }
  // The file's text for the current values.
  std::string encoded() const;

 private:
  void load();

  std::filesystem::path path_;
  std::set<std::string, std::less<>> knownKeys_;
  std::map<std::string, bool, std::less<>> values_;
};

}  // namespace kestrune
