#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kestrune::core {

// Compact JSON text in the form the companion's platform writer produces:
// keys in insertion order, no white space, and every "/" inside a string
// written as "\/". Formats whose bytes are measured or compared on both ends
// use this rather than nlohmann's own output. Throws JsonError for a value
// that cannot be written (a non-finite number, invalid UTF-8).
std::string writeSlashEscapedJsonText(const nlohmann::ordered_json& json);

}  // namespace kestrune::core
