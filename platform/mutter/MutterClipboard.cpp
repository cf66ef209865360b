#include "platform/mutter/MutterClipboard.hpp"

#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterRemoteDesktopSession.hpp"

namespace kestrune {

MutterClipboard::MutterClipboard(std::shared_ptr<MutterDesktop> desktop, const core::ThreadStarter& starter)
    : desktop_(std::move(desktop)), requests_(std::make_unique<core::JobThread>(starter)) {}

MutterClipboard::~MutterClipboard() {
  // A request under way ends within its bound; those still waiting fail.
  requests_.reset();
}

void MutterClipboard::readText(std::size_t maximumBytes, ReadCompletion completion) {
  // The session is chosen here, on the caller's thread, and held by the request.
  const auto target = desktop_->anySession();
  if (!target) return completion(std::nullopt);
  auto shared = std::make_shared<ReadCompletion>(std::move(completion));
  requests_->post({[session = target->session, maximumBytes, shared] {
                     (*shared)(session->clipboard().readText(maximumBytes));
                   },
                   [shared] { (*shared)(std::nullopt); }});
}

void MutterClipboard::writeText(std::string text, WriteCompletion completion) {
  const auto target = desktop_->anySession();
  if (!target) return completion(false);
  auto shared = std::make_shared<WriteCompletion>(std::move(completion));
  requests_->post({[session = target->session, text = std::move(text), shared] {
                     (*shared)(session->clipboard().writeText(text));
                   },
                   [shared] { (*shared)(false); }});
}

}  // namespace kestrune
