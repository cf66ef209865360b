#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::core {

// Turns the name, model name and model identifier a device announces (untrusted
// text) into what the device lists show. Pure functions over constant tables.
class DeviceModelCatalog {
 public:
  DeviceModelCatalog() = delete;

  static constexpr std::size_t maximumNameBytes = 128;
  static constexpr std::size_t maximumIdentifierBytes = 64;

  // U+0020 trimmed; 1 to 64 bytes of letters, digits, ",", "-" and "_" only.
  static std::optional<std::string> sanitizedIdentifier(const std::optional<std::string>& identifier);
  // White space and newlines trimmed; 1 to 128 bytes of UTF-8 with no control
  // or newline character.
  static std::optional<std::string> sanitizedName(const std::optional<std::string>& name);

  // The marketing name of a known identifier, else the usable fallback name,
  // else a family name guessed from the identifier.
  static std::string marketingName(std::string_view identifier,
                                   const std::optional<std::string>& fallbackName);
  // The label naming a device's model: the model name (or device name) with the
  // identifier in parentheses.
  static std::string modelLabel(const std::optional<std::string>& modelName,
                                const std::optional<std::string>& modelIdentifier,
                                std::string_view deviceName);
  // Whether the device's own name says more than its model label.
  static bool prefersDeviceName(const std::optional<std::string>& deviceName,
                                const std::optional<std::string>& modelName,
                                const std::optional<std::string>& modelIdentifier);

  // This machine's model identifier (the companion describing itself).
  static std::string currentModelIdentifier();
  // The rule behind currentModelIdentifier, for a given uname machine text and
  // simulator variable.
  static std::string modelIdentifierFor(std::string_view machine,
                                        const std::optional<std::string>& simulatorModelIdentifier);
};

}  // namespace kestrune::core
