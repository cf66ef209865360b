#pragma once

#include <optional>
#include <string>

namespace kestrune::core {

// Orders a device's session-option requests by identifier; the host never uses it.
struct SessionOptionOrder {
  std::optional<std::string> latestRequestID;

  // Makes a new request identifier, remembers it and returns it; none when the
  // random generator fails.
  std::optional<std::string> beginRequest();

  static bool accepts(bool first, bool second, const std::optional<std::string>& requestID,
                      const std::optional<std::string>& latestRequestID);
};

}  // namespace kestrune::core
