/*
 * Seals a presence snapshot for several devices and opens it again for one of them. seal encrypts
 * the snapshot once under the snapshot key and wraps that key per device; open goes the other way,
 * from the device's own entry to the snapshot key to the snapshot. Both sides build keys and
 * associated data with wrapKey, wrapAAD and snapshotAAD, so a change to one of these makes
 * existing payloads unreadable. Failures come back as a PresenceError value.
 */
#include "core/presence/PresenceEnvelope.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/json/JsonObject.hpp"
#include "core/presence/PresenceLabels.hpp"
#include "core/presence/PresenceRoom.hpp"

namespace kestrune::core::PresenceEnvelope {

namespace {

// seal writes this number and open accepts no other.
constexpr int payloadVersion = 2;

ByteView bytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Payloads and snapshots are read with our own reader: the library's takes a
// NUL byte for the end of the text and ignores whatever follows it.
std::string_view textOf(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct WrappedKey {
  std::string deviceTag;
  Bytes sealedKey;
};

// decodePayload checks only the shape; open applies the version, count, size and tag rules before
// using these values.
struct WirePayload {
  std::int64_t version = 0;
  std::uint64_t revision = 0;
  std::vector<WrappedKey> wrappedKeys;
  Bytes sealedSnapshot;
};

Bytes requiredBytes(const nlohmann::json& json, const char* key) {
  auto decoded = base64Decode(json.at(key).get<std::string>());
  if (!decoded) throw std::invalid_argument("not base64");
  return std::move(*decoded);
}

// Throws on any structural fault; the caller reports it as malformed.
WirePayload decodePayload(ByteView bytes) {
  const auto parsed = parseJsonText(textOf(bytes), maxPayloadBytes);
  if (!parsed || !parsed->is_object()) throw std::invalid_argument("not an object");
  const auto& json = *parsed;
  WirePayload payload;
  const auto& version = json.at("version");
  const auto& revision = json.at("revision");
  // A negative or fractional revision is refused here instead of being converted by get.
  if (!version.is_number_integer() || !revision.is_number_unsigned()) throw std::invalid_argument("number");
  payload.version = version.get<std::int64_t>();
  payload.revision = revision.get<std::uint64_t>();
  const auto& keys = json.at("wrappedKeys");
  if (!keys.is_array()) throw std::invalid_argument("not an array");
  for (const auto& key : keys) {
    if (!key.is_object()) throw std::invalid_argument("not an object");
    payload.wrappedKeys.push_back({key.at("deviceTag").get<std::string>(), requiredBytes(key, "sealedKey")});
  }
  payload.sealedSnapshot = requiredBytes(json, "sealedSnapshot");
  return payload;
}

}  // namespace

// Room and tag feed the derivation, so one secret gives a different key for another room or tag.
// The revision is not part of it; wrapAAD binds that.
Crypto::SymmetricKey wrapKey(ByteView deviceSecret, std::string_view roomID, std::string_view deviceTag) {
  std::string info(presenceWrapLabel);
  info += deviceTag;
  return Crypto::hkdfSHA256Key(deviceSecret, bytesOf(roomID), bytesOf(info));
}

// For revision 7 the text is the label, the room, "/", the tag and "/7". Hexadecimal rooms and
// tags contain no slash, so two different triples cannot run together into the same text.
std::string wrapAAD(std::string_view roomID, std::string_view deviceTag, std::uint64_t revision) {
  std::string aad(presenceWrapLabel);
  aad += roomID;
  aad += '/';
  aad += deviceTag;
  aad += '/';
  aad += std::to_string(revision);
  return aad;
}

// There is no device tag here because all devices share the one sealed snapshot.
std::string snapshotAAD(std::string_view roomID, std::uint64_t revision) {
  std::string aad(presenceSnapshotLabel);
  aad += roomID;
  aad += '/';
  aad += std::to_string(revision);
  return aad;
}

Expected<Bytes, PresenceError> seal(const PresenceSnapshot& snapshot, std::uint64_t revision,
                                    ByteView snapshotKey, const std::vector<Recipient>& devices,
                                    std::string_view roomID) {
  if (snapshotKey.size() != Crypto::chaChaKeyBytes) return Unexpected{PresenceError::invalidSecret()};
  if (!isLowercaseSHA256Hex(roomID)) return Unexpected{PresenceError::invalidRoomID()};
  if (!snapshot.isValid()) return Unexpected{PresenceError::malformedEnvelope()};
  // An empty list passes and gives a payload without wrapped keys, which open answers with
  // noMatchingKey.
  if (devices.size() > maxWrappedKeys) return Unexpected{PresenceError::oversizedPayload()};

  Crypto::SymmetricKey key{};
  std::copy(snapshotKey.begin(), snapshotKey.end(), key.begin());
  auto wrapped = nlohmann::ordered_json::array();
  std::set<std::string> tags;
  for (const auto& device : devices) {
    if (device.secret.size() != PresenceRoom::secretBytes) return Unexpected{PresenceError::invalidSecret()};
    const auto tag = PresenceRoom::deviceTag(device.credentialID);
    // open refuses a payload with a repeated tag, so one is not produced here either.
    if (!tags.insert(tag).second) return Unexpected{PresenceError::malformedEnvelope()};
    // bytesOf only views its text; the temporary from wrapAAD lives until this full expression
    // ends, which covers the call.
    const auto sealedKey = Crypto::chaChaPolySeal(wrapKey(device.secret, roomID, tag), key,
                                                  bytesOf(wrapAAD(roomID, tag, revision)));
    if (!sealedKey) return Unexpected{PresenceError::authenticationFailed()};
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["deviceTag"] = tag;
    entry["sealedKey"] = base64Encode(*sealedKey);
    wrapped.push_back(std::move(entry));
  }
  // A valid snapshot holds only UTF-8 text, so writing it cannot fail; should
  // it, the caller gets an error, never an exception on its queue.
  std::string snapshotJson;
  try {
    snapshotJson = snapshot.toJson().dump();
  } catch (const nlohmann::json::exception&) {
    return Unexpected{PresenceError::malformedEnvelope()};
  }
  const auto sealedSnapshot =
      Crypto::chaChaPolySeal(key, bytesOf(snapshotJson), bytesOf(snapshotAAD(roomID, revision)));
  if (!sealedSnapshot) return Unexpected{PresenceError::authenticationFailed()};

  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["version"] = payloadVersion;
  // The revision travels in clear because open needs it to rebuild the associated data before it
  // can decrypt.
  payload["revision"] = revision;
  payload["wrappedKeys"] = std::move(wrapped);
  payload["sealedSnapshot"] = base64Encode(*sealedSnapshot);
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception&) {
    return Unexpected{PresenceError::malformedEnvelope()};
  }
  // The limit applies to the finished text, where Base64 adds a third: a 60-byte sealed key takes
  // 80 characters.
  if (text.size() > maxPayloadBytes) return Unexpected{PresenceError::oversizedPayload()};
  return Bytes(text.begin(), text.end());
}

Expected<Opened, PresenceError> open(ByteView payload, const Uuid& credentialID, ByteView deviceSecret,
                                     std::string_view roomID, double now, double maxAge) {
  if (deviceSecret.size() != PresenceRoom::secretBytes) return Unexpected{PresenceError::invalidSecret()};
  if (!isLowercaseSHA256Hex(roomID)) return Unexpected{PresenceError::invalidRoomID()};
  // A NaN would make both comparisons in the age check false and let a snapshot of any age
  // through.
  if (!std::isfinite(now) || !std::isfinite(maxAge) || !(maxAge > 0)) {
    return Unexpected{PresenceError::malformedEnvelope()};
  }
  if (payload.size() > maxPayloadBytes) return Unexpected{PresenceError::oversizedPayload()};
  if (payload.empty()) return Unexpected{PresenceError::malformedEnvelope()};

  WirePayload wire;
  try {
    wire = decodePayload(payload);
  } catch (const std::exception&) {
    return Unexpected{PresenceError::malformedEnvelope()};
  }
  if (wire.version != payloadVersion || wire.wrappedKeys.size() > maxWrappedKeys ||
      wire.sealedSnapshot.size() < Crypto::chaChaOverheadBytes) {
    return Unexpected{PresenceError::malformedEnvelope()};
  }
  // All entries are checked, not just this device's, and a unique tag means the search below has
  // at most one match.
  std::set<std::string> tags;
  for (const auto& key : wire.wrappedKeys) {
    if (!isLowercaseDeviceTag(key.deviceTag) || key.sealedKey.size() != sealedKeyBytes ||
        !tags.insert(key.deviceTag).second) {
      return Unexpected{PresenceError::malformedEnvelope()};
    }
  }
  const auto tag = PresenceRoom::deviceTag(credentialID);
  const auto mine = std::find_if(wire.wrappedKeys.begin(), wire.wrappedKeys.end(),
                                 [&](const WrappedKey& key) { return key.deviceTag == tag; });
  // This tells a device that is not listed from one whose secret fails to open its entry.
  if (mine == wire.wrappedKeys.end()) return Unexpected{PresenceError::noMatchingKey()};

  const auto opened = Crypto::chaChaPolyOpen(wrapKey(deviceSecret, roomID, tag), mine->sealedKey,
                                             bytesOf(wrapAAD(roomID, tag, wire.revision)));
  // The size test has to come before the copy into the fixed-size key, which a longer plaintext
  // would overrun.
  if (!opened || opened->size() != Crypto::chaChaKeyBytes)
    return Unexpected{PresenceError::authenticationFailed()};
  Crypto::SymmetricKey key{};
  std::copy(opened->begin(), opened->end(), key.begin());
  const auto json =
      Crypto::chaChaPolyOpen(key, wire.sealedSnapshot, bytesOf(snapshotAAD(roomID, wire.revision)));
  if (!json) return Unexpected{PresenceError::authenticationFailed()};

  // Decryption shows that the sender held the key, not that the JSON is well formed, so the
  // snapshot is parsed and validated like other input.
  PresenceSnapshot snapshot;
  try {
    const auto parsed = parseJsonText(textOf(*json), maxPayloadBytes);
    if (!parsed) return Unexpected{PresenceError::malformedEnvelope()};
    snapshot = PresenceSnapshot::fromJson(*parsed);
  } catch (const std::exception&) {
    return Unexpected{PresenceError::malformedEnvelope()};
  }
  if (!snapshot.isValid()) return Unexpected{PresenceError::malformedEnvelope()};
  // Age is positive for the past. With maxAge 600, a snapshot 600 s old or 300 s ahead passes and
  // one 301 s ahead fails; with maxAge 60, the limit ahead is 60 s.
  const double age = now - snapshot.updatedAt;
  if (std::fabs(age) > maxAge || age < -std::min(maxAge, maxFutureSkew)) {
    return Unexpected{PresenceError::expiredSnapshot()};
  }
  // open keeps no state between calls, so it returns the revision for the caller to compare with
  // earlier ones.
  return Opened{wire.revision, std::move(snapshot)};
}

}  // namespace kestrune::core::PresenceEnvelope
