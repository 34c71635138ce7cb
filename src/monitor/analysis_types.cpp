#include "monitor/analysis_types.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "base/text_format.h"
#include "monitor/finding_catalogue.h"

namespace tessara::analysis {

namespace {

// Each state's two words: its name in logs, JSON and metrics, and its description for people.
struct Words {
  std::string_view name;
  std::string_view description;
  std::string_view label = {};  // short, for a table cell
};

constexpr std::array<Words, 5> WINNING_WORDS{{
    {"none", "not in the merge", "\u2014"},
    {"backup", "backup (wins no address)", "backup"},
    {"in_control", "in control", "in control"},
    {"tie", "in control, tied with another source at the same levels", "tie"},
    {"conflict", "in conflict: another source at the same priority sends other levels", "conflict"},
}};

const std::array<Words, 4>& stream_state_words() {
  static const std::string lost =
      fmt::format("lost (no levels for {} s)", text::shortest_real(STREAM_LOSS_TIMEOUT));
  static const std::array<Words, 4> words{{
      {"live", "live"},
      {"terminated", "ended (stream terminated)"},
      {"lost", lost},
      {"preview_only", "preview only"},
  }};
  return words;
}

template <std::size_t N, typename Enum>
const Words& words_of(const std::array<Words, N>& table, Enum value) {
  static constexpr Words UNKNOWN{"unknown", "unknown"};
  const auto index = static_cast<std::size_t>(value);
  return index < N ? table[index] : UNKNOWN;
}

}  // namespace

std::string_view to_string(Winning winning) {
  return words_of(WINNING_WORDS, winning).name;
}

std::string_view describe(Winning winning) {
  return words_of(WINNING_WORDS, winning).description;
}

std::string_view label(Winning winning) {
  return words_of(WINNING_WORDS, winning).label;
}

std::string_view to_string(StreamState state) {
  return words_of(stream_state_words(), state).name;
}

std::string_view describe(StreamState state) {
  return words_of(stream_state_words(), state).description;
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
