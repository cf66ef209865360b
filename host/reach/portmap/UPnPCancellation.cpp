/*
 * Keeps a one-way flag and runs each registered handler once, on cancel or at once if already
 * cancelled.
 */
#include "host/reach/portmap/UPnPCancellation.hpp"

namespace kestrune {

void UPnPCancellation::cancel() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    handlers.swap(handlers_);
  }
  // Called without the lock, so a handler may itself call onCancel or isCancelled without
  // deadlock.
  for (auto& handler : handlers) handler();
}

bool UPnPCancellation::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void UPnPCancellation::onCancel(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      handlers_.push_back(std::move(handler));
      return;
    }
  }
  handler();
}

}  // namespace kestrune
