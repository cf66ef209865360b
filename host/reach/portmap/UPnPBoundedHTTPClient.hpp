#pragma once

#include <boost/asio/io_context.hpp>

#include "core/runtime/MainQueue.hpp"
#include "host/reach/portmap/UPnPHTTPTransport.hpp"

namespace kestrune {

// The UPnP transport on Boost.Beast: one TCP connection per request, one
// deadline over the whole exchange, no cookies, no cache, redirects refused,
// the head bounded and the body bounded before and while it is read. The
// network work runs on the given io_context; results are handed to the main
// queue. Holds no per-request state, so one instance serves any number of calls.
class UPnPBoundedHTTPClient final : public UPnPHTTPTransport {
 public:
  // A head larger than this is refused like an oversized body.
  static constexpr std::size_t maximumHeaderBytes = 16 * 1024;

  UPnPBoundedHTTPClient(boost::asio::io_context& io, core::MainQueue& mainQueue);

  void perform(UPnPHTTPRequest request, double timeoutSeconds, std::int64_t maxBytes,
               std::shared_ptr<UPnPCancellation> cancellation, UPnPHTTPCompletion completion) override;

 private:
  boost::asio::io_context& io_;
  core::MainQueue& mainQueue_;
};

}  // namespace kestrune
