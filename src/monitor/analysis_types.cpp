#include "monitor/analysis_types.h"

#include <fmt/format.h>

#include "base/text_format.h"

namespace tessara::analysis {

std::string_view to_string(Winning winning) {
  switch (winning) {
    case Winning::None:
      return "none";
    case Winning::Backup:
      return "backup";
    case Winning::InControl:
      return "in_control";
    case Winning::Tie:
      return "tie";
    case Winning::Conflict:
      return "conflict";
  }
  return "none";
}

std::string_view describe(StreamState state) {
  switch (state) {
    case StreamState::Live:
      return "live";
    case StreamState::Terminated:
      return "ended (stream terminated)";
    case StreamState::Lost:
      return "lost (no levels for 2.5 s)";
    case StreamState::PreviewOnly:
      return "preview only";
  }
  return "unknown";
}

std::string_view describe(Winning winning) {
  switch (winning) {
    case Winning::None:
      return "not in the merge";
    case Winning::Backup:
      return "backup (wins no address)";
    case Winning::InControl:
      return "in control";
    case Winning::Tie:
      return "in control, tied with another source at the same levels";
    case Winning::Conflict:
      return "in conflict: another source at the same priority sends other levels";
  }
  return "not in the merge";
}

std::string_view to_string(StreamState state) {
  switch (state) {
    case StreamState::Live:
      return "live";
    case StreamState::Terminated:
      return "terminated";
    case StreamState::Lost:
      return "lost";
    case StreamState::PreviewOnly:
      return "preview_only";
  }
  return "unknown";
}

std::string_view to_string(Addressing addressing) {
  switch (addressing) {
    case Addressing::Unknown:
      return "unknown";
    case Addressing::RightGroup:
      return "right_group";
    case Addressing::WrongGroup:
      return "wrong_group";
    case Addressing::Unicast:
      return "unicast";
    case Addressing::Broadcast:
      return "broadcast";
  }
  return "unknown";
}

std::string_view to_string(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "info";
    case Severity::Warning:
      return "warning";
    case Severity::Error:
      return "error";
  }
  return "unknown";
}

std::string_view to_string(FindingKind kind) {
  switch (kind) {
    case FindingKind::PriorityOutOfRange:
      return "priority_out_of_range";
    case FindingKind::WrongGroup:
      return "wrong_group";
    case FindingKind::Unicast:
      return "unicast";
    case FindingKind::Broadcast:
      return "broadcast";
    case FindingKind::Malformed:
      return "malformed";
    case FindingKind::NameNotTerminated:
      return "name_not_terminated";
    case FindingKind::ZeroCid:
      return "zero_cid";
    case FindingKind::InvalidCid:
      return "invalid_cid";
    case FindingKind::CidOnSeveralAddresses:
      return "cid_on_several_addresses";
    case FindingKind::NameOnSeveralCids:
      return "name_on_several_cids";
    case FindingKind::DiscoveryUnsorted:
      return "discovery_unsorted";
    case FindingKind::AnnouncedNotSent:
      return "announced_not_sent";
    case FindingKind::SentNotAnnounced:
      return "sent_not_announced";
    case FindingKind::PapWithoutLevels:
      return "pap_without_levels";
    case FindingKind::SyncLost:
      return "sync_lost";
    case FindingKind::SyncWrongGroup:
      return "sync_wrong_group";
    case FindingKind::SequenceErrors:
      return "sequence_errors";
    case FindingKind::SlowKeepalive:
      return "slow_keepalive";
    case FindingKind::SourcesExceeded:
      return "sources_exceeded";
    case FindingKind::TopPriorityConflict:
      return "top_priority_conflict";
    case FindingKind::KernelDrops:
      return "kernel_drops";
    case FindingKind::CapacityReached:
      return "capacity_reached";
  }
  return "unknown";
}

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::StreamStarted:
      return "stream_started";
    case EventKind::StreamTerminated:
      return "stream_terminated";
    case EventKind::StreamLost:
      return "stream_lost";
    case EventKind::StreamRecovered:
      return "stream_recovered";
    case EventKind::PriorityChanged:
      return "priority_changed";
    case EventKind::NameChanged:
      return "name_changed";
    case EventKind::AddressChanged:
      return "address_changed";
    case EventKind::PapStarted:
      return "pap_started";
    case EventKind::PapStopped:
      return "pap_stopped";
    case EventKind::SequenceErrorBurst:
      return "sequence_error_burst";
    case EventKind::SyncLost:
      return "sync_lost";
    case EventKind::SyncResumed:
      return "sync_resumed";
    case EventKind::FindingRaised:
      return "finding_raised";
    case EventKind::FindingCleared:
      return "finding_cleared";
    case EventKind::UniverseJoined:
      return "universe_joined";
    case EventKind::FirstPacket:
      return "first_packet";
  }
  return "unknown";
}

Severity severity_of(FindingKind kind) {
  switch (kind) {
    case FindingKind::PriorityOutOfRange:
    case FindingKind::Malformed:
    case FindingKind::ZeroCid:
    case FindingKind::InvalidCid:
    case FindingKind::CidOnSeveralAddresses:
    case FindingKind::SyncLost:
    case FindingKind::SourcesExceeded:
    case FindingKind::TopPriorityConflict:
    case FindingKind::KernelDrops:
      return Severity::Error;
    case FindingKind::WrongGroup:
    case FindingKind::Unicast:
    case FindingKind::NameNotTerminated:
    case FindingKind::NameOnSeveralCids:
    case FindingKind::PapWithoutLevels:
    case FindingKind::SyncWrongGroup:
    case FindingKind::SequenceErrors:
    case FindingKind::SlowKeepalive:
    case FindingKind::CapacityReached:
    case FindingKind::AnnouncedNotSent:
      return Severity::Warning;
    case FindingKind::Broadcast:
    case FindingKind::DiscoveryUnsorted:
    case FindingKind::SentNotAnnounced:
      return Severity::Info;
  }
  return Severity::Warning;
}

std::string cid_text(const Cid& c) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}"
      "{:02x}",
      c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14],
      c[15]);
}

std::string ipv4_text(std::uint32_t a) {
  return text::dotted_quad(a);
}

}  // namespace tessara::analysis
