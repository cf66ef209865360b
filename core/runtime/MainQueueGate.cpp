/*
 * Posts while holding the mutex that close() takes, so closing waits for a post under way.
 */
#include "core/runtime/MainQueueGate.hpp"

namespace kestrune::core {

bool MainQueueGate::post(MainQueue::Task task) {
  std::lock_guard lock(mutex_);
  if (!queue_) return false;
  queue_->post(std::move(task));
  return true;
}

void MainQueueGate::close() {
  std::lock_guard lock(mutex_);
  queue_ = nullptr;
}

}  // namespace kestrune::core
