/*
 * Carries one sealed offer or answer over a WebSocket per call, from URL and proof to a single
 * completion. exchange() and listen() prepare on the caller's thread, then post startCall() to the
 * strand, where a call's state changes without locks. Incoming messages pass from readNext() to
 * onMessage(), which skips them, ends the call or hands the offer to answer(). Once a call is
 * posted, its ending goes through finish(), and callbacks that arrive later see done and return.
 * Pending operations hold both the client and the call, so neither goes away beneath them.
 */
#include "core/signaling/SignalingClient.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include "core/base/TextTrimming.hpp"
#include "core/base/Utf8Text.hpp"
#include "core/direct/ServerURLPolicy.hpp"
#include "core/signaling/SignalingEnvelope.hpp"
#include "core/signaling/SignalingRoom.hpp"
#include "core/signaling/SignalingWireFrame.hpp"
#include "core/signaling/WebSocketConnection.hpp"

namespace kestrune::core {

namespace asio = boost::asio;

namespace {

// NaN compares false with both bounds, so std::clamp would hand it on to the timers; it becomes
// the low bound instead.
double clampTo(double value, double low, double high) {
  if (std::isnan(value)) return low;
  return std::clamp(value, low, high);
}

// Converts to whole clock ticks, dropping any fraction of a tick. Callers clamp first, because an
// out-of-range or NaN conversion is undefined.
std::chrono::steady_clock::duration toDuration(double secondsValue) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(secondsValue));
}

}  // namespace

// One exchange or listen: its connection, timers and counters. Strand only.
struct SignalingClient::Call {
  // Both timers take the strand as their executor, so their handlers never run beside the call's
  // other steps.
  Call(asio::any_io_executor executor) : deadline(executor), pinger(executor) {}

  bool listening = false;
  std::size_t skipLimit = exchangeSkipLimit;
  // Counts over the whole call; a good message does not reset it.
  std::size_t skipped = 0;
  std::string offerFrame;  // exchange: sent once connected
  OfferHandler handler;    // listen
  std::shared_ptr<OfferReplayGuard> replayGuard;
  double pingInterval = 0;
  // Set when an offer goes to the handler and never cleared, which ends the read loop for this
  // call.
  bool answering = false;
  bool replied = false;  // a handler that replies twice is heard once
  // Copy kept for the completion, since the handler is given the original.
  std::optional<SignalingPayload> offer;
  std::shared_ptr<WebSocketConnection> connection;
  asio::steady_timer deadline;
  asio::steady_timer pinger;
  Completion completion;
  // Set once, by finish(). Each late callback tests it before touching the call.
  bool done = false;
};

double SignalingClient::systemWallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Expected<std::shared_ptr<SignalingClient>, SignalingError> SignalingClient::make(
    asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, Parameters parameters,
    WallClock wallClock) {
  if (!ServerURLPolicy::isAcceptableServerURL(parameters.baseURL, parameters.allowLoopbackInsecure)) {
    return Unexpected{SignalingError::invalidURL()};
  }
  if (parameters.secret.size() != SignalingRoom::secretBytes)
    return Unexpected{SignalingError::invalidSecret()};
  // Must come before parameters is moved into the constructor, as it reads the secret and both
  // IDs.
  auto room = SignalingRoom::roomID(parameters.secret, parameters.hostID, parameters.deviceID);
  if (!room) return Unexpected{room.error()};
  std::string roomID = std::move(*room);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<SignalingClient>(new SignalingClient(io, std::move(tls), std::move(parameters),
                                                              std::move(roomID), std::move(wallClock)));
}

SignalingClient::SignalingClient(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
                                 Parameters parameters, std::string roomID, WallClock wallClock)
    : strand_(asio::make_strand(io)),
      tls_(std::move(tls)),
      baseURL_(trimWhitespaceAndNewlines(parameters.baseURL)),
      roomID_(std::move(roomID)),
      role_(parameters.role),
      timeout_(clampTo(parameters.timeout, 1, 60)),
      secret_(std::move(parameters.secret)),
      deviceID_(parameters.deviceID),
      allowLoopbackInsecure_(parameters.allowLoopbackInsecure),
      wallClock_(std::move(wallClock)) {}

SignalingClient::~SignalingClient() {
  // Calls hold the client, so nothing runs any more; the connection of the
  // last call is already closed or closing on its own.
}

Expected<boost::urls::url, SignalingError> SignalingClient::makeURL(std::string_view baseURL,
                                                                    std::string_view roomID,
                                                                    SignalingRole role, std::int64_t bucket,
                                                                    std::string_view proof,
                                                                    bool allowLoopbackInsecure) {
  if (!ServerURLPolicy::isAcceptableServerURL(baseURL, allowLoopbackInsecure)) {
    return Unexpected{SignalingError::invalidURL()};
  }
  // The proof goes through the same format check as the room ID, so both must have that form
  // before they enter the URL.
  if (!SignalingRoom::isValidRoomID(roomID) || !SignalingRoom::isValidRoomID(proof)) {
    return Unexpected{SignalingError::invalidRoomID()};
  }
  const auto parsed = boost::urls::parse_uri(trimWhitespaceAndNewlines(baseURL));
  if (!parsed || !parsed->has_scheme()) return Unexpected{SignalingError::invalidURL()};
  boost::urls::url url(*parsed);
  std::string scheme(url.scheme());
  // Schemes are case-insensitive but the comparisons below are exact, so ASCII letters are lowered
  // first.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (scheme == "https" || scheme == "wss") {
    url.set_scheme("wss");
  } else if ((scheme == "http" || scheme == "ws") && allowLoopbackInsecure) {
    url.set_scheme("ws");
  } else {
    return Unexpected{SignalingError::invalidURL()};
  }
  // base looks into url's own storage, so it is copied into path before set_encoded_path() changes
  // that storage. Outer slashes are stripped to avoid doubled ones: "/api/" gives
  // "/api/v2/signal/" and the room ID, while "/" gives "/v2/signal/" and the room ID.
  std::string_view base = url.encoded_path();
  if (base == "/") base = {};
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string path = base.empty() ? std::string() : "/" + std::string(base);
  path += "/v2/signal/";
  path += roomID;
  url.set_encoded_path(path);
  // Drops a query that came with the base URL, leaving role, bucket and proof as the only
  // parameters.
  url.remove_query();
  auto params = url.params();
  params.append({"role", std::string(wireName(role))});
  params.append({"bucket", std::to_string(bucket)});
  params.append({"proof", std::string(proof)});
  return url;
}

// Makes a new proof from the current time for each call and sends its bucket beside it. The clock
// function is called here on the caller's thread and in onMessage() on the strand, so it must cope
// with both.
Expected<boost::urls::url, SignalingError> SignalingClient::connectionURL() {
  auto proof = SignalingRoom::urlProof(secret_, roomID_, role_, wallClock_());
  if (!proof) return Unexpected{proof.error()};
  return makeURL(baseURL_, roomID_, role_, proof->bucket, proof->proof, allowLoopbackInsecure_);
}

// Reports a failure found before a Call exists. Posting keeps the completion from running inside
// the caller's own exchange() or listen().
void SignalingClient::completeSoon(Completion completion, SignalingError error) {
  asio::post(strand_, [completion = std::move(completion), error] { completion(Unexpected{error}); });
}

void SignalingClient::exchange(SignalingPayload offer, std::optional<double> timeout, Completion completion) {
  if (offer.role != role_) return completeSoon(std::move(completion), SignalingError::malformedEnvelope());
  // A timeout given here may go down to 0.25 s, while the client's default was clamped to at least
  // 1 s: 0.1 becomes 0.25 and 100 becomes 60.
  const double t = clampTo(timeout.value_or(timeout_), 0.25, 60);
  // Sealing and framing come before connecting, so an offer that cannot be sent fails without
  // opening a connection.
  auto envelope = SignalingEnvelope::seal(offer, secret_, roomID_);
  if (!envelope) return completeSoon(std::move(completion), envelope.error());
  auto frame = SignalingWireFrame::encode(*envelope);
  if (!frame) return completeSoon(std::move(completion), frame.error());
  auto url = connectionURL();
  if (!url) return completeSoon(std::move(completion), url.error());

  auto call = std::make_shared<Call>(strand_);
  call->skipLimit = exchangeSkipLimit;
  call->offerFrame = std::move(*frame);
  call->completion = std::move(completion);
  // The clock starts here, so time queued on the strand and time spent connecting both count
  // against the timeout.
  call->deadline.expires_after(toDuration(t));
  asio::post(strand_, [self = shared_from_this(), call, url = std::move(*url), t]() mutable {
    self->startCall(std::move(call), std::move(url), t);
  });
}

void SignalingClient::listen(double window, double pingInterval, OfferHandler handler, Completion completion,
                             std::shared_ptr<OfferReplayGuard> replayGuard) {
  window = clampTo(window, 0.25, 3600);
  // A value of 0 or less, or NaN, skips the clamp and ends up as 0 below. Otherwise 0.01 becomes
  // 0.05 and 200 becomes 90.
  if (pingInterval > 0) pingInterval = clampTo(pingInterval, 0.05, 90);
  auto url = connectionURL();
  if (!url) return completeSoon(std::move(completion), url.error());

  auto call = std::make_shared<Call>(strand_);
  call->listening = true;
  call->skipLimit = listenSkipLimit;
  call->handler = std::move(handler);
  call->replayGuard = std::move(replayGuard);
  // An interval as long as the window could not fire before the deadline, so a window of 60 with
  // an interval of 90 sends no pings.
  call->pingInterval = pingInterval > 0 && pingInterval < window ? pingInterval : 0;
  call->completion = std::move(completion);
  call->deadline.expires_after(toDuration(window));
  asio::post(strand_, [self = shared_from_this(), call, url = std::move(*url), window]() mutable {
    // Connecting is allowed at least 60 s, but the deadline still rules: a window of 10 ends the
    // call after 10 s.
    self->startCall(std::move(call), std::move(url), std::max(window, 60.0));
  });
}

// Posted because closed_ and connection_ belong to the strand. A call whose startCall() is queued
// behind this finds closed_ set and ends without connecting.
void SignalingClient::close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    if (auto connection = std::exchange(self->connection_, nullptr)) connection->close(closeGoingAway);
  });
}

void SignalingClient::startCall(std::shared_ptr<Call> call, boost::urls::url url, double connectTimeout) {
  // The call has no connection yet on this path, which is why finish() tests for one.
  if (closed_) return finish(call, Unexpected{SignalingError::disconnected()}, closeGoingAway);
  call->connection = WebSocketConnection::make(strand_, tls_);
  // A newer call takes the place of an older one; the older keeps its own
  // connection until it ends.
  connection_ = call->connection;
  // Cancelling the timer arrives here as an error and is ignored. If expiry was already queued
  // when the call ended, finish() drops it through done.
  call->deadline.async_wait([self = shared_from_this(), call](boost::system::error_code error) {
    if (!error) self->fail(call, SignalingError::timeout());
  });
  WebSocketConnection::Options options;
  options.maxMessageBytes = maxMessageBytes;
  options.connectTimeout = toDuration(connectTimeout);
  call->connection->connect(url, options, [self = shared_from_this(), call](boost::system::error_code error) {
    if (call->done) return;
    if (error) return self->fail(call, SignalingError::transport(error));
    if (call->listening) {
      self->schedulePing(call);
      self->readNext(call);
      return;
    }
    // Reading begins without waiting for the send to complete; a failed send ends the call by
    // itself.
    call->connection->send(call->offerFrame, [self, call](boost::system::error_code error) {
      if (call->done) return;
      if (error) return self->fail(call, SignalingError::transport(error));
    });
    self->readNext(call);
  });
}

// Keeps one receive outstanding. A skipped message leads to another read, while a finished call or
// an offer under answer stops the loop; the deadline and pings run on during an answer.
void SignalingClient::readNext(std::shared_ptr<Call> call) {
  call->connection->receive([self = shared_from_this(), call](boost::system::error_code error,
                                                              WebSocketConnection::Message message) {
    if (call->done) return;
    if (error) return self->fail(call, SignalingError::transport(error));
    // A binary message counts when its bytes are a frame's UTF-8 text.
    if (message.data.size() > maxMessageBytes || !isWellFormedUtf8(message.data)) {
      self->skip(call);
    } else {
      self->onMessage(call, message.data);
    }
    if (!call->done && !call->answering) self->readNext(call);
  });
}

void SignalingClient::onMessage(const std::shared_ptr<Call>& call, std::string_view text) {
  const auto envelope = SignalingWireFrame::decode(text);
  if (!envelope) return skip(call);
  auto payload = SignalingEnvelope::open(*envelope, secret_, roomID_, wallClock_(), maxEnvelopeAge);
  if (!payload || payload->role == role_) return skip(call);
  if (!call->listening) return succeed(call, std::move(*payload));
  // The guard is asked only after the envelope has opened and its role is right, so junk frames
  // never take up its entries. A replay counts towards the skip limit.
  if (call->replayGuard && !call->replayGuard->admitOnce(deviceID_, payload->sessionNonce)) return skip(call);
  answer(call, std::move(*payload));
}

// The message that reaches the limit ends the call: with a limit of 16, fifteen are passed over
// and the sixteenth fails it.
void SignalingClient::skip(const std::shared_ptr<Call>& call) {
  if (++call->skipped >= call->skipLimit) fail(call, SignalingError::malformedEnvelope());
}

void SignalingClient::answer(std::shared_ptr<Call> call, SignalingPayload offer) {
  call->answering = true;
  call->offer = offer;
  // The reply holds the client weakly, so a handler that keeps it does not keep the client alive.
  std::weak_ptr<SignalingClient> weak = weak_from_this();
  Reply reply = [weak, call, strand = strand_](Result answer) {
    // Posting lets the reply come from any thread. It also means that a reply made inside the
    // handler is processed after the handler returns, so finish() never clears call->handler while
    // it runs.
    asio::post(strand, [weak, call, answer = std::move(answer)]() mutable {
      auto self = weak.lock();
      if (!self || call->done || call->replied) return;
      call->replied = true;
      if (!answer) return self->fail(call, answer.error());
      // The peer skips payloads of its own role, so an answer must carry this client's.
      if (answer->role != self->role_) return self->fail(call, SignalingError::malformedEnvelope());
      auto envelope = SignalingEnvelope::seal(*answer, self->secret_, self->roomID_);
      if (!envelope) return self->fail(call, envelope.error());
      auto frame = SignalingWireFrame::encode(*envelope);
      if (!frame) return self->fail(call, frame.error());
      call->connection->send(std::move(*frame), [self, call](boost::system::error_code error) {
        if (call->done) return;
        if (error) return self->fail(call, SignalingError::transport(error));
        // Success waits for the send to complete, because finish() closes the connection. The
        // result is the offer, not the answer.
        self->succeed(call, *call->offer);
      });
    });
  };
  call->handler(std::move(offer), std::move(reply));
}

// The next wait starts only after a ping completes, so pings never overlap: an interval of 20 s
// and a ping taking 1 s put them 21 s apart.
void SignalingClient::schedulePing(std::shared_ptr<Call> call) {
  if (call->pingInterval <= 0) return;
  call->pinger.expires_after(toDuration(call->pingInterval));
  call->pinger.async_wait([self = shared_from_this(), call](boost::system::error_code error) {
    if (error || call->done) return;
    call->connection->ping([self, call](boost::system::error_code error) {
      if (call->done) return;
      if (error) return self->fail(call, SignalingError::disconnected());
      self->schedulePing(call);
    });
  });
}

void SignalingClient::succeed(const std::shared_ptr<Call>& call, SignalingPayload payload) {
  finish(call, std::move(payload), closeNormal);
}

void SignalingClient::fail(const std::shared_ptr<Call>& call, SignalingError error) {
  finish(call, Unexpected{std::move(error)}, closeGoingAway);
}

void SignalingClient::finish(const std::shared_ptr<Call>& call, Result result, std::uint16_t closeCode) {
  if (call->done) return;
  // Set before anything is cancelled or closed, so callbacks set off by those steps, or a second
  // ending, do nothing.
  call->done = true;
  call->deadline.cancel();
  call->pinger.cancel();
  if (call->connection) {
    call->connection->close(closeCode);
    // A newer call may have put its own connection here, and that one must stay for close() to
    // find.
    if (connection_ == call->connection) connection_.reset();
  }
  auto completion = std::move(call->completion);
  // The reply holds the call, so a handler that stores its reply would otherwise form a cycle and
  // keep both alive.
  call->handler = nullptr;
  // Runs last, when the call's state is settled, so the completion may start another call.
  completion(std::move(result));
}

}  // namespace kestrune::core
