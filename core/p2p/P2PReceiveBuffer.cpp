/*
 * Reads UDP datagrams into one block divided into 32 slots of 64 KiB, one slot per run.
 * receiveRuns points each message at its slot, makes one system call, and has readMessage turn
 * each result into a Received view; the caller then walks it with count and datagram. The views
 * point into the block, and the returned span into received_, so the next read overwrites both.
 * Runs of several datagrams come only on sockets where enableCoalescing succeeded.
 */
#include "core/p2p/P2PReceiveBuffer.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace kestrune::core {

namespace {

using Control = std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>;

// What the kernel said about one message: its length, sender and segment size.
P2PReceiveBuffer::Received readMessage(const msghdr& message, std::uint8_t* start, std::size_t received,
                                       std::size_t room) {
  P2PReceiveBuffer::Received out;
  const auto* sender = static_cast<const sockaddr_in*>(message.msg_name);
  out.sender = *sender;
  out.senderIsIPv4 = sender->sin_family == AF_INET && message.msg_namelen >= sizeof(sockaddr_in);
  out.bytes = std::span<std::uint8_t>(start, std::min(received, room));
  // Without a UDP_GRO control message the whole read is a single datagram, so the segment size
  // starts as the full length.
  out.segmentBytes = out.bytes.size();
  for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
    if (header->cmsg_level != SOL_UDP || header->cmsg_type != UDP_GRO) continue;
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(header), sizeof(segment));
    if (segment > 0) out.segmentBytes = static_cast<std::size_t>(segment);
  }
  return out;
}

}  // namespace

std::size_t P2PReceiveBuffer::Received::count() const {
  // An empty datagram still counts as one, and datagram(0) then gives an empty span.
  if (segmentBytes == 0 || bytes.size() <= segmentBytes) return 1;
  // Rounds up to include a short last datagram: 3000 bytes in segments of 1200 give 4199 / 1200 =
  // 3.
  return (bytes.size() + segmentBytes - 1) / segmentBytes;
}

std::span<std::uint8_t> P2PReceiveBuffer::Received::datagram(std::size_t index) const {
  const std::size_t segment = segmentBytes == 0 ? bytes.size() : segmentBytes;
  // Clamping the start makes an index past the end give an empty span. In the 3000-byte example,
  // index 2 starts at 2400 and has 600 bytes. The 20,480 limit shortens only the length, while
  // starts still step by the full segment.
  const std::size_t start = std::min(index * segment, bytes.size());
  const std::size_t length = std::min({segment, bytes.size() - start, maximumDatagramBytes});
  return bytes.subspan(start, length);
}

// Left uninitialised: the kernel writes each part before it is read, and
// untouched pages cost no memory.
P2PReceiveBuffer::P2PReceiveBuffer() : bytes_(new std::uint8_t[runBytes * maximumRuns]) {}

bool P2PReceiveBuffer::enableCoalescing(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

std::optional<P2PReceiveBuffer::Received> P2PReceiveBuffer::receive(int fd) {
  const auto runs = receiveRuns(fd, 1);
  if (runs.empty()) return std::nullopt;
  return runs.front();
}

std::span<const P2PReceiveBuffer::Received> P2PReceiveBuffer::receiveRuns(int fd, std::size_t runs) {
  // A request for 0 runs becomes 1, and anything above 32 is cut to the slots that exist.
  runs = std::clamp<std::size_t>(runs, 1, maximumRuns);
  std::array<mmsghdr, maximumRuns> messages{};
  std::array<iovec, maximumRuns> vectors{};
  // These arrays need to live only for this call, as readMessage copies the sender and segment
  // size out of them.
  std::array<sockaddr_in, maximumRuns> senders{};
  alignas(cmsghdr) std::array<Control, maximumRuns> controls{};
  for (std::size_t i = 0; i < runs; ++i) {
    vectors[i] = {bytes_.get() + i * runBytes, runBytes};
    msghdr& message = messages[i].msg_hdr;
    message.msg_name = &senders[i];
    message.msg_namelen = sizeof(senders[i]);
    message.msg_iov = &vectors[i];
    message.msg_iovlen = 1;
    message.msg_control = controls[i].data();
    message.msg_controllen = controls[i].size();
  }
  int received = 0;
  if (runs == 1) {
    const auto length = ::recvmsg(fd, &messages[0].msg_hdr, MSG_DONTWAIT);
    // Only a negative result means nothing was read; zero is a valid empty datagram.
    if (length < 0) return {};
    // recvmsg returns the length while recvmmsg stores it in msg_len, so it is put there for the
    // shared loop below.
    messages[0].msg_len = static_cast<unsigned>(length);
    received = 1;
  } else {
    // Takes what is already queued, up to the requested number, without waiting for more to
    // arrive.
    received = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(runs), MSG_DONTWAIT, nullptr);
    if (received <= 0) return {};
  }
  for (int i = 0; i < received; ++i) {
    received_[static_cast<std::size_t>(i)] = readMessage(
        messages[static_cast<std::size_t>(i)].msg_hdr, bytes_.get() + static_cast<std::size_t>(i) * runBytes,
        messages[static_cast<std::size_t>(i)].msg_len, runBytes);
  }
  return std::span<const Received>(received_.data(), static_cast<std::size_t>(received));
}

}  // namespace kestrune::core
