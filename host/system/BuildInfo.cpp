/*
 * Reports the version and build number that are compiled in as macros.
 */
#include "host/system/BuildInfo.hpp"

#include <charconv>
#include <string>

namespace kestrune {

std::string_view hostVersion() {
  return KESTRUNE_VERSION;
}

std::int64_t hostBuild() {
  const std::string_view text = KESTRUNE_BUILD;
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12b" gives 0, not 12.
  return result.ec == std::errc() && result.ptr == text.data() + text.size() ? value : 0;
}

}  // namespace kestrune
