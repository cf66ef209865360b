#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/presence/PresenceClientEvent.hpp"
#include "core/presence/PresenceError.hpp"

namespace kestrune::core {

class WebSocketConnection;

// The device's end of the presence relay: a WebSocket in the host's room as a
// registered client; opens each forwarded record with the device's own secret
// and reports snapshots, the host going offline, the end of the connection,
// or the device's access revoked (close code 4003). Frames that fail a check
// are dropped and the connection stays up.
//
// Runs on a strand of the given io_context; the handler runs there.
class PresenceSubscriberClient : public std::enable_shared_from_this<PresenceSubscriberClient> {
 public:
  using Handler = std::function<void(PresenceClientEvent)>;
  using WallClock = std::function<double()>;

  static constexpr double defaultPingInterval = 45;
  static constexpr double maxSnapshotAge = 86'400;

  static Expected<std::shared_ptr<PresenceSubscriberClient>, PresenceError> make(
      boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls, std::string baseURL,
      ByteView presenceSecret, const Uuid& credentialID, ByteView deviceSecret, bool allowLoopbackInsecure,
      WallClock wallClock = {});
  ~PresenceSubscriberClient();

  const std::string& baseURL() const { return baseURL_; }
  const std::string& roomID() const { return roomID_; }
  const std::string& deviceTag() const { return deviceTag_; }

  // Opens a connection whose events go to `handler`, replacing any earlier one
  // (closed with 1000; its handler hears nothing more).
  void events(Handler handler);
  // For good.
  void close();

  // One received text turned into an event, or nothing when it fails a check.
  static std::optional<PresenceClientEvent> parseServerFrame(std::string_view text, const Uuid& credentialID,
                                                             ByteView deviceSecret, std::string_view roomID,
                                                             double now);

 private:
  struct Connection;

  PresenceSubscriberClient(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls);

  void receiveNext(const std::shared_ptr<Connection>& connection);
  void pingLater(const std::shared_ptr<Connection>& connection);
  void finish(const std::shared_ptr<Connection>& connection, std::optional<PresenceClientEvent> last);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::string baseURL_;
  std::string roomID_;
  std::string deviceTag_;
  Uuid credentialID_;
  SecretBytes deviceSecret_;
  SecretBytes clientAccessToken_;
  bool allowLoopbackInsecure_ = false;
  WallClock wallClock_;
  double pingInterval_ = defaultPingInterval;

  std::mutex mutex_;
  bool closed_ = false;
  // Strand only.
  std::shared_ptr<Connection> current_;
};

}  // namespace kestrune::core
