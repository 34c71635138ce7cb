#include "monitor/findings.h"

#include <fmt/format.h>

#include <algorithm>

#include "monitor/finding_catalogue.h"

namespace tessara::analysis {
namespace {

std::size_t rank(Severity severity) {
  return static_cast<std::size_t>(severity);
}

}  // namespace

FindingTable::FindingTable(std::size_t capacity, double hold, AnalysisCounters& counters, Emit emit)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      hold_(hold),
      counters_(counters),
      emit_(std::move(emit)) {}

void FindingTable::hold(FindingKind kind, double now, const FindingSubject& about,
                        const std::string& name, const std::string& text, std::uint64_t count,
                        Figures figures) {
  Record* r = record(kind, now, about, name, text, std::move(figures));
  if (r == nullptr) {
    return;
  }
  r->pass = pass_;
  if (count > 0) {
    r->finding.count = count;
  }
}

void FindingTable::occur(FindingKind kind, double now, const FindingSubject& about,
                         const std::string& name, const std::string& text, std::uint64_t count,
                         Figures figures) {
  Record* r = record(kind, now, about, name, text, std::move(figures));
  if (r != nullptr) {
    r->finding.count += count - 1;
  }
}

void FindingTable::capacity(double now, int which, const std::string& what) {
  occur(FindingKind::CapacityReached, now, FindingSubject{0, Cid{}, IpAddress{}, which}, {},
        fmt::format("analysis limit reached for {}", what));
}

// Finds or makes the finding; a new or cleared one counts 1 and is announced, a live incident
// counts one more.
FindingTable::Record* FindingTable::record(FindingKind kind, double now,
                                           const FindingSubject& about, const std::string& name,
                                           const std::string& text, Figures figures) {
  const Key key{static_cast<int>(kind), about.universe, about.cid, about.sender, about.sub};
  auto found = records_.find(key);
  bool made_room = false;
  if (found == records_.end()) {
    const Severity severity = severity_of(kind);
    const bool about_cap = kind == FindingKind::CapacityReached;
    // A finding about a cap is kept beside the others: it takes no other's place, so raising one
    // never lets go of the finding being raised.
    bool fits = true;
    if (about_cap) {
      fits = cap_records_ < CAPACITY_SLACK;
    } else if (records_.size() - cap_records_ >= capacity_) {
      made_room = make_room(severity, is_incident(kind), now);
      fits = made_room;
    }
    if (!fits) {
      dropped(severity);
      if (!about_cap) {
        capacity(now, 4, "findings");
      }
      return nullptr;
    }
    cap_records_ += about_cap ? 1 : 0;
    Record r;
    r.finding.id = ++ids_;
    r.finding.kind = kind;
    r.finding.severity = severity;
    r.finding.universe = about.universe;
    r.finding.cid = about.cid;
    r.finding.sender = about.sender;
    r.finding.name = name;
    r.finding.first_time = now;
    r.finding.active = false;
    found = records_.emplace(key, std::move(r)).first;
    if (!about_cap) {
      place(key, found->second);
    }
  }
  Finding& f = found->second.finding;
  f.last_time = now;
  f.text = text;
  f.figures = std::move(figures);
  if (!f.name.empty() || !name.empty()) {
    f.name = name;
  }
  if (!f.active) {
    f.active = true;
    f.count = 1;
    announce(f, EventKind::FindingRaised, now, f.text);
  } else if (is_incident(kind)) {
    ++f.count;
  }
  reorder(found->second);
  if (made_room) {
    // Inserts at most a finding about the cap, which leaves `found` where it is.
    capacity(now, 4, "findings");
  }
  return &found->second;
}

// Lets go of the finding a new one of `severity` replaces: the least severe, cleared before
// active, seen longest ago. An active finding of the newcomer's own severity makes room only for
// an incident: a state that finds no room is raised again at every check, and would push out
// another at each, over and over. False when there is nothing to let go.
bool FindingTable::make_room(Severity severity, bool incident, double now) {
  if (order_.empty()) {
    return false;
  }
  const Place& next = *order_.begin();
  if (next.severity > rank(severity) ||
      (next.severity == rank(severity) && next.active && !incident)) {
    return false;
  }
  const auto victim = records_.find(order_.begin()->key);
  order_.erase(order_.begin());
  Finding& f = victim->second.finding;
  if (f.active) {
    // Told as a clearing, so that whoever pairs raised with cleared is not left with it.
    f.active = false;
    announce(f, EventKind::FindingCleared, now,
             fmt::format("let go, the findings table is full: {}", f.text));
  }
  dropped(f.severity);
  records_.erase(victim);
  return true;
}

void FindingTable::dropped(Severity severity) {
  ++counters_.findings_dropped;
  ++counters_.findings_dropped_by_severity[rank(severity)];
}

void FindingTable::place(const Key& key, Record& r) {
  const Finding& f = r.finding;
  r.place = order_.insert(Place{rank(f.severity), f.active, f.last_time, f.id, key}).first;
}

// Moves the finding to its place after a change of its time or activity; the node is reused.
void FindingTable::reorder(Record& r) {
  const Finding& f = r.finding;
  if (f.kind == FindingKind::CapacityReached ||
      (r.place->active == f.active && r.place->last_time == f.last_time)) {
    return;
  }
  auto node = order_.extract(r.place);
  node.value().active = f.active;
  node.value().last_time = f.last_time;
  r.place = order_.insert(std::move(node)).position;
}

void FindingTable::rebuild() {
  order_.clear();
  cap_records_ = 0;
  for (auto& [key, r] : records_) {
    if (r.finding.kind == FindingKind::CapacityReached) {
      ++cap_records_;
    } else {
      place(key, r);
    }
  }
}

void FindingTable::end_pass(double now, std::uint64_t state_kinds) {
  for (auto& [key, r] : records_) {
    Finding& f = r.finding;
    if (!f.active) {
      continue;
    }
    const bool gone = is_incident(f.kind) ? now - f.last_time >= hold_
                                          : (state_kinds & bit(f.kind)) != 0 && r.pass != pass_;
    if (gone) {
      f.active = false;
      reorder(r);
      announce(f, EventKind::FindingCleared, now, fmt::format("cleared: {}", f.text));
    }
  }
}

void FindingTable::announce(const Finding& f, EventKind kind, double now, std::string detail) {
  Event e;
  e.time = now;
  e.kind = kind;
  e.universe = f.universe;
  e.cid = f.cid;
  e.sender = f.sender;
  e.name = f.name;
  e.finding = f.kind;
  e.figures = f.figures;
  e.detail = std::move(detail);
  emit_(std::move(e));
}

std::vector<Finding> FindingTable::list() const {
  std::vector<Finding> out;
  out.reserve(records_.size());
  for (const auto& [key, r] : records_) {
    out.push_back(r.finding);
  }
  std::sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    return std::tie(b.active, a.last_time) > std::tie(a.active, b.last_time);
  });
  return out;
}

void FindingTable::forget_if(const std::function<bool(const Finding&)>& gone) {
  Records kept;
  for (const auto& [key, r] : records_) {
    if (!gone(r.finding)) {
      kept.emplace_hint(kept.end(), key, r);
    }
  }
  records_.swap(kept);
  rebuild();
}

void FindingTable::clear() {
  records_.clear();
  order_.clear();
  cap_records_ = 0;
}

}  // namespace tessara::analysis
