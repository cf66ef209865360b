/*
 * Runs tasks and timers on the event loop of the thread that constructed the queue. Everything is
 * bound to one context object: posted tasks are queued to it, and timers use it as their context
 * or parent. Timers are armed directly when the caller is already on that thread; otherwise the
 * arming step is posted there first. Each returned handle shares an atomic flag with its timer,
 * which is how cancellation crosses threads.
 */
#include "app/gui/QtMainQueue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace kestrune {

namespace {

// Rounds up so a timer never gets a shorter delay than asked: 1.2 ms becomes 2. Zero and negative
// durations give 0, and long ones are capped at the largest int, which is what the timers take.
int milliseconds(core::MainQueue::Duration duration) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  if (ms <= 0) return 0;
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

}  // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() {
  // Runs while context_ still exists, because members are destroyed only after this body.
  closeGate();
}

void QtMainQueue::post(Task task) {
  QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

core::TimerHandle QtMainQueue::postAfter(Duration delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const int ms = milliseconds(delay);
  auto arm = [context = context_.get(), ms, cancelled, task = std::move(task)]() mutable {
    if (cancelled->load()) return;
    QTimer::singleShot(ms, Qt::PreciseTimer, context, [cancelled, task = std::move(task)] {
      // The exchange both tests and sets the flag, so a cancelled task is skipped and one that
      // runs leaves its handle marked as finished.
      if (!cancelled->exchange(true)) task();
    });
  };
  // Timers belong to the thread that runs them.
  if (isCurrent()) {
    arm();
  } else {
    post(std::move(arm));
  }
  return core::TimerHandle(cancelled);
}

core::TimerHandle QtMainQueue::scheduleRepeating(Duration interval, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Qt fires a 0 ms repeating timer on every pass of the event loop, so the interval is kept at 1
  // ms or more.
  const int ms = std::max(1, milliseconds(interval));
  auto arm = [context = context_.get(), ms, cancelled, task = std::move(task)]() mutable {
    if (cancelled->load()) return;
    auto* timer = new QTimer(context);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(ms);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, cancelled, task = std::move(task)] {
      if (!cancelled->load()) task();
      // A cancelled timer (also one cancelled by its own task) goes away at
      // its next tick at the latest.
      if (cancelled->load()) {
        timer->stop();
        // Deletion is deferred because this lambda belongs to the timer's own connection and is
        // still running.
        timer->deleteLater();
      }
    });
    timer->start();
  };
  if (isCurrent()) {
    arm();
  } else {
    post(std::move(arm));
  }
  return core::TimerHandle(cancelled);
}

bool QtMainQueue::isCurrent() const {
  return QThread::currentThread() == context_->thread();
}

}  // namespace kestrune
