/*
 * Keeps a listening loop for each eligible device and turns answered offers into channels. A loop
 * turns through the main queue: scheduleCycle sets a timer, beginCycle opens a listener,
 * answerOffer and finishAnswer reply to an offer and leave a hand-off in the loop's box, and
 * cycleEnded passes that on and schedules the next turn. Listener callbacks are posted to the main
 * queue first, so loop state needs no lock. Work that comes back later carries the generation and
 * cycle it was started for, and currentLoop turns it away once either has moved on.
 */
#include "host/reach/P2PSignalingResponder.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "core/base/Crypto.hpp"
#include "core/direct/ServerURLPolicy.hpp"
#include "core/runtime/MainQueueGate.hpp"

namespace kestrune {

namespace {

// With no default in the switch, the compiler can point out a new enumerator; a value outside the
// enum ends up as lan.
core::SignalingCandidate::Kind coreKind(SignalingCandidateKind kind) {
  switch (kind) {
    case SignalingCandidateKind::stun:
      return core::SignalingCandidate::Kind::stun;
    case SignalingCandidateKind::upnp:
      return core::SignalingCandidate::Kind::upnp;
    case SignalingCandidateKind::lan:
      break;
  }
  return core::SignalingCandidate::Kind::lan;
}

NATMappingBehavior hostBehavior(core::NATMappingBehavior behavior) {
  switch (behavior) {
    case core::NATMappingBehavior::endpointIndependent:
      return NATMappingBehavior::endpointIndependent;
    case core::NATMappingBehavior::symmetric:
      return NATMappingBehavior::symmetric;
    case core::NATMappingBehavior::unknown:
      break;
  }
  return NATMappingBehavior::unknown;
}

core::SignalingClient::Result refused() {
  return core::Unexpected{core::SignalingError::disconnected()};
}

}  // namespace

// What an answer leaves behind until the relay exchange ends: finishAnswer fills it, cycleEnded
// takes it out and handOver moves it into the channel request. It owns the socket whose port went
// into the answer, so dropping a hand-off gives that port up.
struct P2PSignalingResponder::Handoff {
  std::unique_ptr<P2POfferSocket> socket;
  std::uint16_t localPort = 0;
  core::Bytes localSessionNonce;
  std::vector<core::ConnectionEndpoint> peerEndpoints;
  core::Bytes peerSessionNonce;
};

// One device's loop, kept across many cycles. The device, the cycle count and the backoff last as
// long as the loop, while the box and the answers in progress belong to a single cycle and are
// emptied by dropCycle.
struct P2PSignalingResponder::Loop {
  // An offer whose socket is still learning its public endpoint.
  struct Answering {
    std::unique_ptr<P2POfferSocket> socket;
    core::SignalingPayload offer;
    core::SignalingClient::Reply reply;
  };

  core::TrustedDevice device;
  // Zero until the first beginCycle makes it 1; a callback made for a lower number is out of date.
  std::uint64_t cycle = 0;
  std::shared_ptr<SignalingListening> client;
  // The answered offer of this cycle; at most one, its socket owned here.
  std::optional<Handoff> box;
  // Keyed by the number answerOffer draws, so that two offers in one cycle can wait for their
  // endpoints side by side.
  std::map<std::uint64_t, Answering> answering;
  core::SignalingRetryBackoff backoff;
  core::MainQueue::TimePoint cycleStart{};
  core::ScopedTimer retry;

  // Ends the cycle's work: answers in progress are refused, their sockets and
  // an unclaimed hand-off's socket closed.
  void dropCycle() {
    // The map is emptied before the replies run, so a reply that leads back here finds nothing to
    // refuse twice. The sockets close when pending goes out of scope.
    auto pending = std::exchange(answering, {});
    for (auto& [id, entry] : pending) {
      if (entry.reply) entry.reply(refused());
    }
    box.reset();
  }

  ~Loop() {
    // Waiting replies are refused while the client is still held; closing it comes last.
    retry.cancel();
    dropCycle();
    if (client) client->close();
  }
};

std::shared_ptr<P2PSignalingResponder> P2PSignalingResponder::make(core::MainQueue& queue, Roles roles) {
  // Fills only the roles left unset, so a caller can supply its own source; an error from the
  // generator becomes an empty optional.
  if (!roles.randomBytes) {
    roles.randomBytes = [](std::size_t count) -> std::optional<core::Bytes> {
      auto bytes = core::Crypto::randomBytes(count);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    };
  }
  if (!roles.wallClock) roles.wallClock = &core::SignalingClient::systemWallClock;
  // The constructor is private, which rules out make_shared. The object must be held by a
  // shared_ptr, because the posted tasks reach it through weak_from_this.
  return std::shared_ptr<P2PSignalingResponder>(new P2PSignalingResponder(queue, std::move(roles)));
}

P2PSignalingResponder::P2PSignalingResponder(core::MainQueue& queue, Roles roles)
    : queue_(queue), roles_(std::move(roles)) {}

P2PSignalingResponder::~P2PSignalingResponder() {
  // Closes the loops without reporting a state. Tasks still queued can no longer lock their weak
  // pointer and do nothing, apart from refusing an offer they carry.
  stop(false);
}

void P2PSignalingResponder::report(const P2PSignalingState& state) {
  if (onStateChange) onStateChange(state);
}

void P2PSignalingResponder::start(const core::Uuid& hostID, const std::vector<core::TrustedDevice>& devices,
                                  const std::string& signalingURL, SignalingCandidateProvider candidates) {
  // The former loops end even when the new address or device list is then turned down, so a failed
  // start leaves nothing listening.
  stop(false);
  if (!core::ServerURLPolicy::isAcceptableServerURL(signalingURL, allowLoopbackInsecure)) {
    report(P2PSignalingState::unavailable(invalidURLText));
    return;
  }
  // The limit counts eligible entries, not list positions: of 10 distinct devices, 3 with a secret
  // of another size, the remaining 7 all get a loop. The size is tested before the id is recorded,
  // so an unusable entry does not block a later good one with the same id. The pointers refer to
  // the caller's list and serve only within this call.
  std::vector<const core::TrustedDevice*> eligible;
  std::set<core::Uuid> seen;
  for (const auto& device : devices) {
    if (eligible.size() == maxDevices) break;
    // One loop per room: a second entry for the same device would only
    // replace the first one's connection.
    if (device.secret.size() == deviceSecretBytes && seen.insert(device.id).second)
      eligible.push_back(&device);
  }
  if (eligible.empty()) {
    report(P2PSignalingState::disabled());
    return;
  }
  ++generation_;
  hostID_ = hostID;
  signalingURL_ = signalingURL;
  candidates_ = std::move(candidates);
  report(P2PSignalingState::listening(eligible.size()));
  for (const auto* device : eligible) {
    auto loop = std::make_unique<Loop>();
    // A copy, since the loop outlives the caller's list.
    loop->device = *device;
    loops_.emplace(device->id, std::move(loop));
    scheduleCycle(device->id, core::MainQueue::Duration::zero());
  }
}

void P2PSignalingResponder::stop(bool notify) {
  // Makes timers and callbacks of the ended loops stale. From generation 4, a restart goes to 5
  // here and to 6 in start, and a task holding 4 is ignored.
  ++generation_;
  // Each loop closes its client and the sockets of answers not handed over.
  auto loops = std::exchange(loops_, {});
  // Destroying the loops runs reply callbacks; by now loops_ is already empty, so these cannot
  // reach a loop that is half gone.
  loops.clear();
  if (notify) report(P2PSignalingState::disabled());
}

// Gives the loop only if nothing has moved on since the caller's work began: same start, device
// still present, same cycle. The pointer must be fetched again after any callback that may stop or
// restart the responder.
P2PSignalingResponder::Loop* P2PSignalingResponder::currentLoop(std::uint64_t generation,
                                                                const core::Uuid& deviceID,
                                                                std::uint64_t cycle) {
  if (generation != generation_) return nullptr;
  auto found = loops_.find(deviceID);
  if (found == loops_.end() || found->second->cycle != cycle) return nullptr;
  return found->second.get();
}

// A zero delay also goes through the queue. The task looks the device up again in beginCycle
// instead of holding the loop, which may be gone when the timer fires.
void P2PSignalingResponder::scheduleCycle(const core::Uuid& deviceID, core::MainQueue::Duration delay) {
  auto found = loops_.find(deviceID);
  if (found == loops_.end()) return;
  std::weak_ptr<P2PSignalingResponder> weak = weak_from_this();
  auto task = [weak, generation = generation_, deviceID] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    self->beginCycle(deviceID);
  };
  found->second->retry = core::ScopedTimer(queue_.postAfter(delay, std::move(task)));
}

void P2PSignalingResponder::beginCycle(const core::Uuid& deviceID) {
  auto found = loops_.find(deviceID);
  if (found == loops_.end()) return;
  auto& loop = *found->second;
  core::SignalingClient::Parameters parameters;
  parameters.baseURL = signalingURL_;
  parameters.secret = loop.device.secret;
  parameters.hostID = hostID_;
  parameters.deviceID = loop.device.id;
  parameters.role = core::SignalingRole::host;
  parameters.timeout = listenTimeout;
  parameters.allowLoopbackInsecure = allowLoopbackInsecure;
  auto client = roles_.makeListener ? roles_.makeListener(parameters) : nullptr;
  if (!client) {
    // Nothing this loop could retry would change: the device waits for the next start.
    loops_.erase(found);
    return;
  }
  // Raised before listening begins: when cycle 4 starts, a late callback from cycle 3 no longer
  // matches and is dropped.
  const auto cycle = ++loop.cycle;
  loop.client = client;
  loop.cycleStart = queue_.now();
  loop.dropCycle();

  auto gate = queue_.gate();
  std::weak_ptr<P2PSignalingResponder> weak = weak_from_this();
  const auto generation = generation_;
  auto handler = [gate, weak, generation, deviceID, cycle](core::SignalingPayload offer,
                                                           core::SignalingClient::Reply reply) {
    // The reply is copied into the task, not moved, because it is needed again below when the
    // queue takes no more work. One way or another the offer gets an answer, also when the
    // responder has gone.
    const bool posted =
        gate->post([weak, generation, deviceID, cycle, offer = std::move(offer), reply]() mutable {
          if (auto self = weak.lock()) {
            self->answerOffer(generation, deviceID, cycle, std::move(offer), std::move(reply));
          } else {
            reply(refused());
          }
        });
    if (!posted) reply(refused());
  };
  auto completion = [gate, weak, generation, deviceID, cycle](core::SignalingClient::Result result) {
    gate->post([weak, generation, deviceID, cycle, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->cycleEnded(generation, deviceID, cycle, std::move(result));
    });
  };
  // The same replay guard goes to each listener, so what it holds carries over from one cycle,
  // device or start to the next.
  client->listen(listenTimeout, pingInterval, std::move(handler), std::move(completion), replayGuard_);
}

void P2PSignalingResponder::answerOffer(std::uint64_t generation, const core::Uuid& deviceID,
                                        std::uint64_t cycle, core::SignalingPayload offer,
                                        core::SignalingClient::Reply reply) {
  auto* loop = currentLoop(generation, deviceID, cycle);
  if (!loop) return reply(refused());
  auto socket = roles_.openSocket ? roles_.openSocket(loopbackOnly) : nullptr;
  if (!socket) return reply(refused());
  // The entry is filed before discovery begins, because finishAnswer finds it by this number, and
  // does so at once when there are no STUN servers.
  const auto answer = ++nextAnswer_;
  auto& entry = loop->answering[answer];
  entry.offer = std::move(offer);
  entry.reply = std::move(reply);
  if (stunServers.empty()) {
    entry.socket = std::move(socket);
    finishAnswer(generation, deviceID, cycle, answer, {});
    return;
  }
  // Moving the unique_ptr into the entry does not move the socket itself, so the raw pointer still
  // serves for the call below.
  auto* raw = socket.get();
  entry.socket = std::move(socket);
  std::weak_ptr<P2PSignalingResponder> weak = weak_from_this();
  raw->discover(stunServers, stunTimeoutPerServer, allowLoopbackInsecure,
                [weak, generation, deviceID, cycle, answer](core::STUNDiscoveryResult result) {
                  if (auto self = weak.lock())
                    self->finishAnswer(generation, deviceID, cycle, answer, std::move(result));
                });
}

// Order is priority, since candidates past the limit are dropped: the STUN endpoint comes first,
// then the provider's in its own order, then loopback. Only the STUN endpoint has a port of its
// own; the others get the socket's local port.
std::vector<core::SignalingCandidate> P2PSignalingResponder::answerCandidates(
    const std::optional<core::ConnectionEndpoint>& reflexive, std::uint16_t localPort) const {
  std::vector<core::SignalingCandidate> chosen;
  std::set<std::string> keys;
  auto offer = [&](core::SignalingCandidate candidate) {
    if (chosen.size() >= core::SignalingPayload::maxCandidates || candidate.port == 0 || !candidate.isValid())
      return;
    // Host names are compared without regard to case: "NAS.local" and "nas.local", both on port
    // 50000, give the key "nas.local:50000" and only the first is kept. The same host on another
    // port stays a separate candidate. The unsigned char matters, as tolower is undefined for
    // negative values.
    std::string key = candidate.host;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    key += ":" + std::to_string(candidate.port);
    if (keys.insert(std::move(key)).second) chosen.push_back(std::move(candidate));
  };
  if (reflexive) offer({core::SignalingCandidate::Kind::stun, reflexive->host, reflexive->port});
  if (candidates_) {
    for (const auto& [kind, host] : candidates_()) offer({coreKind(kind), host, localPort});
  }
  if (loopbackOnly) offer({core::SignalingCandidate::Kind::lan, "127.0.0.1", localPort});
  return chosen;
}

void P2PSignalingResponder::finishAnswer(std::uint64_t generation, const core::Uuid& deviceID,
                                         std::uint64_t cycle, std::uint64_t answer,
                                         core::STUNDiscoveryResult discovery) {
  auto* loop = currentLoop(generation, deviceID, cycle);
  // No reply is owed here or below: dropCycle has already refused the answers it removed.
  if (!loop) return;
  auto found = loop->answering.find(answer);
  if (found == loop->answering.end()) return;
  // From here on this call owns the reply and the socket. dropCycle can no longer see them, so
  // each early return below has to refuse the offer itself.
  auto entry = std::move(found->second);
  loop->answering.erase(found);

  if (discovery.natBehavior != core::NATMappingBehavior::unknown && onNATBehavior) {
    onNATBehavior(hostBehavior(discovery.natBehavior));
    // The callback may have stopped or restarted the responder.
    loop = currentLoop(generation, deviceID, cycle);
    if (!loop) return entry.reply(refused());
  }
  // Read before the socket moves into the hand-off.
  const auto localPort = entry.socket->localPort();
  auto nonce = roles_.randomBytes(core::SignalingPayload::sessionNonceBytes);
  if (!nonce || nonce->size() != core::SignalingPayload::sessionNonceBytes) return entry.reply(refused());

  core::SignalingPayload reply;
  reply.version = core::SignalingPayload::currentVersion;
  reply.role = core::SignalingRole::host;
  reply.candidates = answerCandidates(discovery.reflexiveEndpoint, localPort);
  reply.natBehavior = discovery.natBehavior;
  // Copied here and moved into the hand-off below, so that the device and the channel work from
  // the same nonce.
  reply.sessionNonce = *nonce;
  reply.timestamp = roles_.wallClock();

  Handoff handoff;
  handoff.socket = std::move(entry.socket);
  handoff.localPort = localPort;
  handoff.localSessionNonce = std::move(*nonce);
  for (const auto& candidate : entry.offer.candidates)
    handoff.peerEndpoints.push_back({candidate.host, candidate.port});
  handoff.peerSessionNonce = entry.offer.sessionNonce;
  // A second offer in the same cycle replaces the first; its socket closes here.
  loop->box = std::move(handoff);
  // Sent only after the box is filled, so the hand-off is in place when the exchange completes.
  entry.reply(std::move(reply));
}

void P2PSignalingResponder::cycleEnded(std::uint64_t generation, const core::Uuid& deviceID,
                                       std::uint64_t cycle, core::SignalingClient::Result result) {
  auto* loop = currentLoop(generation, deviceID, cycle);
  if (!loop) return;
  loop->client.reset();
  // Taken out first, because dropCycle empties the box.
  auto handoff = std::exchange(loop->box, std::nullopt);
  loop->dropCycle();
  if (result) {
    loop->backoff.afterSuccess();
    if (handoff) handOver(*loop, std::move(*handoff), *result);
    // The hand-off may have stopped or restarted the responder.
    if (currentLoop(generation, deviceID, cycle)) scheduleCycle(deviceID, core::MainQueue::Duration::zero());
    return;
  }
  // An exchange that failed gives no channel, even if an offer was answered; the socket closes
  // before the next cycle is set up.
  handoff.reset();
  // A window that passes without a completed exchange is the normal idle case, so listening
  // resumes without a pause.
  if (result.error().kind() == core::SignalingError::Kind::timeout) {
    loop->backoff.afterSuccess();
    scheduleCycle(deviceID, core::MainQueue::Duration::zero());
    return;
  }
  // The backoff chooses the pause from how long the cycle lasted before it failed.
  const auto ran = std::chrono::duration<double>(queue_.now() - loop->cycleStart);
  const auto wait = loop->backoff.afterFailure(ran);
  scheduleCycle(deviceID, std::chrono::duration_cast<core::MainQueue::Duration>(wait));
}

void P2PSignalingResponder::handOver(Loop& loop, Handoff handoff, const core::SignalingPayload& offer) {
  // The hand-off was passed by value, so returning here closes its socket.
  if (!roles_.makeChannel) return;
  P2PChannelRequest request;
  request.deviceID = loop.device.id;
  request.secret = loop.device.secret;
  request.peerEndpoints = std::move(handoff.peerEndpoints);
  request.socket = std::move(handoff.socket);
  request.localPort = handoff.localPort;
  request.localSessionNonce = std::move(handoff.localSessionNonce);
  // The nonce of the offer the relay confirmed, which is the one answered last.
  request.peerSessionNonce = offer.sessionNonce;
  request.loopbackOnly = loopbackOnly;
  request.connectionTimeout = channelConnectionTimeout;
  request.videoStaleTimeout = channelVideoStaleTimeout;
  // Copied because the callback below may stop the responder and destroy the loop.
  const auto deviceID = loop.device.id;
  auto channel = roles_.makeChannel(std::move(request));
  if (!channel) return;
  if (onIncomingChannel) {
    onIncomingChannel(std::move(channel), deviceID);
  } else {
    // With nobody to take the channel, it is closed instead of being left running.
    channel->close();
  }
}

}  // namespace kestrune
