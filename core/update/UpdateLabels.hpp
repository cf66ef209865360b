#pragma once

#include <string_view>

namespace kestrune::core {

// The first line of the text a release signature covers. The signing tool
// writes the very same bytes, so a change here invalidates every published
// manifest: change both together and bump the "-v1" suffix.
inline constexpr std::string_view releaseSignatureHeader = "Kestrune-MacRelease-v1";
static_assert(releaseSignatureHeader.size() == 22);

}  // namespace kestrune::core
