#include "core/direct/ServerURLPolicy.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <boost/url/parse.hpp>

#include "core/base/TextTrimming.hpp"
#include "core/direct/ConnectionEndpoint.hpp"

namespace kestrune::core {

bool containsSpaceOrControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

namespace {

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Absent, or decimal digits naming 1 to 65535. An empty port ("host:") is
// present but names no port, so it is refused.
bool isAcceptablePort(const boost::urls::url_view& url) {
  if (!url.has_port()) return true;
  const std::string_view digits = url.port();
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// The host as the text names it, IPv6 literals without their brackets.
std::string reportedHost(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::ipv6) return std::string(url.encoded_host_address());
  return std::string(url.encoded_host());
}

}  // namespace

bool ServerURLPolicy::isAcceptableServerURL(std::string_view text, bool allowLoopbackInsecure) {
  const std::string_view trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty() || trimmed.size() > maximumBytes) return false;
  if (containsSpaceOrControlCharacter(trimmed)) return false;

  const auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;

  if (!url.has_scheme()) return false;
  const std::string scheme = lowercased(url.scheme());
  if (!url.has_authority()) return false;
  // A percent-encoded host stays encoded here, so its "%" is refused below
  // rather than decoding into something the host rule never saw.
  const std::string host = reportedHost(url);
  if (host.empty()) return false;
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return false;
  if (!isAcceptablePort(url)) return false;
  // Decoded, so "%2E%2E" counts as ".." too.
  if (url.path().find("..") != std::string::npos) return false;

  if (scheme == "https" || scheme == "wss") {
    return ConnectionEndpoint::isValidHost(host) && host.find('%') == std::string::npos;
  }
  if (!allowLoopbackInsecure) return false;
  if (scheme != "http" && scheme != "ws") return false;
  static constexpr std::array<std::string_view, 4> loopbackHosts = {"127.0.0.1", "localhost", "::1", "[::1]"};
  const std::string lowerHost = lowercased(host);
  return std::find(loopbackHosts.begin(), loopbackHosts.end(), lowerHost) != loopbackHosts.end();
}

}  // namespace kestrune::core
