#pragma once

#include <functional>

#include "core/runtime/MainQueue.hpp"

namespace kestrune {

class HostModel;

// The end of the application, the same for the desktop app and the headless
// host: serving stops without remembering an explicit stop (the next launch
// serves again), then what that stop sent out is let go out before the
// process ends: the router's port-mapping delete and the final offline
// presence record. Ending the process at once would stop the I/O runtime
// under them: the mapping would stay up to its lease, and devices would go on
// seeing this computer online. The wait is bounded. Main thread.
class HostShutdown {
 public:
  // The longest the end waits, and how often it looks whether all went out.
  static constexpr double finalRecordsWait = 1.5;
  static constexpr double finalRecordsPoll = 0.02;

  HostShutdown(HostModel& model, core::MainQueue& queue) : model_(model), queue_(queue) {}
  HostShutdown(const HostShutdown&) = delete;
  HostShutdown& operator=(const HostShutdown&) = delete;

  // Stops serving, waits, then calls `finished` once. A second begin while
  // the first waits does nothing.
  void begin(std::function<void()> finished);
  bool isRunning() const { return running_; }

 private:
  void waitForFinalRecords(core::MainQueue::TimePoint deadline);

  HostModel& model_;
  core::MainQueue& queue_;
  bool running_ = false;
  std::function<void()> finished_;
  core::ScopedTimer timer_;
};

}  // namespace kestrune
