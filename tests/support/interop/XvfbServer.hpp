#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

// A private Xvfb (1920x1080 unless told, 24 bits) on a display number it picks
// itself, stopped when dropped.
class XvfbServer {
 public:
  XvfbServer() : XvfbServer(1920, 1080) {}
  // Extra arguments go to Xvfb as they are, e.g. {"-extension", "XTEST"} for a
  // server without input injection.
  XvfbServer(int width, int height, const std::vector<std::string>& extraArguments = {});

  bool isRunning() const { return !displayName_.empty(); }
  // ":N", for XOpenDisplay and -display arguments.
  const std::string& displayName() const { return displayName_; }
  // Why it is not running, for a skip message.
  const std::string& failure() const { return failure_; }
  // The server's process, for a test that stops it for a while.
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string displayName_;
  std::string failure_;
};

}  // namespace kestrune::test
