#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrune::core {

// The address rule of everything update-related: the manifest address, the
// installer address, every redirect. https only, 1 to 512 bytes after
// trimming, a valid host, no user, password or fragment. Port, path and query
// are not judged.
bool isAllowedUpdateURL(std::string_view text);

// 1 to 32 bytes, 1 to 4 dot-separated groups of ASCII digits.
bool isValidReleaseVersion(std::string_view text);

// True when any byte lies outside 0-9, a-f, A-F; false for the empty text.
bool containsNonHexCharacter(std::string_view text);

// The numeric groups of a version; pieces that are not numbers are dropped.
std::vector<std::int64_t> releaseVersionComponents(std::string_view text);

// Whether the manifest's release is newer than the installed one: groups
// first (missing groups count as 0), the build only when they are all equal.
bool isNewerRelease(std::string_view manifestVersion, std::int64_t manifestBuild,
                    std::string_view installedVersion, std::int64_t installedBuild);

}  // namespace kestrune::core
