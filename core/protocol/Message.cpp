/*
 * Converts the control record between its struct, a JSON value and JSON text. Decoding parses the
 * text and hands the value to fromJson; encoding runs toJson and then writes the text, and the
 * byte forms wrap the text forms. Both directions walk one field list, so a key cannot differ
 * between them. JsonError stays inside: the text layer turns it into invalidMessage.
 */
#include "core/protocol/Message.hpp"

#include <type_traits>

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

namespace {

// Every optional field with its JSON key, once, for the reader and the writer.
template <class Self, class Visitor>
void visitOptionalFields(Self& m, Visitor&& visit) {
  // A new optional member needs a line here. Without it the code still compiles, but the field is
  // neither read nor written, while operator== goes on comparing it.
  visit("capabilities", m.capabilities);
  visit("preferences", m.preferences);
  visit("clientVideoLimits", m.clientVideoLimits);
  visit("audioEnabled", m.audioEnabled);
  visit("audioAllowed", m.audioAllowed);
  visit("audioCodec", m.audioCodec);
  visit("clipboardAllowed", m.clipboardAllowed);
  visit("success", m.success);
  visit("inputEpoch", m.inputEpoch);
  visit("canControl", m.canControl);
  visit("requestID", m.requestID);
  visit("name", m.name);
  visit("deviceModelName", m.deviceModelName);
  visit("deviceModelIdentifier", m.deviceModelIdentifier);
  visit("credentialID", m.credentialID);
  visit("secret", m.secret);
  visit("challenge", m.challenge);
  visit("proof", m.proof);
  visit("hostID", m.hostID);
  visit("port", m.port);
  visit("externalEndpoint", m.externalEndpoint);
  visit("directEndpointState", m.directEndpointState);
  visit("macInfo", m.macInfo);
  visit("displayID", m.displayID);
  visit("displays", m.displays);
  visit("viewport", m.viewport);
  visit("stream", m.stream);
  visit("input", m.input);
  visit("text", m.text);
  visit("timestamp", m.timestamp);
  visit("inputSourceID", m.inputSourceID);
  visit("inputSourceIsKorean", m.inputSourceIsKorean);
  visit("curtainAllowed", m.curtainAllowed);
  visit("curtainEnabled", m.curtainEnabled);
  visit("signalingURL", m.signalingURL);
  visit("presenceSecret", m.presenceSecret);
  visit("wallpaperThumbnail", m.wallpaperThumbnail);
  visit("wallpaperHash", m.wallpaperHash);
}

}  // namespace

Message Message::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  // kind is the one required member, so it is read outside the field list and its failure ends the
  // read before the optional fields.
  Message message(reader.required<MessageKind>("kind"));
  visitOptionalFields(message, [&](const char* key, auto& field) {
    using Value = typename std::remove_reference_t<decltype(field)>::value_type;
    // Value is the type inside the optional and sets what the reader accepts: port holds a
    // uint16_t, so 70000 is refused.
    field = reader.optional<Value>(key);
  });
  return message;
}

nlohmann::json Message::toJson() const {
  JsonObjectWriter writer;
  writer.set("kind", kind);
  visitOptionalFields(*this, [&](const char* key, const auto& field) { writer.setOptional(key, field); });
  return writer.take();
}

Expected<Message, ConnectError> Message::decode(std::string_view json) {
  const auto parsed = parseJsonText(json, maximumJsonBytes);
  if (!parsed) return Unexpected{ConnectError::invalidMessage()};
  try {
    // A field that throws midway discards the local message, so the caller gets a full record or
    // an error.
    return fromJson(*parsed);
  } catch (const JsonError&) {
    return Unexpected{ConnectError::invalidMessage()};
  }
}

Expected<Message, ConnectError> Message::decode(ByteView json) {
  // Views the same bytes as characters without copying them.
  return decode(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

Expected<std::string, ConnectError> Message::encodeText() const {
  try {
    // Both toJson and the writer run inside the try, since either step may meet a value that
    // cannot be written.
    return writeJsonText(toJson());
  } catch (const JsonError&) {
    return Unexpected{ConnectError::invalidMessage()};
  }
}

Expected<Bytes, ConnectError> Message::encode() const {
  auto text = encodeText();
  if (!text) return Unexpected{text.error()};
  return Bytes(text->begin(), text->end());
}

}  // namespace kestrune::core
