#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Date.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"

namespace kestrune::core {

// A registered phone or tablet as the host stores it. `id` is also the TLS
// pre-shared-key identity and the login proof's credential identifier.
// Reading checks types only: the host's load of the list checks the 32-byte
// secret and the uniqueness of identifiers.
struct TrustedDevice {
  Uuid id;
  std::string name;
  SecretBytes secret;
  Date createdAt;
  std::optional<std::string> modelName;
  std::optional<std::string> modelIdentifier;
  std::optional<Date> lastConnectedAt;

  // The label naming the device's model in the device lists.
  std::string modelLabel() const;

  static TrustedDevice fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

}  // namespace kestrune::core
