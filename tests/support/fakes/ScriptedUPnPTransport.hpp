#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "host/reach/portmap/UPnPHTTPTransport.hpp"

namespace kestrune::test {

// A UPnP transport that answers from a script: the responder sees each request
// and either answers at once (delivered through the main queue, as the real
// client does) or leaves it pending for the test to answer later. A cancelled
// request that is still pending ends with `cancelled`.
class ScriptedUPnPTransport final : public UPnPHTTPTransport {
 public:
  struct Call {
    UPnPHTTPRequest request;
    double timeout = 0;
    std::int64_t maxBytes = 0;
    bool answered = false;
    bool cancelled = false;
    UPnPHTTPCompletion completion;

    std::string action() const { return actionOf(request); }
  };
  using Responder = std::function<std::optional<UPnPHTTPResult>(const UPnPHTTPRequest&)>;

  explicit ScriptedUPnPTransport(core::MainQueue& queue) : queue_(queue) {}

  Responder responder;
  std::vector<std::shared_ptr<Call>> calls;

  void perform(UPnPHTTPRequest request, double timeoutSeconds, std::int64_t maxBytes,
               std::shared_ptr<UPnPCancellation> cancellation, UPnPHTTPCompletion completion) override;

  void answer(const std::shared_ptr<Call>& call, UPnPHTTPResult result);
  // The action of a SOAP request ("AddPortMapping"), or the method.
  static std::string actionOf(const UPnPHTTPRequest& request);
  std::vector<std::string> actions() const;

  static UPnPHTTPResult ok(std::string body) { return UPnPHTTPResponse{200, std::move(body)}; }
  static UPnPHTTPResult status(int code) { return UPnPHTTPResponse{code, ""}; }

 private:
  core::MainQueue& queue_;
};

}  // namespace kestrune::test
