/*
 * Keeps only weak references to handlers; the returned subscription owns the entry, so destroying
 * it is all it takes to unsubscribe.
 */
#include "platform/SystemEventRelay.hpp"

#include <algorithm>

namespace kestrune {

class SystemEventRelay::Handle final : public Subscription {
 public:
  explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

 private:
  std::shared_ptr<Entry> entry_;
};

std::unique_ptr<SystemEvents::Subscription> SystemEventRelay::subscribe(Event event,
                                                                        std::function<void()> handler) {
  // Expired entries are swept only here, so deliver has to skip them.
  std::erase_if(entries_, [](const auto& entry) { return entry.expired(); });
  auto entry = std::make_shared<Entry>(Entry{event, std::move(handler)});
  entries_.push_back(entry);
  return std::make_unique<Handle>(std::move(entry));
}

void SystemEventRelay::deliver(Event event) {
  // Iterates a copy because a handler may subscribe and reallocate entries_; a subscription added
  // meanwhile waits for the next delivery.
  const auto snapshot = entries_;
  for (const auto& weak : snapshot) {
    // Dropped by an earlier handler of this same delivery: not told.
    if (const auto entry = weak.lock(); entry && entry->event == event && entry->handler) entry->handler();
  }
}

}  // namespace kestrune
