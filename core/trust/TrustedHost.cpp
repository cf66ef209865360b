#include "core/trust/TrustedHost.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

std::optional<ConnectionEndpoint> TrustedHost::endpoint(ConnectionRoute route) const {
  switch (route) {
    case ConnectionRoute::local:
      return ConnectionEndpoint{host, port};
    case ConnectionRoute::external:
      return externalEndpoint;
    case ConnectionRoute::p2p:
      return std::nullopt;
  }
  return std::nullopt;
}

TrustedHost TrustedHost::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  return TrustedHost{reader.required<Uuid>("id"),
                     reader.required<Uuid>("hostID"),
                     reader.required<std::string>("name"),
                     reader.required<std::string>("host"),
                     reader.required<std::uint16_t>("port"),
                     reader.required<Bytes>("secret"),
                     reader.optional<ConnectionEndpoint>("externalEndpoint"),
                     reader.optional<ConnectionEndpoint>("automaticExternalEndpoint"),
                     reader.optional<Uuid>("autoEndpointGeneration"),
                     reader.optional<std::uint64_t>("autoEndpointRevision"),
                     reader.optional<CachedMacInfo>("macInfo"),
                     reader.optional<std::string>("signalingURL"),
                     reader.optional<Bytes>("presenceSecret")};
}

nlohmann::json TrustedHost::toJson() const {
  JsonObjectWriter writer;
  writer.set("id", id);
  writer.set("hostID", hostID);
  writer.set("name", name);
  writer.set("host", host);
  writer.set("port", port);
  writer.set("secret", secret);
  writer.setOptional("externalEndpoint", externalEndpoint);
  writer.setOptional("automaticExternalEndpoint", automaticExternalEndpoint);
  writer.setOptional("autoEndpointGeneration", autoEndpointGeneration);
  writer.setOptional("autoEndpointRevision", autoEndpointRevision);
  writer.setOptional("macInfo", macInfo);
  writer.setOptional("signalingURL", signalingURL);
  writer.setOptional("presenceSecret", presenceSecret);
  return writer.take();
}

}  // namespace kestrune::core
