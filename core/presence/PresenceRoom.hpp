#pragma once

#include <string>
#include <string_view>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/presence/PresenceError.hpp"
#include "core/protocol/ConnectError.hpp"

namespace kestrune::core {

// What host and devices derive from the secrets they already hold to meet in
// the presence relay: master secret and host ID → host access token → client
// presence secret → room identifier; device secret, room and credential ID →
// client access token → token hash. Pure functions, safe on any thread.
namespace PresenceRoom {

inline constexpr std::size_t secretBytes = 32;

// 32 bytes from the OS generator.
Expected<Bytes, ConnectError> randomSecret();

// 64 lower-case hexadecimal characters.
Expected<std::string, PresenceError> hostAccessToken(ByteView masterSecret, const Uuid& hostID);
// The 32-byte secret devices are handed: SHA-256 of the host access token.
Expected<Bytes, PresenceError> clientPresenceSecret(ByteView masterSecret, const Uuid& hostID);
Expected<std::string, PresenceError> roomID(ByteView clientPresenceSecret);
// The credential ID in lower case without hyphens: 32 characters.
std::string deviceTag(const Uuid& credentialID);
Expected<std::string, PresenceError> clientAccessToken(ByteView deviceSecret, std::string_view roomID,
                                                       const Uuid& credentialID);
std::string tokenHash(std::string_view clientAccessToken);

// An access token held as a secret, for a client that keeps one; the text it
// was given is wiped.
SecretBytes keptToken(std::string& token);
std::string_view tokenText(const SecretBytes& token);

// The canonical UUID text in lower case, hyphens kept.
std::string lowercaseUuidText(const Uuid& id);

}  // namespace PresenceRoom

}  // namespace kestrune::core
