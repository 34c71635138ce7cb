#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "monitor/capture_tap.h"
#include "monitor/models.h"
#include "net/network_interfaces.h"

class QComboBox;
class QToolButton;
class QLabel;
class QStackedWidget;
class QTimer;
class QUuid;

namespace tessara {

class CaptureUi;
class ChannelView;
class DiagnosticsUi;
class HistoryUi;
class ScopeWindow;
class JoinControl;
class PassiveCapture;
class SACNReceiver;
class TransmitWindow;
class UniverseList;
class UniverseWindow;

extern const QString DARK_STYLESHEET;

// The 16 bytes of a UUID, as a CID.
Cid cid_from_uuid(const QUuid& uuid);

// The interface selector's choices (see detect_nics): never empty.
std::vector<NicChoice> _detect_nics(const InterfaceEnumerator& enumerate = system_interfaces());

// The program's main window and the owner of reception: an interface selector on top, the
// universe list on the left, the channel grid of the selected source entry on the right, and one
// universe window per double-clicked entry. Everything runs on the GUI thread; the receiver's
// notifications arrive queued.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Seams for tests: where the interface list comes from, and a chance to set the receiver up
  // (clock, sockets) before it starts.
  struct Hooks {
    InterfaceEnumerator enumerate_interfaces;
    Clock clock;
    std::function<void(SACNReceiver&)> prepare_receiver;
    // The flight recorder's budget (File ▸ Save last minutes), CaptureTap::DEFAULT_HISTORY_BYTES
    // when not given; 0 keeps none.
    std::optional<std::size_t> ring_bytes;
  };

  // Starts reception on `multicast_iface`, or on the first listed interface when it is empty.
  // Throws what the receiver's start throws.
  explicit MainWindow(std::string bind_address = "0.0.0.0", const std::string& multicast_iface = "",
                      const Hooks& hooks = {});
  ~MainWindow() override;

  SACNReceiver& receiver() const { return *_receiver; }
  const std::optional<SourceKey>& selected_key() const { return _selected_key; }
  const std::map<SourceKey, UniverseWindow*>& universe_windows() const { return _universe_windows; }
  DiagnosticsUi* diagnostics() const { return _diagnostics; }
  CaptureUi* capture() const { return _capture; }
  HistoryUi* history() const { return _history; }
  // The choice of what reception joins, beside the interface selector.
  JoinControl* join_control() const { return _join_control; }
  // The CID this installation transmits under: the receiver is told it, so that our own
  // transmission is shown as ours and never counted against the network.
  void set_transmit_cid(const Cid& cid);
  // View ▸ Scope, made on first use.
  ScopeWindow* scope_window();
  // File ▸ Transmit…, made on first use.
  TransmitWindow* transmit_window();
  // Hints for a newcomer, shown in the footer ahead of what reception lost; none: the footer's
  // own notice, unless something was lost.
  void set_footer_hints(const QStringList& hints);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private Q_SLOTS:
  void _on_universe_updated(int universe);
  void _show_losses();
  void _on_universe_selected(int universe, const QString& source_ip, const QString& source_name);
  // The key of the list's entry named so: the selected one when it is, which tells two sources
  // under one address and name apart.
  SourceKey entry_key(int universe, const QString& source_ip, const QString& source_name) const;
  void _on_universe_double_clicked(int universe, const QString& source_ip,
                                   const QString& source_name);
  void _on_purge_requested();
  // Shows the receiver's latest notice about the network, with its time, in the header bar.
  void _on_network_notice(const QString& text);
  void _on_nic_changed(int index);
  // The interfaces checked in the "several" menu became the selection.
  void _on_nics_checked();
  // Shows `selection` in the selector (adding the item of a multiple choice when needed) and
  // checks its interfaces in the menu; true when the current item changed.
  bool _show_selection(const std::string& selection);
  void _on_replay_started(const QString& file_name);
  void _on_replay_restarted();
  void _on_live_requested();
  void _refresh_ui();

 private:
  void _setup_ui();
  void _setup_timer();
  void show_footer();
  // Shows the entry of `key` in the grid; with no sender address, the universe's top entry.
  void _refresh_channel_view(const SourceKey& key);
  // The grid of the selected entry, made on first use: until sACN arrives or an entry is
  // selected, the no-data message stands in its place.
  ChannelView* channel_view();
  void _clear_channel_view();

  std::vector<NicChoice> _nics;
  std::unique_ptr<SACNReceiver> _receiver;
  std::map<SourceKey, UniverseWindow*> _universe_windows;
  std::optional<SourceKey> _selected_key;
  QComboBox* _nic_combo = nullptr;
  // Beside the selector: one checkable entry per interface, to receive on several at once.
  QToolButton* _nic_several = nullptr;
  JoinControl* _join_control = nullptr;
  QLabel* _network_notice = nullptr;
  UniverseList* _universe_list = nullptr;
  ChannelView* _channel_view = nullptr;
  QLabel* _footer = nullptr;
  QString footer_warning_;
  QStringList footer_hints_;
  QTimer* _timer = nullptr;
  std::uint64_t _list_revision = 0;  // the source table's revision the list was last brought to
  // Per universe, the table's revision at its last notification (bounded by the universes).
  std::unordered_map<int, std::uint64_t> _universe_revisions;
  std::set<int> _unacknowledged;  // universes notified since the last acknowledgement
  std::uint64_t _tick = 0;        // refresh ticks so far
  DiagnosticsUi* _diagnostics = nullptr;
  std::shared_ptr<CaptureTap> _capture_tap;
  CaptureUi* _capture = nullptr;
  HistoryUi* _history = nullptr;
  QStackedWidget* _grid_area = nullptr;  // the no-data message until sACN arrives, then the grid
  QLabel* _no_data = nullptr;
  void _update_title_and_hint();
  // In listen only, a passive capture shows the multicast that reaches the interface unjoined,
  // when the program may capture; otherwise the header says what is missing.
  void update_passive_capture();
  std::unique_ptr<PassiveCapture> passive_;
  // The title for `base`, with what we transmit when we do.
  void set_title(const QString& base);
  void _on_transmitting_changed(bool on, const QString& banner);

  Cid transmit_cid_{};
  TransmitWindow* _transmit = nullptr;
  ScopeWindow* _scope = nullptr;
  Clock _clock;
  QWidget* transmit_bar_ = nullptr;
  QLabel* transmit_text_ = nullptr;
  QString base_title_;
  QString transmit_banner_;
};

}  // namespace tessara
