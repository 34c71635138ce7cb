#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/line_limiter.h"
#include "monitor/analysis_types.h"
#include "monitor/e131_receiver.h"
#include "monitor/join_plan.h"
#include "monitor/models.h"
#include "net/port_users.h"
#include "net/sacn_socket.h"
#include "net/source_address.h"

namespace tessara {

// Sender address text for a source key: empty without an address, the loop-back label for
// 127.0.0.1, 0.0.0.0 and ::1, otherwise the address text (the port is dropped).
std::string _resolve_source_ip(const std::optional<SourceAddress>& address);

class CaptureTap;
class DatagramListener;
class DatagramTap;
class E131Receiver;
class InterfaceGuard;
namespace analysis {
class StreamAnalysis;
}
class MulticastReceiverSocket;

// What the source table's log lines tell, for programs that report them in another form: a new
// source, a source timing out, a timed-out source recovering.
struct SourceTableEvent {
  enum class Kind { NewSource, Timeout, Recover };
  Kind kind = Kind::NewSource;
  double time = 0.0;  // the table clock's time of the packet or the check
  int universe = 0;
  std::string source_ip;  // the table's text (loop-back senders under a label)
  IpAddress sender;       // the address the source's last packet came from
  std::string source_name;
  Cid cid{};
  int priority = 0;
  int sources = 0;         // NewSource: sources of the universe, the new one included
  double elapsed = 0.0;    // Timeout: seconds since the source was last seen
  double threshold = 0.0;  // Timeout: the timeout in force
};
class PeriodicTask;

// sACN reception as the rest of the program sees it: the one service the window and the probe
// both receive through.
//
// The source table: one UniverseData per SourceKey, kept in order of first insertion, with the
// packet rate, the active/conflict flags per universe and the timeout state.
// The service: `start` opens a socket set with an E1.31 receiver over it, registers a callback
// for every universe the receiver reports available (joining its group above 512), and runs the
// timeout check at once and then 1 s after the previous one ended, on the thread "sacn-timeout".
// It warns when other sockets share the port, and follows the receive interface: when it is lost
// and comes back, every group is joined again (see InterfaceGuard).
// Timing: with `Timing::Clock` (the window) the table reads the service's clock and the checks
// run on their own thread. With `Timing::Datagrams` (the probe) each datagram's receive time is
// the table's clock and the checks fall due in that time on the processing thread, exactly as
// they would when the run's recording is replayed; queries still see the live clock.
//
// Threads: `_on_packet` runs on the processing thread, `_check_timeouts` on the timeout thread
// (the first one of a start on the caller's thread), everything else on the GUI thread. `_lock`
// guards every map and every write to a record; queries return copies. `universe_updated` is
// emitted after the lock is released, so connections to the GUI are queued. A processing thread
// that outlives `stop` may still file packets; once the receiver is destroyed, they are dropped.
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

  // Opens the socket set and starts reception on `_multicast_iface`. Failures (a socket that
  // cannot be opened or bound) pass out unchanged and leave the service stopped.
  void start();
  // The same, with `meanwhile` run on the calling thread while the socket set opens its sockets
  // and joins its groups on a short-lived thread of its own ("sacn-start"), so that the two
  // overlap. `meanwhile` must neither start nor stop the service. A failure of either passes out
  // once both have ended (the socket set's first) and leaves the service stopped.
  void start(const std::function<void()>& meanwhile);
  // Stops reception; the table keeps its last state. Harmless when not running.
  void stop();
  // Stops, empties the table and starts again on `multicast_iface`.
  void restart(const std::string& multicast_iface);
  void listen_to_universe(int universe);

  // What the next start joins (default: 1..512, and more on demand). While reception runs the
  // plan applies at once: the groups it no longer wants are left and those it wants are joined,
  // on the same sockets, without a restart. With Mode::Discovery the discovery group is joined,
  // then, at every timeout check, each universe that discovery announces, and each one it stops
  // announcing is left (analysis::DISCOVERY_TIMEOUT after its last announcement).
  void set_join_plan(JoinPlan plan);
  JoinPlan join_plan() const;
  // The IP families the next start joins its groups in (IPv4 alone unless told); the programs
  // pass what --ip asked for.
  void set_ip_families(IpFamilies families) { ip_families_ = families; }
  IpFamilies ip_families() const { return ip_families_; }
  // The groups the socket set of the current start holds.
  std::set<std::string> joined_groups() const;

  enum class Timing { Clock, Datagrams };
  // Before `start`.
  void set_timing(Timing timing) { timing_ = timing; }
  bool running() const { return _running.load(); }
  const std::string& multicast_iface() const { return _multicast_iface; }

  // Counters of the E1.31 layer of the current start, or zeros.
  struct ReceptionCounters {
    std::uint64_t datagrams = 0;
    std::uint64_t data_packets = 0;
    std::uint64_t invalid = 0;
    std::uint64_t queue_drops = 0;    // late or beyond the queue bound, dropped unprocessed
    std::uint64_t kernel_drops = 0;   // dropped by the system for want of buffer space
    std::uint64_t refused_joins = 0;  // memberships the socket set could not get
  };
  ReceptionCounters reception_counters() const;
  // The E1.31 layer's counters of the latest start or replay, kept after it stopped.
  E131Counters e131_counters() const;
  // Drops seen outside the socket set (a passive capture's), added to the set's own for the
  // stream store's finding.
  void add_kernel_drops(std::uint64_t drops) { extra_drops_.fetch_add(drops); }

  // Makes the socket set of each start from the bind address and the interface address; the
  // default opens the sACN port. Tests use other ports or make start fail.
  using SocketFactory = std::function<std::shared_ptr<MulticastReceiverSocket>(
      const std::string& bind_address, const std::string& multicast_iface)>;
  void set_socket_factory(SocketFactory factory) { socket_factory_ = std::move(factory); }

  // Interval of the timeout chain; tests shorten it.
  void set_check_interval(double seconds) { check_interval_ = seconds; }

  // Clamped to 2.0 ... 10.0 seconds; the next timeout check uses it.
  void set_timeout(double seconds);
  double timeout_seconds() const { return _timeout_seconds.load(); }

  // Files one data packet of `universe` (packet path, processing thread), after the stream
  // store had it: its sender, receive time and the store's sequence verdict travel with it.
  void _on_packet(int universe, const E131Packet& packet);
  // Files one data packet as the live path does, without a socket: the stream store first, then
  // the table. For tests, benchmarks and tools; the sender is `packet.info`'s, and a receive
  // time of 0 takes the table's clock. `sender` (dotted IPv4), when given, sets the sender.
  void ingest(E131Packet packet, std::string_view sender = {});
  // Marks silent sources as timed out and refreshes every rate.
  void _check_timeouts();
  // Takes the sources that have been silent for the loss timeout out of control, as the stream
  // store has them (run between the checks).
  void refresh_lost();
  // Removes every timed-out record (no signal).
  void purge_timeout_entries();

  std::optional<UniverseData> get_universe(int universe) const;
  std::vector<UniverseData> get_all_universes() const;
  // The records that changed since `revision` (0: all of them), in table order; `revision` is
  // moved on to the table's current one. A caller that keeps its own copy of every record
  // fetches only what moved. The rate the timeout check recomputes and the last-seen time of a
  // repeated packet do not count as changes.
  std::vector<UniverseData> get_universes_changed_since(std::uint64_t& revision) const;
  // The same for the records of one universe.
  std::vector<UniverseData> get_sources_changed_since(int universe, std::uint64_t& revision) const;
  std::vector<UniverseData> get_sources_for_universe(int universe) const;
  std::vector<int> get_active_universe_numbers() const;
  // How many records the table holds.
  std::size_t entry_count() const;

  // Packets discarded by the sequence rule (late or repeated) since construction.
  std::uint64_t late_packets_discarded() const { return late_discarded_.load(); }

  // Called with every new-source, timeout and recover event, on the thread that caused it (the
  // processing thread, or the thread of the timeout check), with the table's lock held: it must
  // not block or query the table from another thread. Set it before reception starts.
  using EventListener = std::function<void(const SourceTableEvent&)>;
  void set_event_listener(EventListener listener) { event_listener_ = std::move(listener); }

  // The stream analysis fed by every start of this receiver (kept across stops; emptied by
  // `restart`); queries on it may come from any thread.
  const std::shared_ptr<analysis::StreamAnalysis>& analysis() const { return analysis_; }
  // Tells the service the CIDs this program transmits under: their streams are shown as ours
  // and are never a finding against the network. Any thread.
  void set_own_cids(std::vector<Cid> cids);
  std::vector<Cid> own_cids() const;

  // Coalesced notifications: while on, `universe_updated(u)` is emitted only when no earlier
  // notification of u is still waiting for `acknowledge_update(u)`. A consumer that reads the
  // table in its slot sees the latest state all the same, with one queued call per universe per
  // turn of its event loop instead of one per packet. Off by default.
  void set_coalesce_updates(bool on) { coalesce_.store(on); }
  // Called by the consumer as the first thing in its slot, before it reads the table.
  void acknowledge_update(int universe);

  // Most records the table files (default 20,000). When it is full, a new key takes the place of
  // the record that has been timed out the longest; when no record is timed out, its packets are
  // counted and not filed. Either way a line once a minute says how many. Known keys go on as
  // before, and purging timed-out records makes room too.
  static constexpr std::size_t DEFAULT_MAX_ENTRIES = analysis::MAX_STREAMS;
  void set_max_entries(std::size_t entries);
  std::size_t max_entries() const;
  // Packets of new keys refused because the table was full, since construction.
  std::uint64_t refused_sources() const { return refused_sources_.load(); }
  // Timed-out records let go of to file new keys in a full table, since construction.
  std::uint64_t replaced_entries() const { return replaced_total_.load(); }
  // The keys of the records let go of that way since the last call, oldest first, for the one
  // consumer that mirrors the table. Up to `max_entries` of them wait; nothing when more were
  // let go of since the last call, and the consumer then compares its keys with the table's.
  std::optional<std::vector<SourceKey>> take_replaced_keys();

  // Every datagram of the following starts and replays passes through `tap` (the flight
  // recorder, a recording) before the E1.31 layer; a replay begins and ends with the recorder
  // emptied. Set it before `start`.
  void set_capture_tap(std::shared_ptr<CaptureTap> tap);
  const std::shared_ptr<CaptureTap>& capture_tap() const { return capture_tap_; }
  // The same for any other tap (the probe's recording).
  void set_tap(std::shared_ptr<DatagramTap> tap) { tap_ = std::move(tap); }

  // Called after every timeout check with its time, on the thread that ran it.
  using CheckHook = std::function<void(double now)>;
  void set_check_hook(CheckHook hook) { check_hook_ = std::move(hook); }

  // With `Timing::Datagrams`: the listener live datagrams go through (the tap, then the clock
  // and checks, then the E1.31 layer), for a caller that feeds them itself; without a start it
  // feeds an E1.31 layer with no sockets. Live datagrams go to it on the processing thread only.
  std::shared_ptr<DatagramListener> live_feed();
  // A datagram that reached the host by another way (a passive capture), queued behind the
  // sockets' own; false when reception is not running.
  bool inject(std::span<const std::uint8_t> data, const DatagramInfo& info);
  // With `Timing::Datagrams`, after `stop`: runs what fell due up to `now` and one last check
  // at `now`, on the caller's thread.
  void final_check(double now);

  // Replay: recorded datagrams feed the table and the analysis instead of the sockets, and
  // their timestamps are the clock. `begin_replay` (GUI thread) stops reception and returns
  // `replay_feed()`. `replay_feed` (any thread, in replay only) empties the table and the
  // analysis and returns a fresh listener to feed from one thread: each datagram's receive time
  // moves the clock, `on_periodic(t)` moves it without one, and the checks a live receiver would
  // run fall due in that time. `end_replay` (GUI thread) empties everything and leaves replay;
  // `start` resumes live reception.
  std::shared_ptr<DatagramListener> begin_replay();
  std::shared_ptr<DatagramListener> replay_feed();
  void end_replay();
  bool replaying() const;

 Q_SIGNALS:
  void universe_updated(int universe);
  // A one-line notice about the network for the operator (an interface lost or back, another
  // program on the port). Emitted on the GUI thread or the interface watch thread.
  void network_notice(const QString& text);

 private:
  struct Entry {
    explicit Entry(UniverseData record) : data(std::move(record)) {}
    UniverseData data;
    std::uint64_t revision = 0;  // the table's revision when `data` last changed
    std::uint64_t packets = 0;   // accepted level packets
    bool announced = true;       // its "[NEW_SRC]" line was written
    std::uint64_t followed = 0;  // accepted level packets of its current CID
    IpAddress sender;            // the sender's address of its last packet
    // `data.pps` is set when the record is next read, as of this time: a packet makes it due,
    // and nobody reads most packets' rates.
    double rate_time = 0.0;
    bool rate_due = false;
  };

  // A key made of views, to find an entry without copying the strings of the packet path.
  struct KeyView {
    int universe = 0;
    std::string_view source_ip;
    std::string_view source_name;
    Cid instance{};
  };
  // Not noexcept on purpose: the standard library then keeps each node's hash, and a lookup
  // compares hashes before it touches a key's strings.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& key) const;
    std::size_t operator()(const SourceKey& key) const {
      return (*this)(KeyView{key.universe, key.source_ip, key.source_name, key.instance});
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView view(const KeyView& key) { return key; }
    static KeyView view(const SourceKey& key) {
      return {key.universe, key.source_ip, key.source_name, key.instance};
    }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      const KeyView x = view(a);
      const KeyView y = view(b);
      return x.universe == y.universe && x.source_ip == y.source_ip &&
             x.source_name == y.source_name && x.instance == y.instance;
    }
  };
  template <typename Value>
  using KeyMap = std::unordered_map<SourceKey, Value, KeyHash, KeyEqual>;

  // Keeps callbacks of late threads away from a destroyed receiver.
  struct Gate;
  // The table's time: the given clock live, the recording's time in replay.
  struct TimeSource;
  class ReplayFeed;
  // One start or replay: its E1.31 layer over its socket set, and the feed in front of it.
  struct Session;

  // Sets the in-control and conflict flags of the entries of `universe` from the stream store's
  // merge; under `_lock`.
  void _recompute_priority_flags(int universe) const;
  // A data packet changed what the merge of `universe` may say: its flags are set again before
  // anyone next reads an entry, not once per packet. Under `_lock`.
  void mark_flags_stale(int universe);
  // Sets the flags of every universe marked stale; every reader of entries calls it first.
  // Under `_lock`.
  void settle_flags() const;
  // The entry of `key`, or nullptr; under `_lock`.
  Entry* find_entry(const KeyView& key) const;
  void touch(Entry& entry) const { entry.revision = ++revision_; }
  // Packets per second of the entry's stream at `now`, as the stream store counts them.
  double rate_of(const Entry& entry, double now) const;
  // The entry's record, its rate brought up to date first; under `_lock`.
  const UniverseData& settled(Entry& entry) const;
  void notify(int universe);
  void refuse_new_key(double now);
  // Lets go of the record timed out the longest, or else of the oldest that had one packet and
  // nothing for a second, to file a new key; false when there is none.
  bool make_room(double now);
  // The "[NEW_SRC]" line of a source of `universe` with `sources` sources in all.
  static void log_new_source(int universe, std::string_view source_ip, const E131Packet& packet,
                             std::size_t sources);
  // Removes the entry of `key` to file a new one, and records it for the list.
  void let_go(SourceKey key, double now);
  void report_full(double now);
  void _ensure_universe_registered(int universe);
  // Opens a session over `socket` and makes it the current one.
  std::shared_ptr<Session> open_session(std::shared_ptr<MulticastReceiverSocket> socket,
                                        bool replay);
  // Tells the stream store what the start joined.
  void note_joined(const MulticastReceiverSocket& socket);
  // Brings the socket set's groups in line with the plan (and, following discovery, with what
  // discovery announces at `now`); any thread.
  void apply_plan(double now);
  // What every check ends with, whoever ran it.
  void after_check(double now);
  void clear_table();
  void _schedule_timeout_check();
  // Warns once when other sockets share the port: unicast may go to them instead.
  void report_port_sharing(std::uint16_t port, const std::vector<net::PortUser>& users);
  std::shared_ptr<E131Receiver> current_receiver() const;

  std::string _bind_address;
  std::string _multicast_iface;
  std::atomic<double> _timeout_seconds;
  std::shared_ptr<TimeSource> time_source_;
  Clock clock_;
  double check_interval_ = 1.0;
  SocketFactory socket_factory_;
  EventListener event_listener_;

  // `_receiver` and `_custom_socket` are set on the GUI thread and read by the
  // packet path; `service_mutex_` makes each read and write whole.
  mutable std::mutex service_mutex_;
  std::shared_ptr<E131Receiver> _receiver;
  std::shared_ptr<MulticastReceiverSocket> _custom_socket;
  std::shared_ptr<Session> session_;       // the latest, kept after a stop
  std::shared_ptr<DatagramListener> fed_;  // Timing::Datagrams: the current live feed
  std::atomic<bool> _running{false};
  std::atomic<bool> coalesce_{false};
  // One flag per 16-bit universe number: a notification is queued and not yet acknowledged.
  std::unique_ptr<std::atomic<bool>[]> pending_ = std::make_unique<std::atomic<bool>[]>(65536);
  std::unique_ptr<PeriodicTask> _timeout_timer;
  std::vector<std::unique_ptr<InterfaceGuard>> interface_guards_;  // one per interface followed
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<analysis::StreamAnalysis> analysis_;
  std::shared_ptr<CaptureTap> capture_tap_;
  std::shared_ptr<DatagramTap> tap_;
  CheckHook check_hook_;
  Timing timing_ = Timing::Clock;
  // The plan, for any thread; `apply_mutex_` lets one reconciliation run at a time.
  mutable std::mutex plan_mutex_;
  JoinPlan join_plan_;
  std::atomic<bool> on_demand_{true};
  std::atomic<IpFamilies> ip_families_{IpFamilies::v4};
  std::atomic<bool> follow_discovery_{false};
  std::mutex apply_mutex_;
  std::atomic<std::uint64_t> extra_drops_{0};

  mutable std::recursive_mutex _lock;
  // Table order: `_order` holds every entry in insertion order, `_by_universe` the entries of
  // each universe in the same order, `_universes` finds an entry by key.
  KeyMap<std::unique_ptr<Entry>> _universes;
  std::vector<Entry*> _order;
  std::unordered_map<int, std::vector<Entry*>> _by_universe;
  std::set<int> _registered_universes;
  std::atomic<std::uint64_t> late_discarded_{0};

  // Guarded by `_lock`.
  std::size_t max_entries_ = DEFAULT_MAX_ENTRIES;
  // Counts the changes of records; settling the flags on a read may count one more.
  mutable std::uint64_t revision_ = 0;
  // Universes whose flags wait for `settle_flags`, once each.
  mutable std::vector<int> stale_flags_;
  mutable std::vector<bool> stale_mark_ = std::vector<bool>(65536, false);
  LineLimiter log_limiter_;
  double last_full_report_ = -1e300;
  std::uint64_t refused_since_report_ = 0;
  std::atomic<std::uint64_t> refused_sources_{0};
  // Timed-out keys, longest silent first, read again from the table when it runs out after
  // the timeout check found new ones.
  std::deque<SourceKey> replaceable_;
  bool replaceable_stale_ = true;
  // Keys in the order their entries were made, for letting go of one-packet entries at the cap;
  // entries gone or grown since are skipped when met.
  std::deque<std::pair<double, SourceKey>> newcomers_;
  std::deque<SourceKey> replaced_keys_;  // not yet taken
  bool replaced_overflow_ = false;       // some were dropped before they were taken
  std::uint64_t replaced_since_report_ = 0;
  std::atomic<std::uint64_t> replaced_total_{0};
  std::uint64_t join_failures_ = 0;
  double last_join_report_ = -1e300;
};

}  // namespace tessara
