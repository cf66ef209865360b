/*
 * Keeps outgoing datagrams in a list and runs the receive and error handlers directly on the
 * caller's stack, with no socket behind them. startReceiving sets both handlers; stopReceiving or
 * a socket failure clears them, after which deliveries and failures do nothing.
 */
#include "tests/support/fakes/FakeDatagramTransport.hpp"

#include <algorithm>

namespace kestrune::test {

void FakeDatagramTransport::sendTo(core::ByteView datagram, const sockaddr_in& destination) {
  sent.push_back(Sent{core::Bytes(datagram.begin(), datagram.end()), destination, queue_.now()});
  // A copy: the responder may send again, and the list may move meanwhile.
  if (responder) {
    const Sent latest = sent.back();
    responder(*this, latest);
  }
}

void FakeDatagramTransport::startReceiving(std::size_t maxDatagramBytes,
                                           std::function<void(core::ByteView)> onDatagram,
                                           std::function<void()> onError) {
  maxDatagramBytes_ = maxDatagramBytes;
  onDatagram_ = std::move(onDatagram);
  onError_ = std::move(onError);
}

void FakeDatagramTransport::stopReceiving() {
  onDatagram_ = nullptr;
  onError_ = nullptr;
}

void FakeDatagramTransport::deliver(core::ByteView datagram) {
  if (!onDatagram_) return;
  // The local copy keeps the callable alive if it stops or restarts receiving while it runs.
  const auto handler = onDatagram_;
  // One byte beyond the limit is let through, so a receiver can tell an oversized datagram from
  // one that just fits: with a limit of 1500, 2000 bytes arrive as 1501.
  handler(datagram.first(std::min(datagram.size(), maxDatagramBytes_ + 1)));
}

void FakeDatagramTransport::failSocket() {
  if (!onError_) return;
  const auto handler = onError_;
  // Cleared before the call, so the handler sees receiving() as false and may start receiving
  // again without being wiped afterwards.
  stopReceiving();
  handler();
}

}  // namespace kestrune::test
