/*
 * Seals the newest snapshot into a record and sends it through a transport client, one pass at a
 * time on the main queue. Update and rotateKey store the wanted configuration, devices and
 * snapshot, then schedule a pass; the pass opens a connection, syncs registrations or only
 * publishes, and its completion either starts another pass or ends the loop. Work carries the
 * generation it was started in and checks it on return, so raising the generation abandons what is
 * in flight. Final offline records leave this loop and live in teardowns_, each with its own
 * client and deadline.
 */
#include "host/reach/HostPresencePublisher.hpp"

#include <algorithm>
#include <set>

#include "core/base/Base64.hpp"
#include "core/direct/ServerURLPolicy.hpp"
#include "core/presence/PresenceEnvelope.hpp"
#include "core/presence/PresenceRoom.hpp"

namespace kestrune {

using core::PresenceError;

std::shared_ptr<HostPresencePublisher> HostPresencePublisher::make(core::MainQueue& queue,
                                                                   ClientFactory clientFactory, Clocks clocks,
                                                                   KeySource keySource) {
  if (!keySource) keySource = [] { return core::PresenceRoom::randomSecret(); };
  // The constructor is private, so make_shared cannot reach it. The object has to be owned by a
  // shared_ptr, because timers and completions find it through weak_from_this.
  return std::shared_ptr<HostPresencePublisher>(
      new HostPresencePublisher(queue, std::move(clientFactory), std::move(clocks), std::move(keySource)));
}

HostPresencePublisher::HostPresencePublisher(core::MainQueue& queue, ClientFactory clientFactory,
                                             Clocks clocks, KeySource keySource)
    : queue_(queue),
      clientFactory_(std::move(clientFactory)),
      clocks_(std::move(clocks)),
      keySource_(std::move(keySource)) {}

// Release: everything stops at once, without a final record and without a report.
HostPresencePublisher::~HostPresencePublisher() {
  // Steps still in the queue hold weak pointers, which have already expired here, so none of them
  // runs on the half-destroyed object. Only the timers and the open clients need ending by hand.
  ++generation_;
  isActive_ = false;
  renewalTimer_.cancel();
  reconnectTimer_.cancel();
  for (auto& [id, teardown] : teardowns_) {
    teardown.deadline.cancel();
    teardown.client->close();
  }
  teardowns_.clear();
  dropConnection();
}

std::vector<core::TrustedDevice> HostPresencePublisher::eligibleDevices(
    const std::vector<core::TrustedDevice>& devices) {
  std::vector<core::TrustedDevice> selected;
  std::set<core::Uuid> seen;
  for (const auto& device : devices) {
    if (selected.size() == maxDevices) break;
    // The secret is checked before the id is recorded, so an entry with a bad secret does not use
    // up its id. For A with 16 bytes, A with 32 bytes and B with 32 bytes, the result is the
    // second A and B. Order is kept, and of nine good devices the first eight are served.
    if (device.secret.size() != core::PresenceRoom::secretBytes || !seen.insert(device.id).second) continue;
    selected.push_back(device);
  }
  return selected;
}

PresenceHostTransporting::Completion HostPresencePublisher::onMain(
    std::function<void(HostPresencePublisher&, std::optional<PresenceError>)> step) {
  // The step is posted even when the transport completes inside the call that started the send, so
  // it runs after the current pass has returned. The queue is captured by reference and must
  // outlive every client that holds such a completion.
  return [weak = weak_from_this(), &queue = queue_,
          step = std::move(step)](std::optional<PresenceError> failure) {
    queue.post([weak, step, failure] {
      if (auto self = weak.lock()) step(*self, failure);
    });
  };
}

void HostPresencePublisher::dropConnection() {
  if (!activeClient_) return;
  // The client is taken out of the member and its disconnect handler removed before it is closed,
  // so closing it on purpose is not taken for a lost connection and does not schedule a reconnect.
  auto client = std::move(activeClient_);
  activeClient_.reset();
  client->setOnDisconnect(nullptr);
  client->close();
}

void HostPresencePublisher::restart() {
  // Passes, timers and completions of the old generation now fail isCurrent. Clearing workRunning_
  // lets the new generation schedule its own pass, and endLoop with the old number can no longer
  // touch that flag. The presence key and the revision counter survive, so revisions go on rising
  // across restarts.
  ++generation_;
  workRunning_ = false;
  dropConnection();
  lastSyncedRegistrations_.clear();
  reconnectAttempt_ = 0;
}

void HostPresencePublisher::setState(HostPresenceState state) {
  // An equal state is neither reported nor allowed to disturb the renewal timer. A connected state
  // holds its record's revision, so going from revision 7 to 8 with the same devices still counts
  // as a change and restarts the 12 hours after each successful send.
  if (state == state_) return;
  state_ = std::move(state);
  renewalTimer_.cancel();
  // Only an online record is renewed; an offline one stays as it was sent.
  if (std::holds_alternative<HostPresenceState::Connected>(state_.value) && latestSnapshot_ &&
      latestSnapshot_->state == HostAvailabilityState::online) {
    renewalStartedAt_ = clocks_.continuous();
    scheduleRenewalCheck(generation_);
  }
  if (onStateChange) onStateChange(state_);
}

void HostPresencePublisher::scheduleRenewalCheck(std::uint64_t g) {
  const double elapsed = clocks_.continuous() - renewalStartedAt_;
  // Sleeps for the rest of the interval, but at most 60 seconds: 100 seconds in, the wait is 60;
  // at 43,170 seconds it is 30; after a long suspend that passed 43,200 it is 0 and the renewal
  // runs at once.
  const double wait = std::clamp(renewalInterval - elapsed, 0.0, renewalCheckInterval);
  renewalTimer_ = queue_.postAfter(core::seconds(wait), [weak = weak_from_this(), g] {
    auto self = weak.lock();
    if (!self || !self->isCurrent(g)) return;
    if (self->clocks_.continuous() - self->renewalStartedAt_ < renewalInterval) {
      self->scheduleRenewalCheck(g);
      return;
    }
    if (!self->latestSnapshot_ || self->latestSnapshot_->state != HostAvailabilityState::online ||
        !self->activeClient_ || !self->activeClient_->isConnected()) {
      return;
    }
    // The pass builds a record with a new revision and time from the unchanged snapshot. Its
    // success sets a new connected state, which starts the next interval.
    self->pendingNeedsFlush_ = true;
    self->scheduleWork(g);
  });
}

// A drawn key goes straight into secret storage; a draw of the wrong length
// is wiped there too.
std::optional<core::SecretBytes> HostPresencePublisher::drawPresenceKey() {
  auto drawn = keySource_();
  if (!drawn) return std::nullopt;
  core::SecretBytes key(std::move(*drawn));
  if (key.size() != core::PresenceRoom::secretBytes) return std::nullopt;
  return key;
}

// Keeps a key of the right length, so the key stays the same over updates, reconnects and stops
// until rotateKey replaces it. Returns false only when a new key was needed and could not be
// drawn.
bool HostPresencePublisher::ensurePresenceKey() {
  if (currentPresenceKey_ && currentPresenceKey_->size() == core::PresenceRoom::secretBytes) return true;
  auto key = drawPresenceKey();
  if (!key) return false;
  currentPresenceKey_ = std::move(*key);
  return true;
}

// On failure the publisher is already stopped when this returns false, so the caller only has to
// return. The old key stays in place in that case.
bool HostPresencePublisher::replacePresenceKey() {
  auto key = drawPresenceKey();
  if (!key) {
    stop(std::nullopt);
    return false;
  }
  if (currentPresenceKey_ && *key == *currentPresenceKey_) {
    if (auto again = drawPresenceKey()) key = std::move(again);
  }
  // The rotated-out key is wiped as it is replaced.
  currentPresenceKey_ = std::move(*key);
  return true;
}

std::uint64_t HostPresencePublisher::nextRevision() {
  // Revision 0 is never sent: after the largest value comes 1.
  currentRevision_ = currentRevision_ == UINT64_MAX ? 1 : currentRevision_ + 1;
  return currentRevision_;
}

// The room id comes from the client, because each device's access token is derived for that room;
// a client must therefore exist before a record can be built. Callers make sure of the presence
// key first. An empty device list gives a record without registrations, which a retiring rotation
// uses.
core::Expected<HostPresencePublisher::Record, PresenceError> HostPresencePublisher::buildRecord(
    const PresenceSnapshot& snapshot, const std::string& roomID,
    const std::vector<core::TrustedDevice>& devices) {
  PresenceSnapshot copy = snapshot;
  copy.updatedAt = clocks_.wall();
  Record record;
  // The revision is taken before anything can fail, so a failed build leaves a gap in the numbers
  // instead of using one twice.
  record.revision = nextRevision();
  std::vector<core::PresenceEnvelope::Recipient> recipients;
  for (const auto& device : devices) {
    auto token = core::PresenceRoom::clientAccessToken(device.secret, roomID, device.id);
    if (!token) return core::Unexpected{token.error()};
    const core::WipeOnExit wipeToken(*token);
    // The registration carries only the tag and the token's hash. The token itself is wiped at the
    // end of each round of the loop, also on an early return.
    record.registrations.push_back(
        {core::PresenceRoom::deviceTag(device.id), core::PresenceRoom::tokenHash(*token)});
    recipients.push_back({device.id, device.secret});
  }
  const core::ByteView key = currentPresenceKey_ ? core::ByteView(*currentPresenceKey_) : core::ByteView();
  auto payload = core::PresenceEnvelope::seal(copy, record.revision, key, recipients, roomID);
  if (!payload) return core::Unexpected{payload.error()};
  record.envelope = core::base64Encode(*payload);
  record.hostOnline = copy.state == HostAvailabilityState::online;
  return record;
}

void HostPresencePublisher::update(const std::string& baseURL, const core::Bytes& hostMasterSecret,
                                   const core::Uuid& hostID, const std::vector<core::TrustedDevice>& devices,
                                   const PresenceSnapshot& snapshot, bool force) {
  if (!core::ServerURLPolicy::isAcceptableServerURL(baseURL, allowLoopbackInsecure_)) {
    // The stop comes first because it sets the disabled state; the other way round, it would
    // overwrite the reason given here.
    stop(std::nullopt);
    setState(HostPresenceState::unavailable(invalidURLText));
    return;
  }
  if (hostMasterSecret.size() != core::PresenceRoom::secretBytes) {
    stop(std::nullopt);
    setState(HostPresenceState::unavailable(invalidSecretText));
    return;
  }
  // An invalid snapshot changes nothing: what is being published goes on.
  if (!snapshot.isValid()) return;
  auto eligible = eligibleDevices(devices);
  if (eligible.empty()) {
    stop(std::nullopt);
    return;
  }
  // Publishing again overrides a final record still on its way, and a waiting back-off is dropped
  // so that the new pass tries at once.
  cancelTeardownTasks();
  reconnectTimer_.cancel();
  SessionConfig config{baseURL, hostMasterSecret, hostID};
  // With the same configuration and no force, the connection and the generation stay, and only the
  // devices and the snapshot are exchanged.
  if (!activeConfig_ || *activeConfig_ != config || force) restart();
  activeConfig_ = std::move(config);
  activeDevices_ = std::move(eligible);
  latestSnapshot_ = snapshot;
  isActive_ = true;
  pendingNeedsFlush_ = true;
  if (!ensurePresenceKey()) {
    stop(std::nullopt);
    setState(HostPresenceState::unavailable(keyFailureText));
    return;
  }
  scheduleWork(generation_);
}

void HostPresencePublisher::scheduleWork(std::uint64_t g) {
  // While a pass is running nothing is queued; the pending flags make sendFinished run another.
  // Three updates during one send therefore lead to one further pass, with the last snapshot.
  if (workRunning_ || !isCurrent(g)) return;
  workRunning_ = true;
  queue_.post([weak = weak_from_this(), g] {
    if (auto self = weak.lock()) self->runPass(g);
  });
}

void HostPresencePublisher::endLoop(std::uint64_t g) {
  // A pass from an older generation must not clear the flag, which may by now belong to a newer
  // pass.
  if (generation_ == g) workRunning_ = false;
}

void HostPresencePublisher::runPass(std::uint64_t g) {
  if (!isCurrent(g) || !activeConfig_ || !latestSnapshot_) return endLoop(g);
  if (activeDevices_.empty()) {
    stop(std::nullopt);
    return endLoop(g);
  }
  if (!ensurePresenceKey()) {
    setState(HostPresenceState::unavailable(keyFailureText));
    return endLoop(g);
  }
  bool newConnection = false;
  if (!activeClient_ || !activeClient_->isConnected()) {
    dropConnection();
    lastSyncedRegistrations_.clear();
    auto made =
        clientFactory_(activeConfig_->baseURL, activeConfig_->hostMasterSecret, activeConfig_->hostID, false);
    // No reconnect is scheduled when a client cannot be made; the next update or rotateKey starts
    // a new pass.
    if (!made) {
      setState(HostPresenceState::unavailable(made.error().message()));
      return endLoop(g);
    }
    activeClient_ = std::move(*made);
    activeClient_->setOnDisconnect([weak = weak_from_this(), &queue = queue_, g] {
      queue.post([weak, g] {
        if (auto self = weak.lock()) self->handleDisconnect(g);
      });
    });
    newConnection = true;
  }
  // The completions hold this copy and compare it with activeClient_, which tells them whether the
  // connection they used is still the current one.
  const Client client = activeClient_;
  auto built = buildRecord(*latestSnapshot_, client->roomID(), activeDevices_);
  if (!built) {
    setState(HostPresenceState::unavailable(built.error().message()));
    return endLoop(g);
  }
  const Record record = std::move(*built);
  const bool forcedSync = pendingForceSyncDevices_;
  // Cleared before the send, so a flag set while it is in flight is still there when sendFinished
  // looks. A forced sync lost to a failure needs no repeat, since the reconnect sends the
  // registrations with connect.
  pendingNeedsFlush_ = false;
  pendingForceSyncDevices_ = false;

  if (newConnection) {
    setState(HostPresenceState::connecting());
    client->connect(
        record.registrations, record.envelope, record.revision, record.hostOnline,
        onMain([g, client, record](HostPresencePublisher& self, std::optional<PresenceError> failure) {
          self.sendFinished(g, client, true, record, failure);
        }));
  } else if (forcedSync || record.registrations != lastSyncedRegistrations_) {
    // Changed registrations go out first, and afterSync publishes the same record only once they
    // were accepted.
    client->syncDevices(
        record.registrations,
        onMain([g, client, record](HostPresencePublisher& self, std::optional<PresenceError> failure) {
          self.afterSync(g, client, record, failure);
        }));
  } else {
    client->publish(
        record.envelope, record.revision, record.hostOnline,
        onMain([g, client, record](HostPresencePublisher& self, std::optional<PresenceError> failure) {
          self.sendFinished(g, client, false, record, failure);
        }));
  }
}

void HostPresencePublisher::afterSync(std::uint64_t g, const Client& client, const Record& record,
                                      std::optional<PresenceError> failure) {
  if (failure) return sendFinished(g, client, false, record, failure);
  if (!isCurrent(g) || activeClient_ != client) return endLoop(g);
  // Remembered as soon as the sync succeeds, so the next pass can publish without syncing; if the
  // publish then fails, sendFinished clears it again.
  lastSyncedRegistrations_ = record.registrations;
  client->publish(
      record.envelope, record.revision, record.hostOnline,
      onMain([g, client, record](HostPresencePublisher& self, std::optional<PresenceError> failure) {
        self.sendFinished(g, client, false, record, failure);
      }));
}

void HostPresencePublisher::sendFinished(std::uint64_t g, const Client& client, bool newConnection,
                                         const Record& record, std::optional<PresenceError> failure) {
  if (failure) {
    // A restart, stop or rotation moved on: this send was cancelled with its run.
    if (!isCurrent(g)) return endLoop(g);
    // A disconnect may already have removed this client, and a newer one must not be dropped for
    // an old client's failure.
    if (activeClient_ == client) {
      dropConnection();
      lastSyncedRegistrations_.clear();
    }
    scheduleReconnect(g);
    return endLoop(g);
  }
  if (!isCurrent(g) || activeClient_ != client) {
    // A connection opened for a run that is over is closed, never adopted.
    if (newConnection && activeClient_ != client) {
      client->setOnDisconnect(nullptr);
      client->close();
    }
    return endLoop(g);
  }
  if (newConnection) {
    lastSyncedRegistrations_ = record.registrations;
    // Only a successful connect resets the back-off, not each publish.
    reconnectAttempt_ = 0;
  }
  setState(HostPresenceState::connected(record.revision, record.registrations.size()));
  if (pendingNeedsFlush_ || pendingForceSyncDevices_) {
    // Posted directly because workRunning_ is still true and scheduleWork would refuse. The
    // pending flags may also have been set by the state callback just above.
    queue_.post([weak = weak_from_this(), g] {
      if (auto self = weak.lock()) self->runPass(g);
    });
    return;
  }
  endLoop(g);
}

void HostPresencePublisher::handleDisconnect(std::uint64_t g) {
  if (!isCurrent(g)) return;
  dropConnection();
  lastSyncedRegistrations_.clear();
  scheduleReconnect(g);
}

void HostPresencePublisher::scheduleReconnect(std::uint64_t g) {
  // A failed send and a disconnect can both report the same loss; the second finds the timer
  // running and does not count another attempt.
  if (!isCurrent(g) || reconnectTimer_.isActive()) return;
  // The first failure waits 1 second and reports attempt 1, the third waits 4 and reports 3; from
  // the sixth on the wait stays at 30 seconds.
  const auto index = static_cast<std::size_t>(std::min(reconnectAttempt_, 5));
  const double delay = std::max(0.005, backoffSchedule[index]);
  ++reconnectAttempt_;
  setState(HostPresenceState::reconnecting(reconnectAttempt_));
  reconnectTimer_ = queue_.postAfter(core::seconds(delay), [weak = weak_from_this(), g] {
    auto self = weak.lock();
    if (!self || !self->isCurrent(g)) return;
    self->reconnectTimer_ = {};
    self->pendingNeedsFlush_ = true;
    self->scheduleWork(g);
  });
}

void HostPresencePublisher::stop(const std::optional<PresenceSnapshot>& finalSnapshot) {
  ++generation_;
  isActive_ = false;
  reconnectAttempt_ = 0;
  reconnectTimer_.cancel();
  workRunning_ = false;

  // The client and devices are moved to locals, so the members already describe a stopped
  // publisher when the state callback runs, while the final record can still use them.
  Client client = std::move(activeClient_);
  activeClient_.reset();
  auto devices = std::move(activeDevices_);
  activeDevices_.clear();
  activeConfig_.reset();
  lastSyncedRegistrations_.clear();
  latestSnapshot_.reset();
  pendingNeedsFlush_ = false;
  pendingForceSyncDevices_ = false;

  if (!client) {
    setState(HostPresenceState::disabled());
    return;
  }
  client->setOnDisconnect(nullptr);
  setState(HostPresenceState::disabled());
  const bool keyReady = currentPresenceKey_ && currentPresenceKey_->size() == core::PresenceRoom::secretBytes;
  // The final record goes out only over a connection that is already up; none is opened for it
  // here.
  if (!client->isConnected() || !finalSnapshot || !finalSnapshot->isValid() || !keyReady || devices.empty()) {
    client->close();
    return;
  }
  auto record = buildRecord(*finalSnapshot, client->roomID(), devices);
  if (!record) {
    client->close();
    return;
  }
  runTeardown(client, [record = std::move(*record)](const Client& c, std::function<void()> done) {
    // The record is sent as offline whatever state the snapshot holds.
    c->publish(record.envelope, record.revision, false, [done](std::optional<PresenceError>) { done(); });
  });
}

void HostPresencePublisher::rotateKey(const std::string& baseURL, const core::Bytes& hostMasterSecret,
                                      const core::Uuid& hostID,
                                      const std::vector<core::TrustedDevice>& devices,
                                      const PresenceSnapshot& snapshot, bool retire) {
  if (!core::ServerURLPolicy::isAcceptableServerURL(baseURL, allowLoopbackInsecure_) ||
      hostMasterSecret.size() != core::PresenceRoom::secretBytes || !snapshot.isValid()) {
    stop(std::nullopt);
    return;
  }
  // The key is replaced before any record is built, so the records built below are sealed under
  // the new one.
  if (!replacePresenceKey()) return;
  reconnectTimer_.cancel();
  auto eligible = eligibleDevices(devices);
  SessionConfig config{baseURL, hostMasterSecret, hostID};

  if (retire || eligible.empty()) {
    // Worked out before the fields it reads are cleared.
    const bool reuse =
        activeConfig_ && *activeConfig_ == config && activeClient_ && activeClient_->isConnected();
    ++generation_;
    isActive_ = false;
    reconnectAttempt_ = 0;
    workRunning_ = false;
    Client reused;
    if (reuse) {
      reused = std::move(activeClient_);
      activeClient_.reset();
    } else {
      dropConnection();
    }
    activeConfig_.reset();
    activeDevices_.clear();
    lastSyncedRegistrations_.clear();
    latestSnapshot_.reset();
    pendingNeedsFlush_ = false;
    pendingForceSyncDevices_ = false;
    setState(HostPresenceState::disabled());

    PresenceSnapshot offline = snapshot;
    offline.state = HostAvailabilityState::offline;
    if (reused) {
      reused->setOnDisconnect(nullptr);
      auto record = buildRecord(offline, reused->roomID(), eligible);
      if (!record) {
        reused->close();
        return;
      }
      runTeardown(reused, [record = std::move(*record)](const Client& c, std::function<void()> done) {
        // The relay gets the reduced device list before the new record; if that sync fails,
        // nothing is published and the teardown ends.
        c->syncDevices(record.registrations, [c, record, done](std::optional<PresenceError> failure) {
          if (failure) return done();
          c->publish(record.envelope, record.revision, false,
                     [done](std::optional<PresenceError>) { done(); });
        });
      });
      return;
    }
    // Without a usable connection, one is opened just for this record, and connect carries the
    // registrations and the record together.
    auto made = clientFactory_(baseURL, hostMasterSecret, hostID, false);
    if (!made) return;
    Client fresh = std::move(*made);
    auto record = buildRecord(offline, fresh->roomID(), eligible);
    if (!record) return;  // discarded without being opened
    runTeardown(fresh, [record = std::move(*record)](const Client& c, std::function<void()> done) {
      c->connect(record.registrations, record.envelope, record.revision, false,
                 [done](std::optional<PresenceError>) { done(); });
    });
    return;
  }

  cancelTeardownTasks();
  // A usable connection is kept together with its generation, so a pass in flight finishes
  // normally and sendFinished then starts another one under the new key.
  if (!(activeConfig_ && *activeConfig_ == config && activeClient_ && activeClient_->isConnected()))
    restart();
  activeConfig_ = std::move(config);
  activeDevices_ = std::move(eligible);
  latestSnapshot_ = snapshot;
  isActive_ = true;
  // Forces a sync even when the registrations equal those last sent.
  pendingForceSyncDevices_ = true;
  pendingNeedsFlush_ = true;
  scheduleWork(generation_);
}

void HostPresencePublisher::runTeardown(
    Client client, std::function<void(const Client&, std::function<void()> done)> operation) {
  const auto id = ++nextTeardownID_;
  // The entry is stored before the operation starts, since it keeps the client alive and is what
  // both the deadline and the completion look up. Whichever comes first closes the client; the ids
  // are not reused, so the later one finds nothing.
  auto& entry = teardowns_[id];
  entry.client = client;
  entry.deadline =
      queue_.postAfter(core::seconds(std::max(stopPublishTimeout, 0.05)), [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->finishTeardown(id);
      });
  operation(client, [weak = weak_from_this(), &queue = queue_, id] {
    queue.post([weak, id] {
      if (auto self = weak.lock()) self->finishTeardown(id);
    });
  });
}

// The final record was sent, failed or ran out of time: the connection closes either way.
void HostPresencePublisher::finishTeardown(std::uint64_t id) {
  const auto it = teardowns_.find(id);
  if (it == teardowns_.end()) return;
  auto teardown = std::move(it->second);
  // Erased before the close, so isSendingFinalRecord no longer counts this teardown while the
  // client shuts down.
  teardowns_.erase(it);
  teardown.deadline.cancel();
  teardown.client->close();
}

void HostPresencePublisher::cancelTeardownTasks() {
  // Emptied first, so completions that arrive after these closes find no entry and do nothing.
  auto running = std::move(teardowns_);
  teardowns_.clear();
  for (auto& [id, teardown] : running) {
    teardown.deadline.cancel();
    teardown.client->close();
  }
}

}  // namespace kestrune
