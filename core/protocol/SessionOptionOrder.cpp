/*
 * Tells the newest request from older ones by a random identifier that beginRequest() stores and
 * accepts() compares.
 */
#include "core/protocol/SessionOptionOrder.hpp"

#include "core/base/Uuid.hpp"

namespace kestrune::core {

std::optional<std::string> SessionOptionOrder::beginRequest() {
  const auto uuid = Uuid::random();
  if (!uuid) return std::nullopt;
  latestRequestID = uuid->uuidString();
  return latestRequestID;
}

bool SessionOptionOrder::accepts(bool first, bool second, const std::optional<std::string>& requestID,
                                 const std::optional<std::string>& latestRequestID) {
  // Identifiers matter only when first is set and second is not; then two absent ones do not
  // match.
  if (!first) return true;
  if (second) return false;
  return requestID && latestRequestID && *requestID == *latestRequestID;
}

}  // namespace kestrune::core
