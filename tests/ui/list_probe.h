#pragma once

#include <QAbstractItemModel>
#include <QListView>
#include <QString>
#include <QVariant>

namespace tessara::test {

// Reads and drives the universe list's view through its model, row by row.
class ListProbe {
 public:
  explicit ListProbe(QListView* view) : view_(view) {}

  QListView* view() const { return view_; }
  int count() const { return view_->model()->rowCount(); }
  QModelIndex index(int row) const { return view_->model()->index(row, 0); }
  QVariant data(int row, int role) const { return index(row).data(role); }
  QString text(int row) const { return data(row, Qt::DisplayRole).toString(); }
  void set_current_row(int row) const { view_->setCurrentIndex(index(row)); }
  int current_row() const { return view_->currentIndex().row(); }

 private:
  QListView* view_;
};

}  // namespace tessara::test
