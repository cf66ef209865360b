#include "tests/support/interop/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kestrune::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::optional<int> keepFd,
                           const std::vector<std::string>& extraEnv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Quiet children: their chatter is not the test's output.
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    for (int fd = 3; fd < 1024; ++fd) {
      if (!keepFd || fd != *keepFd) close(fd);
    }
    for (const auto& entry : extraEnv) putenv(const_cast<char*>(entry.c_str()));
    execvp(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  stop();
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (result < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::stop() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGTERM);
  if (waitFor(std::chrono::seconds(3))) return;
  kill(pid_, SIGKILL);
  waitFor(std::chrono::seconds(3));
}

std::optional<int> ChildProcess::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                     const std::vector<std::string>& extraEnv) {
  ChildProcess child(argv, std::nullopt, extraEnv);
  if (!child.started()) return std::nullopt;
  return child.waitFor(timeout);
}

std::string ChildProcess::outputOf(const std::string& commandLine) {
  std::string output;
  FILE* pipe = popen(commandLine.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  pclose(pipe);
  return output;
}

}  // namespace kestrune::test
