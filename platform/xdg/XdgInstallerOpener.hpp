#pragma once

#include <chrono>
#include <filesystem>

#include "platform/InstallerOpening.hpp"

namespace kestrune {

// Opens an installer with `xdg-open`, which gives a Debian package to the
// desktop's package installer. The program is run from its system location
// only, with the file as its single argument (no shell).
class XdgInstallerOpener final : public InstallerOpening {
 public:
  explicit XdgInstallerOpener(std::filesystem::path program = "/usr/bin/xdg-open",
                              std::chrono::milliseconds wait = std::chrono::seconds(3));
  // True when xdg-open reported success, or still runs after the wait (it
  // then belongs to the desktop's handler and is reaped in the background).
  bool open(const std::filesystem::path& installer) override;

 private:
  std::filesystem::path program_;
  std::chrono::milliseconds wait_;
};

}  // namespace kestrune
