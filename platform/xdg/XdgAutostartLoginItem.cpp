#include "platform/xdg/XdgAutostartLoginItem.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <variant>

#include "platform/AtomicFile.hpp"

namespace kestrune {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entry, std::string displayName,
                                             std::vector<std::string> command)
    : entry_(std::move(entry)), displayName_(std::move(displayName)), command_(std::move(command)) {}

std::optional<std::filesystem::path> XdgAutostartLoginItem::autostartDirectory(const char* configHome,
                                                                               const char* home) {
  // Relative values are ignored, as the base-directory rules say.
  if (configHome && configHome[0] == '/') return std::filesystem::path(configHome) / "autostart";
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

bool XdgAutostartLoginItem::isEnabled() const {
  const auto read = AtomicFile::read(entry_, maximumEntryBytes);
  const auto* contents = std::get_if<std::string>(&read);
  if (!contents) return false;
  std::string_view rest = *contents;
  bool inEntry = false;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with('[')) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = trimmed(line.substr(0, equals));
    const auto value = trimmed(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

bool XdgAutostartLoginItem::setEnabled(bool enabled) {
  if (enabled) return AtomicFile::write(entry_, entryText());
  if (::unlink(entry_.c_str()) == 0 || errno == ENOENT) return true;
  return false;
}

std::string XdgAutostartLoginItem::execArgument(const std::string& argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string escaped;
  bool quote = argument.empty();
  for (const char c : argument) {
    if (reserved.find(c) != std::string_view::npos) quote = true;
    // Inside quotes these four take a backslash; the key-file layer then
    // doubles every backslash once more.
    if (c == '\\') {
      escaped += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') escaped += "\\\\";
    // A literal percent sign is written twice: one alone starts a field code.
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::string XdgAutostartLoginItem::entryText() const {
  std::string exec;
  for (const auto& argument : command_) {
    if (!exec.empty()) exec += ' ';
    exec += execArgument(argument);
  }
  std::string name;
  for (const char c : displayName_) {
    if (c == '\n' || c == '\r') continue;
    name += c;
  }
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace kestrune
