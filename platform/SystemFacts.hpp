#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

// What this computer tells about itself: the raw values behind the short
// description devices show of the host. Each value is absent when the system
// cannot give it.
class SystemFacts {
 public:
  virtual ~SystemFacts() = default;

  virtual std::optional<std::uint64_t> physicalMemoryBytes() const = 0;
  // The total size of the file system that holds the root directory.
  virtual std::optional<std::uint64_t> rootFileSystemCapacityBytes() const = 0;
  // The operating system's identification file (os-release format), whole.
  virtual std::optional<std::string> operatingSystemRelease() const = 0;
};

}  // namespace kestrune
