/*
 * Asks a service over HTTP whether it is up and measures how long the answer took. check() creates
 * a Session, whose steps follow each other on one strand: parse, resolve, connect, a TLS handshake
 * for https, write, read the header, read the body. The handlers keep the session alive, and
 * failures, the deadline and cancellation all meet in finish(), which closes the connection. The
 * result reaches the caller through the main queue's gate. The object keeps its session, so it
 * serves one check and a second call does nothing.
 */
#include "core/reachability/BeastSignalingHealthCheck.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/reachability/ExternalReachabilityProbe.hpp"
#include "core/runtime/MainQueueGate.hpp"

namespace kestrune::core {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One request on one connection, on a strand of the io_context. It ends once:
// with the answer, at the deadline, or when cancelled (then silently).
class BeastSignalingHealthCheck::Session : public std::enable_shared_from_this<Session> {
 public:
  using Completion = std::function<void(std::optional<long long>)>;

  Session(asio::io_context& io, std::shared_ptr<asio::ssl::context> trust,
          std::shared_ptr<MainQueueGate> gate, Completion completion)
      : strand_(asio::make_strand(io)),
        resolver_(strand_),
        socket_(strand_),
        timer_(strand_),
        trust_(std::move(trust)),
        gate_(std::move(gate)),
        completion_(std::move(completion)) {}

  void start(const std::string& url, double timeout) {
    // Posting puts even the first step on the strand, so begin() cannot overlap with the finish()
    // that cancel() posts, and the strand-only fields need no lock.
    asio::post(strand_, [self = shared_from_this(), url, timeout] { self->begin(url, timeout); });
  }

  void cancel() {
    // Set at once, ahead of the posted finish(), so a result already waiting on the main queue is
    // dropped too.
    cancelled_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->finish(std::nullopt); });
  }

 private:
  void begin(const std::string& text, double timeout) {
    if (done_) return;
    started_ = std::chrono::steady_clock::now();
    // One deadline covers name lookup, connection, handshake and reading together; a time-out of 0
    // is due at once. When finish() cancels the timer, the handler gets an error and does nothing.
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout)));
    timer_.async_wait([self = shared_from_this()](error_code error) {
      if (!error) self->finish(std::nullopt);
    });
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return finish(std::nullopt);
    const std::string scheme(parsed->scheme());
    if (scheme != "https" && scheme != "http") return finish(std::nullopt);
    secure_ = scheme == "https";
    // An IPv6 host loses its brackets here, because the resolver and the certificate check want
    // the bare address. hostHeader_ below keeps the brackets and the port, as the Host field needs
    // them.
    host_ = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                : std::string(parsed->host());
    port_ = parsed->has_port() ? std::string(parsed->port()) : (secure_ ? "443" : "80");
    target_ = std::string(parsed->encoded_path());
    if (target_.empty()) target_ = "/";
    hostHeader_ = std::string(parsed->encoded_host_and_port());
    resolver_.async_resolve(host_, port_,
                            [self = shared_from_this()](error_code error, tcp::resolver::results_type found) {
                              if (error || self->done_) return self->finish(std::nullopt);
                              self->connect(found);
                            });
  }

  void connect(const tcp::resolver::results_type& found) {
    asio::async_connect(socket_, found, [self = shared_from_this()](error_code error, const tcp::endpoint&) {
      // The handler may already have been queued when the deadline closed the socket, so done_ is
      // checked even without an error.
      if (error || self->done_) return self->finish(std::nullopt);
      if (!self->secure_) return self->send(self->socket_);
      self->handshake();
    });
  }

  void handshake() {
    // From here the TLS stream owns the socket and socket_ is moved from, which is why finish()
    // closes through tls_ when it is set.
    tls_.emplace(std::move(socket_), *trust_);
    error_code notAnAddress;
    (void)asio::ip::make_address(host_, notAnAddress);
    // Server name indication takes names only, never address literals.
    if (notAnAddress && !SSL_set_tlsext_host_name(tls_->native_handle(), host_.c_str()))
      return finish(std::nullopt);
    // Both settings must precede the handshake: the peer's chain is checked against trust_, and
    // its certificate must name host_.
    tls_->set_verify_mode(asio::ssl::verify_peer);
    tls_->set_verify_callback(asio::ssl::host_name_verification(host_));
    tls_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](error_code error) {
      if (error || self->done_) return self->finish(std::nullopt);
      self->send(*self->tls_);
    });
  }

  // A template, as the plain and the TLS stream are different types. The stream is a member of the
  // session, so the reference captured beside self stays good across the asynchronous steps.
  template <class Stream>
  void send(Stream& stream) {
    request_.method(http::verb::get);
    request_.target(target_);
    request_.version(11);
    request_.set(http::field::host, hostHeader_);
    request_.set(http::field::accept, "application/json");
    // Straight from the server: no cache on the way may answer for it.
    request_.set(http::field::cache_control, "no-cache");
    request_.set(http::field::pragma, "no-cache");
    request_.set(http::field::connection, "close");
    http::async_write(stream, request_, [self = shared_from_this(), &stream](error_code error, std::size_t) {
      if (error || self->done_) return self->finish(std::nullopt);
      self->readHeader(stream);
    });
  }

  template <class Stream>
  void readHeader(Stream& stream) {
    // The parser enforces the limit while the body arrives, which also covers a chunked body that
    // announces no length.
    parser_.body_limit(maximumBodyBytes);
    parser_.header_limit(16 * 1024);
    // The header is read alone first, so a refused status or an announced length over 4,096 ends
    // the session before the body is read.
    http::async_read_header(stream, buffer_, parser_,
                            [self = shared_from_this(), &stream](error_code error, std::size_t) {
                              if (error || self->done_) return self->finish(std::nullopt);
                              const auto& header = self->parser_.get();
                              // Anything but 200 (a redirect included: it is not followed) is an answer of
                              // no.
                              if (header.result_int() != 200) return self->finish(std::nullopt);
                              const auto length = self->parser_.content_length();
                              if (length && *length > maximumBodyBytes) return self->finish(std::nullopt);
                              self->readBody(stream);
                            });
  }

  template <class Stream>
  void readBody(Stream& stream) {
    http::async_read(stream, buffer_, parser_, [self = shared_from_this()](error_code error, std::size_t) {
      if (error || self->done_) return self->finish(std::nullopt);
      const auto& response = self->parser_.get();
      std::optional<std::uint64_t> announced;
      if (const auto length = self->parser_.content_length()) announced = *length;
      if (!acceptsResponse(response.result_int(), announced, response.body()))
        return self->finish(std::nullopt);
      // started_ was taken before the name lookup, so that time is included; 0.0426 s is reported
      // as 43.
      const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - self->started_);
      self->finish(ExternalReachabilityProbe::roundTripMillis(elapsed.count()));
    });
  }

  // Must run on the strand. The first call wins; later ones, such as those from handlers aborted
  // by the closing below, find done_ set and return. An empty result stands for every kind of
  // failure, without telling them apart.
  void finish(std::optional<long long> result) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    resolver_.cancel();
    error_code ignored;
    if (tls_) {
      tls_->lowest_layer().close(ignored);
    } else {
      socket_.close(ignored);
    }
    auto completion = std::move(completion_);
    if (cancelled_ || !completion) return;
    // The captured self keeps cancelled_ readable until the task has run, and the second check
    // catches a cancel() made after the post.
    gate_->post([completion = std::move(completion), result, self = shared_from_this()] {
      if (!self->cancelled_) completion(result);
    });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  asio::steady_timer timer_;
  std::shared_ptr<asio::ssl::context> trust_;
  std::shared_ptr<MainQueueGate> gate_;
  Completion completion_;
  std::atomic<bool> cancelled_{false};

  // Strand only.
  bool done_ = false;
  bool secure_ = true;
  std::string host_, port_, target_, hostHeader_;
  std::chrono::steady_clock::time_point started_{};
  http::request<http::empty_body> request_;
  http::response_parser<http::string_body> parser_;
  boost::beast::flat_buffer buffer_;
};

BeastSignalingHealthCheck::BeastSignalingHealthCheck(MainQueue& mainQueue, asio::io_context& io,
                                                     std::shared_ptr<asio::ssl::context> trust)
    : main_(mainQueue), io_(io), trust_(std::move(trust)) {}

BeastSignalingHealthCheck::~BeastSignalingHealthCheck() {
  cancel();
}

void BeastSignalingHealthCheck::check(std::string url, double timeout,
                                      std::function<void(std::optional<long long>)> completion) {
  if (session_) return;
  session_ = std::make_shared<Session>(io_, trust_, main_.gate(), std::move(completion));
  // A negative, zero, infinite or NaN time-out becomes 0, so the deadline ends the check almost at
  // once with no result.
  session_->start(url, std::isfinite(timeout) && timeout > 0 ? timeout : 0.0);
}

void BeastSignalingHealthCheck::cancel() {
  if (session_) session_->cancel();
}

bool BeastSignalingHealthCheck::acceptsResponse(unsigned status, std::optional<std::uint64_t> announcedLength,
                                                const std::string& body) {
  if (status != 200) return false;
  if (announcedLength && *announcedLength > maximumBodyBytes) return false;
  if (body.size() > maximumBodyBytes) return false;
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  const auto ok = json.find("ok");
  // is_boolean() comes first, as get() throws on another type: {"ok": 1} is refused, while further
  // keys beside a true ok do no harm.
  return ok != json.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace kestrune::core
