/*
 * Cuts up to three texts from the input and passes them to DeviceModelCatalog, trapping when a
 * cleaned name or identifier breaks its length or character rules, or when a marketing name comes
 * out empty. The last two calls are made only to see that they return.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/Utf8Text.hpp"
#include "core/trust/DeviceModelCatalog.hpp"

// The three texts a device announces about itself: name, model name and model
// identifier, cut from the input at its first two 0xFF bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::core;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\xFF');
  const auto second = first == std::string::npos ? std::string::npos : input.find('\xFF', first + 1);
  const std::string name = input.substr(0, first);
  // With a single separator second is npos, and the huge count that results makes substr take the
  // whole remainder: "ab", 0xFF, "cd" gives model "cd" and no identifier.
  const std::optional<std::string> model =
      first == std::string::npos ? std::nullopt : std::optional(input.substr(first + 1, second - first - 1));
  const std::optional<std::string> identifier =
      second == std::string::npos ? std::nullopt : std::optional(input.substr(second + 1));

  if (const auto clean = DeviceModelCatalog::sanitizedName(name)) {
    if (clean->empty() || clean->size() > DeviceModelCatalog::maximumNameBytes || !isWellFormedUtf8(*clean) ||
        containsControlOrNewline(*clean))
      __builtin_trap();
    // Lowercasing must not split or damage a multi-byte character.
    if (!isWellFormedUtf8(lowercased(*clean))) __builtin_trap();
  }
  if (const auto clean = DeviceModelCatalog::sanitizedIdentifier(identifier)) {
    if (clean->empty() || clean->size() > DeviceModelCatalog::maximumIdentifierBytes) __builtin_trap();
    for (const char c : *clean)
      if (static_cast<unsigned char>(c) >= 0x80 || c == ' ') __builtin_trap();
  }
  if (DeviceModelCatalog::marketingName(identifier.value_or(""), model).empty()) __builtin_trap();
  (void)DeviceModelCatalog::modelLabel(model, identifier, name);
  (void)DeviceModelCatalog::prefersDeviceName(name, model, identifier);
  return 0;
}
