#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kestrune::test {

// A TCP proxy on loopback that forwards every byte to a target port late: each
// chunk after a fixed latency in its direction, and the client's first flight
// (a TLS ClientHello) held for longer still, as a slow or congested link would.
// Order is kept in each direction; an end of stream follows the data before it.
// Runs on a thread of its own until destroyed.
class DelayingProxy {
 public:
  struct Delays {
    std::chrono::milliseconds firstClientFlight{0};  // on top of the latency
    std::chrono::milliseconds eachWay{0};
  };

  DelayingProxy(std::uint16_t targetPort, Delays delays);
  ~DelayingProxy();
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  std::uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::test
