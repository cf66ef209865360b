#pragma once

#include <string_view>

namespace kestrune::core {

// Fixed byte labels mixed into proofs and key material. The companion app
// uses the very same bytes, so a change here is a protocol version change:
// bump the "-v1" suffix on both ends together.

// Separates the login proof from every other keyed hash of a device secret.
inline constexpr std::string_view loginProofLabel = "kestrune-proof-v1";
static_assert(loginProofLabel.size() == 17);

// The TLS keying-material exporter label of the channel binding. Unregistered
// exporter labels start with "EXPERIMENTAL" (RFC 5705); "krcb" stands for
// this product's channel binding.
inline constexpr std::string_view channelBindingExporterLabel = "EXPERIMENTAL-krcb-v1";
static_assert(channelBindingExporterLabel.size() == 20);

}  // namespace kestrune::core
