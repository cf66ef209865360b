#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kestrune::test {

// A UDP path between two loopback ports that behaves like a bad network: it
// drops, duplicates and reorders datagrams by a seeded generator. The device
// side talks to clientFacingPort(), the host side to hostFacingPort(); each
// datagram goes on to the other end's fixed port. Runs on a thread of its own
// until destroyed.
class LossyUdpProxy {
 public:
  struct Behaviour {
    double loss = 0;       // share of datagrams dropped, each way
    double duplicate = 0;  // share sent twice
    double reorder = 0;    // share held back by up to maxDelay
    std::chrono::milliseconds maxDelay{0};
    std::uint32_t seed = 1;
  };

  LossyUdpProxy(std::uint16_t clientPort, std::uint16_t hostPort, Behaviour behaviour);
  ~LossyUdpProxy();
  LossyUdpProxy(const LossyUdpProxy&) = delete;
  LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

  std::uint16_t clientFacingPort() const;
  std::uint16_t hostFacingPort() const;
  // Changes the loss from now on (e.g. a clean handshake, then a lossy stream).
  void setLoss(double loss);
  void setReorder(double reorder);
  std::uint64_t forwarded() const;
  std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::test
