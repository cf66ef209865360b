/*
 * Converts a shared host record to and from JSON and judges whether its contents are usable. The
 * two steps are separate: decoding checks only presence and types, so a record from another device
 * needs isValid before its address is used.
 */
#include "core/trust/SyncedHostStub.hpp"

#include "core/direct/ConnectionEndpoint.hpp"
#include "core/direct/ServerURLPolicy.hpp"
#include "core/json/JsonObject.hpp"

namespace kestrune::core {

bool SyncedHostStub::isValid() const {
  // The length counts bytes, not characters. A NUL can sit inside a std::string, so it has to be
  // searched for.
  const bool nameShown = !hostName.empty() && hostName.size() <= maximumHostNameBytes &&
                         hostName.find('\0') == std::string::npos;
  // Stubs travel between devices, so a plain-text signaling address is never
  // acceptable here, not even to this machine.
  const bool signalingAcceptable =
      !signalingURL || ServerURLPolicy::isAcceptableServerURL(*signalingURL, /*allowLoopbackInsecure=*/false);
  // The identifier and the update time are not judged; any value of theirs passes.
  return nameShown && ConnectionEndpoint::isValidHost(lastKnownHost) && port != 0 && signalingAcceptable;
}

// The values follow the declaration order of the members, so reordering the struct means
// reordering them here. A port of 0 decodes without error and is caught only by isValid.
SyncedHostStub SyncedHostStub::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  return SyncedHostStub{reader.required<Uuid>("hostID"),
                        reader.required<std::string>("hostName"),
                        reader.required<std::string>("lastKnownHost"),
                        reader.required<std::uint16_t>("port"),
                        reader.optional<std::string>("signalingURL"),
                        reader.required<Date>("updatedAt")};
}

nlohmann::json SyncedHostStub::toJson() const {
  JsonObjectWriter writer;
  writer.set("hostID", hostID);
  writer.set("hostName", hostName);
  writer.set("lastKnownHost", lastKnownHost);
  writer.set("port", port);
  writer.setOptional("signalingURL", signalingURL);
  writer.set("updatedAt", updatedAt);
  return writer.take();
}

}  // namespace kestrune::core
