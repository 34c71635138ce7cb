#include "ui/universe_list.h"

#include <QBrush>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "ui/channel_view.h"

namespace tessara {
namespace {

const QString SORT_UNIVERSE = QStringLiteral("Universe");
const QString SORT_SOURCE = QStringLiteral("SrcName");

const char* const LIST_RULES =
    "QListWidget { background: #0f0f12; color: #c8ccd4; border: none; outline: none; }\n"
    "QListWidget::item { padding: 6px 10px; border-bottom: 2px solid #1e1e28; }\n"
    "QListWidget::item:selected { background: #1a3a5a; border-left: 2px solid #3366dd; }\n"
    "QListWidget::item:hover:!selected { background: #141420; }\n";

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

constexpr int PANEL_WIDTH = 260;
constexpr int BUTTON_HEIGHT = 24;
constexpr int NAME_LINE_CHARS = 28;

constexpr int ROLE_UNIVERSE = Qt::UserRole;
constexpr int ROLE_SOURCE_IP = Qt::UserRole + 1;
constexpr int ROLE_SOURCE_NAME = Qt::UserRole + 2;

const QString EM_DASH = QStringLiteral("\u2014");

// Draws each entry's text in its state colour, selected or not.
class ForegroundDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    const QVariant foreground = index.data(Qt::ForegroundRole);
    if (!foreground.isValid()) {
      return;
    }
    const QBrush brush = foreground.typeId() == QMetaType::QColor
                             ? QBrush(foreground.value<QColor>())
                             : foreground.value<QBrush>();
    option->palette.setBrush(QPalette::Text, brush);
    option->palette.setBrush(QPalette::HighlightedText, brush);
  }
};

// The first `count` characters (code points, not UTF-16 units) of `text`.
QString first_chars(const QString& text, int count) {
  const QList<uint> code_points = text.toUcs4();
  if (code_points.size() <= count) {
    return text;
  }
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData()), count);
}

}  // namespace

QListWidgetItem* UniverseList::ItemMap::find(const SourceKey& key) const {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : found->second->second;
}

void UniverseList::ItemMap::insert(const SourceKey& key, QListWidgetItem* item) {
  order_.emplace_back(key, item);
  index_.emplace(key, std::prev(order_.end()));
}

void UniverseList::ItemMap::erase(const SourceKey& key) {
  const auto found = index_.find(key);
  if (found != index_.end()) {
    order_.erase(found->second);
    index_.erase(found);
  }
}

void UniverseList::ItemMap::clear() {
  index_.clear();
  order_.clear();
}

UniverseList::UniverseList(QWidget* parent) : QWidget(parent), _sort_mode(SORT_UNIVERSE) {
  setMinimumWidth(PANEL_WIDTH);
  setMaximumWidth(PANEL_WIDTH);
  _setup_ui();
}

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
  row1->setSpacing(6);
  _refresh_btn = new QPushButton(QStringLiteral("Refresh"), ctrl_area);
  _refresh_btn->setObjectName(QStringLiteral("refresh_btn"));
  _refresh_btn->setFixedHeight(BUTTON_HEIGHT);
  connect(_refresh_btn, &QPushButton::clicked, this, &UniverseList::_on_refresh);
  row1->addWidget(_refresh_btn);

  auto* sort_label = new QLabel(QStringLiteral("Sort:"), ctrl_area);
  sort_label->setFixedWidth(28);
  row1->addWidget(sort_label);

  _sort_btn_universe = new QPushButton(SORT_UNIVERSE, ctrl_area);
  _sort_btn_universe->setObjectName(QStringLiteral("sort_btn_universe"));
  _sort_btn_universe->setCheckable(true);
  _sort_btn_universe->setChecked(true);
  _sort_btn_universe->setFixedHeight(BUTTON_HEIGHT);
  _sort_btn_universe->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(_sort_btn_universe, &QPushButton::clicked, this,
          [this] { _on_sort_changed(SORT_UNIVERSE); });
  row1->addWidget(_sort_btn_universe, 1);

  _sort_btn_source = new QPushButton(SORT_SOURCE, ctrl_area);
  _sort_btn_source->setObjectName(QStringLiteral("sort_btn_source"));
  _sort_btn_source->setCheckable(true);
  _sort_btn_source->setChecked(false);
  _sort_btn_source->setFixedHeight(BUTTON_HEIGHT);
  _sort_btn_source->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(_sort_btn_source, &QPushButton::clicked, this, [this] { _on_sort_changed(SORT_SOURCE); });
  row1->addWidget(_sort_btn_source, 1);
  ctrl_layout->addLayout(row1);

  auto* row2 = new QHBoxLayout();
  row2->setSpacing(6);
  auto* timeout_label = new QLabel(QStringLiteral("Timeout:"), ctrl_area);
  timeout_label->setFixedWidth(52);
  row2->addWidget(timeout_label);

  _timeout_slider = new QSlider(Qt::Horizontal, ctrl_area);
  _timeout_slider->setObjectName(QStringLiteral("timeout_slider"));
  _timeout_slider->setRange(20, 100);
  _timeout_slider->setValue(30);
  _timeout_slider->setTickInterval(10);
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

  _list = new QListWidget(this);
  _list->setObjectName(QStringLiteral("universe_list"));
  _list->setStyleSheet(QString::fromLatin1(LIST_RULES) + QString::fromLatin1(SCROLLBAR_STYLE));
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setItemDelegate(new ForegroundDelegate(_list));
  connect(_list, &QListWidget::currentRowChanged, this, &UniverseList::_on_row_changed);
  connect(_list, &QListWidget::itemDoubleClicked, this, &UniverseList::_on_item_double_clicked);
  layout->addWidget(_list, 1);
}

QString UniverseList::_format_item_text(const UniverseData& data) {
  QString line1 = QStringLiteral("Universe %1    P:%2").arg(data.universe).arg(data.priority);
  if (data.is_timeout) {
    line1 += QStringLiteral("  [TIMEOUT]");
  }
  const QString name =
      data.source_name.empty() ? EM_DASH : QString::fromStdString(data.source_name);
  const QString ip = data.source_ip.empty() ? EM_DASH : QString::fromStdString(data.source_ip);
  return line1 + QLatin1Char('\n') + first_chars(name, NAME_LINE_CHARS) + QLatin1Char('\n') + ip;
}

QColor UniverseList::_item_color(const UniverseData& data) {
  if (data.is_timeout || data.is_conflict) {
    return QColor(0xff, 0x44, 0x44);
  }
  if (!data.is_active) {
    return QColor(0x55, 0x55, 0x60);
  }
  return QColor(0xc8, 0xcc, 0xd4);
}

void UniverseList::upsert_universe(const UniverseData& data) {
  SourceKey key = data.key();
  _data_cache.insert_or_assign(key, data);
  _timeout_status.insert_or_assign(key, data.is_timeout);

  const QString text = _format_item_text(data);
  const QColor color = _item_color(data);

  if (QListWidgetItem* item = _items.find(key)) {
    // Known entries keep their row until the next insertion or sort click.
    item->setText(text);
    item->setForeground(color);
    return;
  }

  auto* item = new QListWidgetItem(text);
  item->setData(ROLE_UNIVERSE, data.universe);
  item->setData(ROLE_SOURCE_IP, QString::fromStdString(data.source_ip));
  item->setData(ROLE_SOURCE_NAME, QString::fromStdString(data.source_name));
  item->setForeground(color);
  _list->addItem(item);
  _items.insert(key, item);
  _resort();
}

UniverseList::SortKey UniverseList::_sort_key(const SourceKey& key) const {
  const UniverseData& data = _data_cache.at(key);
  if (_sort_mode == SORT_UNIVERSE) {
    return {std::string(), data.universe, data.priority, data.source_ip};
  }
  std::string lowered = QString::fromStdString(data.source_name).toLower().toStdString();
  return {std::move(lowered), data.universe, 0, data.source_ip};
}

void UniverseList::_resort() {
  std::vector<std::pair<SortKey, QListWidgetItem*>> order;
  order.reserve(_items.in_order().size());
  for (const auto& [key, item] : _items.in_order()) {
    order.emplace_back(_sort_key(key), item);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Taking the current item out would make the list widget pick a neighbour as current; the
  // moves are bookkeeping, so the user's current entry is put back without any signal.
  QListWidgetItem* const current = _list->currentItem();
  bool moved = false;
  {
    const QSignalBlocker blocker(_list);
    for (int i = 0; i < static_cast<int>(order.size()); ++i) {
      QListWidgetItem* item = order[i].second;
      const int row = _list->row(item);
      if (row != i) {
        _list->takeItem(row);
        _list->insertItem(i, item);
        moved = true;
      }
    }
    if (moved && _list->currentItem() != current) {
      _list->setCurrentItem(current);
    }
  }
}

void UniverseList::_on_refresh() {
  std::vector<SourceKey> timed_out;
  for (const auto& [key, item] : _items.in_order()) {
    if (_timeout_status.at(key)) {
      timed_out.push_back(key);
    }
  }
  for (const SourceKey& key : timed_out) {
    QListWidgetItem* item = _items.find(key);
    _items.erase(key);
    delete _list->takeItem(_list->row(item));
    _timeout_status.erase(key);
    _data_cache.erase(key);
  }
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
  _resort();
}

void UniverseList::_on_timeout_changed(int value) {
  const double seconds = value / 10.0;
  _timeout_value_label->setText(QString::number(seconds, 'f', 1) + QLatin1Char('s'));
  Q_EMIT timeout_changed(seconds);
}

void UniverseList::_on_row_changed(int row) {
  if (QListWidgetItem* item = _list->item(row)) {
    emit_entry_signal(item, false);
  }
}

void UniverseList::_on_item_double_clicked(QListWidgetItem* item) {
  if (item != nullptr) {
    emit_entry_signal(item, true);
  }
}

void UniverseList::emit_entry_signal(QListWidgetItem* item, bool double_click) {
  const int universe = item->data(ROLE_UNIVERSE).toInt();
  const QString ip = item->data(ROLE_SOURCE_IP).toString();
  const QString name = item->data(ROLE_SOURCE_NAME).toString();
  if (double_click) {
    Q_EMIT universe_double_clicked(universe, ip, name);
  } else {
    Q_EMIT universe_selected(universe, ip, name);
  }
}

void UniverseList::clear_all() {
  _list->clear();
  _items.clear();
  _timeout_status.clear();
  _data_cache.clear();
}

std::optional<int> UniverseList::selected_universe() const {
  const QListWidgetItem* item = _list->currentItem();
  if (item == nullptr) {
    return std::nullopt;
  }
  return item->data(ROLE_UNIVERSE).toInt();
}

std::optional<SourceKey> UniverseList::selected_key() const {
  const QListWidgetItem* item = _list->currentItem();
  if (item == nullptr) {
    return std::nullopt;
  }
  return SourceKey{item->data(ROLE_UNIVERSE).toInt(),
                   item->data(ROLE_SOURCE_IP).toString().toStdString(),
                   item->data(ROLE_SOURCE_NAME).toString().toStdString()};
}

}  // namespace tessara
