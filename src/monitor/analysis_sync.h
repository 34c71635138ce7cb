#pragma once

// Synchronization and universe discovery as the stream analysis follows them: what is kept per
// sync address and per announcing source, and how each packet and each comparison with the
// traffic updates it. Pure values, no locking.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e131/e131_packet.h"
#include "e131/groups.h"
#include "monitor/analysis_types.h"

namespace tessara::analysis {

inline constexpr std::size_t MAX_SYNC_SENDERS = 8;
inline constexpr std::size_t MAX_DISCOVERY_PAGES = 256;
// E1.31 sources send their universe discovery every 10 s. One that sent none for three of those
// intervals has stopped announcing: what it announced is no longer on offer (a plan that follows
// discovery leaves it). Two missed in a row happen on a busy network; three do not.
inline constexpr double DISCOVERY_INTERVAL = 10.0;
inline constexpr double DISCOVERY_TIMEOUT = 3 * DISCOVERY_INTERVAL;

// The multicast group of a universe (or sync address): 239.255.hi.lo.
inline std::uint32_t universe_group_address(int universe) {
  return e131::universe_group_v4(universe);
}

// The IPv6 multicast group of a universe: ff18::83:0:hi:lo.
inline IpAddress universe_group_v6(int universe) {
  return IpAddress::v6(e131::universe_group_v6(universe));
}

// The group of a universe in the family of `like`.
inline IpAddress group_of_universe(int universe, const IpAddress& like) {
  return like.is_v6() ? universe_group_v6(universe)
                      : IpAddress::v4(universe_group_address(universe));
}

// Whether `destination` is the group of `universe` (in its own family; a scope does not count).
inline bool is_universe_group(const IpAddress& destination, int universe) {
  return destination.bytes() == group_of_universe(universe, destination).bytes();
}

// One sync address.
struct SyncState {
  std::uint64_t packets = 0;
  std::deque<double> arrivals;
  std::uint64_t sequence_errors = 0;
  double last_packet = 0.0;
  std::vector<std::pair<Cid, std::uint8_t>> senders;  // with the last sequence number of each
  bool lost = false;
  bool frozen = false;
};

// Files one sync packet from `cid` that came at `now`: its arrival (kept over `window`), its
// sender (up to MAX_SYNC_SENDERS) and the sender's sequence, where a gap, a duplicate or a late
// packet counts as an error.
void note_sync(SyncState& st, const Cid& cid, std::uint8_t sequence, double now, double window);

// Whether a sync packet for `sync_address` sent to `destination` went to another multicast group
// than the address's own.
inline bool sync_misaddressed(const IpAddress& destination, int sync_address) {
  return destination.is_multicast() && !is_universe_group(destination, sync_address);
}

// One source that sends discovery.
struct DiscoveryState {
  std::string name;
  std::uint8_t last_page = 0;
  std::map<std::uint8_t, std::vector<std::uint16_t>> pages;  // of the cycle being gathered
  std::vector<int> announced;                                // of the last complete cycle
  bool complete = false;
  double first_complete = 0.0;
  double last_complete = 0.0;
  double interval = 0.0;
  double last_packet = 0.0;
  std::uint64_t packets = 0;
  std::vector<int> announced_not_sent;
  std::vector<int> sent_not_announced;
};

// Whether the source's last complete announcement still stands at `now`: a discovery packet
// came within DISCOVERY_TIMEOUT.
inline bool announcing(const DiscoveryState& d, double now) {
  return d.complete && now - d.last_packet < DISCOVERY_TIMEOUT;
}

// Files one discovery page that came at `now`; once every page of a cycle is in, the cycle's
// universes become the announcement. False when the page lists its universes out of order
// (within the page, or against the previous page).
bool note_discovery_page(DiscoveryState& d, const e131::DiscoveryPacket& packet, double now);

// One universe the announcing source sends, for the comparison with its announcement.
struct SentUniverse {
  int universe = 0;
  double last_levels = 0.0;  // 0 when no levels came
  bool live = false;
};

// Fills `announced_not_sent` (after the first complete cycle is `silence` old: universes with no
// levels for `silence`) and `sent_not_announced` (live universes missing from the
// announcement, sorted) of a source whose streams are `sent`. Both stay empty until a cycle is
// complete.
void compare_with_traffic(DiscoveryState& d, const std::vector<SentUniverse>& sent, double now,
                          double silence);

}  // namespace tessara::analysis
