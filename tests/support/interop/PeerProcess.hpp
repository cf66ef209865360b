#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::test {

// A real peer program (openssl s_client, s_server ...) run for one test: stdin
// is a pipe we write to, stdout and stderr go to a file we can read any time.
// The destructor kills and reaps it.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool write(core::ByteView bytes);
  void closeInput();
  std::string output() const;
  // Waits at most `milliseconds` for the exit; the exit status, or -1 when still running.
  int waitExit(int milliseconds);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string outputPath_;
  int status_ = -1;
};

}  // namespace kestrune::test
