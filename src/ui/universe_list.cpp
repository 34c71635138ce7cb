#include "ui/universe_list.h"

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QAccessible>
#include <QApplication>
#include <QBrush>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMetaObject>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "monitor/analysis_types.h"
#include "ui/channel_view.h"
#include "ui/view_words.h"

namespace tessara {
namespace {

const QString SORT_UNIVERSE = QStringLiteral("Universe");
const QString SORT_SOURCE = QStringLiteral("SrcName");

const char* const LIST_RULES =
    "QListView { background: #0f0f12; color: #c8ccd4; border: none; outline: none; }\n"
    "QListView::item { padding: 6px 10px; border-bottom: 2px solid #1e1e28; }\n"
    "QListView::item:selected { background: #1a3a5a; border-left: 2px solid #3366dd; }\n"
    "QListView::item:hover:!selected { background: #141420; }\n";

const char* const CTRL_STYLE =
    "QWidget#ctrl_area { background: #0c0c10; border-bottom: 1px solid #1e1e28; }\n"
    "QPushButton { background: #1e1e2a; color: #c8ccd4; border: 1px solid #2e2e3a; "
    "border-radius: 3px; padding: 3px 8px; font-size: 11px; }\n"
    "QPushButton:hover { background: #2a2a38; }\n"
    "QPushButton:pressed { background: #151520; }\n"
    "QPushButton:checked { background: #223366; border: 1px solid #3355aa; color: #aabbee; }\n"
    "QSlider::groove:horizontal { background: #2a2a36; height: 4px; border-radius: 2px; }\n"
    "QSlider::handle:horizontal { background: #5566aa; width: 12px; height: 12px; "
    "margin: -4px 0; border-radius: 6px; }\n"
    "QSlider::sub-page:horizontal { background: #3355aa; border-radius: 2px; }\n"
    "QLabel { background: transparent; color: #aab0c0; font-size: 11px; }\n";

constexpr int PANEL_WIDTH = 280;
constexpr int BUTTON_HEIGHT = 24;
constexpr int NAME_LINE_CHARS = 28;

constexpr int ROLE_UNIVERSE = Qt::UserRole;
constexpr int ROLE_SOURCE_IP = Qt::UserRole + 1;
constexpr int ROLE_SOURCE_NAME = Qt::UserRole + 2;
constexpr int ROLE_INSTANCE = Qt::UserRole + 3;

const QString EM_DASH = QStringLiteral("\u2014");

const QColor NOT_IN_CONTROL = state_colour(analysis::Winning::Backup);
const QColor SELECTED_NOT_IN_CONTROL(0xa8, 0xa8, 0xb4);

// The first `count` characters (code points, not UTF-16 units) of `text`.
QString first_chars(const QString& text, int count) {
  const QList<uint> code_points = text.toUcs4();
  if (code_points.size() <= count) {
    return text;
  }
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData()), count);
}

QString format_item_text(const UniverseData& data, bool ended, bool own) {
  QString line1 = QStringLiteral("Universe %1  P:%2").arg(data.universe).arg(data.priority);
  // A conflict comes first: the words after it are the first to go in a narrow list.
  if (data.is_conflict) {  // said in words too: red alone is lost on a colour-blind eye
    line1 += QStringLiteral("  [CONFLICT]");
  }
  if (own) {  // this program's own transmission
    line1 += QStringLiteral("  [OURS]");
  }
  if (data.is_preview) {
    line1 += QStringLiteral("  [PREVIEW]");
  }
  if (ended) {
    // A source that said it stopped is not a crash: it shows as ended, at once.
    line1 += QStringLiteral("  [ENDED]");
  } else if (data.is_timeout) {
    line1 += QStringLiteral("  [TIMEOUT]");
  }
  const QString name = data.source_name.empty()
                           ? EM_DASH
                           : QString::fromStdString(text::visible_name(data.source_name));
  QString ip = data.source_ip.empty() ? EM_DASH : QString::fromStdString(data.source_ip);
  if (data.instance != Cid{}) {
    // A second source under the same address and name: its CID tells it apart.
    ip += QStringLiteral("  CID %1").arg(QString::fromStdString(data.cid_str()).left(8));
  }
  return line1 + QLatin1Char('\n') + first_chars(name, NAME_LINE_CHARS) + QLatin1Char('\n') + ip;
}

// The flags an entry's text and colour are made of, besides its key and priority.
int shown_state(const UniverseData& data, bool ended, bool own) {
  return (own ? 32 : 0) | (data.is_preview ? 1 : 0) | (data.is_timeout ? 2 : 0) |
         (data.is_conflict ? 4 : 0) | (data.is_active ? 8 : 0) | (ended ? 16 : 0);
}

// The entry's colour, from the state table: ended is not in control, unless in conflict; a timed
// out entry shows the list's red, as a conflict does; then not in control, in control.
QColor item_color(const UniverseData& data, bool ended) {
  if (ended && !data.is_conflict) {
    return state_colour(analysis::Winning::Backup);
  }
  if (data.is_timeout || data.is_conflict) {
    return state_colour(analysis::Winning::Conflict);
  }
  return state_colour(data.is_active ? analysis::Winning::InControl : analysis::Winning::Backup);
}

// What an entry's tooltip tells from the record itself.
struct EntryFigures {
  Cid cid{};
  int priority = 0;
  double pps = 0.0;
  bool active = false;
  bool conflict = false;
  bool timeout = false;
  bool preview = false;
  bool ended = false;

  static EntryFigures of(const UniverseData& data, bool ended) {
    return {data.cid,         data.priority,   data.pps,        data.is_active,
            data.is_conflict, data.is_timeout, data.is_preview, ended};
  }

  QString state() const {
    if (ended) {
      return view_word(analysis::describe(analysis::StreamState::Terminated));
    }
    if (timeout) {
      return QStringLiteral("timed out");
    }
    if (conflict) {
      return QStringLiteral("in conflict");
    }
    if (preview) {
      return view_word(analysis::describe(analysis::StreamState::PreviewOnly));
    }
    return view_word(
        analysis::describe(active ? analysis::Winning::InControl : analysis::Winning::Backup));
  }
};

QString html(const QString& text) {
  return text.toHtmlEscaped();
}

// Rich text, so that markup in a name shows as typed: every value is escaped.
QString entry_tooltip(const SourceKey& key, const EntryFigures& entry,
                      const std::optional<EntryDetails>& details) {
  const QString name = key.source_name.empty()
                           ? EM_DASH
                           : QString::fromStdString(text::visible_name(key.source_name));
  const double rate = details ? details->rate : entry.pps;
  QString out = QStringLiteral("<qt><b>%1</b><table cellspacing=0 cellpadding=1>").arg(html(name));
  const auto add = [&out](const QString& label, const QString& value) {
    out += QStringLiteral("<tr><td>%1&nbsp;</td><td>%2</td></tr>").arg(label, value);
  };
  add(QStringLiteral("Universe"),
      QStringLiteral("%1, priority %2").arg(key.universe).arg(entry.priority));
  add(QStringLiteral("CID"), QString::fromStdString(analysis::cid_text(entry.cid)));
  add(QStringLiteral("Sender"),
      key.source_ip.empty() ? EM_DASH : html(QString::fromStdString(key.source_ip)));
  add(QStringLiteral("Rate"), QStringLiteral("%1 packets/s").arg(rate, 0, 'f', 1));
  add(QStringLiteral("State"),
      html(details && !details->state.isEmpty() ? details->state : entry.state()));
  out += QStringLiteral("</table>");
  if (details) {
    if (details->findings.isEmpty()) {
      out += QStringLiteral("No findings.");
    } else {
      out += QStringLiteral("Findings:<ul style='margin:0'>");
      for (const QString& finding : details->findings) {
        out += QStringLiteral("<li>%1</li>").arg(html(finding));
      }
      out += QStringLiteral("</ul>");
    }
  }
  return out + QStringLiteral("</qt>");
}

// The style draws an entry line by line, and stops at the first line below which less than the
// height of that very line is left, eliding it: a name drawn from a taller fallback font in the
// middle line would leave its sender line undrawn in a row that holds all three lines. The pixels
// a row needs beyond the lines' own height so that the style draws every line of `option`.
int extra_height_to_draw(const QStyleOptionViewItem& option) {
  QTextLayout layout(option.text, option.font);
  layout.beginLayout();
  std::vector<qreal> lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(1e6);
    lines.push_back(line.height());
  }
  layout.endLayout();
  qreal height = 0.0;
  qreal needed = 0.0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    height += lines[i];
    if (i + 1 < lines.size()) {  // the last line needs no room below it
      needed = std::max(needed, height + lines[i]);
    }
  }
  return std::max(0, static_cast<int>(std::ceil(needed)) - static_cast<int>(std::ceil(height)));
}

// Rows share one height, which grows only when an entry is filed or the font changes (and the
// list then lays itself out at once): a new text or colour needs its row drawn again, not the
// whole list laid out and drawn again, which is what a list view does at every change of an
// entry. The changes of one turn of the event loop, an entry at a time from the model, are drawn
// together: finding where one row sits costs the view nearly as much as drawing it, and most
// changed rows are out of sight on a busy network.
class EntryListView : public QListView {
 public:
  using QListView::QListView;

 protected:
  void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                   const QList<int>& roles) override {
    if (QAccessible::isActive()) {
      // Past QListView on purpose: its own step is the layout this view does without.
      // NOLINTNEXTLINE(bugprone-parent-virtual-call)
      QAbstractItemView::dataChanged(top_left, bottom_right, roles);
      return;
    }
    first_changed_ = std::min(first_changed_, top_left.row());
    last_changed_ = std::max(last_changed_, bottom_right.row());
    if (!update_posted_) {
      update_posted_ = true;
      QMetaObject::invokeMethod(this, &EntryListView::update_changed, Qt::QueuedConnection);
    }
  }

 private:
  void update_changed() {
    const int first = std::exchange(first_changed_, INT_MAX);
    const int last = std::exchange(last_changed_, -1);
    update_posted_ = false;
    if (model() == nullptr || first > last || !isVisible()) {
      return;
    }
    const int x = viewport()->width() / 2;
    const QModelIndex top = indexAt(QPoint(x, 0));
    if (!top.isValid()) {
      viewport()->update();  // no row at the top: an empty list, or one in the middle of a change
      return;
    }
    const QModelIndex bottom = indexAt(QPoint(x, viewport()->height() - 1));
    const int from = std::max(first, top.row());
    const int to = std::min(last, bottom.isValid() ? bottom.row() : model()->rowCount() - 1);
    if (from <= to) {
      viewport()->update(visualRect(model()->index(from, 0)) | visualRect(model()->index(to, 0)));
    }
  }

  int first_changed_ = INT_MAX;
  int last_changed_ = -1;
  bool update_posted_ = false;
};

}  // namespace

// Draws each entry's text in its state colour, selected or not, and gives every row the height
// of the tallest entry measured so far (the view asks one row only, as rows share one height).
class UniverseList::Delegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    QStyleOptionViewItem shown = option;
    initStyleOption(&shown, index);
    size.setHeight(std::max(size.height() + extra_height_to_draw(shown), row_height_));
    return size;
  }

  // Measures the entry at `index` with the fonts its text is drawn in (fallback fonts for
  // characters the list's font lacks included); true when rows must grow to hold it.
  bool fit(const QAbstractItemView& view, const QModelIndex& index) {
    const int needed = view.sizeHintForIndex(index).height();
    if (needed <= row_height_) {
      return false;
    }
    row_height_ = needed;
    return true;
  }
  void forget_heights() { row_height_ = 0; }

  // An entry is drawn once per look (its text, colours, state and size) and then copied: a list
  // whose entries flip between two looks, an entry going in and out of conflict, lays out and
  // shapes no text for them again. The images are bounded by bytes, the least recently drawn
  // going first, and forgotten when the style or the fonts change.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem shown = option;
    initStyleOption(&shown, index);
    if (painter->transform().type() > QTransform::TxTranslate) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    const qreal ratio = painter->device()->devicePixelRatioF();
    RowLook look{shown.text,
                 shown.palette.brush(QPalette::Text).color().rgba(),
                 shown.palette.brush(QPalette::HighlightedText).color().rgba(),
                 static_cast<int>(shown.state & LOOK_STATES),
                 shown.rect.size(),
                 ratio,
                 shown.font.key()};
    const QPixmap& image = drawn(look, shown);
    painter->drawPixmap(shown.rect.topLeft(), image);
  }

  void forget_drawn() {
    drawn_.clear();
    drawn_bytes_ = 0;
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // A line too wide for the panel loses its middle: an IPv6 sender keeps its start and end,
    // and the tooltip has it whole.
    option->textElideMode = Qt::ElideMiddle;
    const QVariant foreground = index.data(Qt::ForegroundRole);
    if (!foreground.isValid()) {
      return;
    }
    const QBrush brush = foreground.typeId() == QMetaType::QColor
                             ? QBrush(foreground.value<QColor>())
                             : foreground.value<QBrush>();
    option->palette.setBrush(QPalette::Text, brush);
    // The grey of an entry not in control is too dark on the selection colour: a lighter grey
    // there keeps it readable and still below the white of an entry in control.
    option->palette.setBrush(QPalette::HighlightedText, brush.color() == NOT_IN_CONTROL
                                                            ? QBrush(SELECTED_NOT_IN_CONTROL)
                                                            : brush);
  }

 private:
  // What an entry's image depends on.
  struct RowLook {
    QString text;
    QRgb text_colour;
    QRgb selected_colour;
    int state;
    QSize size;
    qreal ratio;
    QString font;
    bool operator==(const RowLook&) const = default;
  };
  struct Drawn {
    RowLook look;
    QPixmap image;
  };
  static constexpr QStyle::State LOOK_STATES = QStyle::State_Selected | QStyle::State_MouseOver |
                                               QStyle::State_HasFocus | QStyle::State_Active |
                                               QStyle::State_Enabled;
  // Room for three lists' worth of visible entries in both of their looks, and never less than
  // this.
  static constexpr qsizetype LEAST_BYTES = qsizetype{4} << 20;

  const QPixmap& drawn(const RowLook& look, const QStyleOptionViewItem& shown) const {
    const auto found = std::find_if(drawn_.begin(), drawn_.end(),
                                    [&look](const Drawn& d) { return d.look == look; });
    if (found != drawn_.end()) {
      drawn_.splice(drawn_.begin(), drawn_, found);  // most recently used first
      return drawn_.front().image;
    }
    QPixmap image(look.size * look.ratio);
    image.setDevicePixelRatio(look.ratio);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      QStyleOptionViewItem at_origin = shown;
      at_origin.rect = QRect(QPoint(0, 0), look.size);
      const QWidget* widget = shown.widget;
      QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
      style->drawControl(QStyle::CE_ItemViewItem, &at_origin, &painter, widget);
    }
    const qsizetype bytes = qsizetype{image.width()} * image.height() * 4;
    qsizetype limit = LEAST_BYTES;
    if (const auto* view = qobject_cast<const QAbstractItemView*>(shown.widget)) {
      const QSize seen = view->viewport()->size() * look.ratio;
      limit = std::max(limit, qsizetype{6} * seen.width() * seen.height() * 4);
    }
    while (!drawn_.empty() && drawn_bytes_ + bytes > limit) {
      const QPixmap& last = drawn_.back().image;
      drawn_bytes_ -= qsizetype{last.width()} * last.height() * 4;
      drawn_.pop_back();
    }
    drawn_.push_front(Drawn{look, std::move(image)});
    drawn_bytes_ += bytes;
    return drawn_.front().image;
  }

  int row_height_ = 0;
  mutable std::list<Drawn> drawn_;
  mutable qsizetype drawn_bytes_ = 0;
};

// The entries in display order. Rows are sorted by their sort key, ties in order of first
// insertion (`seq`), as of the last sort; updates change a row's text and colour in place and
// may leave its sort key out of order until the next insertion or sort request.
class UniverseList::Model : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
      return {};
    }
    const Row& row = *rows_[index.row()];
    switch (role) {
      case Qt::DisplayRole:
        return row.text;
      case Qt::ForegroundRole:
        return row.color;
      case ROLE_UNIVERSE:
        return row.key.universe;
      case ROLE_SOURCE_IP:
        return row.ip;
      case ROLE_SOURCE_NAME:
        return row.name;
      case ROLE_INSTANCE:
        return QByteArray(reinterpret_cast<const char*>(row.key.instance.data()),
                          static_cast<qsizetype>(row.key.instance.size()));
      case Qt::ToolTipRole:
        return entry_tooltip(
            row.key, row.entry,
            details_ ? details_(row.key.universe, row.entry.cid) : std::optional<EntryDetails>());
      default:
        return {};
    }
  }

  void set_by_name(bool by_name) { by_name_ = by_name; }
  void set_details(UniverseList::DetailsProvider details) { details_ = std::move(details); }
  void set_own(std::set<Cid> cids) { own_ = std::move(cids); }
  bool is_own(const UniverseData& data) const { return !own_.empty() && own_.count(data.cid) != 0; }

  // Inserts or updates; the row of a new entry whose name needs measuring (see `needs_measuring`),
  // else -1.
  int upsert(const UniverseData& data, bool ended) {
    SourceKey key = data.key();
    if (const auto found = index_.find(key); found != index_.end()) {
      Row& row = *found->second;
      const int shown = shown_state(data, ended, is_own(data));
      if (row.priority == data.priority && row.shown == shown) {
        row.entry.pps = data.pps;  // for the tooltip
        return -1;                 // new levels or rate only: nothing the entry shows
      }
      row.timeout = data.is_timeout;
      // An entry going in and out of conflict flips between two looks: the one before is kept,
      // for as long as the priority and the CID (which the text may name) stay.
      const bool same_ground = row.priority == data.priority && row.entry.cid == data.cid;
      row.entry = EntryFigures::of(data, ended);
      if (row.priority != data.priority) {
        row.priority = data.priority;
        order_stale_ = order_stale_ || !by_name_;
      }
      QString text;
      QColor color;
      if (same_ground && shown == row.before_shown) {
        text = std::move(row.before_text);
        color = row.before_color;
      } else {
        text = format_item_text(data, ended, is_own(data));
        color = item_color(data, ended);
      }
      row.before_shown = same_ground ? row.shown : -1;
      row.before_text = row.text;  // shared, not copied
      row.before_color = row.color;
      row.shown = shown;
      if (text != row.text || color != row.color) {
        row.text = std::move(text);
        row.color = color;
        const QModelIndex at = index(row_of(row));
        Q_EMIT dataChanged(at, at, {Qt::DisplayRole, Qt::ForegroundRole});
      }
      return -1;
    }

    auto row = std::make_unique<Row>();
    row->key = key;
    row->seq = next_seq_++;
    row->priority = data.priority;
    row->timeout = data.is_timeout;
    row->shown = shown_state(data, ended, is_own(data));
    row->lowered_name = QString::fromStdString(data.source_name).toLower().toStdString();
    row->text = format_item_text(data, ended, is_own(data));
    row->color = item_color(data, ended);
    row->ip = QString::fromStdString(data.source_ip);
    row->name = QString::fromStdString(data.source_name);
    row->entry = EntryFigures::of(data, ended);
    row->measure = rows_.empty() || needs_measuring(row->name);
    Row* const added = row.get();
    index_.emplace(std::move(key), added);

    if (order_stale_) {
      // An update has moved a sort key: the list's sort order is restored for everything at once.
      const int at = static_cast<int>(rows_.size());
      beginInsertRows({}, at, at);
      rows_.push_back(std::move(row));
      endInsertRows();
      resort();
      return added->measure ? row_of(*added) : -1;
    }
    const auto place = std::upper_bound(
        rows_.begin(), rows_.end(), added,
        [this](const Row* a, const std::unique_ptr<Row>& b) { return before(*a, *b); });
    const int at = static_cast<int>(place - rows_.begin());
    beginInsertRows({}, at, at);
    rows_.insert(place, std::move(row));
    numbered_up_to_ = std::min(numbered_up_to_, at);
    endInsertRows();
    return added->measure ? at : -1;
  }

  // Rows whose height has to be measured again after a change of font.
  std::vector<int> rows_to_measure() {
    std::vector<int> out;
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
      if (r == 0 || rows_[r]->measure) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Re-sorts every row by the current mode, keeping the view's current and selected entry.
  void resort() {
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    renumber();
    std::sort(rows_.begin(), rows_.end(),
              [this](const std::unique_ptr<Row>& a, const std::unique_ptr<Row>& b) {
                return before(*a, *b);
              });
    std::vector<int> new_row_of(rows_.size());
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
      new_row_of[rows_[r]->row] = r;
    }
    numbered_up_to_ = 0;
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& index : from) {
      to.push_back(createIndex(new_row_of[index.row()], 0));
    }
    changePersistentIndexList(from, to);
    order_stale_ = false;
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }

  // Removes the rows whose last upsert was timed out.
  void remove_timed_out() {
    remove_rows_if([](const Row& row) { return row.timeout; });
  }

  // Removes the rows of `keys`; keys without a row are passed over.
  void remove_keys(const std::vector<SourceKey>& keys) {
    std::unordered_set<const Row*> doomed;
    for (const SourceKey& key : keys) {
      if (const auto found = index_.find(key); found != index_.end()) {
        doomed.insert(found->second);
      }
    }
    if (!doomed.empty()) {
      remove_rows_if([&](const Row& row) { return doomed.count(&row) > 0; });
    }
  }

  // Removes every row whose key `keep` says no to.
  void keep_only(const std::function<bool(const SourceKey&)>& keep) {
    remove_rows_if([&](const Row& row) { return !keep(row.key); });
  }

 private:
  // Removes the rows `doomed` picks, as few contiguous blocks as possible.
  template <typename Doomed>
  void remove_rows_if(const Doomed& doomed) {
    for (int end = static_cast<int>(rows_.size()); end > 0;) {
      if (!doomed(*rows_[end - 1])) {
        --end;
        continue;
      }
      int first = end - 1;
      while (first > 0 && doomed(*rows_[first - 1])) {
        --first;
      }
      beginRemoveRows({}, first, end - 1);
      for (int r = first; r < end; ++r) {
        index_.erase(rows_[r]->key);
      }
      rows_.erase(rows_.begin() + first, rows_.begin() + end);
      numbered_up_to_ = std::min(numbered_up_to_, first);
      endRemoveRows();
      end = first;
    }
  }

 public:
  void clear() {
    beginResetModel();
    rows_.clear();
    index_.clear();
    numbered_up_to_ = 0;
    order_stale_ = false;
    endResetModel();
  }

 private:
  struct Row {
    SourceKey key;
    std::uint64_t seq = 0;
    int priority = 0;
    bool timeout = false;
    int shown = 0;          // shown_state of the last upsert
    int before_shown = -1;  // and the one before it, at the same priority (-1: none)
    QString before_text;
    QColor before_color;
    std::string lowered_name;  // UTF-8: bytewise order is code-point order
    QString text;
    QColor color;
    QString ip;
    QString name;
    EntryFigures entry;
    bool measure = false;  // the name may be drawn in another font than the list's
    int row = 0;           // valid below `numbered_up_to_`
  };

  // Text outside Latin-1 may come from fallback fonts with other line heights.
  static bool needs_measuring(const QString& name) {
    return std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() > 0xff; });
  }

  // Universe mode: (universe, priority, IP); name mode: (lower-cased name, universe, IP); then
  // first insertion.
  bool before(const Row& a, const Row& b) const {
    if (by_name_) {
      return std::tie(a.lowered_name, a.key.universe, a.key.source_ip, a.seq) <
             std::tie(b.lowered_name, b.key.universe, b.key.source_ip, b.seq);
    }
    return std::tie(a.key.universe, a.priority, a.key.source_ip, a.seq) <
           std::tie(b.key.universe, b.priority, b.key.source_ip, b.seq);
  }

  void renumber() {
    for (int r = numbered_up_to_; r < static_cast<int>(rows_.size()); ++r) {
      rows_[r]->row = r;
    }
    numbered_up_to_ = static_cast<int>(rows_.size());
  }

  int row_of(const Row& row) {
    if (numbered_up_to_ < static_cast<int>(rows_.size())) {
      renumber();
    }
    return row.row;
  }

  std::vector<std::unique_ptr<Row>> rows_;
  std::unordered_map<SourceKey, Row*> index_;
  std::uint64_t next_seq_ = 0;
  int numbered_up_to_ = 0;
  bool order_stale_ = false;
  bool by_name_ = false;
  UniverseList::DetailsProvider details_;
  std::set<Cid> own_;  // the CIDs this program transmits under
};

UniverseList::UniverseList(QWidget* parent) : QWidget(parent), _sort_mode(SORT_UNIVERSE) {
  setMinimumWidth(PANEL_WIDTH);
  setMaximumWidth(PANEL_WIDTH);
  _setup_ui();
}

UniverseList::~UniverseList() = default;

void UniverseList::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* ctrl_area = new QWidget(this);
  ctrl_area->setObjectName(QStringLiteral("ctrl_area"));
  ctrl_area->setStyleSheet(QString::fromLatin1(CTRL_STYLE));
  auto* ctrl_layout = new QVBoxLayout(ctrl_area);
  ctrl_layout->setContentsMargins(8, 8, 8, 8);
  ctrl_layout->setSpacing(6);

  auto* row1 = new QHBoxLayout();
  // Tighter than the other rows, so that "Sort:" and both buttons show whole in the panel's width.
  row1->setSpacing(4);
  _refresh_btn = new QPushButton(QStringLiteral("Refresh"), ctrl_area);
  _refresh_btn->setObjectName(QStringLiteral("refresh_btn"));
  _refresh_btn->setFixedHeight(BUTTON_HEIGHT);
  _refresh_btn->setToolTip(
      QStringLiteral("Remove the timed-out entries from this list. Only the list changes: what "
                     "happened stays in Events and on the network map."));
  connect(_refresh_btn, &QPushButton::clicked, this, &UniverseList::_on_refresh);
  row1->addWidget(_refresh_btn);

  auto* sort_label = new QLabel(QStringLiteral("Sort:"), ctrl_area);
  sort_label->setObjectName(QStringLiteral("sort_label"));
  row1->addWidget(sort_label);

  _sort_btn_universe = new QPushButton(SORT_UNIVERSE, ctrl_area);
  _sort_btn_universe->setObjectName(QStringLiteral("sort_btn_universe"));
  _sort_btn_universe->setCheckable(true);
  _sort_btn_universe->setChecked(true);
  _sort_btn_universe->setFixedHeight(BUTTON_HEIGHT);
  _sort_btn_universe->setStyleSheet(QStringLiteral("padding: 3px 4px;"));
  _sort_btn_universe->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(_sort_btn_universe, &QPushButton::clicked, this,
          [this] { _on_sort_changed(SORT_UNIVERSE); });
  row1->addWidget(_sort_btn_universe, 1);

  _sort_btn_source = new QPushButton(SORT_SOURCE, ctrl_area);
  _sort_btn_source->setObjectName(QStringLiteral("sort_btn_source"));
  _sort_btn_source->setCheckable(true);
  _sort_btn_source->setChecked(false);
  _sort_btn_source->setFixedHeight(BUTTON_HEIGHT);
  _sort_btn_source->setStyleSheet(QStringLiteral("padding: 3px 4px;"));
  _sort_btn_source->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(_sort_btn_source, &QPushButton::clicked, this, [this] { _on_sort_changed(SORT_SOURCE); });
  row1->addWidget(_sort_btn_source, 1);
  ctrl_layout->addLayout(row1);

  auto* row2 = new QHBoxLayout();
  row2->setSpacing(6);
  auto* timeout_label = new QLabel(QStringLiteral("Timeout:"), ctrl_area);
  row2->addWidget(timeout_label);

  _timeout_slider = new QSlider(Qt::Horizontal, ctrl_area);
  _timeout_slider->setObjectName(QStringLiteral("timeout_slider"));
  _timeout_slider->setRange(20, 100);
  _timeout_slider->setValue(30);
  _timeout_slider->setTickInterval(10);
  const QString timeout_tip =
      QStringLiteral(
          "How long a source may send nothing before its entry in this list shows as timed out "
          "(2 to 10 s). Events, the sources table and the network map keep the E1.31 loss "
          "timeout of %1 s.")
          .arg(analysis::STREAM_LOSS_TIMEOUT);
  _timeout_slider->setToolTip(timeout_tip);
  timeout_label->setToolTip(timeout_tip);
  // Connected only now, so that building the panel sends no timeout.
  connect(_timeout_slider, &QSlider::valueChanged, this, &UniverseList::_on_timeout_changed);
  row2->addWidget(_timeout_slider, 1);

  _timeout_value_label = new QLabel(QStringLiteral("3.0s"), ctrl_area);
  _timeout_value_label->setObjectName(QStringLiteral("timeout_value_label"));
  _timeout_value_label->setFixedWidth(32);
  _timeout_value_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row2->addWidget(_timeout_value_label);
  ctrl_layout->addLayout(row2);
  layout->addWidget(ctrl_area);

  _model = new Model(this);
  _list = new EntryListView(this);
  _list->setObjectName(QStringLiteral("universe_list"));
  _list->setStyleSheet(QString::fromLatin1(LIST_RULES) + QString::fromLatin1(SCROLLBAR_STYLE));
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setUniformItemSizes(true);
  _list->setSelectionMode(QAbstractItemView::SingleSelection);
  _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _delegate = new Delegate(_list);
  _list->setItemDelegate(_delegate);
  _list->setModel(_model);
  connect(_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
          &UniverseList::_on_current_changed);
  connect(_list, &QListView::doubleClicked, this, &UniverseList::_on_double_clicked);
  _list->installEventFilter(this);  // Enter opens the entry as a double-click does
  layout->addWidget(_list, 1);
}

void UniverseList::upsert_universe(const UniverseData& data, bool ended) {
  const int measure = _model->upsert(data, ended || data.is_ended);
  if (measure >= 0 && _delegate->fit(*_list, _model->index(measure))) {
    _list->doItemsLayout();
  }
}

void UniverseList::set_own_cids(const std::vector<Cid>& cids) {
  _model->set_own(std::set<Cid>(cids.begin(), cids.end()));
}

void UniverseList::set_details_provider(DetailsProvider provider) {
  _model->set_details(std::move(provider));
}

void UniverseList::fit_rows() {
  _delegate->forget_heights();
  _delegate->forget_drawn();
  for (const int row : _model->rows_to_measure()) {
    _delegate->fit(*_list, _model->index(row));
  }
  _list->doItemsLayout();
}

void UniverseList::_on_refresh() {
  _model->remove_timed_out();
  Q_EMIT purge_requested();
}

void UniverseList::set_sort_mode(const QString& mode) {
  if (mode == SORT_UNIVERSE || mode == SORT_SOURCE) {
    _on_sort_changed(mode);
  }
}

int UniverseList::timeout_position() const {
  return _timeout_slider->value();
}

void UniverseList::set_timeout_position(int value) {
  _timeout_slider->setValue(value);
}

void UniverseList::_on_sort_changed(const QString& mode) {
  _sort_mode = mode;
  _sort_btn_universe->setChecked(mode == SORT_UNIVERSE);
  _sort_btn_source->setChecked(mode == SORT_SOURCE);
  _model->set_by_name(mode == SORT_SOURCE);
  _model->resort();
}

void UniverseList::_on_timeout_changed(int value) {
  const double seconds = value / 10.0;
  _timeout_value_label->setText(QString::number(seconds, 'f', 1) + QLatin1Char('s'));
  Q_EMIT timeout_changed(seconds);
}

void UniverseList::_on_current_changed(const QModelIndex& current) {
  if (current.isValid()) {
    emit_entry_signal(current, false);
  }
}

bool UniverseList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _list &&
      (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
       event->type() == QEvent::Polish)) {
    // The row height was measured in the fonts of the time: measure again in the new ones.
    QMetaObject::invokeMethod(this, &UniverseList::fit_rows, Qt::QueuedConnection);
  }
  if (watched == _list && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      _on_double_clicked(_list->currentIndex());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void UniverseList::_on_double_clicked(const QModelIndex& index) {
  if (index.isValid()) {
    emit_entry_signal(index, true);
  }
}

void UniverseList::emit_entry_signal(const QModelIndex& index, bool double_click) {
  const int universe = index.data(ROLE_UNIVERSE).toInt();
  const QString ip = index.data(ROLE_SOURCE_IP).toString();
  const QString name = index.data(ROLE_SOURCE_NAME).toString();
  if (double_click) {
    Q_EMIT universe_double_clicked(universe, ip, name);
  } else {
    Q_EMIT universe_selected(universe, ip, name);
  }
}

void UniverseList::clear_all() {
  _model->clear();
}

void UniverseList::remove_entries(const std::vector<SourceKey>& keys) {
  _model->remove_keys(keys);
}

void UniverseList::keep_only(const std::function<bool(const SourceKey&)>& keep) {
  _model->keep_only(keep);
}

std::optional<int> UniverseList::selected_universe() const {
  const QModelIndex current = _list->currentIndex();
  if (!current.isValid()) {
    return std::nullopt;
  }
  return current.data(ROLE_UNIVERSE).toInt();
}

std::optional<SourceKey> UniverseList::selected_key() const {
  const QModelIndex current = _list->currentIndex();
  if (!current.isValid()) {
    return std::nullopt;
  }
  SourceKey key{current.data(ROLE_UNIVERSE).toInt(),
                current.data(ROLE_SOURCE_IP).toString().toStdString(),
                current.data(ROLE_SOURCE_NAME).toString().toStdString()};
  const QByteArray instance = current.data(ROLE_INSTANCE).toByteArray();
  if (instance.size() == static_cast<qsizetype>(key.instance.size())) {
    std::copy(instance.begin(), instance.end(), key.instance.begin());
  }
  return key;
}

}  // namespace tessara
