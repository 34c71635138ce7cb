/*
 * Plots recorded levels over time, with a trigger, two cursors and export of the span shown. A
 * worker thread reads datagrams from the recorder, decodes them into traces and marks, and
 * publishes a snapshot; a timer on the UI thread picks it up, runs the trigger on it and passes it
 * to the plot. The request and the published snapshot are shared under one mutex, and a generation
 * number ties them together, so that a result decoded for earlier traces or an earlier span is not
 * taken for the present one. Table, readout, status and CSV all work from the snapshot the plot
 * holds.
 */
#include "ui/scope_window.h"

#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/thread_name.h"
#include "monitor/flight_recorder.h"

namespace tessara {
namespace {

constexpr int REFRESH_MS = 100;
constexpr int LEFT_MARGIN = 44;
constexpr int RIGHT_MARGIN = 10;
constexpr int TOP_MARGIN = 14;
constexpr int BOTTOM_MARGIN = 36;  // time labels, and the marks' row under them
constexpr double SPANS[] = {1.0, 5.0, 10.0, 30.0, 60.0, 300.0};

const QColor BACKGROUND(0x10, 0x14, 0x18);
const QColor GRID(0x2a, 0x30, 0x38);
const QColor AXIS_TEXT(0xa0, 0xa8, 0xb0);
const QColor CURSOR_COLOURS[2] = {QColor(0xff, 0xe0, 0x40), QColor(0xff, 0x60, 0xff)};

QColor mark_colour(scope::MarkKind kind) {
  switch (kind) {
    case scope::MarkKind::WinnerChanged:
      return QColor(0x40, 0xd0, 0xff);
    case scope::MarkKind::SequenceErrors:
      return QColor(0xff, 0xa0, 0x20);
    case scope::MarkKind::StreamEnded:
      return QColor(0xff, 0x40, 0x40);
  }
  return Qt::white;
}

// `time` is in seconds since the epoch, rounded to the nearest millisecond and shown in local
// time: 1.2346 becomes 1235 ms.
QString time_text(double time, bool fine) {
  const QDateTime at =
      QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(time * 1000)));
  return at.toString(fine ? QStringLiteral("hh:mm:ss.zzz") : QStringLiteral("hh:mm:ss"));
}

QString level_text(int value) {
  return value == scope::NO_LEVEL ? QStringLiteral("\u2014") : QString::number(value);
}

// A step of about a ninth of `span` from 1, 2, 5 times a power of ten.
double tick_step(double span) {
  // `span` must be above zero for the logarithm, which set_data() ensures. A span of 10 s gives
  // rough 1.11 and power 1, and the first multiple that reaches it is 2 s; a span of 300 s gives
  // 33.3 and 10, so 50 s.
  const double rough = span / 9.0;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= rough) {
      return m * power;
    }
  }
  return 10.0 * power;
}

// A local static is built on first use, so installing an opener does not depend on the order in
// which globals are initialised.
ScopeOpener& opener() {
  static ScopeOpener o;
  return o;
}

}  // namespace

void set_scope_opener(ScopeOpener o) {
  opener() = std::move(o);
}

// True means that an opener was installed and got the choice; whether the trace found room in the
// scope is not reported here.
bool add_to_scope(const scope::TraceChoice& choice) {
  if (!opener()) {
    return false;
  }
  opener()(choice);
  return true;
}

// --- ScopePlot ---

ScopePlot::ScopePlot(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("scope_plot"));
  setMinimumSize(400, 240);
  // Qt then leaves the background alone, so paintEvent() has to cover the whole widget, which its
  // first fill does.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(false);
}

void ScopePlot::set_data(std::shared_ptr<const ScopeData> data, double from, double to) {
  data_ = std::move(data);
  from_ = from;
  // Keeps the span at one millisecond or more: x_of() divides by it and tick_step() takes its
  // logarithm.
  to_ = std::max(to, from + 1e-3);
  update();
}

void ScopePlot::set_cursor(int which, std::optional<double> time) {
  // The mask turns any number into a valid index, 0 for A and 1 for B. An empty time takes the
  // cursor away.
  cursors_[which & 1] = time;
  update();
  Q_EMIT cursors_moved();
}

QRect ScopePlot::trace_area() const {
  return rect().adjusted(LEFT_MARGIN, TOP_MARGIN, -RIGHT_MARGIN, -BOTTOM_MARGIN);
}

double ScopePlot::time_at(int x) const {
  const QRect area = trace_area();
  // The inverse of x_of(), to within a pixel. It extrapolates for points beside the trace area, so
  // the mouse handlers clamp what it returns.
  return from_ + (x - area.left()) * (to_ - from_) / std::max(area.width(), 1);
}

int ScopePlot::x_of(double time) const {
  const QRect area = trace_area();
  // Over 10 s and 1000 pixels, a time 2.5 s after `from_` lands 250 pixels into the area. Rounding
  // down rather than towards zero keeps times just before the left edge out of the first column.
  return area.left() + static_cast<int>(std::floor((time - from_) / (to_ - from_) * area.width()));
}

QColor ScopePlot::trace_colour(std::size_t index) {
  static const QColor palette[] = {QColor(0x4c, 0xe0, 0x60), QColor(0x40, 0xa8, 0xff),
                                   QColor(0xff, 0xb0, 0x30), QColor(0xe0, 0x60, 0xe0),
                                   QColor(0x50, 0xe0, 0xd8), QColor(0xff, 0x70, 0x70),
                                   QColor(0xd0, 0xd0, 0x50), QColor(0xb0, 0x90, 0xff)};
  constexpr std::size_t n = std::size(palette);
  // Past the palette, the same hues a little darker, then lighter.
  const QColor base = palette[index % n];
  // Index 10 is the third hue (10 % 8 = 2) in its first darker shade (10 / 8 = 1). From index 32
  // on the colours repeat.
  switch ((index / n) % 4) {
    case 1:
      return base.darker(140);
    case 2:
      return base.lighter(130);
    case 3:
      return base.darker(180);
    default:
      return base;
  }
}

void ScopePlot::paint_traces(QPainter& painter, const QRect& area, const ScopeData& data,
                             double from, double to) {
  const int width = area.width();
  const int height = area.height();
  if (width <= 0 || height <= 1) {
    return;
  }
  // Column by column into a buffer that holds each pixel column contiguously, so that a column's
  // span is one fill; turned into an image row by row at the end. Later traces cover earlier
  // ones; where no trace is, the image is transparent.
  // Both are kept from paint to paint: fresh megabytes each time cost more in page faults than
  // the drawing itself.
  thread_local std::vector<QRgb> columns_buffer;
  thread_local QImage image;
  const auto h = static_cast<std::size_t>(height);
  // Refilling with 0, which is transparent, wipes what the last paint left; the buffer serves all
  // plots painted on this thread.
  columns_buffer.assign(static_cast<std::size_t>(width) * h, 0);
  const std::int64_t range = height - 1;
  for (std::size_t t = 0; t < data.series.size() && t < data.traces.size(); ++t) {
    const std::int64_t full = data.traces[t].full_scale();
    // Row of level `v`, 0 at the top.
    auto row = [&](int v) {
      // Full scale lands on row 0 and level 0 on the last row. With a range of 510 and a full
      // scale of 255, level 128 gives 510 - 256 = 254. The clamp keeps a level beyond full scale
      // inside its own column of the buffer.
      return static_cast<std::size_t>(std::clamp<std::int64_t>(range - v * range / full, 0, range));
    };
    // The palette is opaque, so this value is also correct in the premultiplied format of the
    // image.
    const QRgb colour = trace_colour(t).rgba();
    // The result is indexed by pixel column straight into a buffer of `width` columns, so it must
    // not hold more than were asked for.
    const std::vector<scope::Column> cols = scope::decimate(data.series[t], from, to, width);
    int previous = scope::NO_LEVEL;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const scope::Column& col = cols[c];
      // Nothing is drawn where the trace has no level, and forgetting the previous level keeps the
      // next held column from drawing a step across the gap.
      if (!col.held) {
        previous = scope::NO_LEVEL;
        continue;
      }
      // From the lowest to the highest level in the column, and to the level the column before
      // ended on, which draws the step between them.
      int low = col.low;
      int high = col.high;
      if (previous != scope::NO_LEVEL) {
        low = std::min(low, previous);
        high = std::max(high, previous);
      }
      // Taken after the step is worked out and from the level the column ended on, not its
      // extremes, so the next column joins on where the trace really was.
      previous = col.last;
      // Two pixels high at least, so that a held level reads as a line.
      QRgb* column = columns_buffer.data() + c * h;
      // Rows count downwards, so the higher level is the start of the fill and the end is
      // exclusive. The limit `h` stops the fill from spilling into the next column: with a height
      // of 511, level 0 is on row 510 and fills that one row.
      std::fill(column + row(high), column + std::min(row(low) + 2, h), colour);
    }
  }
  if (image.size() != QSize(width, height)) {
    image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
  }
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    const QRgb* from_column = columns_buffer.data() + y;
    for (int x = 0; x < width; ++x) {
      // Pixel (x, y) sits at x * h + y in the buffer, so this walks one row across the columns.
      line[x] = from_column[static_cast<std::size_t>(x) * h];
    }
  }
  painter.drawImage(area.topLeft(), image);
}

void ScopePlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), BACKGROUND);
  const QRect area = trace_area();
  const QFontMetrics fm(font());

  // Level grid: quarters of the axis, as 8-bit levels.
  painter.setPen(GRID);
  for (int q = 0; q <= 4; ++q) {
    // The labels come out as 0, 63, 127, 191 and 255. A trace with another full scale is stretched
    // over the same height, so for it these lines mark quarters, not its own values.
    const int y = area.bottom() - q * (area.height() - 1) / 4;
    painter.setPen(GRID);
    painter.drawLine(area.left(), y, area.right(), y);
    painter.setPen(AXIS_TEXT);
    painter.drawText(QRect(0, y - fm.height() / 2, LEFT_MARGIN - 6, fm.height()),
                     Qt::AlignRight | Qt::AlignVCenter, QString::number(q * 255 / 4));
  }
  // Time grid.
  const double step = tick_step(to_ - from_);
  // Steps below a second need milliseconds in the label, or neighbouring lines would show the same
  // text. A span of 1 s has a step of 0.2 s.
  const bool fine = step < 1.0;
  // Starts at the first multiple of the step in view, so the lines stay at fixed times while the
  // span slides: from 12.3 with a step of 2, the first is at 14.
  for (double t = std::ceil(from_ / step) * step; t <= to_; t += step) {
    const int x = x_of(t);
    painter.setPen(GRID);
    painter.drawLine(x, area.top(), x, area.bottom());
    painter.setPen(AXIS_TEXT);
    const QString text = time_text(t, fine);
    const int w = fm.horizontalAdvance(text);
    // Centred on its line, but pushed inwards at the edges of the widget so that the text stays
    // whole.
    painter.drawText(std::clamp(x - w / 2, 0, width() - w), area.bottom() + 4 + fm.ascent(), text);
  }

  painter.setPen(GRID);
  // One pixel less each way, because a rectangle drawn with a pen comes out one pixel wider and
  // higher than its size.
  painter.drawRect(area.adjusted(0, 0, -1, -1));
  if (data_) {
    // The clip holds for the traces alone; it has to be gone before the marks, whose triangles lie
    // below the trace area.
    painter.save();
    painter.setClipRect(area);
    paint_traces(painter, area, *data_, from_, to_);
    painter.restore();
    // Marks: a tick in the row under the time labels, and a faint line up through the traces.
    const int row = height() - 9;
    for (const scope::Mark& m : data_->marks) {
      if (m.time < from_ || m.time > to_) {
        continue;
      }
      const int x = x_of(m.time);
      QColor c = mark_colour(m.kind);
      painter.setPen(c);
      painter.setBrush(c);
      const QPoint tri[] = {QPoint(x, row - 5), QPoint(x - 4, row + 4), QPoint(x + 4, row + 4)};
      painter.drawPolygon(tri, 3);
      c.setAlpha(70);
      painter.setPen(QPen(c, 1, Qt::DotLine));
      painter.drawLine(x, area.top(), x, area.bottom());
    }
    painter.setBrush(Qt::NoBrush);
  }

  // Cursors.
  for (int i = 0; i < 2; ++i) {
    // A cursor outside the span is left undrawn but stays placed: the readout goes on using it,
    // and it shows again when the span comes back to it.
    if (!cursors_[i] || *cursors_[i] < from_ || *cursors_[i] > to_) {
      continue;
    }
    const int x = x_of(*cursors_[i]);
    painter.setPen(QPen(CURSOR_COLOURS[i], 1, Qt::DashLine));
    painter.drawLine(x, area.top(), x, area.bottom());
    painter.drawText(x + 3, area.top() + fm.ascent() - 2,
                     i == 0 ? QStringLiteral("A") : QStringLiteral("B"));
  }
}

void ScopePlot::mousePressEvent(QMouseEvent* event) {
  const QRect area = trace_area();
  const int x = event->position().toPoint().x();
  // Four pixels of slack on either side make the first and last moment easy to hit; the clamp
  // below brings such a click back into the span.
  if (x < area.left() - 4 || x > area.right() + 4) {
    return;
  }
  const double t = std::clamp(time_at(event->position().toPoint().x()), from_, to_);
  // The right button places B, and the others place A.
  set_cursor(event->button() == Qt::RightButton ? 1 : 0, t);
}

void ScopePlot::mouseMoveEvent(QMouseEvent* event) {
  // Dragging moves A alone, and a drag past the edge holds it at the end of the span.
  if ((event->buttons() & Qt::LeftButton) != 0) {
    set_cursor(0, std::clamp(time_at(event->position().toPoint().x()), from_, to_));
  }
}

const scope::Mark* ScopePlot::mark_at(const QPoint& pos) const {
  if (!data_ || pos.y() < height() - 16) {
    return nullptr;
  }
  const scope::Mark* best = nullptr;
  // A mark has to be within five pixels. The comparison is strict, so of two equally near marks
  // the earlier one in the list wins. The pointer returned leads into `data_` and is good until
  // the next set_data().
  int distance = 6;
  for (const scope::Mark& m : data_->marks) {
    if (m.time < from_ || m.time > to_) {
      continue;
    }
    if (const int d = std::abs(x_of(m.time) - pos.x()); d < distance) {
      distance = d;
      best = &m;
    }
  }
  return best;
}

bool ScopePlot::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    if (const scope::Mark* m = mark_at(help->pos())) {
      QToolTip::showText(
          help->globalPos(),
          time_text(m->time, true) + QStringLiteral("  ") + QString::fromStdString(m->text), this);
    } else {
      // Takes away the text of the mark the pointer has just left.
      QToolTip::hideText();
    }
    return true;
  }
  return QWidget::event(event);
}

// --- ScopeWindow ---

ScopeWindow::ScopeWindow(const FlightRecorder* recorder, std::function<double()> now,
                         QWidget* parent)
    : QWidget(parent, Qt::Window), recorder_(recorder), now_(std::move(now)) {
  setObjectName(QStringLiteral("scope_window"));
  setWindowTitle(QStringLiteral("Scope"));
  build_ui();
  end_ = now_();
  // The worker reads the recorder until the destructor joins it, so the recorder must outlive this
  // window.
  thread_ = std::thread([this] { run(); });
  set_thread_name(thread_, "scope-decode");
  timer_ = new QTimer(this);
  timer_->setInterval(REFRESH_MS);
  connect(timer_, &QTimer::timeout, this, &ScopeWindow::refresh);
  timer_->start();
  // Comes after build_ui(), because request() ends in refresh(), which writes to the labels and
  // the plot.
  request();
}

ScopeWindow::~ScopeWindow() {
  {
    // The flag is set under the mutex so that the worker cannot test it and fall asleep in
    // between. Joining before the members go lets the worker finish the pass it is in.
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ScopeWindow::build_ui() {
  resize(1200, 680);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 6, 6, 6);

  // View and trigger.
  auto* bar = new QHBoxLayout;
  view_ = new QComboBox;
  view_->setObjectName(QStringLiteral("scope_view"));
  view_->addItems({QStringLiteral("Live"), QStringLiteral("History")});
  view_->setToolTip(
      QStringLiteral("Live: up to now. History: any span the recorder holds (the "
                     "opened capture while one is replayed)"));
  span_box_ = new QComboBox;
  span_box_->setObjectName(QStringLiteral("scope_span"));
  // Each item carries its span in seconds as data, which apply_view_controls() reads; the label is
  // for display, so 300 reads as 5 min.
  for (const double s : SPANS) {
    span_box_->addItem(
        s < 60 ? QStringLiteral("%1 s").arg(s) : QStringLiteral("%1 min").arg(s / 60), s);
  }
  // The third span, 10 s. No handler is connected yet, so this does not set `span_`.
  span_box_->setCurrentIndex(2);
  position_ = new QSlider(Qt::Horizontal);
  position_->setObjectName(QStringLiteral("scope_position"));
  // In thousandths of the time the recorder holds. It starts disabled because the first view is
  // Live.
  position_->setRange(0, 1000);
  position_->setValue(1000);
  position_->setEnabled(false);
  position_->setToolTip(QStringLiteral("Where the span ends, over what the recorder holds"));
  bar->addWidget(new QLabel(QStringLiteral("View")));
  bar->addWidget(view_);
  bar->addWidget(span_box_);
  bar->addWidget(position_, 1);

  trigger_edge_ = new QComboBox;
  trigger_edge_->setObjectName(QStringLiteral("scope_trigger_edge"));
  // The index is cast to scope::Edge when the trigger is armed, so the items must stay in the
  // order of that enumeration.
  trigger_edge_->addItems(
      {QStringLiteral("Rising"), QStringLiteral("Falling"), QStringLiteral("Any change")});
  trigger_trace_box_ = new QComboBox;
  trigger_trace_box_->setObjectName(QStringLiteral("scope_trigger_trace"));
  trigger_level_ = new QSpinBox;
  trigger_level_->setRange(0, 65535);
  trigger_level_->setValue(128);
  trigger_level_->setToolTip(QStringLiteral("The level to cross, on the trace's own scale"));
  trigger_mode_ = new QComboBox;
  trigger_mode_->addItems({QStringLiteral("Normal"), QStringLiteral("Single")});
  trigger_pre_ = new QDoubleSpinBox;
  trigger_pre_->setRange(0.0, 300.0);
  trigger_pre_->setValue(1.0);
  trigger_pre_->setSuffix(QStringLiteral(" s before"));
  arm_ = new QPushButton(QStringLiteral("Arm"));
  arm_->setObjectName(QStringLiteral("scope_arm"));
  arm_->setCheckable(true);
  bar->addSpacing(12);
  bar->addWidget(new QLabel(QStringLiteral("Trigger")));
  bar->addWidget(trigger_trace_box_);
  bar->addWidget(trigger_edge_);
  bar->addWidget(trigger_level_);
  bar->addWidget(trigger_mode_);
  bar->addWidget(trigger_pre_);
  bar->addWidget(arm_);
  outer->addLayout(bar);

  auto* middle = new QHBoxLayout;
  plot_ = new ScopePlot;
  middle->addWidget(plot_, 1);

  auto* side = new QVBoxLayout;
  table_ = new QTableWidget(0, 4);
  table_->setObjectName(QStringLiteral("scope_traces"));
  table_->setHorizontalHeaderLabels(
      {QStringLiteral("Trace"), QStringLiteral("Of"), QStringLiteral("A"), QStringLiteral("B")});
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  table_->horizontalHeader()->setStretchLastSection(false);
  table_->setColumnWidth(1, 80);
  table_->setColumnWidth(2, 56);
  table_->setColumnWidth(3, 56);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setMinimumWidth(300);
  side->addWidget(table_, 1);

  auto* add_row = new QHBoxLayout;
  universe_ = new QSpinBox;
  universe_->setRange(1, 63999);
  universe_->setPrefix(QStringLiteral("U "));
  address_ = new QSpinBox;
  address_->setRange(1, 512);
  address_->setPrefix(QStringLiteral("@ "));
  fine_ = new QSpinBox;
  fine_->setRange(0, 512);
  // At 0 the box shows this text instead of an address, and the trace is made from the one address
  // alone.
  fine_->setSpecialValueText(QStringLiteral("8-bit"));
  fine_->setPrefix(QStringLiteral("fine @ "));
  fine_->setToolTip(QStringLiteral("The fine address of a 16-bit pair"));
  auto* add = new QPushButton(QStringLiteral("Add"));
  add->setObjectName(QStringLiteral("scope_add"));
  add->setToolTip(QStringLiteral("Adds the universe's merged output at the address"));
  auto* remove = new QPushButton(QStringLiteral("Remove"));
  add_row->addWidget(universe_);
  add_row->addWidget(address_);
  add_row->addWidget(fine_);
  side->addLayout(add_row);
  auto* buttons = new QHBoxLayout;
  auto* csv = new QPushButton(QStringLiteral("Save CSV…"));
  auto* png = new QPushButton(QStringLiteral("Save PNG…"));
  buttons->addWidget(add);
  buttons->addWidget(remove);
  buttons->addWidget(csv);
  buttons->addWidget(png);
  side->addLayout(buttons);
  auto* legend =
      new QLabel(QStringLiteral("Marks: <span style='color:#40d0ff'>▲</span> winner changed &nbsp; "
                                "<span style='color:#ffa020'>▲</span> sequence errors<br>"
                                "<span style='color:#ff4040'>▲</span> stream ended or lost<br>"
                                "Left click: cursor A, right click: cursor B"));
  legend->setWordWrap(true);
  side->addWidget(legend);
  middle->addLayout(side);
  outer->addLayout(middle, 1);

  readout_ = new QLabel;
  readout_->setObjectName(QStringLiteral("scope_readout"));
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("scope_status"));
  outer->addWidget(readout_);
  outer->addWidget(status_);

  // Connected after the widgets have their starting values, so filling the boxes above does not
  // run the handlers on a half-built window.
  connect(view_, &QComboBox::currentIndexChanged, this, &ScopeWindow::apply_view_controls);
  connect(span_box_, &QComboBox::currentIndexChanged, this, &ScopeWindow::apply_view_controls);
  connect(position_, &QSlider::valueChanged, this, &ScopeWindow::apply_view_controls);
  connect(arm_, &QPushButton::toggled, this, &ScopeWindow::apply_trigger_controls);
  connect(add, &QPushButton::clicked, this, [this] {
    add_trace(
        scope::TraceChoice{universe_->value(), address_->value(), fine_->value(), std::nullopt});
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    if (const int row = table_->currentRow(); row >= 0) {
      remove_trace(static_cast<std::size_t>(row));
    }
  });
  connect(csv, &QPushButton::clicked, this, [this] {
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save the span as CSV"),
                                     QStringLiteral("scope.csv"), QStringLiteral("CSV (*.csv)"));
    if (!path.isEmpty() && !save_csv(path)) {
      status_->setText(QStringLiteral("Cannot write %1").arg(path));
    }
  });
  connect(png, &QPushButton::clicked, this, [this] {
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save the plot as PNG"),
                                     QStringLiteral("scope.png"), QStringLiteral("PNG (*.png)"));
    if (!path.isEmpty() && !save_png(path)) {
      status_->setText(QStringLiteral("Cannot write %1").arg(path));
    }
  });
  connect(plot_, &ScopePlot::cursors_moved, this, &ScopeWindow::update_readout);
}

bool ScopeWindow::add_trace(const scope::TraceChoice& choice) {
  // A trace already shown counts as success and costs no new decode. False is kept for a full
  // scope, and those refusals are counted for the status line.
  if (std::find(traces_.begin(), traces_.end(), choice) != traces_.end()) {
    return true;
  }
  if (traces_.size() >= scope::MAX_TRACES) {
    ++refused_;
    return false;
  }
  traces_.push_back(choice);
  update_table();
  request();
  return true;
}

void ScopeWindow::remove_trace(std::size_t index) {
  if (index >= traces_.size()) {
    return;
  }
  traces_.erase(traces_.begin() + static_cast<std::ptrdiff_t>(index));
  if (trigger_trace_ && *trigger_trace_ >= traces_.size()) {
    disarm_trigger();
  }
  update_table();
  request();
}

void ScopeWindow::show_live(double span) {
  live_ = true;
  span_ = span;
  // A held trigger frame would keep the plot on its own span, so it has to go before the new one
  // can show.
  frame_.reset();
  request();
}

void ScopeWindow::show_history(double end, double span) {
  live_ = false;
  span_ = span;
  end_ = end;
  frame_.reset();
  request();
}

void ScopeWindow::arm_trigger(std::size_t trace, const scope::TriggerConfig& config) {
  if (trace >= traces_.size()) {
    return;
  }
  trigger_trace_ = trace;
  frame_.reset();
  frame_data_.reset();
  // The frame is the span shown, the part before the trigger within it.
  scope::TriggerConfig c = config;
  c.span = span_;
  // With a span of 10 s, a request for 20 s before the trigger becomes 10, which puts the trigger
  // at the right edge.
  c.pre = std::clamp(c.pre, 0.0, span_);
  // The trigger is given the present moment in live view and the start of the span shown in the
  // history.
  trigger_.arm(c, live_ ? now_() : end_ - span_);
}

// Also lets go of the held frame, so the plot returns to the live or chosen span at the next
// refresh.
void ScopeWindow::disarm_trigger() {
  trigger_.disarm();
  trigger_trace_.reset();
  frame_.reset();
  frame_data_.reset();
}

void ScopeWindow::apply_view_controls() {
  const double span = span_box_->currentData().toDouble();
  const bool live = view_->currentIndex() == 0;
  position_->setEnabled(!live);
  if (live) {
    // Without a change of view or span nothing is requested, since a request makes the worker
    // decode from the beginning.
    if (!live_ || span != span_) {
      show_live(span);
    }
    return;
  }
  const FlightRecorder::Stats stats = recorder_->stats();
  const double first = stats.first_time;
  const double last = std::max(stats.last_time, first);
  const double end = first + (last - first) * position_->value() / 1000.0;
  // Keeps the span from starting before the recording. With 100 to 200 s held and a span of 10 s,
  // the slider at 0 ends the view at 110 and at 500 ends it at 150. If the recorder holds less
  // than the span, the view ends at the last datagram.
  show_history(std::max(end, first + std::min(span, last - first)), span);
}

void ScopeWindow::apply_trigger_controls() {
  // The index is -1 while there are no traces, and then there is nothing to arm on.
  if (!arm_->isChecked() || trigger_trace_box_->currentIndex() < 0) {
    disarm_trigger();
    return;
  }
  scope::TriggerConfig c;
  c.edge = static_cast<scope::Edge>(trigger_edge_->currentIndex());
  c.level = trigger_level_->value();
  c.mode =
      trigger_mode_->currentIndex() == 0 ? scope::TriggerMode::Normal : scope::TriggerMode::Single;
  c.pre = trigger_pre_->value();
  arm_trigger(static_cast<std::size_t>(trigger_trace_box_->currentIndex()), c);
}

void ScopeWindow::request() {
  {
    std::lock_guard guard(mutex_);
    // Marks what is published so far as out of date: refresh() and wait_decoded() accept a result
    // only under the same number.
    ++request_.generation;
    request_.traces = traces_;
    request_.live = live_;
    // Live view keeps more than it shows, at least twice the span, so that steps just older than
    // the plot remain available to a trigger frame.
    const double keep = live_ ? std::max(LIVE_KEEP_SECONDS, 2 * span_) : span_;
    request_.to = live_ ? now_() : end_;
    request_.from = request_.to - keep;
  }
  wake_.notify_all();
  // refresh() takes the mutex itself, so the block above has to have released it. Until the worker
  // has published the new generation, this call updates the status and leaves the old picture
  // standing.
  refresh();
}

// Blocks the caller until the latest request is decoded, or returns false when the time runs out.
// The plot gets the result at the next refresh().
bool ScopeWindow::wait_decoded(int timeout_ms) {
  std::unique_lock lock(mutex_);
  return published_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [this] { return published_generation_ == request_.generation; });
}

void ScopeWindow::run() {
  set_current_thread_name("scope-decode");
  std::unique_ptr<scope::Decoder> decoder;
  std::uint64_t generation = 0;
  double cursor = 0.0;
  std::size_t at_cursor = 0;  // datagrams fed whose time is `cursor`
  // The last piece that brought datagrams: how many, and how long it took.
  std::size_t last_count = 0;
  double last_ms = 0.0;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Works on a copy, so the lock can be released while reading and the UI thread can change the
    // request meanwhile.
    const Request req = request_;
    const bool fresh = req.generation != generation;
    if (!fresh && (!req.live || req.to <= cursor)) {
      // In live view refresh() moves the end of the request without a notification, and this
      // timeout is what picks it up. A wake-up without cause is harmless, as the loop tests
      // everything again.
      wake_.wait_for(lock, std::chrono::milliseconds(REFRESH_MS));
      continue;
    }
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    if (fresh) {
      // A new generation starts from nothing, because its traces or its span may differ. Later
      // live passes keep this decoder and feed it what came since.
      decoder = std::make_unique<scope::Decoder>(req.traces);
      generation = req.generation;
      // Reading begins ahead of the span so that the levels are already established at its left
      // edge.
      cursor = req.from - SETTLE_SECONDS;
      at_cursor = 0;
    }
    double next = cursor;
    std::size_t next_at = at_cursor;
    std::size_t skipped = 0;
    std::size_t count = 0;
    recorder_->read(
        cursor, req.to,
        [&](std::span<const std::uint8_t> payload, const DatagramInfo& info, std::uint16_t) {
          // Resumes without feeding a datagram twice, even where several share one time. After two
          // at 5.0 the cursor is 5.0 with a count of 2; when a third arrives at 5.0, the next read
          // passes over the first two and feeds the third. This relies on the recorder returning
          // them in the same order.
          if (info.receive_time < cursor ||
              (info.receive_time == cursor && skipped++ < at_cursor)) {
            return;
          }
          decoder->feed(payload, info);
          ++count;
          if (info.receive_time > next) {
            next = info.receive_time;
            next_at = 1;
          } else {
            ++next_at;
          }
        });
    cursor = next;
    at_cursor = next_at;
    // Done even when no datagram came, so that the decoder knows how far time has moved on.
    decoder->tick(req.to);
    if (req.live) {
      // The live request slides forward, and without this the series would grow with it. A history
      // span is fixed and is decoded once.
      decoder->trim_before(req.from);
    }
    // A new object for each pass: once published it is not written again, so the UI thread can
    // read it without the lock.
    auto data = std::make_shared<ScopeData>();
    data->traces = decoder->traces();
    data->series = decoder->series();
    data->marks = decoder->marks();
    data->latest = decoder->latest();
    // Live passes that bring nothing keep the earlier figures, so the status line does not fall
    // back to zero between datagrams.
    if (fresh || count > 0) {
      last_count = count;
      last_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    }
    data->datagrams = last_count;
    data->read_ms = last_ms;
    data->dropped = decoder->marks_dropped();
    for (const scope::Series& s : data->series) {
      data->dropped += s.dropped();
    }
    lock.lock();
    published_ = std::move(data);
    // This is the generation that was decoded. If the request has changed since, the numbers
    // differ and the readers pass the result over.
    published_generation_ = generation;
    published_cv_.notify_all();
    // Paces live decoding to the refresh rate. If a newer request is already there, the loop takes
    // it up without waiting.
    if (req.live && request_.generation == generation) {
      wake_.wait_for(lock, std::chrono::milliseconds(REFRESH_MS));
    }
  }
}

void ScopeWindow::refresh() {
  std::shared_ptr<const ScopeData> data;
  double now = 0.0;
  {
    std::lock_guard guard(mutex_);
    if (live_) {
      // Moves the live span on without a new generation, so the worker continues from its cursor
      // instead of decoding everything again.
      request_.to = now_();
      request_.from = request_.to - std::max(LIVE_KEEP_SECONDS, 2 * span_);
    }
    now = request_.to;
    if (published_generation_ == request_.generation) {
      data = published_;
    }
  }
  // The result for this request is not there yet; the plot keeps its last picture rather than
  // going blank.
  if (!data) {
    status_->setText(status_text());
    return;
  }
  if (trigger_.armed() && trigger_trace_ && *trigger_trace_ < data->series.size()) {
    // Live, a frame is complete once the traffic has reached its end; in the history, the
    // recorder holds it already: the span moves to it and is read again, and the trigger stands.
    const double reached = live_ ? data->latest : std::numeric_limits<double>::infinity();
    if (const auto frame = trigger_.update(data->series[*trigger_trace_], reached)) {
      frame_ = frame;
      if (live_) {
        // The frame keeps the snapshot it was found in, because later ones are trimmed and would
        // lose its steps as time goes on.
        frame_data_ = data;
      } else {
        // Disarmed before request(), which calls refresh() again: a trigger still armed could fire
        // a second time on the newly read span.
        trigger_.disarm();
        frame_data_.reset();
        end_ = frame->to;
        request();
      }
    }
    if (!trigger_.armed() && arm_->isChecked()) {
      // Without the blocker, unchecking the button would run apply_trigger_controls(), which
      // disarms and throws away the frame just caught.
      const QSignalBlocker block(arm_);
      arm_->setChecked(false);
    }
  }
  if (frame_) {
    // In the history no snapshot is kept with the frame, so the current one is drawn, over the
    // frame's own limits.
    plot_->set_data(frame_data_ ? frame_data_ : data, frame_->from, frame_->to);
  } else {
    plot_->set_data(data, now - span_, now);
  }
  update_readout();
  status_->setText(status_text());
}

QString ScopeWindow::status_text() const {
  // Read from the plot, so refresh() sets the plot's data before asking for this text.
  std::shared_ptr<const ScopeData> data = plot_->data();
  QString text = QStringLiteral("%1 of %2 traces").arg(traces_.size()).arg(scope::MAX_TRACES);
  if (refused_ > 0) {
    text += QStringLiteral(" (%1 refused: the scope is full)").arg(refused_);
  }
  if (data) {
    text += QStringLiteral(" · read %1 datagrams in %2 ms")
                .arg(data->datagrams)
                .arg(data->read_ms, 0, 'f', 1);
    if (data->dropped > 0) {
      text +=
          QStringLiteral(" · %1 oldest steps or marks let go (bound reached)").arg(data->dropped);
    }
  }
  if (frame_) {
    text += QStringLiteral(" · triggered at %1").arg(time_text(frame_->trigger, true));
  } else if (trigger_.armed()) {
    text += trigger_.waiting_for_frame() ? QStringLiteral(" · triggered, filling the span")
                                         : QStringLiteral(" · trigger armed, waiting");
  }
  return text;
}

void ScopeWindow::update_table() {
  table_->setRowCount(static_cast<int>(traces_.size()));
  // Clearing the box loses the selection, so the index is remembered and put back below if the
  // list is still long enough.
  const int chosen = trigger_trace_box_->currentIndex();
  trigger_trace_box_->clear();
  for (std::size_t i = 0; i < traces_.size(); ++i) {
    const scope::TraceChoice& t = traces_[i];
    const int row = static_cast<int>(i);
    QString name = QStringLiteral("U%1 @%2").arg(t.universe).arg(t.address);
    if (t.wide()) {
      name += QStringLiteral("/%1 (16-bit)").arg(t.fine);
    }
    auto* item = new QTableWidgetItem(QStringLiteral("\u25A0 ") + name);
    item->setForeground(ScopePlot::trace_colour(i));
    table_->setItem(row, 0, item);
    const std::string source_name = t.source && namer_ ? namer_(t.universe, *t.source) : "";
    // A source without a known name is shown by the first 8 characters of its identifier; the
    // tooltip carries it in full.
    auto* of = new QTableWidgetItem(
        !t.source             ? QStringLiteral("merged")
        : source_name.empty() ? QString::fromStdString(analysis::cid_text(*t.source)).left(8)
                              : QString::fromStdString(source_name));
    of->setToolTip(t.source ? QString::fromStdString(analysis::cid_text(*t.source))
                            : QStringLiteral("The universe's merged output"));
    table_->setItem(row, 1, of);
    // The cells for A and B start empty, and update_readout() at the end fills them.
    table_->setItem(row, 2, new QTableWidgetItem);
    table_->setItem(row, 3, new QTableWidgetItem);
    trigger_trace_box_->addItem(name);
  }
  if (chosen >= 0 && chosen < trigger_trace_box_->count()) {
    trigger_trace_box_->setCurrentIndex(chosen);
  }
  update_readout();
}

QString ScopeWindow::readout() const {
  return readout_->text();
}

void ScopeWindow::update_readout() {
  const std::optional<double> a = plot_->cursor(0);
  const std::optional<double> b = plot_->cursor(1);
  QStringList parts;
  if (a) {
    parts << QStringLiteral("A %1").arg(time_text(*a, true));
  }
  if (b) {
    parts << QStringLiteral("B %1").arg(time_text(*b, true));
  }
  if (a && b) {
    // Negative when B lies before A. With A at 10.25 and B at 12.5 it reads 2.250 s.
    parts << QStringLiteral("B \u2212 A %1 s").arg(*b - *a, 0, 'f', 3);
  }
  readout_->setText(parts.isEmpty() ? QStringLiteral("No cursor placed")
                                    : parts.join(QStringLiteral("   ")));
  const std::shared_ptr<const ScopeData>& data = plot_->data();
  for (int row = 0; row < table_->rowCount(); ++row) {
    for (int c = 0; c < 2; ++c) {
      QTableWidgetItem* item = table_->item(row, 2 + c);
      const std::optional<double> at = c == 0 ? a : b;
      QString text;
      // A trace just added has a row before it has a series, and its cells stay blank until it is
      // decoded.
      if (at && data && static_cast<std::size_t>(row) < data->series.size()) {
        text = level_text(data->series[static_cast<std::size_t>(row)].at(*at));
      }
      // Runs at each refresh, so cells whose text is unchanged are left alone to spare the table
      // needless updates.
      if (item != nullptr && item->text() != text) {
        item->setText(text);
      }
    }
  }
}

std::string ScopeWindow::csv_text() const {
  const std::shared_ptr<const ScopeData>& data = plot_->data();
  // Before the first decode there are the chosen traces but no series. After it, the traces come
  // from the snapshot and not from `traces_`, so that they match the series beside them while a
  // new request is pending.
  if (!data) {
    return scope::csv(traces_, {}, plot_->from(), plot_->to());
  }
  return scope::csv(data->traces, data->series, plot_->from(), plot_->to());
}

bool ScopeWindow::save_csv(const QString& path) const {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return false;
  }
  const std::string text = csv_text();
  // A write that takes fewer bytes than the text holds counts as failure.
  return file.write(text.data(), static_cast<qint64>(text.size())) ==
         static_cast<qint64>(text.size());
}

bool ScopeWindow::save_png(const QString& path) const {
  // Renders the plot as it stands, at its present size, with marks and cursors.
  return plot_->grab().save(path, "PNG");
}

}  // namespace tessara
