/*
 * Finds the sockets of other processes that have a given UDP port open and words a message about
 * them. The kernel's socket tables give each socket's address, port, user and inode, but no
 * process. The inode is therefore the key that ties a table row to a process: it is compared with
 * the "socket:[N]" links in the descriptor directories under /proc. Rows whose inode this process
 * holds are dropped first, and the remaining ones are searched for an owner. The functions keep no
 * state between calls, so each call reads the system afresh.
 */
#include "net/port_users.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessara::net {
namespace {

namespace fs = std::filesystem;

// Succeeds only when the whole text is one number in range for the type: empty text, trailing
// characters and overflow all give false. Base 16 takes bare digits, without "0x".
template <typename Number>
bool parse_number(std::string_view text, Number& out, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as a hexadecimal number in host order.
std::optional<std::string> address_text(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t value = 0;
    if (!parse_number(hex.substr(word * 8, 8), value, 16)) {
      return std::nullopt;
    }
    // Copying the value as it lies in memory restores the network byte order that inet_ntop
    // expects. On a little-endian host "0100007F" becomes the bytes 7F 00 00 01, which is
    // 127.0.0.1.
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  const int family = hex.size() == 8 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, bytes.data(), text.data(), text.size()) == nullptr) {
    return std::nullopt;
  }
  return std::string(text.data());
}

// A file that cannot be opened reads as empty text, so a missing table simply adds no sockets.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inode of a descriptor link "socket:[N]", or nothing.
std::optional<std::uint64_t> socket_inode_of(const fs::path& link) {
  std::error_code ec;
  const std::string target = fs::read_symlink(link, ec).string();
  constexpr std::string_view prefix = "socket:[";
  if (ec || !target.starts_with(prefix) || !target.ends_with(']')) {
    return std::nullopt;
  }
  std::uint64_t inode = 0;
  // The end check above guarantees a character after the prefix, so the length cannot wrap:
  // "socket:[123]" has 12 characters, and 12 - 8 - 1 leaves the 3 digits.
  if (!parse_number(
          std::string_view(target).substr(prefix.size(), target.size() - prefix.size() - 1),
          inode)) {
    return std::nullopt;
  }
  return inode;
}

}  // namespace

std::vector<UdpSocketEntry> parse_proc_net_udp(std::string_view text) {
  std::vector<UdpSocketEntry> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Fields are split at white space, so pairs joined by a colon count as one. The heading fails
    // the test for a slot ending in a colon.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode) ||
        !slot.ends_with(':')) {
      continue;
    }
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    UdpSocketEntry entry;
    const auto address = address_text(std::string_view(local).substr(0, colon));
    // Address and port are hexadecimal, while uid and inode are decimal: a local field ending in
    // ":15C0" means port 5568.
    if (!address ||
        !parse_number(std::string_view(local).substr(colon + 1), entry.local_port, 16) ||
        !parse_number(uid, entry.uid) || !parse_number(inode, entry.inode)) {
      continue;
    }
    entry.local_address = *address;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::set<std::uint64_t> own_socket_inodes() {
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    if (const auto inode = socket_inode_of(fd.path())) {
      inodes.insert(*inode);
    }
  }
  return inodes;
}

std::optional<std::string> socket_owner(std::uint64_t inode) {
  std::error_code ec;
  const std::string own_pid = std::to_string(::getpid());
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    std::uint32_t number = 0;
    // Entries of /proc that are not plain numbers are not processes.
    if (!parse_number(pid, number) || pid == own_pid) {
      continue;
    }
    std::error_code fd_error;
    // A descriptor directory that cannot be opened, for lack of permission or because the process
    // has ended, gives an empty loop, and the search goes on.
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_error)) {
      // A link that is not a socket yields nothing, which compares unequal to every inode.
      if (socket_inode_of(fd.path()) == inode) {
        std::string name = read_all(process.path() / "comm");
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
          name.pop_back();
        }
        return (name.empty() ? std::string("?") : name) + " (pid " + pid + ")";
      }
    }
  }
  return std::nullopt;
}

std::vector<PortUser> other_port_users(std::uint16_t port) {
  const std::set<std::uint64_t> own = own_socket_inodes();
  std::vector<PortUser> users;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    for (UdpSocketEntry& entry : parse_proc_net_udp(read_all(table))) {
      // Inode 0: a socket that is being torn down and holds nothing any more.
      if (entry.local_port != port || entry.inode == 0 || own.contains(entry.inode)) {
        continue;
      }
      // An entry without a visible owner is still reported, since the port is shared all the same.
      users.push_back(PortUser{entry, socket_owner(entry.inode)});
    }
  }
  return users;
}

std::optional<PortSharingText> port_sharing_text(std::uint16_t port,
                                                 const std::vector<PortUser>& users) {
  if (users.empty()) {
    return std::nullopt;
  }
  constexpr std::size_t LISTED = 3;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < users.size() && i < LISTED; ++i) {
    const PortUser& user = users[i];
    named.push_back(user.owner.value_or("unknown process") + " on " + user.socket.local_address +
                    ", uid " + std::to_string(user.socket.uid));
  }
  std::string who;
  for (const std::string& name : named) {
    if (!who.empty()) {
      who += "; ";
    }
    who += name;
  }
  // With 5 users, three are named and this adds "; and 2 more".
  if (users.size() > LISTED) {
    who += "; and " + std::to_string(users.size() - LISTED) + " more";
  }
  const std::string number = std::to_string(port);
  // The early return for no users guarantees that `named` has a first element here.
  return PortSharingText{
      "UDP " + number + " is also open by " + std::to_string(users.size()) +
          " other socket(s): " + who + "; unicast sACN may go to them instead of this program",
      "UDP " + number + " is shared with " + named.front() + ": unicast sACN may go there instead"};
}

}  // namespace tessara::net
