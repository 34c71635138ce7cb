/*
 * Compares the levels of two picked sides and draws both as number grids with one summary line
 * under them. Picker changes, set_sides(), showing the window and a timer all lead to refresh(),
 * which looks up each side's merge, brings its source list up to date, reads the choice back from
 * the pickers and works out the levels and their differences. The result then goes to both grids
 * and to the summary. The pickers themselves hold the choice, so code that refills them must keep
 * their signals from starting another refresh.
 */
#include "ui/compare_window.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStaticText>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/channel_view.h"
#include "ui/view_words.h"

namespace tessara {

namespace {

constexpr int REFRESH_INTERVAL_MS = 100;
// Rows of twenty, each headed by its first address: two sides fit a 1280-pixel screen.
constexpr int COLUMNS = 20;
constexpr int ROW_LABEL_W = 30;
constexpr int CELL_W = 26;
constexpr int CELL_H = 18;
// The highest universe number E1.31 gives to level data.
constexpr int HIGHEST_UNIVERSE = 63999;

QString cid_short(const Cid& cid) {
  return QString::fromStdString(analysis::cid_text(cid)).left(8);
}

// A source's CID as the source lists keep it.
QByteArray cid_data(const Cid& cid) {
  // Copies the bytes with an explicit length, so a zero byte inside a CID does not cut it short.
  return {reinterpret_cast<const char*>(cid.data()), static_cast<qsizetype>(cid.size())};
}

}  // namespace

// 512 levels in rows of 20, each address with its level; the addresses that differ from the
// other side are outlined in the colour of a conflict.
class LevelCompareGrid : public QWidget {
 public:
  explicit LevelCompareGrid(QWidget* parent) : QWidget(parent) {
    // 512 addresses need (512 + 19) / 20 = 26 rows, the last one partly filled. That makes 30 + 20
    // * 26 + 1 = 551 pixels across and 26 * 18 + 1 = 469 down.
    setMinimumSize(ROW_LABEL_W + COLUMNS * CELL_W + 1,
                   ((static_cast<int>(DMX_CHANNELS) + COLUMNS - 1) / COLUMNS) * CELL_H + 1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  // Addresses in `differing` count from 1 and must lie within the grid, since they index the array
  // without a check. `absent` is drawn only when the levels are not present.
  void show_levels(const analysis::SideLevels& levels, const std::vector<int>& differing,
                   const QString& absent) {
    levels_ = levels;
    differing_.fill(false);
    for (const int address : differing) {
      differing_[static_cast<std::size_t>(address - 1)] = true;
    }
    // The same phrase ends the summary line in lower case; here it stands alone and gets a
    // capital. The empty case is split off because front() needs at least one character.
    absent_ = absent.isEmpty() ? absent : absent.front().toUpper() + absent.mid(1);
    update();
  }

  QSize sizeHint() const override { return minimumSize(); }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0x14, 0x14, 0x18));
    if (!levels_.present) {
      painter.setPen(QColor(0x8a, 0x8e, 0x9c));
      painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, absent_);
      return;
    }
    // Laying out 512 numbers at every repaint is avoided by keeping one prepared text per level. A
    // change of format does not notify this widget, so font and format are compared here at each
    // paint.
    if (texts_.empty() || texts_font_ != font() || texts_format_ != level_format()) {
      texts_font_ = font();
      texts_format_ = level_format();
      texts_.clear();
      for (int level = 0; level < 256; ++level) {
        QStaticText text(format_level(level, texts_format_));
        text.prepare(QTransform(), texts_font_);
        texts_.push_back(text);
      }
    }
    const QColor differs = state_colour(analysis::Winning::Conflict);
    const QFontMetrics metrics(texts_font_);
    for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
      const int column = static_cast<int>(a) % COLUMNS;
      const int row = static_cast<int>(a) / COLUMNS;
      // Cells are one pixel smaller than their pitch, which leaves a dark line between them.
      // Address 237 is index 236, so column 16, row 11, with its corner at x = 30 + 16 * 26 = 446,
      // y = 198.
      const QRect cell(ROW_LABEL_W + column * CELL_W, row * CELL_H, CELL_W - 1, CELL_H - 1);
      if (column == 0) {
        painter.setPen(QColor(0x6a, 0x6e, 0x7c));
        painter.drawText(QRect(0, cell.y(), ROW_LABEL_W - 4, cell.height()),
                         Qt::AlignRight | Qt::AlignVCenter, QString::number(a + 1));
      }
      const int level = levels_.levels[a];
      // Green rises from 19 to 120: level 128 gives 19 + 50 = 69. Level 0 has its own darker
      // colour, so it stands apart from level 1.
      painter.fillRect(
          cell, level == 0 ? QColor(0x0d, 0x0d, 0x0f) : QColor(0x0d, 19 + level * 101 / 255, 0x0d));
      const QStaticText& text = texts_[static_cast<std::size_t>(level)];
      painter.setPen(level == 0 ? QColor(0x3a, 0x3a, 0x48) : QColor(0xe0, 0xe8, 0xe0));
      const QSizeF size = text.size();
      // drawStaticText takes the top left corner of the text, not its baseline, so centring uses
      // the full font height.
      painter.drawStaticText(
          QPointF(cell.x() + (cell.width() - size.width()) / 2.0,
                  cell.y() + (cell.height() - static_cast<qreal>(metrics.height())) / 2.0),
          text);
      if (differing_[a]) {
        painter.setPen(QPen(differs, 2));
        painter.setBrush(Qt::NoBrush);
        // The pen is two pixels wide and centred on the edge; the inset of one pixel keeps the
        // outline within its own cell.
        painter.drawRect(cell.adjusted(1, 1, -1, -1));
      }
    }
  }

 private:
  analysis::SideLevels levels_;
  // Indexed by address - 1.
  std::array<bool, DMX_CHANNELS> differing_{};
  QString absent_;
  // Indexed by level, 0-255; valid only for the font and format stored below.
  std::vector<QStaticText> texts_;
  QFont texts_font_;
  LevelFormat texts_format_ = LevelFormat::Decimal;
};

CompareWindow::CompareWindow(MergeLookup lookup, QWidget* parent)
    : QWidget(parent, Qt::Window), lookup_(std::move(lookup)) {
  setWindowTitle(QStringLiteral("Compare"));
  setObjectName(QStringLiteral("compare_window"));
  auto* layout = new QVBoxLayout(this);
  auto* grids = new QHBoxLayout();
  for (std::size_t i = 0; i < sides_.size(); ++i) {
    Side& side = sides_[i];
    auto* column = new QVBoxLayout();
    auto* pickers = new QHBoxLayout();
    pickers->addWidget(new QLabel(QStringLiteral("Universe"), this));
    side.universe = new QSpinBox(this);
    side.universe->setRange(1, HIGHEST_UNIVERSE);
    side.universe->setObjectName(QStringLiteral("compare_universe_%1").arg(i));
    pickers->addWidget(side.universe);
    side.source = new QComboBox(this);
    side.source->setObjectName(QStringLiteral("compare_source_%1").arg(i));
    side.source->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    side.source->addItem(QStringLiteral("Merged output"));
    side.source->setToolTip(
        QStringLiteral("The universe's output after the merge, or the levels of one source"));
    pickers->addWidget(side.source, 1);
    column->addLayout(pickers);
    side.grid = new LevelCompareGrid(this);
    column->addWidget(side.grid);
    grids->addLayout(column);
    connect(side.universe, &QSpinBox::valueChanged, this, [this] { refresh(); });
    // Refilling the list moves its current index too; without the flag, offer_sources() would call
    // refresh() from inside refresh().
    connect(side.source, &QComboBox::currentIndexChanged, this, [this] {
      if (!filling_) {
        refresh();
      }
    });
  }
  layout->addLayout(grids);
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("compare_summary"));
  summary_->setTextFormat(Qt::PlainText);
  layout->addWidget(summary_);
  timer_ = new QTimer(this);
  timer_->setInterval(REFRESH_INTERVAL_MS);
  connect(timer_, &QTimer::timeout, this, &CompareWindow::refresh);
  // Must stay last: the box stands at 1, so this change emits valueChanged, and the refresh it
  // starts uses both sides and the summary label.
  sides_[1].universe->setValue(2);  // refreshes
}

void CompareWindow::set_sides(const analysis::CompareSide& left,
                              const analysis::CompareSide& right) {
  const std::array<const analysis::CompareSide*, 2> wanted = {&left, &right};
  for (std::size_t i = 0; i < sides_.size(); ++i) {
    Side& side = sides_[i];
    // Both blockers last until the end of each pass, so half-set sides are not read; the single
    // refresh follows the loop.
    const QSignalBlocker quiet_universe(side.universe);
    const QSignalBlocker quiet_source(side.source);
    side.universe->setValue(wanted[i]->universe);
    side.source->clear();
    side.source->addItem(QStringLiteral("Merged output"));
    if (wanted[i]->source) {
      // The short CID is a provisional label: if the source is in the merge, the refresh below
      // replaces it with name and CID.
      side.source->addItem(cid_short(*wanted[i]->source), cid_data(*wanted[i]->source));
      side.source->setCurrentIndex(1);
    }
  }
  refresh();
}

analysis::CompareSide CompareWindow::side_of(const Side& side) const {
  analysis::CompareSide out;
  out.universe = side.universe->value();
  const QByteArray cid = side.source->currentData().toByteArray();
  // "Merged output" carries no data, so its empty array fails this test and `source` stays unset,
  // which stands for the merge.
  if (cid.size() == static_cast<qsizetype>(Cid{}.size())) {
    Cid source{};
    std::copy(cid.begin(), cid.end(), source.begin());
    out.source = source;
  }
  return out;
}

void CompareWindow::offer_sources(Side& side, const std::optional<analysis::UniverseMerge>& merge) {
  const QByteArray chosen = side.source->currentData().toByteArray();
  std::vector<std::pair<QString, QByteArray>> items;  // label, CID
  if (merge) {
    for (const analysis::MergeCandidate& c : merge->candidates) {
      const QString name =
          c.name.empty() ? QStringLiteral("\u2014") : QString::fromStdString(c.name);
      // Both values go into one arg() call, so a "%2" inside a source's name is not taken for a
      // placeholder.
      items.emplace_back(QStringLiteral("%1 (CID %2)").arg(name, cid_short(c.cid)),
                         cid_data(c.cid));
    }
  }
  // A chosen source that stopped sending stays offered, so that the choice is not lost.
  if (!chosen.isEmpty() && std::none_of(items.begin(), items.end(),
                                        [&](const auto& item) { return item.second == chosen; })) {
    // This also holds when the universe is changed: the old source stays listed until another
    // entry is chosen.
    items.emplace_back(side.source->currentText(), chosen);
  }
  // The extra one is "Merged output" at index 0, so three sources make four entries and item i
  // sits at i + 1. An unchanged list is left alone instead of being rebuilt at every tick.
  bool same = side.source->count() == static_cast<int>(items.size()) + 1;
  for (int i = 0; same && i < static_cast<int>(items.size()); ++i) {
    same =
        side.source->itemData(i + 1).toByteArray() == items[static_cast<std::size_t>(i)].second &&
        side.source->itemText(i + 1) == items[static_cast<std::size_t>(i)].first;
  }
  if (same) {
    return;
  }
  filling_ = true;
  side.source->clear();
  side.source->addItem(QStringLiteral("Merged output"));
  for (const auto& [label, cid] : items) {
    side.source->addItem(label, cid);
    if (cid == chosen) {
      side.source->setCurrentIndex(side.source->count() - 1);
    }
  }
  filling_ = false;
}

QString CompareWindow::absence(const analysis::CompareSide& side,
                               const std::optional<analysis::UniverseMerge>& merge) {
  // A missing merge and one without candidates read the same to the user.
  if (!merge || merge->candidates.empty()) {
    return QStringLiteral("universe %1 has no source").arg(side.universe);
  }
  return QStringLiteral("the source chosen is not sending universe %1").arg(side.universe);
}

void CompareWindow::refresh() {
  std::array<analysis::SideLevels, 2> levels;
  std::array<QString, 2> absent;
  for (std::size_t i = 0; i < sides_.size(); ++i) {
    const std::optional<analysis::UniverseMerge> merge =
        lookup_ ? lookup_(sides_[i].universe->value()) : std::nullopt;
    // Runs before side_of(), which reads the list this call may rebuild.
    offer_sources(sides_[i], merge);
    const analysis::CompareSide side = side_of(sides_[i]);
    levels[i] = analysis::side_levels(merge, side);
    absent[i] = levels[i].present ? QString() : absence(side, merge);
  }
  differing_ = analysis::differing_addresses(levels[0], levels[1]);
  for (std::size_t i = 0; i < sides_.size(); ++i) {
    sides_[i].grid->show_levels(levels[i], differing_, absent[i]);
  }
  QString text;
  // Absence is tested before the differences, so no count is shown when a side has no levels. If
  // both are absent, only the left reason is given.
  if (!absent[0].isEmpty() || !absent[1].isEmpty()) {
    text =
        QStringLiteral("Nothing to compare: %1").arg(!absent[0].isEmpty() ? absent[0] : absent[1]);
  } else if (differing_.empty()) {
    text = QStringLiteral("No address differs");
  } else if (differing_.size() == 1) {
    text = QStringLiteral("1 address differs (address %1)").arg(differing_.front());
  } else {
    text = QStringLiteral("%1 addresses differ (first %2)")
               .arg(differing_.size())
               .arg(differing_.front());
  }
  summary_->setText(text);
}

QString CompareWindow::summary() const {
  return summary_->text();
}

void CompareWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Fills the grids at once instead of leaving old levels up until the first tick.
  refresh();
  timer_->start();
}

void CompareWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_->stop();
}

}  // namespace tessara
