#pragma once

#include <array>
#include <cstdint>

// The multicast groups E1.31 sends a universe (or a sync address) to.
namespace tessara::e131 {

// 239.255.hi.lo, as its 32-bit value in host order.
inline std::uint32_t universe_group_v4(int universe) {
  return 0xefff0000u | static_cast<std::uint32_t>(universe & 0xffff);
}

// ff18::83:0:hi:lo, hi and lo each a 16-bit group of their own, as the 16 bytes of the address.
inline std::array<std::uint8_t, 16> universe_group_v6(int universe) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0xff;
  bytes[1] = 0x18;
  bytes[9] = 0x83;
  bytes[13] = static_cast<std::uint8_t>((universe >> 8) & 0xff);
  bytes[15] = static_cast<std::uint8_t>(universe & 0xff);
  return bytes;
}

}  // namespace tessara::e131
