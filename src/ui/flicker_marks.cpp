/*
 * Holds the one flicker finder that the interface shares, and turns its departures for a universe
 * into per-channel marks, a tile outline and a description; without a finder there are no marks.
 */
#include "ui/flicker_marks.h"

#include <QDateTime>
#include <QPainter>

namespace tessara {
namespace {

// The pointer is made on the first call and is null until set_flicker_finder stores one.
std::shared_ptr<const FlickerFinder>& current() {
  static std::shared_ptr<const FlickerFinder> finder;
  return finder;
}

QString time_of_day(double seconds) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000.0))
      .toString(QStringLiteral("HH:mm:ss.zzz"));
}

}  // namespace

void set_flicker_finder(std::shared_ptr<const FlickerFinder> finder) {
  current() = std::move(finder);
}

const std::shared_ptr<const FlickerFinder>& flicker_finder() {
  return current();
}

// Empty when there is nothing to mark, otherwise DMX_CHANNELS entries, so callers must check
// before indexing.
std::vector<std::optional<FlickerFinder::Address>> flicker_marks(int universe) {
  std::vector<std::optional<FlickerFinder::Address>> marks;
  if (!current() || universe <= 0) {
    return marks;
  }
  const std::vector<FlickerFinder::Address> departed = current()->departures(universe);
  if (departed.empty()) {
    return marks;
  }
  marks.resize(DMX_CHANNELS);
  for (const FlickerFinder::Address& a : departed) {
    // Addresses count from 1: address 1 goes to index 0. They must lie within 1 to DMX_CHANNELS.
    marks[static_cast<std::size_t>(a.address - 1)] = a;
  }
  return marks;
}

void draw_flicker_mark(QPainter& painter, const QRect& tile) {
  static const QColor MARK(QStringLiteral("#ff40ff"));
  painter.save();
  painter.setPen(QPen(MARK, 2));
  painter.setBrush(Qt::NoBrush);
  // Moved in by one pixel so that the two-pixel pen, centred on the edge, stays within the tile.
  painter.drawRect(tile.adjusted(1, 1, -1, -1));
  painter.restore();
}

QString flicker_text(const FlickerFinder::Address& a) {
  const QString times =
      a.departures == 1 ? QStringLiteral("once") : QStringLiteral("%1 times").arg(a.departures);
  // Each arg call fills the lowest places left, so the order of the calls must follow the
  // numbering.
  QString text = QStringLiteral(
                     "Flicker: left its level %1 %2: first %3, last %4; lowest %5, "
                     "highest %6")
                     .arg(a.reference)
                     .arg(times, time_of_day(a.first), time_of_day(a.last))
                     .arg(a.low)
                     .arg(a.high);
  if (a.away) {
    text += QStringLiteral(" (away now)");
  }
  return text;
}

}  // namespace tessara
