#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

// One client connection to the desktop's sound server, served by a mainloop
// thread of its own. Callers on other threads never block on the server for
// longer than the deadline they pass: replies are awaited on a condition
// variable with a deadline, and an operation that misses it is cancelled so its
// callback can no longer run.
class PulseConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds the mainloop lock; every libpulse call outside a loop callback needs it.
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection) : loop_(connection.loop_) {
      if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (loop_) pa_threaded_mainloop_unlock(loop_);
    }

   private:
    pa_threaded_mainloop* loop_;
  };

  explicit PulseConnection(std::string applicationName);
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection();

  // Connects, or reconnects after the server went away, waiting until the
  // deadline at most. The server is the one libpulse finds by itself
  // (PULSE_SERVER, the user's runtime folder); it is never spawned.
  bool ensureConnected(Clock::time_point deadline);
  // Starts connecting (or reconnecting) without waiting; `onState` runs on the
  // loop thread, under the loop lock, at every state change of the context.
  // Call under Lock. False when no context could be made.
  bool beginConnect(std::function<void(pa_context_state_t)> onState);
  // The context's state under Lock; PA_CONTEXT_UNCONNECTED without a context.
  pa_context_state_t state() const;
  pa_threaded_mainloop* loop() const { return loop_; }
  // The context; use only under Lock or inside loop callbacks. Null before the
  // first connection.
  pa_context* context() const { return context_; }

  // Results written by loop callbacks are published through this mutex: a
  // callback changes its reply under it and calls notify().
  std::mutex& mutex() { return mutex_; }
  void notify() { changed_.notify_all(); }
  // Waits until `finished` (checked under mutex()) holds, the context is lost or
  // the deadline passes; returns `finished`'s last value.
  bool waitUntil(const std::function<bool()>& finished, Clock::time_point deadline);
  // Waits for operations as waitUntil does, then cancels those still running
  // (their callbacks will not run any more) and releases all of them. A null
  // operation (the call was refused) fails at once.
  bool await(const std::vector<pa_operation*>& operations, const std::function<bool()>& finished,
             Clock::time_point deadline);

  // Drops the context and joins the mainloop thread; after this no callback of
  // any owner runs again. Owners call it first in their destructor.
  void shutdown();

 private:
  static void onContextState(pa_context* context, void* self);
  void dropContext();

  bool makeContext();

  std::string applicationName_;
  pa_threaded_mainloop* loop_ = nullptr;
  std::function<void(pa_context_state_t)> stateListener_;
  pa_context* context_ = nullptr;
  bool running_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool lost_ = false;
};

}  // namespace kestrune
