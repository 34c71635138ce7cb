/*
 * Checks how interfaces reported one at a time to a visitor become a summary line, a list of
 * choices for a selector and a comma-separated selection of addresses. All but the last test feed
 * scripted enumerators to the functions, so their results do not depend on the machine. The last
 * one, built only on Linux, asks the real system. An exception leaving an enumerator stands for
 * detection that broke off, and the expected texts show what is kept from before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/network_interfaces.h"

namespace tessara {
namespace {

InterfaceAddress v4(std::string text) {
  return {AddressFamily::ipv4, std::move(text)};
}
InterfaceAddress v6(std::string text) {
  return {AddressFamily::ipv6, std::move(text)};
}
InterfaceAddress link_layer(std::string text) {
  return {AddressFamily::other, std::move(text)};
}

// Reports `interfaces` in order, then fails with `failure` when one is given.
InterfaceEnumerator fake(std::vector<NetworkInterface> interfaces,
                         std::optional<std::string> failure = std::nullopt) {
  // The lambda owns its list and message and only reads them, so one enumerator can be run
  // repeatedly with the same outcome. The tests rely on that: each case is enumerated once for the
  // summary and again for the choices.
  return [interfaces = std::move(interfaces), failure](const InterfaceVisitor& visit) {
    for (const NetworkInterface& iface : interfaces) {
      visit(iface);
    }
    // Throwing after the visits is what lets a case prove that entries already delivered survive a
    // failure.
    if (failure) {
      throw std::runtime_error(*failure);
    }
  };
}

// The sole choice expected whenever no usable address turns up, so the selector never ends up
// empty.
const NicChoice LOCAL{"Local (127.0.0.1)", "127.0.0.1"};

struct Case {
  const char* what;
  InterfaceEnumerator enumerate;
  std::string summary;
  std::vector<NicChoice> choices;
};

TEST(NetworkInterfaces, SummaryAndSelectorChoicesFollowTheirOwnRules) {
  const std::vector<Case> cases = {
      {"two interfaces up, in the platform's order",
       fake(
           {{"eth0", true, {v4("10.0.0.5"), v6("fe80::1")}}, {"wlan0", true, {v4("192.168.1.7")}}}),
       "eth0=10.0.0.5, wlan0=192.168.1.7",
       {{"eth0 (10.0.0.5)", "10.0.0.5"}, {"wlan0 (192.168.1.7)", "192.168.1.7"}}},
      {"loop-back and link-local are summarised but not offered",
       fake({{"lo", true, {v4("127.0.0.1"), v6("::1")}},
             {"eth0", true, {v4("192.168.1.20"), v4("169.254.3.4")}}}),
       "lo=127.0.0.1, eth0=192.168.1.20, eth0=169.254.3.4",
       {{"eth0 (192.168.1.20)", "192.168.1.20"}}},
      {"10.255.255.x is never offered, its neighbours are",
       fake({{"tun0", true, {v4("10.255.255.254"), v4("10.255.2.1"), v4("10.2.255.255")}}}),
       "tun0=10.255.255.254, tun0=10.255.2.1, tun0=10.2.255.255",
       {{"tun0 (10.255.2.1)", "10.255.2.1"}, {"tun0 (10.2.255.255)", "10.2.255.255"}}},
      {"several addresses on one interface give one entry each",
       fake({{"eth0", true, {v4("192.168.1.20"), v4("192.168.7.1")}}}),
       "eth0=192.168.1.20, eth0=192.168.7.1",
       {{"eth0 (192.168.1.20)", "192.168.1.20"}, {"eth0 (192.168.7.1)", "192.168.7.1"}}},
      {"an interface that is down counts for nothing",
       fake({{"eth0", false, {v4("192.168.1.20")}}, {"lo", false, {v4("127.0.0.1")}}}),
       "(none)",
       {LOCAL}},
      {"IPv6 and link-layer addresses only",
       fake({{"eth0", true, {v6("2001:db8::1"), link_layer("00:11:22:33:44:55")}}}),
       "(none)",
       {LOCAL}},
      {"no interfaces at all", fake({}), "(none)", {LOCAL}},
      {"only loop-back up: listed, but the selector falls back to Local",
       fake({{"lo", true, {v4("127.0.0.1")}}}),
       "lo=127.0.0.1",
       {LOCAL}},
      {"failure after two entries keeps them",
       fake({{"eth0", true, {v4("10.0.0.5")}}, {"wlan0", true, {v4("192.168.1.7")}}},
            "netlink went away"),
       "eth0=10.0.0.5, wlan0=192.168.1.7, (detection error: netlink went away)",
       {{"eth0 (10.0.0.5)", "10.0.0.5"}, {"wlan0 (192.168.1.7)", "192.168.1.7"}}},
      {"failure before anything was found",
       fake({}, "permission denied"),
       "(detection error: permission denied)",
       {LOCAL}},
      {"failure that is not a std::exception",
       [](const InterfaceVisitor&) { throw 42; },
       "(detection error: unknown error)",
       {LOCAL}},
  };
  for (const Case& c : cases) {
    // Every case fails at the same two expectations, so the trace is what tells which one it was.
    SCOPED_TRACE(c.what);
    // A failed enumeration has to come back as text here and as a plain list below; an exception
    // escaping from either would fail the test.
    EXPECT_EQ(_nic_summary(c.enumerate), c.summary);
    EXPECT_EQ(detect_nics(c.enumerate), c.choices);
  }
}

// What --iface given again and again, and "any", make of the interfaces to receive on.
TEST(NetworkInterfaces, SelectionsNameOneSeveralOrEveryInterface) {
  // Only eth0 and eth1 can come out of "any": lo is loop-back, eth2 is down, and the IPv6 address
  // of eth0 does not count.
  const InterfaceEnumerator two = fake({{"lo", true, {v4("127.0.0.1")}},
                                        {"eth0", true, {v4("10.0.0.5"), v6("fe80::1")}},
                                        {"eth1", true, {v4("192.168.1.7")}},
                                        {"eth2", false, {v4("172.16.0.1")}}});
  struct Row {
    std::vector<std::string> given;  // one --iface each
    std::string selection;
    std::vector<std::string> addresses;
  };
  const Row rows[] = {
      {{"10.0.0.5"}, "10.0.0.5", {"10.0.0.5"}},
      {{"10.0.0.5", "192.168.1.7"}, "10.0.0.5,192.168.1.7", {"10.0.0.5", "192.168.1.7"}},
      {{"10.0.0.5", "10.0.0.5"}, "10.0.0.5", {"10.0.0.5"}},  // each address once
      {{"any"}, "any", {"10.0.0.5", "192.168.1.7"}},         // what the selector offers: up, usable
      {{"10.0.0.5", "any"}, "any", {"10.0.0.5", "192.168.1.7"}},
      {{"any", "10.0.0.5"}, "any", {"10.0.0.5", "192.168.1.7"}},
  };
  for (const Row& row : rows) {
    // The selection grows from an empty string, as it would with options read one by one. "any"
    // absorbs explicit addresses whether it comes before or after them.
    std::string selection;
    for (const std::string& entry : row.given) {
      selection = add_to_selection(selection, entry);
    }
    EXPECT_EQ(selection, row.selection);
    EXPECT_EQ(selection_addresses(selection, two), row.addresses) << selection;
    // Only the text is passed, so "any" counts as multiple by itself; it agrees with the address
    // count because this enumerator has two usable addresses.
    EXPECT_EQ(is_multi_selection(selection), row.addresses.size() > 1) << selection;
  }
  // Blanks around an entry are trimmed, and the empty entry between the two commas is dropped.
  EXPECT_EQ(selection_addresses(" 10.0.0.5 ,, 192.168.1.7", two),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.7"}));
  EXPECT_EQ(selection_text({"10.0.0.5", "192.168.1.7"}), "10.0.0.5,192.168.1.7");
  EXPECT_EQ(interface_name_of("10.0.0.5,192.168.1.7"), "any");
}

#ifdef __linux__
TEST(NetworkInterfaces, SystemEnumerationReportsLoopbackAsIpv4) {
  // Stays empty if the system lists no "lo", which leads to the skip below.
  std::optional<NetworkInterface> lo;
  std::vector<std::string> names;
  system_interfaces()([&lo, &names](const NetworkInterface& iface) {
    names.push_back(iface.name);
    if (iface.name == "lo") {
      lo = iface;
    }
  });
  // One entry per interface, with all of its addresses, however many the system lists.
  std::vector<std::string> unique = names;
  // std::unique only collapses neighbours, so the names must be sorted for a repeated one to be
  // noticed.
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
  if (!lo || !lo->up) {
    GTEST_SKIP() << "no loop-back interface up here";
  }
  const auto& addresses = lo->addresses;
  const bool has_127 = std::any_of(addresses.begin(), addresses.end(), [](const auto& a) {
    return a.family == AddressFamily::ipv4 && a.text == "127.0.0.1";
  });
  EXPECT_TRUE(has_127);
  for (const auto& a : addresses) {
    // IPv6 is told apart, whole and without a scope suffix.
    if (a.text.find(':') != std::string::npos) {
      EXPECT_EQ(a.family, AddressFamily::ipv6) << a.text;
      // A link-local address may be written like fe80::1%eth0; the part from the percent sign on
      // must not reach the text.
      EXPECT_EQ(a.text.find('%'), std::string::npos) << a.text;
    }
  }
  EXPECT_NE(_nic_summary().find("lo=127.0.0.1"), std::string::npos);
  // Holds even when loop-back is the only interface up, thanks to the Local fallback.
  EXPECT_FALSE(detect_nics().empty());
}
#endif

}  // namespace
}  // namespace tessara
