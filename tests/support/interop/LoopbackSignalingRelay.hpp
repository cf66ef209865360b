#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/TestCertificates.hpp"

namespace kestrune::test {

// A signaling relay on 127.0.0.1 written with python3's websockets package,
// over TLS with a test CA: it forwards every message of a room (the request
// path) to the room's other connections, and answers GET /health with
// {"ok": true} as the service's health address does. Stopped when dropped.
class LoopbackSignalingRelay {
 public:
  // Files go into `dir`, which the caller removes afterwards.
  explicit LoopbackSignalingRelay(const std::filesystem::path& dir);
  ~LoopbackSignalingRelay();

  // Whether openssl and the websockets package are there.
  static bool available();
  // Starts the relay and waits (bounded) until it listens.
  bool start();
  void stop();

  std::uint16_t port() const { return port_; }
  std::string baseURL() const { return "wss://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& caFile() const { return certificates_.caFile; }
  // How many connections have opened so far.
  long openedConnections() const;
  const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  TestCertificates certificates_;
  std::unique_ptr<ChildProcess> process_;
  std::string failure_;
};

}  // namespace kestrune::test
