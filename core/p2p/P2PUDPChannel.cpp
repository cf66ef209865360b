// Lifecycle of the direct UDP channel: construction, start, the socket and its
// receive loop, the 50 ms tick with every time-out and re-send, and closing.
#include "core/p2p/P2PUDPChannel.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "core/base/Crypto.hpp"
#include "core/direct/PublicIPv4.hpp"
#include "core/p2p/P2PKeySchedule.hpp"
#include "core/stun/STUNClient.hpp"

namespace kestrune::core {

namespace {

// Six keepalive intervals of 2 s fit into this silence, so a few lost keepalives do not end the
// channel.
constexpr double maximumReadySilenceSeconds = 12.0;
constexpr double maximumChannelAgeSeconds = 3600.0;
// This and the intervals below are only checked from the tick, so the real spacing stretches to
// the next tick.
constexpr double punchIntervalSeconds = 0.1;
constexpr double handshakeResendIntervalSeconds = 0.15;
constexpr double controlResendIntervalSeconds = 0.05;
constexpr double controlDeliveryLimitSeconds = 12.0;
constexpr double keepaliveIntervalSeconds = 2.0;
constexpr std::size_t maximumRecordHelpers = 8;

// What a channel starts with on this machine: none on one or two cores, where
// the strand alone is as fast, one below eight cores, else two. The encoder,
// the main thread and the other direction's lanes need cores too: on eight
// cores, two helpers per channel did better than three.
std::size_t recordHelpersForThisMachine() {
  // The library may answer 0 when it cannot tell; that counts as a small machine and gives no
  // helpers.
  const std::size_t cores = std::thread::hardware_concurrency();
  if (cores <= 2) return 0;
  return cores < 8 ? 1 : 2;
}

}  // namespace

double P2PUDPChannel::clampConnectionTimeout(double seconds) {
  // std::clamp would hand NaN through, and since every comparison with NaN is false, the time-out
  // in tick would never fire.
  if (std::isnan(seconds)) return 0.5;
  return std::clamp(seconds, 0.5, 60.0);
}

double P2PUDPChannel::clampRendezvousConnectionTimeout(double seconds) {
  if (std::isnan(seconds)) return 1.0;
  return std::clamp(seconds, 1.0, 60.0);
}

double P2PUDPChannel::clampVideoStaleTimeout(double seconds) {
  if (std::isnan(seconds)) return 0.02;
  return std::clamp(seconds, 0.02, 2.0);
}

// weak_from_this works only once a shared_ptr owns the object, and nearly every queued step relies
// on it.
std::shared_ptr<P2PUDPChannel> P2PUDPChannel::make(MainQueue& mainQueue, IoRuntime& runtime,
                                                   Parameters parameters) {
  return std::shared_ptr<P2PUDPChannel>(new P2PUDPChannel(mainQueue, runtime, std::move(parameters)));
}

P2PUDPChannel::P2PUDPChannel(MainQueue& mainQueue, IoRuntime& runtime, Parameters parameters)
    : mainQueue_(mainQueue),
      strand_(runtime.makeStrand()),
      clock_(parameters.clock ? std::move(parameters.clock) : [] { return Clock::now(); }),
      role_(parameters.role),
      credentialID_(parameters.credentialID),
      credentialBytes_(parameters.credentialID.bytes()),
      secret_(std::move(parameters.secret)),
      // A rendezvous learns the session nonces only from its exchange.
      punchKey_(P2PKeySchedule::derivePunchKey(
          secret_, credentialID_, role_,
          parameters.rendezvous ? std::optional<Bytes>{} : parameters.localSessionNonce,
          parameters.rendezvous ? std::optional<Bytes>{} : parameters.peerSessionNonce)),
      recordHelpers_(std::min<std::size_t>(parameters.recordHelpers.value_or(recordHelpersForThisMachine()),
                                           maximumRecordHelpers)),
      peerEndpoints_(std::move(parameters.peerEndpoints)),
      nameLookups_(parameters.nameLookups),
      resolve_(parameters.resolve ? std::move(parameters.resolve) : &STUNClient::resolveIPv4),
      loopbackOnly_(parameters.rendezvous ? false : parameters.loopbackOnly),
      connectionTimeout_(parameters.rendezvous
                             ? clampRendezvousConnectionTimeout(parameters.connectionTimeout)
                             : clampConnectionTimeout(parameters.connectionTimeout)),
      videoStaleTimeout_(clampVideoStaleTimeout(parameters.videoStaleTimeout)),
      givenSocket_(std::move(parameters.socket)),
      socket_(strand_),
      timer_(strand_),
      ephemeralKey_(X25519PrivateKey::generate()),
      plaintextBuffer_(receiveBufferBytes) {
  if (givenSocket_ && givenSocket_->isOpen()) localPort_ = givenSocket_->localPort();
  // A port given explicitly wins over the given socket's own, until startOnStrand delivers the
  // port of the socket in use.
  if (parameters.localPort != 0) localPort_ = parameters.localPort;
  if (parameters.rendezvous) rendezvous_ = makeRendezvous(std::move(*parameters.rendezvous));
  // Set again in startOnStrand, so that time between construction and start counts against no
  // time-out.
  createdAt_ = startedAt_ = lastReceived_ = now();
  // "Never" for the send stamps: long enough ago for every interval.
  lastKeepaliveSentAt_ = lastPunchSentAt_ = lastHandshakeSentAt_ = createdAt_ - std::chrono::hours(1);
  lastKeyframeSignalAt_ = createdAt_ - std::chrono::hours(1);
}

// Steps and handlers still queued hold only weak pointers and lapse. The close callback is not
// called from here; that takes a terminate whose delivery still finds the channel alive.
P2PUDPChannel::~P2PUDPChannel() {
  endRendezvous();
  boost::system::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
}

// Posts and never runs the step inline, so a step queued from within another starts after that one
// has ended. The weak pointer means a queued step does not keep the channel alive.
void P2PUDPChannel::onStrand(Step step) {
  std::weak_ptr<P2PUDPChannel> weak = weak_from_this();
  boost::asio::post(strand_, [weak, step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

// Hands a step from the strand to the main queue, where the owner's callbacks run. While a batch
// of datagrams is handled the steps are collected instead, and flushDeliveries posts them as one.
void P2PUDPChannel::deliver(Step step) {
  if (gatheringDeliveries_) {
    gatheredDeliveries_.push_back(std::move(step));
    return;
  }
  std::weak_ptr<P2PUDPChannel> weak = weak_from_this();
  mainQueue_.post([weak, step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

void P2PUDPChannel::flushDeliveries() {
  if (gatheredDeliveries_.empty()) return;
  std::weak_ptr<P2PUDPChannel> weak = weak_from_this();
  std::vector<Step> steps;
  // Swapping leaves the member empty for the next batch. The posted closure runs the steps in the
  // order they were gathered and holds the channel throughout, so a callback that drops the
  // owner's last reference does not destroy it between two steps.
  steps.swap(gatheredDeliveries_);
  mainQueue_.post([weak, steps = std::move(steps)] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& step : steps) step(*self);
  });
}

// Each counter is loaded on its own while the strand may be counting, so the numbers are not one
// consistent snapshot.
P2PUDPChannel::Statistics P2PUDPChannel::statistics() const {
  Statistics out;
  out.datagramsReceived = counters_.datagramsReceived.load();
  out.droppedUnknownKind = counters_.droppedUnknownKind.load();
  out.droppedMalformed = counters_.droppedMalformed.load();
  out.droppedUnauthenticated = counters_.droppedUnauthenticated.load();
  out.droppedReplayed = counters_.droppedReplayed.load();
  out.droppedOutOfState = counters_.droppedOutOfState.load();
  out.videoFramesDropped = counters_.videoFramesDropped.load();
  out.sendFailures = counters_.sendFailures.load();
  return out;
}

double P2PUDPChannel::ageOf(TimePoint since, TimePoint at) const {
  return std::chrono::duration<double>(at - since).count();
}

void P2PUDPChannel::start() {
  // The atomic exchange lets only the first call through, whichever threads call.
  if (startRequested_.exchange(true)) return;
  onStrand([](P2PUDPChannel& self) { self.startOnStrand(); });
}

// Queued like any other step, so what is already on the strand runs first; if the channel has
// closed by then, terminate does nothing.
void P2PUDPChannel::close() {
  onStrand([](P2PUDPChannel& self) { self.terminate(P2PCloseReason::closed); });
}

void P2PUDPChannel::startOnStrand() {
  // A close() that reached the strand before start has already set the state to closed, and the
  // channel then stays closed.
  if (state_ != State::idle) return;
  if (secret_.size() != 32) return terminate(P2PCloseReason::invalidSecret);
  auto punch = Crypto::randomBytes(punchNonce_.size());
  auto handshake = Crypto::randomBytes(localHandshakeNonce_.size());
  // The ephemeral key was generated in the constructor, which has no way to report a failure; it
  // is reported here with the nonces.
  if (!punch || !handshake || !ephemeralKey_) return terminate(P2PCloseReason::randomFailure);
  std::copy(punch->begin(), punch->end(), punchNonce_.begin());
  std::copy(handshake->begin(), handshake->end(), localHandshakeNonce_.begin());
  createdAt_ = startedAt_ = lastReceived_ = now();

  P2PUDPSocket socket;
  if (givenSocket_ && givenSocket_->isOpen()) {
    socket = std::move(*givenSocket_);
  } else {
    auto opened = P2PUDPSocket::open(0, loopbackOnly_);
    if (!opened) return terminate(P2PCloseReason::socketUnavailable);
    socket = std::move(*opened);
  }
  givenSocket_.reset();
  grantedReceiveBuffer_ = socket.receiveBufferBytes();
  grantedSendBuffer_ = socket.sendBufferBytes();
  if (const auto port = socket.localPort(); port != 0) {
    // Goes through deliver so that localPort_ is written on the main queue and not from the
    // strand.
    deliver([port](P2PUDPChannel& self) { self.localPort_ = port; });
  }
  // A rendezvous has no peer addresses yet, so it takes the socket and leaves before the candidate
  // look-up below.
  if (rendezvous_) return beginRendezvous(std::move(socket));

  // The socket waits in the step while names are looked up; a channel let go
  // of meanwhile closes it with the step.
  auto held = std::make_shared<P2PUDPSocket>(std::move(socket));
  addCandidatePeers(peerEndpoints_, [held](P2PUDPChannel& self) {
    if (self.candidatePeers_.empty()) return self.terminate(P2PCloseReason::noPeerAddress);
    boost::system::error_code error;
    self.socket_.assign(boost::asio::ip::udp::v4(), held->fd(), error);
    if (error) return self.terminate(P2PCloseReason::socketUnavailable);
    // Only after a successful assign does socket_ own the descriptor. Releasing earlier would leak
    // it on an error; not releasing would close it twice.
    held->release();
    // Bursts from the peer (video frames) then arrive a run at a time.
    P2PReceiveBuffer::enableCoalescing(self.socket_.native_handle());
    // Set before the tick is scheduled, because tick does nothing in the idle state.
    self.state_ = State::punching;
    self.waitForDatagrams();
    self.scheduleTick();
    self.punchAllCandidates();
  });
}

// Filters the endpoints, resolves them and then calls `then` on the strand, with whatever
// candidates were found, possibly none. This may happen before the method returns or in a later
// step, so callers put all further work into `then`.
void P2PUDPChannel::addCandidatePeers(const std::vector<ConnectionEndpoint>& endpoints, Step then) {
  std::vector<ConnectionEndpoint> usable;
  bool needsLookup = false;
  for (const auto& endpoint : endpoints) {
    // 253 characters is the longest a DNS name can be in text form.
    if (endpoint.host.empty() || endpoint.host.size() > 253 || endpoint.port == 0 ||
        hasInvalidHostCharacters(endpoint.host)) {
      continue;
    }
    // One real name sends the whole list to the pool, dotted addresses included, so the candidates
    // keep the order in which they were given.
    needsLookup = needsLookup || !PublicIPv4::parseDottedQuad(endpoint.host);
    usable.push_back(endpoint);
  }
  const auto lookUp = [](const std::vector<ConnectionEndpoint>& names, const auto& resolve,
                         const std::function<bool()>& givenUp) {
    std::vector<std::optional<sockaddr_in>> addresses;
    std::vector<std::uint64_t> found;
    for (const auto& endpoint : names) {
      // Distinct addresses, as many as the channel keeps, end the look-ups.
      if (found.size() >= maximumCandidatePeers || givenUp()) break;
      auto address = resolve(endpoint.host, endpoint.port);
      if (address) {
        // Address and port packed into 48 bits, both in network byte order; the key is only
        // compared for equality, so the order does not matter.
        const std::uint64_t key = (std::uint64_t{address->sin_addr.s_addr} << 16) | address->sin_port;
        if (std::find(found.begin(), found.end(), key) == found.end()) found.push_back(key);
      }
      // Failed look-ups are stored as empty entries, which addResolvedPeers skips.
      addresses.push_back(address);
    }
    return addresses;
  };
  // Without a pool, names are resolved right here and hold up the strand until the resolver
  // returns.
  if (!needsLookup || nameLookups_ == nullptr) {
    addResolvedPeers(lookUp(usable, resolve_, [] { return false; }));
    return then(*this);
  }
  std::weak_ptr<P2PUDPChannel> weak = weak_from_this();
  // `then` is copied into the job and not moved, because it is still needed below when the pool
  // refuses the job.
  const bool posted = nameLookups_->post(
      [weak, strand = strand_, usable = std::move(usable), resolve = resolve_, lookUp, then]() mutable {
        // A channel let go of looks up no further names.
        auto addresses = lookUp(usable, resolve, [&weak] { return weak.expired(); });
        boost::asio::post(strand, [weak, addresses = std::move(addresses), then = std::move(then)] {
          auto self = weak.lock();
          // The channel may have closed during the look-up; running `then` would put it back into
          // the punching state.
          if (!self || self->state_ == State::closed) return;
          self->addResolvedPeers(addresses);
          then(*self);
        });
      });
  // A pool that takes no more work resolves nothing: no candidate.
  if (!posted) then(*this);
}

void P2PUDPChannel::addResolvedPeers(const std::vector<std::optional<sockaddr_in>>& addresses) {
  for (const auto& address : addresses) {
    if (candidatePeers_.size() >= maximumCandidatePeers) break;
    if (!address) continue;
    // Kept in network byte order, so that sendDatagram can copy both values straight into the
    // socket address.
    const PeerAddress peer{address->sin_addr.s_addr, address->sin_port};
    if (std::find(candidatePeers_.begin(), candidatePeers_.end(), peer) == candidatePeers_.end()) {
      candidatePeers_.push_back(peer);
    }
  }
}

// Waits once for readability and reads nothing itself. Every wait must be followed by another from
// drainSocket, or receiving stops.
void P2PUDPChannel::waitForDatagrams() {
  std::weak_ptr<P2PUDPChannel> weak = weak_from_this();
  socket_.async_wait(boost::asio::ip::udp::socket::wait_read,
                     boost::asio::bind_executor(strand_, [weak](const boost::system::error_code& error) {
                       auto self = weak.lock();
                       // Closing the socket completes the wait with an error, which is how the
                       // receive loop ends.
                       if (!self || error) return;
                       self->drainSocket();
                     }));
}

void P2PUDPChannel::drainSocket() {
  if (!socket_.is_open() || state_ == State::closed) return;
  std::size_t read = 0;
  bool pending = true;
  // The limit is checked between reads, so the last read may go past it. It keeps a flood of
  // datagrams from holding the strand against ticks and sends.
  while (pending && read < datagramsPerWakeup) {
    const auto runs = receiveBuffer_.receiveRuns(socket_.native_handle(), P2PReceiveBuffer::maximumRuns);
    // Nothing pending, or a socket error: wait for the next readiness.
    pending = !runs.empty();
    if (pending) read += handleRuns(runs);
    // Handling a datagram may close the channel, and the next read would then use a closed
    // descriptor.
    if (!socket_.is_open() || state_ == State::closed) break;
  }
  if (!socket_.is_open() || state_ == State::closed) return;
  if (!pending) return waitForDatagrams();
  // More may be waiting. The readiness wait only reports new arrivals, so the
  // rest is read in a later turn of the strand, after whatever queued meanwhile.
  onStrand([](P2PUDPChannel& self) { self.drainSocket(); });
}

// Turns one read into a list of datagrams and handles them in order of arrival, with records
// opened ahead on the helpers where possible. Returns how many datagrams the read brought, for the
// caller's limit.
std::size_t P2PUDPChannel::handleRuns(std::span<const P2PReceiveBuffer::Received> runs) {
  incoming_.clear();
  std::size_t count = 0;
  for (const auto& run : runs) {
    const std::size_t datagrams = run.count();
    // Counted before the sender check, so datagrams skipped below still show in the statistics and
    // use up the limit per wake-up.
    count += datagrams;
    if (!run.senderIsIPv4 || run.sender.sin_port == 0) continue;
    const PeerAddress sender{run.sender.sin_addr.s_addr, run.sender.sin_port};
    for (std::size_t index = 0; index < datagrams; ++index) {
      incoming_.push_back({run.datagram(index), sender, false, 0, std::nullopt});
    }
  }
  counters_.datagramsReceived.fetch_add(count, std::memory_order_relaxed);
  // One reading of the clock for the whole read: what it brought arrived at once.
  receivedAt_ = clock_();
  // From here until the flush, deliver collects. If a datagram closes the channel, the close step
  // joins the same batch behind the messages that came before it.
  gatheringDeliveries_ = true;
  // In order, each as soon as it is opened (when opened ahead), until the channel closes.
  std::size_t next = 0;
  // Can be called again and again while helpers work: `next` survives between calls. If datagrams
  // 0 to 2 are ready and 3 belongs to an unfinished piece, this call handles three and returns,
  // and the next one resumes at 3.
  auto handleInOrder = [this, &next] {
    while (next < incoming_.size() && socket_.is_open() && state_ != State::closed) {
      auto& datagram = incoming_[next];
      if (!datagram.openedAhead) {
        handleDatagram(datagram.datagram, datagram.sender);
      } else if (openedPieces_[datagram.piece].load(std::memory_order_acquire) != 0) {
        openSealedDatagram(datagram.datagram, datagram.datagram[0], datagram.sender, &datagram.opened);
      } else {
        return;
      }
      ++next;
    }
  };
  // A false answer means nothing was opened ahead, and the whole batch is handled here.
  if (!openRecordsAhead(handleInOrder)) handleInOrder();
  // Cleared before the flush; left set, later deliveries would sit in the list until another batch
  // arrived.
  gatheringDeliveries_ = false;
  flushDeliveries();
  receivedAt_.reset();
  incoming_.clear();
  return count;
}

// True only when the whole datagram was handed to the system, which says nothing about arrival. A
// failed send is counted and does not close the channel; a refusal because of state or an empty
// datagram is not counted.
bool P2PUDPChannel::sendDatagram(ByteView datagram, const PeerAddress& to) {
  if (!socket_.is_open() || state_ == State::closed || datagram.empty()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = to.ip;
  address.sin_port = to.port;
  const auto sent = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const bool whole = sent == static_cast<ssize_t>(datagram.size());
  if (!whole) counters_.sendFailures.fetch_add(1, std::memory_order_relaxed);
  return whole;
}

// Arms the timer for one tick. The next is armed only after tick has returned, so slow ticks never
// pile up, though the period grows by the time each one takes.
void P2PUDPChannel::scheduleTick() {
  timer_.expires_after(tickInterval);
  std::weak_ptr<P2PUDPChannel> weak = weak_from_this();
  timer_.async_wait(boost::asio::bind_executor(strand_, [weak](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (!self || error || self->state_ == State::closed) return;
    self->tick();
    if (self->state_ != State::closed) self->scheduleTick();
  }));
}

void P2PUDPChannel::tick() {
  // One reading for the whole tick, so every age below is measured against the same moment.
  const auto at = now();
  switch (state_) {
    case State::punching:
      // Handshaking measures from the same startedAt_, so moving on from punching does not by
      // itself grant a new time-out.
      if (ageOf(startedAt_, at) >= connectionTimeout_) return terminate(P2PCloseReason::punchTimeout);
      if (ageOf(lastPunchSentAt_, at) >= punchIntervalSeconds) punchAllCandidates();
      return;
    case State::handshaking:
      if (ageOf(startedAt_, at) >= connectionTimeout_) return terminate(P2PCloseReason::handshakeTimeout);
      if (ageOf(lastHandshakeSentAt_, at) < handshakeResendIntervalSeconds) return;
      if (role_ == SignalingRole::host) {
        // The host repeats its stored answer instead of building a new one, and stays silent until
        // it has one. The other role sends its hello again.
        if (activePeer_ && cachedServerHello_) {
          sendDatagram(*cachedServerHello_, *activePeer_);
          lastHandshakeSentAt_ = at;
        }
      } else if (activePeer_) {
        sendClientHello(*activePeer_);
        // Without a punch acknowledgement the path may not be open yet, so punching goes on beside
        // the hello, at the slower handshake interval.
        if (!receivedPunchAck_ && ageOf(lastPunchSentAt_, at) >= handshakeResendIntervalSeconds) {
          punchAllCandidates();
        }
      }
      return;
    case State::ready: {
      // The age limit applies however lively the traffic is: 3,600 s after the start the channel
      // closes with the same reason as a silent one.
      if (ageOf(lastReceived_, at) > maximumReadySilenceSeconds ||
          ageOf(createdAt_, at) > maximumChannelAgeSeconds) {
        return terminate(P2PCloseReason::responseTimeout);
      }
      auto resends = controlSender_.due(at,
                                        std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(controlResendIntervalSeconds)),
                                        std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(controlDeliveryLimitSeconds)));
      if (resends.expired) return terminate(P2PCloseReason::responseTimeout);
      for (const auto& chunk : resends.chunks) {
        sendControlChunk(chunk);
        // Sending can close the channel, and the rest of the tick would then work on cleared
        // state.
        if (state_ == State::closed) return;
      }
      // Later frames may build on the one given up, so the decoder needs a fresh keyframe to go
      // on.
      if (videoReassembler_.dropStale(at, std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(videoStaleTimeout_)))) {
        counters_.videoFramesDropped.fetch_add(1, std::memory_order_relaxed);
        signalKeyframeNeeded();
      }
      if (ageOf(lastKeepaliveSentAt_, at) >= keepaliveIntervalSeconds && activePeer_) {
        // An acknowledgement doubles as the keepalive.
        sendAcknowledgement(*activePeer_);
      }
      return;
    }
    case State::idle:
    case State::rendezvous:
    case State::closed:
      return;
  }
}

// The one way to the closed state; the first reason wins and later calls return at once. The state
// changes before anything is torn down, so sends and handlers reached from here on already see a
// closed channel.
void P2PUDPChannel::terminate(P2PCloseReason reason) {
  if (state_ == State::closed) return;
  state_ = State::closed;
  endRendezvous();
  boost::system::error_code ignored;
  timer_.cancel();
  controlSender_.clear();
  controlReceiver_.clear();
  videoReassembler_.clear();
  cachedClientHello_.reset();
  cachedServerHello_.reset();
  acceptedServerHello_.reset();
  receivedPunchAck_ = false;
  releaseRecordKeys();
  derivedBinding_.reset();
  outgoing_.clear();
  socket_.close(ignored);
  givenSocket_.reset();
  const auto text = p2pCloseReasonText(reason);
  const bool retryable = isRetryable(reason);
  // Copied on the strand, because the step below runs on the main queue.
  const bool reachedReady = everReady_;
  deliver([text, retryable, reachedReady](P2PUDPChannel& self) {
    self.finishClose(text, retryable, reachedReady);
  });
}

void P2PUDPChannel::releaseRecordKeys() {
  // Closed while the strand handles what a run of the helpers opened: they
  // still use the keys, and the run ends before the strand's step does.
  if (inRecordRun_) {
    releaseAfterRun_ = true;
    return;
  }
  releaseAfterRun_ = false;
  txCipher_.reset();
  rxCipher_.reset();
  // The helpers are idle between runs; they join here.
  workers_.reset();
  // Cleared after the workers are gone, since each lane uses its own cipher from these lists.
  txLaneCiphers_.clear();
  rxLaneCiphers_.clear();
}

// Runs a job on all lanes and blocks the strand until it ends. `alongside` may handle records and
// so close the channel; the keys are then released here, after the run. Callers must check the
// state afterwards, because workers and ciphers may be gone.
void P2PUDPChannel::runRecordWorkers(std::size_t parts, const WorkerLanes::Job& job,
                                     const std::function<void()>& alongside) {
  inRecordRun_ = true;
  workers_->run(parts, job, alongside);
  // Must be cleared before the release, which would otherwise put itself off once more and keep
  // the keys.
  inRecordRun_ = false;
  if (releaseAfterRun_) releaseRecordKeys();
}

void P2PUDPChannel::finishReady(Bytes binding) {
  // Stored before the callback, so that the owner can already read it there.
  binding_ = std::move(binding);
  if (onReady) onReady();
}

void P2PUDPChannel::finishClose(const std::string& reason, bool retryable, bool reachedReady) {
  // Only a channel that never became ready is marked for another try. The mark is set before the
  // handler runs, so the handler can read it.
  if (retryable && !reachedReady) retryable_ = true;
  // A copy, so that the owner may drop the channel's callbacks from inside it.
  auto handler = onClose;
  if (handler) handler(reason);
  // Dropping the callbacks frees what they captured; one that holds a shared_ptr to this channel
  // would otherwise keep it alive for good.
  onMessage = nullptr;
  onVideo = nullptr;
  onAudio = nullptr;
  onReady = nullptr;
  onClose = nullptr;
  onKeyframeNeeded = nullptr;
  binding_.reset();
}

}  // namespace kestrune::core
