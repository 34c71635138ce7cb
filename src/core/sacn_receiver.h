#pragma once

#include <QObject>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/models.h"
#include "core/source_address.h"

namespace tessara {

// Sender address text for a source key: empty without an address, the loop-back label for
// 127.0.0.1, 0.0.0.0 and ::1, otherwise the address text (the port is dropped).
std::string _resolve_source_ip(const std::optional<SourceAddress>& address);

// The table of sACN sources: one UniverseData per SourceKey, kept in order of first insertion,
// with the packet rate, the active/conflict flags per universe and the timeout state.
//
// Threads: `_on_packet` runs on the processing thread, `_check_timeouts` on a timer thread (or
// the thread that starts reception), everything else on the GUI thread. `_lock` guards every map
// and every write to a record; queries return copies. `universe_updated` is emitted after the
// lock is released, so connections to the GUI are queued.
class SACNReceiver : public QObject {
  Q_OBJECT

  static constexpr double TIMEOUT_DEFAULT = 3.0;
  static constexpr double TIMEOUT_MIN = 2.0;
  static constexpr double TIMEOUT_MAX = 10.0;

 public:
  explicit SACNReceiver(std::string bind_address = "0.0.0.0", std::string multicast_iface = "",
                        double timeout_seconds = TIMEOUT_DEFAULT, QObject* parent = nullptr,
                        Clock clock = wall_clock_now);
  ~SACNReceiver() override;

  // Clamped to 2.0 ... 10.0 seconds; the next timeout check uses it.
  void set_timeout(double seconds);
  double timeout_seconds() const { return _timeout_seconds.load(); }

  // Files one data packet of `universe` (packet path, processing thread).
  void _on_packet(int universe, const E131Packet& packet);
  // Marks silent sources as timed out and refreshes every rate.
  void _check_timeouts();
  // Removes every timed-out record (no signal).
  void purge_timeout_entries();

  std::optional<UniverseData> get_universe(int universe) const;
  std::vector<UniverseData> get_all_universes() const;
  std::vector<UniverseData> get_sources_for_universe(int universe) const;
  std::vector<int> get_active_universe_numbers() const;

  // Where `_on_packet` reads the sender of the current datagram; nullptr for none.
  void set_source_address_provider(std::shared_ptr<const SourceAddressProvider> provider);

 signals:
  void universe_updated(int universe);

 private:
  struct Entry {
    UniverseData data;
    std::deque<double> rate_timestamps;  // arrival times of accepted packets, oldest first
  };

  void _recompute_priority_flags(int universe);
  std::shared_ptr<const SourceAddressProvider> address_provider() const;
  void clear_table_locked();

  std::string _bind_address;
  std::string _multicast_iface;
  std::atomic<double> _timeout_seconds;
  Clock clock_;

  mutable std::recursive_mutex _lock;
  // Table order: `_order` holds every entry in insertion order, `_by_universe` the entries of
  // each universe in the same order, `_universes` finds an entry by key.
  std::unordered_map<SourceKey, std::unique_ptr<Entry>> _universes;
  std::vector<Entry*> _order;
  std::unordered_map<int, std::vector<Entry*>> _by_universe;
  std::unordered_map<SourceKey, int> _last_sequences;

  mutable std::mutex provider_mutex_;
  std::shared_ptr<const SourceAddressProvider> provider_;
};

}  // namespace tessara
