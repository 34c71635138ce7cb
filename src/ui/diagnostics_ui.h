#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "monitor/analysis_types.h"
#include "monitor/models.h"
#include "ui/universe_list.h"

class QAction;
class QDockWidget;
class QMainWindow;
class QMenu;

namespace tessara {

class CompareWindow;

class EventsPanel;
class NetworkPanel;
class SACNReceiver;
class SourcesPanel;
class StatusLine;
class UniverseOutputPanel;

// What the analysis says of the stream (universe, CID) for a universe list entry's tooltip;
// nothing when the snapshot does not hold it.
std::optional<EntryDetails> entry_details(const analysis::AnalysisSnapshot& snapshot, int universe,
                                          const Cid& cid);

// The main window's diagnostics: the menu bar, the docks (sources table, universe output,
// events, network; Ctrl+1 to Ctrl+4 show and hide them) and the status bar's figures, all fed from
// the receiver's stream analysis. `refresh` is called by the owner's 10 Hz timer; it takes one
// snapshot and updates only the docks that are open. A dock's panel is made the first time the dock
// is shown (or its accessor is called): the window opens without building four closed panels. Until
// then the events wait here, as many as the events panel keeps, so that it opens on the history.
// GUI thread only.
class DiagnosticsUi : public QObject {
  Q_OBJECT

 public:
  DiagnosticsUi(QMainWindow* window, SACNReceiver* receiver);

  void refresh();
  // Whether one of the docks is shown (the others are fed from the snapshot only then).
  bool any_dock_shown() const;
  // Whether any sACN stream has been seen since the last clear.
  bool has_data() const { return has_data_; }
  // Universe-list keys of the streams that sent stream-terminated, as of the last refresh.

  // The panels, made now if their dock has not been shown yet.
  SourcesPanel* sources();
  UniverseOutputPanel* output();
  EventsPanel* events();
  NetworkPanel* network();
  // The interface the network panel names (kept until the panel is made).
  void set_interface(const QString& text);
  // Details of list entries from the latest snapshot, for UniverseList::set_details_provider.
  UniverseList::DetailsProvider details_provider() const;
  StatusLine* status() const { return status_; }
  QDockWidget* dock(const QString& name) const;
  QMenu* file_menu() const { return file_menu_; }
  QMenu* view_menu() const { return view_menu_; }
  QAction* quit_action() const { return quit_; }
  // The list selected `universe`: the universe output shows it, unless it is pinned.
  void follow_universe(int universe);
  // Empties the events panel (the data starts anew: a replay, or live again).
  void clear_events();

 Q_SIGNALS:
  void open_universe(int universe, const QString& source_ip, const QString& source_name);
  // The level format changed: tiles shown should repaint.
  void level_format_changed();

 private:
  void build_menus();
  QDockWidget* add_dock(const QString& title, const QString& name, Qt::DockWidgetArea area,
                        void (DiagnosticsUi::*make_panel)(), Qt::Key key);
  void make_sources();
  void make_output();
  void make_events();
  void make_network();
  void show_about();
  // View > Compare: made on first use, then shown again.
  void show_compare();

  QMainWindow* window_;
  SACNReceiver* receiver_;
  CompareWindow* compare_ = nullptr;
  SourcesPanel* sources_ = nullptr;
  UniverseOutputPanel* output_ = nullptr;
  EventsPanel* events_ = nullptr;
  NetworkPanel* network_ = nullptr;
  QDockWidget* sources_dock_ = nullptr;
  QDockWidget* output_dock_ = nullptr;
  QDockWidget* events_dock_ = nullptr;
  QDockWidget* network_dock_ = nullptr;
  QString interface_;
  StatusLine* status_ = nullptr;
  QMenu* file_menu_ = nullptr;
  QAction* quit_ = nullptr;
  QMenu* view_menu_ = nullptr;
  QAction* view_separator_ = nullptr;
  // Refreshes between two rebuilds of the events table: 2 per second at the window's 10.
  static constexpr int EVENTS_EVERY = 5;
  int events_waited_ = 0;
  bool events_were_visible_ = false;
  std::uint64_t last_event_ = 0;  // the newest event the events panel was given
  bool has_data_ = false;
  int selected_universe_ = 0;  // the list's, for the universe output
  std::shared_ptr<const analysis::AnalysisSnapshot> last_snapshot_;
};

}  // namespace tessara
