#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "monitor/analysis_types.h"

namespace tessara::analysis {

// Who a finding is about. With the kind it is the finding's key: raising the same kind about the
// same subject again updates the one finding.
struct FindingSubject {
  int universe = 0;  // 0 when not about one universe
  Cid cid{};         // zero when not about one CID
  IpAddress sender;
  std::int64_t sub = 0;  // tells apart findings of one kind about one subject
};

// The findings of the analysis, bounded, with their raising and clearing. Not thread-safe: it
// lives in the analysis engine, under its lock.
//
// States are raised by the checks (and by the packet path, the moment it sees one) and clear at
// the first check that looks at their kind and no longer raises them: a check calls `begin_pass`,
// raises what it sees, then `end_pass`. Incidents clear after the hold time without a repeat.
//
// The table holds at most `capacity` findings. When it is full, a new finding takes the place of
// the least severe one kept, among equals a cleared one before an active one, then the one seen
// longest ago; a new finding less severe than every one kept is itself dropped. An error is thus
// never let go to keep a warning or an info. Only an incident takes the place of an active
// finding of its own severity: a state that finds no room is raised again at every check and
// would otherwise push out another at each, over and over. Every finding let go or dropped is
// counted by severity in the counters and raises `capacity_reached`. Findings about a cap itself
// are kept beside the capacity (a few at most) and are never let go for another.
class FindingTable {
 public:
  using Emit = std::function<void(Event)>;

  // `counters` and `emit` (called with every FindingRaised / FindingCleared event) must outlive
  // the table.
  FindingTable(std::size_t capacity, double hold, AnalysisCounters& counters, Emit emit);

  // A state seen now; `count`, when not 0, is the finding's count.
  void hold(FindingKind kind, double now, const FindingSubject& about, const std::string& name,
            const std::string& text, std::uint64_t count = 0, Figures figures = {});
  // An incident; a live finding counts `count` more.
  void occur(FindingKind kind, double now, const FindingSubject& about, const std::string& name,
             const std::string& text, std::uint64_t count = 1, Figures figures = {});
  // A bound of the analysis was hit (`which` tells the bounds apart).
  void capacity(double now, int which, const std::string& what);

  void begin_pass() { ++pass_; }
  std::uint64_t pass() const { return pass_; }
  // Clears the states of `state_kinds` (bits of FindingKind) not raised since `begin_pass`, and
  // the incidents not repeated for the hold time.
  void end_pass(double now, std::uint64_t state_kinds);
  static constexpr std::uint64_t bit(FindingKind kind) {
    return std::uint64_t{1} << static_cast<unsigned>(kind);
  }

  // Active first, then by last time, newest first.
  std::vector<Finding> list() const;
  std::size_t size() const { return records_.size(); }
  // Lets go of the findings `gone` picks, uncounted; what stays is copied afresh by the caller's
  // thread.
  void forget_if(const std::function<bool(const Finding&)>& gone);
  void clear();

 private:
  using Key = std::tuple<int, int, Cid, IpAddress, std::int64_t>;
  // A finding's place in the order in which findings are let go: least severe, cleared before
  // active, seen longest ago (then the older id).
  struct Place {
    std::size_t severity = 0;
    bool active = false;
    double last_time = 0.0;
    std::uint64_t id = 0;
    Key key;
    bool operator<(const Place& other) const {
      return std::tie(severity, active, last_time, id) <
             std::tie(other.severity, other.active, other.last_time, other.id);
    }
  };
  using Order = std::set<Place>;
  struct Record {
    Finding finding;
    std::uint64_t pass = 0;
    Order::iterator place;  // in order_; not for findings about a cap
  };
  using Records = std::map<Key, Record>;

  Record* record(FindingKind kind, double now, const FindingSubject& about, const std::string& name,
                 const std::string& text, Figures figures);
  bool make_room(Severity severity, bool incident, double now);
  void dropped(Severity severity);
  void place(const Key& key, Record& r);
  void reorder(Record& r);
  void rebuild();
  void announce(const Finding& f, EventKind kind, double now, std::string detail);

  // Findings about a cap itself are kept beside the capacity, up to this many.
  static constexpr std::size_t CAPACITY_SLACK = 8;

  const std::size_t capacity_;
  const double hold_;
  AnalysisCounters& counters_;
  Emit emit_;
  Records records_;
  // Every finding but those about a cap, in the order they are let go: the next to go is known
  // without a look through the table.
  Order order_;
  std::size_t cap_records_ = 0;  // findings about a cap
  std::uint64_t ids_ = 0;
  std::uint64_t pass_ = 0;
};

}  // namespace tessara::analysis
