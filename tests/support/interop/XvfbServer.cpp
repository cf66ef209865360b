/*
 * Starts Xvfb as a child process and learns its display number through a pipe. The constructor
 * does all the work and blocks until the number is complete, the pipe ends or the time runs out;
 * it leaves either a display name or a failure text.
 */
#include "tests/support/interop/XvfbServer.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>

namespace kestrune::test {

XvfbServer::XvfbServer(int width, int height, const std::vector<std::string>& extraArguments) {
  if (ChildProcess::run({"sh", "-c", "command -v Xvfb"}, std::chrono::seconds(5)) != 0) {
    failure_ = "Xvfb is not installed";
    return;
  }
  std::array<int, 2> pipeFds{};
  if (pipe(pipeFds.data()) != 0) {
    failure_ = "no pipe for -displayfd";
    return;
  }
  // -displayfd lets the server choose a free display number and tell us.
  std::vector<std::string> arguments{
      "Xvfb",     "-displayfd", std::to_string(pipeFds[1]),
      "-screen",  "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-noreset", "-nolisten",  "tcp"};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  process_ = std::make_unique<ChildProcess>(arguments, pipeFds[1]);
  // While this copy of the write end stays open, read cannot see the end of the pipe if Xvfb exits
  // before reporting.
  close(pipeFds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{pipeFds[0], POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char c = 0;
    if (read(pipeFds[0], &c, 1) != 1) break;
    // The newline ends the number: "9", "9", newline gives ":99".
    if (c == '\n') {
      displayName_ = ":" + number;
      break;
    }
    number.push_back(c);
  }
  close(pipeFds[0]);
  if (displayName_.empty()) {
    failure_ = "Xvfb did not report a display within 10 s";
    process_.reset();
  }
}

}  // namespace kestrune::test
