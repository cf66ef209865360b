#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/signaling/SignalingCandidate.hpp"
#include "core/signaling/SignalingRole.hpp"
#include "core/stun/NATMappingBehavior.hpp"

namespace kestrune::core {

// The offer or the answer that travels sealed through the signaling relay:
// one side's candidates, NAT behaviour and the nonce of this attempt.
struct SignalingPayload {
  static constexpr int currentVersion = 2;
  static constexpr std::size_t maxCandidates = 16;
  static constexpr std::size_t sessionNonceBytes = 16;

  int version = currentVersion;
  SignalingRole role = SignalingRole::client;
  std::vector<SignalingCandidate> candidates;
  NATMappingBehavior natBehavior = NATMappingBehavior::unknown;
  Bytes sessionNonce;
  // The writer's clock, seconds since 1970.
  double timestamp = 0;

  // Version 2, at most 16 valid candidates, a 16-byte nonce, a finite
  // timestamp above 0. Role and NAT behaviour need only decode.
  bool isValid() const;

  // Keys in the order version, role, candidates, natBehavior, sessionNonce,
  // timestamp; "/" of the base64 nonce written as "\/".
  std::string toJsonText() const;
  // Any key order, unknown keys ignored; nothing for a missing key, an unknown
  // role, kind or behaviour, a port outside 0 to 65535, or text over maxBytes.
  static std::optional<SignalingPayload> fromJsonText(std::string_view text, std::size_t maxBytes);

  friend bool operator==(const SignalingPayload&, const SignalingPayload&) = default;
};

}  // namespace kestrune::core
