/*
 * Keeps a table of sACN sources, one entry per universe, sender, name and, for rivals, CID, fed
 * from live sockets, a replay or parsed packets. Datagrams pass an optional tap and, when timed by
 * their own receive times, a ReplayFeed, then reach the E1.31 layer. The stream store judges
 * sequence and merge there, and _on_packet() files the result. Flags and rates are worked out
 * lazily, when a reader or a check asks. _lock guards the table, service_mutex_ the session
 * pointers, and the Gate lets callbacks reach the receiver while it lives. Signals go out after
 * _lock is released.
 */
#include "monitor/sacn_receiver.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include "base/logger.h"
#include "base/periodic_task.h"
#include "base/text_format.h"
#include "base/thread_name.h"
#include "monitor/capture_tap.h"
#include "monitor/capture_timeline.h"
#include "monitor/e131_receiver.h"
#include "monitor/interface_guard.h"
#include "monitor/stream_analysis.h"
#include "net/datagram_listener.h"
#include "net/platform_net.h"
#include "net/port_users.h"
#include "net/sacn_socket.h"

namespace tessara {
namespace {

constexpr const char* LOOPBACK_LABEL = "WSL/external";

double clamp_timeout(double seconds, double low, double high) {
  return std::clamp(seconds, low, high);
}

// First 8 CID bytes as 16 hex digits, for log lines.
std::string short_cid(const Cid& cid) {
  return fmt::format("{:02x}", fmt::join(cid.begin(), cid.begin() + 8, ""));
}

}  // namespace

namespace {

// A sender shown under the loop-back label: no address, 127.0.0.1 or ::1.
bool is_loopback_sender(const IpAddress& address) {
  if (address.is_unspecified()) {
    return true;
  }
  if (!address.is_v6()) {
    return address.v4_host_order() == 0x7f000001u;
  }
  static constexpr std::array<std::uint8_t, 16> V6_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes() == V6_LOOPBACK;
}

// Returns a view into the argument's own string or the static label, so the result must not
// outlive the address passed in. Text that does not parse as an address, a host name for instance,
// is passed through as it stands; a missing address gives an empty view.
std::string_view resolved_source_ip(const std::optional<SourceAddress>& address) {
  if (!address) {
    return {};
  }
  const std::string& text = address->address;
  if (const std::optional<IpAddress> parsed = IpAddress::parse(text);
      parsed && is_loopback_sender(*parsed)) {
    return LOOPBACK_LABEL;
  }
  return text;
}

// The sender of a datagram as text: "a.b.c.d" without the heap, an IPv6 address whole, or
// nothing when the datagram came without an address.
class SenderText {
 public:
  explicit SenderText(const DatagramInfo& info) {
    if (info.source_ip.is_unspecified() && !info.source_ip.is_v6() && info.source_port == 0) {
      return;
    }
    if (info.source_ip.is_v6()) {
      v6_ = info.source_ip.to_string();
      size_ = v6_.size();
      return;
    }
    const std::uint32_t address = info.source_ip.v4_host_order();
    char* out = buffer_.data();
    for (int shift = 24; shift >= 0; shift -= 8) {
      const unsigned octet = (address >> shift) & 0xffu;
      if (octet >= 100) {
        *out++ = static_cast<char>('0' + octet / 100);
      }
      if (octet >= 10) {
        *out++ = static_cast<char>('0' + octet / 10 % 10);
      }
      *out++ = static_cast<char>('0' + octet % 10);
      if (shift > 0) {
        *out++ = '.';
      }
    }
    size_ = static_cast<std::size_t>(out - buffer_.data());
  }
  // The view points into this object's own buffer or string, so the SenderText has to stay alive,
  // unmoved, for as long as a key made from it is in use.
  std::optional<std::string_view> text() const {
    if (size_ == 0) {
      return std::nullopt;
    }
    if (!v6_.empty()) {
      return std::string_view(v6_);
    }
    return std::string_view(buffer_.data(), size_);
  }

 private:
  std::array<char, 16> buffer_{};
  std::string v6_;
  std::size_t size_ = 0;
};

std::string_view resolved_sender(const DatagramInfo& info, const SenderText& text) {
  const std::optional<std::string_view> address = text.text();
  if (!address) {
    return {};
  }
  if (is_loopback_sender(info.source_ip)) {
    return LOOPBACK_LABEL;
  }
  return *address;
}

// The universes of the groups "239.255.H.L" among `groups`.
std::set<int> joined_universes(const std::set<std::string>& groups) {
  std::set<int> universes;
  for (const std::string& group : groups) {
    unsigned a = 0, b = 0, high = 0, low = 0;
    if (std::sscanf(group.c_str(), "%u.%u.%u.%u", &a, &b, &high, &low) == 4 && a == 239 &&
        b == 255) {
      universes.insert(static_cast<int>(high * 256 + low));
    }
  }
  return universes;
}

}  // namespace

std::string _resolve_source_ip(const std::optional<SourceAddress>& address) {
  return std::string(resolved_source_ip(address));
}

// Works on a KeyView of string views, so a packet can be looked up without building strings. An
// all-zero instance is left out of the hash, which spares the usual case, a first source under its
// address and name, the extra mixing; twins differ by their CID.
std::size_t SACNReceiver::KeyHash::operator()(const KeyView& key) const {
  std::size_t h = std::hash<int>{}(key.universe);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string_view>{}(key.source_ip));
  mix(std::hash<std::string_view>{}(key.source_name));
  if (key.instance != Cid{}) {
    mix(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.instance.data()), key.instance.size())));
  }
  return h;
}

// Callbacks and feeds hold this by shared_ptr instead of holding the receiver, so one that fires
// late finds a null target and does nothing. The mutex is held for the length of the work and is
// not recursive: work run through pass() must not call pass() again on the same thread.
struct SACNReceiver::Gate {
  std::mutex mutex;
  SACNReceiver* target = nullptr;

  // Runs `work` on the receiver unless it is gone; the destructor waits for a run in progress.
  template <typename Work>
  void pass(Work&& work) {
    std::lock_guard guard(mutex);
    if (target != nullptr) {
      work(*target);
    }
  }
};

// The one clock shared by the table and the stream store, switched by mode. In Fed mode the two
// readings can differ: with the last datagram at 100.0 and the clock at 100.4, the table files at
// 100.0 while store queries read 100.4, so silence still shows to a query when nothing arrives.
struct SACNReceiver::TimeSource {
  enum class Mode {
    Live,    // the given clock
    Fed,     // live datagrams' receive times for the table, the later of them and the clock for
             // queries
    Replay,  // a recording's times
  };
  explicit TimeSource(Clock clock) : live(std::move(clock)) {}
  // What the stream store's queries read.
  double now() const {
    switch (mode.load(std::memory_order_acquire)) {
      case Mode::Live:
        return live();
      case Mode::Fed:
        return std::max(fed_now.load(std::memory_order_relaxed), live());
      case Mode::Replay:
        break;
    }
    return fed_now.load(std::memory_order_relaxed);
  }
  // What the table files packets and runs its checks at.
  double table_now() const {
    return mode.load(std::memory_order_acquire) == Mode::Live
               ? live()
               : fed_now.load(std::memory_order_relaxed);
  }
  // Only ever forward: a capture's timestamps may step back a little.
  void move_to(double t) {
    // After 12.5, a datagram stamped 12.4 leaves the time at 12.5, so ages worked out from it do
    // not turn negative. Going back for a new recording therefore takes a direct store to fed_now,
    // as replay_feed() does.
    if (t > fed_now.load(std::memory_order_relaxed)) {
      fed_now.store(t, std::memory_order_relaxed);
    }
  }
  const Clock live;
  std::atomic<Mode> mode{Mode::Live};
  std::atomic<double> fed_now{0.0};
};

// Feeds a replay, or live reception timed by its datagrams: each datagram moves the table's
// clock to its receive time after the ticks and timeout checks that fell due before it, as a
// live run would have had them.
class SACNReceiver::ReplayFeed : public DatagramListener {
 public:
  ReplayFeed(std::shared_ptr<Gate> gate, std::shared_ptr<TimeSource> time,
             std::shared_ptr<DatagramListener> handler, double tick_interval)
      : gate_(std::move(gate)),
        time_(std::move(time)),
        handler_(std::move(handler)),
        timeline_(tick_interval) {}

  void on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info) override {
    advance(info.receive_time);
    // Comes after advance(): checks that fell due earlier have to run at their own times. With a
    // check due at 7.5 and a datagram at 10.0, moving first would pin the clock at 10.0, and the
    // check would count 2.5 s of silence too many.
    time_->move_to(info.receive_time);
    handler_->on_datagram(data, info);
  }
  void on_periodic(double now) override {
    advance(now);
    time_->move_to(now);
  }
  // What fell due up to `t`, then one more check at `t`; nothing when `t` is not later than the
  // time already reached.
  void finish(double t) {
    // Also keeps a repeated call from running a second check at the same instant.
    if (t <= time_->fed_now.load(std::memory_order_relaxed)) {
      return;
    }
    advance(t);
    check(t);
  }

 private:
  void advance(double t) {
    // The first callback is the tick, which lets lost sources leave the merge; the second is the
    // full check with timeouts. They match the short and the full turns of the timer in
    // _schedule_timeout_check().
    timeline_.advance(
        t,
        [this](double at) {
          time_->move_to(at);
          handler_->on_periodic(at);
          gate_->pass([](SACNReceiver& rx) { rx.refresh_lost(); });
        },
        [this](double at) { check(at); });
  }
  void check(double at) {
    time_->move_to(at);
    handler_->on_periodic(at);
    gate_->pass([at](SACNReceiver& rx) {
      rx._check_timeouts();
      rx.after_check(at);
    });
  }

  std::shared_ptr<Gate> gate_;
  std::shared_ptr<TimeSource> time_;
  std::shared_ptr<DatagramListener> handler_;
  CaptureTimeline timeline_;
};

// clock_ and the stream store's clock both capture time_source_, so it must be initialised before
// them, and that order is set by the declaration of the members, not by this list. The table reads
// table_now(), the store reads now().
SACNReceiver::SACNReceiver(std::string bind_address, std::string multicast_iface,
                           double timeout_seconds, QObject* parent, Clock clock)
    : QObject(parent),
      _bind_address(std::move(bind_address)),
      _multicast_iface(std::move(multicast_iface)),
      _timeout_seconds(clamp_timeout(timeout_seconds, TIMEOUT_MIN, TIMEOUT_MAX)),
      time_source_(std::make_shared<TimeSource>(std::move(clock))),
      clock_([time = time_source_] { return time->table_now(); }),
      gate_(std::make_shared<Gate>()),
      analysis_(std::make_shared<analysis::StreamAnalysis>(
          analysis::AnalysisConfig{}, [time = time_source_] { return time->now(); })) {
  gate_->target = this;
}

SACNReceiver::~SACNReceiver() {
  // stop() runs before the gate is taken: it waits for threads that may be inside pass() or
  // waiting to enter it, and holding the gate here would block both sides. Clearing the target
  // afterwards turns later callbacks into no-ops.
  stop();
  std::lock_guard guard(gate_->mutex);
  gate_->target = nullptr;
}

// One generation of socket set, E1.31 layer and feed. stop() lets go of the socket and receiver
// members but leaves session_ in place, so the counters of the last run can still be read until
// the next session replaces it.
struct SACNReceiver::Session {
  std::shared_ptr<MulticastReceiverSocket> socket;
  std::shared_ptr<E131Receiver> receiver;
  std::shared_ptr<ReplayFeed> feed;  // replays and Timing::Datagrams
};

// Builds a new session and installs it without starting anything; start(), live_feed() and
// replay_feed() go on from here. With clock timing and no replay the time mode is left as it is,
// so a replay has to be closed by end_replay() before such a start.
std::shared_ptr<SACNReceiver::Session> SACNReceiver::open_session(
    std::shared_ptr<MulticastReceiverSocket> socket, bool replay) {
  auto session = std::make_shared<Session>();
  session->socket = std::move(socket);
  session->receiver = std::make_shared<E131Receiver>(session->socket, _bind_address);
  session->receiver->set_analysis(analysis_);
  // A universe gets its table callback when the E1.31 layer first reports it, so universes need
  // not be known beforehand. The lambda holds the gate, not the receiver, and so does not extend
  // the receiver's life or depend on it.
  session->receiver->set_availability_listener([gate = gate_](int universe, UniverseChange change) {
    if (change == UniverseChange::Available) {
      gate->pass([universe](SACNReceiver& rx) { rx._ensure_universe_registered(universe); });
    }
  });
  if (replay || timing_ == Timing::Datagrams) {
    time_source_->mode.store(replay ? TimeSource::Mode::Replay : TimeSource::Mode::Fed,
                             std::memory_order_release);
    session->feed =
        std::make_shared<ReplayFeed>(gate_, time_source_, session->receiver->datagram_handler(),
                                     analysis_->config().check_interval);
  }
  {
    // A new E1.31 layer has no callbacks yet: each universe registers again when it shows up.
    std::lock_guard guard(_lock);
    _registered_universes.clear();
  }
  std::lock_guard guard(service_mutex_);
  _custom_socket = session->socket;
  _receiver = session->receiver;
  session_ = session;
  // A listener of the previous session would feed an E1.31 layer that is no longer current;
  // live_feed() must not hand it out again.
  fed_.reset();
  return session;
}

void SACNReceiver::start() {
  start(nullptr);
}

// The order matters: the listener, address families and start universes are given to the socket
// before the receiver starts, as its first datagrams may arrive at once. `meanwhile`, when given,
// runs on the calling thread while the socket opens on another. An exception from either side
// reaches the caller after the opener has been joined.
void SACNReceiver::start(const std::function<void()>& meanwhile) {
  auto socket = socket_factory_ ? socket_factory_(_bind_address, _multicast_iface)
                                : std::make_shared<MulticastReceiverSocket>(
                                      _bind_address, SACN_PORT, _multicast_iface);
  const std::shared_ptr<Session> session = open_session(socket, false);
  std::shared_ptr<DatagramListener> listener =
      session->feed ? std::shared_ptr<DatagramListener>(session->feed)
                    : session->receiver->datagram_handler();
  if (tap_) {
    listener = tap_in_front(tap_, std::move(listener), socket->bind_port());
  }
  // Stored after the tap was put in front, so that live_feed() returns the same chain the socket
  // uses and what a caller feeds passes the tap too.
  if (timing_ == Timing::Datagrams) {
    std::lock_guard guard(service_mutex_);
    fed_ = listener;
  }
  socket->set_listener(listener);
  socket->set_ip_families(ip_families_.load());
  const JoinPlan plan = join_plan();
  socket->set_start_universes(
      plan.mode == JoinPlan::Mode::Default ? std::nullopt : std::optional(plan.start_universes()));
  const std::uint16_t port = socket->bind_port();
  std::vector<net::PortUser> port_users;
  if (meanwhile) {
    std::exception_ptr failure;
    // Who else holds the port is looked up here too: reading every process' descriptors is
    // better done beside the widgets than after them.
    std::thread opener([&failure, &port_users, port, receiver = session->receiver] {
      // The thread writes to locals of this function by reference, so both ways out below join it
      // first. An exception leaving a thread's function would end the process, hence it is carried
      // over in `failure`.
      set_current_thread_name("sacn-start");
      try {
        receiver->start();
        port_users = net::other_port_users(port);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    try {
      meanwhile();
    } catch (...) {
      // The join has to come first: destroying a std::thread that is still joinable terminates the
      // process, and stop() needs the receiver's start to be over. If the opener failed as well,
      // the exception of `meanwhile` is the one passed on.
      opener.join();
      stop();
      throw;
    }
    opener.join();
    // Thrown before _running is set, so the receiver does not count as running; the session stays
    // installed until stop() or the next session.
    if (failure) {
      std::rethrow_exception(failure);
    }
  } else {
    session->receiver->start();
    port_users = net::other_port_users(port);
  }
  // From here on inject() delivers and apply_plan() acts; both turn away while this is false.
  _running = true;
  note_joined(*socket);
  report_port_sharing(port, port_users);
  // Each interface of the set is followed by itself: one that goes and comes back is joined
  // again alone.
  for (const std::string& iface : socket->interfaces()) {
    if (InterfaceGuard::can_follow(iface)) {
      interface_guards_.push_back(
          std::make_unique<InterfaceGuard>(socket, iface, [gate = gate_](const std::string& text) {
            gate->pass(
                [&](SACNReceiver& rx) { Q_EMIT rx.network_notice(QString::fromStdString(text)); });
          }));
    }
  }
  // With datagram timing the ReplayFeed runs the ticks and checks from receive times, so a timer
  // beside it would check twice.
  if (timing_ == Timing::Clock) {
    _schedule_timeout_check();
  }
}

void SACNReceiver::set_join_plan(JoinPlan plan) {
  {
    // The two flags copy parts of the plan so that the packet path and the checks can read them
    // without this mutex. The block ends before apply_plan(), which takes plan_mutex_ again
    // through join_plan().
    std::lock_guard guard(plan_mutex_);
    join_plan_ = std::move(plan);
    on_demand_ = join_plan_.joins_on_demand();
    follow_discovery_ = join_plan_.follows_discovery();
  }
  if (_running.load() && !replaying()) {
    apply_plan(clock_());
  }
}

JoinPlan SACNReceiver::join_plan() const {
  std::lock_guard guard(plan_mutex_);
  return join_plan_;
}

// Brings the joined groups in line with the plan: leaves what is joined but not wanted, then joins
// what is wanted but missing. It runs when the plan is set and, when discovery is followed, after
// a full check, so announced universes come and go with their announcements.
void SACNReceiver::apply_plan(double now) {
  const std::shared_ptr<E131Receiver> receiver = current_receiver();
  if (!receiver || !_running.load()) {
    return;
  }
  // Callers may be the thread setting a plan and the one running checks. The plan is read after
  // this lock is taken, so whoever comes second works with the plan and the memberships as they
  // are then.
  std::lock_guard applying(apply_mutex_);
  const JoinPlan plan = join_plan();
  const std::set<int> joined = joined_universes(receiver->socket()->joined_groups());
  std::set<int> wanted;
  const std::vector<int> start = plan.start_universes();
  wanted.insert(start.begin(), start.end());
  if (plan.follows_discovery()) {
    for (const int universe : analysis_->announced_universes(now)) {
      wanted.insert(universe);
    }
  }
  for (const int universe : joined) {
    // On demand, the universes that showed up above the start range stay joined.
    const bool kept =
        plan.joins_on_demand() && universe > PRELOAD_UNIVERSES && universe != DISCOVERY_UNIVERSE;
    if (!wanted.contains(universe) && !kept) {
      receiver->leave_universe(universe);
      if (universe != DISCOVERY_UNIVERSE) {
        analysis_->note_left(universe);
      }
    }
  }
  std::vector<int> fresh;
  for (const int universe : wanted) {
    if (joined.contains(universe)) {
      continue;
    }
    // One refused join must not keep the remaining universes from being tried. The failed one
    // stays out of `fresh`, so the store is not told about it, and a later call tries it again if
    // its group is still not joined.
    try {
      receiver->join_universe(universe);
      if (universe != DISCOVERY_UNIVERSE) {
        fresh.push_back(universe);  // the store follows data universes only
      }
    } catch (const std::exception& e) {
      logger::get().error("[ERROR] join_multicast(U{}) failed: {}", universe, e.what());
    }
  }
  // One event for each run of universes, as at start.
  for (auto it = fresh.begin(); it != fresh.end();) {
    const int first = *it;
    int last = first;
    while (++it != fresh.end() && *it == last + 1) {
      last = *it;
    }
    analysis_->note_joined_range(first, last);
  }
}

// In the default mode the range from 1 to PRELOAD_UNIVERSES is reported without asking the socket.
// Otherwise its joined groups are read back, and the discovery universe is taken out because the
// store follows data universes.
void SACNReceiver::note_joined(const MulticastReceiverSocket& socket) {
  if (join_plan().mode == JoinPlan::Mode::Default) {
    analysis_->note_joined_range(1, PRELOAD_UNIVERSES);
    return;
  }
  // Tell the stream store what is joined, a run of universes at a time.
  std::set<int> joined = joined_universes(socket.joined_groups());
  joined.erase(DISCOVERY_UNIVERSE);
  for (auto it = joined.begin(); it != joined.end();) {
    const int first = *it;
    int last = first;
    while (++it != joined.end() && *it == last + 1) {
      last = *it;
    }
    analysis_->note_joined_range(first, last);
  }
}

// The same tap is kept twice: capture_tap_ gives access to its history, tap_ is what live
// reception puts in front of the listener. Both are read when a listener chain is built, so a
// change shows at the next start(), live_feed() or replay, not in a running session.
void SACNReceiver::set_capture_tap(std::shared_ptr<CaptureTap> tap) {
  capture_tap_ = tap;
  tap_ = std::move(tap);
}

// For a caller that receives datagrams by itself. A chain already in place is returned as it is;
// otherwise one is built on a socket set that is not started, and later calls return that same
// chain until stop() or a new session drops it.
std::shared_ptr<DatagramListener> SACNReceiver::live_feed() {
  {
    std::lock_guard guard(service_mutex_);
    if (fed_) {
      return fed_;
    }
  }
  // An idle socket set: the caller feeds the E1.31 layer itself.
  const std::shared_ptr<Session> session = open_session(
      std::make_shared<MulticastReceiverSocket>(_bind_address, SACN_PORT, "0.0.0.0"), false);
  std::shared_ptr<DatagramListener> listener =
      session->feed ? std::shared_ptr<DatagramListener>(session->feed)
                    : session->receiver->datagram_handler();
  if (tap_) {
    listener = tap_in_front(tap_, std::move(listener), SACN_PORT);
  }
  // Set after open_session(), which resets fed_ and takes this mutex itself; that is also why the
  // first lock above is released before the session is opened.
  std::lock_guard guard(service_mutex_);
  fed_ = listener;
  return listener;
}

// False when there is no socket, when reception is not running, or when the socket does not take
// the datagram. The pointer is copied under the mutex and used outside it, since delivery can lead
// back to current_receiver(), which locks the same mutex.
bool SACNReceiver::inject(std::span<const std::uint8_t> data, const DatagramInfo& info) {
  std::shared_ptr<MulticastReceiverSocket> socket;
  {
    std::lock_guard guard(service_mutex_);
    socket = _custom_socket;
  }
  return socket && _running.load() && socket->deliver(data, info);
}

// Closes a feed at time `now`, so that sources that fell silent before the end of a recording are
// judged too. With clock timing there is no feed and nothing happens.
void SACNReceiver::final_check(double now) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(service_mutex_);
    session = session_;
  }
  if (session && session->feed) {
    session->feed->finish(now);
  }
}

// Runs after a full check, on the timer's thread or, for a feed, on the feeding thread with the
// gate held. In the second case a check hook that destroyed the receiver would wait for itself,
// because the destructor takes the gate.
void SACNReceiver::after_check(double now) {
  // The system's drops are only visible on the sockets; the stream store turns them into a
  // finding.
  analysis_->set_kernel_drops(reception_counters().kernel_drops + extra_drops_.load());
  if (follow_discovery_.load() && !replaying()) {
    apply_plan(now);
  }
  if (check_hook_) {
    check_hook_(now);
  }
}

std::set<std::string> SACNReceiver::joined_groups() const {
  std::lock_guard guard(service_mutex_);
  return _custom_socket ? _custom_socket->joined_groups() : std::set<std::string>{};
}

// Reads the session rather than _receiver, so the counts stay available after stop();
// reception_counters() returns zeros by then.
E131Counters SACNReceiver::e131_counters() const {
  std::lock_guard guard(service_mutex_);
  return session_ ? session_->receiver->counters() : E131Counters{};
}

void SACNReceiver::report_port_sharing(std::uint16_t port,
                                       const std::vector<net::PortUser>& users) {
  const auto text = net::port_sharing_text(port, users);
  if (!text) {
    return;
  }
  logger::get().warn("[PORT_SHARED] {}", text->warning);
  Q_EMIT network_notice(QString::fromStdString(text->notice));
}

void SACNReceiver::_schedule_timeout_check() {
  if (!_running) {
    return;
  }
  _check_timeouts();
  // Four turns a check: in between, sources that went silent for the loss timeout leave the
  // merge within a quarter of the check interval, as the stream store sees it.
  constexpr int TURNS = 4;
  // If the check interval is 2 s, the task fires every 0.5 s: refresh_lost() at 0.5, 1.0 and 1.5,
  // then the full check at 2.0, where the count starts over.
  _timeout_timer = std::make_unique<PeriodicTask>("sacn-timeout", check_interval_ / TURNS,
                                                  [this, turn = 0]() mutable {
                                                    if (!_running) {
                                                      return;
                                                    }
                                                    if (++turn < TURNS) {
                                                      refresh_lost();
                                                      return;
                                                    }
                                                    turn = 0;
                                                    _check_timeouts();
                                                    after_check(clock_());
                                                  });
}

// _running falls first, so that a timer turn still to come returns at once and inject() refuses.
// The table and the stream store keep their contents; restart() and the replay methods clear them.
// A second call finds nothing left to stop.
void SACNReceiver::stop() {
  _running = false;
  // Before the socket set goes: the guard rejoins its groups.
  interface_guards_.clear();
  if (_timeout_timer) {
    _timeout_timer->stop();
    _timeout_timer.reset();
  }
  std::shared_ptr<E131Receiver> receiver;
  {
    std::lock_guard guard(service_mutex_);
    receiver = std::exchange(_receiver, nullptr);
  }
  // Stopped outside service_mutex_: the receiver's threads may be in a callback that needs that
  // mutex, and waiting for them while holding it would not end.
  if (receiver) {
    receiver->stop();
  }
  std::lock_guard guard(service_mutex_);
  _custom_socket.reset();
  fed_.reset();
}

void SACNReceiver::restart(const std::string& multicast_iface) {
  stop();
  _multicast_iface = multicast_iface;
  clear_table();
  analysis_->clear();
  start();
}

// _order and _by_universe hold plain pointers to entries that _universes owns, so the three are
// emptied together under the lock. Universes still on the stale list do no harm:
// _recompute_priority_flags() returns when it finds no entries. The revision counter is not reset,
// so revisions held by readers keep their meaning.
void SACNReceiver::clear_table() {
  std::lock_guard guard(_lock);
  _order.clear();
  _by_universe.clear();
  _universes.clear();
  _registered_universes.clear();
  replaceable_.clear();
  newcomers_.clear();
  replaceable_stale_ = true;
}

std::shared_ptr<DatagramListener> SACNReceiver::begin_replay() {
  stop();
  return replay_feed();
}

std::shared_ptr<DatagramListener> SACNReceiver::replay_feed() {
  clear_table();
  analysis_->clear();
  // A direct store, since move_to() goes only forward: after a recording that ended at 5000.0, one
  // starting at 1000.0 would otherwise be filed at 5000.0 throughout.
  time_source_->fed_now.store(0.0);
  // An idle socket set: it opens nothing, and joins on it are skipped in replay.
  std::shared_ptr<DatagramListener> feed =
      open_session(std::make_shared<MulticastReceiverSocket>(_bind_address, SACN_PORT, "0.0.0.0"),
                   true)
          ->feed;
  // The history holds the capture from its start, as it would hold live reception.
  if (capture_tap_) {
    capture_tap_->history().clear();
    feed = tap_in_front(capture_tap_, std::move(feed), SACN_PORT);
  }
  return feed;
}

void SACNReceiver::end_replay() {
  stop();
  // stop() leaves the time mode alone, so the table would go on reading the recording's last time
  // without this.
  time_source_->mode.store(TimeSource::Mode::Live, std::memory_order_release);
  clear_table();
  analysis_->clear();
  if (capture_tap_) {
    capture_tap_->history().clear();
  }
}

bool SACNReceiver::replaying() const {
  return time_source_->mode.load(std::memory_order_acquire) == TimeSource::Mode::Replay;
}

void SACNReceiver::listen_to_universe(int universe) {
  _ensure_universe_registered(universe);
}

void SACNReceiver::_ensure_universe_registered(int universe) {
  {
    // The insert is both test and mark, so two threads announcing the same universe register it
    // once. The mark is set before the receiver is looked up: without a receiver the universe
    // stays marked until open_session() or clear_table() empties the set. The lock is released
    // before the receiver is called.
    std::lock_guard guard(_lock);
    if (!_registered_universes.insert(universe).second) {
      return;
    }
  }
  const std::shared_ptr<E131Receiver> receiver = current_receiver();
  if (!receiver) {
    return;
  }
  receiver->register_universe_callback(universe, [gate = gate_, universe](const E131Packet& p) {
    gate->pass([&](SACNReceiver& rx) { rx._on_packet(universe, p); });
  });
  // On-demand joins concern universes above the preloaded range. In a replay the socket set is
  // idle, so there is nothing to join.
  if (universe > PRELOAD_UNIVERSES && !replaying() && on_demand_.load()) {
    try {
      receiver->join_universe(universe);
      analysis_->note_joined(universe);
    } catch (const std::exception& e) {
      // A flood of universes can meet the membership limit thousands of times: one line a
      // minute, with the count.
      std::lock_guard guard(_lock);
      ++join_failures_;
      const double now = clock_();
      if (now - last_join_report_ >= 60.0) {
        logger::get().error("[ERROR] join_multicast(U{}) failed: {} ({} failed joins so far)",
                            universe, e.what(), join_failures_);
        last_join_report_ = now;
      }
    }
  }
}

// Returns a shared pointer, so the receiver stays alive for the caller even if stop() drops the
// member meanwhile.
std::shared_ptr<E131Receiver> SACNReceiver::current_receiver() const {
  std::lock_guard guard(service_mutex_);
  return _receiver;
}

SACNReceiver::ReceptionCounters SACNReceiver::reception_counters() const {
  std::shared_ptr<E131Receiver> receiver;
  std::shared_ptr<MulticastReceiverSocket> socket;
  {
    std::lock_guard guard(service_mutex_);
    receiver = _receiver;
    socket = _custom_socket;
  }
  if (!receiver) {
    return {};
  }
  const E131Counters c = receiver->counters();
  ReceptionCounters counters{c.datagrams, c.data_packets, c.invalid};
  if (socket) {
    counters.queue_drops = socket->queue_drops();
    counters.kernel_drops = socket->kernel_drops();
    counters.refused_joins = socket->refused_joins();
  }
  return counters;
}

// Stored atomically and read at the start of the next timeout check; entries are not judged again
// before that.
void SACNReceiver::set_timeout(double seconds) {
  _timeout_seconds.store(clamp_timeout(seconds, TIMEOUT_MIN, TIMEOUT_MAX));
}

// Files a packet that did not come through the sockets. A sender that does not parse becomes the
// unspecified address, yet with a port set, so it shows under the loop-back label; an empty sender
// leaves the packet's own address untouched. A receive time of 0.0 counts as not given and becomes
// the table's time.
void SACNReceiver::ingest(E131Packet packet, std::string_view sender) {
  if (!sender.empty()) {
    packet.info.source_ip = IpAddress::parse(sender).value_or(IpAddress());
    packet.info.source_port = SACN_PORT;
  }
  if (packet.info.receive_time == 0.0) {
    packet.info.receive_time = clock_();
  }
  e131::DataPacket data;
  data.cid = packet.cid;
  data.source_name = packet.source_name;
  data.priority = static_cast<std::uint8_t>(packet.priority);
  data.sequence = static_cast<std::uint8_t>(packet.sequence);
  data.options =
      static_cast<std::uint8_t>((packet.preview ? e131::OPTION_PREVIEW : 0) |
                                (packet.terminated ? e131::OPTION_STREAM_TERMINATED : 0));
  data.universe = static_cast<std::uint16_t>(packet.universe);
  data.slots = packet.dmx;
  // The store goes first because its answer, kept in `accepted`, decides whether _on_packet()
  // files the levels or just notes that the source was seen.
  packet.accepted = analysis_->on_parsed(e131::ParseResult(data), packet.info);
  _on_packet(packet.universe, packet);
}

// Finds the packet's entry, sorts out late and terminating packets, then updates or creates the
// entry. It expects the stream store to have seen the packet already, as the rates and the winners
// come from there. Flags are marked stale here and settled by the next reader, which spares a
// merge per packet.
void SACNReceiver::_on_packet(int universe, const E131Packet& packet) {
  const double now = clock_();
  const SenderText sender(packet.info);
  // The key borrows its text from `sender` and `packet`, so it must not leave this call; keys that
  // are kept are made from entry->data.key(). It starts with a zero instance, the first source
  // under this address and name.
  KeyView key{universe, resolved_sender(packet.info, sender), packet.source_name, {}};
  {
    std::unique_lock guard(_lock);
    Entry* entry = find_entry(key);
    if (entry == nullptr || entry->data.cid != packet.cid) {
      // Another CID under this address and name: a second source sending at the same time has
      // an entry of its own (kept when the first one's went); a source that restarted under a
      // new CID is followed.
      KeyView twin = key;
      twin.instance = packet.cid;
      // Say entry A exists and CID B arrives under the same address and name. If B has an entry
      // already, that is used, even when A is gone. If A was seen within the loss timeout, B gets
      // an entry with its CID as instance. If A is silent, timed out or ended, B takes over A's
      // entry, and its CID is replaced below.
      if (Entry* found = find_entry(twin); found != nullptr) {
        entry = found;
        key = twin;
      } else if (entry != nullptr && !entry->data.is_timeout && !entry->data.is_ended &&
                 now - entry->data.last_seen < analysis::STREAM_LOSS_TIMEOUT) {
        entry = nullptr;
        key = twin;
      }
    }
    if (!packet.accepted) {
      // The stream's sequence rule set it aside (late or repeated): it was seen, nothing more.
      if (entry != nullptr) {
        // Puts off the timeout without touching the entry, so readers that go by revision are not
        // handed it for this. A late packet from an unknown source creates no entry.
        entry->data.last_seen = now;
      }
      late_discarded_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (packet.terminated) {
      // The source said it stops: it leaves the merge at once, and its entry says so.
      if (entry == nullptr || entry->data.is_ended) {
        return;
      }
      entry->data.is_ended = true;
      entry->data.last_seen = now;
      touch(*entry);
      _recompute_priority_flags(universe);
      guard.unlock();
      notify(universe);
      return;
    }
    if (entry == nullptr) {
      // Has to come before a reference into _by_universe is taken below: make_room() may erase
      // entries and even a universe's whole list. When nothing can give way, the packet is counted
      // as refused and leaves no entry.
      if (_universes.size() >= max_entries_ && !make_room(now)) {
        refuse_new_key(now);
        return;
      }
    }

    // A packet with 24 slots sets 24 levels; the other 488 are set to 0 in both branches below, so
    // levels of an earlier, longer packet do not linger.
    const std::size_t filled = std::min(packet.dmx.size(), DmxLevels{}.size());
    // Who wins the universe's merge changes with a record's priority, preview, timeout or end,
    // and with its levels when others send the same universe.
    bool flags_change = true;
    if (entry != nullptr) {
      UniverseData& record = entry->data;
      if (record.is_timeout || record.is_ended) {
        if (log_limiter_.admit(logger::get(), spdlog::level::info, "RECOVER", now)) {
          logger::get().info("[RECOVER] U{} src={} cid={}", universe, record.source_ip,
                             short_cid(packet.cid));
        }
        if (event_listener_) {
          SourceTableEvent event;
          event.kind = SourceTableEvent::Kind::Recover;
          event.time = now;
          event.universe = universe;
          event.source_ip = record.source_ip;
          event.sender = packet.info.source_ip;
          event.source_name = record.source_name;
          event.cid = record.cid;
          event.priority = packet.priority;
          event_listener_(event);
        }
      } else {
        flags_change = record.priority != packet.priority || record.is_preview != packet.preview;
        if (!flags_change) {
          const auto siblings = _by_universe.find(universe);
          const bool shared = siblings != _by_universe.end() && siblings->second.size() > 1;
          // For a lone source new levels cannot change who wins, so the merge is spared. With
          // siblings, both parts count: if the record holds 80 at slot 300 and the new packet has
          // 100 slots equal to the old ones, the first comparison sees no change, but the second
          // finds the level that now falls to 0.
          flags_change =
              shared &&
              (!std::equal(packet.dmx.begin(),
                           packet.dmx.begin() + static_cast<std::ptrdiff_t>(filled),
                           record.dmx_values.begin()) ||
               std::any_of(record.dmx_values.begin() + static_cast<std::ptrdiff_t>(filled),
                           record.dmx_values.end(), [](std::uint8_t v) { return v != 0; }));
        }
      }
      record.priority = packet.priority;
      if (record.cid != packet.cid) {
        // A source that restarted under a new CID is followed.
        record.cid = packet.cid;
        // rate_of() hands this count to the store together with the CID, so it has to start over
        // when the entry follows another stream.
        entry->followed = 0;
      }
      record.is_ended = false;
      std::copy_n(packet.dmx.begin(), filled, record.dmx_values.begin());
      std::fill(record.dmx_values.begin() + static_cast<std::ptrdiff_t>(filled),
                record.dmx_values.end(), 0);
      record.last_seen = now;
      record.is_timeout = false;
      record.is_preview = packet.preview;
    } else {
      std::vector<Entry*>& siblings = _by_universe[universe];
      const bool announced = log_limiter_.admit(logger::get(), spdlog::level::info, "NEW_SRC", now);
      if (announced) {
        log_new_source(universe, key.source_ip, packet, siblings.size() + 1);
      }
      // The listener runs with _lock held: slow work in it holds up packets and readers alike. The
      // source count adds 1 because the new entry is not in the list yet.
      if (event_listener_) {
        SourceTableEvent event;
        event.kind = SourceTableEvent::Kind::NewSource;
        event.time = now;
        event.universe = universe;
        event.source_ip = key.source_ip;
        event.sender = packet.info.source_ip;
        event.source_name = packet.source_name;
        event.cid = packet.cid;
        event.priority = packet.priority;
        event.sources = static_cast<int>(siblings.size() + 1);
        event_listener_(event);
      }
      DmxLevels levels{};
      std::copy_n(packet.dmx.begin(), filled, levels.begin());
      // The entry lives in its own allocation, so the plain pointers in _order and _by_universe
      // stay valid when the map grows. It starts with rate 0 and no flags; settled() and
      // settle_flags() fill these in when the entry is read.
      auto owned = std::make_unique<Entry>(
          UniverseData(universe, packet.priority, packet.cid, std::string(key.source_ip),
                       packet.source_name, levels, 0.0, now, false, false, false));
      entry = owned.get();
      entry->announced = announced;
      entry->data.is_preview = packet.preview;
      // Must be set before key() is called below: a twin filed without it would carry the key of
      // the first source.
      entry->data.instance = key.instance;
      // Bounds the list of newcomers at the table's limit, or 1 when the limit is 0. An entry
      // whose place here is dropped stays in the table; it can then make room only by timing out.
      if (newcomers_.size() >= std::max<std::size_t>(max_entries_, 1)) {
        newcomers_.pop_front();
      }
      newcomers_.emplace_back(now, entry->data.key());
      siblings.push_back(entry);
      _order.push_back(entry);
      _universes.emplace(entry->data.key(), std::move(owned));
    }

    // The stream store has the packet's arrival already; the packet itself always counts.
    entry->sender = packet.info.source_ip;
    ++entry->followed;
    // Remembers the moment to measure at and leaves the measuring to settled(), so a fast stream
    // costs no rate query per packet. The later of the two times is taken so that the packet just
    // received lies within the measured span.
    entry->rate_time = std::max(now, packet.info.receive_time);
    entry->rate_due = true;
    ++entry->packets;
    if (!entry->announced && entry->packets == 2) {
      // Its line was lost in a storm of new sources (a flood of universes, most likely); a
      // source that keeps sending is named all the same, from a budget of its own.
      entry->announced = true;
      if (log_limiter_.admit(logger::get(), spdlog::level::info, "NEW_SRC sending", now)) {
        const auto siblings = _by_universe.find(universe);
        log_new_source(universe, entry->data.source_ip, packet,
                       siblings != _by_universe.end() ? siblings->second.size() : 1);
      }
    }
    touch(*entry);

    if (flags_change) {
      mark_flags_stale(universe);
    }
  }
  // Sent after the lock is released: a slot connected directly may read the table in reply, and
  // the getters take _lock.
  notify(universe);
}

double SACNReceiver::rate_of(const Entry& entry, double now) const {
  return analysis_->recent_level_packets(entry.data.cid, entry.data.universe, now, entry.followed);
}

// Works out a rate put off by _on_packet(), once, with _lock held. The floor of 1.0 keeps a source
// that has just sent from showing 0; the timeout check sets the rate without this floor, so a
// silent source does fall to 0.
const UniverseData& SACNReceiver::settled(Entry& entry) const {
  if (entry.rate_due) {
    entry.rate_due = false;
    entry.data.pps = std::max(1.0, rate_of(entry, entry.rate_time));
  }
  return entry.data;
}

void SACNReceiver::log_new_source(int universe, std::string_view source_ip,
                                  const E131Packet& packet, std::size_t sources) {
  logger::get().info("[NEW_SRC] U{} src={} name={} priority={} cid={} (total sources for U{}: {})",
                     universe, source_ip, text::quote_name(packet.source_name), packet.priority,
                     short_cid(packet.cid), universe, sources);
}

// Up to 16 siblings are compared one by one, which needs no hashing; beyond that the map is asked.
// Both ways must agree, so code that adds or removes entries has to keep _by_universe and
// _universes in step. The caller holds _lock.
SACNReceiver::Entry* SACNReceiver::find_entry(const KeyView& key) const {
  constexpr std::size_t SCANNED = 16;
  const auto siblings = _by_universe.find(key.universe);
  if (siblings == _by_universe.end()) {
    return nullptr;
  }
  if (siblings->second.size() <= SCANNED) {
    for (Entry* entry : siblings->second) {
      if (entry->data.source_ip == key.source_ip && entry->data.source_name == key.source_name &&
          entry->data.instance == key.instance) {
        return entry;
      }
    }
    return nullptr;
  }
  const auto found = _universes.find(key);
  return found != _universes.end() ? found->second.get() : nullptr;
}

// With coalescing on, three changes of universe 5 before acknowledge_update(5) give one signal:
// the first exchange finds false and emits, the next two find true and return. Numbers outside 0
// to 65535 have no mark and are signalled each time.
void SACNReceiver::notify(int universe) {
  if (coalesce_.load(std::memory_order_relaxed) && universe >= 0 && universe < 65536 &&
      pending_[universe].exchange(true)) {
    return;  // the consumer has not read the last one yet; it will see this change too
  }
  Q_EMIT universe_updated(universe);
}

// To be called before reading the table, not after: a change between the read and the reset would
// find the mark still set, send no signal and go unseen until the next one.
void SACNReceiver::acknowledge_update(int universe) {
  if (universe >= 0 && universe < 65536) {
    pending_[universe].store(false);
  }
}

void SACNReceiver::refuse_new_key(double now) {
  ++refused_since_report_;
  refused_sources_.fetch_add(1);
  if (now - last_full_report_ >= 60.0) {
    report_full(now);
  }
}

// Frees one place for a new source, with _lock held: first the timed-out entry silent for longest,
// then the oldest entry that sent a single packet. The list of timed-out entries is rebuilt only
// when it is empty and marked stale, so a flood of new sources does not scan the table per packet.
bool SACNReceiver::make_room(double now) {
  if (replaceable_.empty() && replaceable_stale_) {
    std::vector<const Entry*> silent;
    for (const Entry* entry : _order) {
      if (entry->data.is_timeout) {
        silent.push_back(entry);
      }
    }
    std::stable_sort(silent.begin(), silent.end(), [](const Entry* a, const Entry* b) {
      return a->data.last_seen < b->data.last_seen;
    });
    for (const Entry* entry : silent) {
      // Keys are kept instead of pointers, because an entry may be purged before its turn comes;
      // the lookup below then simply misses.
      replaceable_.push_back(entry->data.key());
    }
    replaceable_stale_ = false;
  }
  while (!replaceable_.empty()) {
    SourceKey key = std::move(replaceable_.front());
    replaceable_.pop_front();
    const auto found = _universes.find(key);
    if (found == _universes.end() || !found->second->data.is_timeout) {
      continue;  // purged, or back since
    }
    let_go(std::move(key), now);
    return true;
  }
  // Then an entry that had one packet and nothing since: a flood's, most likely. A source that
  // keeps sending has more than one by then, and is never let go of for a newcomer.
  while (!newcomers_.empty() && newcomers_.front().first <= now - analysis::ONE_PACKET_GRACE) {
    SourceKey key = std::move(newcomers_.front().second);
    newcomers_.pop_front();
    const auto found = _universes.find(key);
    if (found == _universes.end() || found->second->packets > 1) {
      continue;
    }
    let_go(std::move(key), now);
    return true;
  }
  return false;
}

// The key must be in the table; the lookup is used unchecked, and both callers have just found it.
// The plain pointers go from _order and _by_universe before the erase from _universes destroys the
// entry they point to.
void SACNReceiver::let_go(SourceKey key, double now) {
  const auto found = _universes.find(key);
  Entry* const gone = found->second.get();
  const int universe = key.universe;
  std::erase(_order, gone);
  if (const auto siblings = _by_universe.find(key.universe); siblings != _by_universe.end()) {
    std::erase(siblings->second, gone);
    if (siblings->second.empty()) {
      _by_universe.erase(siblings);
    }
  }
  _universes.erase(found);
  // Its siblings' flags are settled when next read, as after a packet: in a flood a newcomer
  // takes an entry's place with every packet, and settling here would run a universe's merge
  // for each.
  mark_flags_stale(universe);
  // When nobody collects the keys the list is dropped instead of growing without bound, and the
  // overflow mark makes the next take_replaced_keys() return nothing, meaning that its reader has
  // to compare with the whole table.
  if (replaced_keys_.size() >= std::max<std::size_t>(max_entries_, 1)) {
    replaced_keys_.clear();
    replaced_overflow_ = true;
  }
  replaced_keys_.push_back(std::move(key));
  replaced_total_.fetch_add(1);
  ++replaced_since_report_;
  if (now - last_full_report_ >= 60.0) {
    report_full(now);
  }
}

// Taking the keys empties the list, so it serves one reader. After an overflow the keys gathered
// since are thrown away too, as a partial list would pass for a complete one.
std::optional<std::vector<SourceKey>> SACNReceiver::take_replaced_keys() {
  std::lock_guard guard(_lock);
  std::vector<SourceKey> keys(std::make_move_iterator(replaced_keys_.begin()),
                              std::make_move_iterator(replaced_keys_.end()));
  replaced_keys_.clear();
  if (std::exchange(replaced_overflow_, false)) {
    return std::nullopt;
  }
  return keys;
}

void SACNReceiver::report_full(double now) {
  if (replaced_since_report_ > 0) {
    logger::get().warn(
        "[FULL] source table holds its limit of {} entries: {} timed-out entries made room for "
        "new sources and {} packets of new sources were not filed since the last report ({} and "
        "{} in all)",
        max_entries_, group_thousands(replaced_since_report_),
        group_thousands(refused_since_report_), group_thousands(replaced_total_.load()),
        group_thousands(refused_sources_.load()));
  } else {
    logger::get().warn(
        "[FULL] source table holds its limit of {} entries: {} packets of new sources "
        "not filed since the last report ({} in all)",
        max_entries_, group_thousands(refused_since_report_),
        group_thousands(refused_sources_.load()));
  }
  // The counts since the last report start over; the totals in replaced_total_ and
  // refused_sources_ keep running.
  refused_since_report_ = 0;
  replaced_since_report_ = 0;
  last_full_report_ = now;
}

// Lowering the limit removes nothing. With 500 entries and a new limit of 100, each newcomer takes
// the place of one that can go, so the table stays at 500 until a purge or a clear.
void SACNReceiver::set_max_entries(std::size_t entries) {
  std::lock_guard guard(_lock);
  max_entries_ = entries;
}

std::size_t SACNReceiver::max_entries() const {
  std::lock_guard guard(_lock);
  return max_entries_;
}

// The mark keeps a universe from being listed twice: a thousand packets on universe 7 between two
// reads leave one entry and cost one merge.
void SACNReceiver::mark_flags_stale(int universe) {
  const auto index = static_cast<std::size_t>(universe & 0xffff);
  if (!stale_mark_[index]) {
    stale_mark_[index] = true;
    stale_flags_.push_back(universe);
  }
}

// Getters that return flags call this first, with _lock held. It is const because it completes
// values put off earlier; it may still touch entries and so move the revision.
void SACNReceiver::settle_flags() const {
  for (const int universe : stale_flags_) {
    stale_mark_[static_cast<std::size_t>(universe & 0xffff)] = false;
    _recompute_priority_flags(universe);
  }
  stale_flags_.clear();
}

void SACNReceiver::_recompute_priority_flags(int universe) const {
  const auto found = _by_universe.find(universe);
  if (found == _by_universe.end()) {
    return;
  }
  // The stream store decides who wins, address by address; an entry follows its stream. A
  // timed-out or ended entry wins nothing, whatever its stream still says.
  // Sorted by CID and looked up, as a universe may have thousands of sources.
  std::vector<std::pair<Cid, analysis::Winning>> winning = analysis_->winning(universe);
  std::sort(winning.begin(), winning.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (Entry* entry : found->second) {
    UniverseData& r = entry->data;
    analysis::Winning w = analysis::Winning::None;
    if (!r.is_timeout && !r.is_ended) {
      // lower_bound gives the first CID not less than the wanted one, which may belong to another
      // stream, hence the comparison below. A source the store does not list as winning keeps
      // None.
      const auto at = std::lower_bound(
          winning.begin(), winning.end(), r.cid,
          [](const std::pair<Cid, analysis::Winning>& a, const Cid& cid) { return a.first < cid; });
      if (at != winning.end() && at->first == r.cid) {
        w = at->second;
      }
    }
    const bool active = analysis::wins(w);
    const bool in_conflict = w == analysis::Winning::Conflict;
    // Touched only on a real change: otherwise readers by revision would be handed entries that
    // are the same, and refresh_lost() could not tell from the revision whether a merge turned out
    // differently.
    if (active != r.is_active || in_conflict != r.is_conflict) {
      r.is_active = active;
      r.is_conflict = in_conflict;
      touch(*entry);
    }
  }
}

void SACNReceiver::refresh_lost() {
  std::set<int> changed;
  {
    std::lock_guard guard(_lock);
    const double now = clock_();
    // Settled first so that is_active is current and revisions moved by pending changes are not
    // taken for the effect of a loss below.
    settle_flags();
    for (const Entry* entry : _order) {
      const UniverseData& r = entry->data;
      if (r.is_active && now - r.last_seen >= analysis::STREAM_LOSS_TIMEOUT) {
        changed.insert(r.universe);
      }
    }
    // Keeps just the universes whose flags really changed. An entry silent past the loss timeout
    // that the store still lets win leaves the revision as it was, and its universe sends no
    // signal.
    for (auto it = changed.begin(); it != changed.end();) {
      const auto before = revision_;
      _recompute_priority_flags(*it);
      it = revision_ != before ? std::next(it) : changed.erase(it);
    }
  }
  for (const int universe : changed) {
    notify(universe);
  }
}

// The full check: settles timeouts in both directions, refreshes the rates and then the flags.
// Signals follow after the lock is released, one per changed universe.
void SACNReceiver::_check_timeouts() {
  const double now = clock_();
  std::set<int> changed;
  {
    std::lock_guard guard(_lock);
    const double timeout = _timeout_seconds.load();
    spdlog::logger& log = logger::get();
    log_limiter_.flush(log, now);
    if ((refused_since_report_ > 0 || replaced_since_report_ > 0) &&
        now - last_full_report_ >= 60.0) {
      report_full(now);
    }
    for (Entry* entry : _order) {
      UniverseData& r = entry->data;
      const double elapsed = now - r.last_seen;
      // The limit itself counts as timed out: with a timeout of 10 s and a last packet at 100.0, a
      // check at 109.9 keeps the source and one at 110.0 times it out. An entry last touched by a
      // late packet comes back here, as its flag is worked out afresh.
      const bool timed_out = elapsed >= timeout;
      const bool was_timed_out = r.is_timeout;
      r.is_timeout = timed_out;
      r.pps = rate_of(*entry, now);
      entry->rate_due = false;
      // A new rate alone does not touch the entry, so readers by revision do not see it as a
      // change.
      if (timed_out != was_timed_out) {
        touch(*entry);
      }
      if (log_limiter_.admit(log, spdlog::level::debug, "PACKET", now)) {
        log.debug("[PACKET] U{} src={} pps={:.1f} last_seen={:.2f}s ago", r.universe, r.source_ip,
                  r.pps, elapsed);
      }
      if (timed_out != was_timed_out) {
        changed.insert(r.universe);
        if (timed_out) {
          replaceable_stale_ = true;
          if (log_limiter_.admit(log, spdlog::level::warn, "TIMEOUT", now)) {
            log.warn("[TIMEOUT] U{} src={} last_seen={:.2f}s ago threshold={}s", r.universe,
                     r.source_ip, elapsed, text::shortest_real(timeout));
          }
          if (event_listener_) {
            SourceTableEvent event;
            event.kind = SourceTableEvent::Kind::Timeout;
            event.time = now;
            event.universe = r.universe;
            event.source_ip = r.source_ip;
            event.sender = entry->sender;
            event.source_name = r.source_name;
            event.cid = r.cid;
            event.priority = r.priority;
            event.elapsed = elapsed;
            event.threshold = timeout;
            event_listener_(event);
          }
        }
      }
    }
    // Done after the loop, once per universe, so that several sources timing out together are
    // judged together and cost one merge.
    for (const int universe : changed) {
      _recompute_priority_flags(universe);
    }
  }
  for (const int universe : changed) {
    notify(universe);
  }
}

// Removes timed-out entries; ended ones stay until they time out as well. Keys are copied out
// first because the lists of pointers are cleaned before _universes destroys the entries, and the
// predicate reads through those pointers.
void SACNReceiver::purge_timeout_entries() {
  // The analysis lets go of the streams that ended too, so that a purge gives the memory back.
  analysis_->forget_ended(clock_());
  std::lock_guard guard(_lock);
  const auto timed_out = [](const Entry* e) { return e->data.is_timeout; };
  std::vector<SourceKey> doomed;
  for (const Entry* entry : _order) {
    if (timed_out(entry)) {
      doomed.push_back(entry->data.key());
    }
  }
  if (doomed.empty()) {
    return;
  }
  // The list names entries about to go; it is marked stale so that make_room() builds a new one
  // when it next needs it.
  replaceable_ = {};
  replaceable_stale_ = true;
  std::erase_if(_order, timed_out);
  for (auto it = _by_universe.begin(); it != _by_universe.end();) {
    std::erase_if(it->second, timed_out);
    it = it->second.empty() ? _by_universe.erase(it) : std::next(it);
  }
  for (const SourceKey& key : doomed) {
    _universes.erase(key);
  }
  // The newcomers kept for the cap go with their entries, copied afresh so that the memory of a
  // purged flood goes back.
  std::deque<std::pair<double, SourceKey>> kept;
  for (auto& newcomer : newcomers_) {
    if (_universes.count(newcomer.second) > 0) {
      kept.push_back(std::move(newcomer));
    }
  }
  newcomers_.swap(kept);
}

// Picks one entry to stand for the universe: the highest priority among those not timed out, with
// live data before preview, otherwise the timed-out one seen last. On equal priority the one filed
// first stays: of 100, 120 and 120 the first 120 is returned.
std::optional<UniverseData> SACNReceiver::get_universe(int universe) const {
  std::lock_guard guard(_lock);
  settle_flags();
  const auto found = _by_universe.find(universe);
  if (found == _by_universe.end() || found->second.empty()) {
    return std::nullopt;
  }
  Entry* best_live = nullptr;
  Entry* best_preview = nullptr;
  Entry* latest = nullptr;
  for (Entry* entry : found->second) {
    const UniverseData& r = entry->data;
    if (!r.is_timeout) {
      Entry*& best = r.is_preview ? best_preview : best_live;
      if (best == nullptr || r.priority > best->data.priority) {
        best = entry;
      }
    } else if (latest == nullptr || r.last_seen > latest->data.last_seen) {
      latest = entry;
    }
  }
  if (best_live != nullptr) {
    return settled(*best_live);
  }
  // One of the two pointers is set here: the list is not empty, and an entry that set neither
  // best_live nor best_preview went into `latest`.
  return settled(best_preview != nullptr ? *best_preview : *latest);
}

std::vector<UniverseData> SACNReceiver::get_all_universes() const {
  std::lock_guard guard(_lock);
  settle_flags();
  std::vector<UniverseData> copies;
  copies.reserve(_order.size());
  for (Entry* entry : _order) {
    copies.push_back(settled(*entry));
  }
  return copies;
}

// Gives the records changed after the caller's revision and moves that revision on. Both happen
// under one lock, so no change falls between two calls. Entries that left the table do not show up
// here; those let go to make room are told by take_replaced_keys(). settle_flags() comes first
// because it may touch entries itself.
std::vector<UniverseData> SACNReceiver::get_universes_changed_since(std::uint64_t& revision) const {
  std::lock_guard guard(_lock);
  settle_flags();
  // Counted first, so that the records are copied once, and the lock held no longer than that.
  const auto changed =
      static_cast<std::size_t>(std::count_if(_order.begin(), _order.end(), [&](const Entry* entry) {
        return entry->revision > revision;
      }));
  std::vector<UniverseData> copies;
  copies.reserve(changed);
  for (Entry* entry : _order) {
    if (entry->revision > revision) {
      copies.push_back(settled(*entry));
    }
  }
  revision = revision_;
  return copies;
}

// The revision is that of the whole table, so a caller needs one per universe it follows. If
// universe 1 changed at revision 41 and universe 2 at 42, reading universe 2 sets 42, and reading
// universe 1 with that same variable would miss 41.
std::vector<UniverseData> SACNReceiver::get_sources_changed_since(int universe,
                                                                  std::uint64_t& revision) const {
  std::lock_guard guard(_lock);
  settle_flags();
  std::vector<UniverseData> copies;
  if (const auto found = _by_universe.find(universe); found != _by_universe.end()) {
    for (Entry* entry : found->second) {
      if (entry->revision > revision) {
        copies.push_back(settled(*entry));
      }
    }
  }
  revision = revision_;
  return copies;
}

std::vector<UniverseData> SACNReceiver::get_sources_for_universe(int universe) const {
  std::lock_guard guard(_lock);
  settle_flags();
  std::vector<UniverseData> copies;
  const auto found = _by_universe.find(universe);
  if (found != _by_universe.end()) {
    copies.reserve(found->second.size());
    for (Entry* entry : found->second) {
      copies.push_back(settled(*entry));
    }
  }
  return copies;
}

std::size_t SACNReceiver::entry_count() const {
  std::lock_guard guard(_lock);
  return _universes.size();
}

// Lists the universes that have an entry, timed-out and ended ones included, in ascending order; a
// universe disappears once its last entry is purged or let go.
std::vector<int> SACNReceiver::get_active_universe_numbers() const {
  std::lock_guard guard(_lock);
  std::vector<int> numbers;
  numbers.reserve(_by_universe.size());
  for (const auto& [universe, records] : _by_universe) {
    if (!records.empty()) {
      numbers.push_back(universe);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

void SACNReceiver::set_own_cids(std::vector<Cid> cids) {
  analysis_->set_own_cids(std::move(cids));
}

std::vector<Cid> SACNReceiver::own_cids() const {
  return analysis_->own_cids();
}

}  // namespace tessara
