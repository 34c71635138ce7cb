/*
 * Finds one number in collected Prometheus metric families by family name and labels, so that a
 * test can check an exported figure.
 */
#pragma once

#include <prometheus/metric_family.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessara::testing {

using MetricLabels = std::map<std::string, std::string>;

// The value of the sample of `name` whose labels include `labels`; nothing when there is none.
inline std::optional<double> metric_value(const std::vector<prometheus::MetricFamily>& families,
                                          const std::string& name, const MetricLabels& labels) {
  for (const prometheus::MetricFamily& f : families) {
    if (f.name != name) {
      continue;
    }
    for (const auto& m : f.metric) {
      // Labels of the sample that were not asked for do not matter, and an empty `labels` matches
      // the first sample of the family.
      const bool match = std::all_of(labels.begin(), labels.end(), [&](const auto& wanted) {
        return std::any_of(m.label.begin(), m.label.end(), [&](const auto& l) {
          return l.name == wanted.first && l.value == wanted.second;
        });
      });
      if (match) {
        // A family that is no counter is read as a gauge.
        return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tessara::testing
