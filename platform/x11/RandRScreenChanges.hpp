#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/MainQueue.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

// Tells the main queue when the X screen's layout changes (RandR screen-change
// notifications: resolution, rotation, monitors added or removed). The X
// connection is read on a thread of its own.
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

 private:
  void run(core::MainQueue& queue, const std::weak_ptr<std::function<void()>>& handler);

  std::shared_ptr<std::function<void()>> handler_;
  X11Connection connection_;
  int wake_ = -1;
  int randrEvent_ = 0;
  std::thread thread_;
};

}  // namespace kestrune
