/*
 * Stops the model's serving, then looks every 0.02 seconds whether its last records are out, and
 * reports the end when they are or when 1.5 seconds have passed.
 */
#include "host/model/HostShutdown.hpp"

#include <utility>

#include "host/model/HostModel.hpp"

namespace kestrune {

void HostShutdown::begin(std::function<void()> finished) {
  if (running_) return;
  // Never reset, so one object carries out one shutdown.
  running_ = true;
  finished_ = std::move(finished);
  model_.stop(false, HostAvailabilityState::offline, false);
  waitForFinalRecords(queue_.now() + core::seconds(finalRecordsWait));
}

void HostShutdown::waitForFinalRecords(core::MainQueue::TimePoint deadline) {
  const bool pending = model_.isPublishingFinalPresence() || model_.isReleasingPortMapping();
  if (!pending || queue_.now() >= deadline) {
    // Emptying the member before the call keeps the callback from running twice.
    if (auto finished = std::exchange(finished_, nullptr)) finished();
    return;
  }
  timer_ = core::ScopedTimer(
      queue_.postAfter(core::seconds(finalRecordsPoll), [this, deadline] { waitForFinalRecords(deadline); }));
}

}  // namespace kestrune
