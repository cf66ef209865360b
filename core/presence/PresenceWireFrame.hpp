#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "core/base/Expected.hpp"
#include "core/presence/PresenceDeviceRegistration.hpp"
#include "core/presence/PresenceError.hpp"

namespace kestrune::core {

// The presence relay's wire format: the room URL, the two frames the host
// sends and the frames the relay forwards to devices. Every frame is one JSON
// object of at most 40,960 bytes with "v" 2.
namespace PresenceWireFrame {

inline constexpr std::size_t maxFrameBytes = 40'960;
inline constexpr std::size_t maxRegistrations = 8;
inline constexpr std::size_t minEnvelopeBytes = 28;
inline constexpr int version = 2;
inline constexpr std::uint16_t closeNormal = 1000;
inline constexpr std::uint16_t closeGoingAway = 1001;
inline constexpr std::uint16_t closeRevoked = 4003;

// base URL + "/v2/presence/" + room, with the query items in order.
Expected<boost::urls::url, PresenceError> presenceWebSocketURL(
    std::string_view baseURL, std::string_view roomID,
    const std::vector<std::pair<std::string, std::string>>& queryItems, bool allowLoopbackInsecure);

Expected<std::string, PresenceError> makeSyncDevicesText(
    const std::vector<PresenceDeviceRegistration>& registrations);
Expected<std::string, PresenceError> makePublishText(std::string_view envelope, std::uint64_t revision,
                                                     bool hostOnline);

// What the relay forwards to a device.
struct ServerFrame {
  std::int64_t v = 0;
  std::string type;
  std::optional<std::uint64_t> revision;
  std::optional<bool> hostOnline;
  std::optional<double> lastSeenMs;
  std::optional<std::string> envelope;
};
// Nothing when the text is not such an object or a present member has the wrong type.
std::optional<ServerFrame> parseServerFrame(std::string_view text);

}  // namespace PresenceWireFrame

}  // namespace kestrune::core
