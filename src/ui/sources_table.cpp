/*
 * Turns each analysis snapshot into a sortable, filterable table with one row per stream.
 * Snapshots enter through the panel and are rebuilt into rows by the model; the view reads them
 * through a proxy that filters on display text and sorts on the model's Qt::UserRole values. Error
 * counts are not stored per row as shown: the snapshot's running totals are kept, and a baseline
 * taken at the last reset is subtracted whenever a cell is read. Rows and baselines are both
 * identified by universe and CID together, so one CID sending on two universes has two rows with
 * separate baselines.
 */
#include "ui/sources_table.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "net/network_interfaces.h"
#include "ui/view_words.h"

namespace tessara {
namespace {

// Unsigned subtraction that stops at 0. A total can be below its baseline when the stream's
// counting started over: with now 3 and base 10 this gives 0, where plain subtraction would wrap
// to a huge number.
std::uint64_t minus(std::uint64_t now, std::uint64_t base) {
  return now > base ? now - base : 0;
}

// The stream's state and its part in the merge, in the glossary's words.
QString state_text(analysis::StreamState state) {
  return state_word(state);
}

QString merge_text(analysis::Winning winning) {
  return state_word(winning);
}

// Indexed by Column, so the order here must follow the enum exactly. A new column needs its title
// at the same place; one title too few would leave a null pointer at the end without a compile
// error.
const char* const HEADERS[SourcesTableModel::COLUMN_COUNT] = {
    "Universe", "Name",     "IP",         "CID",       "Priority", "0xDD",
    "Rate",     "p99 (ms)", "Keep-alive", "Gaps/lost", "Dup",      "Out of order",
    "Preview",  "Sync",     "State",      "Merge",     "Findings"};

}  // namespace

SourcesTableModel::SourcesTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// Builds the new rows completely before touching the model, then decides between updating cells in
// place and a full reset.
void SourcesTableModel::set_snapshot(const analysis::AnalysisSnapshot& snapshot) {
  // The active findings about one CID, found by a search rather than a pass over all of them
  // for every stream.
  std::vector<const analysis::Finding*> active;
  // The pointers lead into `snapshot` and are used only within this call; the rows keep copies of
  // what they need.
  for (const analysis::Finding& f : snapshot.findings) {
    if (f.active) {
      active.push_back(&f);
    }
  }
  const auto by_cid = [](const analysis::Finding* a, const analysis::Finding* b) {
    return a->cid < b->cid;
  };
  // Sorted by CID so that equal_range can find a stream's findings; the search must use the same
  // comparison. Being stable, the sort keeps findings of one CID in snapshot order, which is the
  // order the cell lists them in.
  std::stable_sort(active.begin(), active.end(), by_cid);
  std::vector<Row> rows;
  rows.reserve(snapshot.streams.size());
  for (const analysis::StreamSnapshot& s : snapshot.streams) {
    // The dash stays for a stream with sync address 0, which names no sync universe.
    Row row{s, QStringLiteral("—"), {}};
    if (s.sync_address != 0) {
      row.sync = QString::number(s.sync_address);
      const auto sync = std::find_if(
          snapshot.sync.begin(), snapshot.sync.end(),
          [&](const analysis::SyncSnapshot& y) { return y.sync_address == s.sync_address; });
      if (sync == snapshot.sync.end() || sync->packets == 0) {
        row.sync += QStringLiteral(" silent");
      } else {
        row.sync += sync->lost ? QStringLiteral(" lost") : QStringLiteral(" ok");
      }
    }
    analysis::Finding probe;
    probe.cid = s.cid;
    const auto [first, last] = std::equal_range(active.begin(), active.end(), &probe, by_cid);
    for (auto it = first; it != last; ++it) {
      const analysis::Finding& f = **it;
      // A finding with universe 0 concerns the CID as a whole and is listed on all its streams;
      // one with universe 7 appears only on that CID's row for universe 7.
      if (f.universe == 0 || f.universe == s.universe) {
        row.findings << QString::fromUtf8(
            analysis::to_string(f.kind).data(),
            static_cast<qsizetype>(analysis::to_string(f.kind).size()));
      }
    }
    rows.push_back(std::move(row));
  }
  // Compares keys position by position, so the same streams in another order count as a change and
  // cause a reset. The sizes are checked first because std::equal reads as many elements of rows_
  // as `rows` has.
  const bool same_keys =
      rows.size() == rows_.size() &&
      std::equal(rows.begin(), rows.end(), rows_.begin(), [](const Row& x, const Row& y) {
        return x.stream.universe == y.stream.universe && x.stream.cid == y.stream.cid;
      });
  if (same_keys) {
    rows_ = std::move(rows);
    // With no rows the bottom index would be row -1, which is not a valid index to announce.
    if (!rows_.empty()) {
      Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, COLUMN_COUNT - 1));
    }
  } else {
    // The swap must sit between the begin and end calls, since views and the proxy drop their
    // indexes and mappings around it.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
}

// Replaces the whole baseline with the current totals. A stream that appears later has no entry
// and shows its full totals.
void SourcesTableModel::reset_errors() {
  baseline_.clear();
  for (const Row& row : rows_) {
    baseline_[{row.stream.universe, row.stream.cid}] = row.stream.sequence;
  }
  // Covers GapsLost, Duplicates and OutOfOrder as one range, which relies on these columns staying
  // next to each other in the enum.
  if (!rows_.empty()) {
    Q_EMIT dataChanged(index(0, GapsLost), index(rowCount() - 1, OutOfOrder));
  }
}

// Subtracts the baseline from the stream's totals: 7 gaps at the reset and 9 now give 2. Without a
// baseline the totals pass through unchanged.
analysis::SequenceCounts SourcesTableModel::errors_of(const Row& row) const {
  analysis::SequenceCounts out = row.stream.sequence;
  const auto base = baseline_.find({row.stream.universe, row.stream.cid});
  if (base != baseline_.end()) {
    out.gaps = minus(out.gaps, base->second.gaps);
    out.lost = minus(out.lost, base->second.lost);
    out.duplicates = minus(out.duplicates, base->second.duplicates);
    out.out_of_order = minus(out.out_of_order, base->second.out_of_order);
  }
  return out;
}

// A valid parent means a cell, and cells have no children in a flat table.
int SourcesTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int SourcesTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : COLUMN_COUNT;
}

// Answers alignment, colour and the IP tooltip first, then lets only the display and sort roles
// through to the columns. Columns without a `sort` branch give the same value for both.
QVariant SourcesTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) {
    return {};
  }
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  const analysis::StreamSnapshot& s = row.stream;
  const bool sort = role == Qt::UserRole;
  if (role == Qt::TextAlignmentRole) {
    const bool left = index.column() == Name || index.column() == CidColumn ||
                      index.column() == Findings || index.column() == Ip;
    return QVariant::fromValue(Qt::AlignVCenter | (left ? Qt::AlignLeft : Qt::AlignRight));
  }
  if (role == Qt::ForegroundRole) {
    // A stream in conflict in the conflict's colour, one that stopped in its state's.
    if (s.winning == analysis::Winning::Conflict) {
      return state_colour(analysis::Winning::Conflict);
    }
    if (s.state != analysis::StreamState::Live) {
      return state_colour(s.state);
    }
    return {};
  }
  if (role == Qt::ToolTipRole && index.column() == Ip && !s.interfaces.empty()) {
    // Where the packets came in, interface by interface.
    QStringList lines;
    for (const analysis::InterfaceCounts& on : s.interfaces) {
      lines << QStringLiteral("%1%2: %3 packets")
                   .arg(QString::fromStdString(interface_name_of_index(on.interface_index)),
                        on.ipv6 ? QStringLiteral(" (IPv6)") : QString())
                   .arg(on.packets);
    }
    if (s.duplicates_across_interfaces > 0) {
      lines << QStringLiteral("%1 copies came again on another interface")
                   .arg(s.duplicates_across_interfaces);
    }
    return QStringLiteral("Heard on\n") + lines.join(QLatin1Char('\n'));
  }
  if (role != Qt::DisplayRole && !sort) {
    return {};
  }
  const analysis::SequenceCounts errors = errors_of(row);
  switch (index.column()) {
    case Universe:
      return s.universe;
    case Name:
      return s.names.empty() ? QString() : QString::fromStdString(s.names.front().name);
    case Ip: {
      const IpAddress ip = s.senders.empty() ? IpAddress{} : s.senders.front().address;
      if (sort) {  // IPv4 first, then by the address's bytes
        const auto& bytes = ip.bytes();
        return QString::fromLatin1(QByteArray(ip.is_v6() ? "1" : "0") +
                                   QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()))
                                       .toHex());
      }
      return QString::fromStdString(ip.to_string());
    }
    case CidColumn:
      return QString::fromStdString(analysis::cid_text(s.cid));
    case Priority:
      return s.priority;
    case PerAddress:
      return s.pap_active ? QStringLiteral("yes") : QStringLiteral("no");
    case Rate:
      // Sorting uses the number itself, since as text "44.0" would come before "9.5".
      return sort ? QVariant(s.timing.rate) : QVariant(QString::number(s.timing.rate, 'f', 1));
    case IntervalP99:
      // The interval is held in seconds and shown in milliseconds: 0.0253 reads "25.3". The sort
      // value can stay in seconds because the order is the same.
      return sort ? QVariant(s.timing.p99_interval)
                  : QVariant(QString::number(s.timing.p99_interval * 1000.0, 'f', 1));
    case KeepAlive:
      if (sort) {
        return static_cast<qulonglong>(s.timing.slow_intervals);
      }
      return s.timing.slow_intervals == 0 ? QStringLiteral("ok")
                                          : QStringLiteral("%1 slow").arg(s.timing.slow_intervals);
    case GapsLost:
      // Orders by packets lost, not by the number of gaps: "1/9" ranks above "3/4".
      if (sort) {
        return static_cast<qulonglong>(errors.lost);
      }
      return QStringLiteral("%1/%2").arg(errors.gaps).arg(errors.lost);
    case Duplicates:
      return static_cast<qulonglong>(errors.duplicates);
    case OutOfOrder:
      return static_cast<qulonglong>(errors.out_of_order);
    case Preview:
      return s.preview ? QStringLiteral("yes") : QStringLiteral("no");
    case Sync:
      return row.sync;
    case State:
      return state_text(s.state);
    case Merge:
      // Sorts by the enum's numeric value, so the order of Winning's values decides the order of
      // the rows.
      return sort ? QVariant(static_cast<int>(s.winning)) : QVariant(merge_text(s.winning));
    case Findings:
      if (sort) {
        // Sorts by how many findings a stream has, not by their names.
        return static_cast<int>(row.findings.size());
      }
      return row.findings.join(QStringLiteral(", "));
    default:
      return {};
  }
}

QVariant SourcesTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
      section < COLUMN_COUNT) {
    return QString::fromLatin1(HEADERS[section]);
  }
  return QAbstractTableModel::headerData(section, orientation, role);
}

// Takes the universe words out of the text and keeps the rest as one phrase: "u:5 desk" gives
// universe 5 and the text "desk". If several universe words are given, the last one counts. A word
// that doesn't match the pattern whole, such as "u:" while still being typed, is searched for as
// ordinary text.
void SourcesFilterProxy::set_text(const QString& text) {
  static const QRegularExpression universe_word(QStringLiteral("^u(?:niverse)?:(\\d{1,5})$"),
                                                QRegularExpression::CaseInsensitiveOption);
  QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  universe_ = 0;
  for (auto word = words.begin(); word != words.end();) {
    if (const QRegularExpressionMatch match = universe_word.match(*word); match.hasMatch()) {
      // No universe is 0 or above 63999: such a number shows nothing rather than everything.
      universe_ = std::clamp(match.captured(1).toInt(), -1, 64000);
      universe_ = universe_ == 0 ? -1 : universe_;
      word = words.erase(word);
    } else {
      ++word;
    }
  }
  // The remaining words must occur together in one column, separated by a single space; they are
  // not matched one by one.
  text_ = words.join(QLatin1Char(' '));
  invalidateFilter();
}

// A row must pass the universe test first, compared as a number, and then contain the text in at
// least one of four columns. The universe is among them as text, so a plain "5" also finds
// universe 15.
bool SourcesFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
  const QAbstractItemModel* model = sourceModel();
  if (universe_ != 0 &&
      model->index(source_row, SourcesTableModel::Universe, source_parent).data().toInt() !=
          universe_) {
    return false;
  }
  const QString& needle = text_;
  if (needle.isEmpty()) {
    return true;
  }
  for (const int column : {SourcesTableModel::Universe, SourcesTableModel::Name,
                           SourcesTableModel::Ip, SourcesTableModel::CidColumn}) {
    const QString text = model->index(source_row, column, source_parent).data().toString();
    if (text.contains(needle, Qt::CaseInsensitive)) {
      return true;
    }
  }
  return false;
}

// The model and proxy are children of the panel, and the layout gives it the widgets, so all of
// them are destroyed with it.
SourcesPanel::SourcesPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("sources_panel"));
  model_ = new SourcesTableModel(this);
  proxy_ = new SourcesFilterProxy(this);
  proxy_->setSourceModel(model_);
  // Without this the proxy would sort on the display text, and the model's numeric and address
  // keys would go unused.
  proxy_->setSortRole(Qt::UserRole);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  auto* bar = new QHBoxLayout;
  filter_ = new QLineEdit;
  filter_->setObjectName(QStringLiteral("sources_filter"));
  filter_->setPlaceholderText(QStringLiteral("Filter: name, IP or CID; u:5 for universe 5 alone"));
  filter_->setToolTip(
      QStringLiteral("Shows the rows whose universe, name, IP or CID contains the text.\n"
                     "u:5 shows universe 5 alone (not 15, nor a CID with a 5 in it);\n"
                     "u:5 desk shows the sources of universe 5 named like \"desk\"."));
  filter_->setClearButtonEnabled(true);
  connect(filter_, &QLineEdit::textChanged, proxy_, &SourcesFilterProxy::set_text);
  bar->addWidget(filter_, 1);
  auto* reset = new QPushButton(QStringLiteral("Reset errors"));
  reset->setObjectName(QStringLiteral("reset_errors"));
  reset->setToolTip(QStringLiteral("Count gaps, duplicates and out-of-order packets from now on"));
  connect(reset, &QPushButton::clicked, model_, &SourcesTableModel::reset_errors);
  bar->addWidget(reset);
  layout->addLayout(bar);

  view_ = new QTableView;
  view_->setObjectName(QStringLiteral("sources_view"));
  view_->setModel(proxy_);
  view_->setSortingEnabled(true);
  view_->sortByColumn(SourcesTableModel::Universe, Qt::AscendingOrder);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->verticalHeader()->hide();
  view_->verticalHeader()->setDefaultSectionSize(20);
  view_->horizontalHeader()->setStretchLastSection(true);
  // Names are what a technician reads first: room for a name of twenty characters.
  view_->horizontalHeader()->resizeSection(
      SourcesTableModel::Name,
      view_->fontMetrics().horizontalAdvance(QString(20, QLatin1Char('M'))));
  view_->setWordWrap(false);
  connect(view_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    // The clicked index counts rows as sorted and filtered, so it must be mapped back before it is
    // used in the model: the top row on screen may be row 7 there. stream() does no range check of
    // its own.
    const QModelIndex source = proxy_->mapToSource(index);
    if (!source.isValid()) {
      return;
    }
    const analysis::StreamSnapshot& s = model_->stream(source.row());
    // Takes the first sender and first name, the same ones the IP and Name columns show, so the
    // signal carries what the user saw in the row.
    const IpAddress ip = s.senders.empty() ? IpAddress{} : s.senders.front().address;
    Q_EMIT stream_activated(
        s.universe, QString::fromStdString(ip.to_string()),
        s.names.empty() ? QString() : QString::fromStdString(s.names.front().name));
  });
  layout->addWidget(view_, 1);
}

}  // namespace tessara
