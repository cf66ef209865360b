#pragma once

#include <filesystem>
#include <string>

namespace kestrune::test {

// The whole contents of a file, byte for byte; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace kestrune::test
