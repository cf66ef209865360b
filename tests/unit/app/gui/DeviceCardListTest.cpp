// The devices page's card rows follow the device list row by row: the view
// keeps the delegate (and the keyboard focus in it) of every card that stays.
#include <gtest/gtest.h>

#include <QPersistentModelIndex>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "app/gui/adapter/DeviceCardList.hpp"

namespace kestrune {
namespace {

// Everything but `lastConnected` follows from the ids, so two calls with the same arguments give
// equal lists.
QVariantList cards(const QStringList& ids, const QString& lastConnected = QStringLiteral("-")) {
  QVariantList list;
  for (const auto& id : ids) {
    list.push_back(QVariantMap{{QStringLiteral("id"), id},
                               {QStringLiteral("title"), id + QStringLiteral(" title")},
                               {QStringLiteral("lastConnectedAt"), lastConnected}});
  }
  return list;
}

// Reads the ids back through index and role, as a view does, so the order checked is the order of
// the rows.
QStringList idsOf(const DeviceCardList& list) {
  QStringList ids;
  for (int row = 0; row < list.rowCount(); ++row) {
    ids << list.data(list.index(row), DeviceCardList::deviceIdRole).toString();
  }
  return ids;
}

struct Change {
  const char* name;
  QStringList before;
  QStringList after;
};

TEST(DeviceCardList, EveryChangeOfTheListKeepsTheRowsOfTheCardsThatStay) {
  const Change changes[] = {
      {"added at the end", {"a", "b"}, {"a", "b", "c"}},
      {"added in front", {"a", "b"}, {"c", "a", "b"}},
      {"removed in the middle", {"a", "b", "c"}, {"a", "c"}},
      {"swapped", {"a", "b"}, {"b", "a"}},
      {"reordered, one gone and one new", {"a", "b", "c"}, {"c", "d", "a"}},
      {"all gone", {"a", "b"}, {}},
      {"first ones", {}, {"a", "b"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    DeviceCardList list;
    list.update(cards(change.before));
    ASSERT_EQ(idsOf(list), change.before);
    // The model has to carry persistent indexes along when rows move and invalidate them when rows
    // go, so they tell a moved row from one removed and inserted again. From a, b, c to c, d, a,
    // the index held for b must turn invalid and the one for a must still read a, now in row 2.
    std::vector<std::pair<QString, QPersistentModelIndex>> held;
    for (int row = 0; row < list.rowCount(); ++row) held.emplace_back(change.before[row], list.index(row));
    int resets = 0;
    // Connected after the first fill, so only the change under test is counted.
    QObject::connect(&list, &QAbstractItemModel::modelReset, [&] { ++resets; });

    list.update(cards(change.after));
    EXPECT_EQ(idsOf(list), change.after);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(list.count(), change.after.size());
    // A card that stays is the same row, wherever it went.
    for (const auto& [id, index] : held) {
      EXPECT_EQ(index.isValid(), change.after.contains(id)) << id.toStdString();
      if (index.isValid()) {
        // A valid index alone proves little: it could have stayed at its old row while another
        // card moved in there.
        EXPECT_EQ(index.data(DeviceCardList::deviceIdRole).toString(), id);
      }
    }
  }
}

TEST(DeviceCardList, ACardsNewWordsChangeOnlyItsRow) {
  DeviceCardList list;
  list.update(cards({"a", "b"}));
  std::vector<int> changedRows;
  int structural = 0;
  QObject::connect(&list, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& from, const QModelIndex& to) {
                     // The signal names a range, so its rows are noted one by one: a change
                     // announced for rows 0 to 1 would give {0, 1} and fail.
                     for (int row = from.row(); row <= to.row(); ++row) changedRows.push_back(row);
                   });
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    QObject::connect(&list, signal, [&] { ++structural; });
  }
  // rowsMoved has other parameters than the two signals above, so its pointer type does not fit in
  // that list.
  QObject::connect(&list, &QAbstractItemModel::rowsMoved, [&] { ++structural; });

  auto next = cards({"a", "b"});
  auto second = next[1].toMap();
  second[QStringLiteral("lastConnectedAt")] = QStringLiteral("2026-12-17 13:00");
  // toMap gave a copy, so the changed card has to be put back.
  next[1] = second;
  list.update(next);
  EXPECT_EQ(changedRows, std::vector<int>{1});
  EXPECT_EQ(structural, 0);
  EXPECT_EQ(list.data(list.index(1), DeviceCardList::lastConnectedAtRole).toString(), "2026-12-17 13:00");
  // QML delegates reach a role by this name.
  EXPECT_EQ(list.roleNames().value(DeviceCardList::deviceIdRole), "deviceId");

  // The same list again changes nothing.
  changedRows.clear();
  list.update(next);
  EXPECT_TRUE(changedRows.empty());
}

}  // namespace
}  // namespace kestrune
