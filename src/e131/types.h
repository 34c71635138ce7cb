#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Values the wire format carries, shared by the parser and everything above it.
namespace tessara {

inline constexpr std::size_t DMX_CHANNELS = 512;

using Cid = std::array<std::uint8_t, 16>;
using DmxLevels = std::array<std::uint8_t, DMX_CHANNELS>;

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
};

}  // namespace tessara
