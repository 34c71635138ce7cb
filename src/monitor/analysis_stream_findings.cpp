#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "monitor/analysis_engine.h"

// The findings about what a stream's packets carry (priority, CID, name, addressing, keep-alive)
// and about who sends them (one CID from several senders, one name under several CIDs).

namespace tessara::analysis {
namespace {

bool cid_zero(const Cid& cid) {
  return std::all_of(cid.begin(), cid.end(), [](std::uint8_t b) { return b == 0; });
}

// An RFC 4122 UUID: version 1 to 5 in the high nibble of byte 6, variant 10 in byte 8.
bool cid_valid(const Cid& cid) {
  const int version = cid[6] >> 4;
  return version >= 1 && version <= 5 && (cid[8] & 0xc0) == 0x80;
}

struct CidHash {
  std::size_t operator()(const Cid& cid) const {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, cid.data(), 8);
    std::memcpy(&b, cid.data() + 8, 8);
    const std::uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xc2b2ae3d27d4eb4full;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

}  // namespace

void StreamAnalysis::Engine::raise_packet_findings(Stream& s, Addressing addressing, double now) {
  if (s.raised_pass != findings_.pass()) {
    s.raised_pass = findings_.pass();
    s.raised = 0;
  }
  std::uint64_t kinds = 0;
  kinds |= s.priority > 200 ? bit(FindingKind::PriorityOutOfRange) : 0;
  kinds |= !s.name_terminated ? bit(FindingKind::NameNotTerminated) : 0;
  kinds |= s.packets == 1 ? bit(FindingKind::ZeroCid) | bit(FindingKind::InvalidCid) : 0;
  kinds |= addressing == Addressing::WrongGroup ? bit(FindingKind::WrongGroup) : 0;
  kinds |= addressing == Addressing::Unicast ? bit(FindingKind::Unicast) : 0;
  kinds |= addressing == Addressing::Broadcast ? bit(FindingKind::Broadcast) : 0;
  kinds &= ~s.raised;
  if (kinds != 0) {
    s.raised |= kinds;
    field_findings(s, now, kinds);
  }
}

void StreamAnalysis::Engine::stream_findings(Stream& s, double now) {
  field_findings(s, now, ~std::uint64_t{0});
  keepalive_finding(s, now);
}

void StreamAnalysis::Engine::field_findings(Stream& s, double now, std::uint64_t kinds) {
  if ((kinds & bit(FindingKind::PriorityOutOfRange)) != 0 && s.priority > 200) {
    raise_state(FindingKind::PriorityOutOfRange, now, s,
                fmt::format("universe priority {} is above the highest allowed, 200", s.priority),
                0, {{"priority", s.priority}});
  }
  if ((kinds & bit(FindingKind::ZeroCid)) != 0 && cid_zero(s.cid)) {
    raise_state(FindingKind::ZeroCid, now, s, "the CID is all zeros");
  } else if ((kinds & bit(FindingKind::InvalidCid)) != 0 && !cid_zero(s.cid) && !cid_valid(s.cid)) {
    raise_state(FindingKind::InvalidCid, now, s,
                fmt::format("CID {} is not a version 1-5 UUID of variant 10", cid_text(s.cid)));
  }
  if ((kinds & bit(FindingKind::NameNotTerminated)) != 0 && !s.name_terminated) {
    raise_state(FindingKind::NameNotTerminated, now, s,
                "the source name field has no NUL within its 64 bytes");
  }
  const std::pair<Addressing, FindingKind> misaddressed[] = {
      {Addressing::WrongGroup, FindingKind::WrongGroup},
      {Addressing::Unicast, FindingKind::Unicast},
      {Addressing::Broadcast, FindingKind::Broadcast}};
  for (const auto& [addressing, kind] : misaddressed) {
    const auto i = static_cast<std::size_t>(addressing);
    if ((kinds & bit(kind)) != 0 && s.addressing[i] > 0 &&
        now - s.addressing_last[i] < config_.finding_hold) {
      const char* how = addressing == Addressing::WrongGroup ? "to another multicast group"
                        : addressing == Addressing::Unicast  ? "by unicast"
                                                             : "by broadcast";
      raise_state(FindingKind(kind), now, s,
                  fmt::format("{} packets of universe {} came {} instead of {}", s.addressing[i],
                              s.universe, how, ipv4_text(universe_group_address(s.universe))),
                  s.addressing[i]);
    }
  }
}

void StreamAnalysis::Engine::keepalive_finding(Stream& s, double now) {
  if (state_of(s, now) == StreamState::Live && s.last_slow > 0.0 &&
      now - s.last_slow < config_.timing_window) {
    // Printed so that the interval reads above the limit, never "1.00 s (limit 1.0 s)".
    raise_state(FindingKind::SlowKeepalive, now, s,
                fmt::format("{} s between two level packets (keep-alive limit {} s)",
                            decimals_above(s.slow_interval, config_.keepalive_limit),
                            config_.keepalive_limit),
                0,
                {{"interval_us", std::llround(s.slow_interval * 1e6)},
                 {"limit_us", std::llround(config_.keepalive_limit * 1e6)}});
  }
}

void StreamAnalysis::Engine::identity_findings(double now) {
  // One CID from several senders: first the CIDs that show a second address at all. A source
  // may send over IPv4 and IPv6 at once, so only a second address of one family counts.
  std::unordered_map<Cid, std::array<std::optional<IpAddress>, 2>, CidHash> first_address;
  std::set<Cid> several;
  for (const auto& [key, s] : streams_) {
    for (std::size_t i = 0; i < s->senders.size(); ++i) {
      const SenderSeen& seen = s->senders[i];
      if (now - s->seen_at(i) < config_.address_window) {
        std::optional<IpAddress>& first = first_address[s->cid][seen.address.is_v6() ? 1 : 0];
        if (!first) {
          first = seen.address;
        } else if (*first != seen.address) {
          several.insert(s->cid);
        }
      }
    }
  }
  // Then, in one more pass, every address of those CIDs: a flood of spoofed CIDs costs a pass,
  // not a pass per CID.
  struct Senders {
    std::set<decltype(SenderSeen::address)> addresses;
    const Stream* any = nullptr;
  };
  std::map<Cid, Senders> senders;
  for (const Cid& cid : several) {
    senders.emplace(cid, Senders{});
  }
  for (const auto& [key, s] : streams_) {
    const auto at = senders.find(s->cid);
    if (at == senders.end()) {
      continue;
    }
    for (std::size_t i = 0; i < s->senders.size(); ++i) {
      if (now - s->seen_at(i) < config_.address_window) {
        at->second.addresses.insert(s->senders[i].address);
        at->second.any = s.get();
      }
    }
  }
  for (const auto& [cid, seen] : senders) {
    std::string list;
    for (const IpAddress& a : seen.addresses) {
      if (!list.empty()) {
        list += ", ";
      }
      list += a.to_string();
    }
    raise_state(FindingKind::CidOnSeveralAddresses, now, 0, cid, seen.any->sender(),
                seen.any->name(),
                fmt::format("CID {} comes from {} senders within {:.0f} s: {}", cid_text(cid),
                            seen.addresses.size(), config_.address_window, list));
  }
  // One stream heard on several interfaces lately.
  for (const auto& [key, s] : streams_) {
    // Interfaces, not paths: the two families on one interface are one interface.
    std::array<int, MAX_INTERFACES> heard_on{};
    std::size_t recent = 0;
    for (std::size_t i = 0; i < s->interface_count; ++i) {
      const InterfaceCounts& on = s->interfaces[i];
      if (now - on.last_seen < config_.address_window &&
          std::find(heard_on.begin(), heard_on.begin() + static_cast<std::ptrdiff_t>(recent),
                    on.interface_index) == heard_on.begin() + static_cast<std::ptrdiff_t>(recent)) {
        heard_on[recent++] = on.interface_index;
      }
    }
    if (recent >= 2) {
      raise_state(FindingKind::SeveralInterfaces, now, *s,
                  fmt::format("universe {} from {} is heard on {} interfaces within {:.0f} s "
                              "({} copies of a packet on a second interface)",
                              s->universe, cid_text(s->cid), recent, config_.address_window,
                              s->duplicates_across),
                  s->duplicates_across);
    }
  }
  // One name on one universe from several CIDs (streams of a universe have distinct CIDs),
  // raised once per name, in the order the names first appear; counted in one pass, as a
  // universe may have thousands of sources of one name.
  std::unordered_map<std::string_view, std::size_t> same;
  for (const auto& [n, u] : universes_) {
    same.clear();
    for (const auto& stream : u.streams) {
      if (active(*stream, now)) {
        ++same[stream->name()];
      }
    }
    for (const auto& stream : u.streams) {
      if (!active(*stream, now)) {
        continue;
      }
      const auto at = same.find(stream->name());
      if (at == same.end() || at->second < 2) {
        continue;
      }
      const std::string& name = stream->name();
      raise_state(
          FindingKind::NameOnSeveralCids, now, n, Cid{}, IpAddress{}, name,
          fmt::format("\"{}\" sends universe {} under {} different CIDs", name, n, at->second), 0,
          static_cast<std::int64_t>(std::hash<std::string>{}(name)));
      same.erase(at);  // once per name
    }
  }
}

}  // namespace tessara::analysis
