/*
 * Turns the text of a join plan into a set of universes and back, and yields the universes to join
 * at start. Two reserved words are tried first; other text is split at commas, then at a dash, and
 * each number is checked for range. Parsing is all or nothing: one bad item rejects the whole
 * text.
 */
#include "monitor/join_plan.h"

#include <charconv>

#include "net/sacn_socket.h"

namespace tessara {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::optional<int> universe_number(std::string_view text) {
  const std::string_view part = trimmed(text);
  int value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // `from_chars` stops at the first character that is no digit, so the end check is what rejects
  // "12x" or "1 2".
  if (part.empty() || error != std::errc() || end != part.data() + part.size() || value < 1 ||
      value > MAX_UNIVERSE) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::vector<int> JoinPlan::start_universes() const {
  switch (mode) {
    case Mode::Default: {
      std::vector<int> all;
      for (int u = 1; u <= PRELOAD_UNIVERSES; ++u) {
        all.push_back(u);
      }
      return all;
    }
    case Mode::List:
      return {universes.begin(), universes.end()};
    case Mode::Discovery:
      return {DISCOVERY_UNIVERSE};
    case Mode::ListenOnly:
      break;
  }
  return {};
}

std::optional<std::set<int>> parse_universe_list(std::string_view text) {
  std::set<int> universes;
  std::string_view rest = text;
  if (trimmed(rest).empty()) {
    return std::nullopt;
  }
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // Splits at the first dash only: "1-2-3" leaves "2-3" as the upper end, which fails as a
    // number.
    const auto dash = item.find('-');
    const auto first = universe_number(item.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? first : universe_number(item.substr(dash + 1));
    if (!first || !last || *last < *first) {
      return std::nullopt;  // also an empty item: a doubled or trailing comma
    }
    for (int u = *first; u <= *last; ++u) {
      // Overlaps merge in the set: "1-3,2-5" gives 1 to 5.
      universes.insert(u);
    }
    // Must come before the next `substr`: `npos + 1` wraps to 0 and would parse the last item
    // forever.
    if (comma == std::string_view::npos) {
      return universes;
    }
    rest = rest.substr(comma + 1);
  }
}

std::optional<JoinPlan> parse_join_plan(std::string_view text) {
  if (trimmed(text) == LISTEN_ONLY_WORD) {
    return JoinPlan{JoinPlan::Mode::ListenOnly, {}};
  }
  if (trimmed(text) == DISCOVERY_WORD) {
    return JoinPlan{JoinPlan::Mode::Discovery, {}};
  }
  auto universes = parse_universe_list(text);
  if (!universes) {
    return std::nullopt;
  }
  return JoinPlan{JoinPlan::Mode::List, std::move(*universes)};
}

std::string universe_list_text(const std::set<int>& universes) {
  std::string text;
  for (auto it = universes.begin(); it != universes.end();) {
    const int first = *it;
    int last = first;
    // This increment also advances the outer loop: {1, 2, 3, 7} gives "1-3", then resumes at 7 for
    // "1-3,7".
    while (++it != universes.end() && *it == last + 1) {
      last = *it;
    }
    if (!text.empty()) {
      text += ',';
    }
    text += std::to_string(first);
    if (last != first) {
      text += '-' + std::to_string(last);
    }
  }
  return text;
}

}  // namespace tessara
