#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "e131/types.h"

namespace tessara {

// Identifies one source entry everywhere: universe, sender address text, source name (UTF-8).
struct SourceKey {
  int universe = 0;
  std::string source_ip;
  std::string source_name;
  // Zero for the first source under this address and name. A second source that sends the same
  // universe from the same address under the same name at the same time (another CID) gets an
  // entry of its own, told apart by its CID here.
  Cid instance{};

  auto operator<=>(const SourceKey&) const = default;
  bool operator==(const SourceKey&) const = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& key) const noexcept;
};

// The latest state of one universe as sent by one source, plus what the source table worked
// out for it. Plain value type: the table owns the originals, everyone else gets copies.
class UniverseData {
 public:
  UniverseData(int universe, int priority, const Cid& cid, std::string source_ip,
               std::string source_name, const DmxLevels& dmx_values, double pps, double last_seen,
               bool is_active, bool is_conflict, bool is_timeout);

  // priority 100, zero CID, empty address and name, all levels 0, active, last_seen = now.
  static UniverseData create_empty(int universe, const Clock& clock = wall_clock_now);

  // The CID as 32 lowercase hexadecimal digits.
  std::string cid_str() const;
  // Number of levels above 0.
  int active_channels() const;

  SourceKey key() const { return {universe, source_ip, source_name, instance}; }

  int universe;
  int priority;
  Cid cid;
  std::string source_ip;
  std::string source_name;
  DmxLevels dmx_values;
  double pps;
  double last_seen;
  bool is_active;
  bool is_conflict;
  bool is_timeout;
  // The latest accepted packet was preview data: the record takes no part in the active and
  // conflict decision of its universe.
  bool is_preview = false;
  // The source sent stream-terminated: it left the merge at once and is gone until it sends
  // again.
  bool is_ended = false;
  // The entry's place among sources of one address and name (see SourceKey::instance).
  Cid instance{};
};

}  // namespace tessara

template <>
struct std::hash<tessara::SourceKey> : tessara::SourceKeyHash {};
