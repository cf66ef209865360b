#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/ByteBuffer.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/direct/ConnectionRoute.hpp"
#include "core/trust/CachedMacInfo.hpp"

namespace kestrune::core {

// The device's record of a paired Mac. The host never stores one, but fills
// it through the pairing answer and later messages, so its fields are shared.
struct TrustedHost {
  Uuid id;
  Uuid hostID;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  SecretBytes secret;
  std::optional<ConnectionEndpoint> externalEndpoint;
  std::optional<ConnectionEndpoint> automaticExternalEndpoint;
  std::optional<Uuid> autoEndpointGeneration;
  std::optional<std::uint64_t> autoEndpointRevision;
  std::optional<CachedMacInfo> macInfo;
  std::optional<std::string> signalingURL;
  std::optional<SecretBytes> presenceSecret;

  // Where to connect for a route: the LAN address, the configured public
  // endpoint, or nothing for the peer-to-peer road.
  std::optional<ConnectionEndpoint> endpoint(ConnectionRoute route) const;

  static TrustedHost fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const TrustedHost&, const TrustedHost&) = default;
};

}  // namespace kestrune::core
