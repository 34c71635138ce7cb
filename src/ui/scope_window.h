#pragma once

#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "monitor/scope_trace.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPainter;
class QPushButton;
class QSlider;
class QSpinBox;
class QTableWidget;
class QTimer;

namespace tessara {

class FlightRecorder;

// What the scope draws: the traces' series over a span, the marks, and how the span was read.
struct ScopeData {
  std::vector<scope::TraceChoice> traces;
  std::vector<scope::Series> series;
  std::vector<scope::Mark> marks;
  double latest = 0.0;        // the latest time read
  double read_ms = 0.0;       // reading and decoding the last piece, on the decoding thread
  std::size_t datagrams = 0;  // read for the last piece
  std::uint64_t dropped = 0;  // steps and marks that went past their bounds
};

// The plot of the scope: the traces as sample-and-hold steps on one axis (a 16-bit pair is
// scaled to the same height as an 8-bit level), two cursors, and the marks under the time axis.
// Left click (and drag) places cursor A, right click cursor B. GUI thread only.
class ScopePlot : public QWidget {
  Q_OBJECT

 public:
  explicit ScopePlot(QWidget* parent = nullptr);

  void set_data(std::shared_ptr<const ScopeData> data, double from, double to);
  void set_cursor(int which, std::optional<double> time);
  std::optional<double> cursor(int which) const { return cursors_[which & 1]; }
  double from() const { return from_; }
  double to() const { return to_; }
  const std::shared_ptr<const ScopeData>& data() const { return data_; }
  // The area the traces take inside the widget.
  QRect trace_area() const;
  double time_at(int x) const;
  int x_of(double time) const;
  // The mark under `pos` (within a few pixels of its tick), if any.
  const scope::Mark* mark_at(const QPoint& pos) const;

  // Draws the traces of `data` over [from, to] into `area`: per pixel column the lowest and
  // highest level held in it (so that a level held for one packet never vanishes), reaching to
  // the level the column before ended on, which draws the step between them.
  //
  // Our own painter rather than Qt Charts, by bench_widgets (BM_ScopePaint against
  // BM_ScopePaintQtCharts) on the 2-core development machine, 32 traces of 60 s at 44 Hz with a
  // new level in every packet into 1000 × 500 pixels: this painter 1.8 to 2.5 ms of CPU per
  // paint, decimation included; a shown QChartView of the same step lines 33 ms to paint again
  // and 129 ms with its points replaced, as each refresh of a live scope would. Charts also
  // draws every point, so a one-packet dip depends on which points land on its pixel; the
  // per-column low and high keep it at any zoom.
  static void paint_traces(QPainter& painter, const QRect& area, const ScopeData& data, double from,
                           double to);
  static QColor trace_colour(std::size_t index);

 Q_SIGNALS:
  void cursors_moved();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  std::shared_ptr<const ScopeData> data_;
  double from_ = 0.0;
  double to_ = 1.0;
  std::optional<double> cursors_[2];
};

// Window ▸ Scope: levels of up to 32 chosen addresses over time, like an oscilloscope: live (the
// span up to now), back over any span the flight recorder holds (live history or an opened
// capture, which the recorder holds while it is replayed), or caught by a trigger on one trace
// (rising, falling or any change across a level; single or normal; with a span before the
// trigger). Two cursors with time and level readouts, marks where the winning source changes,
// where sequence errors fell and where a stream ended, and the visible span saved as CSV or PNG.
//
// The recorder is read and decoded on the scope's own thread ("scope-decode"): live, the newest
// datagrams each 100 ms into the series kept; otherwise the whole span once (with a few seconds
// before it, so that the merge is settled where the span begins). The GUI thread takes the
// latest series at its 10 Hz timer and only paints.
class ScopeWindow : public QWidget {
  Q_OBJECT

 public:
  // How far back the live series go, beyond the span shown.
  static constexpr double LIVE_KEEP_SECONDS = 120.0;
  // Read before a span so that sources and the merge are known where it begins.
  static constexpr double SETTLE_SECONDS = 3.0;

  // `now` tells the latest time of the traffic (the clock live, the capture's time in a replay).
  ScopeWindow(const FlightRecorder* recorder, std::function<double()> now,
              QWidget* parent = nullptr);
  ~ScopeWindow() override;

  // Adds a trace (one already shown is not added twice); false, counted and said in the status
  // line when the scope holds MAX_TRACES already.
  bool add_trace(const scope::TraceChoice& choice);
  void remove_trace(std::size_t index);
  const std::vector<scope::TraceChoice>& traces() const { return traces_; }
  // Names a source of a universe for the trace table (its CID is shown when this gives none).
  using SourceNamer = std::function<std::string(int universe, const Cid& cid)>;
  void set_source_namer(SourceNamer namer) {
    namer_ = std::move(namer);
    update_table();
  }
  std::uint64_t refused_traces() const { return refused_; }

  // Live: the last `span` seconds up to now. History: [end - span, end].
  void show_live(double span);
  void show_history(double end, double span);
  bool live() const { return live_; }
  void arm_trigger(std::size_t trace, const scope::TriggerConfig& config);
  void disarm_trigger();

  ScopePlot* plot() const { return plot_; }
  // The visible span's levels as CSV; the plot as a PNG.
  std::string csv_text() const;
  bool save_csv(const QString& path) const;
  bool save_png(const QString& path) const;
  QString readout() const;
  QString status_text() const;

  // Reads the span afresh: the recorder was cleared (a replay begins, starts over or ends, and
  // its times are not those read so far).
  void read_again() { request(); }
  // Takes the latest decoded series and shows them (the timer calls it).
  void refresh();
  // For tests: waits (event loop not run) until the decoding thread has published the
  // request made last; false after `timeout_ms`.
  bool wait_decoded(int timeout_ms = 5000);

 private:
  struct Request {
    std::uint64_t generation = 0;
    std::vector<scope::TraceChoice> traces;
    bool live = true;
    double from = 0.0;
    double to = 0.0;
  };

  void build_ui();
  void request();
  void run();
  void update_table();
  void update_readout();
  void apply_view_controls();
  void apply_trigger_controls();

  const FlightRecorder* recorder_;
  std::function<double()> now_;
  SourceNamer namer_;
  std::vector<scope::TraceChoice> traces_;
  std::uint64_t refused_ = 0;
  bool live_ = true;
  double span_ = 10.0;
  double end_ = 0.0;  // history: where the span ends

  std::optional<std::size_t> trigger_trace_;
  scope::Trigger trigger_;
  std::optional<scope::Trigger::Frame> frame_;
  std::shared_ptr<const ScopeData> frame_data_;

  ScopePlot* plot_ = nullptr;
  QTableWidget* table_ = nullptr;
  QComboBox* view_ = nullptr;
  QComboBox* span_box_ = nullptr;
  QSlider* position_ = nullptr;
  QSpinBox* universe_ = nullptr;
  QSpinBox* address_ = nullptr;
  QSpinBox* fine_ = nullptr;
  QComboBox* trigger_edge_ = nullptr;
  QComboBox* trigger_trace_box_ = nullptr;
  QSpinBox* trigger_level_ = nullptr;
  QComboBox* trigger_mode_ = nullptr;
  QDoubleSpinBox* trigger_pre_ = nullptr;
  QPushButton* arm_ = nullptr;
  QLabel* readout_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* timer_ = nullptr;

  // Shared with the decoding thread.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Request request_;
  bool stopping_ = false;
  std::shared_ptr<const ScopeData> published_;
  std::uint64_t published_generation_ = 0;
  std::condition_variable published_cv_;
  std::thread thread_;
};

// Where "Add to scope" goes from the grids and the universe output: the main window sets it.
using ScopeOpener = std::function<void(const scope::TraceChoice&)>;
void set_scope_opener(ScopeOpener opener);
// False when no scope can be opened (no main window).
bool add_to_scope(const scope::TraceChoice& choice);

}  // namespace tessara
