#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Date.hpp"
#include "core/base/Expected.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/protocol/ConnectError.hpp"

namespace kestrune::core {

// The one-time invitation a new device scans from the Mac: everything it
// needs to reach the pairing listener and prove itself with the secret.
struct PairingInvite {
  std::int64_t version = currentVersion;
  Uuid hostID;
  std::string hostName;
  std::string host;
  std::uint16_t port = 0;
  Uuid credentialID;
  SecretBytes secret;
  Date expiresAt;
  std::optional<ConnectionEndpoint> externalEndpoint;
  std::optional<ConnectionEndpoint> automaticExternalEndpoint;
  std::optional<std::string> signalingURL;
  std::optional<SecretBytes> presenceSecret;

  static constexpr std::int64_t currentVersion = 1;
  static constexpr std::string_view linkPrefix = "kestrune://pair?data=";
  static constexpr std::size_t maximumLinkBytes = 4096;
  static constexpr std::size_t maximumHostNameBytes = 128;
  static constexpr std::size_t secretBytes = 32;
  // How far ahead an expiry may lie; the host makes invitations for 120 s.
  static constexpr double maximumValiditySeconds = 180;

  PairingInvite() = default;
  PairingInvite(Uuid hostID, std::string hostName, std::string host, std::uint16_t port, Uuid credentialID,
                SecretBytes secret, Date expiresAt, std::optional<ConnectionEndpoint> externalEndpoint,
                std::optional<ConnectionEndpoint> automaticExternalEndpoint,
                std::optional<std::string> signalingURL, std::optional<SecretBytes> presenceSecret);

  // "kestrune://pair?data=" and the JSON in URL-safe unpadded base64. Fails
  // (invalidInvite) only when the record cannot be written as JSON.
  Expected<std::string, ConnectError> pairingLink() const;
  // The device's side: refuses any link that is malformed or carries a field
  // out of bounds (invalidInvite), or one already expired at `now`
  // (expiredInvite). Never yields a partial invitation.
  static Expected<PairingInvite, ConnectError> parseLink(std::string_view text, Date now);

  static PairingInvite fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const PairingInvite&, const PairingInvite&) = default;
};

}  // namespace kestrune::core
