#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kestrune::test {

// An Xvfb server of the test's own, on a display number the server picks; it
// goes away with this object.
class XvfbServer {
 public:
  // Null when Xvfb is missing or did not come up within a few seconds.
  static std::unique_ptr<XvfbServer> start(int width, int height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  int number() const { return number_; }

 private:
  XvfbServer(pid_t pid, int number) : pid_(pid), number_(number), name_(":" + std::to_string(number)) {}

  pid_t pid_;
  int number_;
  std::string name_;
};

// A client that keeps the screen changing: a coloured block moving across the
// display, drawn from its own thread and connection.
class ScreenPainter {
 public:
  explicit ScreenPainter(const std::string& displayName);
  ~ScreenPainter();
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrune::test
