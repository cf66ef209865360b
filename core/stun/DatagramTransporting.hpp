#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <functional>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// One UDP socket that somebody else owns, lent for a while: send to an IPv4
// address, and receive what arrives. Every callback runs on the serial queue
// the borrower schedules its timers on.
class DatagramTransporting {
 public:
  virtual ~DatagramTransporting() = default;

  virtual bool isOpen() const = 0;
  // One datagram; whether it left is not reported (UDP may drop it anyway).
  virtual void sendTo(ByteView datagram, const sockaddr_in& destination) = 0;
  // Hands every datagram that arrives to onDatagram until stopReceiving();
  // a datagram longer than maxDatagramBytes arrives cut to maxDatagramBytes + 1
  // bytes, so that the reader can tell. onError runs once when the socket fails.
  virtual void startReceiving(std::size_t maxDatagramBytes, std::function<void(ByteView)> onDatagram,
                              std::function<void()> onError) = 0;
  virtual void stopReceiving() = 0;
};

}  // namespace kestrune::core
