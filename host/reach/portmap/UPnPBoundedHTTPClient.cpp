/*
 * Sends one HTTP/1.1 request to a router over its own TCP connection and delivers one result
 * through the main queue. perform builds an Exchange, whose start fills in the request and whose
 * callbacks then run connect, write, header and body in turn on a strand. Success, refusal,
 * failure and cancellation all meet in finish, which lets only the first result through. Each
 * pending callback holds a shared pointer to the Exchange, so it lives until its last operation
 * ends.
 */
#include "host/reach/portmap/UPnPBoundedHTTPClient.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kestrune {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// One request: its socket, its parser and the one-time delivery of its result.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // The limit must already be positive, since the cast would turn a negative one into a huge
  // limit; perform clamps it first.
  Exchange(asio::io_context& io, core::MainQueue& mainQueue, std::int64_t limit,
           UPnPHTTPCompletion completion)
      : strand_(asio::make_strand(io)),
        stream_(strand_),
        mainQueue_(mainQueue),
        limit_(static_cast<std::uint64_t>(limit)),
        completion_(std::move(completion)) {}

  void start(const UPnPHTTPRequest& request, double timeoutSeconds) {
    request_.method(http::string_to_verb(request.method));
    request_.target(request.url.target);
    request_.version(11);
    request_.set(http::field::host, request.url.port == 80
                                        ? request.url.host
                                        : request.url.host + ":" + std::to_string(request.url.port));
    // set replaces a field of the same name, so a repeated name keeps its last value and a Host
    // given here overrides the one above.
    for (const auto& [name, value] : request.headers) request_.set(name, value);
    request_.body() = request.body;
    // Derives Content-Length from the body, so it must come after the body is assigned.
    request_.prepare_payload();

    boost::system::error_code error;
    // Accepts only a dotted IPv4 literal, so no name lookup takes place; a host name ends here as
    // invalidURL.
    const auto address = asio::ip::make_address_v4(request.url.host, error);
    if (error) {
      finish(core::Unexpected{UPnPFailure{UPnPError::invalidURL()}});
      return;
    }
    // A zero, negative, infinite or NaN time-out becomes 0.25 s.
    const auto timeout =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
            std::isfinite(timeoutSeconds) && timeoutSeconds > 0 ? timeoutSeconds : 0.25));
    parser_.header_limit(UPnPBoundedHTTPClient::maximumHeaderBytes);
    // The declared length is judged after the status, so that a redirect is
    // refused as a redirect whatever length it declares.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());

    asio::dispatch(strand_, [self = shared_from_this(), endpoint = asio::ip::tcp::endpoint(address, 0),
                             port = request.url.port, timeout]() mutable {
      if (self->stopped_) return;
      endpoint.port(port);
      // One deadline for the whole exchange: every step below runs against it.
      self->stream_.expires_after(timeout);
      self->stream_.async_connect(endpoint, [self](beast::error_code ec) { self->onConnect(ec); });
    });
  }

  // From the cancellation, on any thread.
  void cancel() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      // Set before the close, so that the operations the close aborts find it set in fail and
      // return there.
      self->stopped_ = true;
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
      self->finish(core::Unexpected{UPnPFailure{UPnPError::cancelled()}});
    });
  }

 private:
  void onConnect(beast::error_code ec) {
    if (ec) return fail(ec);
    http::async_write(stream_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      // This read may already pull the first body bytes into buffer_, so the body read must go on
      // with the same buffer.
      http::async_read_header(self->stream_, self->buffer_, self->parser_,
                              [self](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    const int status = static_cast<int>(parser_.get().result_int());
    if (status >= 300 && status <= 399) return refuse(UPnPError::redirectRejected());
    // A chunked response declares no length; the parser limit set below then stops it while it is
    // read.
    const auto declared = parser_.content_length();
    if (declared && *declared > limit_) return refuse(UPnPError::responseTooLarge());
    parser_.body_limit(limit_);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->fail(ec);
                       self->finish(UPnPHTTPResponse{static_cast<int>(self->parser_.get().result_int()),
                                                     std::move(self->parser_.get().body())});
                     });
  }

  void refuse(UPnPError error) {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    finish(core::Unexpected{UPnPFailure{error}});
  }

  void fail(beast::error_code ec) {
    if (stopped_) return;
    if (ec == http::error::body_limit || ec == http::error::header_limit ||
        ec == http::error::buffer_overflow) {
      return refuse(UPnPError::responseTooLarge());
    }
    // A peer that answers with something other than HTTP.
    if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(UPnPError::invalidURL());
    }
    // Beast has its own time-out code; the caller gets the socket layer's timed_out instead.
    if (ec == beast::error::timeout) ec = asio::error::timed_out;
    finish(core::Unexpected{UPnPFailure{UPnPNetworkError{ec}}});
  }

  // Runs on the strand, or on the caller's thread when start rejects the address, hence the mutex.
  void finish(UPnPHTTPResult result) {
    UPnPHTTPCompletion completion;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      completion = std::move(completion_);
    }
    stopped_ = true;
    mainQueue_.post([completion = std::move(completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  beast::tcp_stream stream_;
  core::MainQueue& mainQueue_;
  std::uint64_t limit_;
  http::request<http::string_body> request_;
  http::response_parser<http::string_body> parser_;
  beast::flat_buffer buffer_;
  bool stopped_ = false;  // on the strand
  std::mutex mutex_;
  bool finished_ = false;
  UPnPHTTPCompletion completion_;
};

}  // namespace

UPnPBoundedHTTPClient::UPnPBoundedHTTPClient(boost::asio::io_context& io, core::MainQueue& mainQueue)
    : io_(io), mainQueue_(mainQueue) {}

void UPnPBoundedHTTPClient::perform(UPnPHTTPRequest request, double timeoutSeconds, std::int64_t maxBytes,
                                    std::shared_ptr<UPnPCancellation> cancellation,
                                    UPnPHTTPCompletion completion) {
  auto exchange =
      std::make_shared<Exchange>(io_, mainQueue_, clampedBodyLimit(maxBytes), std::move(completion));
  // With the flag already on, start is not called, yet the caller still gets its cancelled result
  // through finish.
  if (cancellation && cancellation->isCancelled()) {
    exchange->cancel();
    return;
  }
  exchange->start(request, timeoutSeconds);
  if (cancellation)
    cancellation->onCancel([weak = std::weak_ptr<Exchange>(exchange)] {
      if (auto exchange = weak.lock()) exchange->cancel();
    });
}

}  // namespace kestrune
