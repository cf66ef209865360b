/*
 * Reads and writes a size as a JSON object whose two members are both required. Nothing here
 * checks the range, so consumers must.
 */
#include "core/protocol/PixelSize.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

PixelSize PixelSize::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  return PixelSize{reader.required<std::int64_t>("width"), reader.required<std::int64_t>("height")};
}

nlohmann::json PixelSize::toJson() const {
  JsonObjectWriter writer;
  writer.set("width", width);
  writer.set("height", height);
  return writer.take();
}

}  // namespace kestrune::core
