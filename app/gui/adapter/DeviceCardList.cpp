/*
 * Holds device cards as variant maps and shows them to a Qt view as a flat list. Reads go from a
 * role to a map key to the value in that row. Changes come in through update(), which compares the
 * wanted cards with the present rows by id and announces each removal, insertion, move and edit
 * around the matching change of rows_. The view relies on that pairing, so rows_ must not be
 * changed outside it.
 */
#include "app/gui/adapter/DeviceCardList.hpp"

#include <algorithm>

namespace kestrune {

namespace {

QString idOf(const QVariantMap& card) {
  return card.value(QStringLiteral("id")).toString();
}

// These keys must match the ones in the card maps. They differ from the names in roleNames() in
// one place: the id is stored as "id" but exposed as "deviceId". An unknown role gives null, which
// data() answers with an empty value.
const char* keyOf(int role) {
  switch (role) {
    case DeviceCardList::deviceIdRole:
      return "id";
    case DeviceCardList::titleRole:
      return "title";
    case DeviceCardList::subtitleRole:
      return "subtitle";
    case DeviceCardList::symbolRole:
      return "symbol";
    case DeviceCardList::inSessionRole:
      return "inSession";
    case DeviceCardList::registeredAtRole:
      return "registeredAt";
    case DeviceCardList::lastConnectedAtRole:
      return "lastConnectedAt";
    default:
      return nullptr;
  }
}

}  // namespace

int DeviceCardList::rowCount(const QModelIndex& parent) const {
  // A valid parent is a row of this flat list, and rows have no children.
  return parent.isValid() ? 0 : count();
}

QVariant DeviceCardList::data(const QModelIndex& index, int role) const {
  const char* key = keyOf(role);
  if (!key || !index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  return rows_[static_cast<std::size_t>(index.row())].value(QLatin1String(key));
}

QHash<int, QByteArray> DeviceCardList::roleNames() const {
  return {{deviceIdRole, "deviceId"},
          {titleRole, "title"},
          {subtitleRole, "subtitle"},
          {symbolRole, "symbol"},
          {inSessionRole, "inSession"},
          {registeredAtRole, "registeredAt"},
          {lastConnectedAtRole, "lastConnectedAt"}};
}

int DeviceCardList::rowOf(const QString& id, int from) const {
  for (int row = from; row < count(); ++row) {
    if (idOf(rows_[static_cast<std::size_t>(row)]) == id) return row;
  }
  return -1;
}

// For example, rows A, B, C and wanted cards C, A, D: B is removed, leaving A, C; C is found at 1
// and moved to 0; A is already at 1; D is not found and is inserted at 2.
void DeviceCardList::update(const QVariantList& cards) {
  const int before = count();
  std::vector<QVariantMap> next;
  next.reserve(static_cast<std::size_t>(cards.size()));
  for (const auto& card : cards) next.push_back(card.toMap());

  // Gone devices first, from the end so the rows ahead keep their numbers.
  for (int row = count() - 1; row >= 0; --row) {
    const auto id = idOf(rows_[static_cast<std::size_t>(row)]);
    const bool kept =
        std::any_of(next.begin(), next.end(), [&](const QVariantMap& c) { return idOf(c) == id; });
    if (kept) continue;
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
  }
  // Then each wanted card at its place: already there, moved up, or new.
  for (int row = 0; row < static_cast<int>(next.size()); ++row) {
    const auto& card = next[static_cast<std::size_t>(row)];
    // Rows before `row` are already settled, so the search starts here and a hit is never above
    // it.
    const int found = rowOf(idOf(card), row);
    if (found < 0) {
      beginInsertRows({}, row, row);
      rows_.insert(rows_.begin() + row, card);
      endInsertRows();
      continue;
    }
    if (found > row) {
      // For a move upwards the destination is simply the final row. Qt refuses a move onto the
      // same place, hence the check that found is greater than row.
      beginMoveRows({}, found, found, {}, row);
      auto moved = std::move(rows_[static_cast<std::size_t>(found)]);
      rows_.erase(rows_.begin() + found);
      rows_.insert(rows_.begin() + row, std::move(moved));
      endMoveRows();
    }
    auto& current = rows_[static_cast<std::size_t>(row)];
    if (current != card) {
      current = card;
      // With no role list given, the view treats all roles of the row as changed.
      emit dataChanged(index(row), index(row));
    }
  }
  // Compares only the totals: one device replaced by another changes rows but not the count.
  if (count() != before) emit countChanged();
}

}  // namespace kestrune
