#include "core/p2p/P2PReceiveBuffer.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace kestrune::core {

std::size_t P2PReceiveBuffer::Received::count() const {
  if (segmentBytes == 0 || bytes.size() <= segmentBytes) return 1;
  return (bytes.size() + segmentBytes - 1) / segmentBytes;
}

ByteView P2PReceiveBuffer::Received::datagram(std::size_t index) const {
  const std::size_t segment = segmentBytes == 0 ? bytes.size() : segmentBytes;
  const std::size_t start = std::min(index * segment, bytes.size());
  const std::size_t length = std::min({segment, bytes.size() - start, maximumDatagramBytes});
  return bytes.subspan(start, length);
}

bool P2PReceiveBuffer::enableCoalescing(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

std::optional<P2PReceiveBuffer::Received> P2PReceiveBuffer::receive(int fd) {
  Received out;
  iovec vector{bytes_.data(), bytes_.size()};
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_name = &out.sender;
  message.msg_namelen = sizeof(out.sender);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const auto received = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (received < 0) return std::nullopt;
  out.senderIsIPv4 = out.sender.sin_family == AF_INET && message.msg_namelen >= sizeof(sockaddr_in);
  out.bytes = ByteView(bytes_.data(), std::min(static_cast<std::size_t>(received), bytes_.size()));
  out.segmentBytes = out.bytes.size();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_UDP || header->cmsg_type != UDP_GRO) continue;
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(header), sizeof(segment));
    if (segment > 0) out.segmentBytes = static_cast<std::size_t>(segment);
  }
  return out;
}

}  // namespace kestrune::core
