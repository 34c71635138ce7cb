#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "monitor/finding_catalogue.h"
#include "monitor/stream_analysis.h"

namespace tessara {
namespace {

using namespace analysis;

// docs/findings.md is the catalogue as written by `catalogue_markdown`; the two never drift.
TEST(FindingCatalogue, DocsPageIsTheCatalogue) {
  const std::string path = std::string(TESSARA_DOCS_DIR) + "/findings.md";
  const std::string expected = catalogue_markdown();
  if (std::getenv("TESSARA_WRITE_DOCS") != nullptr) {
    std::ofstream(path, std::ios::binary) << expected;
  }
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), expected)
      << path << " is out of date; rewrite it with TESSARA_WRITE_DOCS=1 test_finding_catalogue";
}

// Identifiers are JSON values and metric labels, titles are what people tell apart; a '|' would
// break the docs table.
TEST(FindingCatalogue, NamesAreDistinctAndFitTheirUses) {
  std::set<std::string_view> identifiers;
  std::set<std::string_view> titles;
  auto check = [&](std::string_view identifier, std::string_view title,
                   std::string_view description) {
    SCOPED_TRACE(std::string(identifier));
    EXPECT_TRUE(identifiers.insert(identifier).second);
    EXPECT_TRUE(titles.insert(title).second);
    EXPECT_EQ(identifier.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    EXPECT_FALSE(title.empty());
    EXPECT_EQ(title.find('|'), std::string::npos);
    EXPECT_EQ(description.find('|'), std::string::npos);
    EXPECT_EQ(description.back(), '.');
  };
  for (const FindingInfo& f : FINDING_CATALOGUE) {
    check(f.identifier, f.title, f.description);
  }
  identifiers.clear();
  titles.clear();
  for (const EventInfo& e : EVENT_CATALOGUE) {
    check(e.identifier, e.title, e.description);
  }
  EXPECT_EQ(to_string(FindingKind::TopPriorityConflict), "top_priority_conflict");
  EXPECT_EQ(event_info(EventKind::StreamTerminated).title, "Stream ended");
}

// The slow keep-alive's description states the limit the analysis applies by default.
TEST(FindingCatalogue, KeepaliveDescriptionStatesTheDefaultLimit) {
  const std::string limit = fmt::format("more than {} s", AnalysisConfig{}.keepalive_limit);
  EXPECT_NE(finding_info(FindingKind::SlowKeepalive).description.find(limit),
            std::string_view::npos)
      << limit;
}

}  // namespace
}  // namespace tessara
