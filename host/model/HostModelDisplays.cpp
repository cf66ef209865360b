// Displays and control state: the shareable displays the device may pick
// from, and whether it may control this computer now.
#include "host/model/HostModel.hpp"

namespace kestrune {

void HostModel::refreshDisplays() {
  refreshDisplays(nullptr);
}

void HostModel::refreshDisplays(std::function<void()> completion) {
  if (!screenAllowed_.get() || !capture_) {
    if (completion) completion();
    return;
  }
  // Each refresh compares the count with what it saw before its own wait, so
  // two overlapping refreshes each judge their own change.
  const auto countBefore = displays_.get().size();
  capture_->displays([weak = weak_from_this(), countBefore, completion = std::move(completion)](
                         std::vector<core::RemoteDisplay> displays, std::string failure) {
    auto self = weak.lock();
    if (!self) return;
    if (!failure.empty()) {
      self->assign(self->error_, std::optional<std::string>(std::move(failure)));
    } else {
      const auto count = displays.size();
      const auto first = displays.empty() ? std::optional<std::uint32_t>() : displays.front().id;
      self->assign(self->displays_, std::move(displays));
      // A chosen display stays chosen, even while it is not listed.
      if (!self->selectedDisplay_.get() && first) self->assign(self->selectedDisplay_, first);
      if (count != countBefore) self->refreshPresence();
    }
    if (completion) completion();
  });
}

}  // namespace kestrune
