/*
 * Runs a program as a child process with a pipe as its stdin and one temporary file for both
 * stdout and stderr. The file and pipe exist before the fork; afterwards a test writes, closes the
 * input so that the program sees end of file, and reads the file or polls for the exit. An exit
 * status is remembered once collected, so the destructor kills and reaps only a child not yet
 * waited for.
 */
#include "tests/support/interop/PeerProcess.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrune::test {

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  char pathTemplate[] = "/tmp/kestrune-peer-XXXXXX";
  const int outputFd = mkstemp(pathTemplate);
  if (outputFd < 0) return;
  outputPath_ = pathTemplate;
  int pipeFds[2];
  // Close-on-exec keeps the spare pipe ends out of the program; dup2 leaves the flag off its
  // copies. A write end inherited there would keep stdin open after closeInput().
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ::close(outputFd);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[0], STDIN_FILENO);
    dup2(outputFd, STDOUT_FILENO);
    dup2(outputFd, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // A program that cannot be run thus still counts as started and shows up as exit status 127.
    _exit(127);
  }
  ::close(pipeFds[0]);
  ::close(outputFd);
  input_ = pipeFds[1];
  // Writing to a peer that has gone then returns an error instead of killing the test process.
  std::signal(SIGPIPE, SIG_IGN);
}

PeerProcess::~PeerProcess() {
  closeInput();
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!outputPath_.empty()) unlink(outputPath_.c_str());
}

bool PeerProcess::write(core::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void PeerProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::string PeerProcess::output() const {
  std::ifstream file(outputPath_, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int PeerProcess::waitExit(int milliseconds) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal is reported as plain 128, whichever signal it was.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kestrune::test
