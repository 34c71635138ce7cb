/*
 * Drives a StreamAnalysis without sockets or real time, so a test decides what arrives and when.
 * Free functions build sync and discovery datagrams byte by byte, while data packets are described
 * by a DataPlan and built by the e131 library. AnalysisFeed parses the bytes, adds the addresses
 * and the fake time, and hands the result to the analysis. Its clock moves only when run()
 * advances it or a test sets `now`, and packets sent in between carry the same time.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e131/e131_packet.h"
#include "e131/groups.h"
#include "monitor/stream_analysis.h"

// A stream analysis driven by hand on a fake clock, with builders for every packet type.
namespace tessara::testing {

using Bytes = std::vector<std::uint8_t>;

// A version-4 UUID whose first byte is `n`.
inline Cid cid_of(std::uint8_t n) {
  // The high half of byte 6 is the UUID version and the top bits of byte 8 are the variant; the
  // remaining bytes stay zero.
  Cid cid{};
  cid[0] = n;
  cid[6] = 0x40;
  cid[8] = 0x80;
  return cid;
}

// The group as a number in host order: universe 1 gives 0xefff0001, which is 239.255.0.1. The
// universe must fit in 16 bits, or it would spill into the fixed prefix.
inline std::uint32_t group_of(int universe) {
  return 0xefff0000u | static_cast<std::uint32_t>(universe);
}

inline void put16(Bytes& d, std::size_t at, std::size_t value) {
  d[at] = static_cast<std::uint8_t>(value >> 8);
  d[at + 1] = static_cast<std::uint8_t>(value);
}

// The common root layer of an extended (sync or discovery) packet.
inline Bytes extended_root(std::size_t size, const Cid& cid, std::uint8_t framing_vector) {
  // Zero filling matters: the post-amble size, the upper vector bytes, the end of the 12-byte
  // identifier and any reserved bytes are not written afterwards.
  Bytes d(size, 0);
  put16(d, 0, 0x0010);
  const char id[] = "ASC-E1.17";
  std::copy(id, id + 9, d.begin() + 4);
  // Both layers run to the end of the datagram. A 49-byte sync packet gets 33 here (0x7021) and 11
  // in the framing layer (0x700b). Lengths have to stay below 4096 to keep clear of the flags.
  put16(d, 16, 0x7000 | (size - 16));
  d[21] = 0x08;
  std::copy(cid.begin(), cid.end(), d.begin() + 22);
  put16(d, 38, 0x7000 | (size - 38));
  d[43] = framing_vector;
  return d;
}

inline Bytes sync_packet(const Cid& cid, int sync_address, std::uint8_t sequence) {
  Bytes d = extended_root(49, cid, 0x01);
  d[44] = sequence;
  put16(d, 45, static_cast<std::size_t>(sync_address));
  return d;
}

inline Bytes discovery_packet(const Cid& cid, const std::string& name, int page, int last_page,
                              const std::vector<int>& universes) {
  // 120 bytes come before the list and two follow per universe, so three universes make 126 bytes
  // with a discovery layer of 14.
  const std::size_t size = 120 + 2 * universes.size();
  Bytes d = extended_root(size, cid, 0x02);
  // Takes at most 63 bytes of the name, so the last byte of the 64-byte field stays zero and ends
  // it.
  std::copy(name.begin(),
            name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 63)),
            d.begin() + 44);
  put16(d, 112, 0x7000 | (size - 112));
  d[117] = 0x01;
  d[118] = static_cast<std::uint8_t>(page);
  d[119] = static_cast<std::uint8_t>(last_page);
  // Entries are written in the order given, neither sorted nor freed of duplicates, so a test can
  // also send an irregular list.
  for (std::size_t i = 0; i < universes.size(); ++i) {
    put16(d, 120 + 2 * i, static_cast<std::size_t>(universes[i]));
  }
  return d;
}

struct DataPlan {
  Cid cid = cid_of(1);
  int universe = 1;
  int priority = 100;
  std::uint8_t options = 0;
  std::uint8_t start_code = 0;
  int sync_address = 0;
  std::string name = "Desk";
  Bytes slots = Bytes(512, 0);
};

class AnalysisFeed {
 public:
  // The clock callback reads `now` through `this` at the time of the call, so the feed must not be
  // moved. `now` is declared before `analysis` and is therefore already set when the analysis is
  // constructed.
  explicit AnalysisFeed(analysis::AnalysisConfig config = {})
      : analysis(std::make_unique<analysis::StreamAnalysis>(config, [this] { return now; })) {}

  double now = 1000.0;
  std::uint32_t sender = 0x0a000001;  // 10.0.0.1
  int interface_index = 1;
  // When set, packets come from this IPv6 address, to the universe's IPv6 group.
  std::optional<IpAddress> sender_v6;
  std::unique_ptr<analysis::StreamAnalysis> analysis;

  // Sends with the stream's own running sequence number unless `sequence` is given.
  void data(const DataPlan& plan, int sequence = -1, std::uint32_t destination = 0) {
    e131::DataPacketFields fields;
    fields.universe = plan.universe;
    fields.priority = plan.priority;
    fields.options = plan.options;
    fields.start_code = plan.start_code;
    fields.sync_address = plan.sync_address;
    fields.source_name = plan.name;
    fields.cid = plan.cid;
    // A stream not seen before starts at 0.
    std::uint8_t& next = sequences_[key(plan)];
    fields.sequence = sequence >= 0 ? sequence : next;
    // An explicit sequence also moves the running number: after 10 the next packet gets 11, and
    // after 255 it wraps to 0.
    next = static_cast<std::uint8_t>(fields.sequence + 1);
    raw(e131::build_data_packet(fields, plan.slots),
        destination != 0 ? destination : group_of(plan.universe));
  }

  // Sends bytes as they are, so malformed ones reach the analysis as a parse error. With
  // `sender_v6` set, only the low 16 bits of the destination count, taken as the universe:
  // 0xefff0001 gives the IPv6 group of universe 1.
  void raw(const Bytes& bytes, std::uint32_t destination = 0) {
    DatagramInfo info;
    info.receive_time = now;
    info.source_ip = sender_v6.value_or(IpAddress::v4(sender));
    info.source_port = 5568;
    info.destination_ip =
        sender_v6 ? IpAddress::v6(e131::universe_group_v6(static_cast<int>(destination & 0xffff)))
                  : IpAddress::v4(destination);
    info.interface_index = interface_index;
    analysis->on_parsed(e131::parse(bytes), info);
  }

  // Moves the clock on in ticks of `step`, calling `each` before every tick.
  template <typename Each>
  void run(double seconds, Each each, double step = 0.1) {
    // The small allowance absorbs rounding. Ten steps of 0.1 may add up to slightly less than 1.0,
    // which would otherwise cause an eleventh tick.
    const double end = now + seconds - 1e-9;
    while (now < end) {
      // The clock moves first, so packets sent by `each` carry the time of the tick that follows
      // them.
      now += step;
      each();
      analysis->on_tick(now);
    }
  }
  // Pass `step` as a double: an integer would match the template above better and be taken for the
  // callable.
  void run(double seconds, double step = 0.1) {
    run(
        seconds, [] {}, step);
  }

  analysis::AnalysisSnapshot snapshot() { return analysis->snapshot_now(); }

  // Returns null when there is no such stream. The pointer refers to `last_`, so the next call to
  // stream() invalidates it.
  const analysis::StreamSnapshot* stream(const Cid& cid, int universe) {
    last_ = snapshot();
    for (const auto& s : last_.streams) {
      if (s.cid == cid && s.universe == universe) {
        return &s;
      }
    }
    return nullptr;
  }

  // A finding of this kind that is listed but no longer active does not count.
  bool finding_active(analysis::FindingKind kind) {
    const auto snap = snapshot();
    return std::any_of(snap.findings.begin(), snap.findings.end(),
                       [kind](const analysis::Finding& f) { return f.kind == kind && f.active; });
  }

  std::vector<analysis::EventKind> event_kinds() {
    std::vector<analysis::EventKind> out;
    for (const auto& e : analysis->events_since(0, 100000).events) {
      out.push_back(e.kind);
    }
    return out;
  }

 private:
  // Only the first CID byte and the universe tell streams apart: cid_of(2) on universe 3 gives
  // 131075. CIDs that share their first byte would share one running sequence.
  static int key(const DataPlan& plan) { return plan.cid[0] * 65536 + plan.universe; }
  std::map<int, std::uint8_t> sequences_;
  analysis::AnalysisSnapshot last_;
};

}  // namespace tessara::testing
