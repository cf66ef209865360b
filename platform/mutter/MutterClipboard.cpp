#include "platform/mutter/MutterClipboard.hpp"

#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterRemoteDesktopSession.hpp"

namespace kestrune {

MutterClipboard::MutterClipboard(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}

std::optional<std::string> MutterClipboard::readText(std::size_t maximumBytes) {
  const auto target = desktop_->anySession();
  if (!target) return std::nullopt;
  return target->session->clipboard().readText(maximumBytes);
}

bool MutterClipboard::writeText(const std::string& text) {
  const auto target = desktop_->anySession();
  if (!target) return false;
  return target->session->clipboard().writeText(text);
}

}  // namespace kestrune
