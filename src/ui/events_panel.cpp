/*
 * Keeps a bounded history of analysis events and the active findings, shows them in a filtered
 * table and writes the filtered history to a file. New data and filter changes only set a shared
 * dirty flag; the refresh then rebuilds the rows and clears it. Filter changes refresh at once,
 * while added events and findings wait for the caller's next refresh. Events that take a
 * universe's last source are also gathered into groups, which the refresh merges into the event
 * rows by id, so events must arrive in ascending id order. Table and file share one event filter,
 * but group lines and findings appear only in the table.
 */
#include "ui/events_panel.h"

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextStream>
#include <QVBoxLayout>
#include <algorithm>

#include "base/text_format.h"
#include "monitor/finding_catalogue.h"

namespace tessara {
namespace {

// A string_view need not end in a null, so the length is passed along with the pointer.
QString text_of(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "HH:mm:ss.zzz" in local time. Rows come in time order and many share a second, so the local
// time of the last second asked for is kept: the time zone is looked up once per second shown
// rather than once per row.
class TimeText {
 public:
  QString operator()(double seconds) {
    const auto ms = static_cast<qint64>(seconds * 1000.0);
    // Rounds down for negative times too, so that the milliseconds left over stay within 0 to 999:
    // -1 ms gives second -1 and ".999", where plain division would give second 0 and a remainder
    // of -1.
    const qint64 second = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    // The empty prefix marks that nothing is kept yet; without that test a first time within
    // second 0 would match the initial value and come out without its hours.
    if (second != second_ || prefix_.isEmpty()) {
      second_ = second;
      prefix_ = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("HH:mm:ss"));
    }
    return prefix_ + QLatin1Char('.') +
           QStringLiteral("%1").arg(ms - second * 1000, 3, 10, QLatin1Char('0'));
  }

 private:
  qint64 second_ = 0;
  QString prefix_;
};

// Quotes a field only when it holds a comma, a quote or a newline, doubling the quotes inside: a
// "b" becomes "a ""b""" in the file.
QString csv_field(const QString& text) {
  if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
      !text.contains(QLatin1Char('\n'))) {
    return text;
  }
  QString quoted = text;
  quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QColor severity_color(analysis::Severity severity) {
  switch (severity) {
    case analysis::Severity::Error:
      return QColor(QStringLiteral("#ff6666"));
    case analysis::Severity::Warning:
      return QColor(QStringLiteral("#f0c040"));
    case analysis::Severity::Info:
      break;
  }
  return QColor(QStringLiteral("#c8ccd4"));
}

}  // namespace

analysis::Severity event_severity(const analysis::Event& event) {
  using analysis::EventKind;
  // Only the raising of a finding takes that finding's severity; another kind of event that
  // carries a finding keeps the severity its kind has in the catalogue.
  if (event.finding && event.kind == EventKind::FindingRaised) {
    return analysis::severity_of(*event.finding);
  }
  return analysis::event_info(event.kind).severity;
}

// The order of the fields must match the header line written by save. Only name and detail go
// through csv_field, being the free text here; time is in seconds with three decimals.
QString event_csv(const analysis::Event& e) {
  return QStringList{QString::number(e.id),
                     QString::number(e.time, 'f', 3),
                     text_of(analysis::to_string(e.kind)),
                     text_of(analysis::to_string(event_severity(e))),
                     QString::number(e.universe),
                     QString::fromStdString(analysis::cid_text(e.cid)),
                     QString::fromStdString(e.sender.to_string()),
                     csv_field(QString::fromStdString(e.name)),
                     csv_field(QString::fromStdString(e.detail))}
      .join(QLatin1Char(','));
}

QString event_json(const analysis::Event& e) {
  QJsonObject o;
  // QJsonValue has no unsigned 64-bit form, so the id is cast to the signed one.
  o[QStringLiteral("id")] = static_cast<qint64>(e.id);
  o[QStringLiteral("time")] = e.time;
  o[QStringLiteral("kind")] = text_of(analysis::to_string(e.kind));
  o[QStringLiteral("severity")] = text_of(analysis::to_string(event_severity(e)));
  o[QStringLiteral("universe")] = e.universe;
  o[QStringLiteral("cid")] = QString::fromStdString(analysis::cid_text(e.cid));
  o[QStringLiteral("sender")] = QString::fromStdString(e.sender.to_string());
  o[QStringLiteral("name")] = QString::fromStdString(e.name);
  o[QStringLiteral("detail")] = QString::fromStdString(e.detail);
  // The key is left out, not written as null, when the event has no finding.
  if (e.finding) {
    o[QStringLiteral("finding")] = text_of(analysis::to_string(*e.finding));
  }
  // Compact output has no line breaks, which keeps each event on the single line that JSON lines
  // needs.
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

EventsPanel::EventsPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("events_panel"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  auto* bar = new QHBoxLayout;
  severity_ = new QComboBox;
  severity_->setObjectName(QStringLiteral("events_severity"));
  // The item data are thresholds that passes, no_source_text and refresh compare with the numeric
  // value of Severity; -1 lets everything through. "Warnings and errors" is 1, so the enum's
  // values must go on rising from Info through Warning to Error.
  severity_->addItem(QStringLiteral("All severities"), -1);
  severity_->addItem(QStringLiteral("Warnings and errors"), 1);
  severity_->addItem(QStringLiteral("Errors"), 2);
  kind_ = new QComboBox;
  kind_->setObjectName(QStringLiteral("events_kind"));
  kind_->addItem(QStringLiteral("All kinds"), -1);
  for (const analysis::EventInfo& info : analysis::EVENT_CATALOGUE) {
    kind_->addItem(text_of(info.title), static_cast<int>(info.kind));
  }
  universe_ = new QSpinBox;
  universe_->setObjectName(QStringLiteral("events_universe"));
  universe_->setRange(0, 63999);
  // Qt shows this text in place of the minimum, 0, which the filters read as no restriction.
  universe_->setSpecialValueText(QStringLiteral("All universes"));
  auto* save = new QPushButton(QStringLiteral("Save as…"));
  connect(save, &QPushButton::clicked, this, &EventsPanel::save_dialog);
  // Connected only after the boxes are filled: the first addItem moves the current index from -1
  // to 0, and the signal would run refresh before table_ exists.
  for (QComboBox* box : {severity_, kind_}) {
    connect(box, &QComboBox::currentIndexChanged, this, [this] {
      // Without the flag refresh would return at once, since the data themselves have not changed.
      dirty_ = true;
      refresh();
    });
  }
  connect(universe_, &QSpinBox::valueChanged, this, [this] {
    dirty_ = true;
    refresh();
  });
  bar->addWidget(severity_);
  bar->addWidget(kind_);
  bar->addWidget(new QLabel(QStringLiteral("Universe:")));
  bar->addWidget(universe_);
  bar->addStretch();
  bar->addWidget(save);
  layout->addLayout(bar);

  table_ = new QTableWidget(0, 6);
  table_->setObjectName(QStringLiteral("events_table"));
  table_->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("What"),
                                     QStringLiteral("Universe"), QStringLiteral("Source"),
                                     QStringLiteral("IP"), QStringLiteral("Details")});
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(20);
  table_->horizontalHeader()->setStretchLastSection(true);
  // Room for what the columns say: the time to the millisecond, "ACTIVE" and the kind of event,
  // a name of twenty characters, an address; the details take the rest.
  const int character = table_->fontMetrics().horizontalAdvance(QLatin1Char('M'));
  const int padding = 12;
  const int characters[] = {12, 24, 8, 20, 15};
  for (int column = 0; column < 5; ++column) {
    // With an "M" 10 pixels wide, the time column gets 12 * 10 + 12 = 132 pixels.
    table_->horizontalHeader()->resizeSection(column, characters[column] * character + padding);
  }
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setWordWrap(false);
  layout->addWidget(table_, 1);
}

void EventsPanel::add_events(const std::vector<analysis::Event>& events) {
  if (events.empty()) {
    return;
  }
  for (const analysis::Event& e : events) {
    events_.push_back(e);
    if (!e.last_source) {
      continue;
    }
    // The window runs from the group's first event, not its latest, so a slow trickle cannot
    // stretch a group without end. Events at 10.0, 10.6 and 11.2 s make two groups, as 11.2 is 1.2
    // s after the first. A time earlier than the group's start also begins a new one.
    if (no_source_.empty() || e.time < no_source_.back().first ||
        e.time - no_source_.back().first > NO_SOURCE_WINDOW) {
      no_source_.push_back(NoSource{e.time, e.time, e.id, {}, analysis::Severity::Info});
    }
    NoSource& n = no_source_.back();
    n.time = e.time;
    n.last_id = e.id;
    // The group takes the gravest severity among its events, which decides its colour and whether
    // the severity filter shows it.
    n.severity = std::max(n.severity, event_severity(e));
    // A universe can lose its last source more than once within the window; it is listed once.
    if (std::find(n.universes.begin(), n.universes.end(), e.universe) == n.universes.end()) {
      n.universes.push_back(e.universe);
    }
  }
  while (events_.size() > MAX_EVENTS) {
    events_.pop_front();
  }
  // A group goes once its last event has been dropped, as there is no row left to place it above.
  // Reading events_.front() is valid because the batch was not empty and the trimming leaves
  // MAX_EVENTS.
  while (!no_source_.empty() && no_source_.front().last_id < events_.front().id) {
    no_source_.pop_front();
  }
  dirty_ = true;
}

void EventsPanel::set_findings(const std::vector<analysis::Finding>& findings) {
  std::vector<analysis::Finding> active;
  for (const analysis::Finding& f : findings) {
    if (f.active) {
      active.push_back(f);
    }
  }
  const auto same = [](const analysis::Finding& x, const analysis::Finding& y) {
    return x.id == y.id && x.count == y.count && x.text == y.text;
  };
  // The table is marked for a rebuild only when the active findings differ in number, order, id,
  // count or text, so calling this with an unchanged list costs no redraw. The form with both end
  // iterators also copes with lists of different lengths.
  if (!std::equal(active.begin(), active.end(), findings_.begin(), findings_.end(), same)) {
    findings_ = std::move(active);
    dirty_ = true;
  }
}

bool EventsPanel::passes(const analysis::Event& e) const {
  const int severity = severity_->currentData().toInt();
  const int kind = kind_->currentData().toInt();
  return (severity < 0 || static_cast<int>(event_severity(e)) >= severity) &&
         (kind < 0 || static_cast<int>(e.kind) == kind) &&
         (universe_->value() == 0 || e.universe == universe_->value());
}

QString EventsPanel::no_source_text(const NoSource& n) const {
  using analysis::EventKind;
  const int severity = severity_->currentData().toInt();
  const int kind = kind_->currentData().toInt();
  // The group's line stands for streams that ended or were lost, so a kind filter hides it unless
  // it is set to one of those two.
  if ((severity >= 0 && static_cast<int>(n.severity) < severity) ||
      (kind >= 0 && kind != static_cast<int>(EventKind::StreamTerminated) &&
       kind != static_cast<int>(EventKind::StreamLost))) {
    return {};
  }
  std::vector<int> universes = n.universes;
  // With a universe chosen the line names that one alone: a group of 30 to 33 filtered on 31 reads
  // "Universe 31 now has no source", and a filter on 40 hides it.
  if (universe_->value() != 0) {
    universes.assign(1, universe_->value());
    if (std::find(n.universes.begin(), n.universes.end(), universe_->value()) ==
        n.universes.end()) {
      return {};
    }
  }
  const QString list = QString::fromStdString(text::number_ranges(universes));
  return universes.size() == 1 ? QStringLiteral("Universe %1 now has no source").arg(list)
                               : QStringLiteral("Universes %1 now have no source").arg(list);
}

void EventsPanel::refresh() {
  if (!dirty_) {
    return;
  }
  dirty_ = false;
  const int severity = severity_->currentData().toInt();
  std::vector<const analysis::Finding*> findings;
  // Findings follow the severity and universe filters but not the kind filter. The pointers kept
  // here stay valid because findings_ is not changed until the table is filled.
  for (const analysis::Finding& f : findings_) {
    if ((severity < 0 || static_cast<int>(f.severity) >= severity) &&
        (universe_->value() == 0 || f.universe == universe_->value())) {
      findings.push_back(&f);
    }
  }
  // The latest begun first: a finding keeps its place while it lasts.
  std::sort(findings.begin(), findings.end(),
            [](const analysis::Finding* a, const analysis::Finding* b) {
              // Findings that began at the same time are ordered by id, so their rows do not swap
              // between refreshes.
              return a->first_time != b->first_time ? a->first_time > b->first_time : a->id > b->id;
            });
  // Newest first; a line about universes left without a source goes just above the last event
  // that left one so.
  struct Line {
    // One of the two pointers is set in each line, and the filling loop below tells the sorts
    // apart by no_source.
    const analysis::Event* event = nullptr;
    const NoSource* no_source = nullptr;
    QString text;
  };
  std::vector<Line> events;
  auto no_source = no_source_.rbegin();
  for (auto it = events_.rbegin(); it != events_.rend() && events.size() < MAX_ROWS; ++it) {
    // Both lists are walked from their newest end. With events 9, 8, 7 and a group whose last_id
    // is 8, nothing is added at 9, and at 8 the group's line goes in before that event's row. This
    // happens before the filter test, so the line appears even when event 8 itself is filtered
    // out.
    for (; no_source != no_source_.rend() && no_source->last_id >= it->id; ++no_source) {
      if (QString text = no_source_text(*no_source); !text.isEmpty()) {
        events.push_back(Line{nullptr, &*no_source, std::move(text)});
      }
    }
    if (passes(*it)) {
      events.push_back(Line{&*it, nullptr, {}});
    }
  }
  TimeText time_text;
  table_->setUpdatesEnabled(false);
  // Must come before the signals are blocked: the view learns of added and removed rows through
  // them.
  table_->setRowCount(static_cast<int>(findings.size() + events.size()));
  // The cells are rewritten in place, with the model quiet: a new event moves every row down,
  // and one change signal per cell of 2,000 rows would cost more than the texts themselves.
  // The view repaints once at the end.
  QAbstractItemModel* model = table_->model();
  const bool was_blocked = model->blockSignals(true);
  int row = 0;
  // `what`: the tooltip of the second cell (a finding's description).
  const auto put = [&](const QStringList& cells, const QColor& color, bool bold,
                       const QString& what = QString()) {
    for (int c = 0; c < cells.size(); ++c) {
      QTableWidgetItem* item = table_->item(row, c);
      // Rows that are new to the table have no items yet; older ones are reused, and the
      // comparisons below skip the setters for whatever is already right.
      if (item == nullptr) {
        item = new QTableWidgetItem;
        table_->setItem(row, c, item);
      }
      if (item->text() != cells[c]) {
        item->setText(cells[c]);
      }
      if (item->foreground().color() != color) {
        item->setForeground(color);
      }
      if (item->font().bold() != bold) {
        QFont font = item->font();
        font.setBold(bold);
        item->setFont(font);
      }
      if (c == 1 && item->toolTip() != what) {
        item->setToolTip(what);
      }
    }
    ++row;
  };
  for (const analysis::Finding* f : findings) {
    const analysis::FindingInfo& info = analysis::finding_info(f->kind);
    put({time_text(f->first_time),
         QStringLiteral("ACTIVE %1 ×%2").arg(text_of(info.title)).arg(f->count),
         f->universe ? QString::number(f->universe) : QString(), QString::fromStdString(f->name),
         !f->sender.is_unspecified() ? QString::fromStdString(f->sender.to_string()) : QString(),
         QString::fromStdString(f->text)},
        severity_color(f->severity), true, text_of(info.description));
  }
  for (const Line& line : events) {
    if (line.no_source != nullptr) {
      const NoSource& n = *line.no_source;
      // The empty cells are passed too, because the reused row may still hold the text of another
      // line.
      put({time_text(n.time), line.text, QString(), QString(), QString(), QString()},
          severity_color(n.severity), true);
      continue;
    }
    const analysis::Event* e = line.event;
    const analysis::EventInfo& info = analysis::event_info(e->kind);
    QString what = text_of(info.title);
    QString description = text_of(info.description);
    // An event about a finding shows both titles, as "event title: finding title", and the tooltip
    // describes the finding instead of the event kind.
    if (e->finding) {
      const analysis::FindingInfo& finding = analysis::finding_info(*e->finding);
      what += QStringLiteral(": ") + text_of(finding.title);
      description = text_of(finding.description);
    }
    put({time_text(e->time), what, e->universe ? QString::number(e->universe) : QString(),
         QString::fromStdString(e->name),
         !e->sender.is_unspecified() ? QString::fromStdString(e->sender.to_string()) : QString(),
         QString::fromStdString(e->detail)},
        severity_color(event_severity(*e)), false, description);
  }
  // Puts back the earlier state rather than plain false, in case the signals were already blocked
  // by a caller.
  model->blockSignals(was_blocked);
  table_->setUpdatesEnabled(true);
  // The blocked signals told the view nothing of the new cells, so the repaint is asked for here.
  table_->viewport()->update();
}

bool EventsPanel::save(const QString& path, QString* error) const {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    if (error) {
      *error = file.errorString();
    }
    return false;
  }
  const bool csv = path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive);
  QTextStream out(&file);
  if (csv) {
    out << "id,time,kind,severity,universe,cid,sender,name,detail\n";
  }
  for (const analysis::Event& e : events_) {
    // The filters apply as in the table, but MAX_ROWS does not: every kept event that matches is
    // written.
    if (passes(e)) {
      out << (csv ? event_csv(e) : event_json(e)) << '\n';
    }
  }
  // The stream buffers its text, so a failed write, such as on a full disk, may show in
  // file.error() only after the flush. A false return at this point can leave a partly written
  // file.
  out.flush();
  if (file.error() != QFileDevice::NoError) {
    if (error) {
      *error = file.errorString();
    }
    return false;
  }
  return true;
}

void EventsPanel::save_dialog() {
  const QString path = QFileDialog::getSaveFileName(
      this, QStringLiteral("Save events"), QStringLiteral("tessara-events.csv"),
      QStringLiteral("CSV (*.csv);;JSON lines (*.jsonl)"));
  QString error;
  // The path is empty when the dialog was cancelled, which is not an error.
  if (!path.isEmpty() && !save(path, &error)) {
    // The two-argument arg fills both places in one pass, so a "%2" within the path is not taken
    // for a placeholder.
    QMessageBox::warning(this, QStringLiteral("Save events"),
                         QStringLiteral("Could not save %1: %2").arg(path, error));
  }
}

}  // namespace tessara
