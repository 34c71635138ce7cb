/*
 * Turns route netlink messages into interface events and tracks whether the interface holding one
 * IPv4 address is usable. A watcher thread polls the socket, parses each received buffer into a
 * batch of events and passes it to the callback. The presence tracker runs on no thread of its
 * own: its owner seeds it with a snapshot from the address lookup, then feeds it events one by
 * one. A Resync event carries no state, so the owner answers it with a fresh lookup and a reset.
 */
#include "net/interface_watch.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/thread_name.h"
#include "net/platform_net.h"

namespace tessara::net {
namespace {

// Bounds how long the watcher thread can sleep before it looks at `running_` again, and so how
// long `stop` waits for an idle thread.
constexpr int POLL_INTERVAL_MS = 100;
constexpr std::size_t RECEIVE_BUFFER = 16384;

// Reads a T at `offset` of `data`, if it fits; netlink buffers are not promised to be aligned for
// the reader's types, so everything is copied out.
template <typename T>
bool read_at(std::span<const std::uint8_t> data, std::size_t offset, T& out) {
  // The offset is compared first because the subtraction is unsigned: with offset 20 and size 16
  // it would wrap to a huge number and pass the size test.
  if (offset > data.size() || data.size() - offset < sizeof(T)) {
    return false;
  }
  std::memcpy(&out, data.data() + offset, sizeof(T));
  return true;
}

// Calls `visit(type, payload)` for each attribute in `data`.
template <typename Visit>
void for_each_attribute(std::span<const std::uint8_t> data, Visit&& visit) {
  std::size_t offset = 0;
  rtattr attribute{};
  while (read_at(data, offset, attribute)) {
    // A length below the header size would wrap the payload length below, and a length of 0 would
    // also keep the loop on the same attribute for ever.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > data.size() - offset) {
      return;
    }
    visit(attribute.rta_type,
          data.subspan(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
    // Attributes start on 4-byte boundaries. The name "eth0" with its NUL has length 4 + 5 = 9, so
    // the next attribute starts 12 bytes on. After the last one the offset may pass the end, which
    // `read_at` answers with false.
    offset += RTA_ALIGN(attribute.rta_len);
  }
}

std::string text_of(std::span<const std::uint8_t> payload) {
  std::string text(payload.begin(), payload.end());
  // Cuts at the first NUL, which the kernel sends as part of the name. A payload without one is
  // kept whole, since `c_str()` supplies the terminator.
  text.resize(std::strlen(text.c_str()));
  return text;
}

void parse_link(std::uint16_t type, std::span<const std::uint8_t> body,
                std::vector<InterfaceEvent>& out) {
  ifinfomsg info{};
  if (!read_at(body, 0, info)) {
    return;
  }
  InterfaceEvent event;
  event.kind = type == RTM_DELLINK ? InterfaceEvent::Kind::LinkRemoved : InterfaceEvent::Kind::Link;
  event.index = info.ifi_index;
  // IFF_UP is the administrative setting and IFF_RUNNING the operational state, so an enabled port
  // with its cable pulled counts as down.
  event.up = (info.ifi_flags & IFF_UP) != 0 && (info.ifi_flags & IFF_RUNNING) != 0;
  const std::size_t header = NLMSG_ALIGN(sizeof(ifinfomsg));
  if (body.size() >= header) {
    for_each_attribute(body.subspan(header), [&](unsigned short kind, auto payload) {
      if (kind == IFLA_IFNAME) {
        event.name = text_of(payload);
      }
    });
  }
  out.push_back(std::move(event));
}

void parse_address(std::uint16_t type, std::span<const std::uint8_t> body,
                   std::vector<InterfaceEvent>& out) {
  ifaddrmsg info{};
  if (!read_at(body, 0, info) || info.ifa_family != AF_INET) {
    return;
  }
  InterfaceEvent event;
  event.kind = type == RTM_DELADDR ? InterfaceEvent::Kind::AddressRemoved
                                   : InterfaceEvent::Kind::AddressAdded;
  event.index = static_cast<int>(info.ifa_index);
  std::optional<in_addr> local;
  std::optional<in_addr> address;
  const std::size_t header = NLMSG_ALIGN(sizeof(ifaddrmsg));
  if (body.size() >= header) {
    for_each_attribute(body.subspan(header), [&](unsigned short kind, auto payload) {
      in_addr value{};
      // A payload shorter than four bytes fails `read_at` and leaves both addresses as they were.
      if ((kind == IFA_LOCAL || kind == IFA_ADDRESS) && read_at(payload, 0, value)) {
        (kind == IFA_LOCAL ? local : address) = value;
      } else if (kind == IFA_LABEL) {
        event.name = text_of(payload);
      }
    });
  }
  // On point-to-point links IFA_ADDRESS is the far end; IFA_LOCAL is always our own.
  if (const auto own = local ? local : address) {
    // A message with neither address attribute produces no event.
    event.address = ipv4_text(*own);
    out.push_back(std::move(event));
  }
}

}  // namespace

std::vector<InterfaceEvent> parse_route_messages(std::span<const std::uint8_t> data) {
  std::vector<InterfaceEvent> events;
  std::size_t offset = 0;
  nlmsghdr header{};
  while (read_at(data, offset, header)) {
    // A malformed length ends the walk, because the start of the next message can't be known;
    // events parsed before it are still returned.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > data.size() - offset) {
      break;
    }
    const auto body = data.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    switch (header.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        parse_link(header.nlmsg_type, body, events);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        parse_address(header.nlmsg_type, body, events);
        break;
      default:
        break;
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return events;
}

std::optional<InterfaceState> find_interface_with(const std::string& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  std::optional<InterfaceState> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null `ifa_addr`.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    sockaddr_in own{};
    std::memcpy(&own, entry->ifa_addr, sizeof own);
    if (ipv4_text(own.sin_addr) == address) {
      const unsigned flags = entry->ifa_flags;
      // if_nametoindex gives 0 if the interface has vanished since the list was made;
      // InterfacePresence takes index 0 as not present.
      found = InterfaceState{static_cast<int>(::if_nametoindex(entry->ifa_name)), entry->ifa_name,
                             (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0};
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

InterfacePresence::InterfacePresence(std::string address, std::optional<InterfaceState> now)
    : address_(std::move(address)) {
  reset(std::move(now));
}

InterfacePresence::Change InterfacePresence::reset(std::optional<InterfaceState> now) {
  const bool before = present();
  // Link states gathered before the reset may be stale, so only the snapshot's own link is kept.
  link_up_.clear();
  index_ = now ? now->index : 0;
  up_ = now && now->up;
  if (now) {
    name_ = now->name;
    link_up_[now->index] = now->up;
  }
  if (before == present()) {
    return Change::None;
  }
  return present() ? Change::Returned : Change::Lost;
}

InterfacePresence::Change InterfacePresence::apply(const InterfaceEvent& event) {
  const bool before = present();
  switch (event.kind) {
    case InterfaceEvent::Kind::Link:
      // Recorded for other links as well, since the address may move to one of them later.
      link_up_[event.index] = event.up;
      if (event.index == index_) {
        up_ = event.up;
        if (!event.name.empty()) {
          name_ = event.name;
        }
      }
      break;
    case InterfaceEvent::Kind::LinkRemoved:
      link_up_.erase(event.index);
      if (event.index == index_) {
        index_ = 0;
      }
      break;
    case InterfaceEvent::Kind::AddressAdded:
      if (event.address == address_) {
        index_ = event.index;
        // A link not heard of counts as up. If link 3 was last reported down, an address added to
        // it leaves `present()` false until a Link event with `up` set arrives for index 3.
        const auto link = link_up_.find(event.index);
        // An address is normally given to a link that is up; a link that said otherwise says
        // so again when it comes up.
        up_ = link == link_up_.end() || link->second;
        if (!event.name.empty()) {
          name_ = event.name;
        }
      }
      break;
    case InterfaceEvent::Kind::AddressRemoved:
      // The index must match too: when the address moves from interface 2 to 3 and the addition is
      // announced first, the late removal from 2 must not clear the new holder.
      if (event.address == address_ && event.index == index_) {
        index_ = 0;
      }
      break;
    case InterfaceEvent::Kind::Resync:
      break;
  }
  if (before == present()) {
    return Change::None;
  }
  return present() ? Change::Returned : Change::Lost;
}

InterfaceWatcher::InterfaceWatcher(Callback callback) : callback_(std::move(callback)) {
  // Non-blocking, so that a `recv` finding nothing after `poll` returns at once and doesn't hold
  // up `stop`.
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open a route netlink socket");
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Saved first because `close` may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "cannot listen to interface changes");
  }
  // Started last, once the socket is bound, so a constructor that throws above leaves no thread
  // behind. The callback may run before the constructor returns.
  thread_ = std::thread([this] {
    set_current_thread_name("net-watch");
    run();
  });
  set_thread_name(thread_, "net-watch");
}

InterfaceWatcher::~InterfaceWatcher() {
  // The thread must be joined before the descriptor is closed, as `run` still polls it.
  stop();
  ::close(fd_);
}

void InterfaceWatcher::stop() {
  running_.store(false);
  // A thread can't join itself, and the joinable test lets `stop` be called again, as the
  // destructor does.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void InterfaceWatcher::run() {
  std::array<std::uint8_t, RECEIVE_BUFFER> buffer{};
  while (running_.load()) {
    pollfd ready{fd_, POLLIN, 0};
    // Timeouts and errors such as an interrupting signal both lead back to the `running_` test.
    if (::poll(&ready, 1, POLL_INTERVAL_MS) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    std::vector<InterfaceEvent> events;
    if (n < 0) {
      if (errno != ENOBUFS) {
        continue;
      }
      // The system dropped announcements it could not queue for us.
      events.emplace_back().kind = InterfaceEvent::Kind::Resync;
    } else {
      events = parse_route_messages(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    // Tested again so that a batch received while `stop` was being called is dropped.
    if (!events.empty() && running_.load()) {
      callback_(events);
    }
  }
}

}  // namespace tessara::net
