/*
 * Forwards each request to the inner transport and keeps a shared count of those still unanswered.
 */
#include "host/reach/portmap/CountingUPnPHTTPTransport.hpp"

#include <utility>

namespace kestrune {

void CountingUPnPHTTPTransport::perform(UPnPHTTPRequest request, double timeoutSeconds, std::int64_t maxBytes,
                                        std::shared_ptr<UPnPCancellation> cancellation,
                                        UPnPHTTPCompletion completion) {
  // Raised before the call, so a completion that runs inside perform cannot take the unsigned
  // count below zero.
  ++*inFlight_;
  inner_->perform(std::move(request), timeoutSeconds, maxBytes, std::move(cancellation),
                  [count = inFlight_, completion = std::move(completion)](UPnPHTTPResult result) {
                    // Lowered first, so the caller's completion sees a count without its own
                    // request.
                    --*count;
                    if (completion) completion(std::move(result));
                  });
}

}  // namespace kestrune
