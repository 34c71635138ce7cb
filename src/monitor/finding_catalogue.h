/*
 * Fixes at compile time how each kind of finding and event is named, ranked and explained. Two
 * constant arrays hold one row per kind, and a kind's numeric value is its row number, so a lookup
 * is a plain index without a search. That works only while the rows stand in enum order, which two
 * static assertions check wherever this header is included. The lookups hand out references into
 * the arrays, so they allocate nothing and need no lock. A new kind needs its enumerator, a
 * matching count and a row at the same position.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "monitor/analysis_types.h"

// Everything the program says about a kind of finding or event, in one table each: the
// identifier (logs, JSON, metric labels), the severity, a short title for people, and a
// description a lighting technician can act on. `to_string`, `severity_of` and every view read
// these tables; docs/findings.md is written from them (`catalogue_markdown`).
namespace tessara::analysis {

// A state holds while its condition lasts and clears at the first check that no longer sees it;
// an incident tells of something that happened at an instant and clears once it has not
// happened again for the hold time.
enum class FindingNature : std::uint8_t { State, Incident };

// One row of FINDING_CATALOGUE. The rows give their values by position, so the order of these
// members is part of the table's format. Title and description have the same type: swapping them
// here would still compile, with the two texts exchanged in every row.
struct FindingInfo {
  // Repeats the row's own position, which gives the order check something to compare: Malformed
  // stands in row 4, so its value must be 4.
  FindingKind kind;
  // Unique among the findings but not across both tables: "sync_lost" names a finding and also an
  // event. As the name in JSON and metric labels it cannot be reworded as freely as the title,
  // since a query for the old text would no longer match.
  std::string_view identifier;
  // Belongs to the kind, not to a single occurrence. It also ranks findings when their bounded
  // table is full, so changing it alters which ones are kept, not just how they are shown.
  Severity severity;
  // Decides how a finding of this kind clears. It matters for a full table too: an incident may
  // take the place of an active finding of equal severity, a state may not.
  FindingNature nature;
  // Goes into a Markdown table cell as it stands, so a vertical bar or a line break in it would
  // split the row. The same holds for the description.
  std::string_view title;
  // The longer texts are written as adjacent literals, which the compiler joins without adding
  // anything. Each piece but the last therefore carries its own trailing space: "Receivers may "
  // and "ignore its packets" give "Receivers may ignore its packets".
  std::string_view description;
};

// One row of EVENT_CATALOGUE, also filled by position. It has no nature, because an event is a
// single entry in the timeline and does not clear. What lasts is the finding; FindingRaised and
// FindingCleared mark its beginning and end.
struct EventInfo {
  // Must equal the row number in the event table. The two enums count separately: SyncLost is 10
  // here but 14 among the findings, so a number from one must not be used to look up the other.
  EventKind kind;
  // A reader that matches on this text must know which table it came from: "sync_lost" is a
  // warning as an event and an error as a finding.
  std::string_view identifier;
  // A constant row cannot know which finding was raised, so the one for FindingRaised holds Info.
  // Code that needs the real severity has to take it from the finding.
  Severity severity;  // for FindingRaised, the finding's own
  std::string_view title;
  std::string_view description;
};

// In the order of FindingKind (checked below).
inline constexpr std::array<FindingInfo, FINDING_KIND_COUNT> FINDING_CATALOGUE{{
    {FindingKind::PriorityOutOfRange, "priority_out_of_range", Severity::Error,
     FindingNature::State, "Priority out of range",
     "A source sends a universe priority above 200, the highest E1.31 allows. Receivers may "
     "ignore its packets or treat the priority as 200."},
    {FindingKind::WrongGroup, "wrong_group", Severity::Warning, FindingNature::State,
     "Wrong multicast group",
     "Packets of a universe came on another universe's multicast group. Receivers that join "
     "only the universe's own group never see them."},
    {FindingKind::Unicast, "unicast", Severity::Warning, FindingNature::State, "Sent by unicast",
     "Packets of a universe were sent to one address instead of the universe's multicast "
     "group. Only that receiver gets them; fine when unicast was set up on purpose."},
    {FindingKind::Broadcast, "broadcast", Severity::Info, FindingNature::State, "Sent by broadcast",
     "Packets of a universe were sent as a broadcast. Every device on the subnet has to handle "
     "them; sACN belongs on multicast."},
    {FindingKind::Malformed, "malformed", Severity::Error, FindingNature::Incident,
     "Malformed packets",
     "Datagrams on the sACN port could not be read as E1.31 and were dropped. Usually a faulty "
     "or incompatible sender; the text names the sender and what was wrong."},
    {FindingKind::NameNotTerminated, "name_not_terminated", Severity::Warning, FindingNature::State,
     "Source name not terminated",
     "The 64-byte source name field has no terminating NUL. Some receivers show garbage after "
     "the name or reject the packets."},
    {FindingKind::ZeroCid, "zero_cid", Severity::Error, FindingNature::State, "All-zero CID",
     "A source identifies itself with a CID of all zeros. Receivers cannot tell such sources "
     "apart and merge them as one."},
    {FindingKind::InvalidCid, "invalid_cid", Severity::Error, FindingNature::State, "Invalid CID",
     "The CID is not a UUID of version 1 to 5 and variant 10, so it need not be unique: two "
     "sources may collide."},
    {FindingKind::CidOnSeveralAddresses, "cid_on_several_addresses", Severity::Error,
     FindingNature::State, "CID from several addresses",
     "One CID comes from more than one IP address of one family (a source may send over IPv4 "
     "and IPv6 at once). Two devices probably share a CID (a cloned show file or "
     "configuration), and receivers take them for one source."},
    {FindingKind::NameOnSeveralCids, "name_on_several_cids", Severity::Warning,
     FindingNature::State, "One name, several CIDs",
     "Several CIDs send the same universe under one source name: often a console and its "
     "backup, or a device that restarted with a new CID. Check which one should be in control."},
    {FindingKind::DiscoveryUnsorted, "discovery_unsorted", Severity::Info, FindingNature::Incident,
     "Discovery list unsorted",
     "A universe discovery page lists its universes out of ascending order. Receivers that rely "
     "on the order may miss universes."},
    {FindingKind::AnnouncedNotSent, "announced_not_sent", Severity::Warning, FindingNature::State,
     "Announced but not sent",
     "A source's universe discovery announces universes it has not sent levels for in a long "
     "while. Receivers that pick universes from discovery offer dead ones."},
    {FindingKind::SentNotAnnounced, "sent_not_announced", Severity::Info, FindingNature::State,
     "Sent but not announced",
     "A source sends universes that its universe discovery does not list. Receivers that pick "
     "universes from discovery do not offer them."},
    {FindingKind::PapWithoutLevels, "pap_without_levels", Severity::Warning, FindingNature::State,
     "Per-address priority without levels",
     "A source sends per-address priority (0xDD) for a universe but no levels (0x00), so it "
     "takes no part in the merge."},
    {FindingKind::SyncLost, "sync_lost", Severity::Error, FindingNature::State,
     "Synchronization lost",
     "A stream names a synchronization address but no sync packet came for the sync timeout. "
     "Receivers that honour synchronization hold their output unless the stream allows them "
     "not to (Force_Synchronization)."},
    {FindingKind::SyncWrongGroup, "sync_wrong_group", Severity::Warning, FindingNature::Incident,
     "Sync on the wrong group",
     "Synchronization packets came on a multicast group other than the one of their sync "
     "address. Receivers listening on the right group miss them."},
    {FindingKind::SequenceErrors, "sequence_errors", Severity::Warning, FindingNature::Incident,
     "Sequence errors",
     "Packets of a stream came with gaps, twice or out of order, judged by their sequence "
     "numbers. A gap means lost packets; receivers discard packets that come out of order."},
    {FindingKind::SlowKeepalive, "slow_keepalive", Severity::Warning, FindingNature::State,
     "Slow keep-alive",
     "A source left more than 1.25 s between two level packets. E1.31 sources send at least "
     "once a second; the extra quarter second allows for jitter on the way. Receivers drop a "
     "source after 2.5 s of silence."},
    {FindingKind::SourcesExceeded, "sources_exceeded", Severity::Error, FindingNature::State,
     "Too many sources",
     "More sources are in control of a universe than a receiver follows (the receiver limit). "
     "A receiver with that limit ignores the sources beyond it."},
    {FindingKind::TopPriorityConflict, "top_priority_conflict", Severity::Error,
     FindingNature::State, "Top-priority conflict",
     "Two or more sources at a universe's highest priority send different levels. Receivers "
     "merge them highest-takes-precedence, which may be what neither source intends."},
    {FindingKind::KernelDrops, "kernel_drops", Severity::Error, FindingNature::Incident,
     "Packets dropped by the system",
     "The operating system dropped datagrams before this program could read them (its receive "
     "queues were full). Figures of the streams concerned are incomplete."},
    {FindingKind::CapacityReached, "capacity_reached", Severity::Warning, FindingNature::Incident,
     "Analysis limit reached",
     "A bound of the analysis itself was hit (streams, findings, sync addresses or discovery "
     "sources), and something was not followed or was let go. The counters say how much."},
    {FindingKind::DraftSacn, "draft_sacn", Severity::Info, FindingNature::Incident, "Draft sACN",
     "A sender uses a pre-standard draft of E1.31 (root vector 3). Receivers of the standard "
     "ignore it; the text names the sender, and its source name and universe."},
    {FindingKind::SecureSacn, "secure_sacn", Severity::Info, FindingNature::Incident, "Secure sACN",
     "A sender uses an authenticated variant of sACN (root vector 0x50430001). Only receivers "
     "that hold the venue's key take it; its levels are not shown here."},
    {FindingKind::Rdmnet, "rdmnet", Severity::Info, FindingNature::Incident, "RDMnet",
     "E1.33 RDMnet messages (RPT, broker or EPT) reached the monitor. They configure devices "
     "and carry no levels."},
    {FindingKind::Llrp, "llrp", Severity::Info, FindingNature::Incident, "LLRP",
     "E1.33 low-level recovery messages (UDP port 5569), seen by the passive capture: a "
     "controller is finding or configuring devices. They carry no levels."},
    {FindingKind::SeveralInterfaces, "several_interfaces", Severity::Info, FindingNature::State,
     "Heard on several interfaces",
     "One stream reaches this host on more than one of the interfaces it listens on: the "
     "networks are bridged or routed together, or the sender sends on each. The copies are "
     "counted per interface and shown once; the second copy of a packet is no sequence error. "
     "Receivers that listen on both networks see the traffic twice."},
}};

// In the order of EventKind (checked below).
inline constexpr std::array<EventInfo, EVENT_KIND_COUNT> EVENT_CATALOGUE{{
    {EventKind::StreamStarted, "stream_started", Severity::Info, "Stream started",
     "The first packet of a source on a universe came."},
    {EventKind::StreamTerminated, "stream_terminated", Severity::Info, "Stream ended",
     "The source set the stream-terminated bit: it stopped sending the universe on purpose."},
    {EventKind::StreamLost, "stream_lost", Severity::Warning, "Stream lost",
     "No levels came from the source for the loss timeout; receivers leave it out of the "
     "merge."},
    {EventKind::StreamRecovered, "stream_recovered", Severity::Info, "Stream back",
     "Levels came again from a source that was lost or had ended."},
    {EventKind::PriorityChanged, "priority_changed", Severity::Info, "Priority changed",
     "The source's universe priority changed."},
    {EventKind::NameChanged, "name_changed", Severity::Info, "Name changed",
     "The source's name changed."},
    {EventKind::AddressChanged, "address_changed", Severity::Info, "Sender address changed",
     "The source's packets now come from another IP address."},
    {EventKind::PapStarted, "pap_started", Severity::Info, "Per-address priority started",
     "The source began to send per-address priority (0xDD)."},
    {EventKind::PapStopped, "pap_stopped", Severity::Info, "Per-address priority stopped",
     "No per-address priority came for its timeout; the universe priority applies again."},
    {EventKind::SequenceErrorBurst, "sequence_error_burst", Severity::Warning,
     "Sequence errors began", "A stream's packets began to come with gaps, twice or out of order."},
    {EventKind::SyncLost, "sync_lost", Severity::Warning, "Synchronization lost",
     "No sync packet came on a sync address that live streams name."},
    {EventKind::SyncResumed, "sync_resumed", Severity::Info, "Synchronization back",
     "Sync packets came again on a sync address."},
    {EventKind::FindingRaised, "finding_raised", Severity::Info, "Finding raised",
     "A finding began (see the findings above)."},
    {EventKind::FindingCleared, "finding_cleared", Severity::Info, "Finding cleared",
     "A finding ended."},
    {EventKind::UniverseJoined, "universe_joined", Severity::Info, "Universe joined",
     "This program joined the universe's multicast group."},
    {EventKind::FirstPacket, "first_packet", Severity::Info, "First packet",
     "The first packet of a universe came (after the join, when it was joined)."},
}};

namespace catalogue_detail {
// Compares each row's kind with its position and stops at the first mismatch. With Unicast in row
// 1 and WrongGroup in row 2, the step i = 1 would read 2 and return false. Being constexpr, it can
// run inside the compiler for the assertion below.
constexpr bool findings_in_order() {
  for (std::size_t i = 0; i < FINDING_CATALOGUE.size(); ++i) {
    // Catches a forgotten row as well. The array's length is the kind count, so a missing
    // initialiser leaves a zeroed row at the end: with one row too few, index 26 would hold kind 0
    // and fail here. One row too many does not compile in the first place.
    if (static_cast<std::size_t>(FINDING_CATALOGUE[i].kind) != i) {
      return false;
    }
  }
  return true;
}
// The same comparison over the event table, which has its own enum and row type. StreamStarted
// must be 0 and FirstPacket, in the last row, 15.
constexpr bool events_in_order() {
  for (std::size_t i = 0; i < EVENT_CATALOGUE.size(); ++i) {
    if (static_cast<std::size_t>(EVENT_CATALOGUE[i].kind) != i) {
      return false;
    }
  }
  return true;
}
}  // namespace catalogue_detail
// Stands after the function bodies because a constexpr function must be defined before a constant
// expression can call it. A failure stops the build, so a misplaced row cannot make a lookup
// return another kind's texts.
static_assert(catalogue_detail::findings_in_order(), "FINDING_CATALOGUE follows FindingKind");
// Positions are all that these two assertions cover. A repeated identifier, or a wrong severity in
// the right row, still compiles.
static_assert(catalogue_detail::events_in_order(), "EVENT_CATALOGUE follows EventKind");

// Returns the row by direct index: Unicast has the value 2 and gets row 2. The kind must be below
// FINDING_KIND_COUNT. At run time the index is not checked, so a number cast to FindingKind needs
// a range check first; in a constant expression the compiler rejects a bad index. The reference
// points into the constant table and stays valid for the life of the program.
constexpr const FindingInfo& finding_info(FindingKind kind) {
  return FINDING_CATALOGUE[static_cast<std::size_t>(kind)];
}
// Works like finding_info, with EVENT_KIND_COUNT as the bound: the values run from 0 to 15, and 16
// would read past the end.
constexpr const EventInfo& event_info(EventKind kind) {
  return EVENT_CATALOGUE[static_cast<std::size_t>(kind)];
}
// Reads the nature from the row instead of keeping a list of kinds here, so an edit to the table
// is enough to change the answer. Malformed gives true, SlowKeepalive false. The precondition of
// finding_info applies.
constexpr bool is_incident(FindingKind kind) {
  return finding_info(kind).nature == FindingNature::Incident;
}
// Defined in the source file and not constexpr, so unlike the lookups above it cannot be used in a
// constant expression. The view it returns is of a string literal and does not expire.
std::string_view to_string(FindingNature nature);

// The catalogue as the Markdown page docs/findings.md.
std::string catalogue_markdown();

}  // namespace tessara::analysis
