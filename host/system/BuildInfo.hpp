#pragma once

#include <cstdint>
#include <string_view>

namespace kestrune {

// The version the host reports about itself (the short version string of its bundle).
std::string_view hostVersion();
// The build number of this release; 0 when the build gave none that is a number.
std::int64_t hostBuild();

}  // namespace kestrune
