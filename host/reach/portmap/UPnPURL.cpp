/*
 * Decides which URLs the UPnP exchange may use and turns accepted text into a UPnPURL. The rules
 * sit in validatedUPnPURL, which checks the text first, then the parsed parts, and copies them
 * only when all have passed. resolveControlURL joins a reference to its description's URL, runs
 * the outcome through the same rules and then also requires the same host.
 */
#include "host/reach/portmap/UPnPURL.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/base/TextTrimming.hpp"
#include "core/direct/PublicIPv4.hpp"

namespace kestrune {

namespace {

// Counted in bytes after trimming; exactly 512 still passes.
constexpr std::size_t maximumURLBytes = 512;

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The port text of an authority: absent, or 1 to 65535 in decimal digits.
std::optional<std::uint16_t> portFrom(const boost::urls::url_view& url) {
  // No colon means port 80, but a colon with nothing after it is refused below.
  if (!url.has_port()) return std::uint16_t{80};
  const std::string_view text = url.port();
  // Five digits keep the value at 99999 or less, so the sum cannot overflow. Leading zeros pass:
  // "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool isPrivateLANIPv4(std::string_view text) {
  const auto octets = core::PublicIPv4::parse(text);
  if (!octets) return false;
  const auto a = (*octets)[0];
  const auto b = (*octets)[1];
  // The 172 block is a /12, so a second octet of 31 is inside and 32 is outside.
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool containsSpaceOrControlCharacter(std::string_view text) {
  // Every byte of a multi-byte UTF-8 sequence is at least 0x80, so the test
  // can run on bytes.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::optional<UPnPURL> validatedUPnPURL(std::string_view text) {
  text = core::trimWhitespaceAndNewlines(text);
  if (text.empty() || text.size() > maximumURLBytes) return std::nullopt;
  if (containsSpaceOrControlCharacter(text)) return std::nullopt;
  // Accepts absolute URLs only; a relative reference has to go through resolveControlURL first.
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view url = *parsed;
  if (!equalsIgnoringASCIICase(url.scheme(), "http")) return std::nullopt;
  // Present counts, even when empty ("http://@host/", "...#").
  if (url.has_userinfo() || url.has_fragment()) return std::nullopt;
  if (!url.has_authority()) return std::nullopt;
  // The host is taken undecoded, so digits written as percent escapes do not pass as a dotted
  // quad.
  const std::string host(url.encoded_host());
  if (!isPrivateLANIPv4(host)) return std::nullopt;
  const auto port = portFrom(url);
  if (!port) return std::nullopt;
  // path() is decoded, so "%2e%2e" is caught like "..". A name such as "a..b" is refused as well.
  if (url.path().find("..") != std::string::npos) return std::nullopt;

  UPnPURL result;
  result.text = std::string(text);
  result.host = host;
  result.port = *port;
  result.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    result.target += '?';
    result.target += url.encoded_query();
  }
  return result;
}

std::optional<UPnPURL> resolveControlURL(std::string_view text, const UPnPURL& descriptionURL) {
  text = core::trimWhitespaceAndNewlines(text);
  if (text.empty() || text.size() > maximumURLBytes) return std::nullopt;
  if (!isPrivateLANIPv4(descriptionURL.host)) return std::nullopt;
  const auto base = boost::urls::parse_uri(descriptionURL.text);
  const auto reference = boost::urls::parse_uri_reference(text);
  if (!base || !reference) return std::nullopt;
  boost::urls::url resolved;
  // With the base path /desc/root.xml, the reference "ctl/ip" gives /desc/ctl/ip, while "/ctl/ip"
  // replaces the whole path.
  if (!boost::urls::resolve(*base, *reference, resolved)) return std::nullopt;
  // A reference can carry its own scheme, host or port, so the joined URL is checked in full and
  // its host compared again.
  auto result = validatedUPnPURL(resolved.buffer());
  if (!result || result->host != descriptionURL.host) return std::nullopt;
  return result;
}

}  // namespace kestrune
