#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/Uuid.hpp"
#include "core/runtime/MainQueue.hpp"
#include "host/model/HostAppRouter.hpp"
#include "host/model/HostField.hpp"
#include "host/model/Observed.hpp"

namespace kestrune {

class HostModel;

// The main window's presentation state: which of its three sheets is up, and
// what the pairing sheet is told about the registration in progress. It turns
// the router's requests into sheets, brings the pairing sheet up while a
// device waits, and shows one sheet at a time: a sheet asked for while
// another is up opens a moment after that one went away. It lives as long as
// the window's content and runs on the main queue.
class HostSheetController {
 public:
  enum class Sheet { pairing, update, support };
  enum class Field {
    showPairingSheet,
    showUpdateSheet,
    showSupportSheet,
    addedDeviceName,
    approvingDevice,
    sawInvite
  };
  using Observer = std::function<void(Field)>;

  // How long a requested sheet waits for the closing one to leave the screen.
  static constexpr double deferredOpeningDelay = 0.15;

  // `refreshTailscale` refreshes the Tailscale status unless one of its actions runs.
  HostSheetController(HostModel& model, HostAppRouter& router, core::MainQueue& queue,
                      std::function<void()> refreshTailscale = {});
  ~HostSheetController();
  HostSheetController(const HostSheetController&) = delete;
  HostSheetController& operator=(const HostSheetController&) = delete;

  bool showPairingSheet() const { return showPairingSheet_.get(); }
  bool showUpdateSheet() const { return showUpdateSheet_.get(); }
  bool showSupportSheet() const { return showSupportSheet_.get(); }
  const std::optional<std::string>& addedDeviceName() const { return addedDeviceName_.get(); }
  bool approvingDevice() const { return approvingDevice_.get(); }
  bool sawInvite() const { return sawInvite_.get(); }
  // The sheet on screen: the first one presented, in the order they are attached.
  std::optional<Sheet> presentedSheet() const;

  // The content came on screen: acts on the requests made while it was away.
  void appear();
  void startPairing();
  void retryInvite();
  void requestUpdateSheet();
  void requestSupportSheet();
  void selectSection(HostSection section);
  // The app came to the front.
  void applicationBecameActive();

  // The sheets and the pairing sheet's bindings write these. Closing the
  // pairing sheet while a device waits brings it straight back.
  void setShowPairingSheet(bool value);
  void setShowUpdateSheet(bool value);
  void setShowSupportSheet(bool value);
  void setAddedDeviceName(std::optional<std::string> value);
  void setApprovingDevice(bool value);
  void setSawInvite(bool value);

  std::size_t addObserver(Observer observer);
  void removeObserver(std::size_t token);

 private:
  void modelChanged(HostField field);
  void routerChanged(HostAppRouter::Field field);
  void pairingSheetChanged();
  void showAddedDevice(const std::vector<core::Uuid>& before, const std::vector<core::Uuid>& after);
  void openDeferred(Sheet sheet);
  bool approvalPending() const;
  std::vector<core::Uuid> deviceIDs() const;
  std::optional<core::Uuid> inviteID() const;

  HostModel& model_;
  HostAppRouter& router_;
  core::MainQueue& queue_;
  std::function<void()> refreshTailscale_;
  std::size_t modelToken_ = 0;
  std::size_t routerToken_ = 0;
  // Deferred openings hold this weakly: once the content is gone they do nothing.
  std::shared_ptr<HostSheetController*> self_;

  std::function<void(Field)> notify_;
  std::map<std::size_t, Observer> observers_;
  std::size_t nextToken_ = 1;
  Observed<bool, Field> showPairingSheet_{Field::showPairingSheet, false};
  Observed<bool, Field> showUpdateSheet_{Field::showUpdateSheet, false};
  Observed<bool, Field> showSupportSheet_{Field::showSupportSheet, false};
  Observed<std::optional<std::string>, Field> addedDeviceName_{Field::addedDeviceName, std::nullopt};
  Observed<bool, Field> approvingDevice_{Field::approvingDevice, false};
  Observed<bool, Field> sawInvite_{Field::sawInvite, false};

  // What the change handlers last saw of the model.
  std::optional<std::string> lastPendingName_;
  std::vector<core::Uuid> lastDeviceIDs_;
  std::optional<core::Uuid> lastInviteID_;
  bool lastServing_ = false;
  std::optional<std::string> lastError_;
};

}  // namespace kestrune
