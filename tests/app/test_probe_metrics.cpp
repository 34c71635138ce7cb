// The probe's metrics, taken in-process from a pipeline fed by hand on a fake clock: what a scrape
// shows must be as of the scrape, and its series must agree with each other.
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/probe.h"
#include "app/probe_metrics.h"
#include "metric_lookup.h"
#include "monitor/analysis_fixture.h"

namespace tessara {
namespace {

using prometheus::MetricFamily;
using testing::DataPlan;

constexpr double T0 = 1781600000.0;

using Labels = std::map<std::string, std::string>;

std::optional<double> value(const std::vector<MetricFamily>& families, const std::string& name,
                            const Labels& labels) {
  return testing::metric_value(families, name, labels);
}

// Sums of a per-stream or per-universe series by its universe label.
std::map<std::string, double> by_universe(const std::vector<MetricFamily>& families,
                                          const std::string& name) {
  std::map<std::string, double> sums;
  for (const MetricFamily& f : families) {
    if (f.name != name) {
      continue;
    }
    for (const auto& m : f.metric) {
      for (const auto& l : m.label) {
        if (l.name == "universe") {
          sums[l.value] +=
              f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
        }
      }
    }
  }
  return sums;
}

std::string cid_label(const DataPlan& plan) {
  return analysis::cid_text(plan.cid);
}

class ProbeMetrics : public ::testing::Test {
 protected:
  ProbeMetrics() {
    probe::Config config;
    config.clock = [this] { return now.load(); };
    pipeline = std::make_shared<probe::Pipeline>(
        config, std::make_shared<MulticastReceiverSocket>("0.0.0.0", 5568, "127.0.0.1"), nullptr);
  }

  // One datagram of `plan` at the clock's time, through the live path.
  void send(const DataPlan& plan) {
    e131::DataPacketFields fields;
    fields.universe = plan.universe;
    fields.priority = plan.priority;
    fields.options = plan.options;
    fields.source_name = plan.name;
    fields.cid = plan.cid;
    fields.sequence = sequences_[plan.cid[0]]++;
    const auto bytes = e131::build_data_packet(fields, plan.slots);
    DatagramInfo info;
    info.receive_time = now.load();
    info.source_ip = IpAddress::v4(0x0a000001);
    info.source_port = 5568;
    info.destination_ip = IpAddress::v4(testing::group_of(plan.universe));
    pipeline->on_datagram(bytes, info);
  }

  // Each of `plans` at 10 Hz for `seconds`, the clock moving on.
  void run(double seconds, const std::vector<const DataPlan*>& plans) {
    for (int n = 0; n < static_cast<int>(seconds * 10 + 0.5); ++n) {
      now = now + 0.1;
      for (const DataPlan* plan : plans) {
        send(*plan);
      }
    }
  }

  std::vector<MetricFamily> scrape() {
    return probe::metric_families(*pipeline->metrics_snapshot(), "test");
  }

  std::atomic<double> now{T0};
  std::shared_ptr<probe::Pipeline> pipeline;

 private:
  std::map<std::uint8_t, std::uint8_t> sequences_;
};

// A scrape holds every datagram handled before it, and its time is the scrape's, however many
// datagrams came since the last one.
TEST_F(ProbeMetrics, AScrapeHoldsEverythingHandledBeforeIt) {
  DataPlan a;
  const Labels levels = {{"cid", cid_label(a)}, {"start_code", "0x00"}};
  run(0.5, {&a});
  EXPECT_EQ(value(scrape(), "tessara_packets_total", levels), 5.0);
  run(0.7, {&a});
  EXPECT_EQ(value(scrape(), "tessara_packets_total", levels), 12.0);
  now = now + 0.05;  // nothing came: the same figures, as of now
  const auto snapshot = pipeline->metrics_snapshot();
  EXPECT_DOUBLE_EQ(snapshot->analysis->time, now.load());
  EXPECT_EQ(value(probe::metric_families(*snapshot, "test"), "tessara_packets_total", levels),
            12.0);
}

// Streams come and go in universe 1 and 2; at every scrape each stream is up exactly while it is
// live or preview-only as of the scrape's time, and each universe's sources are its streams up.
TEST_F(ProbeMetrics, StreamUpAndUniverseSourcesFollowTheStateAtTheScrape) {
  DataPlan a, b, preview, ends, stops, other;
  b.cid = testing::cid_of(2);
  preview.cid = testing::cid_of(3);
  preview.options = e131::OPTION_PREVIEW;
  ends.cid = testing::cid_of(4);
  ends.priority = 50;
  stops.cid = testing::cid_of(5);
  stops.priority = 50;
  other.cid = testing::cid_of(6);
  other.universe = 2;
  DataPlan ended = ends;
  ended.options = e131::OPTION_STREAM_TERMINATED;

  struct Step {
    const char* what;
    std::function<void()> act;
    std::map<const DataPlan*, double> up;
    std::map<std::string, double> sources;
    double at_top;  // of universe 1: a and b share priority 100
  };
  const std::vector<Step> steps = {
      {"all sending",
       [&] {
         run(1.0, {&a, &b, &preview, &ends, &stops, &other});
       },
       {{&a, 1}, {&b, 1}, {&preview, 1}, {&ends, 1}, {&stops, 1}, {&other, 1}},
       {{"1", 5}, {"2", 1}},
       2},
      {"one terminates, two stop; 2.4 s later",
       [&] {
         for (int i = 0; i < 3; ++i) {
           send(ended);
         }
         run(2.4, {&a, &b, &preview});
       },
       {{&a, 1}, {&b, 1}, {&preview, 1}, {&ends, 0}, {&stops, 1}, {&other, 1}},
       {{"1", 4}, {"2", 1}},
       2},
      {"2.6 s after the stop",
       [&] {
         run(0.2, {&a, &b, &preview});
       },
       {{&a, 1}, {&b, 1}, {&preview, 1}, {&ends, 0}, {&stops, 0}, {&other, 0}},
       {{"1", 3}, {"2", 0}},
       2},
      {"silence, nothing handled since",
       [&] { now = now + 2.6; },
       {{&a, 0}, {&b, 0}, {&preview, 0}, {&ends, 0}, {&stops, 0}, {&other, 0}},
       {{"1", 0}, {"2", 0}},
       0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const auto families = scrape();
    for (const auto& [plan, up] : step.up) {
      const Labels labels = {{"cid", cid_label(*plan)}};
      EXPECT_EQ(value(families, "tessara_stream_up", labels), up) << plan->cid[0];
      if (up == 0) {
        EXPECT_EQ(value(families, "tessara_stream_rate_hz", labels), 0.0) << plan->cid[0];
      }
    }
    EXPECT_EQ(by_universe(families, "tessara_universe_sources"), step.sources);
    EXPECT_EQ(by_universe(families, "tessara_stream_up"), step.sources);
    EXPECT_EQ(value(families, "tessara_universe_sources_at_top_priority", {{"universe", "1"}}),
              step.at_top);
  }
}

// Two scrapers beside a feeding thread: each scrape holds what was handled before it began, and
// its universes' sources agree with its streams.
TEST_F(ProbeMetrics, ScrapesBesideTheFeedingThreadAreFreshAndAgree) {
  std::vector<DataPlan> plans(4);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    plans[i].cid = testing::cid_of(static_cast<std::uint8_t>(i + 1));
    plans[i].universe = 1 + static_cast<int>(i % 2);
  }
  std::atomic<std::uint64_t> handled{0};
  std::atomic<int> scrapers{2};
  std::thread feeder([&] {
    for (std::uint64_t n = 0; scrapers.load() > 0; ++n) {
      now = now + 0.01;
      // The last stream sends 3 s, then is silent 3 s: it goes down and comes back.
      const std::size_t count = (n / 300) % 2 == 0 ? plans.size() : plans.size() - 1;
      for (std::size_t i = 0; i < count; ++i) {
        send(plans[i]);
        handled.fetch_add(1);
      }
    }
  });
  // What a scraper saw at its first wrong scrape, if any.
  struct Seen {
    std::uint64_t handled_before = 0;
    double packets = 0;
    std::map<std::string, double> sources, up;
  };
  const auto scraper = [&](std::optional<Seen>& wrong) {
    for (int i = 0; i < 200 && !wrong; ++i) {
      Seen seen;
      seen.handled_before = handled.load();
      const auto families = scrape();
      for (const auto& [universe, n] : by_universe(families, "tessara_packets_total")) {
        seen.packets += n;
      }
      seen.sources = by_universe(families, "tessara_universe_sources");
      seen.up = by_universe(families, "tessara_stream_up");
      if (seen.packets < static_cast<double>(seen.handled_before) || seen.sources != seen.up) {
        wrong = seen;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    scrapers.fetch_sub(1);
  };
  std::optional<Seen> wrong[2];
  std::thread second(scraper, std::ref(wrong[1]));
  scraper(wrong[0]);
  second.join();
  feeder.join();
  for (const auto& seen : wrong) {
    if (seen) {
      EXPECT_GE(seen->packets, static_cast<double>(seen->handled_before));
      EXPECT_EQ(seen->sources, seen->up);
    }
  }
}

}  // namespace
}  // namespace tessara
