// Universe lists as people type and paste them, and what each plan joins.
#include <gtest/gtest.h>

#include "monitor/join_plan.h"

namespace tessara {
namespace {

TEST(JoinPlan, ListsParseAsTypedAndPrintShortest) {
  struct Case {
    const char* text;
    std::optional<std::set<int>> universes;  // nothing: refused
  };
  // Spaces around a number or comma are accepted and order does not matter, but one bad entry
  // refuses the whole text: "1,,2" gives nothing, not {1, 2}. Universes run from 1 to 63999.
  const Case cases[] = {
      {"1-3, 101 ,205-206", std::set<int>{1, 2, 3, 101, 205, 206}},
      {"7", std::set<int>{7}},
      {" 63999 ", std::set<int>{63999}},
      {"3,1-2", std::set<int>{1, 2, 3}},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"64000", std::nullopt},
      {"5-1", std::nullopt},
      {"1,,2", std::nullopt},
      {"1,", std::nullopt},
      {"1 2", std::nullopt},
      {"1-", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing text, since every case shares one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_universe_list(c.text), c.universes);
  }
  EXPECT_EQ(universe_list_text({1, 2, 3, 101, 205, 206}), "1-3,101,205-206");
  // What the printer writes must parse back to the same set: 9, 10 and 11 fold into a range while
  // 4 and 600 stand alone.
  EXPECT_EQ(parse_universe_list(universe_list_text({4, 9, 10, 11, 600})),
            (std::set<int>{4, 9, 10, 11, 600}));
}

TEST(JoinPlan, EachModeJoinsWhatItSays) {
  // A default-constructed plan starts with universes 1 to 512 and joins others on demand.
  const JoinPlan standard;
  EXPECT_EQ(standard.start_universes().size(), 512u);
  EXPECT_EQ(standard.start_universes().front(), 1);
  EXPECT_TRUE(standard.joins_on_demand());

  const std::optional<JoinPlan> list = parse_join_plan("600, 3");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->mode, JoinPlan::Mode::List);
  // Ascending, although 600 was typed first.
  EXPECT_EQ(list->start_universes(), (std::vector<int>{3, 600}));
  EXPECT_FALSE(list->joins_on_demand());

  const std::optional<JoinPlan> none = parse_join_plan("none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->mode, JoinPlan::Mode::ListenOnly);
  EXPECT_TRUE(none->start_universes().empty());
  EXPECT_FALSE(none->joins_on_demand());
  // Only the exact word selects listening only; a longer word starting alike is refused.
  EXPECT_FALSE(parse_join_plan("nothing"));

  const std::optional<JoinPlan> discovery = parse_join_plan(" discovery ");
  ASSERT_TRUE(discovery);
  EXPECT_TRUE(discovery->follows_discovery());
  // Starts with the discovery universe alone.
  EXPECT_EQ(discovery->start_universes(), (std::vector<int>{DISCOVERY_UNIVERSE}));
  EXPECT_FALSE(discovery->joins_on_demand());
}

}  // namespace
}  // namespace tessara
