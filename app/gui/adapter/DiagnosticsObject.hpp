#pragma once

#include <functional>
#include <memory>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "host/model/StudioColour.hpp"
#include "host/reach/TailscaleStatus.hpp"

namespace kestrune {

class HostModel;
class HostModelObject;
class TailscaleStatus;

// The diagnostics page's view of the host model and its Tailscale status:
// the card colours and pills, the results the model reports, the Tailscale
// card's state line and which of its controls may be pressed, and the page's
// actions. One per shown page (created in its QML); it finds the model the
// engine exposes as `Host`. Every decision comes from the host's plain C++
// tables; this object only turns them into Qt values.
class DiagnosticsObject : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)

  // The page's appearance; every colour below follows it.
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  // The design colours by role, in the page's appearance.
  Q_PROPERTY(QColor accentColour READ accentColour NOTIFY changed)
  Q_PROPERTY(QColor successColour READ successColour NOTIFY changed)
  Q_PROPERTY(QColor warningColour READ warningColour NOTIFY changed)
  Q_PROPERTY(QColor secondaryColour READ secondaryColour NOTIFY changed)
  Q_PROPERTY(QColor hairlineColour READ hairlineColour NOTIFY changed)
  Q_PROPERTY(QColor subtleFillColour READ subtleFillColour NOTIFY changed)
  Q_PROPERTY(QColor inkOnAccentColour READ inkOnAccentColour NOTIFY changed)
  // Card 1.
  Q_PROPERTY(QVariantMap localPill READ localPill NOTIFY changed)
  // Card 2.
  Q_PROPERTY(QColor mappingColour READ mappingColour NOTIFY changed)
  Q_PROPERTY(QVariantMap mappingPill READ mappingPill NOTIFY changed)
  Q_PROPERTY(QString mappingRow READ mappingRow NOTIFY changed)
  Q_PROPERTY(QString mappedEndpoint READ mappedEndpoint NOTIFY changed)
  Q_PROPERTY(QString mappingMessage READ mappingMessage NOTIFY changed)
  // Card 3.
  Q_PROPERTY(QColor p2pColour READ p2pColour NOTIFY changed)
  Q_PROPERTY(QVariant natPill READ natPill NOTIFY changed)
  Q_PROPERTY(QString signalingURL READ signalingURL NOTIFY changed)
  // Card 4 (and the saved line of card 5). Empty when absent.
  Q_PROPERTY(QString externalStatus READ externalStatus NOTIFY changed)
  Q_PROPERTY(QString externalEndpoint READ externalEndpoint NOTIFY changed)
  // Card 5.
  Q_PROPERTY(QString tailscaleStateText READ tailscaleStateText NOTIFY changed)
  Q_PROPERTY(QString tailscaleAddress READ tailscaleAddress NOTIFY changed)
  Q_PROPERTY(QString tailscaleCheckedAt READ tailscaleCheckedAt NOTIFY changed)
  Q_PROPERTY(QString tailscaleActionMessage READ tailscaleActionMessage NOTIFY changed)
  Q_PROPERTY(bool applyAndWaitEnabled READ applyAndWaitEnabled NOTIFY changed)
  Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY changed)
  Q_PROPERTY(bool addressActionsEnabled READ addressActionsEnabled NOTIFY changed)
  Q_PROPERTY(bool showsCheckingIndicator READ showsCheckingIndicator NOTIFY changed)
  Q_PROPERTY(bool showsEnablingIndicator READ showsEnablingIndicator NOTIFY changed)
  Q_PROPERTY(bool showsAddressRow READ showsAddressRow NOTIFY changed)
  Q_PROPERTY(QString tailscaleGuideURL READ tailscaleGuideURL CONSTANT)

 public:
  // Opens the Tailscale client; answers once whether it could.
  using AppOpening = std::function<void(std::function<void(bool)> opened)>;

  explicit DiagnosticsObject(QObject* parent = nullptr);
  ~DiagnosticsObject() override;

  void classBegin() override {}
  void componentComplete() override;

  // For tests that build the page without an engine's `Host`.
  void attach(HostModelObject* host);
  void setAppOpening(AppOpening opening) { appOpening_ = std::move(opening); }

  bool dark() const { return dark_; }
  void setDark(bool value);

  QVariantMap localPill() const;
  QColor mappingColour() const;
  QVariantMap mappingPill() const;
  QString mappingRow() const;
  QString mappedEndpoint() const;
  QString mappingMessage() const;
  QColor p2pColour() const;
  QVariant natPill() const;
  QString signalingURL() const;
  QString externalStatus() const;
  QString externalEndpoint() const;
  QString tailscaleStateText() const;
  QString tailscaleAddress() const;
  QString tailscaleCheckedAt() const;
  QString tailscaleActionMessage() const;
  bool applyAndWaitEnabled() const;
  bool refreshEnabled() const;
  bool addressActionsEnabled() const;
  bool showsCheckingIndicator() const;
  bool showsEnablingIndicator() const;
  bool showsAddressRow() const;
  QString tailscaleGuideURL() const;

  QColor accentColour() const { return colourOf(StudioColourRole::accent); }
  QColor successColour() const { return colourOf(StudioColourRole::success); }
  QColor warningColour() const { return colourOf(StudioColourRole::warning); }
  QColor secondaryColour() const { return colourOf(StudioColourRole::secondary); }
  QColor hairlineColour() const { return colourOf(StudioColourRole::hairline); }
  QColor subtleFillColour() const { return colourOf(StudioColourRole::subtleFill); }
  QColor inkOnAccentColour() const { return colourOf(StudioColourRole::inkOnAccent); }

  // The local address as the owner finished typing it: taken only when it is a
  // valid host (then it reaches pairing and presence); answers whether it was.
  Q_INVOKABLE bool commitAddress(const QString& text);
  // The manual address fields as the owner finished typing them.
  Q_INVOKABLE void commitExternalHost(const QString& text);
  Q_INVOKABLE void commitExternalPort(const QString& text);
  // "주소 저장".
  Q_INVOKABLE void saveManualExternalEndpoint();
  // Copies address:port; answers whether the clipboard took it.
  Q_INVOKABLE bool copyLocalAddress();
  // The Tailscale card's actions.
  Q_INVOKABLE void enableExternalAccess();
  Q_INVOKABLE void openTailscale();
  Q_INVOKABLE void refreshTailscale();
  Q_INVOKABLE void copyTailscaleAddress();
  Q_INVOKABLE void applyTailscaleAddress();
  Q_INVOKABLE void openTailscaleGuide();

 signals:
  void changed();

 private:
  HostModel* model() const;
  std::shared_ptr<TailscaleStatus> tailscale() const;
  QColor colourOf(StudioColourRole role) const;
  static bool writeClipboard(const QString& text);

  QPointer<HostModelObject> host_;
  // The model outlives the page in the app; should it go first, the
  // observer is simply not there to remove.
  std::weak_ptr<HostModel> observedModel_;
  std::size_t observerToken_ = 0;
  TailscaleStatus::Subscription tailscaleSubscription_;
  bool dark_ = false;
  AppOpening appOpening_;
};

}  // namespace kestrune
