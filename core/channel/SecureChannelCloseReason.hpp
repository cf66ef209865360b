#pragma once

#include <string>

namespace kestrune::core {

// Why a secure channel closed, with the text its onClose reports. Whether a
// failure is worth retrying on another route travels beside it, not in it:
// the same unreachable text is retryable or not by what failed.
class SecureChannelCloseReason {
 public:
  enum class Kind {
    unreachable,         // the connection could not be made or its handshake failed
    closed,              // closed by either side, or the stream ended
    missingSessionInfo,  // the TLS session reported no negotiated suite
    refusedCipher,       // not TLS 1.2 with the one allowed suite
    bindingFailed,       // the keying-material export failed
    oversizedFrame,      // a frame past its bounds
    malformedFrame,      // an unknown frame type or a payload that does not decode
    timedOut,            // nothing received for too long, a stalled handshake, or past the hour
    sendFailed,          // the network refused a frame we sent
  };

  constexpr SecureChannelCloseReason(Kind kind) : kind_(kind) {}  // NOLINT: a reason is its kind

  Kind kind() const { return kind_; }
  std::string message() const;

  friend bool operator==(const SecureChannelCloseReason&, const SecureChannelCloseReason&) = default;

 private:
  Kind kind_;
};

}  // namespace kestrune::core
