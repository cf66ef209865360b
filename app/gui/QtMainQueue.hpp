#pragma once

#include <memory>

#include <QObject>

#include "core/runtime/MainQueue.hpp"

namespace kestrune {

// The main queue of the desktop app: tasks and timers on the Qt event loop of
// the thread that creates it. post() may be called from any thread.
class QtMainQueue final : public core::MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void post(Task task) override;
  core::TimerHandle postAfter(Duration delay, Task task) override;
  core::TimerHandle scheduleRepeating(Duration interval, Task task) override;
  bool isCurrent() const override;
  TimePoint now() const override { return Clock::now(); }

 private:
  // Parent of every timer; queued calls to it are dropped once it is gone.
  std::unique_ptr<QObject> context_;
};

}  // namespace kestrune
