#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

// coturn serving plain STUN on 127.0.0.1 at a free UDP port, its files in a
// directory of its own under `dir`. Stopped when dropped.
class CoturnSTUNServer {
 public:
  explicit CoturnSTUNServer(const std::filesystem::path& dir);

  static bool available();
  // Waits (bounded) until a binding request is answered; the port may have
  // changed by then.
  bool waitUntilAnswering(std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::uint16_t port() const { return port_; }
  void stop() { process_.reset(); }

 private:
  void start();
  bool answers(std::chrono::milliseconds limit) const;

  std::filesystem::path parent_;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestrune::test
