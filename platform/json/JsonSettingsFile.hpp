#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/SettingsStore.hpp"

namespace kestrune {

// The owner's settings as one JSON object in a file, rewritten atomically on
// every change. A missing, oversized or unreadable file reads as empty; it is
// replaced on the next write rather than patched.
class JsonSettingsFile final : public SettingsStore {
 public:
  static constexpr std::size_t maximumBytes = 64 * 1024;
  static constexpr const char* fileName = "settings.json";

  explicit JsonSettingsFile(std::filesystem::path path);

  // $XDG_CONFIG_HOME/kestrune/settings.json, else ~/.config/kestrune/settings.json.
  static std::optional<std::filesystem::path> defaultPath();
  static std::optional<std::filesystem::path> pathFor(const char* configHome, const char* home);

  bool hasValue(std::string_view key) const override;
  std::optional<bool> boolValue(std::string_view key) const override;
  void setBool(std::string_view key, bool value) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace kestrune
