#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e131/e131_packet.h"

namespace tessara {

// What reception joins. Joining is not neutral: each membership pulls the group's traffic onto
// the switch port, so a monitor can be told to join only a list, or nothing at all.
struct JoinPlan {
  enum class Mode {
    Default,     // universes 1..512 at start, and any other universe once it shows up
    List,        // the listed universes only
    ListenOnly,  // nothing: what arrives anyway (unicast, flooded multicast)
    Discovery,   // universe discovery's group, then what discovery announces, while announced
  };
  Mode mode = Mode::Default;
  std::set<int> universes;  // Mode::List

  // The universes whose groups are joined at start, in order.
  std::vector<int> start_universes() const;
  // Whether the plan follows what universe discovery announces.
  bool follows_discovery() const { return mode == Mode::Discovery; }
  // Whether a universe that shows up is joined then.
  bool joins_on_demand() const { return mode == Mode::Default; }

  friend bool operator==(const JoinPlan&, const JoinPlan&) = default;
};

inline constexpr int MAX_UNIVERSE = 63999;
using e131::DISCOVERY_UNIVERSE;
// The words the command lines take besides a list.
inline constexpr std::string_view LISTEN_ONLY_WORD = "none";
inline constexpr std::string_view DISCOVERY_WORD = "discovery";

// Universes written as a list of numbers and ranges, "1-20, 101, 205-210" (spaces anywhere but
// inside a number), each 1..63999; nothing when malformed or empty.
std::optional<std::set<int>> parse_universe_list(std::string_view text);
// A plan from the command line's text: "none" listens only, "discovery" follows universe
// discovery, a list is joined alone.
std::optional<JoinPlan> parse_join_plan(std::string_view text);
// The universes as the shortest list of ranges: "1-20,101,205-210".
std::string universe_list_text(const std::set<int>& universes);

}  // namespace tessara
