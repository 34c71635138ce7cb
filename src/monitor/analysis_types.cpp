#include "monitor/analysis_types.h"

#include <fmt/format.h>

#include "base/text_format.h"
#include "monitor/finding_catalogue.h"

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
  return static_cast<std::size_t>(kind) < FINDING_CATALOGUE.size() ? finding_info(kind).identifier
                                                                   : "unknown";
}

std::string_view to_string(EventKind kind) {
  return static_cast<std::size_t>(kind) < EVENT_CATALOGUE.size() ? event_info(kind).identifier
                                                                 : "unknown";
}

Severity severity_of(FindingKind kind) {
  return static_cast<std::size_t>(kind) < FINDING_CATALOGUE.size() ? finding_info(kind).severity
                                                                   : Severity::Warning;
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
