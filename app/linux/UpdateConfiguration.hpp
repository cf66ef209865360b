#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/ByteBuffer.hpp"

namespace kestrune {

// The update service this build talks to: the manifest address and the
// release signer's public key. Built in from resources/update.conf, each
// value replaced by the administrator's system file when that file is
// root-owned and writable by nobody else. A user's own files never count.
struct UpdateConfiguration {
  static constexpr const char* systemFile = "/etc/kestrune/update.conf";

  std::optional<std::string> manifestURL;
  std::optional<core::Bytes> publicKey;

  // The values of one key=value text (KestruneUpdateURL, KestruneUpdatePublicKey);
  // an address that fails the update address rule or a key that is not 32
  // bytes of Base64 counts as absent. Later values win.
  static void apply(std::string_view text, UpdateConfiguration& into);
  static UpdateConfiguration load(const std::filesystem::path& override = systemFile);
};

}  // namespace kestrune
