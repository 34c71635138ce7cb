#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "e131/e131_packet.h"
#include "e131/types.h"

// Sending sACN: the timing and packets of one source (TransmitEngine, no sockets, no threads,
// no clock of its own) and the thread and sockets that put them on the wire (Transmitter). The
// window's Transmit and tessara-send both send through these.
namespace tessara::net {

// Changing levels go at most this often per universe (E1.31's limit for DMX-sourced data).
inline constexpr double MAX_TRANSMIT_RATE = 44.0;
// Unchanged levels are sent this many times at the rate, then once per keep-alive interval.
inline constexpr int UNCHANGED_REPEATS = 3;
inline constexpr double KEEPALIVE_MIN = 0.8;
inline constexpr double KEEPALIVE_MAX = 1.0;
inline constexpr double KEEPALIVE_DEFAULT = 0.9;
// Stream-terminated packets a source sends per universe when it stops.
inline constexpr int TERMINATION_PACKETS = 3;
// Most universes one source sends (each holds its levels, priorities and what it last sent).
inline constexpr std::size_t MAX_TRANSMIT_UNIVERSES = 4096;
// Pattern frames of one fade up or one fade down.
inline constexpr std::uint64_t FADE_FRAMES = 88;

// What the levels of every universe of a source do, frame by frame.
enum class TransmitPattern : std::uint8_t {
  Steady,  // the levels as set, unchanged until they are set again
  Ramp,    // slot i at (i + frame) mod 256
  Chase,   // one slot at the level, moving on by one each frame, the rest at 0
  Fade,    // every slot from 0 up to the level and back down, FADE_FRAMES each way
};

// The levels of a moving pattern at `frame`, into `out` (its size is the slot count).
void pattern_levels(TransmitPattern pattern, std::uint8_t level, std::uint64_t frame,
                    std::span<std::uint8_t> out);

// Who a source is and how it sends.
struct TransmitSource {
  std::string name = "Tessara";
  Cid cid{};
  int priority = 100;  // 0-200
  bool preview = false;
  std::vector<int> universes{1};
  int sync_universe = 0;  // 0: no synchronization
  double rate = MAX_TRANSMIT_RATE;
  double keepalive = KEEPALIVE_DEFAULT;
  int slot_count = 512;
  // Sequence numbers start here and move on by `sequence_step` (a test tool's knobs; 0 repeats).
  int sequence_start = 0;
  int sequence_step = 1;
  // The address this source's packets come from; empty: the interface address.
  std::string bind_address;
  // Level packets per universe, then the universe stops (0: no end).
  std::uint64_t packet_limit = 0;
  // Whether the end sends the stream-terminated packets. Only a loopback test that plays a
  // source that fails turns it off.
  bool terminate = true;
};

// One datagram to send: to the group of `universe`.
struct OutgoingDatagram {
  int universe = 0;
  std::vector<std::uint8_t> bytes;
};

// The packets of one source and when they fall due. Per universe: levels that change go out
// every 1/rate s; levels that stay the same go out UNCHANGED_REPEATS times at that rate, then
// once per keep-alive interval. Sequence numbers count per universe (0xDD and 0x00 packets
// alike); with per-address priority on, a 0xDD packet goes just before each level packet. With
// a sync universe, the data packets name it, and a sync packet follows every run that sent data.
// Universes are spread evenly over a frame unless they are synchronized.
// Not thread-safe: the Transmitter guards it.
class TransmitEngine {
 public:
  // Throws std::invalid_argument for settings out of range (a rate above MAX_TRANSMIT_RATE is
  // accepted only with `allow_fast`, for load tests that never leave the host).
  explicit TransmitEngine(TransmitSource source, bool allow_fast = false);

  const TransmitSource& source() const { return source_; }

  // Levels and per-address priorities of `universe` (0: every universe); fewer than 512 values
  // leave the rest as they were. Only the Steady pattern sends the levels as set.
  void set_levels(int universe, std::span<const std::uint8_t> levels);
  void set_priorities(int universe, std::span<const std::uint8_t> priorities);
  void set_per_address_priority(bool on);
  void set_pattern(TransmitPattern pattern, std::uint8_t level);
  void set_priority(int priority);
  void set_preview(bool on);

  // Starts the schedule at `now`: every universe is due within the first frame.
  void begin(double now);
  // Appends the datagrams due at `now` to `out`; returns when the next one falls due.
  double run(double now, std::vector<OutgoingDatagram>& out);
  // Appends TERMINATION_PACKETS stream-terminated packets per universe.
  void terminate(std::vector<OutgoingDatagram>& out);

  // Level (0x00) packets sent so far, over all universes.
  std::uint64_t level_packets() const { return level_packets_; }
  // Every universe has sent its `packet_limit`.
  bool finished() const;

 private:
  struct Universe {
    int number = 0;
    DmxLevels levels{};
    DmxLevels priorities{};
    DmxLevels sent_levels{};
    DmxLevels sent_priorities{};
    bool sent_once = false;
    bool dirty = true;  // something the packets carry changed since the last send
    int sequence = 0;
    int repeats = 0;  // packets sent in a row with the same data
    double last_sent = 0.0;
    double next_due = 0.0;
    std::uint64_t frame = 0;
    std::uint64_t sent = 0;        // level packets
    std::uint64_t generation = 0;  // heap entries of older generations are stale
  };
  struct Due {
    double time;
    std::size_t index;
    std::uint64_t generation;
    bool operator>(const Due& other) const { return time > other.time; }
  };

  void mark_dirty(Universe& u);
  void push(Universe& u, double time);
  void send(Universe& u, double now, std::vector<OutgoingDatagram>& out);
  std::vector<Universe*> targets(int universe);
  int next_sequence(int& sequence) const;

  TransmitSource source_;
  double frame_;  // seconds between packets of changing levels
  std::vector<Universe> universes_;
  std::vector<Due> heap_;  // a min-heap on time
  TransmitPattern pattern_ = TransmitPattern::Steady;
  std::uint8_t pattern_level_ = 255;
  bool per_address_priority_ = false;
  bool begun_ = false;
  int sync_sequence_ = 0;
  std::uint64_t level_packets_ = 0;
};

// Where and how a Transmitter sends.
struct TransmitNetwork {
  // The interface's IPv4 address: multicast goes out of it (IP_MULTICAST_IF). Always explicit.
  std::string interface_address = "127.0.0.1";
  // Hops multicast may take; -1: 0 on loopback (never leaves the host), else 1 (this subnet).
  int ttl = -1;
  // Sends to the universes' IPv6 groups (FF18::83:00:H:L) instead, out of the interface that
  // holds `interface_address`. Not on loopback: IPv6 multicast does not loop back there.
  bool ipv6 = false;
  std::uint16_t port = e131::PORT;
};

// Sends the packets of one or more sources on a named thread of its own ("sacn-transmit"),
// from `start` until `stop`. Nothing is sent before `start`. `stop` and the destructor send
// each universe's stream-terminated packets before they return, so a source never just goes
// silent. The thread never waits on its owner: setters copy the values under a short lock and
// wake it, and it builds the due packets under that lock and sends them outside it.
// Threads: every public function may be called from any thread but `stop`/the destructor must
// not race with `start`. The clock is read by the sending thread only.
class Transmitter {
 public:
  // Opens one socket per source on `network`; throws std::system_error with the system's
  // message when a socket cannot be set up (an address that is not this host's, say), and
  // std::invalid_argument for settings out of range.
  Transmitter(std::vector<TransmitSource> sources, TransmitNetwork network,
              Clock clock = Transmitter::monotonic_now, bool allow_fast = false);
  ~Transmitter();

  Transmitter(const Transmitter&) = delete;
  Transmitter& operator=(const Transmitter&) = delete;

  static double monotonic_now();
  // Whether an IPv4 address text is on the loopback network 127.0.0.0/8.
  static bool is_loopback(const std::string& address);

  void start();
  // Terminates every stream and stops the thread; harmless when not running.
  void stop();
  bool running() const { return running_.load(); }

  // As TransmitEngine's, for source `source`.
  void set_levels(int universe, std::span<const std::uint8_t> levels, std::size_t source = 0);
  void set_priorities(int universe, std::span<const std::uint8_t> priorities,
                      std::size_t source = 0);
  void set_per_address_priority(bool on);
  void set_pattern(TransmitPattern pattern, std::uint8_t level);
  void set_priority(int priority);
  void set_preview(bool on);

  const TransmitNetwork& network() const { return network_; }
  std::vector<TransmitSource> sources() const;
  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t failed() const { return failed_.load(); }
  std::uint64_t level_packets() const;
  // Every source has sent its packet limit.
  bool finished() const;

 private:
  struct Source;
  template <typename Change>
  void change(Change&& apply);
  void loop();
  void send(std::size_t source, const std::vector<OutgoingDatagram>& datagrams);

  TransmitNetwork network_;
  unsigned ipv6_interface_ = 0;  // the interface index IPv6 multicast goes out of
  Clock clock_;
  mutable std::mutex mutex_;  // guards the engines and `stopping_`
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Source>> sources_;
  bool stopping_ = false;
  bool changed_ = false;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::thread thread_;
};

}  // namespace tessara::net
