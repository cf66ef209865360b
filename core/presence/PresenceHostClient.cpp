/*
 * Keeps a host's WebSocket to the presence relay. make derives the credentials; connect upgrades
 * the socket, sends the device list, then the first record, and starts the receive and ping loops;
 * syncDevices and publish then share send. Work on current_ runs on strand_, apart from the
 * destructor's, while mutex_ guards connected_, closed_ and onDisconnect_, which other threads may
 * touch. Handlers keep the Connection they were started for and compare it with current_, so a
 * late callback from a replaced connection cannot disturb its successor.
 */
#include "core/presence/PresenceHostClient.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/LowercaseHex.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "core/presence/PresenceWireFrame.hpp"
#include "core/signaling/WebSocketConnection.hpp"

namespace kestrune::core {

namespace asio = boost::asio;

// The state of one connection attempt, shared by its handlers. A non-empty opening means that
// connect's caller has not been answered yet.
struct PresenceHostClient::Connection {
  std::shared_ptr<WebSocketConnection> socket;
  std::unique_ptr<asio::steady_timer> pingTimer;
  // The opening's limit, from the start to the second send's end.
  std::unique_ptr<asio::steady_timer> openingTimer;
  // Until the opening ends; whichever end comes first takes it.
  Completion opening;
};

namespace {

PresenceError openingFailure(const WebSocketConnection& socket) {
  const auto status = socket.upgradeStatus();
  return status == 401 || status == 403 ? PresenceError::authenticationFailed()
                                        : PresenceError::disconnected();
}

}  // namespace

Expected<std::shared_ptr<PresenceHostClient>, PresenceError> PresenceHostClient::make(
    asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, std::string baseURL,
    ByteView hostMasterSecret, const Uuid& hostID, bool allowLoopbackInsecure) {
  // The URL rules first, so a refused address is named as such.
  if (auto url =
          PresenceWireFrame::presenceWebSocketURL(baseURL, std::string(64, '0'), {}, allowLoopbackInsecure);
      !url && url.error() == PresenceError::invalidURL()) {
    // Only invalidURL stops here. The URL itself is dropped, and connect builds its own with the
    // derived room and the token.
    return Unexpected{url.error()};
  }
  auto token = PresenceRoom::hostAccessToken(hostMasterSecret, hostID);
  if (!token) return Unexpected{token.error()};
  auto secret = PresenceRoom::clientPresenceSecret(hostMasterSecret, hostID);
  if (!secret) return Unexpected{secret.error()};
  // The room comes from the client secret, so it is computed before that secret is moved into the
  // client.
  auto room = PresenceRoom::roomID(*secret);
  if (!room) return Unexpected{room.error()};
  // The client has to be owned by a shared_ptr, since connect, send and close call
  // shared_from_this.
  return std::shared_ptr<PresenceHostClient>(
      new PresenceHostClient(io, std::move(tls), std::move(baseURL), PresenceRoom::keptToken(*token),
                             SecretBytes(std::move(*secret)), std::move(*room), allowLoopbackInsecure));
}

PresenceHostClient::PresenceHostClient(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
                                       std::string baseURL, SecretBytes token, SecretBytes clientSecret,
                                       std::string roomID, bool allowLoopbackInsecure)
    : strand_(asio::make_strand(io)),
      tls_(std::move(tls)),
      baseURL_(std::move(baseURL)),
      hostAccessToken_(std::move(token)),
      clientPresenceSecret_(std::move(clientSecret)),
      roomID_(std::move(roomID)),
      allowLoopbackInsecure_(allowLoopbackInsecure) {}

PresenceHostClient::~PresenceHostClient() {
  // Dropping the client closes it; the socket is closed on its own strand.
  if (auto connection = std::move(current_)) {
    // shared_from_this is unusable in a destructor, so the handler takes the connection alone. An
    // opening or a send in progress holds the client, so neither can be pending here.
    asio::post(strand_, [connection] {
      if (connection->pingTimer) connection->pingTimer->cancel();
      connection->socket->close(PresenceWireFrame::closeGoingAway);
    });
  }
}

bool PresenceHostClient::isConnected() const {
  std::lock_guard lock(mutex_);
  return connected_ && !closed_;
}

void PresenceHostClient::setOnDisconnect(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onDisconnect_ = std::move(handler);
}

void PresenceHostClient::setPingInterval(double seconds) {
  // NaN is handled apart because clamp would pass it through to the duration conversion. 0 becomes
  // 0.05 and 120 becomes 90; pingLater reads the value each time it sets the timer.
  pingInterval_ = std::isnan(seconds) ? 0.05 : std::clamp(seconds, 0.05, 90.0);
}

void PresenceHostClient::setOpeningTimeout(double seconds) {
  openingTimeout_ = std::isnan(seconds) ? 0.05 : std::clamp(seconds, 0.05, openingTimeout);
}

void PresenceHostClient::completeSoon(Completion completion, std::optional<PresenceError> result) {
  // Posting keeps the completion from running inside the caller's own call. It captures no client,
  // so dropping the client does not lose the answer.
  asio::post(strand_, [completion = std::move(completion), result] { completion(result); });
}

void PresenceHostClient::connect(std::vector<PresenceDeviceRegistration> registrations, std::string envelope,
                                 std::uint64_t revision, bool hostOnline, Completion completion) {
  // Both texts and the URL are built before anything is posted, so refused input leaves the
  // current connection as it was.
  auto syncText = PresenceWireFrame::makeSyncDevicesText(registrations);
  if (!syncText) return completeSoon(std::move(completion), syncText.error());
  auto publishText = PresenceWireFrame::makePublishText(envelope, revision, hostOnline);
  if (!publishText) return completeSoon(std::move(completion), publishText.error());
  if (!isLowercaseSHA256Hex(PresenceRoom::tokenText(hostAccessToken_)))
    return completeSoon(std::move(completion), PresenceError::invalidSecret());
  auto url = PresenceWireFrame::presenceWebSocketURL(
      baseURL_, roomID_,
      {{"role", "host"}, {"token", std::string(PresenceRoom::tokenText(hostAccessToken_))}},
      allowLoopbackInsecure_);
  if (!url) return completeSoon(std::move(completion), url.error());

  asio::post(strand_, [self = shared_from_this(), url = std::move(*url), sync = std::move(*syncText),
                       publish = std::move(*publishText), completion = std::move(completion)]() mutable {
    {
      std::lock_guard lock(self->mutex_);
      // close sets closed_ for good; a closed client answers each later connect this way.
      if (self->closed_) return completion(PresenceError::disconnected());
      self->connected_ = false;
    }
    // A newer connection replaces the current one, which goes without a report.
    if (auto previous = std::exchange(self->current_, nullptr)) {
      if (previous->pingTimer) previous->pingTimer->cancel();
      previous->socket->close(PresenceWireFrame::closeNormal);
    }
    auto connection = std::make_shared<Connection>();
    connection->socket = WebSocketConnection::make(self->strand_, self->tls_);
    connection->opening = std::move(completion);
    self->current_ = connection;
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(self->openingTimeout_));
    WebSocketConnection::Options options;
    options.maxMessageBytes = PresenceWireFrame::maxFrameBytes;
    options.connectTimeout = limit;
    // The limit covers the two sends after the upgrade too: a relay that
    // takes the upgrade and then nothing more must not hold the opening.
    connection->openingTimer = std::make_unique<asio::steady_timer>(self->strand_, limit);
    // The wait holds the client alive until the opening ends. Testing opening as well as error
    // matters because an expiry already queued when the timer is cancelled still arrives without
    // an error.
    connection->openingTimer->async_wait([self, connection](auto error) {
      if (error || !connection->opening) return;
      self->failOpening(connection, PresenceError::disconnected());
    });
    connection->socket->connect(
        url, options,
        [self, connection, sync = std::move(sync), publish = std::move(publish)](auto error) mutable {
          // Each of the three stages looks at current_ again, as another connect or a close may
          // have run on the strand in between.
          if (error || self->current_ != connection) {
            return self->failOpening(
                connection, error ? openingFailure(*connection->socket) : PresenceError::disconnected());
          }
          // The record goes out only after this send has ended, so the device list precedes it.
          connection->socket->send(
              std::move(sync), [self, connection, publish = std::move(publish)](auto error) mutable {
                if (error || self->current_ != connection)
                  return self->failOpening(connection, PresenceError::disconnected());
                connection->socket->send(std::move(publish), [self, connection](auto error) {
                  // An empty opening means the timer has already answered the caller.
                  if (error || self->current_ != connection || !connection->opening)
                    return self->failOpening(connection, PresenceError::disconnected());
                  {
                    std::lock_guard lock(self->mutex_);
                    if (self->closed_) return self->failOpening(connection, PresenceError::disconnected());
                    self->connected_ = true;
                  }
                  connection->openingTimer->cancel();
                  self->startLoops(connection);
                  // exchange empties opening before the call, so nothing that happens during or
                  // after it can run the completion a second time.
                  std::exchange(connection->opening, nullptr)(std::nullopt);
                });
              });
        });
  });
}

// Ends an opening that failed or ran out of time; its completion runs once.
void PresenceHostClient::failOpening(const std::shared_ptr<Connection>& connection, PresenceError error) {
  // There is no disconnect report here, because the caller learns of the failure from the
  // completion. That runs last, with the old connection already gone, so it may call connect
  // again.
  if (current_ == connection) tearDown(connection, false);
  if (connection->openingTimer) connection->openingTimer->cancel();
  if (auto completion = std::exchange(connection->opening, nullptr)) completion(error);
}

void PresenceHostClient::syncDevices(std::vector<PresenceDeviceRegistration> registrations,
                                     Completion completion) {
  auto text = PresenceWireFrame::makeSyncDevicesText(registrations);
  if (!text) return completeSoon(std::move(completion), text.error());
  send(std::move(*text), std::move(completion));
}

void PresenceHostClient::publish(std::string envelope, std::uint64_t revision, bool hostOnline,
                                 Completion completion) {
  auto text = PresenceWireFrame::makePublishText(envelope, revision, hostOnline);
  if (!text) return completeSoon(std::move(completion), text.error());
  send(std::move(*text), std::move(completion));
}

void PresenceHostClient::send(std::string text, Completion completion) {
  asio::post(strand_, [self = shared_from_this(), text = std::move(text),
                       completion = std::move(completion)]() mutable {
    auto connection = self->current_;
    // isConnected is false until the opening has succeeded, so a sync or publish issued during it
    // fails instead of overtaking the first two sends.
    if (!connection || !self->isConnected()) return completion(PresenceError::disconnected());
    connection->socket->send(std::move(text), [self, connection, completion](auto error) {
      if (!error) return completion(std::nullopt);
      // On a failed send the disconnect handler runs before this completion.
      self->tearDown(connection, true);
      completion(PresenceError::disconnected());
    });
  });
}

void PresenceHostClient::startLoops(const std::shared_ptr<Connection>& connection) {
  // The ping timer exists only from here on, hence the null checks wherever it is cancelled.
  connection->pingTimer = std::make_unique<asio::steady_timer>(strand_);
  receiveNext(connection);
  pingLater(connection);
}

// Whatever the relay sends is read only to notice the end of the connection.
void PresenceHostClient::receiveNext(const std::shared_ptr<Connection>& connection) {
  // Both loops hold the client weakly; a strong reference would be renewed at each turn and the
  // destructor would not run while the connection lasted.
  std::weak_ptr<PresenceHostClient> weak = weak_from_this();
  connection->socket->receive([weak, connection](auto error, WebSocketConnection::Message) {
    auto self = weak.lock();
    if (!self) return;
    if (error) return self->tearDown(connection, true);
    // The next receive starts only from the previous one's handler, so the loop has one
    // outstanding at a time.
    self->receiveNext(connection);
  });
}

void PresenceHostClient::pingLater(const std::shared_ptr<Connection>& connection) {
  std::weak_ptr<PresenceHostClient> weak = weak_from_this();
  connection->pingTimer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(pingInterval_)));
  connection->pingTimer->async_wait([weak, connection](auto error) {
    auto self = weak.lock();
    if (!self || error || self->current_ != connection) return;
    connection->socket->ping([weak, connection](auto error) {
      auto self = weak.lock();
      if (!self || self->current_ != connection) return;
      if (error) return self->tearDown(connection, true);
      // The wait is set again only after the ping has ended, so pings do not overlap and the
      // interval counts from the end of the last one.
      self->pingLater(connection);
    });
  });
}

void PresenceHostClient::tearDown(const std::shared_ptr<Connection>& connection, bool notify) {
  // A broken connection can fail in the receive loop, the ping and a send alike; the first to
  // arrive clears current_ and the others stop here, so the loss is reported once.
  if (current_ != connection) return;
  current_.reset();
  std::function<void()> report;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock but called after its release, because it may call
    // isConnected or setOnDisconnect, which take the same mutex.
    if (notify && connected_ && !closed_) report = onDisconnect_;
    connected_ = false;
  }
  if (connection->pingTimer) connection->pingTimer->cancel();
  connection->socket->close(PresenceWireFrame::closeGoingAway);
  if (report) report();
}

void PresenceHostClient::close() {
  {
    std::lock_guard lock(mutex_);
    // The flags change at once on the caller's thread, so isConnected is false as soon as close
    // returns, while the socket is closed later on the strand.
    closed_ = true;
    connected_ = false;
  }
  asio::post(strand_, [self = shared_from_this()] {
    // Emptying current_ first makes later callbacks of this connection return early, so a
    // deliberate close is not reported as a disconnect.
    if (auto connection = std::exchange(self->current_, nullptr)) {
      if (connection->pingTimer) connection->pingTimer->cancel();
      connection->socket->close(PresenceWireFrame::closeGoingAway);
    }
  });
}

}  // namespace kestrune::core
