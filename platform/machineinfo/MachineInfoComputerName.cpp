#include "platform/machineinfo/MachineInfoComputerName.hpp"

#include <limits.h>
#include <unistd.h>

#include <variant>

#include "core/base/KeyValueText.hpp"
#include "core/base/TextTrimming.hpp"
#include "core/base/Utf8Text.hpp"
#include "platform/AtomicFile.hpp"

namespace kestrune {

namespace {

std::string_view trimmed(std::string_view text) {
  return core::trimWhitespaceAndNewlines(text);
}

// One shell word as systemd writes it: "double quoted" with backslash
// escapes, 'single quoted', or bare with backslash escapes.
std::optional<std::string> unquoted(std::string_view value) {
  std::string result;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        result += c;
      }
    } else if (c == '\\' && quote != '\'') {
      if (++i == value.size()) return std::nullopt;
      result += value[i];
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        result += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ' || c == '\t') {
      // A second word: not a value systemd writes.
      if (!trimmed(value.substr(i)).empty() && trimmed(value.substr(i)).front() != '#') return std::nullopt;
      break;
    } else {
      result += c;
    }
  }
  if (quote != 0) return std::nullopt;
  return result;
}

}  // namespace

std::optional<std::string> MachineInfoComputerName::prettyHostname(std::string_view contents) {
  std::optional<std::string> found;
  for (const auto& entry : core::keyValueEntries(contents)) {
    if (entry.key != "PRETTY_HOSTNAME") continue;
    if (entry.value.size() > maximumValueBytes) {
      found.reset();
      continue;
    }
    // The last assignment wins, as when the file is sourced.
    found = unquoted(entry.value);
  }
  if (found && trimmed(*found).empty()) return std::nullopt;
  return found;
}

std::optional<std::string> MachineInfoComputerName::current() const {
  const auto read = AtomicFile::read(machineInfo_, maximumFileBytes);
  // Both names are bytes in no promised encoding: whoever shows or sends
  // them gets text, with what is not UTF-8 replaced.
  if (const auto* contents = std::get_if<std::string>(&read)) {
    if (auto pretty = prettyHostname(*contents)) return core::lossyUtf8(*pretty);
  }
  // Room for the longest name the kernel keeps and its terminator: glibc
  // refuses a buffer that cannot take both rather than cut the name.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0 || name[0] == '\0') return std::nullopt;
  return core::lossyUtf8(name);
}

}  // namespace kestrune
