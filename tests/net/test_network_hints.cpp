/*
 * Exercises the functions that turn system files into advice for a user who receives no sACN:
 * firewall state, group membership limits, and whether the process runs under WSL or in a
 * container. The functions that look at the system take a FileReader, so the tests hand them an
 * in-memory map of paths and contents. A path missing from the map reads as nullopt, which stands
 * for a file that is absent or may not be read. Since the texts are shown to users, they are
 * compared in full or by their beginning and key words.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/network_hints.h"

namespace tessara {
namespace {

using Files = std::map<std::string, std::string>;

// The lambda keeps its own copy of the map, so the reader outlives the argument. A missing path
// gives nullopt while an empty file gives an empty string; the /.dockerenv case depends on that
// difference.
FileReader files(Files contents) {
  return [contents](const std::string& path) -> std::optional<std::string> {
    const auto it = contents.find(path);
    if (it == contents.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

// The baseline that must produce a hint: ufw is enabled, drops input by default and has a rule for
// port 22 alone. Cases below change or remove one file, so a single condition decides the outcome.
const Files UFW_BLOCKING = {
    {"/etc/ufw/ufw.conf", "# comment\nENABLED=yes\nLOGLEVEL=low\n"},
    {"/etc/default/ufw", "IPV6=yes\nDEFAULT_INPUT_POLICY=\"DROP\"\n"},
    {"/etc/ufw/user.rules", "### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in\n"},
};

// Takes `base` by value, so the shared baseline stays as it is for the next case. An existing path
// has its text replaced.
Files with(Files base, const std::string& path, const std::string& text) {
  base[path] = text;
  return base;
}

TEST(NetworkHints, FirewallIsNamedOnlyWhenItsRulesCanBeReadAndLeaveSacnOut) {
  // Three files matter here: the pid file shows that firewalld runs, the configuration names the
  // default zone, and the zone file lists what is let in. A zone file of the same name under /etc
  // takes the place of the packaged one, which a later case uses.
  const Files firewalld = {
      {"/run/firewalld.pid", "812\n"},
      {"/etc/firewalld/firewalld.conf", "DefaultZone=home\n"},
      {"/usr/lib/firewalld/zones/home.xml", "<zone><service name=\"ssh\"/></zone>"},
  };
  struct Case {
    const char* what;
    Files files;
    std::vector<std::string> starts;  // the beginning of each expected line
  };
  // An empty `starts` demands that no hint is given. The rule for 15568 contains the digits 5568,
  // so it must still count as blocked; a plain substring search would take it for an open port.
  const std::vector<Case> cases = {
      {"nothing readable", {}, {}},
      {"ufw blocking", UFW_BLOCKING, {"The ufw firewall lets no sACN in"}},
      {"ufw disabled", with(UFW_BLOCKING, "/etc/ufw/ufw.conf", "ENABLED=no\n"), {}},
      {"ufw accepting by default",
       with(UFW_BLOCKING, "/etc/default/ufw", "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n"),
       {}},
      {"ufw with a rule for 5568",
       with(UFW_BLOCKING, "/etc/ufw/user.rules", "### tuple ### allow udp 5568 0.0.0.0/0\n"),
       {}},
      {"ufw rules a user may not read",
       [] {
         // Without the rules nobody can tell whether the port is open, so the expected answer is
         // silence and not a warning that may be false.
         Files f = UFW_BLOCKING;
         f.erase("/etc/ufw/user.rules");
         return f;
       }(),
       {}},
      {"a port that merely contains 5568",
       with(UFW_BLOCKING, "/etc/ufw/user.rules", "allow udp 15568\n"),
       {"The ufw firewall lets no sACN in"}},
      {"firewalld zone without the port", firewalld, {"The firewalld zone \"home\" lets no sACN"}},
      {"firewalld zone changed locally with the port",
       with(firewalld, "/etc/firewalld/zones/home.xml",
            "<zone><port protocol=\"udp\" port=\"5568\"/></zone>"),
       {}},
      {"firewalld not running",
       [&firewalld] {
         // Configuration left on disk says nothing about a firewall that is not running.
         Files f = firewalld;
         f.erase("/run/firewalld.pid");
         return f;
       }(),
       {}},
      {"firewalld trusted zone",
       with(firewalld, "/etc/firewalld/firewalld.conf", "DefaultZone=trusted\n"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> hints = firewall_hints(files(c.files));
    // Must stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(hints.size(), c.starts.size());
    for (std::size_t i = 0; i < hints.size(); ++i) {
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      EXPECT_EQ(hints[i].rfind(c.starts[i], 0), 0u) << hints[i];
      EXPECT_EQ(hints[i].find('\n'), std::string::npos);
      EXPECT_NE(hints[i].find("5568/udp"), std::string::npos) << "names the command: " << hints[i];
    }
  }
}

TEST(NetworkHints, MembershipLimitBelowWhatOneSocketJoins) {
  const std::string path = "/proc/sys/net/ipv4/igmp_max_memberships";
  // An unreadable file, a limit equal to the need and text that is no number all give no hint. The
  // limit has to be strictly below the groups wanted, as with 10 against 20 further down.
  EXPECT_FALSE(igmp_limit_hint(files({}), 20));
  EXPECT_FALSE(igmp_limit_hint(files({{path, "20\n"}}), 20));
  EXPECT_FALSE(igmp_limit_hint(files({{path, "garbage"}}), 20));
  const auto hint = igmp_limit_hint(files({{path, "10\n"}}), 20);
  ASSERT_TRUE(hint);
  EXPECT_EQ(*hint,
            "net.ipv4.igmp_max_memberships is 10, below the 20 groups joined per socket, so some "
            "universes cannot be joined: sudo sysctl -w net.ipv4.igmp_max_memberships=20");
}

TEST(NetworkHints, RefusedIpv6MembershipsNameWhatBoundsThemPerSocket) {
  const Files limits = {{"/proc/sys/net/ipv6/mld_max_msf", "64\n"},
                        {"/proc/sys/net/core/optmem_max", "20480\n"}};
  // The suggested mld_max_msf is 128 for 128 groups, yet 64 for the 20 groups below, so it does
  // not simply repeat the group count.
  EXPECT_EQ(ipv6_membership_hint(files(limits), 128),
            "the system refused IPv6 group memberships (net.ipv6.mld_max_msf is 64, "
            "net.core.optmem_max is 20480 bytes per socket, for up to 128 groups joined per "
            "socket): sudo sysctl -w net.ipv6.mld_max_msf=128 net.core.optmem_max=131072");
  // What cannot be read is said to be unknown, never guessed.
  const std::string unread = ipv6_membership_hint(files({}), 20);
  EXPECT_NE(unread.find("mld_max_msf is unknown, net.core.optmem_max is unknown"),
            std::string::npos)
      << unread;
  // The space after 64 keeps a longer number such as 640 from matching.
  EXPECT_NE(unread.find("net.ipv6.mld_max_msf=64 "), std::string::npos) << unread;
}

TEST(NetworkHints, ConfinementFromTheMarksItLeaves) {
  using namespace std::string_literals;
  struct Case {
    Files files;
    Confinement expected;
  };
  // The second row is an ordinary system whose files are readable but hold no mark. Entries in
  // /proc/1/environ are separated by zero bytes, so that literal needs the `s` suffix; without it
  // the string would end after PATH and lose the container entry.
  const std::vector<Case> cases = {
      {{}, Confinement::none},
      {{{"/proc/version", "Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)"},
        {"/proc/1/cgroup", "0::/init.scope\n"}},
       Confinement::none},
      {{{"/proc/version", "Linux version 5.15.90.1-microsoft-standard-WSL2"}}, Confinement::wsl},
      {{{"/.dockerenv", ""}}, Confinement::container},
      {{{"/run/.containerenv", "engine=\"podman\"\n"}}, Confinement::container},
      {{{"/proc/1/environ", "PATH=/usr/bin\0container=lxc\0"s}}, Confinement::container},
      {{{"/proc/1/cgroup", "0::/system.slice/docker-3f2a.scope\n"}}, Confinement::container},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_confinement(files(c.files)), c.expected);
  }
}

TEST(NetworkHints, NoDataHintSaysTheLikeliestCauseOnOneLine) {
  for (Confinement c : {Confinement::none, Confinement::wsl, Confinement::container}) {
    const std::string hint = no_data_hint(c, 10);
    EXPECT_EQ(hint.rfind("No sACN for 10 s: ", 0), 0u) << hint;
    EXPECT_EQ(hint.find('\n'), std::string::npos);
  }
  // Each kind of confinement has to lead to its own cause, and without confinement the hint names
  // the port that a firewall would have to let in.
  EXPECT_NE(no_data_hint(Confinement::wsl, 10).find("WSL"), std::string::npos);
  EXPECT_NE(no_data_hint(Confinement::container, 10).find("container"), std::string::npos);
  EXPECT_NE(no_data_hint(Confinement::none, 10).find("UDP 5568"), std::string::npos);
}

}  // namespace
}  // namespace tessara
