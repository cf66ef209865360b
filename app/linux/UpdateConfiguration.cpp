/*
 * Fills one configuration from two key=value texts applied in turn to the same object: the
 * built-in text, then the override if it can be read. A key the override omits keeps its built-in
 * value.
 */
#include "app/linux/UpdateConfiguration.hpp"

#include "UpdateDefaults.hpp"
#include "core/base/KeyValueText.hpp"
#include "core/base/TextTrimming.hpp"
#include "core/update/MacReleaseManifest.hpp"
#include "core/update/ReleaseRules.hpp"
#include "platform/posix/RootOwnedConfigFile.hpp"

namespace kestrune {

void UpdateConfiguration::apply(std::string_view text, UpdateConfiguration& into) {
  for (const auto& entry : core::keyValueEntries(text)) {
    if (entry.key == "KestruneUpdateURL") {
      const auto url = core::trimWhitespaceAndNewlines(entry.value);
      // A refused address clears the field, so a bad override line does not fall back to the
      // built-in URL.
      into.manifestURL = core::isAllowedUpdateURL(url) ? std::optional<std::string>(url) : std::nullopt;
    } else if (entry.key == "KestruneUpdatePublicKey") {
      into.publicKey = core::decodeUpdatePublicKey(entry.value);
    }
  }
}

UpdateConfiguration UpdateConfiguration::load(const std::filesystem::path& override) {
  UpdateConfiguration configuration;
  apply(builtInUpdateConfiguration, configuration);
  if (const auto text = RootOwnedConfigFile::read(override)) apply(*text, configuration);
  return configuration;
}

}  // namespace kestrune
