/*
 * Checks, at a fixed clock of 10 s and a 2.5 s timeout, at what age of its last packets a stream
 * changes state and a per-address priority stops counting.
 */
#include <gtest/gtest.h>

#include "monitor/analysis_state.h"

namespace tessara {
namespace {

using namespace analysis;

// The state of a stream at t = 10 s with a loss timeout of 2.5 s, from when its packets came.
TEST(StreamState, FromWhenLevelsCame) {
  // Rows fill the activity by position, so swapping two of its times in StreamActivity would still
  // compile but change what the rows test.
  struct Case {
    const char* what;
    StreamActivity activity;  // terminated, has_levels, first_seen, last_levels, last_live_levels
    StreamState expected;
  };
  // The timeout itself is already too old: 7.6 is 2.4 s ago and live, 7.5 is exactly 2.5 s ago and
  // lost. Termination outranks both, and silence outranks preview.
  const Case cases[] = {
      {"levels just now", {false, true, 1.0, 9.9, 9.9}, StreamState::Live},
      {"levels just within the timeout", {false, true, 1.0, 7.6, 7.6}, StreamState::Live},
      {"no levels for exactly the timeout", {false, true, 1.0, 7.5, 7.5}, StreamState::Lost},
      {"no levels ever, first packet recent", {false, false, 8.0, 0.0, 0.0}, StreamState::Live},
      {"no levels ever, first packet old", {false, false, 7.5, 0.0, 0.0}, StreamState::Lost},
      {"terminated, whatever came", {true, true, 1.0, 9.9, 9.9}, StreamState::Terminated},
      {"terminated and long silent", {true, true, 1.0, 2.0, 2.0}, StreamState::Terminated},
      {"only preview levels", {false, true, 1.0, 9.9, 0.0}, StreamState::PreviewOnly},
      {"preview levels since the timeout", {false, true, 1.0, 9.9, 7.5}, StreamState::PreviewOnly},
      {"live levels within the timeout", {false, true, 1.0, 9.9, 7.6}, StreamState::Live},
      {"preview only, then silent", {false, true, 1.0, 7.0, 0.0}, StreamState::Lost},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_state(c.activity, 10.0, 2.5), c.expected) << c.what;
  }
}

TEST(StreamState, PerAddressPriorityAppliesUntilItsTimeout) {
  struct Case {
    double pap_last;
    bool fresh;
  };
  // Same edge as above: 7.6 is still fresh, 7.5 is not.
  for (const Case c :
       {Case{0.0, false}, Case{9.0, true}, Case{7.6, true}, Case{7.5, false}, Case{1.0, false}}) {
    EXPECT_EQ(pap_fresh(c.pap_last, 10.0, 2.5), c.fresh) << "0xDD last at " << c.pap_last;
  }
}

}  // namespace
}  // namespace tessara
