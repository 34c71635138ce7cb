#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "monitor/analysis_merge.h"

namespace tessara {
namespace {

using namespace analysis;

// A source's values, owned, and the view the merge takes of them.
struct Source {
  std::vector<std::uint8_t> levels;
  int priority = 100;
  std::vector<std::uint8_t> pap;  // empty: no 0xDD in use

  MergeSource view() const {
    return MergeSource{levels.data(), pap.empty() ? nullptr : pap.data(),
                       static_cast<std::uint16_t>(levels.size()),
                       static_cast<std::uint8_t>(priority)};
  }
};

std::vector<MergeSource> views(const std::vector<Source>& sources) {
  std::vector<MergeSource> out;
  for (const Source& s : sources) {
    out.push_back(s.view());
  }
  return out;
}

// What one address of both merges should come to.
struct Expect {
  int level;
  int priority;
  int winners;
  int sources;
  int winner;  // -1: nothing sources it
};

void expect_address(const AddressMerge& m, const Expect& e, const char* what, const char* merge,
                    int address) {
  EXPECT_EQ(m.level, e.level) << what << ", " << merge << ", address " << address;
  EXPECT_EQ(m.priority, e.priority) << what << ", " << merge << ", address " << address;
  EXPECT_EQ(m.winners, e.winners) << what << ", " << merge << ", address " << address;
  EXPECT_EQ(m.sources, e.sources) << what << ", " << merge << ", address " << address;
  EXPECT_EQ(m.winner, e.winner) << what << ", " << merge << ", address " << address;
}

// Per address (the first three; the fourth is sourced by nothing in any case): the highest
// priority wins whatever its level, a tie takes the highest level, and with 0xDD a per-address
// priority replaces the universe priority, 0 leaving the address out.
TEST(Merge, BothMergesAddressByAddress) {
  struct Case {
    const char* what;
    std::vector<Source> sources;
    std::array<Expect, 3> with;
    std::array<Expect, 3> without;
  };
  const Case cases[] = {
      {"one source",
       {{{10, 20, 30}, 100, {}}},
       {{{10, 100, 1, 1, 0}, {20, 100, 1, 1, 0}, {30, 100, 1, 1, 0}}},
       {{{10, 100, 1, 1, 0}, {20, 100, 1, 1, 0}, {30, 100, 1, 1, 0}}}},
      {"the higher priority wins with a lower level",
       {{{200, 200, 200}, 100, {}}, {{5, 6, 7}, 120, {}}},
       {{{5, 120, 1, 2, 1}, {6, 120, 1, 2, 1}, {7, 120, 1, 2, 1}}},
       {{{5, 120, 1, 2, 1}, {6, 120, 1, 2, 1}, {7, 120, 1, 2, 1}}}},
      {"a tie takes the highest level",
       {{{10, 90, 50}, 100, {}}, {{40, 30, 50}, 100, {}}},
       {{{40, 100, 2, 2, 1}, {90, 100, 2, 2, 0}, {50, 100, 2, 2, 0}}},
       {{{40, 100, 2, 2, 1}, {90, 100, 2, 2, 0}, {50, 100, 2, 2, 0}}}},
      {"0xDD raises one address and leaves one out",
       {{{10, 20, 30}, 100, {150, 0, 100}}, {{70, 80, 90}, 100, {}}},
       {{{10, 150, 1, 2, 0}, {80, 100, 1, 1, 1}, {90, 100, 2, 2, 1}}},
       {{{70, 100, 2, 2, 1}, {80, 100, 2, 2, 1}, {90, 100, 2, 2, 1}}}},
      {"a short packet sources only its slots",
       {{{10}, 100, {}}, {{5, 6}, 50, {}}},
       {{{10, 100, 1, 2, 0}, {6, 50, 1, 1, 1}, {0, 0, 0, 0, -1}}},
       {{{10, 100, 1, 2, 0}, {6, 50, 1, 1, 1}, {0, 0, 0, 0, -1}}}},
      {"nothing left with 0xDD",
       {{{10, 20, 30}, 100, {0, 0, 0}}},
       {{{0, 0, 0, 0, -1}, {0, 0, 0, 0, -1}, {0, 0, 0, 0, -1}}},
       {{{10, 100, 1, 1, 0}, {20, 100, 1, 1, 0}, {30, 100, 1, 1, 0}}}},
  };
  for (const Case& c : cases) {
    const std::vector<MergeSource> sources = views(c.sources);
    AddressMerges with;
    AddressMerges without;
    with[3].level = 99;  // whatever was there before is cleared
    merge_sources(sources, with, without);
    for (int a = 0; a < 3; ++a) {
      expect_address(with[a], c.with[a], c.what, "with 0xDD", a + 1);
      expect_address(without[a], c.without[a], c.what, "without 0xDD", a + 1);
    }
    for (const AddressMerges* m : {&with, &without}) {
      EXPECT_EQ((*m)[3].winner, -1) << c.what;
      EXPECT_EQ((*m)[3].level, 0) << c.what;
      EXPECT_EQ((*m)[DMX_CHANNELS - 1].sources, 0) << c.what;
    }
  }
}

TEST(Merge, MergeInKeepsTheFirstOfEqualLevels) {
  AddressMerge m;
  merge_in(m, 100, 50, 0);
  merge_in(m, 100, 50, 1);  // same priority, same level: the first stays the winner
  merge_in(m, 90, 255, 2);  // lower priority: counted as a source, nothing else
  EXPECT_EQ(m.winner, 0);
  EXPECT_EQ(m.winners, 2);
  EXPECT_EQ(m.sources, 3);
  EXPECT_EQ(m.level, 50);
  merge_in(m, 0, 7, 3);  // a priority of 0 still loses to the 100 at the top
  EXPECT_EQ(m.priority, 100);
}

// How each source fares from the tops of the merge with 0xDD: alone at the top of an address is
// in control, sharing it is a tie when the levels agree and a conflict when they do not; of its
// addresses the one that says most counts (a conflict over a tie over in control).
TEST(Merge, WinningFromTheAddressTops) {
  struct Case {
    const char* what;
    std::vector<Source> sources;
    std::vector<Winning> expected;
  };
  const Case cases[] = {
      {"alone", {{{1, 2}, 100, {}}}, {Winning::InControl}},
      {"higher priority elsewhere",
       {{{1, 2}, 100, {}}, {{3, 4}, 101, {}}},
       {Winning::Backup, Winning::InControl}},
      {"same levels: a tie", {{{9, 9}, 100, {}}, {{9, 9}, 100, {}}}, {Winning::Tie, Winning::Tie}},
      {"one address disagrees: a conflict",
       {{{9, 9}, 100, {}}, {{9, 8}, 100, {}}},
       {Winning::Conflict, Winning::Conflict}},
      // A tie on the first two addresses says more than being alone on the third.
      {"a tie outranks being alone elsewhere",
       {{{9, 9, 1}, 100, {}}, {{9, 9}, 100, {}}},
       {Winning::Tie, Winning::Tie}},
      // A conflict anywhere beats being alone elsewhere.
      {"a conflict beats being alone",
       {{{9, 9, 1}, 100, {}}, {{8, 9}, 100, {}}},
       {Winning::Conflict, Winning::Conflict}},
      // 0xDD: the higher universe priority loses the address its per-address priority leaves
      // out, and the other wins it.
      {"0xDD hands an address over",
       {{{1, 2}, 150, {150, 0}}, {{3, 4}, 100, {}}},
       {Winning::InControl, Winning::InControl}},
      {"0xDD lowers every address",
       {{{1, 2}, 150, {50, 50}}, {{3, 4}, 100, {}}},
       {Winning::Backup, Winning::InControl}},
  };
  for (const Case& c : cases) {
    const std::vector<MergeSource> sources = views(c.sources);
    AddressTops tops;
    address_tops(sources, tops);
    ASSERT_EQ(sources.size(), c.expected.size()) << c.what;
    const std::vector<Winning> all = winnings(sources);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      EXPECT_EQ(winning_in(sources[i], tops), c.expected[i]) << c.what << ", source " << i;
      EXPECT_EQ(all[i], c.expected[i]) << c.what << ", source " << i << ", all at once";
    }
  }
}

// `winnings` answers sources without 0xDD and of one slot count from their priorities and levels
// alone: the same answers as address by address, for many random universes of that kind (ties,
// disagreements on one address, several priorities, no slots) and of others (0xDD, slot counts
// that differ).
TEST(Merge, WinningsAllAtOnceAgreeWithAddressByAddress) {
  std::mt19937 random(5568);
  for (int round = 0; round < 2000; ++round) {
    const int count = 1 + static_cast<int>(random() % 4);
    const bool uniform = round % 4 != 0;
    const std::size_t slots = round % 50 == 0 ? 0 : 1 + random() % 512;
    std::vector<Source> sources(static_cast<std::size_t>(count));
    for (Source& s : sources) {
      s.priority = 100 + static_cast<int>(random() % 3);
      s.levels.resize(uniform ? slots : 1 + random() % 512);
      for (std::uint8_t& level : s.levels) {
        level = static_cast<std::uint8_t>(random() % 3 == 0 ? 255 : 40);
      }
      if (!uniform && random() % 2 == 0) {
        s.pap.resize(s.levels.size());
        for (std::uint8_t& p : s.pap) {
          p = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : 100 + random() % 3);
        }
      }
    }
    // Now and then the top sources send the same levels, or differ at one address only.
    if (count > 1 && random() % 2 == 0) {
      for (Source& s : sources) {
        s.levels = sources.front().levels;
        if (!s.pap.empty()) {
          s.pap.resize(s.levels.size(), 100);  // a per-address priority for every slot it sends
        }
      }
      if (random() % 2 == 0 && !sources.back().levels.empty()) {
        sources.back().levels[random() % sources.back().levels.size()] ^= 1;
      }
    }
    const std::vector<MergeSource> views_of = views(sources);
    AddressTops tops;
    address_tops(views_of, tops);
    const std::vector<Winning> all = winnings(views_of);
    for (std::size_t i = 0; i < views_of.size(); ++i) {
      ASSERT_EQ(all[i], winning_in(views_of[i], tops)) << "round " << round << ", source " << i;
    }
  }
}

TEST(Merge, TopConflictNamesTheFirstAddressAndCountsThemAll) {
  const std::vector<Source> owned = {
      {{5, 5, 7, 1, 2}, 100, {}},
      {{5, 6, 7, 2, 2}, 100, {}},
      {{0, 0, 0, 9, 0}, 100, {}},
      {{0, 0, 0, 0, 0}, 90, {}},  // below the top: takes no part
  };
  const std::vector<MergeSource> sources = views(owned);
  AddressTops tops;
  address_tops(sources, tops);
  EXPECT_EQ(tops[0].count, 3);
  EXPECT_EQ(tops[0].low, 0);
  EXPECT_EQ(tops[0].high, 5);
  const TopConflict c = top_conflict(tops);
  EXPECT_EQ(c.addresses, 5);
  EXPECT_EQ(c.first, 1);
  EXPECT_EQ(c.priority, 100);
  EXPECT_EQ(c.sources, 3);

  // Only addresses whose top sources disagree count: not agreeing levels, nor a lower priority.
  const std::vector<Source> calm = {{{5, 5}, 100, {}}, {{5, 0}, 100, {}}, {{9, 9}, 90, {}}};
  address_tops(views(calm), tops);
  const TopConflict none = top_conflict(tops);
  EXPECT_EQ(none.addresses, 1);  // the second address: 5 against 0
  EXPECT_EQ(none.first, 2);
  const std::vector<Source> agreeing = {{{5, 5}, 100, {}}, {{5, 5}, 100, {}}};
  address_tops(views(agreeing), tops);
  EXPECT_EQ(top_conflict(tops).addresses, 0);
  EXPECT_EQ(top_conflict(tops).first, 0);
}

}  // namespace
}  // namespace tessara
