/*
 * Runs Tailscale commands one at a time and tells observers when the state, check time, flags or
 * notice change. startJob launches a command, its result comes back over the main queue, and
 * finishJob hands it to the waiters that refresh and runUp attached. Two counters mark stale work:
 * revision_ grows with each job and each cancel, actionRevision_ with each cancel only. Both flows
 * compare the latter after each asynchronous step and finish through endFlow, unless the object is
 * gone by then.
 */
#include "host/reach/TailscaleStatus.hpp"

namespace kestrune {

using Kind = TailscaleState::Kind;

// One connect flow: what it started with and how far it got.
struct TailscaleStatus::ConnectFlow {
  // The value of actionRevision_ when the flow began; a difference later means that cancel ran in
  // between.
  std::uint64_t revision = 0;
  AddressApplying apply;
  std::function<void()> finished;
  // Start of the statusWait window: set after launching and set again after a successful `up`.
  core::MainQueue::TimePoint start{};
  bool upRun = false;
};

std::shared_ptr<TailscaleStatus> TailscaleStatus::make(core::MainQueue& queue,
                                                       std::shared_ptr<TailscaleCommandRunning> runner,
                                                       Launching launch) {
  // The constructor is private, so make_shared cannot call it. Shared ownership is required
  // because the callbacks reach the object through weak_from_this.
  return std::shared_ptr<TailscaleStatus>(new TailscaleStatus(queue, std::move(runner), std::move(launch)));
}

TailscaleStatus::TailscaleStatus(core::MainQueue& queue, std::shared_ptr<TailscaleCommandRunning> runner,
                                 Launching launch)
    : queue_(queue), runner_(std::move(runner)), launch_(std::move(launch)) {
  if (!launch_) {
    // This desktop has no Tailscale app to open: the client is a system
    // service, so it is as ready as the installed tool.
    launch_ = [runner = runner_](std::function<void(bool)> launched) {
      launched(runner && runner->isInstalled());
    };
  }
}

TailscaleStatus::~TailscaleStatus() {
  // The running child is stopped; its result finds no model and is dropped.
  if (job_) job_->cancellation->cancel();
}

void TailscaleStatus::setActionMessage(std::optional<std::string> message) {
  // As in the other setters, an equal value returns early, so observers hear of real changes only.
  if (actionMessage_ == message) return;
  actionMessage_ = std::move(message);
  changed();
}

void TailscaleStatus::setState(TailscaleState state) {
  if (state_ == state) return;
  state_ = std::move(state);
  changed();
}

void TailscaleStatus::setCheckedAt(std::chrono::system_clock::time_point time) {
  if (checkedAt_ == time) return;
  checkedAt_ = time;
  changed();
}

void TailscaleStatus::setChecking(bool checking) {
  if (isChecking_ == checking) return;
  isChecking_ = checking;
  changed();
}

void TailscaleStatus::setPerforming(bool performing) {
  if (isPerformingAction_ == performing) return;
  isPerformingAction_ = performing;
  changed();
}

void TailscaleStatus::changed() {
  // An observer may subscribe or leave while being told: tell a copy, and
  // skip one that left meanwhile.
  const auto observers = observers_;
  for (const auto& [token, observer] : observers) {
    if (observers_.contains(token) && observer) observer();
  }
}

TailscaleStatus::Subscription TailscaleStatus::subscribe(std::function<void()> observer) {
  const auto token = nextObserverToken_++;
  // Tokens start at 1, which leaves 0 to mean an empty or moved-from subscription.
  observers_.emplace(token, std::move(observer));
  return Subscription(weak_from_this(), token);
}

TailscaleStatus::Subscription& TailscaleStatus::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The subscription held so far ends before the other is taken over; without the self check, a
    // self-move would unsubscribe its own observer.
    reset();
    status_ = std::move(other.status_);
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

void TailscaleStatus::Subscription::reset() {
  if (auto status = status_.lock(); status && token_ != 0) status->observers_.erase(token_);
  status_.reset();
  token_ = 0;
}

void TailscaleStatus::startJob(TailscaleCommand command) {
  const auto id = ++revision_;
  auto cancellation = std::make_shared<TailscaleCancellationSignal>();
  job_ = Job{id, cancellation, {}};
  // Tells observers only after job_ is set, so an observer that calls refresh from here joins this
  // job instead of starting a second one.
  setChecking(true);
  if (!runner_) {
    // Posted rather than called, because the caller attaches its waiter after startJob returns and
    // still reads job_ for that.
    queue_.post([weak = weak_from_this(), id] {
      if (auto self = weak.lock()) self->finishJob(id, TailscaleCommandResult::missing());
    });
    return;
  }
  // The queue is captured by reference and used before the weak pointer is checked, so it must
  // outlive the runner's last completion, even when this object does not.
  runner_->run(command, cancellation,
               [weak = weak_from_this(), id, &queue = queue_](TailscaleCommandResult result) {
                 queue.post([weak, id, result = std::move(result)] {
                   if (auto self = weak.lock()) self->finishJob(id, result);
                 });
               });
}

void TailscaleStatus::finishJob(std::uint64_t id, const TailscaleCommandResult& result) {
  // Compares with the job's own id, not with revision_, so a cancelled job is still cleared. If
  // job 5 is cancelled, revision_ becomes 6; the job ends here as 5, and its waiters see 6 and
  // drop the result.
  if (!job_ || job_->id != id) return;
  // The job is cleared before its waiters run, since a waiter may start the next command at once,
  // and runUp refuses while a job is held.
  auto waiters = std::move(job_->waiters);
  job_.reset();
  setChecking(false);
  for (auto& waiter : waiters) waiter(result);
}

void TailscaleStatus::refresh(StateHandler done) {
  if (!job_) {
    startJob(TailscaleCommand::status);
    // A new check clears an old notice, but not during a flow, whose own notice has to survive its
    // repeated checks.
    if (!isPerformingAction_) setActionMessage(std::nullopt);
  }
  const auto id = job_->id;
  const auto cancellation = job_->cancellation;
  // Capturing `this` is sound here: waiters are kept in the object's job and run from finishJob,
  // whose caller holds a shared pointer meanwhile.
  job_->waiters.push_back(
      [this, id, cancellation, done = std::move(done)](const TailscaleCommandResult& result) {
        std::optional<TailscaleState> given;
        if (revision_ == id) {
          if (cancellation->isCancelled()) {
            setState(TailscaleState::of(Kind::error));
          } else {
            // The time first, so whoever hears of the new state reads its check's time.
            setCheckedAt(std::chrono::system_clock::now());
            setState(TailscaleState::fromResult(result));
            given = state_;
          }
        }
        if (done) done(given);
      });
}

void TailscaleStatus::runUp(std::function<void(TailscaleCommandResult)> done) {
  // Unlike refresh, this never joins a running job, which may be another command; the caller gets
  // a cancelled failure at once.
  if (job_) {
    done(TailscaleCommandResult::failed(TailscaleCommandFailure::cancelled));
    return;
  }
  startJob(TailscaleCommand::up);
  const auto id = job_->id;
  const auto cancellation = job_->cancellation;
  job_->waiters.push_back(
      [this, id, cancellation, done = std::move(done)](const TailscaleCommandResult& result) {
        if (revision_ == id && !cancellation->isCancelled())
          done(result);
        else
          done(TailscaleCommandResult::failed(TailscaleCommandFailure::cancelled));
      });
}

void TailscaleStatus::cancel() {
  // Both counters move: actionRevision_ ends a running flow at its next step, revision_ makes the
  // running job's waiters drop their result.
  ++actionRevision_;
  ++revision_;
  // The job stays until its child has been reaped; its result is stale now.
  if (job_) job_->cancellation->cancel();
  setState(TailscaleState::of(Kind::error));
}

void TailscaleStatus::endFlow(const std::function<void()>& finished) {
  // The flag falls first, so `finished` may start another flow.
  setPerforming(false);
  if (finished) finished();
}

void TailscaleStatus::connectAndApplyAddress(AddressApplying apply, std::function<void()> finished) {
  if (isPerformingAction_) return;
  // Raised before any refresh, which would otherwise clear the notice set below.
  setPerforming(true);
  auto flow = std::make_shared<ConnectFlow>();
  flow->revision = actionRevision_;
  flow->apply = std::move(apply);
  flow->finished = std::move(finished);
  setActionMessage(std::string(TailscaleTexts::connecting));

  auto afterJoin = [weak = weak_from_this(), flow] {
    auto self = weak.lock();
    if (!self) return;
    if (self->actionRevision_ != flow->revision) return self->endFlow(flow->finished);
    self->launch_([weak, flow](bool launched) {
      auto self = weak.lock();
      if (!self) return;
      if (self->actionRevision_ != flow->revision) return self->endFlow(flow->finished);
      if (!launched) {
        self->setState(TailscaleState::of(Kind::missingApp));
        self->setActionMessage(std::string(TailscaleTexts::notOpened));
        return self->endFlow(flow->finished);
      }
      // The window opens after launching, so a slow launch does not use up the waiting time.
      flow->start = self->queue_.now();
      flow->upRun = false;
      self->refresh([weak, flow](std::optional<TailscaleState> state) {
        if (auto self = weak.lock()) self->continueConnect(flow, std::move(state));
      });
    });
  };
  // A job already running may be cancelled, and its dropped result would end the flow. The flow
  // therefore waits for it, ignores its answer and then makes its own check.
  if (job_)
    refresh([afterJoin](std::optional<TailscaleState>) { afterJoin(); });
  else
    afterJoin();
}

void TailscaleStatus::continueConnect(const std::shared_ptr<ConnectFlow>& flow,
                                      std::optional<TailscaleState> state) {
  // An empty state is a dropped result; the flow then ends without a new notice.
  if (actionRevision_ != flow->revision || !state) return endFlow(flow->finished);
  const auto again = [weak = weak_from_this(), flow](std::optional<TailscaleState> next) {
    if (auto self = weak.lock()) self->continueConnect(flow, std::move(next));
  };
  switch (state->kind) {
    case Kind::missingApp:
    case Kind::needsLogin:
    case Kind::stopped:
    case Kind::error:
      setActionMessage(std::string(TailscaleTexts::checkApp));
      return endFlow(flow->finished);
    case Kind::stoppedAuthenticated:
      // Once `up` has succeeded, a state that still reads as stopped is treated like starting and
      // polled, not answered with a second `up`.
      if (!flow->upRun) {
        runUp([weak = weak_from_this(), flow, again](TailscaleCommandResult result) {
          auto self = weak.lock();
          if (!self) return;
          if (self->actionRevision_ != flow->revision) return self->endFlow(flow->finished);
          if (result.kind != TailscaleCommandResult::Kind::output || result.exitStatus != 0) {
            self->setActionMessage(std::string(TailscaleTexts::upFailed));
            return self->endFlow(flow->finished);
          }
          // A successful `up` opens a fresh window; it never runs twice.
          flow->start = self->queue_.now();
          flow->upRun = true;
          self->refresh(again);
        });
        return;
      }
      [[fallthrough]];
    case Kind::starting:
    case Kind::offline:
      // With the default of 10 seconds, a check that ends 9.9 seconds after the start is followed
      // by one more at about 10.1; a check that ends at 10.0 and is still not ready gives up.
      if (queue_.now() < flow->start + core::seconds(statusWait)) {
        queue_.postAfter(core::seconds(0.2), [weak = weak_from_this(), flow, again] {
          auto self = weak.lock();
          if (!self) return;
          // cancel does not withdraw the timer, so the flow learns of it only when the timer
          // fires.
          if (self->actionRevision_ != flow->revision) return self->endFlow(flow->finished);
          self->refresh(again);
        });
        return;
      }
      setActionMessage(std::string(TailscaleTexts::notReadyInTime));
      return endFlow(flow->finished);
    case Kind::ready:
      // `apply` may answer later; the flow counts as performing until it does.
      flow->apply(state->address, [weak = weak_from_this(), flow](bool applied) {
        auto self = weak.lock();
        if (!self) return;
        if (self->actionRevision_ == flow->revision && applied)
          self->setActionMessage(std::string(TailscaleTexts::connected));
        self->endFlow(flow->finished);
      });
      return;
  }
}

// A single reading without launching, `up` or polling: any state but ready leaves the noAddress
// notice. It shares the performing flag with the connect flow, so the two never overlap.
void TailscaleStatus::applyCurrentAddress(std::function<bool(const std::string&)> apply,
                                          std::function<void()> finished) {
  if (isPerformingAction_) return;
  setPerforming(true);
  const auto revision = actionRevision_;
  auto read = [weak = weak_from_this(), revision, apply = std::move(apply), finished] {
    auto self = weak.lock();
    if (!self) return;
    if (self->actionRevision_ != revision) return self->endFlow(finished);
    self->refresh([weak, revision, apply, finished](std::optional<TailscaleState> state) {
      auto self = weak.lock();
      if (!self) return;
      if (self->actionRevision_ != revision) return self->endFlow(finished);
      if (state && state->kind == Kind::ready) {
        if (!apply(state->address)) self->setActionMessage(std::string(TailscaleTexts::applyFailed));
      } else {
        self->setActionMessage(std::string(TailscaleTexts::noAddress));
      }
      self->endFlow(finished);
    });
  };
  // As in the connect flow, a running job is waited out first so that the address comes from a
  // fresh check.
  if (job_)
    refresh([read](std::optional<TailscaleState>) { read(); });
  else
    read();
}

}  // namespace kestrune
