/*
 * Converts a display record to and from JSON; refreshRate is the one member that may be absent.
 */
#include "core/protocol/RemoteDisplay.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

RemoteDisplay RemoteDisplay::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  // The values fill the struct by position, so they must follow its member order; swapping width
  // and height would still compile.
  return RemoteDisplay{reader.required<std::uint32_t>("id"), reader.required<std::string>("name"),
                       reader.required<std::int64_t>("width"), reader.required<std::int64_t>("height"),
                       reader.optional<double>("refreshRate")};
}

nlohmann::json RemoteDisplay::toJson() const {
  JsonObjectWriter writer;
  writer.set("id", id);
  writer.set("name", name);
  writer.set("width", width);
  writer.set("height", height);
  writer.setOptional("refreshRate", refreshRate);
  return writer.take();
}

}  // namespace kestrune::core
