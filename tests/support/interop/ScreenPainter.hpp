#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace kestrune::test {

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
