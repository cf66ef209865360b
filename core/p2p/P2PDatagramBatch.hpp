#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// Sealed datagrams for one peer, gathered so that a burst (the records of one
// video frame) costs a few system calls instead of one per datagram. Each
// datagram keeps its own bytes and length on the wire; only the hand-over to
// the kernel is shared.
//
// A run of equal-sized datagrams (the last may be shorter) goes to the kernel
// as one segmented send, which it cuts back into those datagrams; where the
// kernel or the route cannot segment, the batch falls back to one multi-message
// send for good.
class P2PDatagramBatch {
 public:
  // At most this many datagrams per segmented send (older kernels' limit),
  // and what full() counts for a batch filled one datagram at a time.
  static constexpr std::size_t maximumDatagrams = 64;
  // The largest UDP payload of one IPv4 packet, which a segmented send must fit.
  static constexpr std::size_t maximumSegmentedBytes = 65'507;

  // Room for one more datagram of `size` bytes, which the caller fills.
  std::uint8_t* append(std::size_t size);
  // Room for `count` datagrams back to back, each of `size` bytes but the last,
  // of `lastSize`: datagram i starts at the result plus i times `size`.
  std::uint8_t* appendRun(std::size_t count, std::size_t size, std::size_t lastSize);
  // Takes datagram `index` out again (one the caller could not fill).
  void erase(std::size_t index);

  std::size_t count() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  bool full() const { return ends_.size() >= maximumDatagrams; }
  void clear();

  // Sends every datagram, in order, to `to` on the non-blocking socket `fd` and
  // empties the batch. Returns how many the kernel took whole; a datagram it
  // refuses does not hold back the ones after it.
  std::size_t send(int fd, const sockaddr_in& to);
  // The same for datagrams [first, last) alone, which stay in the batch.
  std::size_t sendPart(int fd, const sockaddr_in& to, std::size_t first, std::size_t last);

  // False once a segmented send was refused and the batch sends message by message.
  bool segmenting() const { return segmenting_; }

 private:
  std::size_t sizeOf(std::size_t index) const { return ends_[index] - startOf(index); }
  std::size_t startOf(std::size_t index) const { return index == 0 ? 0 : ends_[index - 1]; }
  // Datagrams [first, result) form one segmented send: equal sizes, the last
  // possibly shorter, within the kernel's limits, none at or past `end`.
  std::size_t segmentRunEnd(std::size_t first, std::size_t end) const;
  // One segmented send of [first, last); false with errno when refused.
  bool sendSegmented(int fd, const sockaddr_in& to, std::size_t first, std::size_t last);
  // Message-by-message sends of [first, last); returns how many went whole.
  std::size_t sendEach(int fd, const sockaddr_in& to, std::size_t first, std::size_t last);

  // Only ever grows, so that a batch refilled for every frame writes into
  // memory it already has rather than zeroing it first; `used_` is the filled part.
  Bytes bytes_;
  std::size_t used_ = 0;
  std::vector<std::size_t> ends_;
  bool segmenting_ = true;
};

}  // namespace kestrune::core
