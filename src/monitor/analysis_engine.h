#pragma once

// The engine of the stream analysis: all its state, touched only under StreamAnalysis::mutex_.
// Its work is split by concern over several files:
// - analysis_engine.cpp: the packet path (streams, sequence, identity) and the control calls;
// - analysis_state.cpp: loss and termination, the periodic check, purging, the snapshot;
// - analysis_merge.cpp: the merge of each universe and who wins it;
// - analysis_sync.cpp: synchronization and universe discovery;
// - analysis_stream_findings.cpp: the findings about what streams carry and who sends them.
// What the packet path calls with every packet is inline here or in the same file as it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "e131/e131_packet.h"
#include "monitor/analysis_merge.h"
#include "monitor/analysis_state.h"
#include "monitor/analysis_sync.h"
#include "monitor/analysis_timing.h"
#include "monitor/findings.h"
#include "monitor/stream_analysis.h"

namespace tessara::analysis {

inline constexpr std::uint8_t START_CODE_PAP = 0xdd;

// How a datagram to `destination` for `universe` was addressed.
inline Addressing classify_destination(const IpAddress& destination, int universe) {
  if (destination.is_unspecified()) {
    return Addressing::Unknown;
  }
  if (destination.is_multicast()) {
    return is_universe_group(destination, universe) ? Addressing::RightGroup
                                                    : Addressing::WrongGroup;
  }
  if (destination.is_v6()) {
    return Addressing::Unicast;  // IPv6 has no broadcast
  }
  // Without the netmask, a host part of all ones is taken for a directed broadcast.
  const std::uint32_t v4 = destination.v4_host_order();
  if (v4 == 0xffffffffu || (v4 & 0xff) == 0xff) {
    return Addressing::Broadcast;
  }
  return Addressing::Unicast;
}

class StreamAnalysis::Engine {
 public:
  Engine(const AnalysisConfig& config, Timeline& timeline);

  std::shared_ptr<const EventHook> hook;
  AnalysisCounters counters;
  int receiver_limit_ = 4;
  // This program's own sources: the streams of these CIDs raise no findings.
  std::set<Cid> own_cids_;
  bool own(const Cid& cid) const { return own_cids_.count(cid) != 0; }

  std::size_t stream_count() const { return streams_.size(); }

  // --- input (analysis_engine.cpp, analysis_sync.cpp) ---

  // Files one data packet; false when the sequence rule discards it (late or repeated): such a
  // packet is counted, and its levels, priorities and options are not used.
  bool data(const e131::DataPacket& packet, const DatagramInfo& info);
  void sync(const e131::SyncPacket& packet, const DatagramInfo& info);
  void discovery(const e131::DiscoveryPacket& packet, const DatagramInfo& info);
  void rejected(e131::ParseError error, const DatagramInfo& info);
  // A datagram of one of E1.31's neighbours: counted under its kind, and an info finding that
  // names the sender.
  void neighbour(const e131::NeighbourPacket& packet, const DatagramInfo& info);
  void joined(int first, int last, double now);
  void left(int n);
  void kernel_drops(std::uint64_t total, double now);

  // --- periodic checks (analysis_state.cpp) ---

  void maybe_check(double now) {
    if (now >= last_check_ && now - last_check_ < config_.check_interval) {
      return;
    }
    last_check_ = now;
    check(now);
  }
  void check(double now);

  // --- queries ---

  std::optional<UniverseMerge> merge(int n, double now) const;  // analysis_merge.cpp
  // How each stream of universe `n` fares, by CID; empty for an unknown universe.
  std::vector<std::pair<Cid, Winning>> winning(int n, double now) const;  // analysis_merge.cpp
  AnalysisSnapshot snapshot(double now) const;                            // analysis_state.cpp
  // Of the newest `newest` level packets of one stream, those that arrived after
  // `now - window` (analysis_engine.cpp).
  double recent_level_packets(const Cid& cid, int universe, double now, std::uint64_t newest,
                              double window) const;

  // --- control ---

  std::size_t forget_ended(double now);  // analysis_state.cpp

  // Every universe kept, in no order.
  std::vector<int> universe_numbers() const {
    std::vector<int> out;
    out.reserve(universes_.size());
    for (const auto& entry : universes_) {
      out.push_back(entry.first);
    }
    return out;
  }
  void clear();  // analysis_engine.cpp

 private:
  static constexpr std::size_t MAX_SENDERS = 4;
  static constexpr std::size_t MAX_NAMES = 4;
  static constexpr std::size_t MAX_INTERFACES = 4;
  static constexpr double NEVER = -std::numeric_limits<double>::infinity();

  struct StreamKey {
    Cid cid;
    int universe;
    bool operator==(const StreamKey&) const = default;
  };

  struct StreamKeyHash {
    std::size_t operator()(const StreamKey& key) const {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, key.cid.data(), 8);
      std::memcpy(&b, key.cid.data() + 8, 8);
      std::uint64_t h = a * 0x9e3779b97f4a7c15ull ^
                        (b + static_cast<std::uint64_t>(key.universe)) * 0xc2b2ae3d27d4eb4full;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };

  struct Universe;

  struct Stream {
    // What every level packet touches comes first, in as few cache lines as it takes.
    Universe* u = nullptr;
    std::uint64_t packets = 0;
    std::uint64_t level_packets = 0;  // START code 0x00
    double last_seen = 0.0;
    double last_levels = 0.0;
    double last_live_levels = 0.0;
    double sender_seen = 0.0;
    double name_seen = 0.0;
    IpAddress sender_address;
    std::uint16_t sender_port = 0;
    std::uint16_t slot_count = 0;
    int priority = 0;
    int sync_address = 0;
    int last_interface = 0;
    bool last_ipv6 = false;  // with last_interface: the path of the last packet in its place
    std::uint8_t options = 0;
    std::uint8_t name_size = 0;  // 255: longer than the buffer, compare with names.front()
    std::uint8_t last_sequence = 0;
    bool name_terminated = true;
    bool has_levels = false;
    bool terminated = false;
    bool have_sequence = false;
    StreamState reported = StreamState::Live;
    SequenceCounts sequence;
    Arrivals arrivals;
    LifetimeIntervals lifetime;
    double last_slow = 0.0;  // when the last interval above the keep-alive limit ended
    std::array<std::uint64_t, ADDRESSING_COUNT> addressing{};
    std::array<double, ADDRESSING_COUNT> addressing_last{};
    std::array<char, 64> name_buffer{};
    std::array<InterfaceCounts, MAX_INTERFACES> interfaces{};
    std::size_t interface_count = 0;
    DmxLevels levels{};

    // The rest.
    Cid cid{};
    int universe = 0;
    // History, most recent first; the current entry's last_seen lives in the fields above.
    std::vector<SenderSeen> senders;
    std::vector<NameSeen> names;
    double sync_named_since = 0.0;
    double first_seen = 0.0;
    double terminated_at = 0.0;
    int terminated_packets = 0;  // over the stream's life
    int terminations = 0;
    std::uint64_t pap_packets = 0;                                    // START code 0xDD
    std::vector<std::pair<std::uint8_t, std::uint64_t>> start_codes;  // every other
    std::uint64_t duplicates_across = 0;
    double last_error = NEVER;
    double slow_interval = 0.0;
    std::uint64_t raised = 0;  // kinds the packet path raised since the check of `raised_pass`
    std::uint64_t raised_pass = 0;
    double pap_last = 0.0;
    bool pap_on = false;
    std::array<std::uint8_t, DMX_CHANNELS> pap{};

    bool force_sync() const { return (options & e131::OPTION_FORCE_SYNC) != 0; }
    const std::string& name() const {
      static const std::string none;
      return names.empty() ? none : names.front().name;
    }
    const IpAddress& sender() const { return sender_address; }
    double seen_at(std::size_t i) const { return i == 0 ? sender_seen : senders[i].last_seen; }

    bool same_name(const std::string& name) const {
      if (name_size == 255 || name.size() >= name_buffer.size()) {
        return names.front().name == name;
      }
      return name.size() == name_size &&
             std::memcmp(name.data(), name_buffer.data(), name_size) == 0;
    }
    void set_name(const std::string& name) {
      if (name.size() >= name_buffer.size()) {
        name_size = 255;
        return;
      }
      name_size = static_cast<std::uint8_t>(name.size());
      std::memcpy(name_buffer.data(), name.data(), name.size());
    }
  };

  struct Universe {
    int number = 0;
    std::vector<Stream*> streams;
    std::vector<Cid> cids;  // of `streams`, in the same order: the packet path's lookup
    MulticastPath path;
    bool awaiting_first = false;
    bool seen = false;
    int differing = 0;     // from the last merge check
    int purged_lost = 0;   // streams the operator's purge let go, lost then
    int purged_ended = 0;  // and ended then
  };

  using Streams = std::unordered_map<StreamKey, std::unique_ptr<Stream>, StreamKeyHash>;

  static constexpr std::uint64_t bit(FindingKind kind) { return FindingTable::bit(kind); }

  // --- streams and the packet path (analysis_engine.cpp) ---
  // Those marked inline are called by `data` alone, for every packet, and are defined beside it.

  inline Stream* find_stream(const Cid& cid, int universe);
  Universe& universe(int n);
  Stream* create_stream(const e131::DataPacket& packet, const DatagramInfo& info);
  void erase_stream(Streams::iterator found);
  inline void first_packet_of(Universe& u, double now, const Stream* s);
  static inline void count_start_code(Stream& s, std::uint8_t code);
  // The standard's sequence rule; false for a packet to discard. A stream's history starts
  // afresh after it ended or was lost: what comes next is a new episode, never an error.
  // A path is an interface and a family: a source may send each packet over IPv4 and IPv6.
  inline bool sequence(Stream& s, std::uint8_t seq, int interface_index, bool ipv6, double now,
                       bool terminating = false);
  void sequence_error(Stream& s, SequenceClass kind, int lost, double now);
  void identity(Stream& s, const e131::DataPacket& packet, const DatagramInfo& info, double now);

  // --- loss and termination (inline: the packet path asks with every packet) ---

  StreamState state_of(const Stream& s, double now) const {
    return stream_state(
        StreamActivity{s.terminated, s.has_levels, s.first_seen, s.last_levels, s.last_live_levels},
        now, config_.loss_timeout);
  }
  bool in_control(const Stream& s, double now) const {
    return s.has_levels && state_of(s, now) == StreamState::Live;
  }
  bool active(const Stream& s, double now) const {
    const StreamState state = state_of(s, now);
    return state == StreamState::Live || state == StreamState::PreviewOnly;
  }
  bool pap_active(const Stream& s, double now) const {
    return pap_fresh(s.pap_last, now, config_.pap_timeout);
  }
  StreamSnapshot stream_snapshot(const Stream& s, double now) const;  // analysis_state.cpp

  // --- the merge (analysis_merge.cpp) ---

  std::vector<const Stream*> candidates_of(const Universe& u, double now) const;
  // `s` as the merge at `now` sees it (its 0xDD values only while they apply).
  MergeSource merge_source(const Stream& s, double now) const {
    return MergeSource{s.levels.data(), pap_active(s, now) ? s.pap.data() : nullptr, s.slot_count,
                       static_cast<std::uint8_t>(s.priority)};
  }
  // How each stream of `u` fares in the merge, in the order of `u.streams`.
  std::vector<Winning> winning_of(const Universe& u, double now) const;
  void merge_findings(double now);
  // The universes, in order, with every stream's `winning` as found for them.
  void universe_snapshots(double now, const std::unordered_map<const Stream*, Winning>& winning,
                          std::vector<UniverseSnapshot>& out) const;

  // --- sync and discovery (analysis_sync.cpp) ---

  const SyncState* find_sync(int address) const {
    const auto found = sync_.find(address);
    return found == sync_.end() ? nullptr : &found->second;
  }
  SyncState* sync_state(int address);
  // Whether live stream `s` names a sync address that has been silent for the sync timeout;
  // gathers in `named` per address whether it is lost, and whether receivers hold their output.
  void stream_sync(const Stream& s, double now, std::map<int, std::pair<bool, bool>>& named);
  void check_sync(double now, const std::map<int, std::pair<bool, bool>>& named);
  void sync_snapshots(double now, AnalysisSnapshot& out) const;
  void discovery_snapshots(double now, AnalysisSnapshot& out) const;

 public:
  // Every universe some source announces at `now` (its announcement still stands), sorted.
  std::vector<int> announced_universes(double now) const;

 private:
  void discovery_findings(double now);

  // --- findings (analysis_stream_findings.cpp, but for the packet path's quick test) ---

  // What a packet shows by itself is raised as it comes, so that a moment between two checks is
  // not missed (a priority of 250 for 200 ms). When nothing is wrong this is a few compares; a
  // stream raises each kind from here at most once between two checks, which keep the text and
  // counts up to date.
  void packet_findings(Stream& s, Addressing addressing, double now) {
    const bool misaddressed = addressing == Addressing::WrongGroup ||
                              addressing == Addressing::Unicast ||
                              addressing == Addressing::Broadcast;
    if (s.priority <= 200 && s.name_terminated && !misaddressed && s.packets > 1) {
      return;
    }
    raise_packet_findings(s, addressing, now);
  }
  void raise_packet_findings(Stream& s, Addressing addressing, double now);
  void stream_findings(Stream& s, double now);
  // The findings of `kinds` about what the stream's packets carry.
  void field_findings(Stream& s, double now, std::uint64_t kinds);
  void keepalive_finding(Stream& s, double now);
  void identity_findings(double now);

  // --- findings and events (analysis_engine.cpp) ---

  void capacity(double now, int which, const std::string& what);
  void raise_state(FindingKind kind, double now, const Stream& s, const std::string& text,
                   std::uint64_t count = 0, Figures figures = {});
  void raise_state(FindingKind kind, double now, int universe, const Cid& cid,
                   const IpAddress& sender, const std::string& name, const std::string& text,
                   std::uint64_t count = 0, std::int64_t sub = 0, Figures figures = {});
  void raise(FindingKind kind, double now, int universe, const Cid& cid, const IpAddress& sender,
             const std::string& name, std::int64_t sub, const std::string& text,
             std::uint64_t count = 1, Figures figures = {});
  void end_pass(double now, std::uint64_t state_kinds) { findings_.end_pass(now, state_kinds); }
  void emit(EventKind kind, double now, const Stream& s, std::string detail, Figures figures = {});
  void append(Event e);

  const AnalysisConfig& config_;
  Timeline& timeline_;
  Streams streams_;
  std::unordered_map<int, Universe> universes_;
  // Every universe number's entry, from pages the system hands out zeroed: an analysis that
  // sees a few universes never touches most of them, and so never pays for them.
  struct FreeTable {
    void operator()(Universe** table) const { std::free(table); }
  };
  using UniverseTable = std::unique_ptr<Universe*[], FreeTable>;
  static constexpr std::size_t UNIVERSE_NUMBERS = 65536;
  static UniverseTable zeroed_table();
  UniverseTable by_number_ = zeroed_table();
  std::map<int, SyncState> sync_;
  std::map<Cid, DiscoveryState> discovery_;
  FindingTable findings_;
  // Lost or terminated at the last check (kept only near the cap), oldest last.
  std::vector<std::pair<double, StreamKey>> evictable_;
  std::deque<std::pair<double, StreamKey>> newcomers_;  // by creation, for the cap
  double last_check_ = NEVER;
  double last_merge_check_ = NEVER;
};

}  // namespace tessara::analysis
