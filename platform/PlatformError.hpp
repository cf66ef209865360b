#pragma once

#include <string>

namespace kestrune {

// A failure of an OS service, carried as the service's own description.
struct PlatformError {
  std::string message;

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

}  // namespace kestrune
