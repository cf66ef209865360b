/*
 * Runs one WebSocket client connection as a chain of asynchronous steps: name lookup, TCP, TLS for
 * "wss", then the upgrade. WebSocketConnection parses the URL and picks a SessionOf for the plain
 * or the TLS stream, then forwards each call to it through the Session interface. The session's
 * state decides what each call may do, and handlers check it again because a timeout or close can
 * come between steps. No locks guard this state, so it depends on the serial executor. Handlers of
 * running operations hold a strong reference, which keeps the session and its buffers alive until
 * they finish.
 */
#include "core/signaling/WebSocketConnection.hpp"

#include <deque>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kestrune::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

std::shared_ptr<asio::ssl::context> WebSocketConnection::makeClientTlsContext(
    const std::optional<std::string>& caFile) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  context->set_verify_mode(asio::ssl::verify_peer);
  // The two sources are alternatives: with a file, the system's roots are not loaded. Both calls
  // are the throwing overloads, so a file that cannot be loaded ends in an exception instead of a
  // context without trust.
  if (caFile) {
    context->load_verify_file(*caFile);
  } else {
    context->set_default_verify_paths();
  }
  return context;
}

// The operations common to both stream kinds; the connection owns one.
class WebSocketConnection::Session {
 public:
  virtual ~Session() = default;
  virtual void connect(const std::string& host, const std::string& port, const std::string& target,
                       const Options& options, Completion completion) = 0;
  virtual void send(std::string data, Completion completion, bool binary) = 0;
  virtual void receive(ReceiveCompletion completion) = 0;
  virtual void ping(Completion completion) = 0;
  virtual void close(std::uint16_t code) = 0;
  virtual bool isOpen() const = 0;
  virtual unsigned upgradeStatus() const = 0;
  virtual std::uint16_t peerCloseCode() const = 0;
};

template <class Stream>
class WebSocketConnection::SessionOf final : public Session,
                                             public std::enable_shared_from_this<SessionOf<Stream>> {
 public:
  // Selects the TLS or the plain branch at compile time, since only the TLS stream has the
  // handshake layer that afterTcp uses.
  static constexpr bool secure = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

  SessionOf(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls)
      : executor_(executor), tls_(std::move(tls)), resolver_(executor), closeTimer_(executor) {
    // The TLS branch dereferences tls_, so it must not be null; WebSocketConnection::connect
    // rejects "wss" without a context before it creates a session.
    if constexpr (secure) {
      stream_ = std::make_unique<Stream>(executor, *tls_);
    } else {
      stream_ = std::make_unique<Stream>(executor);
    }
  }

  void connect(const std::string& host, const std::string& port, const std::string& target,
               const Options& options, Completion completion) override {
    options_ = options;
    host_ = host;
    target_ = target;
    // An IPv6 address needs brackets here so that its colons are not mistaken for the port
    // separator, and a scheme's default port is left out. Host ::1 with port 8443 gives
    // "[::1]:8443"; a named host on 443 over TLS gives just the name.
    hostHeader_ = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!((secure && port == "443") || (!secure && port == "80"))) hostHeader_ += ":" + port;
    connectCompletion_ = std::move(completion);
    state_ = State::connecting;
    // One deadline for every step up to the upgrade.
    closeTimer_.expires_after(options_.connectTimeout);
    // The weak reference keeps this wait from extending the session's life. The state is checked
    // as well, because a timer that has already fired can no longer be cancelled and its handler
    // may run after the upgrade.
    closeTimer_.async_wait([weak = this->weak_from_this()](error_code error) {
      auto self = weak.lock();
      if (!error && self && self->state_ == State::connecting) self->failConnect(asio::error::timed_out);
    });
    auto self = this->shared_from_this();
    resolver_.async_resolve(
        host, port, [self](error_code error, asio::ip::tcp::resolver::results_type results) {
          // A timeout or close may have ended the attempt while this result was queued. Going on
          // would start new work on a socket that was already dropped.
          if (self->state_ != State::connecting) return;
          if (error) return self->failConnect(error);
          beast::get_lowest_layer(*self->stream_)
              .async_connect(results, [self](error_code error, const asio::ip::tcp::endpoint&) {
                if (self->state_ != State::connecting) return;
                if (error) return self->failConnect(error);
                self->afterTcp();
              });
        });
  }

  void send(std::string data, Completion completion, bool binary) override {
    // The refusal is posted rather than called directly, so a completion never runs inside the
    // caller's own send.
    if (state_ != State::open) {
      return post([completion = std::move(completion)] { completion(websocket::error::closed); });
    }
    writes_.push_back({std::move(data), std::move(completion), binary});
    // The write in progress stays at the front of the queue until it finishes. A size of 1
    // therefore means that nothing was running, while a larger size means writeNext will reach
    // this message later.
    if (writes_.size() == 1) writeNext();
  }

  void receive(ReceiveCompletion completion) override {
    if (state_ != State::open || reading_) {
      // A second receive fails with in_progress and leaves the running one alone; outside the open
      // state the error is closed.
      const error_code error = reading_ ? asio::error::in_progress : error_code(websocket::error::closed);
      return post([completion = std::move(completion), error] { completion(error, {}); });
    }
    reading_ = true;
    readBuffer_.clear();
    auto self = this->shared_from_this();
    stream_->async_read(
        readBuffer_, [self, completion = std::move(completion)](error_code error, std::size_t) {
          // Cleared before the completion runs, so the completion can call receive again straight
          // away.
          self->reading_ = false;
          if (error) {
            // Pongs are noticed only while a read runs, so after a failed read the waiting pings
            // could not complete.
            self->failPings(error);
            // Only an open session moves to closed here. During a close the state stays closing,
            // and the close handler finishes the change.
            if (self->state_ == State::open) self->state_ = State::closed;
            return completion(error, {});
          }
          // The text is copied out of the buffer, so the message stays intact when the buffer is
          // cleared and used for the next read.
          Message message{self->stream_->got_binary(), beast::buffers_to_string(self->readBuffer_.data())};
          self->readBuffer_.clear();
          completion({}, std::move(message));
        });
  }

  void ping(Completion completion) override {
    if (state_ != State::open) {
      return post([completion = std::move(completion)] { completion(websocket::error::closed); });
    }
    // Queued before the ping is sent, so the completion is already in place when the pong arrives.
    // A successful send completes nothing; only the control callback does that.
    pings_.push_back(std::move(completion));
    auto self = this->shared_from_this();
    stream_->async_ping({}, [self](error_code error) {
      if (error) self->failPings(error);
    });
  }

  void close(std::uint16_t code) override {
    if (state_ == State::closing || state_ == State::closed) {
      // A failed read marks the session closed but leaves the socket in place, so a later close
      // still has to drop it.
      if (state_ == State::closed) dropSocket();
      return;
    }
    if (state_ != State::open) {
      // Before the upgrade there is no WebSocket to close: drop what exists.
      failConnect(asio::error::operation_aborted);
      return;
    }
    // Set before anything else, so that further sends, receives and pings are refused and a second
    // close returns early.
    state_ = State::closing;
    failPings(websocket::error::closed);
    closeTimer_.expires_after(options_.closeTimeout);
    auto self = this->shared_from_this();
    // If the server does not answer in time, dropping the socket makes the pending async_close
    // fail, and its handler then sets the closed state.
    closeTimer_.async_wait([self](error_code error) {
      if (!error) self->dropSocket();
    });
    stream_->async_close(websocket::close_reason(code), [self](error_code) {
      self->state_ = State::closed;
      self->closeTimer_.cancel();
      self->dropSocket();
    });
  }

  bool isOpen() const override { return state_ == State::open; }
  unsigned upgradeStatus() const override { return upgradeResponse_.result_int(); }
  std::uint16_t peerCloseCode() const override { return stream_ ? stream_->reason().code : 0; }

 private:
  // A normal run goes through these in order. A failed connect goes from connecting to closed, and
  // a failed read from open to closed. Nothing leaves closed.
  enum class State { idle, connecting, open, closing, closed };

  struct Write {
    std::string data;
    Completion completion;
    bool binary = false;
  };

  template <class F>
  void post(F&& f) {
    asio::post(executor_, std::forward<F>(f));
  }

  void afterTcp() {
    if constexpr (secure) {
      auto& tlsStream = stream_->next_layer();
      error_code notAnAddress;
      (void)asio::ip::make_address(host_, notAnAddress);
      // Server name indication takes names only, never address literals.
      if (notAnAddress && !SSL_set_tlsext_host_name(tlsStream.native_handle(), host_.c_str())) {
        // Takes the reason from OpenSSL's error queue, as the call itself reports only success or
        // failure.
        return failConnect(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      // Must be set before the handshake, which is when the certificate is checked. The name
      // compared is host_, without port or brackets.
      tlsStream.set_verify_mode(asio::ssl::verify_peer);
      tlsStream.set_verify_callback(asio::ssl::host_name_verification(host_));
      auto self = this->shared_from_this();
      tlsStream.async_handshake(asio::ssl::stream_base::client, [self](error_code error) {
        if (self->state_ != State::connecting) return;
        if (error) return self->failConnect(error);
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.closeTimeout;
    // With no idle limit and no automatic pings, the stream does not end a quiet connection by
    // itself; noticing a dead peer is left to the owner's ping calls.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream_->set_option(timeouts);
    stream_->read_message_max(options_.maxMessageBytes);
    // Each message leaves as one frame instead of being split to fit the write buffer.
    stream_->auto_fragment(false);
    // The stream stores this callback and the session owns the stream, so a strong reference would
    // form a cycle and neither would be freed.
    std::weak_ptr<SessionOf> weak = this->weak_from_this();
    stream_->control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      // Pongs are matched to pings by order, not by content: each one completes the oldest waiting
      // ping. The entry is removed first, so a completion that pings again finds a consistent
      // queue.
      if (self && kind == websocket::frame_type::pong && !self->pings_.empty()) {
        auto completion = std::move(self->pings_.front());
        self->pings_.pop_front();
        completion({});
      }
    });
    auto self = this->shared_from_this();
    stream_->async_handshake(upgradeResponse_, hostHeader_, target_, [self](error_code error) {
      if (self->state_ != State::connecting) return;
      if (error) return self->failConnect(error);
      // Ends the connect deadline and frees the timer, which close later uses for its own limit.
      self->closeTimer_.cancel();
      self->state_ = State::open;
      // Moved out and called last: the state is already open, so the completion may send, receive
      // or close at once.
      auto completion = std::move(self->connectCompletion_);
      completion({});
    });
  }

  void failConnect(error_code error) {
    // This check makes the completion run once. The deadline, a failed step and close can all
    // arrive here, but only the first finds the state still connecting.
    if (state_ != State::connecting) return;
    state_ = State::closed;
    closeTimer_.cancel();
    resolver_.cancel();
    dropSocket();
    auto completion = std::move(connectCompletion_);
    // Posted because close can lead here, and the completion must not run inside that call.
    if (completion) post([completion = std::move(completion), error] { completion(error); });
  }

  void writeNext() {
    auto self = this->shared_from_this();
    stream_->binary(writes_.front().binary);
    // The buffer refers to the string inside the queue without copying it. Adding to the end of a
    // deque does not move existing elements, so later sends leave this data in place.
    stream_->async_write(asio::buffer(writes_.front().data), [self](error_code error, std::size_t) {
      Write done = std::move(self->writes_.front());
      self->writes_.pop_front();
      if (error) {
        // The stream is broken: every queued write fails with the same error.
        auto rest = std::move(self->writes_);
        done.completion(error);
        for (auto& write : rest) write.completion(error);
        return;
      }
      // The next write starts before the completion runs: a completion that
      // sends again only queues behind it, so two writes never overlap.
      if (!self->writes_.empty()) self->writeNext();
      done.completion({});
    });
  }

  void failPings(error_code error) {
    // The list is emptied before any completion runs, so a ping is failed only once even if
    // several errors follow one another.
    auto pending = std::move(pings_);
    pings_.clear();
    for (auto& completion : pending) post([completion = std::move(completion), error] { completion(error); });
  }

  void dropSocket() {
    error_code ignored;
    // Errors are ignored because the socket may be unconnected or already closed, which also makes
    // repeated calls harmless. Operations still pending on it finish with an error.
    beast::get_lowest_layer(*stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

  asio::any_io_executor executor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<Stream> stream_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer closeTimer_;
  Options options_;
  std::string host_;
  std::string hostHeader_;
  websocket::response_type upgradeResponse_;
  std::string target_;
  State state_ = State::idle;
  Completion connectCompletion_;
  // The front entry is the write in progress; the others wait in sending order.
  std::deque<Write> writes_;
  // Completions of pings still waiting for a pong, oldest first.
  std::deque<Completion> pings_;
  beast::flat_buffer readBuffer_;
  bool reading_ = false;
};

std::shared_ptr<WebSocketConnection> WebSocketConnection::make(asio::any_io_executor serialExecutor,
                                                               std::shared_ptr<asio::ssl::context> tls) {
  // The constructor is private, which std::make_shared cannot reach, so the object is created with
  // new here.
  return std::shared_ptr<WebSocketConnection>(
      new WebSocketConnection(std::move(serialExecutor), std::move(tls)));
}

WebSocketConnection::WebSocketConnection(asio::any_io_executor executor,
                                         std::shared_ptr<asio::ssl::context> tls)
    : executor_(std::move(executor)), tls_(std::move(tls)) {}

WebSocketConnection::~WebSocketConnection() {
  // Dropping the last reference drops the socket without a close handshake;
  // owners that want one call close() first.
}

void WebSocketConnection::connect(boost::urls::url_view url, Options options, Completion completion) {
  const std::string scheme(url.scheme());
  const bool secure = scheme == "wss";
  // session_ is never reset, so an object serves one connect attempt: a second call fails even
  // after the first has failed or closed. A retry needs a new object.
  if ((!secure && scheme != "ws") || session_ || url.encoded_host().empty() || (secure && !tls_)) {
    asio::post(executor_,
               [completion = std::move(completion)] { completion(asio::error::invalid_argument); });
    return;
  }
  std::string host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.encoded_host_address())
                                                                     : std::string(url.encoded_host());
  // Name lookup and the certificate check need the bare address, so any brackets left are removed;
  // SessionOf adds them back for the Host header.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80");
  std::string target(url.encoded_path());
  // An HTTP request target cannot be empty. A URL with no path and the query a=1 gives "/?a=1"; a
  // fragment is not sent.
  if (target.empty()) target = "/";
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  if (secure) {
    session_ =
        std::make_shared<SessionOf<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(executor_, tls_);
  } else {
    session_ = std::make_shared<SessionOf<websocket::stream<beast::tcp_stream>>>(executor_, tls_);
  }
  session_->connect(host, port, target, options, std::move(completion));
}

void WebSocketConnection::send(std::string data, Completion completion, bool binary) {
  // Before connect there is no session, so the failure is posted from here with the same error a
  // session that is not open would give.
  if (!session_) {
    asio::post(executor_, [completion = std::move(completion)] { completion(websocket::error::closed); });
    return;
  }
  session_->send(std::move(data), std::move(completion), binary);
}

void WebSocketConnection::receive(ReceiveCompletion completion) {
  if (!session_) {
    asio::post(executor_, [completion = std::move(completion)] { completion(websocket::error::closed, {}); });
    return;
  }
  session_->receive(std::move(completion));
}

void WebSocketConnection::ping(Completion completion) {
  if (!session_) {
    asio::post(executor_, [completion = std::move(completion)] { completion(websocket::error::closed); });
    return;
  }
  session_->ping(std::move(completion));
}

void WebSocketConnection::close(std::uint16_t code) {
  if (session_) session_->close(code);
}

bool WebSocketConnection::isOpen() const {
  return session_ && session_->isOpen();
}

unsigned WebSocketConnection::upgradeStatus() const {
  return session_ ? session_->upgradeStatus() : 0;
}

std::uint16_t WebSocketConnection::peerCloseCode() const {
  return session_ ? session_->peerCloseCode() : 0;
}

}  // namespace kestrune::core
