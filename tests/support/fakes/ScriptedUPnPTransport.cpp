#include "tests/support/fakes/ScriptedUPnPTransport.hpp"

namespace kestrune::test {

std::string ScriptedUPnPTransport::actionOf(const UPnPHTTPRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name != "SOAPACTION") continue;
    const auto hash = value.find('#');
    if (hash == std::string::npos || value.size() < 2) return value;
    return value.substr(hash + 1, value.size() - hash - 2);
  }
  return request.method;
}

void ScriptedUPnPTransport::perform(UPnPHTTPRequest request, double timeoutSeconds, std::int64_t maxBytes,
                                    std::shared_ptr<UPnPCancellation> cancellation,
                                    UPnPHTTPCompletion completion) {
  auto call = std::make_shared<Call>();
  call->request = std::move(request);
  call->timeout = timeoutSeconds;
  call->maxBytes = maxBytes;
  call->completion = std::move(completion);
  calls.push_back(call);
  if (cancellation) {
    cancellation->onCancel([this, weak = std::weak_ptr<Call>(call)] {
      auto call = weak.lock();
      if (!call || call->answered) return;
      call->cancelled = true;
      answer(call, core::Unexpected{UPnPFailure{UPnPError::cancelled()}});
    });
  }
  if (call->answered) return;
  if (auto result = responder ? responder(call->request) : std::nullopt) answer(call, std::move(*result));
}

void ScriptedUPnPTransport::answer(const std::shared_ptr<Call>& call, UPnPHTTPResult result) {
  if (call->answered) return;
  call->answered = true;
  queue_.post([completion = std::move(call->completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

std::vector<std::string> ScriptedUPnPTransport::actions() const {
  std::vector<std::string> result;
  for (const auto& call : calls) result.push_back(call->action());
  return result;
}

}  // namespace kestrune::test
