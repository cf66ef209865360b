/*
 * Checks one end's reported conditions, turns them into a back-off level and carries them through
 * JSON. Reading does not check ranges, so a caller has to ask isValid() before relying on the
 * values.
 */
#include "core/video/ClientVideoLimits.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

bool ClientVideoLimits::isValid() const {
  const bool frameRateValid =
      !maximumFramesPerSecond || (*maximumFramesPerSecond >= 1 && *maximumFramesPerSecond <= 120);
  const bool thermalValid = !thermalState || (*thermalState >= 0 && *thermalState <= 3);
  return frameRateValid && thermalValid;
}

std::int64_t ClientVideoLimits::conditionLevel() const {
  // An absent state equals neither number, so only low-power mode counts then. Heat is tested
  // first, so a critical device in low-power mode still gives 2.
  if (thermalState == 3) return 2;
  if (thermalState == 2) return 1;
  return lowPowerMode ? 1 : 0;
}

ClientVideoLimits ClientVideoLimits::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  // Filled by position: the first two share a type, so swapping them would compile.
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
