/*
 * Builds the support page's address from the application's details and extracts the host that the
 * base address names. pageURL fills the gaps with defaults, leaves out items that are empty,
 * escapes the values and puts them in as the query. The language item carries the owner's trimmed
 * tag where there is one, and otherwise the tag of the locale that locale() resolves.
 * runningSystemName makes a system name of the kind pageURL takes as its default.
 */
#include "host/support/SupportContactConfig.hpp"

#include <array>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/base/TextTrimming.hpp"

namespace kestrune {

namespace {

// Everything but the unreserved characters of RFC 3986 is escaped, so no
// value can end its item early or start another.
std::string percentEncoded(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Where char is signed, a byte above 0x7F would be negative and index outside hex. As
    // unsigned, "é" in UTF-8 (0xC3 0xA9) becomes "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0F]);
    }
  }
  return out;
}

// Touches only A to Z, so the result does not depend on the process's locale.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

SupportContactLocale SupportContactConfig::locale() const {
  return SupportContactLocales::resolve(lang ? std::optional<std::string_view>(*lang) : std::nullopt);
}

std::string SupportContactConfig::pageURL(std::string_view runningSystem) const {
  const std::string os = osName ? *osName : std::string(runningSystem);
  const std::string device = deviceModel ? *deviceModel : std::string(defaultDeviceModel);
  std::string language;
  if (lang) language = std::string(core::trimWhitespaceAndNewlines(*lang));
  // A tag of nothing but white space is empty after trimming and resolves to English, so "lang" is
  // sent as "en".
  if (language.empty()) language = std::string(SupportContactLocales::rawValue(locale()));

  // The pairs only view their text, so os, device and language must stay alive and unchanged until
  // the query is built.
  std::vector<std::pair<std::string_view, std::string_view>> items;
  // The one item added without a check: "app" is sent even when appId is empty.
  items.emplace_back("app", appId);
  if (appVersion && !appVersion->empty()) items.emplace_back("ver", *appVersion);
  if (!os.empty()) items.emplace_back("os", os);
  if (!device.empty()) items.emplace_back("device", device);
  if (!language.empty()) items.emplace_back("lang", language);
  std::string query;
  for (const auto& [name, value] : items) {
    if (!query.empty()) query.push_back('&');
    query.append(name);
    query.push_back('=');
    query.append(percentEncoded(value));
  }

  boost::urls::url url;
  // When parsing fails, url stays empty and the result is just "?app=..." with the other items.
  if (auto parsed = boost::urls::parse_uri_reference(baseURL)) url = *parsed;
  try {
    url.set_encoded_query(query);
  } catch (const std::exception&) {
    return baseURL;
  }
  return std::string(url.buffer());
}

std::optional<std::string> SupportContactConfig::allowedHost() const {
  // parse_uri demands a scheme, unlike the parse_uri_reference in pageURL, so a relative base
  // address has no host here.
  const auto parsed = boost::urls::parse_uri(baseURL);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const auto host = parsed->encoded_host();
  if (host.empty()) return std::nullopt;
  return lowerASCII(std::string_view(host.data(), host.size()));
}

std::string SupportContactConfig::runningSystemName(std::string_view kernelRelease) {
  // Starts as zeros, which is what numbers that are not found keep.
  std::array<unsigned long, 3> numbers{};
  std::size_t index = 0;
  std::size_t position = 0;
  while (index < numbers.size()) {
    std::size_t start = position;
    unsigned long value = 0;
    // Nine digits at most, so the value fits even a 32-bit unsigned long. A tenth digit is not a
    // full stop and ends the reading below.
    while (position < kernelRelease.size() && kernelRelease[position] >= '0' &&
           kernelRelease[position] <= '9' && position - start < 9) {
      value = value * 10 + static_cast<unsigned long>(kernelRelease[position] - '0');
      ++position;
    }
    // No digit here ends the reading: "6.8-rc1" gives 6 and 8, stops at the hyphen and reads as
    // "Linux 6.8.0".
    if (position == start) break;
    numbers[index++] = value;
    if (position >= kernelRelease.size() || kernelRelease[position] != '.') break;
    ++position;
  }
  return "Linux " + std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
         std::to_string(numbers[2]);
}

}  // namespace kestrune
