#include "monitor/analysis_types.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "base/text_format.h"
#include "monitor/finding_catalogue.h"

namespace tessara::analysis {

namespace {

// Each state's words and colour: its name in logs, JSON and metrics, its description for
// people, the word a view shows for it, and its colour on screen (0xRRGGBB). docs/glossary.md
// gives the same words and colours to technicians.
struct Words {
  std::string_view name;
  std::string_view description;
  std::string_view label = {};
  std::uint32_t colour = 0;
};

// Not in control (backup, out of the merge) is one grey everywhere: the grid's tiles, the list.
constexpr std::uint32_t NOT_IN_CONTROL = 0x555560;
constexpr std::uint32_t IN_CONTROL = 0xc8ccd4;
constexpr std::uint32_t CONFLICT = 0xff4444;

constexpr std::array<Words, 5> WINNING_WORDS{{
    {"none", "not in the merge", "\u2014", NOT_IN_CONTROL},
    {"backup", "backup (wins no address)", "backup", NOT_IN_CONTROL},
    {"in_control", "in control", "in control", IN_CONTROL},
    {"tie", "in control, tied with another source at the same levels", "tie", IN_CONTROL},
    {"conflict", "in conflict: another source at the same priority sends other levels", "conflict",
     CONFLICT},
}};

const std::array<Words, 4>& stream_state_words() {
  static const std::string lost =
      fmt::format("lost (no levels for {} s)", text::shortest_real(STREAM_LOSS_TIMEOUT));
  static const std::array<Words, 4> words{{
      {"live", "live", "live", 0x009e73},
      {"terminated", "ended (stream terminated)", "ended", NOT_IN_CONTROL},
      {"lost", lost, "lost", 0xf0e442},
      {"preview_only", "preview only", "preview only", 0x8a8ec0},
  }};
  return words;
}

// Colours a colour-blind eye can tell apart on the dark background, none of them the red of a
// conflict, the grey of not in control or the green of live.
constexpr std::array<std::uint32_t, SOURCE_PALETTE_SIZE> SOURCE_PALETTE{
    0x3b82f6, 0xf59e0b, 0x10b981, 0xa855f7, 0xec4899,
    0x14b8a6, 0xeab308, 0xf97316, 0x84cc16, 0x0ea5e9,
};

template <std::size_t N, typename Enum>
const Words& words_of(const std::array<Words, N>& table, Enum value) {
  static constexpr Words UNKNOWN{"unknown", "unknown", "unknown"};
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

std::uint32_t colour_of(Winning winning) {
  return words_of(WINNING_WORDS, winning).colour;
}

std::string_view label(StreamState state) {
  return words_of(stream_state_words(), state).label;
}

std::uint32_t colour_of(StreamState state) {
  return words_of(stream_state_words(), state).colour;
}

std::uint32_t source_colour(const Cid& cid) {
  // FNV-1a over the CID's bytes: the same on every machine and in every run.
  std::uint32_t hash = 2166136261U;
  for (const std::uint8_t byte : cid) {
    hash = (hash ^ byte) * 16777619U;
  }
  return SOURCE_PALETTE[hash % SOURCE_PALETTE.size()];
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
