#include "core/protocol/RemoteInput.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

RemoteInput RemoteInput::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  RemoteInput input(reader.required<InputKind>("kind"), reader.required<std::uint32_t>("generation"));
  input.inputEpoch = reader.optional<std::uint32_t>("inputEpoch");
  input.x = reader.optional<double>("x");
  input.y = reader.optional<double>("y");
  input.deltaX = reader.optional<double>("deltaX");
  input.deltaY = reader.optional<double>("deltaY");
  input.keyCode = reader.optional<std::uint16_t>("keyCode");
  input.isDown = reader.optional<bool>("isDown");
  input.modifiers = reader.optional<std::uint64_t>("modifiers");
  input.text = reader.optional<std::string>("text");
  input.isStylus = reader.optional<bool>("isStylus");
  input.pressure = reader.optional<double>("pressure");
  input.altitude = reader.optional<double>("altitude");
  input.azimuth = reader.optional<double>("azimuth");
  input.isHover = reader.optional<bool>("isHover");
  return input;
}

nlohmann::json RemoteInput::toJson() const {
  JsonObjectWriter writer;
  writer.setOptional("inputEpoch", inputEpoch);
  writer.set("kind", kind);
  writer.setOptional("x", x);
  writer.setOptional("y", y);
  writer.setOptional("deltaX", deltaX);
  writer.setOptional("deltaY", deltaY);
  writer.setOptional("keyCode", keyCode);
  writer.setOptional("isDown", isDown);
  writer.setOptional("modifiers", modifiers);
  writer.setOptional("text", text);
  writer.setOptional("isStylus", isStylus);
  writer.setOptional("pressure", pressure);
  writer.setOptional("altitude", altitude);
  writer.setOptional("azimuth", azimuth);
  writer.setOptional("isHover", isHover);
  writer.set("generation", generation);
  return writer.take();
}

}  // namespace kestrune::core
