/*
 * Decides which update addresses and version texts are acceptable and whether one release is newer
 * than another. The version check is strict, while the splitting used for comparison is lenient
 * and drops what it cannot read, so the comparison gives an answer for any pair of texts. Nothing
 * here keeps state.
 */
#include "core/update/ReleaseRules.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

#include "core/base/TextTrimming.hpp"
#include "core/direct/ConnectionEndpoint.hpp"

namespace kestrune::core {

bool isAllowedUpdateURL(std::string_view text) {
  const auto trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty() || trimmed.size() > 512) return false;
  const auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return false;
  const auto& url = *parsed;
  if (!url.has_scheme()) return false;
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https") return false;
  if (!url.has_authority()) return false;
  // An IPv6 literal comes back without its brackets, and that bare form is what the host check
  // sees.
  const std::string host = url.host_address();
  if (host.empty() || !ConnectionEndpoint::isValidHost(host)) return false;
  return !url.has_userinfo() && !url.has_fragment();
}

bool isValidReleaseVersion(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  std::size_t groups = 0;
  std::size_t start = 0;
  // Each round takes the digits up to the next dot. "1.2." fails on the empty piece after the last
  // dot, and "1.2.3.4.5" fails when the count reaches five.
  while (true) {
    const auto dot = text.find('.', start);
    const auto piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty()) return false;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (++groups > 4) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool containsNonHexCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  });
}

std::vector<std::int64_t> releaseVersionComponents(std::string_view text) {
  std::vector<std::int64_t> components;
  std::size_t start = 0;
  // `start` may equal the size after a closing dot; the piece is then empty and skipped, so "1."
  // gives {1}.
  while (start <= text.size()) {
    const auto dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) {
      // from_chars reads a minus sign but no plus, so one leading plus is removed: "+5" gives 5.
      // "+-5" keeps its plus and is dropped, rather than being read as -5.
      if (piece.front() == '+' && piece.size() > 1 && piece[1] != '-' && piece[1] != '+')
        piece.remove_prefix(1);
      std::int64_t value = 0;
      const auto result = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // The whole piece has to be a number that fits 64 bits. "3b" and an overflowing number add
      // nothing, and later groups move up: "1.x.3" gives {1, 3}.
      if (result.ec == std::errc() && result.ptr == piece.data() + piece.size()) components.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return components;
}

bool isNewerRelease(std::string_view manifestVersion, std::int64_t manifestBuild,
                    std::string_view installedVersion, std::int64_t installedBuild) {
  const auto m = releaseVersionComponents(manifestVersion);
  const auto n = releaseVersionComponents(installedVersion);
  for (std::size_t i = 0; i < std::max(m.size(), n.size()); ++i) {
    // Groups compare as numbers, so 1.10 is newer than 1.9. With the missing group read as 0,
    // "1.2" and "1.2.0" tie and the build decides.
    const std::int64_t a = i < m.size() ? m[i] : 0;
    const std::int64_t b = i < n.size() ? n[i] : 0;
    if (a != b) return a > b;
  }
  return installedBuild < manifestBuild;
}

}  // namespace kestrune::core
