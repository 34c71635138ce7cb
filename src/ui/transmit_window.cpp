/*
 * Lets the user set up a test source, edit its levels and priorities, and send them through a
 * Transmitter. The edited state lives in levels_ and priorities_, with the widgets kept in step by
 * set_level() and set_priority_at(). Edits reach the network through push(), which does nothing
 * until start() has created tx_; whether tx_ is set is the window's only record of sending.
 * start() checks the settings, asks about rival sources, builds the Transmitter, pushes the levels
 * and then starts it, while stop() destroys it and unlocks the settings again.
 */
#include "ui/transmit_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

#include "monitor/analysis_types.h"
#include "monitor/join_plan.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"

namespace tessara {
namespace {

// E1.31 priorities run from 0 to 200, with 100 as the default.
constexpr int DEFAULT_PRIORITY = 100;
constexpr int MAX_PRIORITY = 200;

QString universes_text(const std::set<int>& universes) {
  return QStringLiteral("%1 %2")
      .arg(universes.size() == 1 ? QStringLiteral("universe") : QStringLiteral("universes"))
      .arg(QString::fromStdString(universe_list_text(universes)));
}

// The range is set before the value: a new QSpinBox stops at 99 and would cut a start value such
// as 100 or 7000 down to that.
QSpinBox* spin(QWidget* parent, const QString& name, int low, int high, int value) {
  auto* box = new QSpinBox(parent);
  box->setObjectName(name);
  box->setRange(low, high);
  box->setValue(value);
  return box;
}

QCheckBox* check_box(QWidget* parent, const QString& text, const QString& name) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(name);
  return box;
}

}  // namespace

TransmitWindow::TransmitWindow(SACNReceiver& receiver, const Cid& cid,
                               const std::vector<NicChoice>& nics, QWidget* parent)
    : QWidget(parent, Qt::Window), receiver_(receiver), cid_(cid) {
  setObjectName(QStringLiteral("transmit_window"));
  setWindowTitle(QStringLiteral("Transmit"));
  // Matches the value build_faders() gives the per-address boxes, which do not write to the array
  // until they are edited.
  priorities_.fill(DEFAULT_PRIORITY);
  // The default question blocks start() until it is answered; any answer but Yes, closing the
  // dialog included, counts as a refusal.
  confirm_ = [this](const QStringList& rivals) {
    return QMessageBox::question(this, QStringLiteral("Transmit"),
                                 rivals.join(QLatin1Char('\n')) +
                                     QStringLiteral("\n\nStart transmitting all the same?")) ==
           QMessageBox::Yes;
  };
  build(nics);
}

// Ends the sending without stop(), so no widget is changed and transmitting_changed is not emitted
// during destruction.
TransmitWindow::~TransmitWindow() {
  // The Transmitter's end sends every universe's stream-terminated packets.
  tx_.reset();
}

// Builds the rows from top to bottom and connects the controls at the end, after their initial
// values are set. The settings that cannot change while sending sit in identity_, which start()
// disables as one group; the sync controls lie outside it and are disabled one by one.
void TransmitWindow::build(const std::vector<NicChoice>& nics) {
  auto* layout = new QVBoxLayout(this);

  identity_ = new QGroupBox(QStringLiteral("Identity"), this);
  auto* form = new QFormLayout(identity_);
  name_ = new QLineEdit(QStringLiteral("Tessara"), identity_);
  name_->setObjectName(QStringLiteral("transmit_name"));
  name_->setMaxLength(63);
  form->addRow(QStringLiteral("Source name"), name_);
  auto* cid_label = new QLabel(QString::fromStdString(analysis::cid_text(cid_)), identity_);
  cid_label->setObjectName(QStringLiteral("transmit_cid"));
  cid_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  cid_label->setToolTip(QStringLiteral("This installation's CID, kept in the settings"));
  form->addRow(QStringLiteral("CID"), cid_label);
  iface_ = new QComboBox(identity_);
  iface_->setObjectName(QStringLiteral("transmit_iface"));
  // The first entry carries an empty address, which start() takes as no choice made.
  iface_->addItem(QStringLiteral("Choose an interface…"), QString());
  for (const NicChoice& nic : nics) {
    // Interfaces without an address, and the wildcard address, are left out because sending needs
    // one definite interface.
    if (!nic.address.empty() && nic.address != "0.0.0.0") {
      iface_->addItem(QString::fromStdString(nic.label), QString::fromStdString(nic.address));
    }
  }
  form->addRow(QStringLiteral("Interface"), iface_);
  universes_ = new QLineEdit(QStringLiteral("1"), identity_);
  universes_->setObjectName(QStringLiteral("transmit_universes"));
  universes_->setToolTip(QStringLiteral("One or several: 5, or 1-4,10"));
  form->addRow(QStringLiteral("Universes"), universes_);
  layout->addWidget(identity_);

  auto* sending = new QHBoxLayout;
  sending->addWidget(new QLabel(QStringLiteral("Priority"), this));
  priority_ = spin(this, QStringLiteral("transmit_priority"), 0, MAX_PRIORITY, DEFAULT_PRIORITY);
  sending->addWidget(priority_);
  preview_ = check_box(this, QStringLiteral("Preview"), QStringLiteral("transmit_preview"));
  sending->addWidget(preview_);
  pap_ = check_box(this, QStringLiteral("Per-address priority"), QStringLiteral("transmit_pap"));
  sending->addWidget(pap_);
  sync_ = check_box(this, QStringLiteral("Sync on universe"), QStringLiteral("transmit_sync"));
  sending->addWidget(sync_);
  sync_universe_ = spin(this, QStringLiteral("transmit_sync_universe"), 1, MAX_UNIVERSE, 7000);
  sending->addWidget(sync_universe_);
  sending->addStretch();
  layout->addLayout(sending);

  layout->addWidget(build_faders(), 1);

  auto* entry = new QHBoxLayout;
  keys_ = new QLineEdit(this);
  keys_->setObjectName(QStringLiteral("transmit_keys"));
  keys_->setPlaceholderText(QStringLiteral("1-10,20@255   or   1-10p150 for per-address priority"));
  entry->addWidget(keys_, 1);
  all_level_ = spin(this, QStringLiteral("transmit_all_level"), 0, 255, 255);
  entry->addWidget(all_level_);
  auto* all = new QPushButton(QStringLiteral("All to level"), this);
  all->setObjectName(QStringLiteral("transmit_all"));
  entry->addWidget(all);
  entry->addWidget(new QLabel(QStringLiteral("Pattern"), this));
  pattern_ = new QComboBox(this);
  pattern_->setObjectName(QStringLiteral("transmit_pattern"));
  // The order must match net::TransmitPattern, since push() casts the index straight to that enum.
  // Steady must stay first, as take_snapshot() selects index 0 for it.
  pattern_->addItems({QStringLiteral("Steady"), QStringLiteral("Ramp"), QStringLiteral("Chase"),
                      QStringLiteral("Fade")});
  entry->addWidget(pattern_);
  layout->addLayout(entry);

  auto* checking = new QHBoxLayout;
  check_ = check_box(this, QStringLiteral("Channel check"), QStringLiteral("transmit_check"));
  checking->addWidget(check_);
  check_address_ = spin(this, QStringLiteral("transmit_check_address"), 1, 512, 1);
  check_address_->setToolTip(QStringLiteral("Up and Down step the address"));
  checking->addWidget(check_address_);
  checking->addWidget(new QLabel(QStringLiteral("at"), this));
  check_level_ = spin(this, QStringLiteral("transmit_check_level"), 0, 255, 255);
  checking->addWidget(check_level_);
  check_alone_ = check_box(this, QStringLiteral("Priority 0 on every other address"),
                           QStringLiteral("transmit_check_alone"));
  checking->addWidget(check_alone_);
  checking->addStretch();
  checking->addWidget(new QLabel(QStringLiteral("Snapshot of universe"), this));
  snapshot_universe_ = spin(this, QStringLiteral("transmit_snapshot_universe"), 1, MAX_UNIVERSE, 1);
  checking->addWidget(snapshot_universe_);
  auto* snapshot = new QPushButton(QStringLiteral("Snapshot"), this);
  snapshot->setObjectName(QStringLiteral("transmit_snapshot"));
  snapshot->setToolTip(
      QStringLiteral("Takes what the universe outputs after the merge now, to send it as it is"));
  checking->addWidget(snapshot);
  layout->addLayout(checking);

  auto* buttons = new QHBoxLayout;
  status_ = new QLabel(QStringLiteral("Not transmitting"), this);
  status_->setObjectName(QStringLiteral("transmit_status"));
  status_->setWordWrap(true);
  buttons->addWidget(status_, 1);
  start_ = new QPushButton(QStringLiteral("Start"), this);
  start_->setObjectName(QStringLiteral("transmit_start"));
  buttons->addWidget(start_);
  stop_ = new QPushButton(QStringLiteral("Stop"), this);
  stop_->setObjectName(QStringLiteral("transmit_stop"));
  stop_->setEnabled(false);
  stop_->setToolTip(QStringLiteral("Ctrl+Shift+T"));
  buttons->addWidget(stop_);
  layout->addLayout(buttons);

  connect(start_, &QPushButton::clicked, this, &TransmitWindow::start);
  connect(stop_, &QPushButton::clicked, this, &TransmitWindow::stop);
  // Writes all 512 levels first and pushes once at the end; the guard in set_level() keeps the
  // widgets from pushing for each address.
  connect(all, &QPushButton::clicked, this, [this] {
    for (int a = 1; a <= static_cast<int>(DMX_CHANNELS); ++a) {
      set_level(a, all_level_->value());
    }
    push();
  });
  connect(keys_, &QLineEdit::returnPressed, this, &TransmitWindow::apply_keys);
  connect(snapshot, &QPushButton::clicked, this, &TransmitWindow::take_snapshot);
  for (QCheckBox* box : {check_, check_alone_, pap_, sync_}) {
    connect(box, &QCheckBox::toggled, this, [this] { push(); });
  }
  // The "All to level" value is here too because push() also hands it to the pattern, so changing
  // it affects a running pattern without the button being pressed.
  for (QSpinBox* box : {check_address_, check_level_, all_level_}) {
    connect(box, &QSpinBox::valueChanged, this, [this] { push(); });
  }
  connect(pattern_, &QComboBox::currentIndexChanged, this, [this] { push(); });
  // Priority can change while sending. The Transmitter gets it first because banner() reads it
  // back from there, and push() follows because a channel check on one address may take its
  // priority from this box.
  connect(priority_, &QSpinBox::valueChanged, this, [this](int p) {
    if (tx_) {
      tx_->set_priority(p);
      push();
      Q_EMIT transmitting_changed(true, banner());
    }
  });
  connect(preview_, &QCheckBox::toggled, this, [this](bool on) {
    if (tx_) {
      tx_->set_preview(on);
    }
  });
}

// Makes one column per address with a fader, a level box and a priority box. The three vectors are
// filled in address order, so address a is found at index a - 1; set_level() and set_priority_at()
// depend on that.
QWidget* TransmitWindow::build_faders() {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("transmit_faders"));
  scroll->setWidgetResizable(true);
  auto* strip = new QWidget(scroll);
  auto* row = new QHBoxLayout(strip);
  row->setSpacing(2);
  for (int a = 1; a <= static_cast<int>(DMX_CHANNELS); ++a) {
    auto* column = new QVBoxLayout;
    auto* number = new QLabel(QString::number(a), strip);
    number->setAlignment(Qt::AlignHCenter);
    column->addWidget(number);
    auto* fader = new QSlider(Qt::Vertical, strip);
    fader->setObjectName(QStringLiteral("fader_%1").arg(a));
    fader->setRange(0, 255);
    fader->setPageStep(16);
    fader->setMinimumHeight(120);
    column->addWidget(fader, 1, Qt::AlignHCenter);
    QSpinBox* level = spin(strip, QStringLiteral("level_%1").arg(a), 0, 255, 0);
    level->setToolTip(QStringLiteral("Level of address %1").arg(a));
    column->addWidget(level);
    QSpinBox* priority =
        spin(strip, QStringLiteral("pap_%1").arg(a), 0, MAX_PRIORITY, DEFAULT_PRIORITY);
    priority->setToolTip(
        QStringLiteral("Per-address priority of address %1 (0: not sourced)").arg(a));
    column->addWidget(priority);
    row->addLayout(column);
    faders_.push_back(fader);
    level_boxes_.push_back(level);
    priority_boxes_.push_back(priority);
    // A user's move passes the guard, updates the array and the partner widget through
    // set_level(), and is pushed once. The partner's own valueChanged arrives while updating_ is
    // set and is dropped here.
    connect(fader, &QSlider::valueChanged, this, [this, a](int v) {
      if (!updating_) {
        set_level(a, v);
        push();
      }
    });
    connect(level, &QSpinBox::valueChanged, this, [this, a](int v) {
      if (!updating_) {
        set_level(a, v);
        push();
      }
    });
    connect(priority, &QSpinBox::valueChanged, this, [this, a](int v) {
      if (!updating_) {
        set_priority_at(a, v);
        push();
      }
    });
  }
  scroll->setWidget(strip);
  return scroll;
}

// Stores a level and shows it in both widgets, without pushing: the caller does that after its
// last change. The address must be 1-512 and the level 0-255, since neither is checked and the
// cast would wrap a larger level.
void TransmitWindow::set_level(int address, int level) {
  const auto i = static_cast<std::size_t>(address - 1);
  levels_[i] = static_cast<std::uint8_t>(level);
  // Setting a widget emits valueChanged at once, so the flag must cover both calls. It is a plain
  // flag and not a counter, so a nested call would clear it too early.
  updating_ = true;
  faders_[i]->setValue(level);
  level_boxes_[i]->setValue(level);
  updating_ = false;
}

void TransmitWindow::set_priority_at(int address, int priority) {
  const auto i = static_cast<std::size_t>(address - 1);
  priorities_[i] = static_cast<std::uint8_t>(priority);
  updating_ = true;
  priority_boxes_[i]->setValue(priority);
  updating_ = false;
}

// Splits the entry at "p" or "@" into addresses and one value: "1-10,20@255" gives "1-10,20" and
// 255, and "1-10p150" gives "1-10" and 150. The whole entry is checked before anything is set, so
// a rejected one changes no address and stays in the field to be corrected. Priorities entered
// here are stored either way, but go out as per-address priority only when that box is ticked.
void TransmitWindow::apply_keys() {
  const QString text = keys_->text().trimmed();
  const bool priority = text.contains(QLatin1Char('p'), Qt::CaseInsensitive);
  const QStringList parts = text.split(priority ? QStringLiteral("p") : QStringLiteral("@"),
                                       Qt::KeepEmptyParts, Qt::CaseInsensitive);
  bool number = false;
  // A missing or second separator leaves other than two parts, and an empty or non-numeric value
  // leaves number false; both end in the message below.
  const int value = parts.size() == 2 ? parts[1].trimmed().toInt(&number) : -1;
  const auto addresses =
      parts.size() == 2 ? parse_universe_list(parts[0].toStdString()) : std::nullopt;
  const int high = priority ? MAX_PRIORITY : 255;
  // The set is sorted, so its last element is the highest address. The test for a missing list
  // must come before it is dereferenced.
  if (!number || value < 0 || value > high || !addresses || *addresses->rbegin() > 512) {
    say(
        QStringLiteral("Keyboard entry: addresses 1-512, then @ and a level 0-255 (1-10,20@255), "
                       "or p and a priority 0-200 (1-10p150)"));
    return;
  }
  for (const int a : *addresses) {
    if (priority) {
      set_priority_at(a, value);
    } else {
      set_level(a, value);
    }
  }
  keys_->clear();
  push();
}

// Copies the merged levels of a received universe into the faders. Without an output it changes
// nothing. Only levels are taken; the per-address priorities stay as they were.
void TransmitWindow::take_snapshot() {
  const int universe = snapshot_universe_->value();
  const std::optional<DmxLevels> output = receiver_.analysis()->output(universe);
  if (!output) {
    say(QStringLiteral("Universe %1 has no source in control: nothing to take").arg(universe));
    return;
  }
  for (int a = 1; a <= static_cast<int>(DMX_CHANNELS); ++a) {
    set_level(a, (*output)[static_cast<std::size_t>(a - 1)]);
  }
  // A channel check or a moving pattern would replace the levels just taken, so both are switched
  // off. The levels are already in place by then, because these calls can push on their own when
  // they change something.
  check_->setChecked(false);
  pattern_->setCurrentIndex(0);
  say(QStringLiteral("Took the output of universe %1").arg(universe));
  push();
}

// Text that cannot be parsed gives an empty set, which start() reports and for which rivals()
// finds nothing.
std::set<int> TransmitWindow::chosen_universes() const {
  return parse_universe_list(universes_->text().toStdString()).value_or(std::set<int>());
}

void TransmitWindow::say(const QString& text) {
  status_->setText(text);
}

// Hands the Transmitter the complete current state, not just the change, so any control can call
// it. The channel check works on copies, so switching it off brings the faders' levels and
// priorities back.
void TransmitWindow::push() {
  if (!tx_) {
    return;
  }
  DmxLevels levels = levels_;
  DmxLevels priorities = priorities_;
  bool per_address = pap_->isChecked();
  if (check_->isChecked()) {
    // A check of address 5 at 255 sets index 4 to 255 and all other levels to 0.
    const auto at = static_cast<std::size_t>(check_address_->value() - 1);
    levels.fill(0);
    levels[at] = static_cast<std::uint8_t>(check_level_->value());
    if (check_alone_->isChecked()) {
      // The check takes this one address: every other is handed back to the other sources.
      const std::uint8_t p = per_address ? priorities_[at] : priority_->value();
      priorities.fill(0);
      // Priority 0 means "not sourced", so the checked address gets at least 1 or it would be
      // given up along with the others. With priority 100 and address 5, index 4 holds 100 and the
      // rest 0. Per-address priority is switched on for this even when its box is not ticked.
      priorities[at] = p == 0 ? 1 : p;
      per_address = true;
    }
  }
  tx_->set_levels(0, levels);
  tx_->set_priorities(0, priorities);
  tx_->set_per_address_priority(per_address);
  // The check holds its one address still, whatever pattern is selected.
  const auto pattern = check_->isChecked()
                           ? net::TransmitPattern::Steady
                           : static_cast<net::TransmitPattern>(pattern_->currentIndex());
  tx_->set_pattern(pattern, static_cast<std::uint8_t>(all_level_->value()));
}

bool TransmitWindow::transmitting() const {
  return tx_ != nullptr;
}

QString TransmitWindow::banner() const {
  if (!tx_) {
    return {};
  }
  // Reads what the Transmitter holds, not the widgets. front() relies on start() always passing
  // one source.
  const net::TransmitSource s = tx_->sources().front();
  return QStringLiteral("TRANSMITTING %1 at priority %2")
      .arg(universes_text(std::set<int>(s.universes.begin(), s.universes.end())))
      .arg(s.priority);
}

// Compares against the priority box, so it works before anything is sent. With our priority at
// 100, a live source at 100 is listed as a tie, one at 120 as above us, and one at 90 is left out.
// Streams under our own CID are skipped, or this program could be named as its own rival.
QStringList TransmitWindow::rivals() const {
  const std::set<int> universes = chosen_universes();
  const int ours = priority_->value();
  QStringList lines;
  for (const analysis::StreamSnapshot& s : receiver_.analysis()->snapshot_now().streams) {
    if (universes.count(s.universe) == 0 || s.cid == cid_ ||
        s.state != analysis::StreamState::Live || s.priority < ours) {
      continue;
    }
    const QString name = s.names.empty() || s.names.front().name.empty()
                             ? QStringLiteral("A source")
                             : QString::fromStdString(s.names.front().name);
    lines << QStringLiteral("%1 sends universe %2 at priority %3; %4")
                 .arg(name)
                 .arg(s.universe)
                 .arg(s.priority)
                 .arg(s.priority == ours ? QStringLiteral("you will tie with it")
                                         : QStringLiteral("it stays above you"));
  }
  return lines;
}

// Each check returns before a Transmitter exists, so a refusal leaves the window as it was.
// Calling it while sending returns true and changes nothing.
bool TransmitWindow::start() {
  if (tx_) {
    return true;
  }
  const QString iface = iface_->currentData().toString();
  if (iface.isEmpty()) {
    say(QStringLiteral("Choose the interface to send on: it is never guessed"));
    return false;
  }
  const std::set<int> universes = chosen_universes();
  if (universes.empty()) {
    say(QStringLiteral("Universes: one or several, as 5 or 1-4,10"));
    return false;
  }
  const QStringList found = rivals();
  // The confirmation is asked only when there is a rival to name.
  if (!found.isEmpty() && !confirm_(found)) {
    say(QStringLiteral("Not started"));
    return false;
  }
  net::TransmitSource source;
  source.name = name_->text().toStdString();
  source.cid = cid_;
  source.priority = priority_->value();
  source.preview = preview_->isChecked();
  source.universes.assign(universes.begin(), universes.end());
  // Universe 0 means no synchronisation in E1.31. The value is read only here, which is why the
  // sync controls are locked while sending.
  source.sync_universe = sync_->isChecked() ? sync_universe_->value() : 0;
  net::TransmitNetwork network;
  network.interface_address = iface.toStdString();
  network.port = port_;
  try {
    // If the constructor throws, tx_ stays null and the window still counts as not transmitting.
    tx_ = std::make_unique<net::Transmitter>(std::vector<net::TransmitSource>{source}, network);
  } catch (const std::exception& e) {
    say(QStringLiteral("Cannot send on %1: %2").arg(iface, QString::fromLocal8Bit(e.what())));
    return false;
  }
  // Must come after tx_ is set, or it would do nothing, and before start(), so that sending begins
  // with the levels shown in the window.
  push();
  tx_->start();
  // Name, interface and universes are fixed for the life of the Transmitter. Priority and preview
  // stay enabled because they can be passed on while it runs.
  identity_->setEnabled(false);
  sync_->setEnabled(false);
  sync_universe_->setEnabled(false);
  start_->setEnabled(false);
  stop_->setEnabled(true);
  say(banner());
  Q_EMIT transmitting_changed(true, banner());
  return true;
}

// Does nothing when not sending, so it can be called at any time and emits transmitting_changed
// only for a real stop. tx_ is cleared before the signal, so a slot that asks transmitting() gets
// false.
void TransmitWindow::stop() {
  if (!tx_) {
    return;
  }
  tx_.reset();  // sends the stream-terminated packets, then the thread ends
  identity_->setEnabled(true);
  sync_->setEnabled(true);
  sync_universe_->setEnabled(true);
  start_->setEnabled(true);
  stop_->setEnabled(false);
  say(QStringLiteral("Stopped: every universe was sent its stream-terminated packets"));
  Q_EMIT transmitting_changed(false, QString());
}

void TransmitWindow::closeEvent(QCloseEvent* event) {
  // Comes before the base class handles the event, so the streams have ended by the time the
  // window closes.
  stop();
  QWidget::closeEvent(event);
}

}  // namespace tessara
