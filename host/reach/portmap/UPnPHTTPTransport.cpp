/*
 * Validates a URL from the router, clamps the time-out and passes a GET to the subclass's perform.
 */
#include "host/reach/portmap/UPnPHTTPTransport.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune {

// A limit of 0 or -5 becomes 1, and 100000 becomes 65536.
std::int64_t UPnPHTTPTransport::clampedBodyLimit(std::int64_t maxBytes) {
  return std::clamp<std::int64_t>(maxBytes, 1, maximumBodyBytes);
}

double UPnPHTTPTransport::clampedFetchTimeout(double seconds) {
  // NaN compares false with both bounds, so clamp would not bring it into range.
  if (std::isnan(seconds)) return 0.25;
  return std::clamp(seconds, 0.25, 3.0);
}

void UPnPHTTPTransport::fetch(std::string_view urlText, double timeoutSeconds, std::int64_t maxBytes,
                              std::shared_ptr<UPnPCancellation> cancellation, UPnPHTTPCompletion completion) {
  auto url = validatedUPnPURL(urlText);
  if (!url) {
    completion(core::Unexpected{UPnPFailure{UPnPError::invalidURL()}});
    return;
  }
  UPnPHTTPRequest request;
  request.method = "GET";
  request.url = std::move(*url);
  perform(std::move(request), clampedFetchTimeout(timeoutSeconds), maxBytes, std::move(cancellation),
          std::move(completion));
}

}  // namespace kestrune
