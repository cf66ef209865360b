#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/channel/SecureTransportParameters.hpp"

namespace kestrune::core {

// The fixed facts of the TLS channel: its parameters builder and its frame limits.
// A frame is a 4-byte big-endian length N (type byte + payload), the type byte and
// the payload; TLS gives integrity and order, so there is nothing else.
struct SecureTransport {
  enum FrameType : std::uint8_t { message = 1, video = 2, pcm16Audio = 3, aacELDAudio = 4 };

  static constexpr std::uint16_t protocolVersion = 0x0303;  // TLS 1.2
  static constexpr std::uint16_t cipherSuite = 0xCCAC;      // ECDHE-PSK-CHACHA20-POLY1305
  static constexpr std::size_t bindingBytes = 32;

  static constexpr std::size_t frameHeaderBytes = 5;
  static constexpr std::uint32_t minimumFrameLength = 2;
  static constexpr std::uint32_t maximumFrameLength = 2'097'166;
  static constexpr std::size_t maximumMessagePayload = 65'536;
  static constexpr std::size_t maximumVideoPayload = 2'097'165;
  static constexpr std::size_t maximumPCM16Payload = 16'388;
  static constexpr std::size_t maximumAACELDPayload = 4'101;
  // Frames (header included) admitted for sending and not yet taken by the network.
  static constexpr std::size_t sendBudget = 4'194'304;

  // The largest payload of a frame type; none for a byte that is no frame type.
  static std::optional<std::size_t> maximumPayloadLength(std::uint8_t type);

  static std::shared_ptr<SecureTransportParameters> makeParameters(
      const SecureTransportParameters::KeyTable& keys, std::chrono::seconds connectionTimeout);

  // The keying-material exporter label both ends use for the channel binding.
  static std::string_view bindingLabel();
};

}  // namespace kestrune::core
