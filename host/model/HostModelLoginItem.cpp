/*
 * Switches the login item and shows the state read back from it, so the setting follows the
 * system, not the request.
 */
#include "host/model/HostModel.hpp"
#include "platform/LoginItem.hpp"

namespace kestrune {

void HostModel::setLaunchAtLogin(bool enabled) {
  if (!loginItem_ || !loginItem_->setEnabled(enabled)) {
    assign(error_, std::optional<std::string>(HostTexts::loginItemFailed));
    return;
  }
  assign(loginEnabled_, loginItem_->isEnabled());
}

void HostModel::requestAccessibilityPermission() {
  refreshPermissions();
}

}  // namespace kestrune
