#pragma once

#include <string_view>

namespace kestrune {

// The version the host reports about itself (the short version string of its bundle).
std::string_view hostVersion();

}  // namespace kestrune
