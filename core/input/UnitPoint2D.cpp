/*
 * Reads and writes a point as a JSON object with two required numbers, throwing JsonError when a
 * coordinate is missing, null, not a number or, on writing, not finite.
 */
#include "core/input/UnitPoint2D.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

UnitPoint2D UnitPoint2D::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  return UnitPoint2D{reader.required<double>("x"), reader.required<double>("y")};
}

nlohmann::json UnitPoint2D::toJson() const {
  JsonObjectWriter writer;
  writer.set("x", x);
  writer.set("y", y);
  return writer.take();
}

}  // namespace kestrune::core
