/*
 * Converts the preferences to and from a JSON object with four fixed keys, which must match in
 * both directions.
 */
#include "core/VideoPreferences.hpp"

#include "core/JsonObject.hpp"

namespace kestrune::core {

VideoPreferences VideoPreferences::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  // Values fill the struct by position, so reordering its two integer members would swap them
  // without a compile error.
  return VideoPreferences{
      reader.required<VideoQualityProfile>("profile"), reader.required<bool>("retinaEnabled"),
      reader.required<std::int64_t>("maximumDimension"), reader.required<std::int64_t>("targetFPS")};
}

nlohmann::json VideoPreferences::toJson() const {
  JsonObjectWriter writer;
  writer.set("profile", profile);
  writer.set("retinaEnabled", retinaEnabled);
  writer.set("maximumDimension", maximumDimension);
  writer.set("targetFPS", targetFPS);
  return writer.take();
}

}  // namespace kestrune::core
