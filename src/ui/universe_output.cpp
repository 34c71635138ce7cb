/*
 * Shows the merged output of one universe as a grid of address tiles, beside a column with a
 * legend, a summary and an explanation of one address. The panel's set_merge stores the merge and
 * refresh passes it to the grid, which keeps it for painting, tooltips and the context menu. A
 * click travels the other way: the grid emits address_clicked and the panel explains that address,
 * again after each new merge. Addresses count from 1 in the interface, with 0 for none, while the
 * merge's arrays are indexed from 0. A change of universe drops the merge held, so the grid stays
 * empty until the next set_merge.
 */
#include "ui/universe_output.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStaticText>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <vector>

#include "ui/channel_view.h"
#include "ui/flicker_marks.h"
#include "ui/merge_explainer.h"
#include "ui/scope_window.h"
#include "ui/view_words.h"

namespace tessara {
namespace {

// Sizes in pixels. With the gap a tile takes a cell of 32 by 28, the unit in which painting, hit
// testing and the height calculation all count.
constexpr int TILE_W = 30;
constexpr int TILE_H = 26;
constexpr int GAP = 2;

// The dark sheet has no check box indicator of its own: without these rules the box is invisible.
const QString CHECKBOX_RULES = QStringLiteral(
    "QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid #8a8e9c; "
    "background: #1a1a22; } QCheckBox::indicator:checked { background: #3366dd; "
    "border-color: #aab0c0; }");

// For text placed in the rich-text legend: a source name such as "<b>" would otherwise be read as
// markup.
QString escaped(const QString& text) {
  return text.toHtmlEscaped();
}

}  // namespace

// Index 0 gives "A", 25 gives "Z", and from 26 on the one-based number is used, so 26 gives "27".
// Grid and legend both call this, which keeps their labels the same.
QString source_letter(int index) {
  constexpr int LETTERS = 26;
  return index < LETTERS ? QString(QChar(u'A' + index)) : QString::number(index + 1);
}

OutputGrid::OutputGrid(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("output_grid"));
  setMouseTracking(false);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The tiles wrap to the width available, so the height depends on it; the flag makes the scroll
  // area consult heightForWidth.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Whether the tiles show the merge with per-address priority and whether differing addresses are
// framed are separate choices here; the panel ties them together in refresh.
void OutputGrid::set_merge(const std::optional<analysis::UniverseMerge>& merge, bool with_pap,
                           bool show_difference) {
  merge_ = merge;
  with_pap_ = with_pap;
  show_difference_ = show_difference;
  update();
}

// GAP is added because the last column needs none after it: 510 pixels give 512 / 32 = 16 columns.
// The minimum of 8 keeps the divisor in heightForWidth above zero; a narrower grid is cut off at
// the right.
int OutputGrid::columns() const {
  return std::max(8, (width() + GAP) / (TILE_W + GAP));
}

// Must use the same column formula as columns(), or the last rows would be cut off or leave a
// blank strip. Rows are rounded up: 512 channels in 16 columns give 527 / 16 = 32 rows, 896 pixels
// high.
int OutputGrid::heightForWidth(int width) const {
  const int cols = std::max(8, (width + GAP) / (TILE_W + GAP));
  const int rows = (static_cast<int>(DMX_CHANNELS) + cols - 1) / cols;
  return rows * (TILE_H + GAP);
}

QSize OutputGrid::sizeHint() const {
  return {16 * (TILE_W + GAP), heightForWidth(16 * (TILE_W + GAP))};
}

// Turns a position into an address from 1, or 0 where there is no tile. In 16 columns, x 70 and y
// 30 give column 2 and row 1, so address 19. A gap counts as part of the tile to its left or above
// it.
int OutputGrid::address_at(const QPoint& pos) const {
  const int cols = columns();
  const int col = pos.x() / (TILE_W + GAP);
  const int row = pos.y() / (TILE_H + GAP);
  // Negative positions need their own test, since integer division rounds toward zero and would
  // place x = -5 in column 0.
  if (pos.x() < 0 || pos.y() < 0 || col >= cols) {
    return 0;
  }
  const int address = row * cols + col + 1;
  return address <= static_cast<int>(DMX_CHANNELS) ? address : 0;
}

// Lays out the texts that paintEvent draws and keeps them until the widget's font or the level
// format changes. The empty test covers the first call, when the stored font and format may
// already match.
void OutputGrid::prepare_labels() const {
  const LevelFormat format = level_format();
  if (labels_font_ == font() && labels_format_ == static_cast<int>(format) && !numbers_.empty()) {
    return;
  }
  labels_font_ = font();
  labels_format_ = static_cast<int>(format);
  number_font_ = font();
  number_font_.setPixelSize(9);
  level_font_ = font();
  level_font_.setPixelSize(11);
  const auto prepared = [](const QString& text, const QFont& with) {
    QStaticText label(text);
    label.setTextFormat(Qt::PlainText);
    label.prepare(QTransform(), with);
    return label;
  };
  numbers_.clear();
  for (int a = 1; a <= static_cast<int>(DMX_CHANNELS); ++a) {
    numbers_.push_back(prepared(QString::number(a), number_font_));
  }
  // The position in the list is the level itself, 0 to 255, so the dot added after the loop lands
  // at 256, the index paintEvent uses for an address without a winner.
  levels_.clear();
  for (int level = 0; level <= 255; ++level) {
    levels_.push_back(prepared(format_level(level, format), level_font_));
  }
  levels_.push_back(prepared(QStringLiteral("·"), level_font_));
  // The letters were laid out in the previous number font; prepare_letters builds them again as
  // painting needs them.
  letters_.clear();
}

// Appends the letters still lacking, up to `count`, so that position i always holds the letter of
// candidate i.
void OutputGrid::prepare_letters(int count) const {
  for (int i = static_cast<int>(letters_.size()); i < count; ++i) {
    QStaticText letter(source_letter(i));
    letter.setTextFormat(Qt::PlainText);
    letter.prepare(QTransform(), number_font_);
    letters_.push_back(letter);
  }
}

// The first loop settles each address once and leaves the results in won, label and owner for the
// three text passes that follow. Without a merge each tile stays dark with a dot.
void OutputGrid::paintEvent(QPaintEvent* /*event*/) {
  static const QColor EMPTY_BACKGROUND(QStringLiteral("#15151a"));
  static const QColor EMPTY_TEXT(QStringLiteral("#4a4a58"));
  static const QColor WON_TEXT(QStringLiteral("#e8eaf0"));
  static const QColor CORNER(QStringLiteral("#ffffff"));
  static const QColor DIFFERENCE(QStringLiteral("#facc15"));
  prepare_labels();
  QPainter painter(this);
  const int cols = columns();
  const auto tile_at = [cols](int a) {
    return QRect((a % cols) * (TILE_W + GAP), (a / cols) * (TILE_H + GAP), TILE_W, TILE_H);
  };
  // Tiles first, then the numbers in one font and the levels in the other: each label is laid
  // out once, when first needed, rather than at every repaint.
  std::array<bool, DMX_CHANNELS> won{};
  std::array<int, DMX_CHANNELS> label{};  // into levels_; 256 is the dot of no winner
  std::array<int, DMX_CHANNELS> owner{};  // the winner's index, -1 for none
  // Fetched once per repaint. An empty result means there is nothing to mark; otherwise it is
  // indexed from 0 like the tiles.
  const auto marks = flicker_marks(merge_ ? merge_->universe : 0);
  for (int a = 0; a < static_cast<int>(DMX_CHANNELS); ++a) {
    const auto i = static_cast<std::size_t>(a);
    const QRect tile = tile_at(a);
    QColor background = EMPTY_BACKGROUND;
    int level = 0;
    bool tie = false;
    bool differs = false;
    // The tile starts as one without a winner, and this stays so unless the merge names a valid
    // candidate below.
    label[i] = 256;
    owner[i] = -1;
    if (merge_) {
      const analysis::AddressMerge& m = with_pap_ ? merge_->with_pap[i] : merge_->without_pap[i];
      level = m.level;
      tie = m.winners > 1;
      // Compares both merges whichever of them is shown, so the frame marks the same addresses in
      // either view.
      differs = merge_->with_pap[i].level != merge_->without_pap[i].level;
      // The winner is an index into the candidates. A negative or too large one leaves the tile
      // empty instead of reading past the list.
      if (m.winner >= 0 && static_cast<std::size_t>(m.winner) < merge_->candidates.size()) {
        const QColor tint =
            source_colour(merge_->candidates[static_cast<std::size_t>(m.winner)].cid);
        owner[i] = m.winner;
        // Dark tint at level 0, up to 60 % of the source's colour at full.
        const double k = 0.18 + 0.42 * level / 255.0;
        background = QColor::fromRgbF(static_cast<float>(tint.redF() * k),
                                      static_cast<float>(tint.greenF() * k),
                                      static_cast<float>(tint.blueF() * k));
        won[i] = true;
        // Clamping keeps a level from reaching 256, where it would be drawn as the dot.
        label[i] = std::clamp(level, 0, 255);
      }
    }
    painter.fillRect(tile, background);
    // The tile takes the colour of the one winner named, so the corner is what tells that others
    // share the address. QRect's topRight lies one pixel inside the real edge, hence the +1 in the
    // points.
    if (tie) {
      // A small white corner: highest takes precedence between equal priorities.
      const QPolygon corner({tile.topRight() + QPoint(1, 0), tile.topRight() + QPoint(-6, 0),
                             tile.topRight() + QPoint(1, 7)});
      painter.setPen(Qt::NoPen);
      painter.setBrush(CORNER);
      painter.drawPolygon(corner);
    }
    if (show_difference_ && differs) {
      painter.setPen(QPen(DIFFERENCE, 2));
      painter.setBrush(Qt::NoBrush);
      // A 2-pixel pen is centred on the outline, so moving it in by one pixel keeps the frame
      // within the tile.
      painter.drawRect(tile.adjusted(1, 1, -1, -1));
    }
    if (!marks.empty() && marks[i]) {
      draw_flicker_mark(painter, tile);
    }
    // Drawn after the difference frame and the flicker mark, so the selection stays visible on top
    // of them. The selection counts from 1, the loop from 0.
    if (a + 1 == selected_) {
      painter.setPen(QPen(CORNER, 1));
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(tile.adjusted(0, 0, -1, -1));
    }
  }
  // The painter needs the font the labels were prepared with; with another one Qt would lay out
  // each text again.
  painter.setFont(number_font_);
  for (int a = 0; a < static_cast<int>(DMX_CHANNELS); ++a) {
    const auto i = static_cast<std::size_t>(a);
    painter.setPen((won[i] ? WON_TEXT : EMPTY_TEXT).darker(130));
    painter.drawStaticText(tile_at(a).topLeft() + QPoint(2, 1), numbers_[i]);
  }
  // The winner's letter, bottom left: who owns the address without telling colours apart.
  for (int a = 0; a < static_cast<int>(DMX_CHANNELS); ++a) {
    const int who = owner[static_cast<std::size_t>(a)];
    if (who >= 0) {
      // The number of sources is not known when the other labels are prepared, so letters are
      // added on demand. If the first winner met is index 2, A, B and C are made together.
      if (static_cast<std::size_t>(who) >= letters_.size()) {
        prepare_letters(who + 1);
      }
      // Taken after the list has grown, since growing it may move its elements.
      const QStaticText& letter = letters_[static_cast<std::size_t>(who)];
      const QRect tile = tile_at(a);
      painter.setPen(WON_TEXT.darker(115));
      painter.drawStaticText(
          QPointF(tile.x() + 2, tile.y() + tile.height() - letter.size().height() - 1), letter);
    }
  }
  painter.setFont(level_font_);
  for (int a = 0; a < static_cast<int>(DMX_CHANNELS); ++a) {
    const auto i = static_cast<std::size_t>(a);
    const QStaticText& text = levels_[static_cast<std::size_t>(label[i])];
    // Right and bottom aligned, 2 px and 1 px in from the tile's edges.
    const QRect tile = tile_at(a).adjusted(0, 0, -2, -1);
    const QSizeF size = text.size();
    painter.setPen(won[i] ? WON_TEXT : EMPTY_TEXT);
    painter.drawStaticText(
        QPointF(tile.x() + tile.width() - size.width(), tile.y() + tile.height() - size.height()),
        text);
  }
}

// No button is tested, so a right press also selects and explains the address. A press outside the
// tiles keeps the selection.
void OutputGrid::mousePressEvent(QMouseEvent* event) {
  const int address = address_at(event->position().toPoint());
  if (address > 0) {
    selected_ = address;
    update();
    Q_EMIT address_clicked(address);
  }
}

void OutputGrid::contextMenuEvent(QContextMenuEvent* event) {
  const int address = address_at(event->pos());
  if (address <= 0 || !merge_) {
    return;
  }
  // Copied before the menu opens: exec runs its own event loop, in which a new merge may replace
  // this one.
  const int universe = merge_->universe;
  QMenu menu(this);
  QAction* add = menu.addAction(QStringLiteral("Add to scope"));
  add->setObjectName(QStringLiteral("action_add_to_scope"));
  QAction* pair = nullptr;
  // The last address has no follower to form a 16-bit pair with, so the entry is left out there.
  if (address < static_cast<int>(DMX_CHANNELS)) {
    pair = menu.addAction(
        QStringLiteral("Add %1/%2 to scope as 16-bit").arg(address).arg(address + 1));
  }
  const QAction* chosen = menu.exec(event->globalPos());
  // A dismissed menu returns null, and `pair` is null on the last address. Without the null test
  // the two would compare equal and add a trace reaching one past the last address.
  if (chosen != nullptr && chosen == add) {
    add_to_scope(scope::TraceChoice{universe, address, 0, std::nullopt});
  } else if (chosen != nullptr && chosen == pair) {
    add_to_scope(scope::TraceChoice{universe, address, address + 1, std::nullopt});
  }
}

// Builds the tooltip when it is asked for, from the merge held at that moment. Over a gap past the
// last tile, or without a merge, a tooltip still showing is hidden.
bool OutputGrid::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int address = address_at(help->pos());
    if (address > 0 && merge_) {
      QString text = explain_address(*merge_, address, with_pap_);
      if (const auto marks = flicker_marks(merge_->universe);
          !marks.empty() && marks[static_cast<std::size_t>(address - 1)]) {
        text += QStringLiteral("\n") + flicker_text(*marks[static_cast<std::size_t>(address - 1)]);
      }
      QToolTip::showText(help->globalPos(), text, this);
    } else {
      QToolTip::hideText();
    }
    return true;
  }
  return QWidget::event(event);
}

UniverseOutputPanel::UniverseOutputPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("universe_output"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);

  auto* left = new QVBoxLayout;
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("Universe:")));
  picker_ = new QComboBox;
  picker_->setObjectName(QStringLiteral("output_universe"));
  picker_->setMinimumWidth(90);
  // The merge and the explained address belong to the previous universe, so both are dropped. The
  // slot reaches widgets created further down, so the picker must stay empty until the constructor
  // has made them: its first item would fire this signal.
  connect(picker_, &QComboBox::currentIndexChanged, this, [this] {
    merge_.reset();
    explained_ = 0;
    refresh();
  });
  top->addWidget(picker_);
  pin_ = new QCheckBox(QStringLiteral("Pin"));
  pin_->setObjectName(QStringLiteral("output_pin"));
  pin_->setStyleSheet(CHECKBOX_RULES);
  pin_->setToolTip(
      QStringLiteral("Keep this universe; unpinned, the panel shows the universe selected in the "
                     "list"));
  top->addWidget(pin_);
  top->addStretch();
  left->addLayout(top);
  grid_ = new OutputGrid;
  connect(grid_, &OutputGrid::address_clicked, this, &UniverseOutputPanel::explain);
  auto* scroll = new QScrollArea;
  // Lets the grid take the width of the scroll area and so choose its number of columns; only the
  // height then scrolls in a wide enough panel.
  scroll->setWidgetResizable(true);
  scroll->setWidget(grid_);
  scroll->setFrameShape(QFrame::NoFrame);
  left->addWidget(scroll, 1);
  layout->addLayout(left, 1);

  auto* side = new QVBoxLayout;
  legend_ = new QLabel;
  legend_->setObjectName(QStringLiteral("output_legend"));
  legend_->setTextFormat(Qt::RichText);
  legend_->setWordWrap(true);
  side->addWidget(legend_);
  summary_ = new QLabel;
  summary_->setObjectName(QStringLiteral("output_summary"));
  summary_->setTextFormat(Qt::PlainText);
  summary_->setWordWrap(true);
  side->addWidget(summary_);
  auto* limit_row = new QHBoxLayout;
  limit_row->addWidget(new QLabel(QStringLiteral("Receiver limit:")));
  limit_ = new QSpinBox;
  limit_->setRange(1, 64);
  limit_->setValue(4);
  limit_->setToolTip(
      QStringLiteral("Sources a receiver can merge; more in control raises "
                     "\"sources exceeded\""));
  // Connected after setValue, so the starting value is not announced. The panel itself does not
  // use the limit; it passes changes on.
  connect(limit_, &QSpinBox::valueChanged, this, &UniverseOutputPanel::receiver_limit_changed);
  limit_row->addWidget(limit_);
  limit_row->addStretch();
  side->addLayout(limit_row);
  without_pap_ = new QCheckBox(QStringLiteral("as a receiver without per-address priority"));
  without_pap_->setObjectName(QStringLiteral("without_pap"));
  without_pap_->setStyleSheet(CHECKBOX_RULES);
  without_pap_->setToolTip(
      QStringLiteral("Shows the merge that ignores 0xDD; addresses whose "
                     "level differs get a yellow frame"));
  // Both merges are already held, so switching needs no new data. The explanation is text of its
  // own and has to be rebuilt separately.
  connect(without_pap_, &QCheckBox::toggled, this, [this] {
    refresh();
    if (explained_ > 0) {
      explain(explained_);
    }
  });
  side->addWidget(without_pap_);
  explainer_ = new QLabel(QStringLiteral("Click an address to see who drives it and why."));
  explainer_->setObjectName(QStringLiteral("explainer"));
  explainer_->setTextFormat(Qt::PlainText);
  explainer_->setWordWrap(true);
  explainer_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  explainer_->setMinimumWidth(260);
  explainer_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  side->addWidget(explainer_, 1);
  scope_ = new QPushButton(QStringLiteral("Add to scope"));
  scope_->setObjectName(QStringLiteral("explainer_add_to_scope"));
  scope_->setToolTip(
      QStringLiteral("Follows the explained address of the merged output over time"));
  scope_->setEnabled(false);
  connect(scope_, &QPushButton::clicked, this, [this] {
    // explain enables the button, but a change of universe resets explained_ without calling it,
    // so the address is tested again here.
    if (explained_ > 0 && universe() > 0) {
      add_to_scope(scope::TraceChoice{universe(), explained_, 0, std::nullopt});
    }
  });
  side->addWidget(scope_);
  layout->addLayout(side);
}

// Gives 0 while the picker is empty; the other methods treat that as no universe.
int UniverseOutputPanel::universe() const {
  return picker_->currentIndex() < 0 ? 0 : picker_->currentData().toInt();
}

// A universe the picker lacks is appended, so it can be shown before any snapshot lists it.
// Choosing the one already current emits no signal and so keeps its merge.
void UniverseOutputPanel::set_universe(int universe) {
  int index = picker_->findData(universe);
  if (index < 0) {
    picker_->addItem(QString::number(universe), universe);
    index = picker_->count() - 1;
  }
  picker_->setCurrentIndex(index);
}

// Takes over the list's selection unless pinned. Skipping values below 1 keeps an empty selection
// from adding a universe 0 to the picker.
void UniverseOutputPanel::follow(int universe) {
  if (universe > 0 && !pinned() && universe != this->universe()) {
    set_universe(universe);
  }
}

bool UniverseOutputPanel::pinned() const {
  return pin_->isChecked();
}

// Offers the universes that have streams, and keeps the current one even when its streams are
// gone. With 1 and 3 in the snapshot and 2 current, the picker holds 1, 3, 2 and stays on 2.
void UniverseOutputPanel::set_universes(const analysis::AnalysisSnapshot& snapshot) {
  QList<int> wanted;
  for (const analysis::UniverseSnapshot& u : snapshot.universes) {
    if (!u.streams.empty()) {
      wanted << u.universe;
    }
  }
  QList<int> have;
  for (int i = 0; i < picker_->count(); ++i) {
    have << picker_->itemData(i).toInt();
  }
  if (wanted == have) {
    return;
  }
  const int current = universe();
  // Clearing and refilling move the current index, and each such signal would discard the merge
  // and the explained address. The current universe must be read before this.
  const QSignalBlocker block(picker_);
  picker_->clear();
  for (const int u : wanted) {
    picker_->addItem(QString::number(u), u);
  }
  if (current > 0 && picker_->findData(current) < 0) {
    picker_->addItem(QString::number(current), current);
  }
  picker_->setCurrentIndex(current > 0 ? picker_->findData(current) : (wanted.isEmpty() ? -1 : 0));
}

bool UniverseOutputPanel::without_pap() const {
  return without_pap_->isChecked();
}

QString UniverseOutputPanel::explanation() const {
  return explainer_->text();
}

// `summary` may be null, which empties the summary and its colour, and it is not kept beyond the
// call. The merge has to be stored first, as refresh and explain read it.
void UniverseOutputPanel::set_merge(const std::optional<analysis::UniverseMerge>& merge,
                                    const analysis::UniverseSnapshot* summary) {
  merge_ = merge;
  QString text;
  if (summary) {
    text = QStringLiteral("Sources at top priority: %1 (priority %2)\nIn control: %3%4")
               .arg(summary->sources_at_top)
               .arg(summary->top_priority)
               .arg(summary->in_control)
               .arg(summary->sources_exceeded ? QStringLiteral(" · SOURCES EXCEEDED") : QString());
    if (summary->differing_addresses > 0) {
      text += QStringLiteral("\n%1 addresses differ without per-address priority")
                  .arg(summary->differing_addresses);
    }
  }
  summary_->setText(text);
  summary_->setStyleSheet(summary && summary->sources_exceeded ? QStringLiteral("color: #ff6666;")
                                                               : QString());
  refresh();
  if (explained_ > 0) {
    explain(explained_);
  }
}

void UniverseOutputPanel::refresh() {
  // Difference frames appear only while the box is ticked, that is, while the merge without
  // per-address priority is shown.
  grid_->set_merge(merge_, !without_pap(), without_pap());
  QString legend;
  if (merge_) {
    // A candidate's position here is the index the tiles use as winner, so the letters in the
    // legend match those in the grid.
    for (std::size_t i = 0; i < merge_->candidates.size(); ++i) {
      const analysis::MergeCandidate& c = merge_->candidates[i];
      // The swatch is a block of the text's height holding the source's letter.
      legend += QStringLiteral(
                    "<span style=\"background-color:%1; color:#0d0d0f;\"><b>&nbsp;%2&nbsp;</b>"
                    "</span> %3 · %4 · priority %5%6<br>")
                    .arg(source_colour(c.cid).name(), source_letter(static_cast<int>(i)),
                         escaped(candidate_label(c)), QString::fromStdString(c.sender.to_string()))
                    .arg(c.priority)
                    .arg(c.uses_pap ? QStringLiteral(" · 0xDD") : QString());
    }
    legend += QStringLiteral(
        "<span style=\"color:#888\">◤ tie (highest takes precedence) · "
        "a dot: nobody sources it</span>");
  }
  legend_->setText(legend);
}

// `address` must lie between 1 and the channel count, because it is used as an index below without
// a check. The callers pass a clicked address or test explained_ first.
void UniverseOutputPanel::explain(int address) {
  explained_ = address;
  scope_->setEnabled(address > 0);
  // The address has been remembered by now, so the next set_merge replaces this message with the
  // explanation.
  if (!merge_) {
    explainer_->setText(QStringLiteral("No merge for this universe yet."));
    return;
  }
  const bool with_pap = !without_pap();
  const auto a = static_cast<std::size_t>(address - 1);
  QString lines = QStringLiteral("Address %1: %2\n\n")
                      .arg(address)
                      .arg((with_pap ? merge_->with_pap : merge_->without_pap)[a].level);
  for (const analysis::MergeCandidate& c : merge_->candidates) {
    // A source may send fewer slots than a full universe. With a slot_count of 100, address 100
    // shows its level and address 101 a dash.
    const bool carried = a < c.slot_count;
    // The per-address value counts only if the source uses it and the chosen view respects it;
    // otherwise the source's single priority is shown.
    const QString priority = with_pap && c.uses_pap ? QStringLiteral("0xDD %1").arg(c.pap[a])
                                                    : QStringLiteral("priority %1").arg(c.priority);
    lines += QStringLiteral("%1: level %2, %3\n")
                 .arg(candidate_label(c),
                      carried ? QString::number(c.levels[a]) : QStringLiteral("—"), priority);
  }
  lines += QLatin1Char('\n') + explain_address(*merge_, address, with_pap);
  explainer_->setText(lines);
}

}  // namespace tessara
