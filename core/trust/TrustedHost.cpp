/*
 * Maps a paired host's record to and from JSON through one shared field list, and answers which
 * stored address serves a route. Reading and writing walk the same list, so their keys cannot
 * drift apart and a new field needs a single line there.
 */
#include "core/trust/TrustedHost.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

namespace {

// Every field with its JSON key, once, for the reader and the writer; the
// optional ones may be absent.
template <class Self, class Visitor>
void visitFields(Self& h, Visitor&& visit) {
  visit("id", h.id);
  visit("hostID", h.hostID);
  visit("name", h.name);
  visit("host", h.host);
  visit("port", h.port);
  visit("secret", h.secret);
  visit("externalEndpoint", h.externalEndpoint);
  visit("automaticExternalEndpoint", h.automaticExternalEndpoint);
  visit("autoEndpointGeneration", h.autoEndpointGeneration);
  visit("autoEndpointRevision", h.autoEndpointRevision);
  visit("macInfo", h.macInfo);
  visit("signalingURL", h.signalingURL);
  visit("presenceSecret", h.presenceSecret);
}

}  // namespace

std::optional<ConnectionEndpoint> TrustedHost::endpoint(ConnectionRoute route) const {
  switch (route) {
    case ConnectionRoute::local:
      return ConnectionEndpoint{host, port};
    case ConnectionRoute::external:
      // The automatic endpoint is not consulted here: without a configured one the result is
      // empty.
      return externalEndpoint;
    case ConnectionRoute::p2p:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators, which gets no address either.
  return std::nullopt;
}

TrustedHost TrustedHost::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  TrustedHost host;
  // The fields are filled in place, and `auto&` lets one lambda serve each field type.
  visitFields(host, [&](const char* key, auto& field) { reader.read(key, field); });
  return host;
}

nlohmann::json TrustedHost::toJson() const {
  JsonObjectWriter writer;
  visitFields(*this, [&](const char* key, const auto& field) { writer.write(key, field); });
  return writer.take();
}

}  // namespace kestrune::core
