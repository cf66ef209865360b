/*
 * Runs a sound server connection on a libpulse mainloop thread and lets other threads wait for it
 * with a deadline. The loop lock guards the libpulse objects, while mutex_ guards the ready and
 * lost flags. The state callback sets those flags on the loop thread and wakes the waiters, which
 * hold no loop lock, so the loop keeps running meanwhile. Where both locks are held, the loop lock
 * is taken first; the reverse order could deadlock with the callback.
 */
#include "platform/pulse/PulseConnection.hpp"

#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <unistd.h>

#include <vector>

namespace kestrune {

PulseConnection::PulseConnection(std::string applicationName) : applicationName_(std::move(applicationName)) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ && pa_threaded_mainloop_start(loop_) == 0) {
    running_ = true;
  } else if (loop_) {
    pa_threaded_mainloop_free(loop_);
    // A null loop_ marks the connection as unusable: both ways of connecting then return false.
    loop_ = nullptr;
  }
}

PulseConnection::~PulseConnection() {
  shutdown();
}

void PulseConnection::shutdown() {
  if (!loop_) return;
  {
    Lock lock(*this);
    stateListener_ = nullptr;
    dropContext();
  }
  // Stopping waits for the loop thread, which needs the loop lock to finish, so the lock must be
  // released before this call.
  if (running_) pa_threaded_mainloop_stop(loop_);
  running_ = false;
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

void PulseConnection::dropContext() {
  if (!context_) return;
  // Disconnecting moves the context to TERMINATED, which would otherwise run onContextState and
  // the listener in the middle of the teardown.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  std::lock_guard guard(mutex_);
  ready_ = false;
  lost_ = true;
}

void PulseConnection::onContextState(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  const auto state = pa_context_get_state(context);
  {
    std::lock_guard guard(connection->mutex_);
    if (state == PA_CONTEXT_READY) connection->ready_ = true;
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      connection->ready_ = false;
      connection->lost_ = true;
    }
  }
  connection->notify();
  if (connection->stateListener_) connection->stateListener_(state);
}

pa_context_state_t PulseConnection::state() const {
  return context_ ? pa_context_get_state(context_) : PA_CONTEXT_UNCONNECTED;
}

bool PulseConnection::makeContext() {
  dropContext();
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, applicationName_.c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "app.kestrune.host");
  context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), applicationName_.c_str(), properties);
  pa_proplist_free(properties);
  if (!context_) return false;
  {
    std::lock_guard guard(mutex_);
    // Reset before connecting: dropContext may have just set lost_, which would end the next wait
    // at once.
    ready_ = false;
    lost_ = false;
  }
  pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    dropContext();
    return false;
  }
  return true;
}

bool PulseConnection::beginConnect(std::function<void(pa_context_state_t)> onState) {
  if (!loop_) return false;
  stateListener_ = std::move(onState);
  return makeContext();
}

bool PulseConnection::ensureConnected(Clock::time_point deadline) {
  if (!loop_) return false;
  {
    Lock lock(*this);
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    if (!makeContext()) return false;
  }
  bool ready = false;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return ready_ || lost_; });
    ready = ready_;
  }
  if (!ready) {
    Lock lock(*this);
    // Dropped on a timeout too, so that this context cannot become ready after the caller was told
    // false.
    dropContext();
  }
  return ready;
}

bool PulseConnection::waitUntil(const std::function<bool()>& finished, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return finished() || lost_; });
  // Checked once more, so a reply that was complete when the context was lost still counts.
  return finished();
}

bool PulseConnection::await(const std::vector<pa_operation*>& operations,
                            const std::function<bool()>& finished, Clock::time_point deadline) {
  bool refused = false;
  // One refused operation skips the wait, but those that were sent are still cancelled and
  // released below.
  for (auto* operation : operations) refused = refused || operation == nullptr;
  const bool done = !refused && waitUntil(finished, deadline);
  Lock lock(*this);
  for (auto* operation : operations) {
    if (!operation) continue;
    // Done under the loop lock, so no callback is halfway through; once this returns, the caller
    // may destroy the reply its callbacks write to.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  return done;
}

}  // namespace kestrune
