#pragma once

#include <cstddef>
#include <memory>

#include "host/reach/portmap/UPnPHTTPTransport.hpp"

namespace kestrune {

// Passes requests on and counts those whose completion has not run yet, so
// that the port mapper can tell whether the router still has to hear a
// delete it sent on stop. Main thread only, like the completions.
class CountingUPnPHTTPTransport final : public UPnPHTTPTransport {
 public:
  explicit CountingUPnPHTTPTransport(std::shared_ptr<UPnPHTTPTransport> inner) : inner_(std::move(inner)) {}

  void perform(UPnPHTTPRequest request, double timeoutSeconds, std::int64_t maxBytes,
               std::shared_ptr<UPnPCancellation> cancellation, UPnPHTTPCompletion completion) override;

  std::size_t inFlight() const { return *inFlight_; }

 private:
  std::shared_ptr<UPnPHTTPTransport> inner_;
  // Shared with the completions, which may run after the transport is gone.
  std::shared_ptr<std::size_t> inFlight_ = std::make_shared<std::size_t>(0);
};

}  // namespace kestrune
