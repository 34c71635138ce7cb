#pragma once

// The scenarios every view must agree on, as the datagrams that play them: ties and conflicts,
// a per-address priority winner, a backup, an ended source, silent ones (still live, lost, timed
// out), preview, a restart under a new CID and two CIDs from one host. Each is checked at one
// instant; `expect` says who is in control and who is in conflict then.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "e131/e131_packet.h"
#include "net/datagram_listener.h"

namespace tessara::test {

inline Cid scenario_cid(std::uint8_t n) {
  Cid cid{};
  cid[0] = n;
  cid[6] = 0x40;
  cid[8] = 0x80;
  return cid;
}

struct Sender {
  Cid cid;
  std::uint32_t ip;  // host order
  std::string name;
  int priority = 100;
  int sequence = 0;
};

// One datagram with its receive time (in `info`), sent to universe 1's group.
struct TimedDatagram {
  std::vector<std::uint8_t> bytes;
  DatagramInfo info;
};

// One level packet (or 0xDD, or stream-terminated) of `s` at time `t`.
inline TimedDatagram datagram_of(Sender& s, double t, const std::vector<std::uint8_t>& levels,
                                 std::uint8_t options = 0,
                                 std::uint8_t start_code = e131::START_CODE_DMX) {
  e131::DataPacketFields f;
  f.universe = 1;
  f.priority = s.priority;
  f.sequence = s.sequence++ & 0xff;
  f.options = options;
  f.source_name = s.name;
  f.cid = s.cid;
  f.start_code = start_code;
  TimedDatagram out;
  out.bytes = e131::build_data_packet(f, levels);
  out.info.receive_time = t;
  out.info.source_ip = IpAddress::v4(s.ip);
  out.info.source_port = 5568;
  out.info.destination_ip = IpAddress::v4(0xefff0001u);
  return out;
}

// The datagrams of one scenario, in order.
class Script {
 public:
  void send(Sender& s, double t, const std::vector<std::uint8_t>& levels, std::uint8_t options = 0,
            std::uint8_t start_code = e131::START_CODE_DMX) {
    datagrams_.push_back(datagram_of(s, t, levels, options, start_code));
  }
  const std::vector<TimedDatagram>& datagrams() const { return datagrams_; }

 private:
  std::vector<TimedDatagram> datagrams_;
};

struct Expect {
  const char* name;
  bool active;
  bool conflict;
  bool timed_out = false;  // by the list's timeout of 3 s
};

struct Scenario {
  const char* what;
  std::function<void(Script&)> play;
  double check_at;
  std::vector<Expect> expect;  // by entry name (entries of one name share the answer)
};

inline std::vector<Scenario> consistency_scenarios() {
  return {
      {"tie with equal levels",
       [](Script& s) {
         Sender a{scenario_cid(1), 0x0a000001, "A"}, b{scenario_cid(2), 0x0a000002, "B"};
         s.send(a, 100.0, {10, 20});
         s.send(b, 100.1, {10, 20});
       },
       100.5,
       {{"A", true, false}, {"B", true, false}}},
      {"conflict with different levels",
       [](Script& s) {
         Sender a{scenario_cid(1), 0x0a000001, "A"}, b{scenario_cid(2), 0x0a000002, "B"};
         s.send(a, 100.0, {10, 20});
         s.send(b, 100.1, {10, 21});
       },
       100.5,
       {{"A", true, true}, {"B", true, true}}},
      {"per-address priority winner",
       [](Script& s) {
         Sender a{scenario_cid(1), 0x0a000001, "A"}, b{scenario_cid(2), 0x0a000002, "B"};
         s.send(a, 100.0, {10, 20});
         s.send(a, 100.0, {120, 120}, 0, 0xdd);
         s.send(b, 100.1, {99, 99});
       },
       100.5,
       {{"A", true, false}, {"B", false, false}}},
      {"backup at a lower priority",
       [](Script& s) {
         Sender a{scenario_cid(1), 0x0a000001, "A"}, b{scenario_cid(2), 0x0a000002, "B", 90};
         s.send(a, 100.0, {10});
         s.send(b, 100.1, {99});
       },
       100.5,
       {{"A", true, false}, {"B", false, false}}},
      {"ended: the backup takes over at once",
       [](Script& s) {
         Sender a{scenario_cid(1), 0x0a000001, "A"}, b{scenario_cid(2), 0x0a000002, "B", 90};
         s.send(a, 100.0, {10});
         s.send(b, 100.1, {99});
         s.send(a, 100.2, {}, e131::OPTION_STREAM_TERMINATED);
       },
       100.3,
       {{"A", false, false}, {"B", true, false}}},
      {"silent 2.0 s: still live, still in control",
       [](Script& s) {
         Sender a{scenario_cid(1), 0x0a000001, "A"}, b{scenario_cid(2), 0x0a000002, "B", 90};
         s.send(a, 100.0, {10});
         for (double t = 100.0; t < 102.1; t += 0.5) {
           s.send(b, t, {99});
         }
       },
       102.1,
       {{"A", true, false}, {"B", false, false}}},
      {"silent 2.7 s: lost, out of control before the timeout",
       [](Script& s) {
         Sender a{scenario_cid(1), 0x0a000001, "A"}, b{scenario_cid(2), 0x0a000002, "B", 90};
         s.send(a, 100.0, {10});
         for (double t = 100.0; t < 102.8; t += 0.5) {
           s.send(b, t, {99});
         }
       },
       102.8,
       {{"A", false, false}, {"B", true, false}}},
      {"silent 4.2 s: lost and timed out",
       [](Script& s) {
         Sender a{scenario_cid(1), 0x0a000001, "A"}, b{scenario_cid(2), 0x0a000002, "B", 90};
         s.send(a, 100.0, {10});
         for (double t = 100.0; t < 104.3; t += 0.5) {
           s.send(b, t, {99});
         }
       },
       104.2,
       {{"A", false, false, true}, {"B", true, false}}},
      {"preview only",
       [](Script& s) {
         Sender a{scenario_cid(1), 0x0a000001, "A", 150}, b{scenario_cid(2), 0x0a000002, "B"};
         s.send(a, 100.0, {10}, e131::OPTION_PREVIEW);
         s.send(b, 100.1, {99});
       },
       100.5,
       {{"A", false, false}, {"B", true, false}}},
      {"restart under a new CID",
       [](Script& s) {
         Sender old_desk{scenario_cid(1), 0x0a000001, "Desk"};
         s.send(old_desk, 100.0, {10});
         s.send(old_desk, 100.1, {}, e131::OPTION_STREAM_TERMINATED);
         Sender new_desk{scenario_cid(9), 0x0a000001, "Desk"};
         s.send(new_desk, 105.0, {20});
       },
       105.1,
       {{"Desk", true, false}}},
      {"two CIDs from one host",
       [](Script& s) {
         Sender one{scenario_cid(1), 0x0a000001, "Node"}, two{scenario_cid(2), 0x0a000001, "Node"};
         for (int i = 0; i < 40; ++i) {
           s.send(one, 100.0 + 0.02 * i, {10});
           s.send(two, 100.01 + 0.02 * i, {10});
         }
       },
       101.0,
       {{"Node", true, false}}},
  };
}

}  // namespace tessara::test
