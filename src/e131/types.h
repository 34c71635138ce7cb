#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_address.h"

// Values the wire format carries, shared by the parser and everything above it.
namespace tessara {

inline constexpr std::size_t DMX_CHANNELS = 512;

using Cid = std::array<std::uint8_t, 16>;
using DmxLevels = std::array<std::uint8_t, DMX_CHANNELS>;

// How one datagram reached us, over IPv4 or IPv6; an address is unspecified where unknown.
struct DatagramInfo {
  double receive_time = 0.0;
  IpAddress source_ip{};
  std::uint16_t source_port = 0;
  IpAddress destination_ip{};  // the multicast group, or our own address for unicast
  int interface_index = 0;     // the receiving interface
};

// One E1.31 data packet as the E1.31 layer hands it to a universe callback. `dmx` holds the slot
// values without the start code, slot 1 first, as many as the packet carried.
struct E131Packet {
  int universe = 0;
  int priority = 0;
  int sequence = 0;
  std::string source_name;
  Cid cid{};
  std::vector<std::uint8_t> dmx;
  // Preview data (options bit 0x80): meant for visualisers, never for live output.
  bool preview = false;
  // Stream-terminated (options bit 0x40): the source stops; its slots carry nothing.
  bool terminated = false;
  // How the datagram came in: its sender travels with the packet.
  DatagramInfo info;
  // False when the stream's sequence rule discards the packet (late or repeated): only the
  // time it was seen may be used.
  bool accepted = true;
};

}  // namespace tessara
