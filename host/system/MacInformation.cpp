/*
 * Builds the description of this computer from os-release text and the system facts. systemVersion
 * composes the system's name and padded version, current adds the name, memory and disk size and
 * checks the result, and provider wraps current so that the values are read afresh on each call.
 */
#include "host/system/MacInformation.hpp"

#include "core/base/KeyValueText.hpp"
#include "core/base/TextTrimming.hpp"
#include "core/base/Utf8Text.hpp"

namespace kestrune::MacInformation {

namespace {

std::string_view trimmed(std::string_view text) {
  return core::trimWhitespaceAndNewlines(text);
}

// One os-release value: unquoted, or in double or single quotes with
// backslash escapes inside double quotes.
std::string unquoted(std::string_view value) {
  value = trimmed(value);
  // The size check keeps a lone quote character from serving as both its opening and closing
  // quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A backslash at
      // the very end has nothing to escape and is kept.
      if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

std::optional<std::string> field(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& entry : core::keyValueEntries(text)) {
    if (entry.key == key) found = unquoted(entry.value);  // the last assignment wins, as in a shell
  }
  return found;
}

// "12" → "12.0.0", "22.04" → "22.04.0"; the numbers keep the digits the
// system writes. A version that does not start with a number stays as it is.
std::string paddedVersion(const std::string& version) {
  std::size_t numbers = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    const auto piece = std::string_view(version).substr(start, dot == std::string::npos ? dot : dot - start);
    // An empty piece, as in "12." or "12..1", also returns the version untouched, just as "12-rc"
    // does.
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return version;
    ++numbers;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string out = version;
  for (; numbers < 3; ++numbers) out += ".0";
  return out;
}

}  // namespace

std::optional<std::string> systemVersion(std::string_view osRelease) {
  if (!core::isWellFormedUtf8(osRelease)) return std::nullopt;
  std::string name = field(osRelease, "NAME").value_or("Linux");
  // Trimmed again because spaces inside the quotes survive unquoted; a name of spaces only then
  // becomes "Linux".
  name = std::string(trimmed(name));
  if (name.empty()) name = "Linux";
  const auto version = field(osRelease, "VERSION_ID");
  const std::string versionText = version ? std::string(trimmed(*version)) : std::string();
  if (versionText.empty()) return name;
  return name + " " + paddedVersion(versionText);
}

std::optional<core::CachedMacInfo> current(const std::optional<std::string>& computerName,
                                           const SystemFacts& facts) {
  core::CachedMacInfo info;
  // A name is shown on the device and sent as JSON: text, within its bound.
  if (computerName) {
    // The repair comes before the cut so that utf8Prefix works on valid text. The result is copied
    // into deviceName because the trimmed view points into this local.
    const auto name = core::lossyUtf8(*computerName);
    info.deviceName =
        std::string(core::utf8Prefix(trimmed(name), core::CachedMacInfo::maximumDeviceNameBytes));
  }
  const auto release = facts.operatingSystemRelease();
  // A missing os-release is treated as empty text and so does not by itself rule out a
  // description, unlike missing memory or capacity.
  const auto version = systemVersion(release.value_or(std::string()));
  const auto memory = facts.physicalMemoryBytes();
  const auto capacity = facts.rootFileSystemCapacityBytes();
  if (!version || !memory || !capacity || *capacity < 1) return std::nullopt;
  info.systemVersion = *version;
  info.memoryBytes = *memory;
  info.startupCapacityBytes = *capacity;
  if (!info.isValid()) return std::nullopt;
  return info;
}

std::function<std::optional<core::CachedMacInfo>()> provider(
    std::function<std::optional<std::string>()> computerName, std::shared_ptr<SystemFacts> facts) {
  return [computerName = std::move(computerName), facts = std::move(facts)]() {
    // Without facts there is nothing to read, so the answer is none; a missing computerName
    // function only leaves the name out.
    if (!facts) return std::optional<core::CachedMacInfo>();
    return current(computerName ? computerName() : std::nullopt, *facts);
  };
}

}  // namespace kestrune::MacInformation
