#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune {

// A system configuration file that only the administrator can have written:
// read only when the file is a regular file (not a link) and the file and
// every folder above it belong to root and are writable by nobody else.
namespace RootOwnedConfigFile {

std::optional<std::string> read(const std::filesystem::path& path, std::size_t maximumBytes = 16 * 1024);

}  // namespace RootOwnedConfigFile

}  // namespace kestrune
