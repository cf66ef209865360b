/*
 * Converts an input event to and from JSON, with one field list serving both directions. Only kind
 * and generation are required; which other fields a kind needs is not checked here.
 */
#include "core/protocol/RemoteInput.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

namespace {

// Every optional field with its JSON key, once, for the reader and the writer.
template <class Self, class Visitor>
void visitOptionalFields(Self& input, Visitor&& visit) {
  // A member left off this list compiles but never travels. inputEpoch belongs here because it is
  // optional, unlike generation.
  visit("inputEpoch", input.inputEpoch);
  visit("x", input.x);
  visit("y", input.y);
  visit("deltaX", input.deltaX);
  visit("deltaY", input.deltaY);
  visit("keyCode", input.keyCode);
  visit("isDown", input.isDown);
  visit("modifiers", input.modifiers);
  visit("text", input.text);
  visit("isStylus", input.isStylus);
  visit("pressure", input.pressure);
  visit("altitude", input.altitude);
  visit("azimuth", input.azimuth);
  visit("isHover", input.isHover);
}

}  // namespace

RemoteInput RemoteInput::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  RemoteInput input(reader.required<InputKind>("kind"), reader.required<std::uint32_t>("generation"));
  // read takes the optional itself and fills it in place, so no value type is named here.
  visitOptionalFields(input, [&](const char* key, auto& field) { reader.read(key, field); });
  return input;
}

nlohmann::json RemoteInput::toJson() const {
  JsonObjectWriter writer;
  writer.set("kind", kind);
  writer.set("generation", generation);
  visitOptionalFields(*this, [&](const char* key, const auto& field) { writer.write(key, field); });
  return writer.take();
}

}  // namespace kestrune::core
