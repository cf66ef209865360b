/*
 * Starts an Xvfb child process, learns its display number through a pipe, and ends it again; a
 * second class draws on such a display to keep it changing. start() returns once the server has
 * written its number, or null if that fails. The painter runs a loop on its own thread until its
 * destructor raises the stop flag and joins it.
 */
#include "tests/support/XvfbServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <X11/Xlib.h>

namespace kestrune::test {

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The write end must survive exec for -displayfd.
    const int writeFd = dup(fds[1]);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(writeFd);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-noreset", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    // Reached when exec fails. The exit closes the child's pipe ends, so the parent reads
    // end-of-file and gives up at once instead of waiting out the deadline.
    _exit(127);
  }
  // While the parent held this end open, read() could never report end-of-file.
  close(fds[1]);
  std::string digits;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fds[0], POLLIN, 0};
    // Short waits let the loop recheck the 10 s deadline; an interrupted poll just tries again.
    if (poll(&entry, 1, 100) <= 0) continue;
    char buffer[16];
    const ssize_t count = read(fds[0], buffer, sizeof buffer);
    if (count <= 0) break;
    digits.append(buffer, static_cast<std::size_t>(count));
    // The number may arrive in pieces; the newline marks it complete.
    if (digits.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  if (digits.empty() || digits.find('\n') == std::string::npos) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  // atoi stops at the newline, so "99\n" gives display 99, named ":99".
  return std::unique_ptr<XvfbServer>(new XvfbServer(pid, std::atoi(digits.c_str())));
}

XvfbServer::~XvfbServer() {
  kill(pid_, SIGTERM);
  // Allows about a second (50 waits of 20 ms) for a normal exit before SIGKILL; either way the
  // child is reaped and leaves no zombie.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(20'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

ScreenPainter::ScreenPainter(const std::string& displayName) {
  thread_ = std::thread([this, displayName] {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    GC gc = XCreateGC(display, root, 0, nullptr);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    unsigned long step = 0;
    while (!stop_) {
      XSetForeground(display, gc, 0x202020);
      XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
      // The mask adds at most 0x3f to each colour byte, so none carries into the next: the blue
      // byte peaks at 0xc0 + 0x3f = 0xff.
      XSetForeground(display, gc, 0x3060c0 + (step * 2654435761u & 0x3f3f3f));
      // On a 1280-pixel-wide display x stays within 0 to 1079, so the 200-pixel block never
      // crosses the right edge; step 45 gives 1080 and wraps to 0.
      const int x = static_cast<int>((step * 24) % static_cast<unsigned long>(width - 200));
      const int y = static_cast<int>((step * 13) % static_cast<unsigned long>(height - 200));
      XFillRectangle(display, root, gc, x, y, 200, 200);
      XFlush(display);
      ++step;
      usleep(16'000);
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
  });
}

ScreenPainter::~ScreenPainter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrune::test
