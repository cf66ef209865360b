#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

// A child program started by a test, stopped (TERM, then KILL) when dropped.
class ChildProcess {
 public:
  // Starts argv[0] from PATH; keepFd, when given, stays open in the child.
  explicit ChildProcess(const std::vector<std::string>& argv, std::optional<int> keepFd = std::nullopt,
                        const std::vector<std::string>& extraEnv = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once the child has ended within the time-out; none otherwise.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  void stop();

  // Runs a program to its end within the time-out; its exit status, or none when it did not finish.
  static std::optional<int> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                const std::vector<std::string>& extraEnv = {});
  // Runs a shell command line to its end and returns what it wrote on its standard output.
  static std::string outputOf(const std::string& commandLine);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace kestrune::test
