/*
 * Exposes a HostAppRouter to QML as four writable properties and one invokable, without keeping a
 * copy of the values. A write goes into the router, and the change signal comes back only through
 * the router's observer, which stays registered for the lifetime of this object. A change that
 * other code makes directly on the router takes the same path to the bindings.
 */
#pragma once

#include <cstddef>

#include <QObject>
#include <QString>

#include "host/model/HostAppRouter.hpp"

namespace kestrune {

// The navigation state as the windows see it; the section is its raw value.
class HostAppRouterObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(
      QString selectedSection READ selectedSection WRITE setSelectedSection NOTIFY selectedSectionChanged)
  Q_PROPERTY(bool pendingPairingRequest READ pendingPairingRequest WRITE setPendingPairingRequest NOTIFY
                 pendingPairingRequestChanged)
  Q_PROPERTY(bool pendingUpdateSheetRequest READ pendingUpdateSheetRequest WRITE setPendingUpdateSheetRequest
                 NOTIFY pendingUpdateSheetRequestChanged)
  Q_PROPERTY(bool pendingSupportSheetRequest READ pendingSupportSheetRequest WRITE
                 setPendingSupportSheetRequest NOTIFY pendingSupportSheetRequestChanged)

 public:
  // The router is held by reference and must outlive this object, since the destructor still calls
  // it.
  explicit HostAppRouterObject(HostAppRouter& router, QObject* parent = nullptr);
  ~HostAppRouterObject() override;

  QString selectedSection() const;
  // A text that is no section's raw value changes nothing.
  void setSelectedSection(const QString& raw);
  bool pendingPairingRequest() const { return router_.pendingPairingRequest(); }
  // No signal is emitted here; the notification has to come from the router.
  void setPendingPairingRequest(bool value) { router_.setPendingPairingRequest(value); }
  bool pendingUpdateSheetRequest() const { return router_.pendingUpdateSheetRequest(); }
  void setPendingUpdateSheetRequest(bool value) { router_.setPendingUpdateSheetRequest(value); }
  bool pendingSupportSheetRequest() const { return router_.pendingSupportSheetRequest(); }
  void setPendingSupportSheetRequest(bool value) { router_.setPendingSupportSheetRequest(value); }

  Q_INVOKABLE void requestPairing() { router_.requestPairing(); }

 signals:
  void selectedSectionChanged();
  void pendingPairingRequestChanged();
  void pendingUpdateSheetRequestChanged();
  void pendingSupportSheetRequestChanged();

 private:
  HostAppRouter& router_;
  // Handed out by addObserver in the constructor and needed again for removeObserver.
  std::size_t token_ = 0;
};

}  // namespace kestrune
