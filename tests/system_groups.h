#pragma once

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// The multicast groups the system has joined, as /proc shows them, and a linked pair of
// interfaces with IPv6 to join them on, for tests that run as root in a namespace of their own.
namespace tessara::testing {

// A pair of linked interfaces in a network namespace of this test's own: tsr0 (10.99.0.1 and
// link-local fe80::99:1) where the set receives, tsr1 (fe80::99:2) where a sender sends from.
// Addresses take no duplicate detection, so they are usable at once. False when the system
// offers no namespace or no veth.
inline bool make_ipv6_link() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  return std::system(
             "{ ip link set lo up && sysctl -qw net.ipv6.conf.all.accept_dad=0 "
             "net.ipv6.conf.default.accept_dad=0 && "
             "ip link add tsr0 type veth peer name tsr1 && "
             "ip link set tsr0 multicast on up && ip link set tsr1 multicast on up && "
             "ip addr add 10.99.0.1/24 dev tsr0 && ip addr add fe80::99:1/64 dev tsr0 nodad && "
             "ip addr add fe80::99:2/64 dev tsr1 nodad; } >/dev/null 2>&1") == 0;
}

// The sACN groups (239.255.H.L, FF18::83:00:H:L) the system has joined on `device`, per family.
struct SystemGroups {
  int ipv4 = 0;
  int ipv6 = 0;
};
inline SystemGroups sacn_groups_on(const std::string& device) {
  SystemGroups groups;
  std::ifstream igmp("/proc/net/igmp");
  std::string line;
  bool on_device = false;
  while (std::getline(igmp, line)) {
    std::istringstream fields(line);
    std::string first;
    std::string second;
    fields >> first >> second;
    if (!line.empty() && line[0] != '\t') {
      on_device = second == device;
    } else if (on_device && first.ends_with("FFEF")) {  // 239.255.x.y, shown byte-reversed
      ++groups.ipv4;
    }
  }
  std::ifstream igmp6("/proc/net/igmp6");
  while (std::getline(igmp6, line)) {
    std::istringstream fields(line);
    std::string index;
    std::string name;
    std::string address;
    fields >> index >> name >> address;
    if (name == device && address.starts_with("ff180000000000000083000000")) {
      ++groups.ipv6;
    }
  }
  return groups;
}

}  // namespace tessara::testing
