#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "host/update/UpdateDownloadTransport.hpp"

namespace kestrune {

// The update transport on Boost.Beast over verified TLS (peer certificate and
// host name). One connection per request and per redirect hop; no cookies, no
// cache. A redirect is followed only to an address that passes the update
// address rule, at most `maximumRedirects` times; a refused redirect ends as
// the non-200 answer it is. Two time limits: one for every single step (a
// server that stalls), one over the whole transfer.
class BoundedHTTPSDownloadTransport final : public UpdateDownloadTransport {
 public:
  struct Limits {
    std::chrono::milliseconds stepTimeout{30'000};
    std::chrono::milliseconds transferTimeout{300'000};
  };
  static constexpr int maximumRedirects = 10;
  static constexpr std::size_t maximumHeaderBytes = 16 * 1024;

  // `tls` verifies the server: the system's trusted CAs in production.
  BoundedHTTPSDownloadTransport(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
                                Limits limits);

  // A client context that verifies peers against the system store or, when
  // given, the certificates in `caFile` only.
  static std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const std::string& caFile = {});

  std::shared_ptr<UpdateTransferControl> download(const std::string& url, std::int64_t maxBytes,
                                                  ChunkHandler onChunk, Completion completion) override;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Limits limits_;
};

}  // namespace kestrune
