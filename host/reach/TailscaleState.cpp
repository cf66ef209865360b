/*
 * Turns the result of one Tailscale command run into a TailscaleState. The run's kind, exit status
 * and size are judged first; then the output is decoded as JSON into optional fields, and the
 * backend's state name, with the node's own entry, picks the kind. Output that does not decode, or
 * that names a state not handled here, ends as error. Nothing is kept between calls.
 */
#include "host/reach/TailscaleState.hpp"

#include <optional>
#include <vector>

#include "core/direct/PublicIPv4.hpp"
#include "core/json/JsonObject.hpp"

namespace kestrune {
namespace {

using Kind = TailscaleState::Kind;
using nlohmann::json;

// The tool's status object as far as it is read. Every key is optional, but a
// key that is present with another type spoils the whole reading. The tool
// writes an empty list (no addresses while logged out or stopped) as null:
// null is an absent value, not a wrong type.
struct OwnStatus {
  std::optional<std::string> id;
  std::optional<bool> online;
  std::optional<std::vector<std::string>> addresses;
};

struct Status {
  std::optional<std::string> backendState;
  std::optional<OwnStatus> own;
};

// True means the key was read, or was absent or null, which leaves `out` untouched; false means a
// wrong type, on which decode gives up the whole reading.
template <class T>
bool readOptional(const json& object, const char* key, std::optional<T>& out);

template <>
bool readOptional(const json& object, const char* key, std::optional<std::string>& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

template <>
bool readOptional(const json& object, const char* key, std::optional<bool>& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

template <>
bool readOptional(const json& object, const char* key, std::optional<std::vector<std::string>>& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& item : *found) {
    if (!item.is_string()) return false;
    list.push_back(item.get<std::string>());
  }
  // Assigned only after each item proved to be a string, so a mixed list leaves `out` untouched.
  // An empty array gives an empty list, while null gives no list.
  out = std::move(list);
  return true;
}

std::optional<Status> decode(const std::string& text) {
  const auto parsed = core::parseJsonText(text, TailscaleCommandResult::maximumOutputBytes, 64);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Status status;
  // Read for its type alone: a wrongly typed list at the top level spoils the reading, but the
  // address is later taken from the node's own entry.
  std::optional<std::vector<std::string>> topAddresses;
  if (!readOptional(*parsed, "BackendState", status.backendState) ||
      !readOptional(*parsed, "TailscaleIPs", topAddresses))
    return std::nullopt;
  if (const auto self = parsed->find("Self"); self != parsed->end() && !self->is_null()) {
    if (!self->is_object()) return std::nullopt;
    OwnStatus own;
    if (!readOptional(*self, "ID", own.id) || !readOptional(*self, "Online", own.online) ||
        !readOptional(*self, "TailscaleIPs", own.addresses))
      return std::nullopt;
    status.own = std::move(own);
  }
  return status;
}

// A node identity: 1 to 256 bytes of printable ASCII without space.
bool isNodeIdentity(const std::string& id) {
  if (id.empty() || id.size() > 256) return false;
  for (const unsigned char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

TailscaleState TailscaleState::fromResult(const TailscaleCommandResult& result) {
  switch (result.kind) {
    case TailscaleCommandResult::Kind::missingApp:
      return of(Kind::missingApp);
    case TailscaleCommandResult::Kind::failed:
      return of(Kind::error);
    case TailscaleCommandResult::Kind::output:
      break;
  }
  if (result.exitStatus != 0 || result.output.size() > TailscaleCommandResult::maximumOutputBytes)
    return of(Kind::error);
  const auto status = decode(result.output);
  // Without a state name nothing can be decided, so valid JSON lacking that key is an error too.
  if (!status || !status->backendState) return of(Kind::error);
  const auto& name = *status->backendState;
  if (name == "NeedsLogin") return of(Kind::needsLogin);
  // A usable node identity makes the difference for the connect flow, which runs `up` only for
  // stoppedAuthenticated and gives up on plain stopped.
  if (name == "Stopped")
    return of(status->own && status->own->id && isNodeIdentity(*status->own->id) ? Kind::stoppedAuthenticated
                                                                                 : Kind::stopped);
  if (name == "Starting" || name == "NoState") return of(Kind::starting);
  if (name == "Running") {
    // A missing online flag is an error, an explicit false is offline. The connect flow keeps
    // polling on offline but ends on error.
    if (!status->own || !status->own->online) return of(Kind::error);
    if (!*status->own->online) return of(Kind::offline);
    // Searched in list order, and the first address in the shared address space wins. A missing or
    // empty list, or one without such an address, falls through to error.
    if (status->own->addresses)
      for (const auto& address : *status->own->addresses)
        if (core::PublicIPv4::isSharedAddressSpace(address)) return readyAt(address);
    return of(Kind::error);
  }
  return of(Kind::error);
}

}  // namespace kestrune
