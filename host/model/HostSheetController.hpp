#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "host/model/HostAppRouter.hpp"
#include "host/model/HostField.hpp"
#include "host/model/Observed.hpp"
#include "host/model/PairingPresentation.hpp"

namespace kestrune {

class HostModel;

// The main window's presentation state: which of its three sheets is up. It
// turns the router's requests into sheets, brings the pairing sheet up while
// a device waits, and shows one sheet at a time: a sheet asked for while
// another is up opens a moment after that one went away. What the pairing
// sheet remembers, and every invitation a request begins, is the pairing
// presentation's (it outlives the window); whether a device waits or
// registers is the model's. It lives as long as the window's content and
// runs on the main queue.
class HostSheetController {
 public:
  enum class Sheet { pairing, update, support };
  enum class Field { showPairingSheet, showUpdateSheet, showSupportSheet };
  using Observer = std::function<void(Field)>;

  // How long a requested sheet waits for the closing one to leave the screen.
  static constexpr double deferredOpeningDelay = 0.15;

  // `refreshTailscale` refreshes the Tailscale status unless one of its actions runs.
  HostSheetController(HostModel& model, HostAppRouter& router, PairingPresentation& pairing,
                      core::MainQueue& queue, std::function<void()> refreshTailscale = {});
  ~HostSheetController();
  HostSheetController(const HostSheetController&) = delete;
  HostSheetController& operator=(const HostSheetController&) = delete;

  bool showPairingSheet() const { return showPairingSheet_.get(); }
  bool showUpdateSheet() const { return showUpdateSheet_.get(); }
  bool showSupportSheet() const { return showSupportSheet_.get(); }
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

  // The sheets write these. Closing the pairing sheet while a device waits
  // or registers leaves it up.
  void setShowPairingSheet(bool value);
  void setShowUpdateSheet(bool value);
  void setShowSupportSheet(bool value);

  std::size_t addObserver(Observer observer);
  void removeObserver(std::size_t token);

 private:
  void modelChanged(HostField field);
  void routerChanged(HostAppRouter::Field field);
  void pairingChanged(PairingPresentation::Event event);
  void openDeferred(Sheet sheet);
  bool approvalPending() const;

  HostModel& model_;
  HostAppRouter& router_;
  PairingPresentation& pairing_;
  core::MainQueue& queue_;
  std::function<void()> refreshTailscale_;
  std::size_t modelToken_ = 0;
  std::size_t routerToken_ = 0;
  std::size_t pairingToken_ = 0;
  // Deferred openings hold this weakly: once the content is gone they do nothing.
  std::shared_ptr<HostSheetController*> self_;

  std::function<void(Field)> notify_;
  std::map<std::size_t, Observer> observers_;
  std::size_t nextToken_ = 1;
  Observed<bool, Field> showPairingSheet_{Field::showPairingSheet, false};
  Observed<bool, Field> showUpdateSheet_{Field::showUpdateSheet, false};
  Observed<bool, Field> showSupportSheet_{Field::showSupportSheet, false};

  // What the change handler last saw of the model.
  std::optional<std::string> lastPendingName_;
};

}  // namespace kestrune
