/*
 * Packs datagrams back to back in one buffer, with ends_ holding the end offset of each, and
 * passes them to a UDP socket in few system calls. Callers reserve room, write into the returned
 * pointer, then call send, which goes through sendPart: it cuts the range into runs, tries a
 * segmented send for each, and falls back to separate messages. A returned pointer holds only
 * until the next append or appendRun, since growing the buffer may move it. Once segmenting_ turns
 * false it stays so, even across clear.
 */
#include "core/p2p/P2PDatagramBatch.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kestrune::core {

void P2PDatagramBatch::clear() {
  used_ = 0;
  ends_.clear();
}

std::uint8_t* P2PDatagramBatch::append(std::size_t size) {
  return appendRun(1, size, size);
}

std::uint8_t* P2PDatagramBatch::appendRun(std::size_t count, std::size_t size, std::size_t lastSize) {
  const std::size_t start = used_;
  // With no datagrams, count - 1 below would wrap around, so the batch is left as it is.
  if (count == 0) return bytes_.data() + start;
  // For example, three datagrams with size 1200 and lastSize 500 in an empty batch give a total of
  // 2900 and ends of 1200, 2400 and 2900.
  const std::size_t total = (count - 1) * size + lastSize;
  if (bytes_.size() < start + total) bytes_.resize(start + total);
  for (std::size_t i = 1; i < count; ++i) ends_.push_back(start + i * size);
  ends_.push_back(start + total);
  used_ = start + total;
  return bytes_.data() + start;
}

void P2PDatagramBatch::erase(std::size_t index) {
  const std::size_t start = startOf(index);
  const std::size_t size = sizeOf(index);
  // Closes the gap by moving the later bytes forward; the destination lies before the source, so
  // the overlap is fine for std::copy. With ends 100, 250, 300, erasing index 1 moves 50 bytes to
  // offset 100 and leaves ends 100, 150. The index must be below count().
  std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(start + size),
            bytes_.begin() + static_cast<std::ptrdiff_t>(used_),
            bytes_.begin() + static_cast<std::ptrdiff_t>(start));
  ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(index));
  for (std::size_t i = index; i < ends_.size(); ++i) ends_[i] -= size;
  used_ -= size;
}

// Sizes 1200, 1200, 700, 1200 give a run of three, closed by the shorter 700. The byte limit can
// end a run before the count does: 54 datagrams of 1200 make 64,800 bytes, and one more would pass
// 65,507.
std::size_t P2PDatagramBatch::segmentRunEnd(std::size_t first, std::size_t end) const {
  const std::size_t segment = sizeOf(first);
  std::size_t last = first + 1;
  std::size_t total = segment;
  while (last < end && last - first < maximumDatagrams) {
    const std::size_t size = sizeOf(last);
    if (size > segment || total + size > maximumSegmentedBytes) break;
    total += size;
    ++last;
    if (size < segment) break;  // only the last segment may be shorter
  }
  return last;
}

bool P2PDatagramBatch::sendSegmented(int fd, const sockaddr_in& to, std::size_t first, std::size_t last) {
  iovec vector{bytes_.data() + startOf(first), ends_[last - 1] - startOf(first)};
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(&to);
  message.msg_namelen = sizeof(to);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The size fits 16 bits because sendPart comes here only with runs of two or more, whose total
  // is at most 65,507.
  const auto segment = static_cast<std::uint16_t>(sizeOf(first));
  std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
  const auto sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(vector.iov_len);
}

std::size_t P2PDatagramBatch::sendEach(int fd, const sockaddr_in& to, std::size_t first, std::size_t last) {
  std::array<mmsghdr, maximumDatagrams> messages{};
  std::array<iovec, maximumDatagrams> vectors{};
  std::size_t whole = 0;
  while (first < last) {
    const std::size_t count = std::min(last - first, maximumDatagrams);
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = {bytes_.data() + startOf(first + i), sizeOf(first + i)};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      messages[i].msg_hdr.msg_namelen = sizeof(to);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg stops at the first message refused and returns how many went before it, so the next
    // round starts with the refused one. With the third of five refused, the calls return 2, then
    // an error that skips it, then 2 more, and whole ends at 4.
    const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (sent <= 0) {
      // The first of them was refused; the next call tries the rest.
      ++first;
      continue;
    }
    for (int i = 0; i < sent; ++i) {
      if (messages[i].msg_len == vectors[i].iov_len) ++whole;
    }
    first += static_cast<std::size_t>(sent);
  }
  return whole;
}

std::size_t P2PDatagramBatch::send(int fd, const sockaddr_in& to) {
  const std::size_t whole = sendPart(fd, to, 0, ends_.size());
  // The batch is emptied whatever the outcome, so refused datagrams are not kept for another try.
  clear();
  return whole;
}

std::size_t P2PDatagramBatch::sendPart(int fd, const sockaddr_in& to, std::size_t first, std::size_t end) {
  std::size_t whole = 0;
  while (first < end) {
    // Tested on every round, because a refusal further down can switch segmenting off midway; the
    // rest of the range then goes out through one sendEach.
    if (!segmenting_) {
      whole += sendEach(fd, to, first, end);
      break;
    }
    const std::size_t last = segmentRunEnd(first, end);
    if (last - first == 1) {
      whole += sendEach(fd, to, first, last);
    } else if (sendSegmented(fd, to, first, last)) {
      whole += last - first;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      // The socket is full for now: these datagrams are lost, as single sends would be.
    } else {
      // Not offered by this kernel, device or route (checksum offload, MTU):
      // never ask again. Any other refusal may be about the whole run only, so
      // its datagrams get their own chance.
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) segmenting_ = false;
      whole += sendEach(fd, to, first, last);
    }
    first = last;
  }
  return whole;
}

}  // namespace kestrune::core
