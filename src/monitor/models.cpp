/*
 * Hashes the key of a source entry and builds and summarises the record kept for one source on one
 * universe. The hash is built from the same four fields that SourceKey compares.
 */
#include "monitor/models.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tessara {

std::size_t SourceKeyHash::operator()(const SourceKey& key) const noexcept {
  std::size_t h = std::hash<int>{}(key.universe);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(key.source_ip));
  mix(std::hash<std::string>{}(key.source_name));
  // The zero instance of a first source is left out of the hash. SACNReceiver::KeyHash follows the
  // same steps in the same order; the two must change together if a key and a view of it are to
  // hash alike.
  if (key.instance != Cid{}) {
    mix(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.instance.data()), key.instance.size())));
  }
  return h;
}

UniverseData::UniverseData(int universe, int priority, const Cid& cid, std::string source_ip,
                           std::string source_name, const DmxLevels& dmx_values, double pps,
                           double last_seen, bool is_active, bool is_conflict, bool is_timeout)
    : universe(universe),
      priority(priority),
      cid(cid),
      source_ip(std::move(source_ip)),
      source_name(std::move(source_name)),
      dmx_values(dmx_values),
      pps(pps),
      last_seen(last_seen),
      is_active(is_active),
      is_conflict(is_conflict),
      is_timeout(is_timeout) {}

UniverseData UniverseData::create_empty(int universe, const Clock& clock) {
  return UniverseData(universe, 100, Cid{}, "", "", DmxLevels{}, 0.0, clock(), true, false, false);
}

std::string UniverseData::cid_str() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(cid.size() * 2);
  for (const std::uint8_t byte : cid) {
    // High half first: the byte 0xa7 becomes "a7", and 0x05 keeps its leading zero.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

int UniverseData::active_channels() const {
  return static_cast<int>(
      std::count_if(dmx_values.begin(), dmx_values.end(), [](std::uint8_t v) { return v > 0; }));
}

}  // namespace tessara
