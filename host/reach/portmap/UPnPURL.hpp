#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// A URL of the UPnP exchange that has passed the rules below: plain http to a
// private IPv4 address of the local network. Only validatedUPnPURL and
// resolveControlURL make one, so holding one means the rules were applied.
struct UPnPURL {
  // The absolute text as received (trimmed), query kept.
  std::string text;
  // The dotted-quad host, exactly as written in the URL.
  std::string host;
  std::uint16_t port = 80;
  // Path and query as sent in the request line; "/" when the path is empty.
  std::string target;

  friend bool operator==(const UPnPURL&, const UPnPURL&) = default;
};

// The one check for every URL that comes from a router or is about to be
// contacted. None when the text is refused.
std::optional<UPnPURL> validatedUPnPURL(std::string_view text);

// A control URL of a description, resolved against the description's own URL;
// it must stay on the description's host (the port may differ).
std::optional<UPnPURL> resolveControlURL(std::string_view text, const UPnPURL& descriptionURL);

// True when any scalar is at or below U+0020 or is U+007F.
bool containsSpaceOrControlCharacter(std::string_view text);

// A strict dotted quad inside 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16: the
// only addresses the UPnP path talks to or maps for.
bool isPrivateLANIPv4(std::string_view text);

}  // namespace kestrune
