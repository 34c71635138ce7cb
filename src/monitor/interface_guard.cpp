/*
 * Feeds interface events into a presence record and acts only when that record reports a change: a
 * loss is logged and passed to the callback, a return first makes the socket join its groups
 * again. The constructor looks the interface up, optionally starts a watcher that delivers to
 * `on_events`, then looks once more. The presence record and the index last joined on are shared
 * by these paths, so `on_events` changes them under the mutex.
 */
#include "monitor/interface_guard.h"

#include <fmt/format.h>

#include <exception>

#include "base/logger.h"
#include "net/platform_net.h"
#include "net/sacn_socket.h"

namespace tessara {
namespace {

std::string describe(const net::InterfacePresence& presence) {
  if (presence.name().empty()) {
    return fmt::format("the interface of {}", presence.address());
  }
  return fmt::format("{} ({})", presence.name(), presence.address());
}

}  // namespace

bool InterfaceGuard::can_follow(const std::string& iface) {
  const auto address = net::parse_ipv4(iface);
  // Zero reads the same in network and host byte order, so no conversion is needed.
  return address && address->s_addr != 0;
}

InterfaceGuard::InterfaceGuard(std::shared_ptr<MulticastReceiverSocket> socket,
                               const std::string& iface, Notify notify, bool watch)
    : socket_(std::move(socket)),
      notify_(std::move(notify)),
      presence_(iface, net::find_interface_with(iface)) {
  if (presence_.present()) {
    joined_index_ = presence_.index();
  } else {
    // Runs the callback on the constructing thread, before the constructor returns;
    // `joined_index_` stays 0.
    lost();
  }
  if (watch) {
    try {
      watcher_ = std::make_unique<net::InterfaceWatcher>(
          [this](const std::vector<net::InterfaceEvent>& events) { on_events(events); });
    } catch (const std::exception& e) {
      // Reception works without it; only a lost interface goes unnoticed.
      logger::get().error("[ERROR] cannot watch the network interfaces: {}", e.what());
    }
    // A change between the first look and the start of the watch would go unseen otherwise.
    net::InterfaceEvent resync;
    resync.kind = net::InterfaceEvent::Kind::Resync;
    // Goes through `on_events` for its lock, since the watcher's thread may already be delivering.
    on_events({resync});
  }
}

InterfaceGuard::~InterfaceGuard() {
  stop();
}

void InterfaceGuard::stop() {
  // Null when no watch was asked for or starting it threw.
  if (watcher_) {
    watcher_->stop();
  }
}

void InterfaceGuard::on_events(const std::vector<net::InterfaceEvent>& events) {
  // Held while the callback runs, so a callback that calls `on_events` would deadlock.
  std::lock_guard guard(mutex_);
  for (const net::InterfaceEvent& event : events) {
    const auto change = event.kind == net::InterfaceEvent::Kind::Resync
                            ? presence_.reset(net::find_interface_with(presence_.address()))
                            : presence_.apply(event);
    if (change == net::InterfacePresence::Change::Lost) {
      lost();
    } else if (change == net::InterfacePresence::Change::Returned) {
      returned();
    }
  }
}

void InterfaceGuard::lost() {
  const std::string who = describe(presence_);
  logger::get().warn(
      "[NIC_LOST] {} is gone or down: its multicast groups are lost until it returns", who);
  if (notify_) {
    notify_(fmt::format("Interface {} lost: no multicast reception until it returns", who));
  }
}

void InterfaceGuard::returned() {
  // Needs the index of the previous join, so `joined_index_` may be overwritten only afterwards.
  const MulticastReceiverSocket::Rejoined rejoined =
      socket_->rejoin_groups(joined_index_, presence_.address());
  joined_index_ = presence_.index();
  const std::string who = describe(presence_);
  logger::get().info("[NIC_BACK] {} is back: {} of {} groups joined again", who, rejoined.joined,
                     rejoined.total);
  if (notify_) {
    notify_(fmt::format("Interface {} back: {} of {} groups joined again", who, rejoined.joined,
                        rejoined.total));
  }
}

}  // namespace tessara
