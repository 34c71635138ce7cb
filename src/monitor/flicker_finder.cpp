/*
 * Compares each merged output frame of a universe with the first one seen and keeps, for each
 * address, how often, when and how far it strayed. The first `on_output` for a universe only
 * stores the reference; later ones update the state that `departures` and `universes` copy out.
 * One mutex guards it all, so queries can run while frames arrive.
 */
#include "monitor/flicker_finder.h"

#include <algorithm>

namespace tessara {

void FlickerFinder::on_output(const analysis::UniverseMerge& merge) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(merge.universe);
  if (it == states_.end()) {
    if (states_.size() >= MAX_UNIVERSES) {
      ++left_out_;
      return;
    }
    State& s = states_[merge.universe];
    for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
      s.reference[a] = s.low[a] = s.high[a] = merge.with_pap[a].level;
    }
    return;
  }
  State& s = it->second;
  for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
    const std::uint8_t level = merge.with_pap[a].level;
    s.low[a] = std::min(s.low[a], level);
    s.high[a] = std::max(s.high[a], level);
    // A departure is counted on the step from the reference to away, not for each frame: levels
    // 10, 12, 15, 10, 12 against a reference of 10 make two.
    if (level == s.reference[a]) {
      s.away[a] = false;
    } else if (!s.away[a]) {
      s.away[a] = true;
      // The old count is tested, so an address adds to `departed` once, however often it leaves.
      if (s.departures[a]++ == 0) {
        s.first[a] = merge.time;
        ++s.departed;
      }
      s.last[a] = merge.time;
    }
  }
}

void FlickerFinder::on_clear() {
  std::lock_guard lock(mutex_);
  states_.clear();
}

std::vector<FlickerFinder::Address> FlickerFinder::departures(int universe) const {
  std::vector<Address> out;
  std::lock_guard lock(mutex_);
  const auto it = states_.find(universe);
  if (it == states_.end()) {
    return out;
  }
  const State& s = it->second;
  for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
    if (s.departures[a] > 0) {
      out.push_back(Address{static_cast<int>(a) + 1, s.reference[a], s.departures[a], s.first[a],
                            s.last[a], s.low[a], s.high[a], s.away[a]});
    }
  }
  return out;
}

std::vector<std::pair<int, int>> FlickerFinder::universes() const {
  std::vector<std::pair<int, int>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [universe, s] : states_) {
    if (s.departed > 0) {
      out.emplace_back(universe, s.departed);
    }
  }
  return out;
}

bool FlickerFinder::has_reference(int universe) const {
  std::lock_guard lock(mutex_);
  return states_.contains(universe);
}

std::uint64_t FlickerFinder::universes_left_out() const {
  std::lock_guard lock(mutex_);
  return left_out_;
}

}  // namespace tessara
