#include <gtest/gtest.h>

#include <QComboBox>
#include <map>

#include "monitor/analysis_merge.h"
#include "ui/compare_window.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

using namespace analysis;

Cid cid_of(std::uint8_t n) {
  Cid cid{};
  cid.fill(n);
  return cid;
}

// A universe's merge over sources at priority 100 with the given levels, as the store makes it.
UniverseMerge merge_of(int universe,
                       const std::vector<std::pair<std::string, DmxLevels>>& sources) {
  UniverseMerge merge;
  merge.universe = universe;
  std::vector<MergeSource> views;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    MergeCandidate c;
    c.cid = cid_of(static_cast<std::uint8_t>(i + 1));
    c.name = sources[i].first;
    c.priority = 100;
    c.levels = sources[i].second;
    c.slot_count = DMX_CHANNELS;
    merge.candidates.push_back(c);
  }
  for (const MergeCandidate& c : merge.candidates) {
    views.push_back({c.levels.data(), nullptr, c.slot_count, 100});
  }
  merge_sources(views, merge.with_pap, merge.without_pap);
  return merge;
}

DmxLevels levels_with(std::map<int, std::uint8_t> changes) {
  DmxLevels levels{};
  levels.fill(100);
  for (const auto& [address, level] : changes) {
    levels[static_cast<std::size_t>(address - 1)] = level;
  }
  return levels;
}

// Universe 1: a main console and a backup that lags at addresses 3 (lower) and 7 (higher).
class CompareWindowTest : public ::testing::Test {
 protected:
  std::map<int, UniverseMerge> merges = {
      {1, merge_of(1, {{"Main", levels_with({})}, {"Backup", levels_with({{3, 40}, {7, 200}})}})}};
  // Made after the merges it reads.
  CompareWindow window{[this](int universe) -> std::optional<UniverseMerge> {
    const auto found = merges.find(universe);
    return found != merges.end() ? std::optional(found->second) : std::nullopt;
  }};
};

TEST_F(CompareWindowTest, SaysWhichAddressesDifferForEachPairOfSides) {
  struct Case {
    const char* what;
    CompareSide left;
    CompareSide right;
    std::vector<int> differing;
    QString summary;
  };
  const Case cases[] = {
      {"two sources of one universe",
       {1, cid_of(1)},
       {1, cid_of(2)},
       {3, 7},
       QStringLiteral("2 addresses differ (first 3)")},
      // The merged output takes the higher level at 7 and the main's at 3.
      {"merged output against the main",
       {1, std::nullopt},
       {1, cid_of(1)},
       {7},
       QStringLiteral("1 address differs (address 7)")},
      {"a source against itself",
       {1, cid_of(2)},
       {1, cid_of(2)},
       {},
       QStringLiteral("No address differs")},
      {"a universe with no source",
       {1, std::nullopt},
       {2, std::nullopt},
       {},
       QStringLiteral("Nothing to compare: universe 2 has no source")},
      {"a source that is not sending",
       {1, cid_of(9)},
       {1, std::nullopt},
       {},
       QStringLiteral("Nothing to compare: the source chosen is not sending universe 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.set_sides(c.left, c.right);
    EXPECT_EQ(window.differing(), c.differing);
    EXPECT_EQ(window.summary(), c.summary);
  }
}

TEST_F(CompareWindowTest, OffersTheUniversesSourcesAndKeepsTheChoiceAcrossRefreshes) {
  window.set_sides({1, cid_of(2)}, {1, std::nullopt});
  auto* left = window.findChild<QComboBox*>(QStringLiteral("compare_source_0"));
  ASSERT_NE(left, nullptr);
  ASSERT_EQ(left->count(), 3);
  EXPECT_EQ(left->itemText(0), QStringLiteral("Merged output"));
  EXPECT_TRUE(left->itemText(1).startsWith(QStringLiteral("Main (CID 01010101")));
  EXPECT_EQ(left->currentText(), left->itemText(2));  // the backup, now named

  // Against the merged output, the backup is low at 3; once it catches up there, the two agree.
  EXPECT_EQ(window.differing(), std::vector<int>{3});
  merges[1] = merge_of(1, {{"Main", levels_with({})}, {"Backup", levels_with({{7, 200}})}});
  window.refresh();
  EXPECT_EQ(left->currentIndex(), 2);
  EXPECT_EQ(window.summary(), QStringLiteral("No address differs"));
  // It stops: still offered under its name, with nothing to compare.
  merges[1] = merge_of(1, {{"Main", levels_with({})}});
  window.refresh();
  EXPECT_EQ(left->currentIndex(), 2);
  EXPECT_EQ(window.summary(),
            QStringLiteral("Nothing to compare: the source chosen is not sending universe 1"));
}

}  // namespace
}  // namespace tessara
