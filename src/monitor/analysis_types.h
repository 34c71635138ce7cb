#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e131/e131_packet.h"
#include "e131/types.h"

// Plain values that the stream analysis hands out: every query returns copies of these, so a
// reader may keep them as long as it likes and on any thread. Enums have stable snake_case names
// (`to_string`) for logs, JSON and metric labels; finding and event kinds take theirs, with their
// titles and severities, from monitor/finding_catalogue.h.
namespace tessara::analysis {

// ---------------------------------------------------------------------------------------------
// Kinds

// A stream that sends no levels for this long is lost (the standard's network data loss
// timeout): it leaves the merge, and is no longer in control anywhere.
inline constexpr double STREAM_LOSS_TIMEOUT = 2.5;

// Most streams the store follows, and so most entries the list shows.
inline constexpr std::size_t MAX_STREAMS = 20000;
// At the cap, a stream that has sent one packet and nothing more for this long gives its place to
// a new one: a flood of one-packet universes churns among itself, while a console that starts
// sending is filed at once and, from its second packet on, is never let go for a newcomer.
inline constexpr double ONE_PACKET_GRACE = 1.0;
// The source list's packets per second count the level packets of the last this long (a packet
// exactly this old no longer counts).
inline constexpr double LIST_RATE_WINDOW = 1.0;

enum class StreamState : std::uint8_t {
  Live,         // 0x00 data within the loss timeout
  Terminated,   // the stream-terminated bit came
  Lost,         // no 0x00 data for the loss timeout (also a stream that only ever sent 0xDD)
  PreviewOnly,  // live, but every 0x00 packet in the loss timeout had the preview bit
};

// How a stream fares in the merge of its universe, address by address, per-address priority
// (0xDD) included. The one meaning of "in control" for every view: the list's colours, the
// tables, the map, the probe's JSON and the metrics.
enum class Winning : std::uint8_t {
  None,       // takes no part in the merge: lost, ended, preview only, or no levels yet
  Backup,     // live, but another source wins every address it sends
  InControl,  // alone at the top priority of at least one address
  Tie,        // in control, and shares the top priority of an address with sources that send
              // the same level there (harmless, worth knowing)
  Conflict,   // shares the top priority of an address with a source that sends another level
              // there: the output depends on which is higher (an error)
};
// In control: the stream's level is (one of) the output at one address at least.
constexpr bool wins(Winning w) {
  return w >= Winning::InControl;
}

// How a datagram was addressed, judged from its destination address.
enum class Addressing : std::uint8_t {
  Unknown,     // the destination was not reported
  RightGroup,  // the universe's own group 239.255.hi.lo
  WrongGroup,  // another multicast group
  Unicast,
  Broadcast,
};
inline constexpr std::size_t ADDRESSING_COUNT = 5;

enum class Severity : std::uint8_t { Info, Warning, Error };
inline constexpr std::size_t SEVERITY_COUNT = 3;

enum class FindingKind : std::uint8_t {
  PriorityOutOfRange,
  WrongGroup,
  Unicast,
  Broadcast,
  Malformed,
  NameNotTerminated,
  ZeroCid,
  InvalidCid,
  CidOnSeveralAddresses,
  NameOnSeveralCids,
  DiscoveryUnsorted,
  AnnouncedNotSent,
  SentNotAnnounced,
  PapWithoutLevels,
  SyncLost,
  SyncWrongGroup,
  SequenceErrors,
  SlowKeepalive,
  SourcesExceeded,
  TopPriorityConflict,
  KernelDrops,
  CapacityReached,  // a cap of the analysis itself was hit and something was dropped
  // Traffic of E1.31's neighbours, one kind each (e131::Neighbour).
  DraftSacn,
  SecureSacn,
  Rdmnet,
  Llrp,
  SeveralInterfaces,  // one stream heard on more than one interface
};
inline constexpr std::size_t FINDING_KIND_COUNT =
    static_cast<std::size_t>(FindingKind::SeveralInterfaces) + 1;

// The finding that names traffic of one of E1.31's neighbours.
constexpr FindingKind neighbour_finding(e131::Neighbour kind) {
  return static_cast<FindingKind>(static_cast<std::size_t>(FindingKind::DraftSacn) +
                                  static_cast<std::size_t>(kind));
}

enum class EventKind : std::uint8_t {
  StreamStarted,
  StreamTerminated,
  StreamLost,
  StreamRecovered,
  PriorityChanged,
  NameChanged,
  AddressChanged,
  PapStarted,
  PapStopped,
  SequenceErrorBurst,
  SyncLost,
  SyncResumed,
  FindingRaised,
  FindingCleared,
  UniverseJoined,
  FirstPacket,
};
inline constexpr std::size_t EVENT_KIND_COUNT =
    static_cast<std::size_t>(EventKind::FirstPacket) + 1;

std::string_view to_string(StreamState state);
std::string_view to_string(Winning winning);
// The same states in the words the screens use (the glossary of docs/glossary.md).
std::string_view describe(StreamState state);
std::string_view describe(Winning winning);
// The word a table cell shows for it: "backup", "in control", "tie", "conflict", or a dash.
std::string_view label(Winning winning);
// The word every view shows for a stream state: "live", "ended", "lost", "preview only".
std::string_view label(StreamState state);
// The one colour of each state on screen, 0xRRGGBB, for every view that colours by it (the list,
// the tables, the network map, the grid's header). An entry the list marks timed out takes the
// colour of lost: both tell of a source that went quiet without saying so.
std::uint32_t colour_of(StreamState state);
std::uint32_t colour_of(Winning winning);
// The colour that stands for one source (CID) wherever sources are told apart by colour: a hash
// of the CID into a fixed palette of colours that stay apart on the dark background, so a source
// has the same colour on every universe, in every panel and after a restart. Two sources may
// share a colour; views that tell sources apart give each a letter too.
std::uint32_t source_colour(const Cid& cid);
inline constexpr std::size_t SOURCE_PALETTE_SIZE = 10;
std::string_view to_string(Addressing addressing);
std::string_view to_string(Severity severity);
std::string_view to_string(FindingKind kind);
std::string_view to_string(EventKind kind);
Severity severity_of(FindingKind kind);

// Text forms used throughout: CID as 8-4-4-4-12 lowercase hex, IPv4 (host order) dotted.
std::string cid_text(const Cid& cid);
std::string ipv4_text(std::uint32_t address);

// ---------------------------------------------------------------------------------------------
// Streams

// Where one stream's packets came in on one interface, with the sequence classes counted there.
struct SequenceCounts {
  std::uint64_t in_order = 0;
  std::uint64_t gaps = 0;
  std::uint64_t lost = 0;  // the packets the gaps skipped
  std::uint64_t duplicates = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t restarts = 0;

  std::uint64_t errors() const { return gaps + duplicates + out_of_order; }
};

// Packets of one stream by the way they came in: an interface, and the family, as a source may
// send each packet over both.
struct InterfaceCounts {
  int interface_index = 0;
  bool ipv6 = false;
  std::uint64_t packets = 0;
  double last_seen = 0.0;          // the last packet on this interface
  std::uint8_t last_sequence = 0;  // of the last packet on this interface
  bool have_sequence = false;
  SequenceCounts sequence;
};

// Inter-arrival figures over the timing window (0x00 packets only); seconds.
struct TimingStats {
  double window = 0.0;  // the span actually covered, at most the timing window
  double rate = 0.0;    // packets per second
  std::size_t intervals = 0;
  double min_interval = 0.0;
  double mean_interval = 0.0;
  double max_interval = 0.0;
  double p99_interval = 0.0;
  std::size_t slow_intervals = 0;  // above the keep-alive limit (AnalysisConfig)
};

// Inter-arrival figures over the stream's whole life (0x00 packets only); seconds. Unlike the
// window's, they stay once the stream has stopped.
struct IntervalTotals {
  std::uint64_t intervals = 0;
  double min_interval = 0.0;
  double mean_interval = 0.0;
  double max_interval = 0.0;
  std::uint64_t slow_intervals = 0;  // above the keep-alive limit (1 s)
};

struct SenderSeen {
  IpAddress address;
  std::uint16_t port = 0;
  double first_seen = 0.0;
  double last_seen = 0.0;
};

struct NameSeen {
  std::string name;
  double first_seen = 0.0;
  double last_seen = 0.0;
};

// One stream: one CID sending one universe.
struct StreamSnapshot {
  Cid cid{};
  int universe = 0;
  StreamState state = StreamState::Live;

  // Identity: the current one first, then earlier ones, most recent first (bounded).
  std::vector<SenderSeen> senders;
  std::vector<NameSeen> names;

  // Last values carried by a data packet.
  int priority = 0;
  int sync_address = 0;
  std::uint8_t options = 0;
  bool preview = false;
  bool force_sync = false;

  double first_seen = 0.0;
  double last_seen = 0.0;      // any data packet
  double last_levels = 0.0;    // last 0x00 packet; 0 when none came
  double terminated_at = 0.0;  // when the current termination began; 0 when not terminated
  int terminated_packets = 0;  // stream-terminated packets over the stream's life (normally
                               // three a termination)
  int terminations = 0;        // how often the stream was terminated (a return and another
                               // termination counts again)

  std::uint64_t packets = 0;                                        // all data packets
  std::vector<std::pair<std::uint8_t, std::uint64_t>> start_codes;  // per START code, by code
  SequenceCounts sequence;                                          // over all interfaces
  // Copies of a packet that came again on another interface: no sequence error (counted
  // neither in `sequence` nor in the interface's own counts).
  std::uint64_t duplicates_across_interfaces = 0;
  std::vector<InterfaceCounts> interfaces;

  TimingStats timing;        // over the timing window
  IntervalTotals intervals;  // over the stream's life

  // Per-address priority (0xDD).
  bool pap_active = false;  // values younger than the 0xDD timeout
  double pap_last = 0.0;    // time of the last 0xDD packet; 0 when none
  bool candidate = false;   // takes part in the merge: live, not preview, with levels
  Winning winning = Winning::None;
  bool in_control = false;  // wins(winning)

  std::uint16_t slot_count = 0;  // slots of the last 0x00 packet
  bool name_terminated = true;   // the last packet's name field had its NUL
};

// ---------------------------------------------------------------------------------------------
// Universes and the merge

// What a standard receiver outputs for one address.
struct AddressMerge {
  std::uint8_t level = 0;
  std::uint8_t priority = 0;  // the winning priority (0 when nothing sources it)
  std::uint8_t winners = 0;   // candidates at the winning priority (the tie count)
  std::uint8_t sources = 0;   // candidates sourcing the address at all
  std::int16_t winner = -1;   // index into UniverseMerge::candidates of the highest level
                              // among the winners; -1 when nothing sources it
};

// One merge candidate of a universe, with the values the merge used.
struct MergeCandidate {
  Cid cid{};
  std::string name;
  IpAddress sender;
  int priority = 0;       // universe priority
  bool uses_pap = false;  // its 0xDD values were used
  DmxLevels levels{};     // slots beyond the packet's count are 0
  std::uint16_t slot_count = 0;
  std::array<std::uint8_t, DMX_CHANNELS> pap{};  // per-address priority used (0 = not sourced)
};

// The full per-address merge of one universe, for the explainer.
struct UniverseMerge {
  int universe = 0;
  double time = 0.0;
  std::vector<MergeCandidate> candidates;
  std::array<AddressMerge, DMX_CHANNELS> with_pap{};     // what a current receiver outputs
  std::array<AddressMerge, DMX_CHANNELS> without_pap{};  // what a receiver without 0xDD outputs
  std::vector<int> differing_addresses;                  // 1-based, where the levels differ
};

struct AddressingCounts {
  std::array<std::uint64_t, ADDRESSING_COUNT> datagrams{};
  std::uint64_t of(Addressing kind) const { return datagrams[static_cast<std::size_t>(kind)]; }
};

// The multicast path of one universe.
struct MulticastPath {
  bool joined = false;
  double joined_since = 0.0;
  std::optional<double> join_to_first_packet;  // seconds from the join to the first packet
  double last_packet = 0.0;
  AddressingCounts addressing;
};

struct UniverseSnapshot {
  int universe = 0;
  std::vector<Cid> streams;  // every stream kept for this universe
  int candidates = 0;        // streams that take part in the merge (live, not preview)
  int in_control = 0;        // streams that win at least one address (Winning)
  bool conflict = false;     // some address has sources at its top priority that disagree
  bool tie = false;          // some address has sources at its top priority that agree
  int top_priority = 0;      // highest universe priority among the candidates
  int sources_at_top = 0;    // distinct CIDs at that priority
  bool sources_exceeded = false;
  bool pap_in_use = false;
  int differing_addresses = 0;  // where the merge with 0xDD and without it differ (refreshed
                                // by the once-a-second merge check; `merge` gives it exactly)
  // Streams of this universe the operator's purge let go (StreamAnalysis::forget_ended), by how
  // they had stopped: they left the store, not the history.
  int purged_lost = 0;
  int purged_ended = 0;
  MulticastPath path;
};

// ---------------------------------------------------------------------------------------------
// Synchronization and discovery

struct SyncSnapshot {
  int sync_address = 0;
  std::uint64_t packets = 0;
  double rate = 0.0;
  std::uint64_t sequence_errors = 0;
  double last_packet = 0.0;                  // 0 when none came
  std::vector<Cid> senders;                  // CIDs sending sync on this address
  std::vector<std::pair<Cid, int>> streams;  // (CID, universe) of the streams that name it
  bool lost = false;                         // named by a live stream, silent for the timeout
  bool receivers_frozen = false;             // lost, and a naming stream asks receivers to hold
};

struct DiscoverySnapshot {
  Cid cid{};
  std::string name;
  std::vector<int> universes;   // the last complete announcement, sorted
  bool complete = false;        // a whole cycle has come
  bool announcing = false;      // complete, and discovery came within its timeout
  double cycle_interval = 0.0;  // between the last two complete cycles; 0 when unknown
  double last_packet = 0.0;
  std::uint64_t packets = 0;
  std::vector<int> announced_not_sent;  // announced but silent for the silence limit
  std::vector<int> sent_not_announced;  // sent but missing from the announcement
};

// ---------------------------------------------------------------------------------------------
// Findings and events

// A named figure of an event or finding (the name a static snake_case text), for programs that
// report the figures as numbers rather than in the text.
struct Figure {
  std::string_view name;
  std::int64_t value = 0;
  bool operator==(const Figure&) const = default;
};
using Figures = std::vector<Figure>;

struct Finding {
  std::uint64_t id = 0;  // stable while the finding is kept
  FindingKind kind = FindingKind::Malformed;
  Severity severity = Severity::Warning;
  int universe = 0;  // 0 when not about one universe
  Cid cid{};         // zero when not about one CID
  IpAddress sender;
  std::string name;
  double first_time = 0.0;
  double last_time = 0.0;
  std::uint64_t count = 0;
  bool active = true;  // false once cleared (kept until the cap pushes it out)
  std::string text;    // one line, for an engineer
  Figures figures;     // the figures of the latest occurrence
};

struct Event {
  std::uint64_t id = 0;  // 1, 2, 3 ... in order of occurrence
  double time = 0.0;
  EventKind kind = EventKind::StreamStarted;
  int universe = 0;
  Cid cid{};
  IpAddress sender;
  std::string name;
  std::string detail;
  std::optional<FindingKind> finding;  // for FindingRaised / FindingCleared
  Figures figures;
  // StreamTerminated / StreamLost: no other source of the universe is live or in preview, so
  // the universe now has no source at all.
  bool last_source = false;
};

struct EventBatch {
  std::vector<Event> events;  // oldest first
  std::uint64_t last_id = 0;  // the newest id returned, else the id asked for
  std::uint64_t missed = 0;   // events after the asked id that the timeline no longer holds
};

// ---------------------------------------------------------------------------------------------
// Totals and the whole picture

struct AnalysisCounters {
  std::uint64_t datagrams = 0;
  std::uint64_t data_packets = 0;   // all START codes
  std::uint64_t level_packets = 0;  // START code 0x00
  std::uint64_t pap_packets = 0;    // START code 0xDD
  std::uint64_t other_start_codes = 0;
  std::uint64_t terminated = 0;
  std::uint64_t preview = 0;
  std::uint64_t sync_packets = 0;
  std::uint64_t discovery_packets = 0;
  std::uint64_t rejected = 0;
  // Datagrams of E1.31's neighbours, per e131::Neighbour (not in `rejected`).
  std::array<std::uint64_t, e131::NEIGHBOUR_COUNT> neighbours{};
  std::uint64_t kernel_drops = 0;  // the total last reported from outside
  std::uint64_t streams_dropped = 0;
  std::uint64_t findings_dropped = 0;  // let go or never kept, at the findings cap
  std::array<std::uint64_t, SEVERITY_COUNT> findings_dropped_by_severity{};  // by Severity
  std::uint64_t events_dropped = 0;  // pushed out of the timeline
  std::uint64_t sync_addresses_dropped = 0;
  std::uint64_t discovery_dropped = 0;
};

struct AnalysisSnapshot {
  double time = 0.0;                         // when it was taken
  std::vector<StreamSnapshot> streams;       // by universe, then CID
  std::vector<UniverseSnapshot> universes;   // by number; every universe seen or joined
  std::vector<SyncSnapshot> sync;            // by sync address
  std::vector<DiscoverySnapshot> discovery;  // by CID
  std::vector<Finding> findings;             // active first, then by last time, newest first
  AnalysisCounters counters;
  std::uint64_t last_event_id = 0;
  // The merge of the universe a reader watches (StreamAnalysis::watch_merge), taken with the
  // rest, so that the reader need not wait for the analysis lock.
  std::optional<UniverseMerge> watched_merge;
};

}  // namespace tessara::analysis
