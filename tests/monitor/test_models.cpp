/*
 * Checks the record of one source on a universe and the key that tells sources apart: a new
 * record's defaults, the values computed from its stored bytes, and how keys compare.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "monitor/models.h"

namespace tessara {
namespace {

TEST(UniverseData, CreateEmptyHasTheDocumentedDefaults) {
  // The clock is passed in, so last_seen can be compared exactly.
  const UniverseData d = UniverseData::create_empty(1, [] { return 1234.5; });
  EXPECT_EQ(d.universe, 1);
  EXPECT_EQ(d.priority, 100);
  EXPECT_EQ(d.cid_str(), std::string(32, '0'));
  EXPECT_EQ(d.source_ip, "");
  EXPECT_EQ(d.source_name, "");
  EXPECT_EQ(d.active_channels(), 0);
  EXPECT_EQ(d.pps, 0.0);
  EXPECT_EQ(d.last_seen, 1234.5);
  EXPECT_TRUE(d.is_active);
  EXPECT_FALSE(d.is_conflict);
  EXPECT_FALSE(d.is_timeout);
}

TEST(UniverseData, CidStrIsLowercaseHexWithLeadingZeros) {
  UniverseData d = UniverseData::create_empty(1);
  d.cid.fill(255);
  // Ten must print as "0a"; without padding the text would be 31 digits.
  d.cid[0] = 10;
  EXPECT_EQ(d.cid_str(), "0a" + std::string(30, 'f'));
}

TEST(UniverseData, ActiveChannelsCountsLevelsAboveZero) {
  UniverseData d = UniverseData::create_empty(1);
  EXPECT_EQ(d.active_channels(), 0);
  d.dmx_values.fill(255);
  EXPECT_EQ(d.active_channels(), 512);
  d.dmx_values.fill(0);
  // The first and last slots, so a count missing either end gives 1.
  d.dmx_values[0] = 1;
  d.dmx_values[511] = 1;
  EXPECT_EQ(d.active_channels(), 2);
}

TEST(SourceKey, EveryPartTellsKeysApart) {
  const std::unordered_set<SourceKey> keys{
      {1, "10.0.0.1", "A"}, {2, "10.0.0.1", "A"}, {1, "10.0.0.2", "A"}, {1, "10.0.0.1", "B"}};
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_TRUE(keys.contains(SourceKey{1, "10.0.0.1", "A"}));
  // The universe is compared before the strings.
  EXPECT_LT((SourceKey{1, "b", "z"}), (SourceKey{2, "a", "a"}));
}

}  // namespace
}  // namespace tessara
