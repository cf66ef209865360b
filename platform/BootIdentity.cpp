/*
 * Reads the boot id from procfs and lets it through only in the 8-4-4-4-12 hex form, so a caller
 * gets a well-formed id or nothing.
 */
#include "platform/BootIdentity.hpp"

#include <cctype>
#include <fstream>

namespace kestrune {

std::optional<std::string> BootIdentity::current() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  if (!file) return std::nullopt;
  char text[64] = {};
  file.read(text, sizeof text - 1);
  // gcount() passes on only the bytes read, so the buffer's zero filling never reaches parse().
  return parse(std::string(text, static_cast<std::size_t>(file.gcount())));
}

std::optional<std::string> BootIdentity::parse(const std::string& text) {
  std::string id = text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return std::nullopt;
  }
  return id;
}

}  // namespace kestrune
