#pragma once

#include <filesystem>

#include "platform/SystemFacts.hpp"

namespace kestrune {

// The facts from sysconf, statvfs and the os-release file.
class PosixSystemFacts final : public SystemFacts {
 public:
  // The identification file is read at most this long; a longer one is not trusted.
  static constexpr std::size_t maximumReleaseBytes = 64 * 1024;

  // The paths are those the system uses; tests point them elsewhere.
  explicit PosixSystemFacts(std::filesystem::path root = "/",
                            std::filesystem::path releaseFile = "/etc/os-release",
                            std::filesystem::path fallbackReleaseFile = "/usr/lib/os-release");

  std::optional<std::uint64_t> physicalMemoryBytes() const override;
  std::optional<std::uint64_t> rootFileSystemCapacityBytes() const override;
  std::optional<std::string> operatingSystemRelease() const override;

 private:
  std::filesystem::path root_;
  std::filesystem::path releaseFile_;
  std::filesystem::path fallbackReleaseFile_;
};

}  // namespace kestrune
