#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "app/gui/adapter/DeviceCardList.hpp"

namespace kestrune {

class HostModel;

// The devices page's words and cards, computed from the model by
// DevicesHubState; removal goes through the model. The page draws its cards
// from `cardList`, which changes row by row, so a device logging in does not
// rebuild the card that holds the keyboard focus.
class DevicesHubObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(QObject* cardList READ cardList CONSTANT)
  Q_PROPERTY(QString headerSubtitle READ headerSubtitle NOTIFY changed)
  Q_PROPERTY(QString powerButtonTitle READ powerButtonTitle NOTIFY changed)
  Q_PROPERTY(QString powerButtonHelp READ powerButtonHelp NOTIFY changed)
  Q_PROPERTY(QString addDeviceHelp READ addDeviceHelp NOTIFY changed)
  Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY changed)
  Q_PROPERTY(QString trustedDevicesTitle READ trustedDevicesTitle NOTIFY changed)
  Q_PROPERTY(QString sessionBannerTitle READ sessionBannerTitle NOTIFY changed)
  Q_PROPERTY(QString approvalBannerTitle READ approvalBannerTitle NOTIFY changed)
  Q_PROPERTY(QVariantMap permissionRow READ permissionRow NOTIFY changed)

 public:
  explicit DevicesHubObject(std::shared_ptr<HostModel> model, QObject* parent = nullptr);
  ~DevicesHubObject() override;

  QVariantList cards() const;
  QObject* cardList() { return &cardList_; }
  QString headerSubtitle() const;
  QString powerButtonTitle() const;
  QString powerButtonHelp() const;
  QString addDeviceHelp() const;
  QString emptyHint() const;
  QString trustedDevicesTitle() const;
  QString sessionBannerTitle() const;
  QString approvalBannerTitle() const;
  QVariantMap permissionRow() const;

  // The confirmation's message for the device with that identifier, captured
  // when the question is asked; empty when it is not registered.
  Q_INVOKABLE QString removalMessage(const QString& id) const;
  Q_INVOKABLE void removeDevice(const QString& id);

 signals:
  void changed();

 private:
  std::shared_ptr<HostModel> model_;
  DeviceCardList cardList_;
  std::size_t token_ = 0;
};

}  // namespace kestrune
