#pragma once

#include <filesystem>

namespace kestrune {

// Hands a downloaded installer to the desktop, which opens it with its
// package installer. True when the desktop took it.
class InstallerOpening {
 public:
  virtual ~InstallerOpening() = default;
  virtual bool open(const std::filesystem::path& installer) = 0;
};

}  // namespace kestrune
