#include "platform/json/JsonSettingsFile.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "core/json/JsonObject.hpp"
#include "platform/AtomicFile.hpp"

namespace kestrune {

JsonSettingsFile::JsonSettingsFile(std::filesystem::path path, std::vector<std::string> knownKeys)
    : path_(std::move(path)), knownKeys_(knownKeys.begin(), knownKeys.end()) {
  load();
}

void JsonSettingsFile::load() {
  const auto read = AtomicFile::read(path_, maximumBytes);
  if (std::holds_alternative<AtomicFile::Missing>(read)) return;
  std::optional<nlohmann::json> parsed;
  if (const auto* text = std::get_if<std::string>(&read))
    parsed = core::parseJsonText(*text, maximumBytes, maximumDepth);
  if (!parsed || !parsed->is_object()) {
    // Overwriting it on the next change would lose whatever the owner had in
    // it without a word; keep it beside ours instead (replacing an older one).
    std::rename(path_.c_str(), setAsidePath().c_str());
    return;
  }
  for (const auto& [key, value] : parsed->items()) {
    if (!knownKeys_.contains(key)) continue;
    // A number is read the way a flag stored as a number always was.
    if (value.is_boolean()) {
      values_[key] = value.get<bool>();
    } else if (value.is_number()) {
      values_[key] = value.get<double>() != 0;
    }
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
  return values_.find(key) != values_.end();
}

std::optional<bool> JsonSettingsFile::boolValue(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string JsonSettingsFile::encoded() const {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values_) object[key] = value;
  return core::writeJsonText(object);
}

void JsonSettingsFile::setBool(std::string_view key, bool value) {
  // A setting this program does not know would not be read back.
  if (!knownKeys_.contains(key)) return;
  values_[std::string(key)] = value;
  // Never write what the next start would refuse to read. A failed write
  // keeps the value for this run; the next change tries again.
  const auto text = encoded();
  if (text.size() > maximumBytes) return;
  AtomicFile::write(path_, text);
}

}  // namespace kestrune
