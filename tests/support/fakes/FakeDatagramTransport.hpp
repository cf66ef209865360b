#pragma once

#include <netinet/in.h>

#include <functional>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "core/stun/DatagramTransporting.hpp"

namespace kestrune::test {

// A UDP socket for tests: records each datagram sent with the queue's time,
// and lets the test deliver datagrams or a socket failure.
class FakeDatagramTransport final : public core::DatagramTransporting {
 public:
  struct Sent {
    core::Bytes datagram;
    sockaddr_in destination{};
    core::MainQueue::TimePoint at;
  };

  explicit FakeDatagramTransport(core::MainQueue& queue) : queue_(queue) {}

  bool isOpen() const override { return open; }
  void sendTo(core::ByteView datagram, const sockaddr_in& destination) override;
  void startReceiving(std::size_t maxDatagramBytes, std::function<void(core::ByteView)> onDatagram,
                      std::function<void()> onError) override;
  void stopReceiving() override;

  // Hands a datagram to the receiver (if any), cut as a real socket would.
  void deliver(core::ByteView datagram);
  void failSocket();
  bool receiving() const { return static_cast<bool>(onDatagram_); }

  bool open = true;
  std::vector<Sent> sent;
  // Answers a request the moment it is sent; nothing by default (a silent sink).
  std::function<void(FakeDatagramTransport&, const Sent&)> responder;

 private:
  core::MainQueue& queue_;
  std::size_t maxDatagramBytes_ = 0;
  std::function<void(core::ByteView)> onDatagram_;
  std::function<void()> onError_;
};

}  // namespace kestrune::test
