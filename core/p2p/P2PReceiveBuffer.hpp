#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// The receive side of a channel's socket: one read returns one datagram, or a
// run of datagrams from one sender that the kernel handed over together (UDP
// receive coalescing, the counterpart of a segmented send), split back into
// the datagrams they were. Several runs can be taken with one system call.
//
// The bytes are the caller's to change until the next read (records are
// opened where they lie).
class P2PReceiveBuffer {
 public:
  // What one datagram may carry into the channel; longer ones are cut here.
  static constexpr std::size_t maximumDatagramBytes = 20'480;
  // Room for the largest coalesced run.
  static constexpr std::size_t runBytes = 65'536;
  // Runs taken by one receiveRuns(): a good part of a frame burst, coalesced
  // (runs of 57 full video records) or not (one datagram each), in one call.
  // The room for them is touched only as far as runs arrive.
  static constexpr std::size_t maximumRuns = 32;

  struct Received {
    sockaddr_in sender{};
    bool senderIsIPv4 = false;
    std::span<std::uint8_t> bytes;
    std::size_t segmentBytes = 0;  // per datagram; the last may be shorter

    std::size_t count() const;
    std::span<std::uint8_t> datagram(std::size_t index) const;
  };

  P2PReceiveBuffer();

  // Asks the kernel to hand over coalesced runs on `fd`; false where it
  // cannot (then every read is one datagram).
  static bool enableCoalescing(int fd);

  // One non-blocking read; nothing when the socket holds nothing or failed.
  std::optional<Received> receive(int fd);
  // Up to `runs` (at most maximumRuns) runs in one non-blocking call; empty
  // when the socket holds nothing or failed.
  std::span<const Received> receiveRuns(int fd, std::size_t runs);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::array<Received, maximumRuns> received_{};
};

}  // namespace kestrune::core
