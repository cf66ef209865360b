#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// The receive side of a channel's socket: one read returns one datagram, or a
// run of datagrams from one sender that the kernel handed over together (UDP
// receive coalescing, the counterpart of a segmented send), split back into
// the datagrams they were.
class P2PReceiveBuffer {
 public:
  // What one datagram may carry into the channel; longer ones are cut here.
  static constexpr std::size_t maximumDatagramBytes = 20'480;
  // Room for the largest coalesced run.
  static constexpr std::size_t bufferBytes = 65'536;

  struct Received {
    sockaddr_in sender{};
    bool senderIsIPv4 = false;
    ByteView bytes;
    std::size_t segmentBytes = 0;  // per datagram; the last may be shorter

    std::size_t count() const;
    ByteView datagram(std::size_t index) const;
  };

  // Asks the kernel to hand over coalesced runs on `fd`; false where it
  // cannot (then every read is one datagram).
  static bool enableCoalescing(int fd);

  // One non-blocking read; nothing when the socket holds nothing or failed.
  std::optional<Received> receive(int fd);

 private:
  alignas(16) std::array<std::uint8_t, bufferBytes> bytes_{};
};

}  // namespace kestrune::core
