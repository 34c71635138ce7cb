#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Who else has a UDP port open on this host (Linux: /proc/net/udp and /proc/net/udp6).
namespace tessara::net {

// One socket of the system's UDP table.
struct UdpSocketEntry {
  std::string local_address;  // IPv4 dotted or IPv6 text
  std::uint16_t local_port = 0;
  unsigned uid = 0;
  std::uint64_t inode = 0;

  bool operator==(const UdpSocketEntry&) const = default;
};

// The sockets in the text of /proc/net/udp or /proc/net/udp6; the heading and any line that does
// not read as a socket are skipped.
std::vector<UdpSocketEntry> parse_proc_net_udp(std::string_view text);

// The inodes of the sockets this process holds.
std::set<std::uint64_t> own_socket_inodes();

// "name (pid N)" of a process that holds the socket with `inode`; nothing when no visible
// process does.
std::optional<std::string> socket_owner(std::uint64_t inode);

// A socket of another process on the port, with its process where it can be seen.
struct PortUser {
  UdpSocketEntry socket;
  std::optional<std::string> owner;
};

// Every UDP socket on `port` that this process does not hold.
std::vector<PortUser> other_port_users(std::uint16_t port);

// What to say when `users` share `port` with us: `warning` for the log or standard error, with
// the first few users named; `notice` in one short line. Nothing when there are no users.
struct PortSharingText {
  std::string warning;
  std::string notice;
};
std::optional<PortSharingText> port_sharing_text(std::uint16_t port,
                                                 const std::vector<PortUser>& users);

}  // namespace tessara::net
