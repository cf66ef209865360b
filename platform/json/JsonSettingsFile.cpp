#include "platform/json/JsonSettingsFile.hpp"

#include <cstdlib>
#include <variant>

#include "platform/AtomicFile.hpp"

namespace kestrune {

JsonSettingsFile::JsonSettingsFile(std::filesystem::path path) : path_(std::move(path)) {
  const auto read = AtomicFile::read(path_, maximumBytes);
  if (const auto* text = std::get_if<std::string>(&read)) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) values_ = std::move(parsed);
  }
}

std::optional<std::filesystem::path> JsonSettingsFile::defaultPath() {
  return pathFor(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::optional<std::filesystem::path> JsonSettingsFile::pathFor(const char* configHome, const char* home) {
  // Relative values are ignored, as the base-directory rules say.
  if (configHome && configHome[0] == '/') return std::filesystem::path(configHome) / "kestrune" / fileName;
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "kestrune" / fileName;
  return std::nullopt;
}

bool JsonSettingsFile::hasValue(std::string_view key) const {
  const auto it = values_.find(key);
  return it != values_.end() && !it->is_null();
}

std::optional<bool> JsonSettingsFile::boolValue(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

void JsonSettingsFile::setBool(std::string_view key, bool value) {
  values_[std::string(key)] = value;
  // A failed write keeps the value for this run; the next change tries again.
  AtomicFile::write(path_, values_.dump(2) + "\n");
}

}  // namespace kestrune
