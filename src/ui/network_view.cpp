/*
 * Reduces an analysis snapshot to one health per universe and shows it as a map of cells, with a
 * legend, summary figures and a table of joins. NetworkPanel::set_snapshot drives it: it computes
 * the health vector, counts it for the legend, derives the join figures, then hands the joins to
 * the table and the snapshot with its health to the map. The map paints from the vector and builds
 * a tooltip from the snapshot only when one is asked for. Universe n sits at index n - 1 of the
 * vector. Lookups are binary searches, so the snapshot's universes and streams must be sorted by
 * universe number.
 */
#include "ui/network_view.h"

#include <QAbstractTableModel>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>

#include "base/text_format.h"
#include "ui/view_words.h"

namespace tessara {

using analysis::AnalysisSnapshot;
using analysis::StreamSnapshot;
using analysis::StreamState;
using analysis::UniverseSnapshot;

namespace {

// Caps the health vector, so a larger universe number in a snapshot gets no cell and cannot
// stretch the map.
constexpr int MAX_UNIVERSE = 63999;
constexpr int TOOLTIP_STREAMS = 8;   // streams listed in a universe's tooltip
constexpr int TOOLTIP_FINDINGS = 5;  // findings listed in a universe's tooltip

// The panel creates its legend labels by walking this array and later fills them the same way, so
// a health left out would have neither a label nor a visible count.
constexpr std::array<UniverseHealth, UNIVERSE_HEALTH_COUNT> LEGEND_ORDER = {
    UniverseHealth::Live,      UniverseHealth::Conflict, UniverseHealth::Lost,
    UniverseHealth::Ended,     UniverseHealth::Silent,   UniverseHealth::Unjoined,
    UniverseHealth::WrongPath, UniverseHealth::Unseen,
};

// The kinds of finding that mean data took a wrong way to get here; an active one turns its
// universe to WrongPath unless a conflict outranks it.
bool is_path_finding(analysis::FindingKind kind) {
  using analysis::FindingKind;
  return kind == FindingKind::WrongGroup || kind == FindingKind::Unicast ||
         kind == FindingKind::Broadcast;
}

// The streams of one universe (the snapshot keeps them by universe, then CID).
std::pair<std::vector<StreamSnapshot>::const_iterator, std::vector<StreamSnapshot>::const_iterator>
streams_of(const AnalysisSnapshot& snapshot, int universe) {
  // equal_range compares in both directions, stream with number and number with stream, hence the
  // two overloads.
  struct ByUniverse {
    bool operator()(const StreamSnapshot& s, int u) const { return s.universe < u; }
    bool operator()(int u, const StreamSnapshot& s) const { return u < s.universe; }
  };
  return std::equal_range(snapshot.streams.begin(), snapshot.streams.end(), universe, ByUniverse{});
}

// Null when the snapshot has no entry for the universe. The search stops at the first number not
// below the one asked for, so it has to be compared again: with entries 1 and 5, asking for 3
// lands on 5 and is rejected.
const UniverseSnapshot* universe_of(const AnalysisSnapshot& snapshot, int universe) {
  const auto found =
      std::lower_bound(snapshot.universes.begin(), snapshot.universes.end(), universe,
                       [](const UniverseSnapshot& u, int number) { return u.universe < number; });
  return found != snapshot.universes.end() && found->universe == universe ? &*found : nullptr;
}

QString stream_state_text(StreamState state) {
  return state_word(state);
}

// Escaping comes last, so that characters such as < in a source name show as themselves in the
// rich text of the tooltip.
QString escaped_name(const std::string& name) {
  return name.empty() ? QStringLiteral("\u2014")
                      : QString::fromStdString(text::visible_name(name)).toHtmlEscaped();
}

// Never negative; a dash when there is no figure.
QString millis(double seconds) {
  if (!std::isfinite(seconds)) {
    return QStringLiteral("\u2014");
  }
  seconds = std::max(0.0, seconds);
  // The unit is chosen before rounding: 0.042 gives "42 ms", 1.26 gives "1.3 s", and 0.9996 still
  // gives "1000 ms".
  return seconds < 1.0 ? QStringLiteral("%1 ms").arg(std::lround(seconds * 1000.0))
                       : QStringLiteral("%1 s").arg(seconds, 0, 'f', 1);
}

// Draws the legend's sample of a map cell. NetworkMap::paintEvent draws the cells with code of its
// own, so a change to the hollow or stroked look has to be made in both places.
QPixmap swatch(UniverseHealth health, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  const QRect rect(0, 0, size, size);
  if (health == UniverseHealth::Silent) {
    painter.setPen(health_color(health));
    // A one-pixel outline reaches one pixel past the width and height of its rectangle; shrunk by
    // one, the outline of a 10-pixel swatch covers pixels 0 to 9 and is not cut off.
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
  } else {
    painter.fillRect(rect, health_color(health));
  }
  if (health == UniverseHealth::Conflict) {
    painter.setPen(QPen(Qt::white, 1.5));
    painter.drawLine(rect.topLeft(), rect.bottomRight());
  }
  return pixmap;
}

}  // namespace

// Live, lost, ended and conflict borrow the shared state words, so the legend and tooltips follow
// any change to them. The switch has no default, which lets a compiler warn about an enumerator
// without a text.
QString health_text(UniverseHealth health) {
  switch (health) {
    case UniverseHealth::Unseen:
      return QStringLiteral("not seen");
    case UniverseHealth::Conflict:
      return state_word(analysis::Winning::Conflict);
    case UniverseHealth::WrongPath:
      return QStringLiteral("wrong group or unicast");
    case UniverseHealth::Unjoined:
      return QStringLiteral("arriving unjoined");
    case UniverseHealth::Live:
      return state_word(StreamState::Live);
    case UniverseHealth::Lost:
      return state_word(StreamState::Lost);
    case UniverseHealth::Ended:
      return state_word(StreamState::Terminated);
    case UniverseHealth::Silent:
      return QStringLiteral("joined, silent");
  }
  return {};
}

// Colours a colour-blind eye can tell apart, on the dark background; conflict also carries a
// white stroke and a silent join is drawn hollow, so neither depends on hue alone. Live, lost,
// ended and conflict take the colours of those states in every view.
QColor health_color(UniverseHealth health) {
  switch (health) {
    case UniverseHealth::Unseen:
      return QColor(0x1a, 0x1a, 0x22);
    case UniverseHealth::Conflict:
      return state_colour(analysis::Winning::Conflict);
    case UniverseHealth::WrongPath:
      return QColor(0xcc, 0x79, 0xa7);
    case UniverseHealth::Unjoined:
      return QColor(0x56, 0xb4, 0xe9);
    case UniverseHealth::Live:
      return state_colour(StreamState::Live);
    case UniverseHealth::Lost:
      return state_colour(StreamState::Lost);
    case UniverseHealth::Ended:
      return state_colour(StreamState::Terminated);
    case UniverseHealth::Silent:
      return QColor(0x55, 0x66, 0x99);
  }
  return {};
}

// Works in three steps: size the result by the highest universe number, tally streams and findings
// per universe, then pick one verdict for each universe the snapshot lists. Numbers between listed
// universes stay Unseen: entries for 1 and 7 give seven results, with 2 to 6 Unseen. An empty
// snapshot gives an empty vector.
std::vector<UniverseHealth> universe_health(const AnalysisSnapshot& snapshot) {
  int highest = 0;
  bool joins_known = false;
  for (const UniverseSnapshot& u : snapshot.universes) {
    highest = std::max(highest, u.universe);
    // Until at least one universe is marked as joined there is nothing to measure "unjoined"
    // against, and live universes are then shown as Live rather than Unjoined.
    joins_known = joins_known || u.path.joined;
  }
  highest = std::min(highest, MAX_UNIVERSE);
  std::vector<UniverseHealth> out(static_cast<std::size_t>(highest), UniverseHealth::Unseen);

  struct Tally {
    int live = 0;
    int lost = 0;
    int ended = 0;
    bool wrong_path = false;
  };
  // One element longer than the result so that it can be indexed by the universe number itself;
  // element 0 stays unused.
  std::vector<Tally> tally(static_cast<std::size_t>(highest) + 1);
  for (const StreamSnapshot& s : snapshot.streams) {
    // Both tallies are indexed without further checks, so streams and findings outside 1 to the
    // highest listed universe are dropped first.
    if (s.universe < 1 || s.universe > highest) {
      continue;
    }
    Tally& t = tally[static_cast<std::size_t>(s.universe)];
    // A source that sends only preview data is still transmitting and counts as live. Whatever is
    // neither live, preview nor lost counts as ended.
    if (s.state == StreamState::Live || s.state == StreamState::PreviewOnly) {
      ++t.live;
    } else if (s.state == StreamState::Lost) {
      ++t.lost;
    } else {
      ++t.ended;
    }
  }
  for (const analysis::Finding& f : snapshot.findings) {
    if (f.active && is_path_finding(f.kind) && f.universe >= 1 && f.universe <= highest) {
      tally[static_cast<std::size_t>(f.universe)].wrong_path = true;
    }
  }

  for (const UniverseSnapshot& u : snapshot.universes) {
    if (u.universe < 1 || u.universe > highest) {
      continue;
    }
    Tally& t = tally[static_cast<std::size_t>(u.universe)];
    // A purge tidies the list only: the streams it let go still count as they had stopped.
    t.lost += u.purged_lost;
    t.ended += u.purged_ended;
    const analysis::AddressingCounts& addressing = u.path.addressing;
    // True when datagrams came in but not one went to the universe's own group: 0 to the group and
    // 40 unicast is true, 1 to the group and 40 unicast is false. In the second case only an
    // active path finding can still make the universe WrongPath.
    const bool only_wrong_path = addressing.of(analysis::Addressing::RightGroup) == 0 &&
                                 (addressing.of(analysis::Addressing::WrongGroup) > 0 ||
                                  addressing.of(analysis::Addressing::Unicast) > 0 ||
                                  addressing.of(analysis::Addressing::Broadcast) > 0);
    UniverseHealth health = UniverseHealth::Unseen;
    // The order is the ranking, since a cell can show only one state. A conflict hides a wrong
    // path, and both hide the stream states; one live stream outweighs any number of lost ones,
    // and a lost one outweighs ended ones. Silent is reached only when no stream is tallied at
    // all, and a universe that is not even joined stays Unseen.
    if (u.conflict) {
      // The datagram counts alone are not enough: at least one stream, present or purged, must
      // back them. An active path finding needs no such backing.
      health = UniverseHealth::Conflict;
    } else if (t.wrong_path || (only_wrong_path && t.live + t.lost + t.ended > 0)) {
      health = UniverseHealth::WrongPath;
    } else if (t.live > 0 && joins_known && !u.path.joined) {
      health = UniverseHealth::Unjoined;
    } else if (t.live > 0) {
      health = UniverseHealth::Live;
    } else if (t.lost > 0) {
      health = UniverseHealth::Lost;
    } else if (t.ended > 0) {
      health = UniverseHealth::Ended;
    } else if (u.path.joined) {
      health = UniverseHealth::Silent;
    }
    out[static_cast<std::size_t>(u.universe) - 1] = health;
  }
  return out;
}

// Builds rich text: the opening qt tag makes Qt read it as markup, and both ways out append the
// closing tag. The health is passed in rather than worked out again, so the tooltip names the same
// state as the cell's colour.
QString universe_tooltip(const AnalysisSnapshot& snapshot, int universe, UniverseHealth health) {
  QString out = QStringLiteral("<qt><b>Universe %1</b>: %2").arg(universe).arg(health_text(health));
  const UniverseSnapshot* u = universe_of(snapshot, universe);
  if (u == nullptr) {
    return out + QStringLiteral("<br>Neither joined nor heard.</qt>");
  }
  const auto [first, last] = streams_of(snapshot, universe);
  double rate = 0.0;
  // Only streams still sending add to the rate; a lost or ended one is listed below with its own
  // rate but does not raise the total.
  for (auto s = first; s != last; ++s) {
    if (s->state == StreamState::Live || s->state == StreamState::PreviewOnly) {
      rate += s->timing.rate;
    }
  }
  out += QStringLiteral("<br>Sources: %1, %2 in control").arg(last - first).arg(u->in_control);
  if (u->in_control > 0) {
    out +=
        QStringLiteral(", top priority %1 (%2 at it)").arg(u->top_priority).arg(u->sources_at_top);
  }
  out += QStringLiteral("<br>Rate: %1 packets/s").arg(rate, 0, 'f', 1);

  int listed = 0;
  for (auto s = first; s != last && listed < TOOLTIP_STREAMS; ++s, ++listed) {
    out += QStringLiteral("<br>&nbsp;&bull; %1, %2, P%3, %4/s, %5")
               .arg(escaped_name(s->names.empty() ? std::string() : s->names.front().name),
                    s->senders.empty()
                        ? QStringLiteral("\u2014")
                        : QString::fromStdString(s->senders.front().address.to_string()))
               .arg(s->priority)
               .arg(s->timing.rate, 0, 'f', 1)
               .arg(stream_state_text(s->state));
  }
  // With 11 streams the loop lists 8 and this line adds "and 3 more".
  if (last - first > listed) {
    out += QStringLiteral("<br>&nbsp;&hellip; and %1 more").arg((last - first) - listed);
  }

  const analysis::MulticastPath& path = u->path;
  // An empty join_to_first_packet means the join is still waiting. The wait is measured up to the
  // snapshot's own time, not the present, so it advances only with a new snapshot.
  if (path.joined) {
    out += path.join_to_first_packet
               ? QStringLiteral("<br>Path: joined, first packet %1 after the join")
                     .arg(millis(*path.join_to_first_packet))
               : QStringLiteral("<br>Path: joined %1 ago, no packet yet")
                     .arg(millis(std::max(0.0, snapshot.time - path.joined_since)));
  } else {
    out += QStringLiteral("<br>Path: not joined");
  }
  const analysis::AddressingCounts& a = path.addressing;
  out += QStringLiteral(
             "<br>Datagrams: %1 to its group, %2 to another group, %3 unicast, %4 "
             "broadcast")
             .arg(a.of(analysis::Addressing::RightGroup))
             .arg(a.of(analysis::Addressing::WrongGroup))
             .arg(a.of(analysis::Addressing::Unicast))
             .arg(a.of(analysis::Addressing::Broadcast));

  int findings = 0;
  for (const analysis::Finding& f : snapshot.findings) {
    if (f.active && f.universe == universe) {
      // The count goes on past the limit because the line after the loop needs the total: 7 active
      // findings give 5 lines and "and 2 more findings".
      if (findings++ < TOOLTIP_FINDINGS) {
        // Both texts go in through one arg() call, so a "%1" inside the finding's text is not
        // taken for a place marker.
        out +=
            QStringLiteral("<br>%1: %2")
                .arg(QString::fromLatin1(analysis::to_string(f.severity).data(),
                                         static_cast<int>(analysis::to_string(f.severity).size())),
                     QString::fromStdString(f.text).toHtmlEscaped());
      }
    }
  }
  if (findings > TOOLTIP_FINDINGS) {
    out += QStringLiteral("<br>&hellip; and %1 more findings").arg(findings - TOOLTIP_FINDINGS);
  }
  return out + QStringLiteral("</qt>");
}

// ---------------------------------------------------------------------------------------------

NetworkMap::NetworkMap(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("network_map"));
  // No horizontal bar is needed, since relayout() picks the number of columns from the viewport's
  // width.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  viewport()->setMouseTracking(true);
  QFont small = font();
  // Set on the widget itself because relayout() measures the row labels with this font and
  // paintEvent() draws them with it; the two have to agree.
  small.setPixelSize(10);
  setFont(small);
}

QSize NetworkMap::sizeHint() const {
  return {560, 300};
}

QSize NetworkMap::minimumSizeHint() const {
  return {160, 80};
}

void NetworkMap::set_data(std::shared_ptr<const AnalysisSnapshot> snapshot,
                          std::vector<UniverseHealth> health) {
  // Compared before the new vector is moved into place. The geometry depends only on the number of
  // universes and the viewport's size, so an update that merely changes states needs a repaint but
  // no new layout.
  const bool resized = health.size() != health_.size();
  snapshot_ = std::move(snapshot);
  health_ = std::move(health);
  if (resized) {
    relayout();
  }
  viewport()->update();
}

// Derives cell size, label width, columns, rows and scroll range, in that order, as the later
// values build on the earlier ones. cell_rect(), universe_at() and paintEvent() all rely on these
// members, so it must run whenever the universe count or the viewport's size changes.
void NetworkMap::relayout() {
  const int count = static_cast<int>(health_.size());
  // Larger cells while few universes are in use; small ones when thousands are.
  cell_ = count <= 1024 ? 14 : count <= 8192 ? 9 : 6;
  label_width_ = fontMetrics().horizontalAdvance(QStringLiteral("63999")) + 6;
  // At least one column even in a viewport narrower than its labels, because the column count is
  // used as a divisor here and in cell_rect().
  const int room = std::max(1, (viewport()->width() - label_width_ - 2 * MARGIN) / pitch());
  // Rows of ten, so that a universe is easily found from its row's first number.
  columns_ = room >= 10 ? room / 10 * 10 : room;
  // Rounds up so that a partly filled row counts: 25 universes in 10 columns give (25 + 9) / 10 =
  // 3 rows.
  rows_ = count == 0 ? 0 : (count + columns_ - 1) / columns_;
  const int content = rows_ * pitch() + 2 * MARGIN;
  // When everything fits, the range collapses to 0 and the map returns to its top.
  verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
  verticalScrollBar()->setPageStep(viewport()->height());
  verticalScrollBar()->setSingleStep(pitch());
}

void NetworkMap::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

// The cell in viewport coordinates, which may lie above or below the visible part when scrolled;
// an empty rectangle for a universe outside the map. With 20 columns, universe 23 has index 22 and
// so sits in column 2 of row 1, both counted from 0.
QRect NetworkMap::cell_rect(int universe) const {
  if (universe < 1 || universe > static_cast<int>(health_.size())) {
    return {};
  }
  const int index = universe - 1;
  const int x = MARGIN + label_width_ + (index % columns_) * pitch();
  const int y = MARGIN + (index / columns_) * pitch() - verticalScrollBar()->value();
  return {x, y, cell_, cell_};
}

// The inverse of cell_rect(): the universe under a viewport point, or 0 over a margin, a row
// label, a gap between cells or the space after the last universe.
int NetworkMap::universe_at(QPoint point) const {
  const int x = point.x() - MARGIN - label_width_;
  const int y = point.y() - MARGIN + verticalScrollBar()->value();
  // The sign is tested first because the remainder of a negative number is not positive in C++ and
  // would pass as a place inside a cell. A remainder of cell_ or more is the gap after a cell.
  if (x < 0 || y < 0 || x % pitch() >= cell_ || y % pitch() >= cell_) {
    return 0;
  }
  const int column = x / pitch();
  // Without this, a point right of the last column would run on into the index of a universe in
  // the next row.
  if (column >= columns_) {
    return 0;
  }
  const long long index = static_cast<long long>(y / pitch()) * columns_ + column;
  return index < static_cast<long long>(health_.size()) ? static_cast<int>(index) + 1 : 0;
}

QString NetworkMap::tooltip_for(int universe) const {
  // There is no snapshot until the first set_data().
  if (!snapshot_ || universe < 1 || universe > static_cast<int>(health_.size())) {
    return {};
  }
  return universe_tooltip(*snapshot_, universe, health_[static_cast<std::size_t>(universe) - 1]);
}

bool NetworkMap::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    const int universe = universe_at(help->pos());
    if (universe > 0) {
      // Given the cell's rectangle, Qt hides the tooltip once the pointer leaves that cell, so it
      // does not linger over a neighbour.
      QToolTip::showText(help->globalPos(), tooltip_for(universe), viewport(), cell_rect(universe));
    } else {
      QToolTip::hideText();
    }
    // Handled in both cases, so the base class does not process the tooltip event as well.
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

// Draws only the rows that meet the exposed rectangle, which keeps scrolling and partial repaints
// cheap with thousands of universes.
void NetworkMap::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.fillRect(event->rect(), QColor(0x0d, 0x0d, 0x0f));
  if (health_.empty()) {
    painter.setPen(QColor(0x77, 0x7a, 0x88));
    painter.drawText(viewport()->rect(), Qt::AlignCenter,
                     QStringLiteral("No universe joined or seen"));
    return;
  }
  const int scroll = verticalScrollBar()->value();
  // Converts the exposed pixels to rows by adding the scroll offset back. The two bounds keep the
  // margins above the first row and below the last from giving rows that do not exist.
  const int first_row = std::max(0, (event->rect().top() + scroll - MARGIN) / pitch());
  const int last_row = std::min(rows_ - 1, (event->rect().bottom() + scroll - MARGIN) / pitch());
  const int count = static_cast<int>(health_.size());
  const QPen conflict_pen(Qt::white, cell_ >= 9 ? 1.5 : 1.0);
  painter.setFont(font());
  for (int row = first_row; row <= last_row; ++row) {
    const int y = MARGIN + row * pitch() - scroll;
    painter.setPen(QColor(0x77, 0x7a, 0x88));
    // The label is the row's first universe: in 20 columns, row 2 counted from 0 is labelled 41.
    painter.drawText(QRect(0, y, label_width_ + MARGIN - 4, cell_),
                     Qt::AlignRight | Qt::AlignVCenter, QString::number(row * columns_ + 1));
    // The last row may be short: with 25 universes in 10 columns, row 2 ends at index 25 and draws
    // five cells.
    const int end = std::min(count, (row + 1) * columns_);
    for (int index = row * columns_; index < end; ++index) {
      const UniverseHealth health = health_[static_cast<std::size_t>(index)];
      const QRect cell(MARGIN + label_width_ + (index % columns_) * pitch(), y, cell_, cell_);
      // A silent join gets the fill of an unseen cell and only an outline in its own colour, drawn
      // one pixel smaller so that it stays within the cell.
      if (health == UniverseHealth::Silent) {
        painter.fillRect(cell, health_color(UniverseHealth::Unseen));
        painter.setPen(health_color(health));
        painter.drawRect(cell.adjusted(0, 0, -1, -1));
        continue;
      }
      painter.fillRect(cell, health_color(health));
      if (health == UniverseHealth::Conflict) {
        painter.setPen(conflict_pen);
        painter.drawLine(cell.topLeft(), cell.bottomRight());
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------

// Every joined universe with the time from its join to its first packet.
class NetworkPanel::JoinsModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;

  struct Join {
    int universe = 0;
    double since = 0.0;
    std::optional<double> first_packet;
  };

  // When the same universes come in the same order, the rows are updated in place and only the two
  // time columns are reported as changed, so the view is not reset at each tick. Any other list
  // resets the model. The time is stored before either signal because views call data() in
  // response.
  void set_joins(std::vector<Join> joins, double now) {
    now_ = now;
    const bool same_rows =
        joins.size() == joins_.size() &&
        std::equal(joins.begin(), joins.end(), joins_.begin(),
                   [](const Join& a, const Join& b) { return a.universe == b.universe; });
    if (same_rows) {
      joins_ = std::move(joins);
      // Without rows the last index would be row -1, which is not a valid cell to report.
      if (!joins_.empty()) {
        Q_EMIT dataChanged(index(0, 1), index(rowCount() - 1, 2), {Qt::DisplayRole});
      }
      return;
    }
    // Qt requires the rows to be replaced between these two calls, so that views drop their old
    // indexes before the data under them changes.
    beginResetModel();
    joins_ = std::move(joins);
    endResetModel();
  }

  int rowCount(const QModelIndex& parent = {}) const override {
    // A flat table: only the invisible root has rows, so a valid parent reports none.
    return parent.isValid() ? 0 : static_cast<int>(joins_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : 3;
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) {
      return {};
    }
    const Join& join = joins_[static_cast<std::size_t>(index.row())];
    if (role == Qt::TextAlignmentRole) {
      return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) {
      return {};
    }
    switch (index.column()) {
      case 0:
        return join.universe;
      case 1:
        // Counted up to the snapshot time given to set_joins(), so all rows age together.
        return millis(std::max(0.0, now_ - join.since));
      default:
        return join.first_packet ? millis(*join.first_packet) : QStringLiteral("waiting");
    }
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
      return {};
    }
    // One title for each column that columnCount() reports; a new column needs its title here too.
    static const char* const titles[] = {"Universe", "Joined for", "First packet"};
    return QString::fromLatin1(titles[section]);
  }

 private:
  std::vector<Join> joins_;
  double now_ = 0.0;
};

// Builds the map with its legend on the left and the figures with the join table on the right. It
// ends by showing an empty snapshot, which gives the labels their first text and needs the labels,
// the model and the map to exist by then.
NetworkPanel::NetworkPanel(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(10);

  auto* left = new QVBoxLayout;
  left->setSpacing(4);
  map_ = new NetworkMap(this);
  left->addWidget(map_, 1);
  auto* legend = new QGridLayout;
  legend->setHorizontalSpacing(12);
  legend->setVerticalSpacing(2);
  for (std::size_t i = 0; i < LEGEND_ORDER.size(); ++i) {
    const UniverseHealth health = LEGEND_ORDER[i];
    auto* icon = new QLabel(this);
    icon->setPixmap(swatch(health, 10));
    auto* text = new QLabel(this);
    text->setObjectName(QStringLiteral("legend_%1").arg(static_cast<int>(health)));
    // Stored under the health's own value, not its place in the legend, so set_snapshot() can find
    // the label from the health.
    legend_[static_cast<std::size_t>(health)] = text;
    auto* item = new QHBoxLayout;
    item->setSpacing(4);
    item->addWidget(icon);
    item->addWidget(text, 1);
    // Four entries to a row, filled from left to right: entry 5 goes to row 1, column 1.
    legend->addLayout(item, static_cast<int>(i) / 4, static_cast<int>(i) % 4);
  }
  left->addLayout(legend);
  layout->addLayout(left, 1);

  auto* side = new QVBoxLayout;
  side->setSpacing(4);
  interface_ = new QLabel(QStringLiteral("Interface: \u2014"), this);
  interface_->setObjectName(QStringLiteral("network_interface"));
  interface_->setWordWrap(true);
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("network_summary"));
  summary_->setWordWrap(true);
  drops_ = new QLabel(this);
  drops_->setObjectName(QStringLiteral("network_drops"));
  drops_->setWordWrap(true);
  joins_ = new JoinsModel(this);
  joins_view_ = new QTableView(this);
  joins_view_->setObjectName(QStringLiteral("network_joins"));
  joins_view_->setModel(joins_);
  joins_view_->verticalHeader()->hide();
  joins_view_->verticalHeader()->setDefaultSectionSize(18);
  // Widths for the widest texts once, rather than measuring every row each time the figures
  // tick (a column that sizes to its contents measures again at each change).
  {
    QHeaderView* header = joins_view_->horizontalHeader();
    // Applies the style to the table, and next to its header, before their fonts are read;
    // otherwise the widths could be measured with fonts that a style sheet later replaces.
    joins_view_->ensurePolished();
    header->ensurePolished();
    const QFontMetrics body(joins_view_->font());
    const QFontMetrics head(header->font());
    const int padding = 2 * joins_view_->style()->pixelMetric(QStyle::PM_HeaderMargin) + 8;
    const auto width_for = [&](int section, const QString& widest) {
      return std::max(head.horizontalAdvance(
                          joins_->headerData(section, Qt::Horizontal, Qt::DisplayRole).toString()),
                      body.horizontalAdvance(widest)) +
             padding;
    };
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->resizeSection(0, width_for(0, QStringLiteral("63999")));
    // Leaves room for "99999.9 s", a little over 27 hours.
    header->resizeSection(1, width_for(1, millis(99999.9)));
    header->setStretchLastSection(true);
  }
  joins_view_->setSelectionMode(QAbstractItemView::NoSelection);
  joins_view_->setFocusPolicy(Qt::NoFocus);
  side->addWidget(interface_);
  side->addWidget(summary_);
  side->addWidget(drops_);
  side->addWidget(joins_view_, 1);
  auto* side_widget = new QWidget(this);
  side_widget->setLayout(side);
  // A fixed width gives all extra room to the map, and longer texts in the labels cannot squeeze
  // it.
  side_widget->setFixedWidth(300);
  layout->addWidget(side_widget);

  set_snapshot(std::make_shared<const AnalysisSnapshot>(), {});
}

NetworkPanel::~NetworkPanel() = default;

void NetworkPanel::set_interface(const QString& text) {
  interface_->setText(
      QStringLiteral("Interface: %1").arg(text.isEmpty() ? QStringLiteral("\u2014") : text));
}

// Read back from the labels, so it matches what the last set_snapshot() put on screen.
QString NetworkPanel::summary_text() const {
  return summary_->text() + QLatin1Char('\n') + drops_->text();
}

// Brings legend, figures, table and map to one snapshot, so they agree with each other. A null
// snapshot is ignored and the previous display stays.
void NetworkPanel::set_snapshot(std::shared_ptr<const AnalysisSnapshot> snapshot,
                                const Counters& counters) {
  if (!snapshot) {
    return;
  }
  std::vector<UniverseHealth> health = universe_health(*snapshot);
  // Unseen is counted as well, but only for the gaps below the highest listed universe, not for
  // the whole range of possible numbers.
  std::array<int, UNIVERSE_HEALTH_COUNT> counts{};
  for (const UniverseHealth h : health) {
    ++counts[static_cast<std::size_t>(h)];
  }
  for (const UniverseHealth h : LEGEND_ORDER) {
    legend_[static_cast<std::size_t>(h)]->setText(
        QStringLiteral("%1 (%2)").arg(health_text(h)).arg(counts[static_cast<std::size_t>(h)]));
  }

  std::vector<JoinsModel::Join> joins;
  std::vector<double> first_packets;
  int seen = 0;
  int slowest_universe = 0;
  // Starts below zero so that even a delay of 0 is taken as the slowest so far. On equal delays
  // the universe met first is kept.
  double slowest = -1.0;
  for (const UniverseSnapshot& u : snapshot->universes) {
    seen += u.streams.empty() ? 0 : 1;
    if (!u.path.joined) {
      continue;
    }
    joins.push_back({u.universe, u.path.joined_since, u.path.join_to_first_packet});
    if (u.path.join_to_first_packet) {
      first_packets.push_back(*u.path.join_to_first_packet);
      if (*u.path.join_to_first_packet > slowest) {
        slowest = *u.path.join_to_first_packet;
        slowest_universe = u.universe;
      }
    }
  }
  QString summary = QStringLiteral("Universes heard: %1 · joined: %2").arg(seen).arg(joins.size());
  if (!first_packets.empty()) {
    // The middle element, the upper of the two for an even count: delays of 0.1, 0.2, 0.3 and 0.4
    // s give 300 ms. nth_element reorders the list, which does no harm as the slowest universe was
    // already noted in the loop.
    auto middle = first_packets.begin() + static_cast<std::ptrdiff_t>(first_packets.size() / 2);
    std::nth_element(first_packets.begin(), middle, first_packets.end());
    summary += QStringLiteral("\nFirst packet after the join: median %1, slowest %2 (universe %3)")
                   .arg(millis(*middle), millis(slowest))
                   .arg(slowest_universe);
  }
  // Cannot go below zero: each first packet was added together with its join.
  const std::size_t waiting = joins.size() - first_packets.size();
  if (waiting > 0) {
    summary += QStringLiteral("\nJoined, no packet yet: %1").arg(waiting);
  }
  summary_->setText(summary);
  drops_->setText(QStringLiteral("Kernel drops: %1 · queue drops: %2 · refused joins: %3")
                      .arg(counters.kernel_drops)
                      .arg(counters.queue_drops)
                      .arg(counters.refused_joins));
  // The order matters: the snapshot's time is read here, before the next line moves the snapshot
  // into the map, and the joins are given away only after the summary has used their count.
  joins_->set_joins(std::move(joins), snapshot->time);
  map_->set_data(std::move(snapshot), std::move(health));
}

}  // namespace tessara
