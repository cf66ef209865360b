/*
 * Turns the router's observer calls into Qt signals and section names into the router's enum
 * values. Each notified field maps to one signal, and a receiver then reads the new value back
 * through the getter.
 */
#include "app/gui/adapter/HostAppRouterObject.hpp"

namespace kestrune {

HostAppRouterObject::HostAppRouterObject(HostAppRouter& router, QObject* parent)
    : QObject(parent), router_(router) {
  // The callback captures this, so the destructor has to hand the token back before the object is
  // gone.
  token_ = router_.addObserver([this](HostAppRouter::Field field) {
    switch (field) {
      case HostAppRouter::Field::selectedSection:
        return emit selectedSectionChanged();
      case HostAppRouter::Field::pendingPairingRequest:
        return emit pendingPairingRequestChanged();
      case HostAppRouter::Field::pendingUpdateSheetRequest:
        return emit pendingUpdateSheetRequestChanged();
      case HostAppRouter::Field::pendingSupportSheetRequest:
        return emit pendingSupportSheetRequestChanged();
    }
  });
}

HostAppRouterObject::~HostAppRouterObject() {
  router_.removeObserver(token_);
}

QString HostAppRouterObject::selectedSection() const {
  // The length is passed along with the pointer, so the raw value needs no terminating zero.
  const auto raw = rawValue(router_.selectedSection());
  return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

void HostAppRouterObject::setSelectedSection(const QString& raw) {
  if (const auto section = hostSection(raw.toStdString())) router_.setSelectedSection(*section);
}

}  // namespace kestrune
