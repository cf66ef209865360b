/*
 * Switches opening at login on by writing a desktop entry and off by deleting it, so the file
 * itself is the only state. Reading the state parses that file again, which also picks up changes
 * made by other programs. The entry's text is built from the display name and the command, each
 * argument being escaped for both the Exec quoting and the key-file layer beneath it.
 */
#include "platform/xdg/XdgAutostartLoginItem.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/base/KeyValueText.hpp"
#include "platform/AtomicFile.hpp"

namespace kestrune {

namespace {}  // namespace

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
  for (const auto& entry : core::keyValueEntries(*contents)) {
    if (entry.section != "Desktop Entry") continue;
    // One matching line anywhere in the section is enough to switch the entry off, and only these
    // exact lower-case values count.
    if (entry.key == "Hidden" && entry.value == "true") return false;
    if (entry.key == "X-GNOME-Autostart-enabled" && entry.value == "false") return false;
  }
  return true;
}

std::optional<std::string> XdgAutostartLoginItem::setEnabled(bool enabled) {
  // Cleared first so that a write that fails without setting errno is reported as EIO, not with a
  // stale error. When switching off, a file that is already gone counts as success.
  errno = 0;
  if (enabled ? AtomicFile::write(entry_, entryText()) : (::unlink(entry_.c_str()) == 0 || errno == ENOENT))
    return std::nullopt;
  const int failure = errno != 0 ? errno : EIO;
  return std::system_category().message(failure) + ": " + entry_.string();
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
      // One backslash becomes four: the key-file layer halves them to two, and the quoting rule
      // reads those as one. A quote mark needs only two in front, so a"b is written as "a\\"b".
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
    // A line break would end the Name line and turn the rest into a key of its own.
    if (c == '\n' || c == '\r') continue;
    name += c;
  }
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace kestrune
