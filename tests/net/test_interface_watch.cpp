/*
 * Checks the two halves of interface tracking: raw route netlink messages are decoded into events,
 * and events drive a small state machine that tells whether one address can be used. The first
 * test packs messages into a byte buffer, compares the decoded list, then decodes the same buffer
 * cut at shorter lengths. The second feeds hand-written events to a single InterfacePresence, so a
 * step depends on the state the earlier steps left. The last test asks the real system and skips
 * itself when no interface holds the loopback address.
 */
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "net/interface_watch.h"
#include "net/platform_net.h"

namespace tessara::net {
namespace {

using Kind = InterfaceEvent::Kind;
using Change = InterfacePresence::Change;

// Appends one route netlink message: header, fixed part, attributes.
class Messages {
 public:
  // Builds the body first, since the header has to carry its length, then appends the finished
  // message to `data`. Returning *this lets calls be chained, which puts several messages back to
  // back in one buffer. The bytes of Fixed are copied raw, so it must be a plain kernel struct.
  template <typename Fixed>
  Messages& add(std::uint16_t type, const Fixed& fixed,
                const std::vector<std::pair<unsigned short, std::vector<std::uint8_t>>>& attrs) {
    // Padded to the netlink alignment of 4 bytes, because the attributes start at an aligned
    // offset behind the fixed part.
    std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof(Fixed)));
    std::memcpy(body.data(), &fixed, sizeof fixed);
    for (const auto& [kind, payload] : attrs) {
      // The length field counts header and payload but not the padding, while the buffer includes
      // it. "usb0" with its terminator is 5 bytes, so the field says 9 and the attribute takes up
      // 12.
      rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(payload.size())), kind};
      std::vector<std::uint8_t> bytes(RTA_SPACE(payload.size()));
      std::memcpy(bytes.data(), &attribute, sizeof attribute);
      std::memcpy(bytes.data() + RTA_LENGTH(0), payload.data(), payload.size());
      body.insert(body.end(), bytes.begin(), bytes.end());
    }
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
    header.nlmsg_type = type;
    std::vector<std::uint8_t> message(NLMSG_SPACE(body.size()));
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + NLMSG_HDRLEN, body.data(), body.size());
    data.insert(data.end(), message.begin(), message.end());
    return *this;
  }
  std::vector<std::uint8_t> data;
};

// Keeps the terminating zero, as the kernel sends it with interface names and labels.
std::vector<std::uint8_t> text(const char* s) {
  return std::vector<std::uint8_t>(s, s + std::strlen(s) + 1);
}
// Gives the four bytes in network order. The parse result is dereferenced directly, so `s` must be
// a valid dotted address.
std::vector<std::uint8_t> ipv4(const char* s) {
  const in_addr address = *parse_ipv4(s);
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &address, 4);
  return bytes;
}

TEST(RouteMessages, LinksAndIpv4AddressesBecomeEventsAndTheRestIsSkipped) {
  ifinfomsg link{};
  link.ifi_index = 7;
  link.ifi_flags = IFF_UP | IFF_RUNNING;
  ifinfomsg down = link;
  down.ifi_flags = IFF_UP;  // no carrier
  ifaddrmsg v4{};
  v4.ifa_family = AF_INET;
  v4.ifa_index = 7;
  ifaddrmsg v6 = v4;
  v6.ifa_family = AF_INET6;
  Messages m;
  m.add(RTM_NEWLINK, link, {{IFLA_IFNAME, text("usb0")}})
      .add(RTM_NEWADDR, v6, {{IFA_ADDRESS, std::vector<std::uint8_t>(16, 1)}})
      .add(RTM_NEWADDR, v4,
           {{IFA_ADDRESS, ipv4("10.0.0.9")},
            {IFA_LOCAL, ipv4("10.0.0.5")},
            {IFA_LABEL, text("usb0")}})
      .add(RTM_NEWROUTE, link, {})
      .add(RTM_DELADDR, v4, {{IFA_LOCAL, ipv4("10.0.0.5")}})
      .add(RTM_NEWLINK, down, {})
      .add(RTM_DELLINK, link, {{IFLA_IFNAME, text("usb0")}});
  // The name stays empty where a message had no name attribute, and LinkRemoved still shows `up`
  // as true because that comes from the flags in its message.
  const std::vector<InterfaceEvent> expected = {
      {Kind::Link, 7, "usb0", true, ""},
      {Kind::AddressAdded, 7, "usb0", false, "10.0.0.5"},
      {Kind::AddressRemoved, 7, "", false, "10.0.0.5"},
      {Kind::Link, 7, "", false, ""},
      {Kind::LinkRemoved, 7, "usb0", true, ""},
  };
  EXPECT_EQ(parse_route_messages(m.data), expected);

  // Cut anywhere, the buffer yields the whole messages before the cut and nothing more.
  for (std::size_t size = 0; size < m.data.size(); ++size) {
    const auto events = parse_route_messages(std::span(m.data.data(), size));
    ASSERT_LE(events.size(), expected.size());
    // Comparing by position makes the result a prefix of the expected list, so an event built from
    // half a message would show up here.
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i], expected[i]) << size;
    }
  }
}

TEST(InterfacePresence, FollowsTheInterfaceThatHoldsTheAddress) {
  struct Step {
    InterfaceEvent event;
    Change change;
    bool present;
  };
  const std::string address = "10.0.0.5";
  // The steps share one object and cannot be reordered: the address starts on index 2, moves to 9
  // and ends on 12. Index 9 shows that link state is remembered, as the address alone changes
  // nothing there until the link comes up.
  const Step steps[] = {
      {{Kind::AddressAdded, 3, "eth1", true, "10.0.0.6"}, Change::None, true},  // not ours
      {{Kind::Link, 3, "eth1", false, ""}, Change::None, true},                 // not ours
      {{Kind::Link, 2, "eth0", false, ""}, Change::Lost, false},                // cable out
      {{Kind::Link, 2, "eth0", true, ""}, Change::Returned, true},              // cable in
      {{Kind::AddressRemoved, 2, "eth0", false, address}, Change::Lost, false},
      {{Kind::LinkRemoved, 2, "eth0", false, ""}, Change::None, false},        // unplugged
      {{Kind::Link, 9, "eth0", false, ""}, Change::None, false},               // plugged, no link
      {{Kind::AddressAdded, 9, "eth0", false, address}, Change::None, false},  // link still down
      {{Kind::Link, 9, "eth0", true, ""}, Change::Returned, true},
      {{Kind::LinkRemoved, 9, "", false, ""}, Change::Lost, false},
      {{Kind::AddressAdded, 12, "usb0", false, address}, Change::Returned, true},  // link unknown
  };
  InterfacePresence presence(address, InterfaceState{2, "eth0", true});
  EXPECT_TRUE(presence.present());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event.index);
    EXPECT_EQ(presence.apply(step.event), step.change);
    EXPECT_EQ(presence.present(), step.present);
  }
  // The name follows the address to its latest interface and is not fixed at construction.
  EXPECT_EQ(presence.name(), "usb0");

  // reset() replaces the state as a whole and reports the difference just as apply() does, from
  // absent to held and back.
  InterfacePresence absent(address, std::nullopt);
  EXPECT_FALSE(absent.present());
  EXPECT_EQ(absent.reset(InterfaceState{4, "eth0", true}), Change::Returned);
  EXPECT_EQ(absent.reset(std::nullopt), Change::Lost);
}

TEST(InterfacePresence, FindsTheLoopbackInterfaceByItsAddress) {
  const auto loopback = find_interface_with("127.0.0.1");
  if (!loopback) {
    GTEST_SKIP() << "no interface holds 127.0.0.1 here";
  }
  EXPECT_EQ(loopback->index, static_cast<int>(::if_nametoindex(loopback->name.c_str())));
  // This address comes from a block reserved for documentation, so no interface is expected to
  // hold it.
  EXPECT_FALSE(find_interface_with("192.0.2.77").has_value());
}

}  // namespace
}  // namespace tessara::net
