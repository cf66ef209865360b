/*
 * Runs the main queue on an io_context, whose tasks and timer callbacks run on the thread inside
 * run() or runFor(). A timer shares a cancelled flag with its handle: cancelling only sets the
 * flag, and the wait still ends at its deadline, where the handler reads the flag and skips the
 * task. A work guard keeps the context waiting while nothing is queued.
 */
#include "core/runtime/AsioMainQueue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrune::core {

namespace {

struct RepeatingState {
  boost::asio::steady_timer timer;
  MainQueue::Duration interval;
  MainQueue::Task task;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

// With an interval of 100 ms, a tick due at 100 whose task ends at 250 is followed at once by the
// one due at 200, then by 300 on time.
void armRepeating(const std::shared_ptr<RepeatingState>& state) {
  // Deadlines advance by whole intervals so a slow tick does not drift the cadence.
  state->timer.expires_at(state->timer.expiry() + state->interval);
  state->timer.async_wait([state](const boost::system::error_code& error) {
    if (error || state->cancelled->load()) return;
    state->task();
    if (!state->cancelled->load()) armRepeating(state);
  });
}

}  // namespace

AsioMainQueue::AsioMainQueue() = default;
AsioMainQueue::~AsioMainQueue() {
  // Must come before context_ is destroyed; the base destructor runs only after that.
  closeGate();
}

void AsioMainQueue::post(Task task) {
  boost::asio::post(context_, std::move(task));
}

TimerHandle AsioMainQueue::postAfter(Duration delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<boost::asio::steady_timer>(context_, delay);
  // The handler owns the timer, since destroying it would cancel the wait. The flag is set before
  // the task runs, so the handle is already inactive inside it.
  timer->async_wait([timer, cancelled, task = std::move(task)](const boost::system::error_code& error) {
    if (!error && !cancelled->exchange(true)) task();
  });
  return TimerHandle(cancelled);
}

TimerHandle AsioMainQueue::scheduleRepeating(Duration interval, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto state = std::make_shared<RepeatingState>(RepeatingState{
      boost::asio::steady_timer(context_, Clock::now()), interval, std::move(task), cancelled});
  armRepeating(state);
  return TimerHandle(cancelled);
}

bool AsioMainQueue::isCurrent() const {
  return runningThread_.load() == std::this_thread::get_id();
}

void AsioMainQueue::run() {
  runningThread_ = std::this_thread::get_id();
  auto guard = boost::asio::make_work_guard(context_);
  context_.run();
  runningThread_ = std::thread::id{};
}

void AsioMainQueue::runFor(Duration limit) {
  runningThread_ = std::this_thread::get_id();
  {
    auto guard = boost::asio::make_work_guard(context_);
    context_.run_for(limit);
  }
  // Dropping the last work stops the context, so the restart must come after
  // the guard is gone, or the next run would return at once.
  runningThread_ = std::thread::id{};
  context_.restart();
}

void AsioMainQueue::stop() {
  context_.stop();
}

}  // namespace kestrune::core
