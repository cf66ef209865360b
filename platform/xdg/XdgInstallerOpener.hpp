#pragma once

#include <chrono>
#include <filesystem>

#include "core/runtime/ThreadStarter.hpp"
#include "platform/InstallerOpening.hpp"

namespace kestrune {

// Opens an installer with `xdg-open`, which gives a Debian package to the
// desktop's package installer. The program is run from its system location
// only, with the file as its single argument (no shell).
class XdgInstallerOpener final : public InstallerOpening {
 public:
  explicit XdgInstallerOpener(std::filesystem::path program = "/usr/bin/xdg-open",
                              std::chrono::milliseconds wait = std::chrono::seconds(3),
                              core::ThreadStarter starter = {});
  // True when xdg-open reported success, or still runs after the wait (it
  // then belongs to the desktop's handler and is reaped in the background;
  // with no thread to be had for that, this call waits for it instead).
  bool open(const std::filesystem::path& installer) override;

 private:
  std::filesystem::path program_;
  std::chrono::milliseconds wait_;
  core::ThreadStarter starter_;
};

}  // namespace kestrune
