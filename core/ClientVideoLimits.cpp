/*
 * Converts a client's video limits to and from JSON under the same three keys; only the low-power
 * flag is mandatory on reading.
 */
#include "core/ClientVideoLimits.hpp"

#include "core/JsonObject.hpp"

namespace kestrune::core {

ClientVideoLimits ClientVideoLimits::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  // Values go in by position, and the first two share a type, so swapping them would still
  // compile.
  return ClientVideoLimits{reader.optional<std::int64_t>("maximumFramesPerSecond"),
                           reader.optional<std::int64_t>("thermalState"),
                           reader.required<bool>("lowPowerMode")};
}

nlohmann::json ClientVideoLimits::toJson() const {
  JsonObjectWriter writer;
  writer.setOptional("maximumFramesPerSecond", maximumFramesPerSecond);
  writer.setOptional("thermalState", thermalState);
  writer.set("lowPowerMode", lowPowerMode);
  return writer.take();
}

}  // namespace kestrune::core
