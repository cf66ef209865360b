/*
 * Checks a device's stream preferences, fills in unspecified numbers and converts them to and from
 * JSON. The two checks compare size and frame rate with fixed lists of allowed values.
 */
#include "core/video/VideoPreferences.hpp"

#include <algorithm>
#include <iterator>

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

namespace {
template <std::size_t N>
bool isOneOf(std::int64_t value, const std::int64_t (&allowed)[N]) {
  return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}

// 0 and 120 fps appear only in the valid lists, so such preferences can be valid without being
// legacy compatible.
constexpr std::int64_t validMaximumDimensions[] = {0, 1920, 2560, 3840, 4096};
constexpr std::int64_t validTargetFrameRates[] = {0, 30, 60, 120};
constexpr std::int64_t legacyMaximumDimensions[] = {1920, 2560, 3840, 4096};
constexpr std::int64_t legacyTargetFrameRates[] = {30, 60};
}  // namespace

bool VideoPreferences::isValid() const {
  return isOneOf(maximumDimension, validMaximumDimensions) && isOneOf(targetFPS, validTargetFrameRates);
}

bool VideoPreferences::isLegacyCompatible() const {
  return isOneOf(maximumDimension, legacyMaximumDimensions) && isOneOf(targetFPS, legacyTargetFrameRates);
}

// Other values pass through unchanged: 0 and 120 become 2560 and 60, but 45 fps stays 45 and
// remains invalid.
VideoPreferences VideoPreferences::normalized() const {
  VideoPreferences copy = *this;
  if (copy.maximumDimension == 0) copy.maximumDimension = 2560;
  if (copy.targetFPS == 0 || copy.targetFPS == 120) copy.targetFPS = 60;
  return copy;
}

VideoPreferences VideoPreferences::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  // The values are matched to fields by position, so this order must follow the struct's
  // declaration. Ranges are not checked here; isValid does that.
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
