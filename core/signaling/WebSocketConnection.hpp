#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url_view.hpp>

namespace kestrune::core {

// One WebSocket client connection, over TLS ("wss") or, for a loopback test
// relay only, plain TCP ("ws"). TLS always verifies the server's chain against
// the given context's trust and the certificate's name against the URL's host;
// there is no switch to turn either off. Messages are bounded: one larger than
// maxMessageBytes fails the receive (and the connection, with close code 1009).
//
// Every call and every completion runs on the executor given at creation,
// which must be serial (a strand, or an io_context run by one thread); callers
// on other threads post there first. Each completion runs exactly once.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  struct Options {
    std::size_t maxMessageBytes = 2048;
    // Name lookup, TCP, TLS and the upgrade together.
    std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(60);
    // How long a close waits for the server's answering close frame.
    std::chrono::steady_clock::duration closeTimeout = std::chrono::seconds(3);
  };

  struct Message {
    bool binary = false;
    std::string data;
  };

  using Completion = std::function<void(boost::system::error_code)>;
  using ReceiveCompletion = std::function<void(boost::system::error_code, Message)>;

  // The client context every connection of this library uses: TLS 1.2 or
  // later, peer verification on, trusting the system's roots, or only the
  // certificates of `caFile` when one is given (a test relay's own CA).
  static std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext(
      const std::optional<std::string>& caFile = std::nullopt);

  static std::shared_ptr<WebSocketConnection> make(boost::asio::any_io_executor serialExecutor,
                                                   std::shared_ptr<boost::asio::ssl::context> tls);
  ~WebSocketConnection();

  // url: scheme "wss" or "ws", host, optional port, path and query.
  void connect(boost::urls::url_view url, Options options, Completion completion);
  // Sends one message, text unless `binary`; sends queue up and leave in order.
  void send(std::string data, Completion completion, bool binary = false);
  // The next data message. One receive at a time; pongs are seen while one is pending.
  void receive(ReceiveCompletion completion);
  // Sends a ping; completes when its pong arrives, or with the connection's failure.
  void ping(Completion completion);
  // Sends a close frame with `code`, waits (bounded) for the answer, and
  // drops the connection; pending operations fail. Idempotent; before the
  // upgrade it just drops the connection.
  void close(std::uint16_t code);

  bool isOpen() const;
  // The HTTP status the server answered the upgrade with (101 when it was
  // accepted, 401 or 403 when it refused the credentials); 0 before an answer.
  unsigned upgradeStatus() const;
  // The code of the server's close frame; 0 when none arrived.
  std::uint16_t peerCloseCode() const;

 private:
  class Session;
  template <class Stream>
  class SessionOf;

  WebSocketConnection(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<Session> session_;
};

}  // namespace kestrune::core
