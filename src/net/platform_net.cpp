/*
 * Wraps the system's IPv4 and IPv6 networking calls: address parsing, interface lookups and a UDP
 * socket that owns its descriptor. A socket is opened for one family, then given its options and
 * bound, and datagrams are read one at a time with receive or many at once with receive_batch.
 * Both hand ancillary data to read_packet_info, which fills in the destination and the arriving
 * interface. Setup failures throw std::system_error, whereas receiving reports through a status
 * and sending through an errno value. Addresses cross into the system calls in network byte order,
 * and ports are converted here.
 */
#include "net/platform_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/text_format.h"

namespace tessara::net {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Calls `visit` with each address entry of the host's interfaces; false when they cannot be read.
template <typename Visit>
bool each_interface_address(Visit visit) {
  // The list has one entry per address, so an interface can be visited several times. Entries
  // without an address, which getifaddrs may report, are left out because the visitors read
  // ifa_addr without a check.
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) {
    return false;
  }
  for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr != nullptr && entry->ifa_name != nullptr) {
      visit(*entry);
    }
  }
  ::freeifaddrs(all);
  return true;
}

IpAddress ipv6_address(const in6_addr& address, std::uint32_t scope = 0) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), address.s6_addr, bytes.size());
  return IpAddress::v6(bytes, scope);
}

}  // namespace

std::optional<in_addr> parse_ipv4(const std::string& text) {
  in_addr address{};
  // inet_pton returns 1 for success, 0 for malformed text and -1 for an unknown family, so the
  // test is against 1 and not for a nonzero result. It wants all four parts: "10.1" is refused.
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return address;
}

std::string ipv4_text(in_addr address) {
  return text::dotted_quad(ntohl(address.s_addr));
}

std::optional<std::vector<std::string>> resolve_own_host_ipv4() {
  // A name that is cut to fit may come back without its closing NUL. The zeroed array and the size
  // less one make sure there is one.
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Asking for one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // A failed lookup gives nullopt, so the caller can tell it from a list of addresses.
  if (::getaddrinfo(host.data(), nullptr, &hints, &found) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      addresses.push_back(
          ipv4_text(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr));
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

bool joins_need_explicit_iface() {
#if defined(_WIN32)
  return true;
#else
  return false;
#endif
}

std::optional<unsigned> interface_index_of_ipv4(const std::string& address) {
  const auto wanted = parse_ipv4(address);
  if (!wanted) {
    return std::nullopt;
  }
  std::optional<unsigned> index;
  each_interface_address([&](const ifaddrs& entry) {
    // The family is tested before the cast, since the entry may hold another kind of address.
    // !index keeps the first interface that matches.
    if (!index && entry.ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr.s_addr == wanted->s_addr) {
      // if_nametoindex returns 0 when the interface has gone since the list was read; the search
      // then goes on.
      if (const unsigned found = ::if_nametoindex(entry.ifa_name); found != 0) {
        index = found;
      }
    }
  });
  return index;
}

bool interface_has_ipv6(unsigned index) {
  bool found = false;
  each_interface_address([&](const ifaddrs& entry) {
    if (found || entry.ifa_addr->sa_family != AF_INET6) {
      return;
    }
    const unsigned at = ::if_nametoindex(entry.ifa_name);
    // Index 0 asks whether an interface other than loopback has an IPv6 address. A nonzero index
    // asks about that interface alone, and there loopback counts as well. Link-local addresses are
    // enough in both cases.
    found = index == 0 ? (entry.ifa_flags & IFF_LOOPBACK) == 0 : at == index;
  });
  return found;
}

UdpSocket UdpSocket::open() {
  // SOCK_CLOEXEC keeps the descriptor out of programs this process starts, which could otherwise
  // hold the port after the socket is closed here.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    throw_errno(errno, "cannot open a UDP socket");
  }
  return UdpSocket(fd);
}

UdpSocket UdpSocket::open_ipv6() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    throw_errno(errno, "cannot open an IPv6 UDP socket");
  }
  return UdpSocket(fd);
}

// The source is left with -1, which its destructor skips, so one descriptor is not closed twice.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this test a move onto itself would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void UdpSocket::set_option(int level, int name, int value, const char* what) {
  if (const int error = try_set_option(level, name, &value, sizeof value); error != 0) {
    throw_errno(error, std::string("cannot set ") + what);
  }
}

// Takes raw bytes because options differ in type: set_option passes an int, set_receive_timeout a
// timeval. The errno value is returned so that a caller can carry on after a refusal; set_option
// is the form that throws.
int UdpSocket::try_set_option(int level, int name, const void* value,
                              std::size_t size) const noexcept {
  if (::setsockopt(fd_, level, name, value, static_cast<socklen_t>(size)) != 0) {
    return errno;
  }
  return 0;
}

std::optional<int> UdpSocket::get_int_option(int level, int name) const noexcept {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd_, level, name, &value, &size) != 0) {
    return std::nullopt;
  }
  return value;
}

// The address is already in network byte order, as parse_ipv4 gives it, while the port is in host
// order and converted here.
void UdpSocket::bind(in_addr address, std::uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    throw_errno(errno,
                "cannot bind UDP port " + std::to_string(port) + " on " + ipv4_text(address));
  }
}

void UdpSocket::bind(const in6_addr& address, std::uint16_t port) {
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = address;
  local.sin6_port = htons(port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET6, &address, text.data(), text.size());
    throw_errno(errno, "cannot bind UDP port " + std::to_string(port) + " on " + text.data());
  }
}

void UdpSocket::set_receive_timeout(std::chrono::microseconds timeout) {
  timeval tv{};
  // timeval wants whole seconds and a remainder below one million: 1500000 microseconds become 1 s
  // and 500000 us. A timeout of zero means no limit to the system, so a receive then blocks until
  // something arrives.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (const int error = try_set_option(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv); error != 0) {
    throw_errno(error, "cannot set SO_RCVTIMEO");
  }
}

// After binding to port 0 this tells which port the system picked. An IPv6 socket fails the family
// test and gives nothing.
std::optional<SourceAddress> UdpSocket::local_address() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  return SourceAddress{ipv4_text(local.sin_addr), ntohs(local.sin_port)};
}

void UdpSocket::shutdown() noexcept {
  // On an unconnected UDP socket this reports ENOTCONN, yet it still marks the socket shut and
  // wakes a blocked receive, which is all it is used for.
  ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// The destination and interface of a datagram, from its IP_PKTINFO or IPV6_PKTINFO entry.
void read_packet_info(const cmsghdr& c, UdpSocket::Received& r) {
  if (c.cmsg_level == IPPROTO_IP && c.cmsg_type == IP_PKTINFO) {
    // Copied out with memcpy because CMSG_DATA is not sure to be aligned for the structure.
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(&c), sizeof info);
    r.destination_ip = IpAddress::v4(ntohl(info.ipi_addr.s_addr));
    r.interface_index = info.ipi_ifindex;
  } else if (c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_PKTINFO) {
    in6_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(&c), sizeof info);
    r.destination_ip = ipv6_address(info.ipi6_addr);
    r.interface_index = static_cast<int>(info.ipi6_ifindex);
  }
}

}  // namespace

UdpSocket::Received UdpSocket::receive(std::span<std::uint8_t> buffer) const {
  // sockaddr_in6 is the larger of the two address types, so either family's sender fits;
  // sin6_family tells afterwards which one was written.
  sockaddr_in6 from{};
  iovec io{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  // MSG_TRUNC makes the call return the datagram's real length, so a cut datagram is noticed.
  const ssize_t n = ::recvmsg(fd_, &message, MSG_TRUNC);
  Received result;
  if (n < 0) {
    // errno is copied at once, before another call can change it. Errors other than the ones below
    // leave the status that Received starts with.
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      result.status = ReceiveStatus::TimedOut;
    } else if (error == EINTR) {
      result.status = ReceiveStatus::Interrupted;
    }
    return result;
  }
  // With a 100-byte buffer and a 150-byte datagram, n is 150. The result then carries the status
  // alone, without size or sender.
  if (static_cast<std::size_t>(n) > buffer.size()) {
    result.status = ReceiveStatus::TooLong;
    return result;
  }
  result.status = ReceiveStatus::Datagram;
  result.size = static_cast<std::size_t>(n);
  if (from.sin6_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &from, sizeof v4);
    result.sender = {ipv4_text(v4.sin_addr), ntohs(v4.sin_port)};
    result.sender_ip = IpAddress::v4(ntohl(v4.sin_addr.s_addr));
  } else if (from.sin6_family == AF_INET6) {
    // The scope is kept because a link-local address means little without the interface it belongs
    // to.
    result.sender_ip = ipv6_address(from.sin6_addr, from.sin6_scope_id);
    result.sender = {result.sender_ip.to_string(), ntohs(from.sin6_port)};
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    read_packet_info(*c, result);
  }
  return result;
}

UdpSocket::Batch UdpSocket::receive_batch(std::span<std::uint8_t> storage, std::size_t slot_size,
                                          std::span<Received> out, bool dont_wait) const {
  constexpr std::size_t MAX_BATCH = 64;
  // Room for either family's packet information (the IPv6 one is the larger).
  constexpr std::size_t CONTROL_SIZE = CMSG_SPACE(sizeof(in6_pktinfo)) +
                                       CMSG_SPACE(sizeof(std::uint32_t)) +
                                       CMSG_SPACE(sizeof(timespec));
  // slot_size must not be zero. With 10000 bytes of storage and slots of 1500, at most 6 datagrams
  // are asked for, however long out is.
  const std::size_t wanted = std::min({out.size(), MAX_BATCH, storage.size() / slot_size});
  // Left uninitialised on purpose: only the first `wanted` entries are used, each is set in
  // full below, and the kernel writes the addresses and control data. Zeroing all of them cost
  // more than the rest of a typical call.
  std::array<mmsghdr, MAX_BATCH> headers;
  std::array<iovec, MAX_BATCH> io;
  std::array<sockaddr_in6, MAX_BATCH> from;  // large enough for either family
  alignas(cmsghdr) std::array<std::array<char, CONTROL_SIZE>, MAX_BATCH> control;
  for (std::size_t i = 0; i < wanted; ++i) {
    // Datagram i lands at i * slot_size whatever the sizes of those before it, and the caller
    // finds the bytes of out[i] there.
    io[i] = {storage.data() + i * slot_size, slot_size};
    // If the kernel writes no sender address, this keeps the family tests below from reading
    // leftover memory.
    from[i].sin6_family = AF_UNSPEC;
    msghdr& m = headers[i].msg_hdr;
    m.msg_name = &from[i];
    m.msg_namelen = sizeof from[i];
    m.msg_iov = &io[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i].data();
    // The kernel overwrites this length and msg_namelen with what it used, so both must be set
    // afresh before a call.
    m.msg_controllen = CONTROL_SIZE;
    m.msg_flags = 0;
    headers[i].msg_len = 0;
  }
  // MSG_WAITFORONE: block (up to SO_RCVTIMEO) for the first datagram only.
  const int n = ::recvmmsg(fd_, headers.data(), static_cast<unsigned>(wanted),
                           dont_wait ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
  Batch batch;
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      batch.status = ReceiveStatus::TimedOut;
    } else if (error == EINTR) {
      batch.status = ReceiveStatus::Interrupted;
    }
    return batch;
  }
  if (n == 0) {
    return batch;  // a shut-down socket
  }
  batch.status = ReceiveStatus::Datagram;
  // Datagrams that were too long are counted too, so a reader has to look at each entry's own
  // status.
  batch.count = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < batch.count; ++i) {
    msghdr& m = headers[i].msg_hdr;
    Received& r = out[i];
    // The caller may pass the same entries again, and fields not set below must not keep values
    // from an earlier batch.
    r = Received{};
    // Here the kernel's flag on the message shows the cut, since msg_len holds just the part that
    // was stored. The entry's control data is skipped as well.
    if ((m.msg_flags & MSG_TRUNC) != 0) {
      r.status = ReceiveStatus::TooLong;
      continue;
    }
    r.status = ReceiveStatus::Datagram;
    r.size = headers[i].msg_len;
    // No text form here: batches are the busy path, and their readers use the value.
    if (from[i].sin6_family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, &from[i], sizeof v4);
      r.sender.port = ntohs(v4.sin_port);
      r.sender_ip = IpAddress::v4(ntohl(v4.sin_addr.s_addr));
    } else if (from[i].sin6_family == AF_INET6) {
      r.sender.port = ntohs(from[i].sin6_port);
      r.sender_ip = ipv6_address(from[i].sin6_addr, from[i].sin6_scope_id);
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      read_packet_info(*c, r);
#if defined(SO_RXQ_OVFL)
      // The counter is a running total for the socket, not a number per datagram, so the last
      // value in the batch replaces the earlier ones.
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t drops = 0;
        std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
        batch.kernel_drops = drops;
      }
#endif
#if defined(SCM_TIMESTAMPNS)
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        // 1700000000 s and 500000000 ns become 1700000000.5. At that size a double still resolves
        // about a quarter of a microsecond.
        r.arrival_wall_time =
            static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) * 1e-9;
      }
#endif
    }
  }
  return batch;
}

int UdpSocket::send_to(std::span<const std::uint8_t> data, in_addr address,
                       std::uint16_t port) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  to.sin_port = htons(port);
  // A datagram is sent whole or not at all, so the byte count is not needed and success is simply
  // 0.
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    return errno;
  }
  return 0;
}

int UdpSocket::send_to(std::span<const std::uint8_t> data, const in6_addr& address,
                       std::uint16_t port, unsigned scope) const {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = address;
  to.sin6_port = htons(port);
  // A link-local destination needs the index of the interface to leave by, as the same address can
  // exist on several links.
  to.sin6_scope_id = scope;
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    return errno;
  }
  return 0;
}

}  // namespace tessara::net
