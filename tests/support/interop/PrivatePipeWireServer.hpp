#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

// A PipeWire server of a test's own with its Pulse server (pipewire-pulse) and
// session manager, on a private runtime folder and session bus, with a null
// sink "speakers" as the default sink. Starting it points this process (and
// every tool it starts) at that server only; dropping it stops the daemons and
// removes the folder.
class PrivatePipeWireServer {
 public:
  PrivatePipeWireServer();
  ~PrivatePipeWireServer();
  PrivatePipeWireServer(const PrivatePipeWireServer&) = delete;
  PrivatePipeWireServer& operator=(const PrivatePipeWireServer&) = delete;

  bool isRunning() const { return failure_.empty(); }
  // Why it is not running.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& folder() const { return folder_; }

  // How long the server's processing cycle is now, in microseconds, as its
  // profiler reports it over about a second: it shortens to the shortest
  // latency a client asks for. None when it cannot be read.
  std::optional<double> cycleMicroseconds() const;

 private:
  std::filesystem::path folder_;
  std::string failure_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> pipewire_;
  std::unique_ptr<ChildProcess> sessionManager_;
  std::unique_ptr<ChildProcess> pulse_;
};

}  // namespace kestrune::test
