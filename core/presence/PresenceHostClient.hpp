#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/presence/PresenceDeviceRegistration.hpp"
#include "core/presence/PresenceError.hpp"

namespace kestrune::core {

class WebSocketConnection;

// The host's end of the presence relay: one WebSocket in the host's room over
// which it registers the devices' token hashes ("sync_devices") and posts its
// sealed record ("publish"). It reads only to notice the end of the
// connection, pings to keep it alive, and reports an established connection's
// loss once through onDisconnect. Closes with 1000 when a newer connection
// replaces it and 1001 otherwise.
//
// Runs on a strand of the given io_context; completions and onDisconnect run
// there. Every call may come from any thread.
class PresenceHostClient : public std::enable_shared_from_this<PresenceHostClient> {
 public:
  // Nothing on success.
  using Completion = std::function<void(std::optional<PresenceError>)>;

  static constexpr double defaultPingInterval = 45;
  static constexpr double openingTimeout = 15;

  static Expected<std::shared_ptr<PresenceHostClient>, PresenceError> make(
      boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls, std::string baseURL,
      ByteView hostMasterSecret, const Uuid& hostID, bool allowLoopbackInsecure);
  ~PresenceHostClient();

  const std::string& baseURL() const { return baseURL_; }
  const std::string& roomID() const { return roomID_; }
  const Bytes& clientPresenceSecret() const { return clientPresenceSecret_.bytes(); }
  bool isConnected() const;
  void setOnDisconnect(std::function<void()> handler);
  // Clamped to 0.05 … 90 s; for tests, before connect.
  void setPingInterval(double seconds);
  // Shortens the opening limit (0.05 … 15 s); for tests, before connect.
  void setOpeningTimeout(double seconds);

  void connect(std::vector<PresenceDeviceRegistration> registrations, std::string envelope,
               std::uint64_t revision, bool hostOnline, Completion completion);
  void syncDevices(std::vector<PresenceDeviceRegistration> registrations, Completion completion);
  void publish(std::string envelope, std::uint64_t revision, bool hostOnline, Completion completion);
  // For good: later calls fail with disconnected and nothing is reported any more.
  void close();

 private:
  struct Connection;

  PresenceHostClient(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
                     std::string baseURL, SecretBytes token, SecretBytes clientSecret, std::string roomID,
                     bool allowLoopbackInsecure);

  void send(std::string text, Completion completion);
  void startLoops(const std::shared_ptr<Connection>& connection);
  void receiveNext(const std::shared_ptr<Connection>& connection);
  void pingLater(const std::shared_ptr<Connection>& connection);
  void tearDown(const std::shared_ptr<Connection>& connection, bool notify);
  void failOpening(const std::shared_ptr<Connection>& connection, PresenceError error);
  void completeSoon(Completion completion, std::optional<PresenceError> result);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::string baseURL_;
  SecretBytes hostAccessToken_;
  SecretBytes clientPresenceSecret_;
  std::string roomID_;
  bool allowLoopbackInsecure_;
  double pingInterval_ = defaultPingInterval;
  double openingTimeout_ = openingTimeout;

  mutable std::mutex mutex_;  // guards the three below
  bool connected_ = false;
  bool closed_ = false;
  std::function<void()> onDisconnect_;

  // Strand only.
  std::shared_ptr<Connection> current_;
};

}  // namespace kestrune::core
