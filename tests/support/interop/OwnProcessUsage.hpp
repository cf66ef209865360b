#pragma once

// What this process holds of the system, read from /proc: a flood must leave
// both where it found them.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kestrune::test {

// Sockets this process holds.
inline std::size_t openSockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// Resident memory of this process, in KiB.
inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace kestrune::test
