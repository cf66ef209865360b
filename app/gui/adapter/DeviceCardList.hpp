#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QVariantList>
#include <QVariantMap>

namespace kestrune {

// The devices page's cards as rows the view keeps its delegates for. A change
// of the devices reaches the view as the rows' own changes (a card's words,
// a device added, removed or moved), never as a new list: the card under the
// keyboard focus stays the same item while another device logs in.
class DeviceCardList final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    deviceIdRole = Qt::UserRole + 1,
    titleRole,
    subtitleRole,
    symbolRole,
    inSessionRole,
    registeredAtRole,
    lastConnectedAtRole,
  };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }

  // Brings the rows to `cards` (maps with "id" and the card's fields), in
  // their order, changing only what differs.
  void update(const QVariantList& cards);

 signals:
  void countChanged();

 private:
  int rowOf(const QString& id, int from) const;

  std::vector<QVariantMap> rows_;
};

}  // namespace kestrune
