/*
 * Re-checks permissions and switches the login item, recording the results in the model.
 */
#include "host/model/HostModel.hpp"

namespace kestrune {

void HostModel::requestAccessibilityPermission() {
  refreshPermissions();
}

void HostModel::setLaunchAtLogin(bool wanted) {
  if (!loginItem_) return;
  if (auto failure = loginItem_->setEnabled(wanted)) {
    assign(error_, std::optional<std::string>(std::move(*failure)));
    return;
  }
  // Read back, not copied from wanted; a failure above leaves it unchanged.
  assign(loginEnabled_, loginItem_->isEnabled());
}

}  // namespace kestrune
