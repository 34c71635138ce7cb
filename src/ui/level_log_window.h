#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "monitor/level_log.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTableView;
class QTimer;

namespace tessara {

class SACNReceiver;

// The rows of the level log window: every change kept, and those the filters let through shown.
// Keeps at most `max_rows` changes; past it the oldest go, counted. GUI thread only.
class LevelLogModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  struct Filter {
    std::set<int> universes;  // empty: every universe
    std::set<int> addresses;  // empty: every address
    int min_change = 0;       // |level - previous| at least this; a first level always shows
    std::optional<Cid> source;
    bool accepts(const LevelChange& c) const;
  };

  explicit LevelLogModel(std::size_t max_rows, QObject* parent = nullptr);

  void add(std::vector<LevelChange> changes);
  void set_filter(Filter filter);
  void clear();
  const LevelChange& shown(int row) const;
  std::uint64_t dropped() const { return dropped_; }
  std::size_t kept() const { return rows_.size(); }
  // The rows shown, as the level log's CSV.
  std::string csv() const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  const std::size_t max_rows_;
  std::deque<LevelChange> rows_;
  std::uint64_t first_ = 0;           // the number of rows_.front() since the start
  std::vector<std::uint64_t> shown_;  // numbers of the rows shown, ascending
  Filter filter_;
  std::uint64_t dropped_ = 0;
};

// View ▸ Level log: every change of the merged output as a row (time, universe, address,
// previous and new level, and the source that wins the address: name, CID, IP, priority), with
// filters for universes, addresses, the minimum change and one source, and Save CSV… for the
// rows shown. While the window is open it observes the stream store's merged output; closed, it
// costs the packet path nothing. Changes reach it through a bounded hand-over (the drop is
// counted) and the table through its 10 Hz timer. GUI thread, but for the hand-over.
class LevelLogWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::size_t MAX_ROWS = 200000;
  static constexpr std::size_t MAX_PENDING = 65536;

  LevelLogWindow(SACNReceiver* receiver, QWidget* parent);
  ~LevelLogWindow() override;

  LevelLogModel* model() const { return model_; }
  // Takes the changes handed over since the last call (the timer calls it).
  void drain();
  bool save_csv(const QString& path, QString* error = nullptr) const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Pending {
    std::mutex mutex;
    std::vector<LevelChange> changes;
    std::uint64_t dropped = 0;
  };

  void apply_filter();
  void start_observing();
  void stop_observing();
  void update_status();

  SACNReceiver* receiver_;
  LevelLogModel* model_;
  QTableView* table_ = nullptr;
  QLineEdit* universes_ = nullptr;
  QLineEdit* addresses_ = nullptr;
  QSpinBox* min_change_ = nullptr;
  QComboBox* source_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* timer_ = nullptr;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<analysis::OutputObserver> observer_;
  std::uint64_t handover_dropped_ = 0;
  std::set<Cid> sources_seen_;
};

}  // namespace tessara
