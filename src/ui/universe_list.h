#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <list>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "monitor/models.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSlider;

namespace tessara {

// The left-hand panel: Refresh, the two sort buttons and the timeout slider above a list with
// one three-line entry per SourceKey pushed into it. It never talks to the receiver: the owner
// feeds it records and answers its signals. GUI thread only.
class UniverseList : public QWidget {
  Q_OBJECT

 public:
  explicit UniverseList(QWidget* parent = nullptr);

  // Inserts the entry of `data`'s key (sorted in) or updates its text and colour in place.
  void upsert_universe(const UniverseData& data);
  // Removes every entry without emitting any of the panel's signals.
  void clear_all();

  // Universe / key of the list's current entry; nothing when no row is current.
  std::optional<int> selected_universe() const;
  std::optional<SourceKey> selected_key() const;

  // The sort mode ("Universe" or "SrcName") and the timeout slider's position (20-100, tenths of
  // a second), for saving and restoring them. Setting them acts as the buttons and the slider do;
  // an unknown mode is ignored and a position is held to the slider's range.
  const QString& sort_mode() const { return _sort_mode; }
  void set_sort_mode(const QString& mode);
  int timeout_position() const;
  void set_timeout_position(int value);

 Q_SIGNALS:
  void universe_selected(int universe, const QString& source_ip, const QString& source_name);
  void universe_double_clicked(int universe, const QString& source_ip, const QString& source_name);
  void timeout_changed(double seconds);
  void purge_requested();

 private Q_SLOTS:
  void _on_refresh();
  void _on_sort_changed(const QString& mode);
  void _on_timeout_changed(int value);
  void _on_row_changed(int row);
  void _on_item_double_clicked(QListWidgetItem* item);

 private:
  // Universe mode: ("", universe, priority, IP); name mode: (lower-cased name, universe, 0, IP).
  // Texts are UTF-8, so comparing them bytewise orders them by code point.
  using SortKey = std::tuple<std::string, int, int, std::string>;

  // Map that remembers the order in which its keys were first inserted.
  class ItemMap {
   public:
    QListWidgetItem* find(const SourceKey& key) const;
    void insert(const SourceKey& key, QListWidgetItem* item);
    void erase(const SourceKey& key);
    void clear();
    const std::list<std::pair<SourceKey, QListWidgetItem*>>& in_order() const { return order_; }

   private:
    std::list<std::pair<SourceKey, QListWidgetItem*>> order_;
    std::unordered_map<SourceKey, std::list<std::pair<SourceKey, QListWidgetItem*>>::iterator>
        index_;
  };

  void _setup_ui();
  static QString _format_item_text(const UniverseData& data);
  static QColor _item_color(const UniverseData& data);
  SortKey _sort_key(const SourceKey& key) const;
  void _resort();
  void emit_entry_signal(QListWidgetItem* item, bool double_click);

  ItemMap _items;
  std::unordered_map<SourceKey, bool> _timeout_status;
  std::unordered_map<SourceKey, UniverseData> _data_cache;
  QString _sort_mode;

  QPushButton* _refresh_btn = nullptr;
  QPushButton* _sort_btn_universe = nullptr;
  QPushButton* _sort_btn_source = nullptr;
  QSlider* _timeout_slider = nullptr;
  QLabel* _timeout_value_label = nullptr;
  QListWidget* _list = nullptr;
};

}  // namespace tessara
