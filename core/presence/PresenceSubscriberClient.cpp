/*
 * Subscribes to a presence room over one WebSocket at a time and turns its frames into events for
 * a handler. make checks the inputs and derives room and token; events then opens a connection,
 * replacing an earlier one. Once open, a receive loop and a ping loop each re-arm themselves until
 * finish or close ends the connection. Connection state is handled on the strand, while closed_ is
 * guarded by the mutex so that close takes effect at once from another thread.
 */
#include "core/presence/PresenceSubscriberClient.hpp"

#include <chrono>
#include <cmath>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/Base64.hpp"
#include "core/base/Date.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/base/Utf8Text.hpp"
#include "core/presence/PresenceEnvelope.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "core/presence/PresenceWireFrame.hpp"
#include "core/signaling/WebSocketConnection.hpp"

namespace kestrune::core {

namespace asio = boost::asio;

// State of one connection attempt, shared by its pending callbacks. They check finished before
// acting, so a late completion on a replaced or ended connection does not reach the handler.
struct PresenceSubscriberClient::Connection {
  std::shared_ptr<WebSocketConnection> socket;
  std::unique_ptr<asio::steady_timer> pingTimer;
  Handler handler;
  bool finished = false;
};

Expected<std::shared_ptr<PresenceSubscriberClient>, PresenceError> PresenceSubscriberClient::make(
    asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, std::string baseURL,
    ByteView presenceSecret, const Uuid& credentialID, ByteView deviceSecret, bool allowLoopbackInsecure,
    WallClock wallClock) {
  // Sixty-four zeros have the form of a room ID, so the address can be tested before the real room
  // is derived. Only invalidURL is refused here.
  if (auto url =
          PresenceWireFrame::presenceWebSocketURL(baseURL, std::string(64, '0'), {}, allowLoopbackInsecure);
      !url && url.error() == PresenceError::invalidURL()) {
    return Unexpected{url.error()};
  }
  if (presenceSecret.size() != PresenceRoom::secretBytes ||
      deviceSecret.size() != PresenceRoom::secretBytes) {
    return Unexpected{PresenceError::invalidSecret()};
  }
  auto room = PresenceRoom::roomID(presenceSecret);
  if (!room) return Unexpected{room.error()};
  auto token = PresenceRoom::clientAccessToken(deviceSecret, *room, credentialID);
  if (!token) return Unexpected{token.error()};
  auto client = std::shared_ptr<PresenceSubscriberClient>(new PresenceSubscriberClient(io, std::move(tls)));
  client->baseURL_ = std::move(baseURL);
  client->roomID_ = std::move(*room);
  client->deviceTag_ = PresenceRoom::deviceTag(credentialID);
  client->credentialID_ = credentialID;
  // The view's bytes belong to the caller, so they are copied; each snapshot frame needs them to
  // be opened.
  client->deviceSecret_ = SecretBytes(Bytes(deviceSecret.begin(), deviceSecret.end()));
  client->clientAccessToken_ = PresenceRoom::keptToken(*token);
  client->allowLoopbackInsecure_ = allowLoopbackInsecure;
  // An empty wallClock falls back to the system time in Unix seconds.
  client->wallClock_ = wallClock ? std::move(wallClock) : [] { return Date::now().unixSeconds(); };
  return client;
}

PresenceSubscriberClient::PresenceSubscriberClient(asio::io_context& io,
                                                   std::shared_ptr<asio::ssl::context> tls)
    : strand_(asio::make_strand(io)), tls_(std::move(tls)) {}

// shared_from_this is no longer usable here, so the posted task holds only the connection. Pending
// callbacks find their weak pointer expired and return without an event.
PresenceSubscriberClient::~PresenceSubscriberClient() {
  if (auto connection = std::move(current_)) {
    asio::post(strand_, [connection] {
      if (connection->pingTimer) connection->pingTimer->cancel();
      connection->socket->close(PresenceWireFrame::closeGoingAway);
    });
  }
}

// Works from its arguments alone, without client state. Nullopt means the frame is to be ignored:
// receiveNext drops it and keeps reading.
std::optional<PresenceClientEvent> PresenceSubscriberClient::parseServerFrame(std::string_view text,
                                                                              const Uuid& credentialID,
                                                                              ByteView deviceSecret,
                                                                              std::string_view roomID,
                                                                              double now) {
  const auto frame = PresenceWireFrame::parseServerFrame(text);
  if (!frame || frame->v != PresenceWireFrame::version) return std::nullopt;
  // Milliseconds become seconds: 1700000000500 gives 1700000000.5. A missing, non-finite or
  // negative time gives nullopt, which a snapshot tolerates but host_offline does not.
  const auto lastSeen = [&]() -> std::optional<double> {
    if (!frame->lastSeenMs || !std::isfinite(*frame->lastSeenMs) || *frame->lastSeenMs < 0)
      return std::nullopt;
    return *frame->lastSeenMs / 1000;
  };
  if (frame->type == "snapshot") {
    if (!frame->revision || !frame->hostOnline || !frame->envelope) return std::nullopt;
    const auto payload = base64Decode(*frame->envelope);
    if (!payload || payload->size() > PresenceEnvelope::maxPayloadBytes) return std::nullopt;
    auto opened = PresenceEnvelope::open(*payload, credentialID, deviceSecret, roomID, now, maxSnapshotAge);
    // The revision in the frame must equal the one from the opened envelope: a frame claiming 8
    // around an envelope of 7 is dropped.
    if (!opened || opened->revision != *frame->revision) return std::nullopt;
    // The online flag and last-seen time come from the frame, not from the opened envelope.
    return PresenceClientEvent{PresenceClientEvent::Snapshot{*frame->revision, std::move(opened->snapshot),
                                                             *frame->hostOnline, lastSeen()}};
  }
  if (frame->type == "host_offline") {
    const auto at = lastSeen();
    if (!at) return std::nullopt;
    return PresenceClientEvent{PresenceClientEvent::HostOffline{*at}};
  }
  return std::nullopt;
}

// The URL is built on the calling thread, but a failure is reported only on the strand, so the
// handler is not called from within this call.
void PresenceSubscriberClient::events(Handler handler) {
  auto url = PresenceWireFrame::presenceWebSocketURL(
      baseURL_, roomID_,
      {{"role", "client"},
       {"device", deviceTag_},
       {"token", std::string(PresenceRoom::tokenText(clientAccessToken_))}},
      allowLoopbackInsecure_);
  asio::post(
      strand_, [self = shared_from_this(), url = std::move(url), handler = std::move(handler)]() mutable {
        {
          // Checked on the strand, so a close() made after this task was queued still stops it;
          // the handler then hears nothing.
          std::lock_guard lock(self->mutex_);
          if (self->closed_) return;
        }
        // Marking the old connection finished before closing it keeps its callbacks quiet: the old
        // handler gets no Disconnected event. This happens even if the new URL then proves
        // unusable.
        if (auto previous = std::exchange(self->current_, nullptr)) {
          previous->finished = true;
          if (previous->pingTimer) previous->pingTimer->cancel();
          previous->socket->close(PresenceWireFrame::closeNormal);
        }
        if (!isLowercaseDeviceTag(self->deviceTag_) ||
            !isLowercaseSHA256Hex(PresenceRoom::tokenText(self->clientAccessToken_)) || !url) {
          handler(PresenceClientEvent{PresenceClientEvent::Disconnected{"invalid-url"}});
          return;
        }
        auto connection = std::make_shared<Connection>();
        connection->socket = WebSocketConnection::make(self->strand_, self->tls_);
        connection->pingTimer = std::make_unique<asio::steady_timer>(self->strand_);
        connection->handler = std::move(handler);
        self->current_ = connection;
        WebSocketConnection::Options options;
        options.maxMessageBytes = PresenceWireFrame::maxFrameBytes;
        options.connectTimeout = std::chrono::seconds(90);
        // The callback holds the client weakly, so a pending opening does not keep it alive.
        connection->socket->connect(*url, options, [weak = self->weak_from_this(), connection](auto error) {
          auto self = weak.lock();
          if (!self || connection->finished) return;
          if (error) {
            const auto status = connection->socket->upgradeStatus();
            // Only a 401 or 403 answer to the upgrade becomes "unauthorized"; other failures carry
            // the error's own message.
            const std::string reason = status == 401 || status == 403 ? "unauthorized" : error.message();
            return self->finish(connection, PresenceClientEvent{PresenceClientEvent::Disconnected{reason}});
          }
          self->receiveNext(connection);
          self->pingLater(connection);
        });
      });
}

// Reads one message and re-arms itself; a read error ends the loop through finish.
void PresenceSubscriberClient::receiveNext(const std::shared_ptr<Connection>& connection) {
  std::weak_ptr<PresenceSubscriberClient> weak = weak_from_this();
  connection->socket->receive([weak, connection](auto error, WebSocketConnection::Message message) {
    auto self = weak.lock();
    if (!self || connection->finished) return;
    if (error) {
      const auto code = connection->socket->peerCloseCode();
      // Tested before closed_, so a revocation is still reported if close() has set the flag but
      // its strand task has not yet run.
      if (code == PresenceWireFrame::closeRevoked) {
        return self->finish(connection, PresenceClientEvent{PresenceClientEvent::Revoked{}});
      }
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) return self->finish(connection, std::nullopt);
      }
      // A peer code of 1001 gives "closed-1001"; without a positive code the error message is
      // used.
      const std::string reason = code > 0 ? "closed-" + std::to_string(code) : error.message();
      return self->finish(connection, PresenceClientEvent{PresenceClientEvent::Disconnected{reason}});
    }
    // Binary messages are parsed like text if they are well-formed UTF-8. An unsuitable message is
    // skipped without ending the connection.
    if (message.data.size() <= PresenceWireFrame::maxFrameBytes &&
        (!message.binary || isWellFormedUtf8(message.data))) {
      auto event = parseServerFrame(message.data, self->credentialID_, self->deviceSecret_, self->roomID_,
                                    self->wallClock_());
      if (event) connection->handler(std::move(*event));
    }
    // The next read starts only after the handler has returned, so events arrive one at a time in
    // frame order.
    if (!connection->finished) self->receiveNext(connection);
  });
}

// Each ping is scheduled once the previous one has completed: with a 30 s interval and a ping
// taking 2 s, pings start 32 s apart.
void PresenceSubscriberClient::pingLater(const std::shared_ptr<Connection>& connection) {
  std::weak_ptr<PresenceSubscriberClient> weak = weak_from_this();
  connection->pingTimer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(pingInterval_)));
  connection->pingTimer->async_wait([weak, connection](auto error) {
    auto self = weak.lock();
    // Cancelling the timer arrives here as an error and ends the loop.
    if (!self || error || connection->finished) return;
    connection->socket->ping([weak, connection](auto error) {
      auto self = weak.lock();
      if (!self || connection->finished) return;
      // A failed ping closes the socket; the receive loop then reports the end.
      if (error) return connection->socket->close(PresenceWireFrame::closeGoingAway);
      self->pingLater(connection);
    });
  });
}

// Ends a connection at most once. The finished flag is set before the timer and socket are
// stopped, so callbacks they trigger return early.
void PresenceSubscriberClient::finish(const std::shared_ptr<Connection>& connection,
                                      std::optional<PresenceClientEvent> last) {
  if (connection->finished) return;
  connection->finished = true;
  if (current_ == connection) current_.reset();
  connection->pingTimer->cancel();
  connection->socket->close(PresenceWireFrame::closeGoingAway);
  // The last event goes out after current_ is cleared, so a handler that calls events() again
  // starts with no old connection.
  if (last) connection->handler(std::move(*last));
}

void PresenceSubscriberClient::close() {
  {
    std::lock_guard lock(mutex_);
    // Set before posting, so events() tasks already queued see it. It is not reset, which makes
    // closing final.
    closed_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (auto connection = std::exchange(self->current_, nullptr)) {
      // Finished without calling the handler: a local close produces no event.
      connection->finished = true;
      connection->pingTimer->cancel();
      connection->socket->close(PresenceWireFrame::closeGoingAway);
    }
  });
}

}  // namespace kestrune::core
