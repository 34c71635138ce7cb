/*
 * Records changes of the merged output and shows them in a filtered table that can be saved as
 * CSV. While the window is visible, an observer appends changes to a bounded buffer under a mutex;
 * a timer on the GUI thread empties it through drain() into LevelLogModel, which notifies the
 * table. The model numbers every change in a running sequence and keeps the numbers of the visible
 * ones in shown_, so dropping old rows needs no renumbering. Two separate losses are counted: old
 * rows pushed out of the model, and new changes that found the buffer full.
 */
#include "ui/level_log_window.h"

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "base/text_format.h"
#include "monitor/join_plan.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"

namespace tessara {
namespace {

constexpr int REFRESH_INTERVAL_MS = 100;
// The order is shared with the column numbers in data(), so a column added or moved here has to be
// changed there too.
const char* const COLUMNS[] = {"Time",   "Universe", "Address", "Previous", "Level",
                               "Source", "CID",      "IP",      "Priority"};

}  // namespace

bool LevelLogModel::Filter::accepts(const LevelChange& c) const {
  if (!universes.empty() && !universes.contains(c.universe)) {
    return false;
  }
  if (!addresses.empty() && !addresses.contains(c.address)) {
    return false;
  }
  // A negative previous level means there was none to compare with, so the minimum does not apply.
  // With a minimum of 5, a step from 120 to 123 is rejected, while a first level of 123 passes.
  if (c.previous >= 0 && std::abs(c.level - c.previous) < min_change) {
    return false;
  }
  // A negative priority marks a change without a winning source; its CID is not compared, and it
  // shows only when no source is chosen.
  return !source || (c.priority >= 0 && c.source_cid == *source);
}

// At least one row is kept, even if 0 is asked for.
LevelLogModel::LevelLogModel(std::size_t max_rows, QObject* parent)
    : QAbstractTableModel(parent), max_rows_(std::max<std::size_t>(1, max_rows)) {}

void LevelLogModel::add(std::vector<LevelChange> changes) {
  if (changes.empty()) {
    return;
  }
  // The oldest go first, so that the newest always fit.
  const std::size_t total = rows_.size() + changes.size();
  if (total > max_rows_) {
    std::size_t excess = total - max_rows_;
    // The batch alone exceeds the limit, so its own oldest changes go as well. With a limit of 5,
    // 3 rows kept and 10 arriving, the excess is 8: 5 of the new ones are skipped, all 3 old rows
    // go, and the last 5 fill the log.
    if (excess > rows_.size()) {
      const std::size_t skip = excess - rows_.size();
      changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(skip));
      // Skipped changes still use up their numbers, so the numbering goes on as if they had been
      // stored and dropped.
      first_ += skip;
      dropped_ += skip;
      excess = rows_.size();
    }
    const std::uint64_t new_first = first_ + excess;
    // shown_ is ascending, so the numbers below the new first row form its front, and their count
    // is the number of table rows to remove. If shown_ is 10, 12, 15 and the new first is 13, two
    // rows go.
    const auto gone = std::lower_bound(shown_.begin(), shown_.end(), new_first) - shown_.begin();
    if (gone > 0) {
      // Qt takes an inclusive last row, hence the -1, and needs the begin and end calls around the
      // change to shown_. When every dropped row was filtered out, the table does not change and
      // is not told.
      beginRemoveRows(QModelIndex(), 0, static_cast<int>(gone) - 1);
      shown_.erase(shown_.begin(), shown_.begin() + gone);
      endRemoveRows();
    }
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(excess));
    first_ = new_first;
    dropped_ += excess;
  }
  std::vector<std::uint64_t> added;
  for (LevelChange& c : changes) {
    if (filter_.accepts(c)) {
      // The number the change gets once it is pushed, so this has to be worked out before rows_
      // grows.
      added.push_back(first_ + rows_.size());
    }
    rows_.push_back(std::move(c));
  }
  if (!added.empty()) {
    // New numbers are higher than all the existing ones, so appending keeps shown_ sorted, which
    // the search above depends on.
    const int at = static_cast<int>(shown_.size());
    beginInsertRows(QModelIndex(), at, at + static_cast<int>(added.size()) - 1);
    shown_.insert(shown_.end(), added.begin(), added.end());
    endInsertRows();
  }
}

// Tests every kept row again, so a looser filter brings back rows that were hidden before. The
// reset makes attached views read everything anew.
void LevelLogModel::set_filter(Filter filter) {
  beginResetModel();
  filter_ = std::move(filter);
  shown_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (filter_.accepts(rows_[i])) {
      shown_.push_back(first_ + i);
    }
  }
  endResetModel();
}

void LevelLogModel::clear() {
  beginResetModel();
  // Moves the numbering past the cleared rows, so numbers are not reused. Cleared rows do not
  // count as dropped.
  first_ += rows_.size();
  rows_.clear();
  shown_.clear();
  endResetModel();
}

const LevelChange& LevelLogModel::shown(int row) const {
  // Turns a table row into a stored one: with first_ at 1000 and shown_[2] at 1007, row 2 is
  // rows_[7]. The row must be below rowCount(), and the reference must not be held across add() or
  // clear().
  return rows_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(row)] - first_)];
}

std::string LevelLogModel::csv() const {
  std::string out(LEVEL_LOG_HEADER);
  out += '\n';
  for (int row = 0; row < rowCount(); ++row) {
    out += level_log_line(shown(row));
  }
  return out;
}

int LevelLogModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: a valid parent is a cell, and cells have no children.
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int LevelLogModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(std::size(COLUMNS));
}

QVariant LevelLogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::TextAlignmentRole)) {
    return {};
  }
  const LevelChange& c = shown(index.row());
  const bool sourced = c.priority >= 0;
  if (role == Qt::TextAlignmentRole) {
    const int column = index.column();
    // The source name and the CID keep the view's default alignment; the other columns are aligned
    // right.
    return column == 5 || column == 6 ? QVariant() : QVariant(Qt::AlignRight | Qt::AlignVCenter);
  }
  switch (index.column()) {
    case 0:
      // The time is in seconds and Qt wants milliseconds, so 1.5 becomes 1500. It is shown in
      // local time.
      return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(c.time * 1000.0))
          .toString(QStringLiteral("HH:mm:ss.zzz"));
    case 1:
      return c.universe;
    case 2:
      return c.address;
    case 3:
      // An empty cell rather than a negative number when there was no earlier level.
      return c.previous >= 0 ? QVariant(c.previous) : QVariant(QString());
    case 4:
      return c.level;
    case 5:
      return QString::fromStdString(text::visible_name(c.source_name));
    case 6:
      return sourced ? QString::fromStdString(analysis::cid_text(c.source_cid)) : QString();
    case 7:
      return sourced ? QString::fromStdString(c.source_ip.to_string()) : QString();
    case 8:
      return sourced ? QVariant(c.priority) : QVariant(QString());
    default:
      return {};
  }
}

QVariant LevelLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= static_cast<int>(std::size(COLUMNS))) {
    return {};
  }
  return QString::fromLatin1(COLUMNS[section]);
}

LevelLogWindow::LevelLogWindow(SACNReceiver* receiver, QWidget* parent)
    : QWidget(parent, Qt::Window),
      receiver_(receiver),
      model_(new LevelLogModel(MAX_ROWS, this)),
      pending_(std::make_shared<Pending>()) {
  setObjectName(QStringLiteral("level_log_window"));
  setWindowTitle(QStringLiteral("Tessara — Level log"));
  resize(900, 520);
  auto* layout = new QVBoxLayout(this);

  auto* filters = new QHBoxLayout;
  filters->addWidget(new QLabel(QStringLiteral("Universes:")));
  universes_ = new QLineEdit;
  universes_->setObjectName(QStringLiteral("level_log_universes"));
  universes_->setPlaceholderText(QStringLiteral("all, or e.g. 1-4,70"));
  filters->addWidget(universes_);
  filters->addWidget(new QLabel(QStringLiteral("Addresses:")));
  addresses_ = new QLineEdit;
  addresses_->setObjectName(QStringLiteral("level_log_addresses"));
  addresses_->setPlaceholderText(QStringLiteral("all, or e.g. 1-16,101"));
  filters->addWidget(addresses_);
  filters->addWidget(new QLabel(QStringLiteral("Minimum change:")));
  min_change_ = new QSpinBox;
  min_change_->setObjectName(QStringLiteral("level_log_min_change"));
  min_change_->setRange(0, 255);
  filters->addWidget(min_change_);
  filters->addWidget(new QLabel(QStringLiteral("Source:")));
  source_ = new QComboBox;
  source_->setObjectName(QStringLiteral("level_log_source"));
  // Carries no item data, which is how apply_filter tells it from a real source.
  source_->addItem(QStringLiteral("Merged output"));
  source_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  filters->addWidget(source_);
  layout->addLayout(filters);

  table_ = new QTableView;
  table_->setObjectName(QStringLiteral("level_log_table"));
  table_->setModel(model_);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(20);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(table_, 1);

  auto* bottom = new QHBoxLayout;
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("level_log_status"));
  bottom->addWidget(status_, 1);
  auto* clear = new QPushButton(QStringLiteral("Clear"));
  clear->setObjectName(QStringLiteral("level_log_clear"));
  bottom->addWidget(clear);
  auto* save = new QPushButton(QStringLiteral("Save CSV…"));
  save->setObjectName(QStringLiteral("level_log_save"));
  bottom->addWidget(save);
  layout->addLayout(bottom);

  connect(universes_, &QLineEdit::editingFinished, this, &LevelLogWindow::apply_filter);
  connect(addresses_, &QLineEdit::editingFinished, this, &LevelLogWindow::apply_filter);
  connect(min_change_, &QSpinBox::valueChanged, this, &LevelLogWindow::apply_filter);
  connect(source_, &QComboBox::currentIndexChanged, this, &LevelLogWindow::apply_filter);
  connect(clear, &QPushButton::clicked, this, [this] {
    model_->clear();
    update_status();
  });
  connect(save, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save the level log"),
        QStringLiteral("tessara-levels-%1.csv")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))),
        QStringLiteral("CSV (*.csv)"));
    QString error;
    // An empty path means the dialog was cancelled, which is no error.
    if (!path.isEmpty() && !save_csv(path, &error)) {
      status_->setText(QStringLiteral("Cannot save the level log: %1").arg(error));
    }
  });
  timer_ = new QTimer(this);
  timer_->setInterval(REFRESH_INTERVAL_MS);
  // Only connected here; showEvent starts it, so a window that was never shown does no periodic
  // work.
  connect(timer_, &QTimer::timeout, this, &LevelLogWindow::drain);
  update_status();
}

LevelLogWindow::~LevelLogWindow() {
  stop_observing();
}

void LevelLogWindow::showEvent(QShowEvent* event) {
  start_observing();
  timer_->start();
  QWidget::showEvent(event);
}

void LevelLogWindow::hideEvent(QHideEvent* event) {
  // Observing ends first, then the final drain moves what is still buffered into the model. The
  // other way round, changes arriving in between would wait in the buffer until the next show.
  stop_observing();
  timer_->stop();
  drain();
  QWidget::hideEvent(event);
}

void LevelLogWindow::start_observing() {
  // Show events can come more than once, and the test of observer_ keeps a second registration
  // from recording each change twice.
  if (observer_ || receiver_ == nullptr || !receiver_->analysis()) {
    return;
  }
  observer_ = std::make_shared<LevelChangeObserver>(
      std::vector<int>{}, [pending = pending_](std::vector<LevelChange>& changes) {
        std::lock_guard lock(pending->mutex);
        // Clamped so that the unsigned subtraction cannot wrap. With 65000 changes waiting and
        // 1000 arriving there is room for 536; the other 464 are counted as dropped. A full buffer
        // thus loses the newest changes, while the model gives up its oldest.
        const std::size_t room = MAX_PENDING - std::min(MAX_PENDING, pending->changes.size());
        const std::size_t taken = std::min(room, changes.size());
        pending->changes.insert(pending->changes.end(), changes.begin(),
                                changes.begin() + static_cast<std::ptrdiff_t>(taken));
        pending->dropped += changes.size() - taken;
      });
  receiver_->analysis()->add_output_observer(observer_);
}

void LevelLogWindow::stop_observing() {
  if (observer_ && receiver_ != nullptr && receiver_->analysis()) {
    // Needs the observer's address, so the pointer is released only afterwards.
    receiver_->analysis()->remove_output_observer(observer_.get());
  }
  observer_.reset();
}

void LevelLogWindow::drain() {
  std::vector<LevelChange> changes;
  {
    std::lock_guard lock(pending_->mutex);
    // Swapping keeps the lock short: the observer gets an empty buffer back at once, and the slow
    // work on the model and widgets is done outside the lock.
    changes.swap(pending_->changes);
    // Assigned, not added, because the counter in the buffer is a running total that is never
    // reset.
    handover_dropped_ = pending_->dropped;
  }
  for (const LevelChange& c : changes) {
    // insert() reports true only the first time a CID is seen, so each source is listed once,
    // under the name it had then. This loop has to finish before the changes are moved into the
    // model.
    if (c.priority >= 0 && sources_seen_.insert(c.source_cid).second) {
      const QString name = QString::fromStdString(text::visible_name(c.source_name));
      source_->addItem(QStringLiteral("%1 (%2)").arg(
                           name, QString::fromStdString(analysis::cid_text(c.source_cid))),
                       QByteArray(reinterpret_cast<const char*>(c.source_cid.data()),
                                  static_cast<qsizetype>(c.source_cid.size())));
    }
  }
  model_->add(std::move(changes));
  update_status();
}

// Builds a complete filter from the widgets each time, so a change to one field keeps the others
// in effect.
void LevelLogWindow::apply_filter() {
  LevelLogModel::Filter filter;
  const auto list = [](QLineEdit* edit, std::set<int>& into) {
    const std::string text = edit->text().trimmed().toStdString();
    if (text.empty()) {
      edit->setStyleSheet(QString());
      return;
    }
    const auto parsed = parse_universe_list(text);
    edit->setStyleSheet(parsed ? QString() : QStringLiteral("color: #ff6666;"));
    // Text that does not parse turns red and leaves the set empty, which the filter reads as no
    // restriction.
    if (parsed) {
      into = *parsed;
    }
  };
  list(universes_, filter.universes);
  list(addresses_, filter.addresses);
  filter.min_change = min_change_->value();
  const QByteArray cid = source_->currentData().toByteArray();
  // The length tells the entries apart: a listed source carries a whole CID, while the first entry
  // yields an empty array and leaves the source unrestricted.
  if (cid.size() == static_cast<qsizetype>(Cid{}.size())) {
    Cid c{};
    std::copy(cid.begin(), cid.end(), c.begin());
    filter.source = c;
  }
  model_->set_filter(std::move(filter));
  update_status();
}

void LevelLogWindow::update_status() {
  QString text =
      QStringLiteral("%1 of %2 changes shown").arg(model_->rowCount()).arg(model_->kept());
  if (model_->dropped() > 0) {
    text += QStringLiteral(" · %1 older changes let go (at most %2 are kept)")
                .arg(model_->dropped())
                .arg(MAX_ROWS);
  }
  if (handover_dropped_ > 0) {
    text += QStringLiteral(" · %1 changes lost: more came at once than %2")
                .arg(handover_dropped_)
                .arg(MAX_PENDING);
  }
  // This runs on every tick, so the label is touched only when the text differs.
  if (status_->text() != text) {
    status_->setText(text);
  }
}

bool LevelLogWindow::save_csv(const QString& path, QString* error) const {
  QFile file(path);
  const std::string csv = model_->csv();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size())) {
    if (error != nullptr) {
      *error = file.errorString();
    }
    return false;
  }
  return true;
}

}  // namespace tessara
