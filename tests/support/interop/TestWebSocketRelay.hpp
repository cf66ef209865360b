#pragma once

// A WebSocket relay for interop tests: a python3 script on the websockets
// package, over TLS with a CA of its own made with openssl, in a directory of
// this process's own. The script is given the address and port to listen on,
// the server certificate and key and a log file, then the test's own
// arguments, and writes "ready" to the log once it listens.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/TestCertificates.hpp"

namespace kestrune::test {

class TestWebSocketRelay {
 public:
  // The signaling relay: forwards every message of a room (the URL path
  // before "?") to the room's other connections, or, with the argument
  // "echo", back to the sender too; logs "open <path>" and
  // "close <room> <code>" per connection, and answers GET /health with
  // {"ok":true} as the service's health address does.
  static const char* const signalingScript;

  // What this machine lacks (openssl, python3's websockets), or nothing.
  static std::optional<std::string> missingPrerequisite();
  // A test's relay, prepared (certificates made, script written) but not
  // started, from its SetUp: none when this machine lacks a prerequisite (the
  // test is then skipped, or failed under CI) or preparing failed (the test
  // fails). SetUp returns when it gets none.
  static std::unique_ptr<TestWebSocketRelay> prepareForTest(const std::string& tag,
                                                            const std::string& script);
  // The system's interpreter, where the distribution's python3 packages are.
  static std::string python();

  // Writes the script and makes the certificates: the server's names are
  // 127.0.0.1, localhost and `extraAddresses` (IPv4 texts). `failure()` says
  // what went wrong.
  TestWebSocketRelay(const std::string& tag, const std::string& script,
                     const std::vector<std::string>& extraAddresses = {});
  ~TestWebSocketRelay();
  TestWebSocketRelay(const TestWebSocketRelay&) = delete;
  TestWebSocketRelay& operator=(const TestWebSocketRelay&) = delete;

  bool prepared() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Starts the relay on `listenAddress`, run through `prefix` when given (such
  // as "ip netns exec <name>"), and waits until it logs a new "ready".
  bool start(const std::vector<std::string>& arguments = {}, const std::string& listenAddress = "127.0.0.1",
             const std::vector<std::string>& prefix = {},
             std::chrono::milliseconds limit = std::chrono::seconds(10));
  void stop();

  std::uint16_t port() const { return port_; }
  // The relay's address as a signaling client is given it.
  std::string baseURL() const { return "wss://" + listenAddress_ + ":" + std::to_string(port_); }
  const std::filesystem::path& directory() const { return dir_; }
  // The CA the relay's certificate is issued by.
  std::string caFile() const { return certificates_.caFile.string(); }
  std::vector<std::string> logLines() const;
  // How many log lines start with `prefix`.
  long count(const std::string& prefix) const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::string listenAddress_ = "127.0.0.1";
  TestCertificates certificates_;
  std::string failure_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestrune::test
