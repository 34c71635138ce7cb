#include "ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "base/text_format.h"
#include "monitor/passive_capture.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "ui/capture_ui.h"
#include "ui/channel_view.h"
#include "ui/deferred_icons.h"
#include "ui/diagnostics_ui.h"
#include "ui/history_ui.h"
#include "ui/join_control.h"
#include "ui/network_view.h"
#include "ui/scope_window.h"
#include "ui/transmit_window.h"
#include "ui/universe_list.h"
#include "ui/universe_window.h"

namespace tessara {
namespace {

const QString HEADER_STYLE =
    QStringLiteral("QWidget#nic_header { background: #12121a; border-bottom: 1px solid #1e1e28; }");
const QString NIC_LABEL_STYLE = QStringLiteral("color: #aab0c0; background: transparent;");
const QString NOTICE_STYLE = QStringLiteral("color: #e0a040; background: transparent;");
const QString FOOTER_STYLE = QStringLiteral(
    "color: #aab0c0; font-size: 12px; padding-left: 10px; background: #0a0a0c; "
    "border-top: 1px solid #1e1e24;");
const QString FOOTER_TEXT = QStringLiteral(
    "sACN E1.31 · UDP 5568 · red: timed out or in conflict, grey: not in control · "
    "double-click an entry to follow it in its own window");

constexpr int REFRESH_INTERVAL_MS = 100;
constexpr std::uint64_t ACKNOWLEDGE_TICKS = 10;
constexpr std::uint64_t IDLE_ANALYSIS_TICKS = 5;

QString dark_stylesheet() {
  return QStringLiteral(
             "QMainWindow, QWidget { background-color: #0d0d0f; color: #c8ccd4; "
             "font-family: 'Consolas', 'Courier New', monospace; font-size: 12px; }\n"
             "QSplitter::handle { background: #1e1e24; width: 1px; }\n"
             "QListWidget { background: #0f0f12; border: none; border-right: 1px solid #1e1e24; "
             "}\n"
             "QListWidget::item { padding: 8px 12px; border-bottom: 1px solid #141418; }\n"
             "QListWidget::item:selected { background: #111a2a; border-left: 2px solid #3366dd; "
             "}\n") +
         QString::fromUtf8(SCROLLBAR_STYLE) +
         QStringLiteral(
             "QLabel { background: transparent; }\n"
             "QComboBox { background: #1a1a22; color: #c8ccd4; border: 1px solid #2a2a36; "
             "border-radius: 3px; padding: 2px 8px; }\n"
             "QComboBox::drop-down { border: none; width: 18px; }\n"
             "QComboBox QAbstractItemView { background: #1a1a22; color: #c8ccd4; "
             "selection-background-color: #111a2a; }\n"
             // Menus: an entry that cannot be chosen is dimmed and never highlighted.
             "QMenu { background: #1a1a22; color: #c8ccd4; border: 1px solid #2a2a36; }\n"
             "QMenu::item { padding: 4px 24px 4px 20px; }\n"
             "QMenu::item:selected { background: #24304a; }\n"
             "QMenu::item:disabled { color: #555a66; background: transparent; }\n"
             "QMenu::separator { height: 1px; background: #2a2a36; margin: 4px 8px; }\n"
             // Where the keyboard is: a blue outline on the focused control.
             "QAbstractButton:focus, QComboBox:focus, QLineEdit:focus, QAbstractSpinBox:focus, "
             "QAbstractItemView:focus, QSlider:focus { border: 1px solid #3f78ff; }\n");
}

// A label whose lines wrap: the layouts ask its height for a width many times while the window
// opens, and each answer lays the whole text out. The answers for the last few widths are kept
// until the text or anything that shapes it (font, style, margins, screen) changes.
class WrappedLabel : public QLabel {
 public:
  using QLabel::QLabel;

  int heightForWidth(int width) const override {
    if (text() != measured_text_) {
      heights_.clear();
      measured_text_ = text();
    }
    for (const auto& [known_width, height] : heights_) {
      if (known_width == width) {
        return height;
      }
    }
    const int height = QLabel::heightForWidth(width);
    if (heights_.size() >= KEPT) {
      heights_.erase(heights_.begin());
    }
    heights_.emplace_back(width, height);
    return height;
  }

 protected:
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::Polish:
      case QEvent::FontChange:
      case QEvent::StyleChange:
      case QEvent::ContentsRectChange:
      case QEvent::LayoutDirectionChange:
      case QEvent::ScreenChangeInternal:
        heights_.clear();
        break;
      default:
        break;
    }
    return QLabel::event(event);
  }

 private:
  static constexpr std::size_t KEPT = 8;
  mutable QString measured_text_;
  mutable std::vector<std::pair<int, int>> heights_;
};

}  // namespace

const QString DARK_STYLESHEET = dark_stylesheet();

Cid cid_from_uuid(const QUuid& uuid) {
  Cid cid{};
  const QByteArray bytes = uuid.toRfc4122();
  std::copy(bytes.begin(), bytes.begin() + static_cast<int>(cid.size()), cid.begin());
  return cid;
}

std::vector<NicChoice> _detect_nics(const InterfaceEnumerator& enumerate) {
  return detect_nics(enumerate);
}

MainWindow::MainWindow(std::string bind_address, const std::string& multicast_iface,
                       const Hooks& hooks)
    : QMainWindow(nullptr) {
  set_title(QStringLiteral("Tessara"));
  setMinimumSize(900, 600);
  // At a large scale factor the minimum must still fit the screen the window opens on.
  if (const QScreen* screen = this->screen()) {
    const QSize room = screen->availableSize();
    setMinimumSize(std::min(900, room.width()), std::min(600, room.height()));
  }
  // The window's standard icons are read when first drawn (see DeferredIconStyle); the style sheet
  // goes over that style.
  setStyle(deferred_icon_style());
  setStyleSheet(DARK_STYLESHEET);

  _nics = hooks.enumerate_interfaces ? _detect_nics(hooks.enumerate_interfaces) : _detect_nics();
  const std::string iface = multicast_iface.empty() ? _nics.front().address : multicast_iface;

  _clock = hooks.clock ? hooks.clock : Clock(wall_clock_now);
  _receiver = std::make_unique<SACNReceiver>(std::move(bind_address), iface, 3.0, nullptr, _clock);
  // One queued notification per universe until it is acknowledged, not one per packet.
  _receiver->set_coalesce_updates(true);
  _capture_tap =
      std::make_shared<CaptureTap>(hooks.ring_bytes.value_or(CaptureTap::DEFAULT_HISTORY_BYTES));
  _receiver->set_capture_tap(_capture_tap);
  connect(_receiver.get(), &SACNReceiver::universe_updated, this, &MainWindow::_on_universe_updated,
          Qt::QueuedConnection);
  // Direct from the GUI thread (at start), queued from the interface watch.
  connect(_receiver.get(), &SACNReceiver::network_notice, this, &MainWindow::_on_network_notice);

  if (hooks.prepare_receiver) {
    hooks.prepare_receiver(*_receiver);
  }
  // The sockets open and join their groups while the widgets are made: the window is on screen
  // sooner, and a socket that cannot be opened still fails the constructor.
  _receiver->start([this] {
    _setup_ui();
    // Until the program gives the installation's own (see WindowSettings::transmit_cid).
    set_transmit_cid(cid_from_uuid(QUuid::createUuid()));
    _setup_timer();
  });
  // The plan the command line gave, if any, is shown as it is, not announced again.
  _join_control->show_plan(_receiver->join_plan());
  update_passive_capture();
}

MainWindow::~MainWindow() {
  // The scope reads the flight recorder on a thread of its own: it stops before the recorder goes.
  set_scope_opener(nullptr);
  delete _scope;
  _scope = nullptr;
  // Our transmission ends first, with its stream-terminated packets.
  delete _transmit;
  _transmit = nullptr;
  passive_.reset();
  // A replay feeds the receiver from its own thread: it ends first.
  delete _capture;
  _capture = nullptr;
  // The flicker finder and the level log observe the receiver's analysis: they stop first.
  delete _history;
  _history = nullptr;
  // Universe windows are children and poll the receiver: let them go first.
  for (const auto& [key, window] : std::map(_universe_windows)) {
    delete window;
  }
  _receiver->stop();
}

// Every widget is made in its final place, parents before children: a widget that changes
// parent restyles everything under it against the window's style sheet, and building whole
// branches apart and moving them in did that work several times over.
void MainWindow::_setup_ui() {
  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // The bar across the window while we transmit is made with the first transmission.

  auto* header = new QWidget(central);
  header->setObjectName(QStringLiteral("nic_header"));
  header->setStyleSheet(HEADER_STYLE);
  auto* header_layout = new QHBoxLayout(header);
  header_layout->setContentsMargins(10, 5, 10, 5);
  header_layout->setSpacing(8);
  auto* nic_label = new QLabel(QStringLiteral("NIC:"), header);
  nic_label->setStyleSheet(NIC_LABEL_STYLE);
  header_layout->addWidget(nic_label);
  _nic_combo = new QComboBox(header);
  _nic_combo->setObjectName(QStringLiteral("nic_combo"));
  _nic_combo->setFixedHeight(26);
  _nic_combo->setToolTip(
      QStringLiteral("The network interface that joins the universes' multicast groups: pick "
                     "the one on the lighting network. Changing it starts reception afresh."));
  nic_label->setToolTip(_nic_combo->toolTip());
  for (const NicChoice& nic : _nics) {
    _nic_combo->addItem(QString::fromStdString(nic.label), QString::fromStdString(nic.address));
  }
  _nic_combo->addItem(QStringLiteral("All interfaces"),
                      QString::fromLatin1(ANY_INTERFACE.data(), ANY_INTERFACE.size()));
  _nic_several = new QToolButton(header);
  _nic_several->setObjectName(QStringLiteral("nic_several"));
  _nic_several->setText(QStringLiteral("+"));
  _nic_several->setFixedHeight(26);
  _nic_several->setToolTip(
      QStringLiteral("Receive on several interfaces at once: check each one. A stream heard on "
                     "more than one of them is still one source, with its packets counted per "
                     "interface."));
  _nic_several->setPopupMode(QToolButton::InstantPopup);
  auto* several_menu = new QMenu(_nic_several);
  for (const NicChoice& nic : _nics) {
    QAction* action = several_menu->addAction(QString::fromStdString(nic.label));
    action->setCheckable(true);
    action->setData(QString::fromStdString(nic.address));
    connect(action, &QAction::triggered, this, &MainWindow::_on_nics_checked);
  }
  _nic_several->setMenu(several_menu);
  // Shown: the interfaces reception starts on (a remembered choice need not be the first one).
  _show_selection(_receiver->multicast_iface());
  // Connected only now: filling the selector made an item current, which is no change.
  connect(_nic_combo, &QComboBox::currentIndexChanged, this, &MainWindow::_on_nic_changed);
  header_layout->addWidget(_nic_combo);
  header_layout->addWidget(_nic_several);
  auto* join_label = new QLabel(QStringLiteral("Join:"), header);
  join_label->setStyleSheet(NIC_LABEL_STYLE);
  header_layout->addWidget(join_label);
  _join_control = new JoinControl(header);
  join_label->setToolTip(_join_control->findChild<QComboBox*>()->toolTip());
  // Applied to the running reception: its sockets join and leave, nothing restarts.
  connect(_join_control, &JoinControl::plan_chosen, this, [this](const JoinPlan& plan) {
    _receiver->set_join_plan(plan);
    update_passive_capture();
  });
  header_layout->addWidget(_join_control);
  header_layout->addStretch();
  _network_notice = new QLabel(header);
  _network_notice->setObjectName(QStringLiteral("network_notice"));
  _network_notice->setStyleSheet(NOTICE_STYLE);
  _network_notice->setTextFormat(Qt::PlainText);
  header_layout->addWidget(_network_notice);
  layout->addWidget(header);

  auto* splitter = new QSplitter(Qt::Horizontal, central);
  splitter->setObjectName(QStringLiteral("main_splitter"));
  splitter->setHandleWidth(1);
  _universe_list = new UniverseList(splitter);
  _universe_list->setObjectName(QStringLiteral("universe_panel"));
  connect(_universe_list, &UniverseList::universe_selected, this,
          &MainWindow::_on_universe_selected);
  connect(_universe_list, &UniverseList::universe_double_clicked, this,
          &MainWindow::_on_universe_double_clicked);
  connect(_universe_list, &UniverseList::timeout_changed, _receiver.get(),
          &SACNReceiver::set_timeout);
  connect(_universe_list, &UniverseList::purge_requested, this, &MainWindow::_on_purge_requested);
  // Made with the splitter as parent, each pane is in it already, in the order made: adding it
  // again would measure the finished list's whole layout once more before it is even styled.
  _grid_area = new QStackedWidget(splitter);
  _no_data = new WrappedLabel(_grid_area);
  _no_data->setObjectName(QStringLiteral("no_data"));
  _no_data->setAlignment(Qt::AlignCenter);
  _no_data->setWordWrap(true);
  _no_data->setTextFormat(Qt::PlainText);
  _no_data->setStyleSheet(QStringLiteral("color: #8a8e9c; font-size: 14px; padding: 24px;"));
  _grid_area->addWidget(_no_data);
  // The grid is made when it is first shown (see channel_view()).
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  layout->addWidget(splitter, 1);

  auto* footer = _footer = new QLabel(FOOTER_TEXT, central);
  footer->setObjectName(QStringLiteral("footer"));
  // One line where it fits; on a narrow window (a laptop at a large scale factor) it wraps
  // rather than cut off a warning of what was not kept up with.
  footer->setMinimumHeight(24);
  footer->setWordWrap(true);
  footer->setStyleSheet(FOOTER_STYLE);
  layout->addWidget(footer);

  _diagnostics = new DiagnosticsUi(this, _receiver.get());
  _universe_list->set_details_provider(_diagnostics->details_provider());
  connect(_diagnostics, &DiagnosticsUi::open_universe, this,
          &MainWindow::_on_universe_double_clicked);
  connect(_diagnostics, &DiagnosticsUi::level_format_changed, this, [this] {
    for (QWidget* w : findChildren<QWidget*>()) {
      w->update();
    }
  });
  _capture = new CaptureUi(this, _receiver.get(), _capture_tap, _diagnostics->file_menu(),
                           _diagnostics->quit_action());
  _history = new HistoryUi(this, _receiver.get(), _diagnostics->view_menu(),
                           [this] { return _selected_key ? _selected_key->universe : 0; });
  QAction* scope = _diagnostics->view_menu()->addAction(QStringLiteral("Scope"));
  scope->setObjectName(QStringLiteral("action_scope"));
  scope->setStatusTip(
      QStringLiteral("Levels of chosen addresses over time, live or from the history"));
  connect(scope, &QAction::triggered, this, [this] {
    ScopeWindow* w = scope_window();
    w->show();
    w->raise();
    w->activateWindow();
  });
  set_scope_opener([this](const scope::TraceChoice& choice) {
    ScopeWindow* w = scope_window();
    w->add_trace(choice);
    w->show();
    w->raise();
  });
  connect(_capture, &CaptureUi::replay_started, this, &MainWindow::_on_replay_started);
  connect(_capture, &CaptureUi::replay_restarted, this, &MainWindow::_on_replay_restarted);
  connect(_capture, &CaptureUi::live_requested, this, &MainWindow::_on_live_requested);

  QMenu* file = _diagnostics->file_menu();
  QAction* quit = _diagnostics->quit_action();
  auto* transmit = new QAction(QStringLiteral("Transmit…"), this);
  transmit->setObjectName(QStringLiteral("action_transmit"));
  connect(transmit, &QAction::triggered, this, [this] {
    TransmitWindow* w = transmit_window();
    w->show();
    w->raise();
    w->activateWindow();
  });
  file->insertAction(quit, transmit);
  auto* stop = new QAction(QStringLiteral("Stop transmitting"), this);
  stop->setObjectName(QStringLiteral("action_stop_transmitting"));
  stop->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
  // From the transmit window as from this one.
  stop->setShortcutContext(Qt::ApplicationShortcut);
  connect(stop, &QAction::triggered, this, [this] {
    if (_transmit != nullptr) {
      _transmit->stop();
    }
  });
  file->insertAction(quit, stop);
  file->insertSeparator(quit);
  _update_title_and_hint();
}

ChannelView* MainWindow::channel_view() {
  if (_channel_view == nullptr) {
    _channel_view = new ChannelView(_grid_area);
    _channel_view->setObjectName(QStringLiteral("channel_view"));
    // Hovered tiles ask the analysis for their address's 0xDD priority and merge winner.
    _channel_view->set_merge_lookup(
        [receiver = _receiver.get()](int universe) -> std::optional<analysis::UniverseMerge> {
          const auto& analysis = receiver->analysis();
          return analysis ? analysis->merge(universe) : std::nullopt;
        },
        true);
    _grid_area->addWidget(_channel_view);
  }
  return _channel_view;
}

void MainWindow::_clear_channel_view() {
  if (_channel_view != nullptr) {
    _channel_view->clear();
  }
}

void MainWindow::set_transmit_cid(const Cid& cid) {
  transmit_cid_ = cid;
  _receiver->set_own_cids({cid});
  _universe_list->set_own_cids(_receiver->own_cids());
}

ScopeWindow* MainWindow::scope_window() {
  if (_scope == nullptr) {
    // Live, the traffic's time is the clock's; in a replay, the capture's, as far as it came.
    _scope = new ScopeWindow(
        &_capture_tap->history(),
        [this] {
          return _capture != nullptr && _capture->replaying()
                     ? _capture_tap->history().stats().last_time
                     : _clock();
        },
        this);
    _scope->set_source_namer([this](int universe, const Cid& cid) {
      for (const UniverseData& entry : _receiver->get_sources_for_universe(universe)) {
        if (entry.cid == cid && !entry.source_name.empty()) {
          return text::visible_name(entry.source_name);
        }
      }
      return std::string();
    });
  }
  return _scope;
}

TransmitWindow* MainWindow::transmit_window() {
  if (_transmit == nullptr) {
    _transmit = new TransmitWindow(*_receiver, transmit_cid_, _nics, this);
    connect(_transmit, &TransmitWindow::transmitting_changed, this,
            &MainWindow::_on_transmitting_changed);
  }
  return _transmit;
}

void MainWindow::_on_transmitting_changed(bool on, const QString& banner) {
  if (transmit_bar_ == nullptr && on) {
    // Across the window while we transmit: what, and the one click that stops it.
    transmit_bar_ = new QWidget(centralWidget());
    transmit_bar_->setObjectName(QStringLiteral("transmit_bar"));
    transmit_bar_->setStyleSheet(QStringLiteral(
        "QWidget#transmit_bar { background: #c0392b; } QLabel { color: #ffffff; font-weight: bold; "
        "font-size: 14px; }"));
    auto* bar_layout = new QHBoxLayout(transmit_bar_);
    bar_layout->setContentsMargins(10, 4, 10, 4);
    transmit_text_ = new QLabel(transmit_bar_);
    transmit_text_->setObjectName(QStringLiteral("transmit_text"));
    bar_layout->addWidget(transmit_text_, 1);
    auto* bar_stop = new QPushButton(QStringLiteral("Stop (Ctrl+Shift+T)"), transmit_bar_);
    bar_stop->setObjectName(QStringLiteral("transmit_bar_stop"));
    connect(bar_stop, &QPushButton::clicked, this, [this] {
      if (_transmit != nullptr) {
        _transmit->stop();
      }
    });
    bar_layout->addWidget(bar_stop);
    // Above everything else in the window.
    static_cast<QVBoxLayout*>(centralWidget()->layout())->insertWidget(0, transmit_bar_);
  }
  transmit_banner_ = on ? banner : QString();
  if (transmit_bar_ != nullptr) {
    transmit_text_->setText(banner);
    transmit_bar_->setVisible(on);
  }
  set_title(base_title_);
}

void MainWindow::set_title(const QString& base) {
  base_title_ = base;
  setWindowTitle(
      transmit_banner_.isEmpty() ? base : QStringLiteral("%1 — %2").arg(base, transmit_banner_));
}

void MainWindow::_on_replay_started(const QString& file_name) {
  _selected_key.reset();
  _universe_list->clear_all();
  _list_revision = 0;
  _universe_revisions.clear();
  _clear_channel_view();
  _diagnostics->clear_events();
  _nic_combo->setEnabled(false);
  _join_control->setEnabled(false);
  passive_.reset();
  set_title(QStringLiteral("Tessara — replay of %1").arg(file_name));
  _no_data->setText(QStringLiteral("Reading %1…").arg(file_name));
  _grid_area->setCurrentWidget(_no_data);
  if (_scope != nullptr) {
    _scope->read_again();
  }
}

void MainWindow::_on_replay_restarted() {
  // The replay starts over from the beginning of the file: what was shown is gone from the table,
  // and the next refresh lists all that is there now.
  _universe_list->clear_all();
  _list_revision = 0;
  _universe_revisions.clear();
  _clear_channel_view();
  _diagnostics->clear_events();
  if (_scope != nullptr) {
    _scope->read_again();
  }
}

void MainWindow::_on_live_requested() {
  _receiver->end_replay();
  _nic_combo->setEnabled(true);
  _join_control->setEnabled(true);
  _diagnostics->clear_events();
  _on_nic_changed(_nic_combo->currentIndex());
  if (_scope != nullptr) {
    _scope->read_again();
  }
}

void MainWindow::_update_title_and_hint() {
  const QString iface = _nic_combo->currentText();
  set_title(iface.isEmpty() ? QStringLiteral("Tessara")
                            : QStringLiteral("Tessara — %1").arg(iface));
  _diagnostics->set_interface(iface);
  _no_data->setText(
      QStringLiteral("Listening on %1 for sACN (UDP port 5568).\nNo sACN has arrived yet.\n\n"
                     "As soon as a console sends, each universe it sends appears in the list "
                     "on the left; select one to see its 512 levels here.\n\n"
                     "If a console is sending, check a firewall on this computer (UDP 5568 "
                     "must be let in), and that the interface above is the one on the "
                     "lighting network.")
          .arg(iface.isEmpty() ? QStringLiteral("all interfaces") : iface));
  const bool data = _diagnostics->has_data() || _universe_list->selected_universe().has_value();
  _grid_area->setCurrentWidget(data ? static_cast<QWidget*>(channel_view()) : _no_data);
}

void MainWindow::_setup_timer() {
  _timer = new QTimer(this);
  _timer->setObjectName(QStringLiteral("refresh_timer"));
  _timer->setInterval(REFRESH_INTERVAL_MS);
  connect(_timer, &QTimer::timeout, this, &MainWindow::_refresh_ui);
  _timer->start();
}

void MainWindow::_refresh_ui() {
  // Each tick reads every change anyway, so a universe's notification is acknowledged only once
  // a second: between two, its changes wait for the tick instead of waking this thread each time.
  ++_tick;
  if (_tick % ACKNOWLEDGE_TICKS == 0) {
    for (const int universe : _unacknowledged) {
      _receiver->acknowledge_update(universe);
    }
    _unacknowledged.clear();
  }
  if (_selected_key) {
    const SourceKey key = *_selected_key;
    _refresh_channel_view(key);
  }
  // The list holds every entry already; only what changed since the last tick goes to it again.
  // Entries a full table let go of to file new sources leave the list before anything is
  // filed again, so a key let go of and heard again since is shown again.
  if (std::optional<std::vector<SourceKey>> replaced = _receiver->take_replaced_keys()) {
    if (!replaced->empty()) {
      _universe_list->remove_entries(*replaced);
    }
  } else {
    std::unordered_set<SourceKey> kept;
    for (const UniverseData& data : _receiver->get_all_universes()) {
      kept.insert(data.key());
    }
    _universe_list->keep_only([&kept](const SourceKey& key) { return kept.count(key) > 0; });
  }
  for (const UniverseData& data : _receiver->get_universes_changed_since(_list_revision)) {
    _universe_list->upsert_universe(data, data.is_ended);
  }
  _show_losses();
  // With every dock closed, the analysis feeds only the status line and the "[ENDED]" marks:
  // twice a second is plenty there, and every snapshot costs the processing thread a pass over
  // all streams.
  if (_diagnostics->any_dock_shown() || _tick % IDLE_ANALYSIS_TICKS == 0) {
    _diagnostics->refresh();
  }
  if (_grid_area->currentWidget() == _no_data && _diagnostics->has_data()) {
    _grid_area->setCurrentWidget(channel_view());
  }
}

void MainWindow::_show_losses() {
  // What the program could not keep up with is said in the footer, never hidden.
  const SACNReceiver::ReceptionCounters counters = _receiver->reception_counters();
  QString warning;
  const std::uint64_t refused = _receiver->refused_sources();
  const std::uint64_t replaced = _receiver->replaced_entries();
  if (refused > 0 || replaced > 0) {
    warning += QStringLiteral(" · source table full (%1 entries)").arg(_receiver->max_entries());
    QChar joint = QLatin1Char(':');
    if (replaced > 0) {
      warning +=
          QStringLiteral("%1 %2 timed-out entries let go for new sources").arg(joint).arg(replaced);
      joint = QLatin1Char(',');
    }
    if (refused > 0) {
      warning += QStringLiteral("%1 %2 packets of new sources not shown").arg(joint).arg(refused);
    }
  }
  if (counters.queue_drops > 0) {
    warning += QStringLiteral(" · %1 late datagrams dropped").arg(counters.queue_drops);
  }
  if (warning != footer_warning_) {
    footer_warning_ = warning;
    show_footer();
  }
}

void MainWindow::set_footer_hints(const QStringList& hints) {
  if (hints != footer_hints_) {
    footer_hints_ = hints;
    _footer->setToolTip(hints.join(QLatin1Char('\n')));
    show_footer();
  }
}

void MainWindow::show_footer() {
  QString text = footer_hints_.join(QStringLiteral("  ·  "));
  if (!footer_warning_.isEmpty()) {
    text +=
        text.isEmpty() ? footer_warning_.mid(3) : QStringLiteral("  ·  ") + footer_warning_.mid(3);
  }
  _footer->setText(text.isEmpty() ? FOOTER_TEXT : QStringLiteral("⚠ ") + text);
}

void MainWindow::_on_universe_updated(int universe) {
  // Read now, acknowledged within a second: until then the receiver posts no further
  // notification for this universe, and the refresh ticks take what changed meanwhile. A busy
  // universe costs at most one notification a second, whatever its packet rate.
  _unacknowledged.insert(universe);
  _grid_area->setCurrentWidget(channel_view());
  // Only the universe's records that changed since its last notification: with many sources on
  // a universe, a notification per packet would otherwise push all of them every time.
  std::uint64_t& revision = _universe_revisions[universe];
  for (const UniverseData& data : _receiver->get_sources_changed_since(universe, revision)) {
    _universe_list->upsert_universe(data, data.is_ended);
  }
}

void MainWindow::_refresh_channel_view(const SourceKey& key) {
  std::optional<UniverseData> record;
  if (!key.source_ip.empty()) {
    for (UniverseData& data : _receiver->get_sources_for_universe(key.universe)) {
      if (data.source_ip == key.source_ip && data.source_name == key.source_name &&
          data.instance == key.instance) {
        record = std::move(data);
        break;
      }
    }
  } else {
    record = _receiver->get_universe(key.universe);
  }
  if (record) {
    channel_view()->update_universe(*record);
  }
}

SourceKey MainWindow::entry_key(int universe, const QString& source_ip,
                                const QString& source_name) const {
  SourceKey key{universe, source_ip.toStdString(), source_name.toStdString()};
  // The list's own key tells apart two sources under one address and name.
  if (const std::optional<SourceKey> listed = _universe_list->selected_key();
      listed && listed->universe == universe && listed->source_ip == key.source_ip &&
      listed->source_name == key.source_name) {
    return *listed;
  }
  return key;
}

void MainWindow::_on_universe_selected(int universe, const QString& source_ip,
                                       const QString& source_name) {
  _selected_key = entry_key(universe, source_ip, source_name);
  _diagnostics->follow_universe(universe);
  _grid_area->setCurrentWidget(channel_view());
  _refresh_channel_view(*_selected_key);
}

void MainWindow::_on_universe_double_clicked(int universe, const QString& source_ip,
                                             const QString& source_name) {
  const SourceKey key = entry_key(universe, source_ip, source_name);
  if (const auto open = _universe_windows.find(key); open != _universe_windows.end()) {
    open->second->raise();
    open->second->activateWindow();
    return;
  }
  auto* window = new UniverseWindow(key, _receiver.get(), this);
  window->setAttribute(Qt::WA_DeleteOnClose);
  connect(window, &QObject::destroyed, this, [this, key] { _universe_windows.erase(key); });
  _universe_windows.emplace(key, window);
  window->show();
}

void MainWindow::_on_network_notice(const QString& text) {
  _network_notice->setText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + text);
}

void MainWindow::_on_purge_requested() {
  _receiver->purge_timeout_entries();
  // The list dropped the entries it saw timed out; one that came back since then is shown again
  // by the next refresh.
  _list_revision = 0;
  if (!_universe_list->selected_universe()) {
    _selected_key.reset();
    _clear_channel_view();
  }
  // The figures follow the purge at once, and the last snapshot, which still holds every purged
  // stream, is let go; shortly after, the freed memory goes back to the system.
  _diagnostics->refresh();
  QTimer::singleShot(2 * REFRESH_INTERVAL_MS, this, [] { release_free_memory(); });
}

bool MainWindow::_show_selection(const std::string& selection) {
  const QString data = QString::fromStdString(selection);
  int at = _nic_combo->findData(data);
  if (at < 0 && !selection.empty() && !is_multi_selection(selection)) {
    // An interface the list does not offer (one given on the command line, such as loop-back):
    // it gets an item of its own, so that the selector, the title and a return to live reception
    // all name the interface in use and not the list's first.
    const QString text = QString::fromStdString(nic_label(interface_name_of(selection), selection));
    at = _nic_combo->findData(QString::fromLatin1(ANY_INTERFACE.data(), ANY_INTERFACE.size()));
    at = at < 0 ? _nic_combo->count() : at;
    const QSignalBlocker quiet(_nic_combo);  // the item in force moves, but does not change
    _nic_combo->insertItem(at, text, data);
  } else if (at < 0 && is_multi_selection(selection)) {
    // One item stands for the multiple choice in force; a new choice replaces its text.
    at = _nic_combo->findData(QStringLiteral("several"), Qt::UserRole + 1);
    const QString text = QStringLiteral("%1 interfaces").arg(selection_addresses(selection).size());
    if (at < 0) {
      _nic_combo->addItem(text, data);
      at = _nic_combo->count() - 1;
      _nic_combo->setItemData(at, QStringLiteral("several"), Qt::UserRole + 1);
    } else {
      _nic_combo->setItemText(at, text);
      _nic_combo->setItemData(at, data);
    }
  }
  const std::vector<std::string> checked =
      selection == ANY_INTERFACE ? std::vector<std::string>{} : selection_addresses(selection);
  if (_nic_several != nullptr) {
    for (QAction* action : _nic_several->menu()->actions()) {
      const std::string address = action->data().toString().toStdString();
      action->setChecked(selection == ANY_INTERFACE ||
                         std::find(checked.begin(), checked.end(), address) != checked.end());
    }
  }
  if (at < 0 || at == _nic_combo->currentIndex()) {
    return false;
  }
  _nic_combo->setCurrentIndex(at);
  return true;
}

void MainWindow::_on_nics_checked() {
  std::vector<std::string> checked;
  for (const QAction* action : _nic_several->menu()->actions()) {
    if (action->isChecked()) {
      checked.push_back(action->data().toString().toStdString());
    }
  }
  if (checked.empty()) {
    // Reception needs an interface: the selection stays as it is.
    _show_selection(_receiver->multicast_iface());
    return;
  }
  const std::string selection = selection_text(checked);
  if (selection == _receiver->multicast_iface()) {
    return;
  }
  if (!_show_selection(selection)) {
    // The item of the multiple choice was current already: only its interfaces changed.
    _on_nic_changed(_nic_combo->currentIndex());
  }
}

void MainWindow::_on_nic_changed(int index) {
  const QString address = _nic_combo->itemData(index).toString();
  if (address.isEmpty()) {
    return;
  }
  _show_selection(address.toStdString());
  _selected_key.reset();
  _universe_list->clear_all();
  _list_revision = 0;
  _universe_revisions.clear();
  for (const int universe : _unacknowledged) {
    _receiver->acknowledge_update(universe);
  }
  _unacknowledged.clear();
  _clear_channel_view();
  _update_title_and_hint();
  _grid_area->setCurrentWidget(_no_data);
  passive_.reset();  // it captured on the interface being left
  try {
    _receiver->restart(address.toStdString());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessara: cannot start reception on %s: %s\n",
                 address.toLocal8Bit().constData(), e.what());
  }
  update_passive_capture();
}

void MainWindow::update_passive_capture() {
  const bool wanted = _receiver->running() && !_receiver->replaying() &&
                      _receiver->join_plan().mode == JoinPlan::Mode::ListenOnly;
  if (!wanted) {
    passive_.reset();
    return;
  }
  if (passive_) {
    return;
  }
  try {
    passive_ = std::make_unique<PassiveCapture>(*_receiver,
                                                interface_name_of(_receiver->multicast_iface()));
  } catch (const std::exception&) {
    _on_network_notice(QString::fromStdString(PassiveCapture::missing_permission_text()));
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (_transmit != nullptr) {
    _transmit->stop();
  }
  _timer->stop();
  passive_.reset();
  _receiver->stop();
  QMainWindow::closeEvent(event);
}

}  // namespace tessara
