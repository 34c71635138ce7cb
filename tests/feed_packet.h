#pragma once

#include <functional>
#include <string>

#include "monitor/sacn_receiver.h"

namespace tessara::test {

// Files `packet` on `universe` as the live path would, as sent from `ip` (dotted IPv4; empty for
// a datagram without a sender). A packet without a CID gets one of its own for each sender and
// name, as real sources have.
inline void feed_packet(SACNReceiver& rx, int universe, E131Packet packet, const std::string& ip) {
  if (packet.cid == Cid{}) {
    const std::size_t h = std::hash<std::string>{}(ip + '\n' + packet.source_name);
    for (std::size_t i = 0; i < sizeof h; ++i) {
      packet.cid[i] = static_cast<std::uint8_t>(h >> (8 * i));
    }
    packet.cid[15] = 1;
  }
  packet.universe = universe;
  rx.ingest(std::move(packet), ip);
}

}  // namespace tessara::test
