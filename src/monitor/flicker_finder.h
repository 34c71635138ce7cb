#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "monitor/stream_analysis.h"

namespace tessara {

// Finds the addresses whose merged output leaves the level it had when the finder was armed:
// the one frame among thousands that makes a fixture flicker. Armed on one universe or on every
// universe, it takes each universe's merged output at that moment (or when the universe is first
// seen after it) as the reference; from then on every departure from the reference is counted
// with when it first and last happened and the lowest and highest level seen. Arming again
// starts over. At most MAX_UNIVERSES universes are followed; others are left out and counted.
//
// It is an observer of the analysis's merged output: the receiver adds it while it is armed and
// removes it when disarmed, so that a disarmed finder costs the packet path nothing but the
// check for observers. Threads: `on_output` on the analysis's feeding thread, the rest on any.
class FlickerFinder : public analysis::OutputObserver {
 public:
  static constexpr std::size_t MAX_UNIVERSES = 4096;
  static constexpr int EVERY_UNIVERSE = 0;

  struct Address {
    int address = 0;  // 1 to 512
    std::uint8_t reference = 0;
    std::uint32_t departures = 0;  // times it left the reference
    double first = 0.0;            // when it first left
    double last = 0.0;             // when it last left
    std::uint8_t low = 0;          // lowest and highest level seen since the reference
    std::uint8_t high = 0;
    bool away = false;  // not at the reference now
  };

  // Follows `universe`, or EVERY_UNIVERSE.
  explicit FlickerFinder(int universe) : universe_(universe) {}

  int universe() const { return universe_; }
  // The addresses of `universe` that have left the reference, by address.
  std::vector<Address> departures(int universe) const;
  // The universes with departures, ascending, with how many addresses left in each.
  std::vector<std::pair<int, int>> universes() const;
  // Whether a reference was taken for `universe` yet.
  bool has_reference(int universe) const;
  std::uint64_t universes_left_out() const;

  bool wants(int universe) const override {
    return universe_ == EVERY_UNIVERSE || universe == universe_;
  }
  void on_output(const analysis::UniverseMerge& merge) override;
  void on_clear() override;

 private:
  struct State {
    std::array<std::uint8_t, DMX_CHANNELS> reference{};
    std::array<std::uint8_t, DMX_CHANNELS> low{};
    std::array<std::uint8_t, DMX_CHANNELS> high{};
    std::array<std::uint32_t, DMX_CHANNELS> departures{};
    std::array<double, DMX_CHANNELS> first{};
    std::array<double, DMX_CHANNELS> last{};
    std::array<bool, DMX_CHANNELS> away{};
    int departed = 0;  // addresses with departures
  };

  const int universe_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<int, State> states_;
  std::uint64_t left_out_ = 0;
};

}  // namespace tessara
