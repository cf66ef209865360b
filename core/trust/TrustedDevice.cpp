/*
 * Converts a stored device record to JSON and back, and asks the model catalog for its display
 * label. The reader and the writer each list the keys by hand, so a new field has to be added to
 * both under the same key or it is lost between a save and the next load.
 */
#include "core/trust/TrustedDevice.hpp"

#include "core/json/JsonObject.hpp"
#include "core/trust/DeviceModelCatalog.hpp"

namespace kestrune::core {

std::string TrustedDevice::modelLabel() const {
  return DeviceModelCatalog::modelLabel(modelName, modelIdentifier, name);
}

TrustedDevice TrustedDevice::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  // The values fill the struct by position, so they must follow its field order. Swapping the two
  // optional model strings would still compile.
  return TrustedDevice{reader.required<Uuid>("id"),
                       reader.required<std::string>("name"),
                       reader.required<SecretBytes>("secret"),
                       reader.required<Date>("createdAt"),
                       reader.optional<std::string>("modelName"),
                       reader.optional<std::string>("modelIdentifier"),
                       reader.optional<Date>("lastConnectedAt")};
}

nlohmann::json TrustedDevice::toJson() const {
  JsonObjectWriter writer;
  writer.set("id", id);
  writer.set("name", name);
  writer.set("secret", secret);
  writer.set("createdAt", createdAt);
  writer.setOptional("modelName", modelName);
  writer.setOptional("modelIdentifier", modelIdentifier);
  writer.setOptional("lastConnectedAt", lastConnectedAt);
  return writer.take();
}

}  // namespace kestrune::core
