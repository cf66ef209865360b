#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>

#include "core/runtime/MainQueue.hpp"
#include "host/model/HostAppRouter.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostSheetController.hpp"
#include "host/model/PairingPresentation.hpp"

namespace kestrune {

// The main window's presentation state as its QML sees it (singleton `Home`):
// the sheet controller of the window that is open now, made afresh each time
// the window opens, the pairing presentation that outlives it (the `Pairing`
// adapter of the app's engine shows the same one), and the few values of the model the sidebar and the tray
// popover show beyond the model object's (update badge, version, the probe's
// relaunch). With no window open the sheet values are all off.
class HostHomeObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool showPairingSheet READ showPairingSheet WRITE setShowPairingSheet NOTIFY sheetsChanged)
  Q_PROPERTY(bool showUpdateSheet READ showUpdateSheet WRITE setShowUpdateSheet NOTIFY sheetsChanged)
  Q_PROPERTY(bool showSupportSheet READ showSupportSheet WRITE setShowSupportSheet NOTIFY sheetsChanged)
  // "pairing", "update", "support" or empty: the one sheet on screen.
  Q_PROPERTY(QString presentedSheet READ presentedSheet NOTIFY sheetsChanged)
  // The sidebar's and the popover's update and version values.
  Q_PROPERTY(QString availableUpdateVersion READ availableUpdateVersion NOTIFY updateChanged)
  Q_PROPERTY(QString updateStateName READ updateStateName NOTIFY updateChanged)
  Q_PROPERTY(bool updateDownloadBusy READ updateDownloadBusy NOTIFY updateChanged)
  Q_PROPERTY(bool relaunchRequired READ relaunchRequired NOTIFY relaunchRequiredChanged)
  // A device waits for approval; its name may be empty.
  Q_PROPERTY(bool hasPendingDevice READ hasPendingDevice NOTIFY hasPendingDeviceChanged)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)

 public:
  using TailscaleRefresh = std::function<void()>;

  HostHomeObject(HostModel& model, HostAppRouter& router, core::MainQueue& queue, QObject* parent = nullptr);
  ~HostHomeObject() override;

  // The window's content came on screen, or went away.
  void attach();
  void detach();
  HostSheetController* controller() const { return controller_.get(); }
  PairingPresentation& pairing() const { return *pairing_; }

  bool showPairingSheet() const { return controller_ && controller_->showPairingSheet(); }
  bool showUpdateSheet() const { return controller_ && controller_->showUpdateSheet(); }
  bool showSupportSheet() const { return controller_ && controller_->showSupportSheet(); }
  void setShowPairingSheet(bool value);
  void setShowUpdateSheet(bool value);
  void setShowSupportSheet(bool value);
  QString presentedSheet() const;

  QString availableUpdateVersion() const;
  QString updateStateName() const;
  bool updateDownloadBusy() const;
  bool relaunchRequired() const;
  bool hasPendingDevice() const { return model_.pendingName().has_value(); }
  QString versionText() const;

  // The content's actions; each does nothing with no window open.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void startPairing();
  Q_INVOKABLE void resumePairing();
  Q_INVOKABLE void retryInvite();
  Q_INVOKABLE void requestUpdateSheet();
  Q_INVOKABLE void requestSupportSheet();
  Q_INVOKABLE void selectSection(const QString& raw);
  // The sheet host closes the sheet on screen (its close request, Esc).
  Q_INVOKABLE void closeSheet(const QString& name);

 signals:
  void sheetsChanged();
  void updateChanged();
  void relaunchRequiredChanged();
  void hasPendingDeviceChanged();

 private:
  void controllerChanged(HostSheetController::Field field);
  void emitAll();

  HostModel& model_;
  HostAppRouter& router_;
  core::MainQueue& queue_;
  std::unique_ptr<PairingPresentation> pairing_;
  std::unique_ptr<HostSheetController> controller_;
  std::size_t modelToken_ = 0;
};

}  // namespace kestrune
