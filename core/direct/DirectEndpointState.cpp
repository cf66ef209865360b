/*
 * Validates one endpoint announcement and converts it to and from JSON. Reading does not call
 * isValid, so a parsed state may hold a private address until a caller checks it.
 */
#include "core/direct/DirectEndpointState.hpp"

#include "core/direct/PublicIPv4.hpp"
#include "core/json/JsonObject.hpp"

namespace kestrune::core {

bool DirectEndpointState::isValid() const {
  // Returns before the optional is dereferenced below, which would be undefined when it is empty.
  if (!endpoint) return true;
  return ConnectionEndpoint::isValidHost(endpoint->host) && endpoint->port != 0 &&
         PublicIPv4::isPublic(endpoint->host);
}

DirectEndpointState DirectEndpointState::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  return DirectEndpointState{reader.required<Uuid>("generation"), reader.required<std::uint64_t>("revision"),
                             reader.optional<ConnectionEndpoint>("endpoint")};
}

nlohmann::json DirectEndpointState::toJson() const {
  JsonObjectWriter writer;
  writer.set("generation", generation);
  writer.set("revision", revision);
  writer.setOptional("endpoint", endpoint);
  return writer.take();
}

}  // namespace kestrune::core
