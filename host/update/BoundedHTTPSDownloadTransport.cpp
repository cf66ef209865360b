/*
 * Downloads one update file over HTTPS and hands it to the caller in chunks. download creates a
 * Transfer, which for each hop resolves, connects, performs the TLS handshake, sends the request
 * and reads the header, then either follows a redirect by starting again at connect or reads the
 * body. Body reads alternate with the caller's chunk handler, so a slow consumer holds back the
 * network. The handlers run on one strand, and success, failure, time-out and cancellation all end
 * in finish, which reports exactly one outcome.
 */
#include "host/update/BoundedHTTPSDownloadTransport.hpp"

#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/base/TextTrimming.hpp"
#include "core/update/ReleaseRules.hpp"

namespace kestrune {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using core::UpdateVerificationError;

constexpr std::size_t chunkCapacity = 64 * 1024;

// Other 3xx answers, such as 304, are not followed and end as a plain non-200 failure.
bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One download with its redirects. Each pending network operation holds a shared pointer, so the
// transfer lives until its last handler has run, even if the caller drops the control it was
// given.
class Transfer final : public UpdateTransferControl, public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
           BoundedHTTPSDownloadTransport::Limits limits, std::int64_t maxBytes,
           UpdateDownloadTransport::ChunkHandler onChunk, UpdateDownloadTransport::Completion completion)
      : strand_(asio::make_strand(io)),
        resolver_(strand_),
        deadline_(strand_),
        tls_(std::move(tls)),
        limits_(limits),
        maxBytes_(maxBytes),
        onChunk_(std::move(onChunk)),
        completion_(std::move(completion)),
        chunk_(chunkCapacity) {}

  void start(std::string url) {
    asio::dispatch(strand_, [self = shared_from_this(), url = std::move(url)] {
      if (self->finished_) return;
      self->deadline_.expires_after(self->limits_.transferTimeout);
      // The timer holds only a weak pointer, so a long deadline does not keep a finished transfer
      // in memory. Cancelling it in finish arrives here as an error and is ignored.
      self->deadline_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->finish(UpdateVerificationError::networkFailure());
      });
      self->connect(url);
    });
  }

  // May be called from another thread, since the work moves to the strand. After the transfer has
  // finished it has no effect.
  void cancel() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->finish(UpdateCancelled{}); });
  }

  void refuse(UpdateVerificationError error) {
    asio::dispatch(strand_, [self = shared_from_this(), error] { self->finish(error); });
  }

 private:
  // Runs once for the first address and once more per redirect. It rebuilds the stream, parser and
  // request, while the deadline and the redirect count carry on, so redirects cannot extend the
  // total time. The address must already have passed isAllowedUpdateURL.
  void connect(const std::string& text) {
    const auto parsed = boost::urls::parse_uri(core::trimWhitespaceAndNewlines(text));
    if (!parsed) return finish(UpdateVerificationError::invalidURL());
    url_ = *parsed;
    const std::string host = url_.host_address();
    const std::string port = url_.has_port() ? std::string(url_.port()) : "443";
    // A TLS stream cannot be used for a second connection, so each hop gets a new one.
    stream_.emplace(strand_, *tls_);
    boost::system::error_code notAddress;
    // Only tests whether the host is an address literal; the parsed address itself is not used, as
    // the resolver takes the text.
    asio::ip::make_address(host, notAddress);
    // Name indication only for names: an address literal is not a server name.
    if (notAddress && !SSL_set_tlsext_host_name(stream_->native_handle(), host.c_str())) {
      return finish(UpdateVerificationError::networkFailure());
    }
    stream_->set_verify_mode(asio::ssl::verify_peer);
    // Checking the chain alone would accept a valid certificate issued for some other host; this
    // ties it to the host of the current hop.
    stream_->set_verify_callback(asio::ssl::host_name_verification(host));
    // A parser reads a single message, so the next hop needs a new one.
    parser_.emplace();
    parser_->header_limit(BoundedHTTPSDownloadTransport::maximumHeaderBytes);
    // The body is counted here, chunk by chunk, against the caller's bound.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Bytes left from the previous hop's response must not be parsed as the start of this one.
    buffer_.clear();

    request_ = {};
    request_.method(http::verb::get);
    std::string target(url_.encoded_target());
    // An address with no path or query gives an empty target, but an HTTP request line needs at
    // least "/".
    request_.target(target.empty() ? "/" : target);
    request_.version(11);
    request_.set(http::field::host, url_.has_port() ? host + ":" + port : host);
    request_.set(http::field::cache_control, "no-cache");
    request_.set(http::field::connection, "close");

    beast::get_lowest_layer(*stream_).expires_after(limits_.stepTimeout);
    // Raising hop_ here makes handlers that still belong to an earlier hop stale. The new number
    // is passed along through every step of this hop.
    resolver_.async_resolve(host, port,
                            [self = shared_from_this(), generation = ++hop_](
                                boost::system::error_code ec, asio::ip::tcp::resolver::results_type results) {
                              if (self->stale(generation)) return;
                              if (ec) return self->fail(ec);
                              beast::get_lowest_layer(*self->stream_)
                                  .async_connect(results, [self, generation](boost::system::error_code ec,
                                                                             const asio::ip::tcp::endpoint&) {
                                    if (self->stale(generation)) return;
                                    if (ec) return self->fail(ec);
                                    self->handshake(generation);
                                  });
                            });
  }

  void handshake(int generation) {
    // Armed anew for this step; otherwise the handshake would have only the time that connecting
    // left over.
    beast::get_lowest_layer(*stream_).expires_after(limits_.stepTimeout);
    stream_->async_handshake(asio::ssl::stream_base::client,
                             [self = shared_from_this(), generation](boost::system::error_code ec) {
                               if (self->stale(generation)) return;
                               if (ec) return self->fail(ec);
                               self->send(generation);
                             });
  }

  // Writes the request and then reads just the header, so that onHeader can judge status and
  // length before the caller sees a byte. Body bytes that arrive with the header wait in buffer_
  // for the first body read.
  void send(int generation) {
    beast::get_lowest_layer(*stream_).expires_after(limits_.stepTimeout);
    http::async_write(*stream_, request_,
                      [self = shared_from_this(), generation](boost::system::error_code ec, std::size_t) {
                        if (self->stale(generation)) return;
                        if (ec) return self->fail(ec);
                        beast::get_lowest_layer(*self->stream_).expires_after(self->limits_.stepTimeout);
                        http::async_read_header(
                            *self->stream_, self->buffer_, *self->parser_,
                            [self, generation](boost::system::error_code ec, std::size_t) {
                              if (self->stale(generation)) return;
                              if (ec) return self->fail(ec);
                              self->onHeader(generation);
                            });
                      });
  }

  // Redirects are settled first, then the status, then the announced length, so an error page is
  // never delivered as file content.
  void onHeader(int generation) {
    const auto& response = parser_->get();
    const unsigned status = response.result_int();
    if (isRedirect(status)) {
      const auto location = response.find(http::field::location);
      if (location != response.end() && redirects_ < BoundedHTTPSDownloadTransport::maximumRedirects) {
        const auto reference = boost::urls::parse_uri_reference(location->value());
        boost::urls::url next;
        // Location may be relative: "/b" received from "/a" resolves to "/b" on the same host. The
        // address rule is applied to the resolved address, the one that will really be opened.
        if (reference && boost::urls::resolve(url_, *reference, next) &&
            core::isAllowedUpdateURL(std::string(next.buffer()))) {
          ++redirects_;
          closeSocket();
          // connect replaces parser_, which owns response and location, so nothing may use them
          // after this call.
          return connect(std::string(next.buffer()));
        }
      }
      // A refused redirect is the final answer, and it is not a 200.
    }
    if (status != 200) return finish(UpdateVerificationError::networkFailure());
    const auto announced = parser_->content_length();
    // An announced length above the bound fails before any body is read. A response without a
    // length passes here and is caught by the count in deliver.
    if (announced && *announced > static_cast<std::uint64_t>(maxBytes_)) {
      return finish(UpdateVerificationError::oversizedResponse());
    }
    // Stays empty for a missing or zero length, so the chunk handler is never given an expected
    // length of 0.
    if (announced && *announced >= 1) expectedLength_ = static_cast<std::int64_t>(*announced);
    // A response with no body is complete after its header and succeeds without a single chunk.
    if (parser_->is_done()) return finish(std::nullopt);
    readBody(generation);
  }

  // Offers the whole of chunk_ to the parser, which lowers body.size as it fills it. This must be
  // set again before each read, because the previous one used up the space.
  void readBody(int generation) {
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    beast::get_lowest_layer(*stream_).expires_after(limits_.stepTimeout);
    http::async_read(*stream_, buffer_, *parser_,
                     [self = shared_from_this(), generation](boost::system::error_code ec, std::size_t) {
                       if (self->stale(generation)) return;
                       // need_buffer only says that chunk_ is full while more body follows, so it
                       // is not a failure.
                       if (ec == http::error::need_buffer) ec = {};
                       if (ec) return self->fail(ec);
                       // The size field now holds the space left: with 65536 bytes of capacity and
                       // 15536 left, 50000 were received.
                       const std::size_t got = self->chunk_.size() - self->parser_->get().body().size;
                       // A read can reach the end of the response without body bytes, for example
                       // when a chunked body is empty; the handler is not called for it.
                       if (got == 0) return self->continueBody(generation);
                       self->deliver(got, generation);
                     });
  }

  void continueBody(int generation) {
    if (parser_->is_done()) return finish(std::nullopt);
    readBody(generation);
  }

  // The next read waits for the handler's answer: the chunk's buffer is the
  // one the read fills.
  void deliver(std::size_t got, int generation) {
    // Checked before the handler is called, so the caller never receives more than maxBytes_. With
    // a bound of 100000, 65536 bytes received and 40000 more arriving, the sum of 105536 ends the
    // transfer and the second chunk is not delivered.
    if (receivedBytes_ + static_cast<std::int64_t>(got) > maxBytes_) {
      return finish(UpdateVerificationError::oversizedResponse());
    }
    receivedBytes_ += static_cast<std::int64_t>(got);
    // The handler must answer exactly once per chunk, from whatever thread. Without an answer no
    // further read starts and the transfer waits for the deadline or a cancel; a second answer
    // would start a second read into the same buffer.
    onChunk_(core::ByteView(chunk_.data(), got), expectedLength_,
             [self = shared_from_this(), generation](std::optional<UpdateVerificationError> error) {
               asio::dispatch(self->strand_, [self, generation, error] {
                 // The transfer may have been cancelled or timed out while the handler was
                 // working.
                 if (self->stale(generation)) return;
                 if (error) return self->finish(*error);
                 self->continueBody(generation);
               });
             });
  }

  // Closing a socket or cancelling a lookup still runs the waiting handler, with an error. Each
  // handler asks here first, so that such an error is not taken for a failure of the current hop.
  bool stale(int generation) const { return finished_ || generation != hop_; }

  // Step time-outs, refused certificates and broken connections all reach the caller as the same
  // network failure; the error code is dropped.
  void fail(boost::system::error_code) { finish(UpdateVerificationError::networkFailure()); }

  void closeSocket() {
    boost::system::error_code ignored;
    if (stream_) beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

  // The single way out; an empty outcome means success. finished_ is set before anything else, so
  // later calls return at once and handlers woken by the clean-up see themselves as stale.
  void finish(std::optional<UpdateFailure> outcome) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    resolver_.cancel();
    closeSocket();
    // Moving the completion out and clearing onChunk_ releases what both captured, which also
    // breaks a cycle if the caller's handlers hold this transfer.
    auto completion = std::move(completion_);
    onChunk_ = nullptr;
    if (completion) completion(std::move(outcome));
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer deadline_;
  std::shared_ptr<asio::ssl::context> tls_;
  BoundedHTTPSDownloadTransport::Limits limits_;
  std::int64_t maxBytes_;
  UpdateDownloadTransport::ChunkHandler onChunk_;
  UpdateDownloadTransport::Completion completion_;
  // Everything below lives on the strand.
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
  std::vector<std::uint8_t> chunk_;
  boost::urls::url url_;
  int hop_ = 0;
  int redirects_ = 0;
  // Counts only the body of the final 200 answer, since redirect bodies are never read.
  std::int64_t receivedBytes_ = 0;
  std::optional<std::int64_t> expectedLength_;
  bool finished_ = false;
};

}  // namespace

// io is kept by reference, so it must outlive the transport and its transfers.
BoundedHTTPSDownloadTransport::BoundedHTTPSDownloadTransport(boost::asio::io_context& io,
                                                             std::shared_ptr<boost::asio::ssl::context> tls,
                                                             Limits limits)
    : io_(io), tls_(std::move(tls)), limits_(limits) {}

std::shared_ptr<boost::asio::ssl::context> BoundedHTTPSDownloadTransport::makeTlsContext(
    const std::string& caFile) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // Together with tls_client this leaves TLS 1.2 and newer.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  context->set_verify_mode(asio::ssl::verify_peer);
  if (caFile.empty()) {
    context->set_default_verify_paths();
  } else {
    // This overload throws when the file cannot be loaded, so a bad path fails here and not at the
    // first handshake.
    context->load_verify_file(caFile);
  }
  return context;
}

std::shared_ptr<UpdateTransferControl> BoundedHTTPSDownloadTransport::download(const std::string& url,
                                                                               std::int64_t maxBytes,
                                                                               ChunkHandler onChunk,
                                                                               Completion completion) {
  // The transfer must be owned by a shared pointer before start, refuse or cancel, because each of
  // them calls shared_from_this.
  auto transfer =
      std::make_shared<Transfer>(io_, tls_, limits_, maxBytes, std::move(onChunk), std::move(completion));
  if (!core::isAllowedUpdateURL(url)) {
    // Refused before any network activity, still reported on the transport's thread.
    transfer->refuse(UpdateVerificationError::invalidURL());
  } else {
    transfer->start(url);
  }
  return transfer;
}

}  // namespace kestrune
