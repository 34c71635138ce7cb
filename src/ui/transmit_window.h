#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "e131/types.h"
#include "net/network_interfaces.h"
#include "net/transmitter.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;

namespace tessara {

class SACNReceiver;

// File ▸ Transmit…: this program as a test source. Identity (name, the installation's CID,
// priority, preview, the interface, the universes), levels (512 faders with type-in, keyboard
// entry, all to level, channel check, patterns), per-address priority, a snapshot of what a
// received universe outputs, and sync. Nothing is sent until Start; Stop, closing this window
// and destroying it end every stream with its stream-terminated packets. Before Start, live
// sources of the same universes at the same or a higher priority (as the stream store has them)
// are named in a confirmation. GUI thread only; the sending runs on the Transmitter's thread.
class TransmitWindow : public QWidget {
  Q_OBJECT

 public:
  TransmitWindow(SACNReceiver& receiver, const Cid& cid, const std::vector<NicChoice>& nics,
                 QWidget* parent = nullptr);
  ~TransmitWindow() override;

  // Asked before Start with the rival sources, one line each; true goes ahead. The default asks
  // in a dialog.
  using Confirm = std::function<bool(const QStringList& rivals)>;
  void set_confirm(Confirm confirm) { confirm_ = std::move(confirm); }
  // The UDP port sent to (tests use their own).
  void set_port(std::uint16_t port) { port_ = port; }

  bool transmitting() const;
  // "TRANSMITTING universe 5 at priority 100", or empty when not sending.
  QString banner() const;
  // Live sources of the chosen universes at the same or a higher priority, one line each.
  QStringList rivals() const;
  const net::Transmitter* transmitter() const { return tx_.get(); }

 public Q_SLOTS:
  // Starts sending; false (with the reason in the window) when the settings do not allow it or
  // the confirmation is declined.
  bool start();
  void stop();

 Q_SIGNALS:
  void transmitting_changed(bool on, const QString& banner);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build(const std::vector<NicChoice>& nics);
  QWidget* build_faders();
  void set_level(int address, int level);
  void set_priority_at(int address, int priority);
  void apply_keys();
  void take_snapshot();
  // Sends what the window now shows, when sending.
  void push();
  std::set<int> chosen_universes() const;
  void say(const QString& text);

  SACNReceiver& receiver_;
  Cid cid_;
  std::uint16_t port_ = 5568;
  Confirm confirm_;
  std::unique_ptr<net::Transmitter> tx_;
  DmxLevels levels_{};
  DmxLevels priorities_{};
  bool updating_ = false;  // widgets being set from the values: no echo

  QLineEdit* name_ = nullptr;
  QSpinBox* priority_ = nullptr;
  QCheckBox* preview_ = nullptr;
  QComboBox* iface_ = nullptr;
  QLineEdit* universes_ = nullptr;
  QWidget* identity_ = nullptr;
  std::vector<QSlider*> faders_;
  std::vector<QSpinBox*> level_boxes_;
  std::vector<QSpinBox*> priority_boxes_;
  QLineEdit* keys_ = nullptr;
  QSpinBox* all_level_ = nullptr;
  QCheckBox* check_ = nullptr;
  QSpinBox* check_address_ = nullptr;
  QSpinBox* check_level_ = nullptr;
  QCheckBox* check_alone_ = nullptr;
  QComboBox* pattern_ = nullptr;
  QCheckBox* pap_ = nullptr;
  QSpinBox* snapshot_universe_ = nullptr;
  QCheckBox* sync_ = nullptr;
  QSpinBox* sync_universe_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace tessara
