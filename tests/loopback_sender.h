#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/platform_net.h"

namespace tessara::testing {

// Sends multicast that never leaves the host: out of 127.0.0.1 with TTL 0, from a 127.0.0.x
// source address.
class LoopbackSender {
 public:
  explicit LoopbackSender(const std::string& source_address = "127.0.0.1")
      : socket_(net::UdpSocket::open()) {
    const auto source = net::parse_ipv4(source_address);
    if (!source || (ntohl(source->s_addr) >> 24) != 127) {
      throw std::invalid_argument("test senders stay on 127.0.0.0/8");
    }
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_.try_set_option(IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0) {
      throw std::runtime_error("IP_MULTICAST_IF failed");
    }
    socket_.set_option(IPPROTO_IP, IP_MULTICAST_TTL, 0, "IP_MULTICAST_TTL");
    socket_.set_option(IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP");
    socket_.bind(*source, 0);
  }

  // Where the datagrams come from (the port is the one the system picked).
  SourceAddress address() const { return socket_.local_address().value(); }

  void send(std::span<const std::uint8_t> data, const std::string& group, std::uint16_t port) {
    const auto address = net::parse_ipv4(group);
    if (!address || socket_.send_to(data, *address, port) != 0) {
      throw std::runtime_error("send to " + group + " failed");
    }
  }

 private:
  net::UdpSocket socket_;
};

// Ports of its own for each test process, so that tests running side by side never hear each
// other: four per process (`offset` 0-3), since processes started one after the other have
// neighbouring ids.
inline std::uint16_t test_port(int offset = 0) {
  return static_cast<std::uint16_t>(20000 + (::getpid() % 10000) * 4 + offset);
}

// Polls `done` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tessara::testing
