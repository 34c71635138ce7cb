#pragma once

#include <QString>
#include <QWidget>
#include <deque>
#include <vector>

#include "monitor/analysis_types.h"

class QComboBox;
class QSpinBox;
class QTableWidget;

namespace tessara {

// How serious an event is: a finding's own severity, a lost stream, sequence errors and a lost
// sync are warnings, the rest information.
analysis::Severity event_severity(const analysis::Event& event);

// One CSV line (no newline) and one JSON line of an event, as "Save as…" writes them.
QString event_csv(const analysis::Event& event);
QString event_json(const analysis::Event& event);

// The events timeline, newest first, under the active findings (the latest begun first), filterable
// by severity, kind and universe. Rows name events and findings by their catalogue titles. When
// streams end or are lost and leave universes without any source, one line says so for all the
// universes that went within NO_SOURCE_WINDOW of each other ("Universes 30–33 now have no
// source"). Keeps the newest MAX_EVENTS events; shows at most MAX_ROWS of those that match.
class EventsPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::size_t MAX_EVENTS = 10000;
  static constexpr int MAX_ROWS = 2000;
  static constexpr double NO_SOURCE_WINDOW = 1.0;  // seconds

  explicit EventsPanel(QWidget* parent = nullptr);

  void add_events(const std::vector<analysis::Event>& events);
  // Forgets every event and finding (another source of data begins).
  void clear() {
    events_.clear();
    no_source_.clear();
    findings_.clear();
    dirty_ = true;
  }
  void set_findings(const std::vector<analysis::Finding>& findings);
  // Rebuilds the table if anything changed since the last call.
  void refresh();
  // Writes the kept events (oldest first) that pass the filters, CSV or JSON lines by the file's
  // suffix (.csv or anything else). False with `error` set when the file cannot be written.
  bool save(const QString& path, QString* error = nullptr) const;

  QTableWidget* table() const { return table_; }

 private:
  // Universes left without a source by the events up to `last_id`, the first of them at `first`.
  struct NoSource {
    double first = 0.0;
    double time = 0.0;
    std::uint64_t last_id = 0;
    std::vector<int> universes;
    analysis::Severity severity = analysis::Severity::Info;
  };

  bool passes(const analysis::Event& event) const;
  // The line of `n` as the filters show it; empty when they hide it.
  QString no_source_text(const NoSource& n) const;
  void save_dialog();

  std::deque<analysis::Event> events_;
  std::deque<NoSource> no_source_;  // by last_id
  std::vector<analysis::Finding> findings_;
  bool dirty_ = true;
  QComboBox* severity_ = nullptr;
  QComboBox* kind_ = nullptr;
  QSpinBox* universe_ = nullptr;
  QTableWidget* table_ = nullptr;
};

}  // namespace tessara
