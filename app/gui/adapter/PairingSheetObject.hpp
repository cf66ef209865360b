#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QTimer>

#include "app/gui/QtMainQueue.hpp"
#include "host/model/PairingPresentation.hpp"

namespace kestrune {

class HostModel;

// The pairing sheet's state as QML sees it: the panel to show, the link and
// its countdown, the waiting device, the device just added, the "copied"
// feedback; and the sheet's actions. It shows the app's pairing presentation
// when given one (the main window's sheet controller acts on the same), else
// one of its own (a sheet loaded alone).
class PairingSheetObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString panel READ panel NOTIFY changed)
  Q_PROPERTY(QString inviteText READ inviteText NOTIFY changed)
  Q_PROPERTY(QString countdownText READ countdownText NOTIFY countdownChanged)
  Q_PROPERTY(QString pendingName READ pendingName NOTIFY changed)
  Q_PROPERTY(QString pendingModelLabel READ pendingModelLabel NOTIFY changed)
  Q_PROPERTY(bool showsModelRow READ showsModelRow NOTIFY changed)
  Q_PROPERTY(QString modelSymbol READ modelSymbol NOTIFY changed)
  Q_PROPERTY(QString addedDeviceName READ addedDeviceName NOTIFY changed)
  Q_PROPERTY(QString localDetail READ localDetail NOTIFY changed)
  Q_PROPERTY(bool showsReregistrationNote READ showsReregistrationNote NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool invitationCopied READ invitationCopied NOTIFY changed)
  Q_PROPERTY(bool approvingDevice READ approvingDevice NOTIFY changed)
  Q_PROPERTY(bool refusesDismissal READ refusesDismissal NOTIFY changed)

 public:
  explicit PairingSheetObject(std::shared_ptr<HostModel> model, PairingPresentation* shared = nullptr,
                              QObject* parent = nullptr);
  ~PairingSheetObject() override;

  PairingPresentation& presentation() { return *presentation_; }
  // The countdown ticks only while a sheet is on screen.
  bool countdownRunning() const { return ticker_.isActive(); }

  QString panel() const;
  QString inviteText() const;
  QString countdownText() const;
  QString pendingName() const;
  QString pendingModelLabel() const;
  bool showsModelRow() const;
  QString modelSymbol() const;
  QString addedDeviceName() const;
  QString localDetail() const;
  bool showsReregistrationNote() const;
  QString error() const;
  bool invitationCopied() const { return presentation_->invitationCopied(); }
  bool approvingDevice() const { return presentation_->approvingDevice(); }
  bool refusesDismissal() const { return presentation_->refusesDismissal(); }

  // The owner asks for a new device; true when the sheet is to be shown.
  Q_INVOKABLE bool requestPairing() { return presentation_->requestPairing(); }
  Q_INVOKABLE void sheetAppeared();
  Q_INVOKABLE void sheetDisappeared();
  // True when the sheet must stay (or come back) on screen.
  Q_INVOKABLE bool sheetHidden() { return presentation_->sheetHidden(); }
  Q_INVOKABLE void trust() { presentation_->trust(); }
  Q_INVOKABLE void reject() { presentation_->reject(); }
  Q_INVOKABLE void retry() { presentation_->retry(); }
  // Writes the link to the clipboard as plain text.
  Q_INVOKABLE void copyInvitation();

 signals:
  void changed();
  void countdownChanged();
  // The main window should show, or hide, the pairing sheet.
  void showRequested();
  void hideRequested();

 private:
  std::shared_ptr<HostModel> model_;
  QtMainQueue queue_;
  std::unique_ptr<PairingPresentation> own_;
  PairingPresentation* presentation_ = nullptr;
  QTimer ticker_;
  int sheetsShown_ = 0;
  std::size_t token_ = 0;
  std::size_t presentationToken_ = 0;
};

}  // namespace kestrune
