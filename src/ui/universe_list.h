#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/models.h"

class QLabel;
class QListView;
class QModelIndex;
class QPushButton;
class QSlider;

namespace tessara {

// What the stream analysis knows of one entry's stream, for the entry's tooltip.
struct EntryDetails {
  QString state;         // in words: "live", "lost", ...
  double rate = 0.0;     // packets per second
  QStringList findings;  // one line each
};

// The left-hand panel: Refresh, the two sort buttons and the timeout slider above a list with
// one three-line entry per SourceKey pushed into it. It never talks to the receiver: the owner
// feeds it records and answers its signals. GUI thread only.
//
// The entries live in a list model (the view named "universe_list" shows them): an upsert that
// changes nothing visible costs a hash lookup, one that changes an entry repaints that row only,
// and new entries are placed by binary search unless an update has left the order stale, in
// which case the whole list is re-sorted once. Rows have one fixed height, so no per-row layout
// is computed however long the list grows: the height of the tallest entry measured, where only
// the first entry and names with characters beyond Latin-1 (which may come from fallback fonts
// with taller lines) are measured.
//
// Hovering an entry shows its full name, CID, sender, rate, state and, through the details
// provider, what the stream analysis says of it.
class UniverseList : public QWidget {
  Q_OBJECT

 public:
  explicit UniverseList(QWidget* parent = nullptr);
  ~UniverseList() override;

  // Inserts the entry of `data`'s key (sorted in) or updates its text and colour in place.
  // Ended (the record's `is_ended`, or `ended`): the source sent stream-terminated; the entry
  // shows grey as "[ENDED]".
  void upsert_universe(const UniverseData& data, bool ended = false);
  // Asked when a tooltip is shown, with the entry's universe and CID; nothing when the analysis
  // does not know the stream.
  using DetailsProvider = std::function<std::optional<EntryDetails>(int universe, const Cid& cid)>;
  void set_details_provider(DetailsProvider provider);
  // The CIDs this program transmits under: their entries are marked "[OURS]".
  void set_own_cids(const std::vector<Cid>& cids);
  // Removes every entry without emitting any of the panel's signals.
  void clear_all();
  // Removes the entries of `keys` (the others stay where they are), or every entry whose key
  // `keep` says no to. The view moves its current entry as it does when Refresh removes it.
  void remove_entries(const std::vector<SourceKey>& keys);
  void keep_only(const std::function<bool(const SourceKey&)>& keep);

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

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private Q_SLOTS:
  void _on_refresh();
  void _on_sort_changed(const QString& mode);
  void _on_timeout_changed(int value);
  void _on_current_changed(const QModelIndex& current);
  void _on_double_clicked(const QModelIndex& index);

 public:
  class Model;
  class Delegate;

 private:
  void _setup_ui();
  void fit_rows();
  void emit_entry_signal(const QModelIndex& index, bool double_click);

  Model* _model = nullptr;
  Delegate* _delegate = nullptr;
  QString _sort_mode;

  QPushButton* _refresh_btn = nullptr;
  QPushButton* _sort_btn_universe = nullptr;
  QPushButton* _sort_btn_source = nullptr;
  QSlider* _timeout_slider = nullptr;
  QLabel* _timeout_value_label = nullptr;
  QListView* _list = nullptr;
};

}  // namespace tessara
