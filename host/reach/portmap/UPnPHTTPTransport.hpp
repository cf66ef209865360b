#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/Expected.hpp"
#include "host/reach/portmap/UPnPCancellation.hpp"
#include "host/reach/portmap/UPnPError.hpp"
#include "host/reach/portmap/UPnPURL.hpp"

namespace kestrune {

struct UPnPHTTPRequest {
  std::string method = "GET";
  UPnPURL url;
  // Sent in this order, after the Host field the client adds.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  friend bool operator==(const UPnPHTTPRequest&, const UPnPHTTPRequest&) = default;
};

struct UPnPHTTPResponse {
  int statusCode = 0;
  std::string body;

  friend bool operator==(const UPnPHTTPResponse&, const UPnPHTTPResponse&) = default;
};

using UPnPHTTPResult = core::Expected<UPnPHTTPResponse, UPnPFailure>;
using UPnPHTTPCompletion = std::function<void(UPnPHTTPResult)>;

// Plain HTTP to a router's private address. Every status outside 300...399 is
// an answer for the caller to judge; redirects, oversized bodies and
// cancellation are failures.
class UPnPHTTPTransport {
 public:
  static constexpr std::int64_t maximumBodyBytes = 65536;

  virtual ~UPnPHTTPTransport() = default;

  // The completion runs exactly once, on the main queue. The body limit is
  // clamped to 1...65536 bytes and is exact: a body of the limit passes, one
  // byte more is refused.
  virtual void perform(UPnPHTTPRequest request, double timeoutSeconds, std::int64_t maxBytes,
                       std::shared_ptr<UPnPCancellation> cancellation, UPnPHTTPCompletion completion) = 0;

  // A plain GET of a URL from the router. A URL the rules refuse fails with
  // invalidURL before anything is sent (the completion then runs before this
  // returns); the time-out is clamped to 0.25...3 s.
  void fetch(std::string_view urlText, double timeoutSeconds, std::int64_t maxBytes,
             std::shared_ptr<UPnPCancellation> cancellation, UPnPHTTPCompletion completion);

  static std::int64_t clampedBodyLimit(std::int64_t maxBytes);
  static double clampedFetchTimeout(double seconds);
};

}  // namespace kestrune
