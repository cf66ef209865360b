#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/audio/AudioCodec.hpp"
#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/direct/DirectEndpointState.hpp"
#include "core/protocol/ConnectError.hpp"
#include "core/protocol/MessageKind.hpp"
#include "core/protocol/PixelSize.hpp"
#include "core/protocol/RemoteDisplay.hpp"
#include "core/protocol/RemoteInput.hpp"
#include "core/protocol/StreamDescription.hpp"
#include "core/trust/CachedMacInfo.hpp"
#include "core/video/ClientVideoLimits.hpp"
#include "core/video/VideoPreferences.hpp"

namespace kestrune::core {

// The control record of every channel, in both directions: a kind plus
// optional fields, each kind using a few. There is no version field: every
// field but the kind is optional, unknown keys are ignored and newer
// behaviour is agreed through capabilities.
//
// The message applies no length or range limit of its own beyond integer
// widths: the channel bounds the JSON text and each consumer checks the
// fields it uses.
struct Message {
  MessageKind kind = MessageKind::hello;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<VideoPreferences> preferences;
  std::optional<ClientVideoLimits> clientVideoLimits;
  std::optional<bool> audioEnabled;
  std::optional<bool> audioAllowed;
  std::optional<AudioCodec> audioCodec;
  std::optional<bool> clipboardAllowed;
  std::optional<bool> success;
  std::optional<std::uint32_t> inputEpoch;
  std::optional<bool> canControl;
  std::optional<std::string> requestID;
  std::optional<std::string> name;
  std::optional<std::string> deviceModelName;
  std::optional<std::string> deviceModelIdentifier;
  std::optional<Uuid> credentialID;
  std::optional<Bytes> secret;
  std::optional<Bytes> challenge;
  std::optional<Bytes> proof;
  std::optional<Uuid> hostID;
  std::optional<std::uint16_t> port;
  std::optional<ConnectionEndpoint> externalEndpoint;
  std::optional<DirectEndpointState> directEndpointState;
  std::optional<CachedMacInfo> macInfo;
  std::optional<std::uint32_t> displayID;
  std::optional<std::vector<RemoteDisplay>> displays;
  std::optional<PixelSize> viewport;
  std::optional<StreamDescription> stream;
  std::optional<RemoteInput> input;
  std::optional<std::string> text;
  std::optional<double> timestamp;
  std::optional<std::string> inputSourceID;
  std::optional<bool> inputSourceIsKorean;
  std::optional<bool> curtainAllowed;
  std::optional<bool> curtainEnabled;
  std::optional<std::string> signalingURL;
  std::optional<Bytes> presenceSecret;
  std::optional<Bytes> wallpaperThumbnail;
  std::optional<std::string> wallpaperHash;

  // The largest JSON text `decode` parses: one TLS control frame's payload.
  static constexpr std::size_t maximumJsonBytes = 65'536;

  Message() = default;
  explicit Message(MessageKind kind) : kind(kind) {}

  // Wire form. Reading fails as a whole (invalidMessage) on text that is not
  // one JSON object of at most maximumJsonBytes, a missing or unknown kind, or
  // any present field of the wrong type or width; no partial message is made.
  static Expected<Message, ConnectError> decode(ByteView json);
  static Expected<Message, ConnectError> decode(std::string_view json);
  // Compact UTF-8 JSON. Fails (invalidMessage) only for a value that cannot be
  // written: a non-finite number, or text that is not valid UTF-8.
  Expected<Bytes, ConnectError> encode() const;
  Expected<std::string, ConnectError> encodeText() const;

  // The record form, for carriers with their own framing; both throw JsonError.
  static Message fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace kestrune::core
