/*
 * Parses the input under a 65,536 limit, then reads it as an endpoint and as single typed fields.
 * A JsonError is an expected refusal; any other exception escapes and ends the run.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/direct/ConnectionEndpoint.hpp"
#include "core/json/JsonObject.hpp"

// The JSON layer every record reader sits on: bounded parse, then typed reads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::core;
  const auto json = parseJsonText(std::string_view(reinterpret_cast<const char*>(data), size), 65'536);
  if (!json) return 0;
  try {
    const auto endpoint = ConnectionEndpoint::fromJson(*json);
    (void)endpoint.isValid();
    (void)writeJsonText(endpoint.toJson());
  } catch (const JsonError&) {
  }
  try {
    // A separate try block lets these reads run even when the endpoint reader has thrown.
    const JsonObjectReader reader(*json);
    (void)reader.optional<std::uint32_t>("generation");
    (void)reader.optional<Bytes>("secret");
    (void)reader.optional<Uuid>("id");
    (void)reader.optional<std::vector<std::string>>("capabilities");
  } catch (const JsonError&) {
  }
  return 0;
}
