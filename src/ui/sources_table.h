#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QWidget>
#include <map>
#include <utility>
#include <vector>

#include "monitor/analysis_types.h"

class QLineEdit;
class QTableView;

namespace tessara {

// One row per stream of an analysis snapshot. Sequence errors are counted since the last
// `reset_errors`. The display role gives text; Qt::UserRole gives the value to sort by.
class SourcesTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    Universe,
    Name,
    Ip,
    CidColumn,
    Priority,
    PerAddress,
    Rate,
    IntervalP99,
    KeepAlive,
    GapsLost,
    Duplicates,
    OutOfOrder,
    Preview,
    Sync,
    State,
    Merge,
    Findings,
    COLUMN_COUNT
  };

  explicit SourcesTableModel(QObject* parent = nullptr);

  // Takes the streams, sync addresses and findings of `snapshot`. When the set of streams is the
  // same as before, only the cells change (selection and scroll position stay).
  void set_snapshot(const analysis::AnalysisSnapshot& snapshot);
  // Sequence errors count from now on.
  void reset_errors();

  const analysis::StreamSnapshot& stream(int row) const {
    return rows_[static_cast<std::size_t>(row)].stream;
  }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  struct Row {
    analysis::StreamSnapshot stream;
    QString sync;
    QStringList findings;
  };
  using Key = std::pair<int, Cid>;

  analysis::SequenceCounts errors_of(const Row& row) const;

  std::vector<Row> rows_;
  std::map<Key, analysis::SequenceCounts> baseline_;
};

// Matches the filter text against universe, name, IP and CID only.
class SourcesFilterProxy : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

  // Rows whose universe, name, IP or CID contains `text` (any case); empty shows every row. A
  // word "u:N" (or "universe:N") keeps universe N alone, exactly: "u:5" shows neither universe
  // 15 nor a CID with a 5 in it. The other words, if any, filter those rows as above.
  void set_text(const QString& text);

 protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

 private:
  QString text_;
  int universe_ = 0;  // 0: any
};

// The sources table: a filter box, a reset button for the error counts and the sortable table.
class SourcesPanel : public QWidget {
  Q_OBJECT

 public:
  explicit SourcesPanel(QWidget* parent = nullptr);

  void set_snapshot(const analysis::AnalysisSnapshot& snapshot) { model_->set_snapshot(snapshot); }
  SourcesTableModel* model() const { return model_; }
  SourcesFilterProxy* proxy() const { return proxy_; }
  QTableView* view() const { return view_; }

 Q_SIGNALS:
  // A row was double-clicked: the key of its entry in the universe list.
  void stream_activated(int universe, const QString& source_ip, const QString& source_name);

 private:
  SourcesTableModel* model_ = nullptr;
  SourcesFilterProxy* proxy_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QTableView* view_ = nullptr;
};

}  // namespace tessara
