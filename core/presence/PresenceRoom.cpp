/*
 * Turns secrets and IDs into the presence room's tokens and identifiers by feeding labelled text
 * to HMAC-SHA256 or SHA-256. The steps chain through their text form: the hex token is hashed into
 * the presence secret, whose hex is hashed into the room ID, which goes into each device's
 * message. Letter case and separators are therefore part of every result.
 */
#include "core/presence/PresenceRoom.hpp"

#include <algorithm>
#include <cctype>

#include "core/base/Crypto.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/presence/PresenceLabels.hpp"

namespace kestrune::core::PresenceRoom {

namespace {

ByteView bytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string lowercaseUuidText(const Uuid& id) {
  std::string text = id.uuidString();
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Expected<Bytes, ConnectError> randomSecret() {
  return Crypto::randomBytes(secretBytes);
}

Expected<std::string, PresenceError> hostAccessToken(ByteView masterSecret, const Uuid& hostID) {
  if (masterSecret.size() != secretBytes) return Unexpected{PresenceError::invalidSecret()};
  std::string message(presenceHostLabel);
  // 26 label bytes plus 36 UUID characters make a 62-byte message.
  message += lowercaseUuidText(hostID);
  const auto code = Crypto::hmacSHA256(masterSecret, bytesOf(message));
  return hmacHexString(code);
}

Expected<Bytes, PresenceError> clientPresenceSecret(ByteView masterSecret, const Uuid& hostID) {
  auto token = hostAccessToken(masterSecret, hostID);
  if (!token) return Unexpected{token.error()};
  // Hashes the token's 64 hex characters, not the 32 raw HMAC bytes.
  const auto digest = Crypto::sha256(bytesOf(*token));
  return Bytes(digest.begin(), digest.end());
}

Expected<std::string, PresenceError> roomID(ByteView clientPresenceSecret) {
  if (clientPresenceSecret.size() != secretBytes) return Unexpected{PresenceError::invalidSecret()};
  std::string input(presenceRoomLabel);
  input += hexString(clientPresenceSecret);
  return digestHexString(Crypto::sha256(bytesOf(input)));
}

std::string deviceTag(const Uuid& credentialID) {
  std::string text = lowercaseUuidText(credentialID);
  std::erase(text, '-');
  return text;
}

Expected<std::string, PresenceError> clientAccessToken(ByteView deviceSecret, std::string_view roomID,
                                                       const Uuid& credentialID) {
  if (deviceSecret.size() != secretBytes) return Unexpected{PresenceError::invalidSecret()};
  // With the room fixed at 64 characters, the message is 28 + 64 + 1 + 32 = 125 bytes.
  if (!isLowercaseSHA256Hex(roomID)) return Unexpected{PresenceError::invalidRoomID()};
  std::string message(presenceClientLabel);
  message += roomID;
  message += '/';
  message += deviceTag(credentialID);
  return hmacHexString(Crypto::hmacSHA256(deviceSecret, bytesOf(message)));
}

std::string tokenHash(std::string_view clientAccessToken) {
  return digestHexString(Crypto::sha256(bytesOf(clientAccessToken)));
}

SecretBytes keptToken(std::string& token) {
  // Copy first, then wipe: the caller's string is unusable afterwards.
  SecretBytes kept(Bytes(token.begin(), token.end()));
  wipe(token);
  return kept;
}

// The view borrows the token's storage and must not outlive it.
std::string_view tokenText(const SecretBytes& token) {
  return std::string_view(reinterpret_cast<const char*>(token.data()), token.size());
}

}  // namespace kestrune::core::PresenceRoom
