#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/MainQueue.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

// Tells the main queue when the X screen's layout changes (RandR screen-change
// notifications: resolution, rotation, monitors added or removed), and keeps
// the number of screens as of the last change. The X connection is read on a
// thread of its own; the screens are counted there after each change, before
// the change is told, so a handler reads the new count.
class RandRScreenChanges {
 public:
  RandRScreenChanges(core::MainQueue& queue, std::function<void()> handler,
                     const std::string& displayName = {});
  // Main thread: no handler runs after this returns.
  ~RandRScreenChanges();
  RandRScreenChanges(const RandRScreenChanges&) = delete;
  RandRScreenChanges& operator=(const RandRScreenChanges&) = delete;

  // False without a display or without RandR: nothing is reported then.
  bool isWatching() const { return thread_.joinable(); }
  // The displays RandR lists (as capture reads them), counted when watching
  // began and after each change; 0 without a display. Any thread, never waits
  // for the X server.
  std::size_t screenCount() const { return screenCount_.load(); }

 private:
  void run(core::MainQueue& queue, const std::weak_ptr<std::function<void()>>& handler);
  void countScreens();

  std::shared_ptr<std::function<void()>> handler_;
  X11Connection connection_;
  int wake_ = -1;
  int randrEvent_ = 0;
  std::atomic<std::size_t> screenCount_{0};
  std::thread thread_;
};

}  // namespace kestrune
