#pragma once

#include <mutex>

#include "core/runtime/MainQueue.hpp"

namespace kestrune::core {

// How a thread that may outlive the main queue posts to it: the queue closes
// its gate first thing in its destructor, while it still takes tasks, and a
// post under way finishes before the close returns, so no post ever reaches a
// queue that is going or gone.
class MainQueueGate {
 public:
  explicit MainQueueGate(MainQueue& queue) : queue_(&queue) {}
  MainQueueGate(const MainQueueGate&) = delete;
  MainQueueGate& operator=(const MainQueueGate&) = delete;

  // False, and the task dropped, once the queue has closed the gate.
  bool post(MainQueue::Task task);
  void close();

 private:
  std::mutex mutex_;
  MainQueue* queue_;
};

}  // namespace kestrune::core
