/*
 * Loads the whole capture into memory, steps from block to block by the length fields and returns
 * the payloads in file order. Blocks of other types are skipped. An unreadable file, a bad block
 * length or a frame of another protocol throws std::runtime_error, so the caller gets no partial
 * list.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// Reads the UDP payloads of the Ethernet/IPv4 frames of a little-endian pcapng capture (enough for
// the captures kept in tests/data).
namespace tessara::testing {

inline std::vector<std::vector<std::uint8_t>> read_udp_payloads(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + path);
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  const auto u32 = [&file](std::size_t at) {
    if (at + 4 > file.size()) {
      throw std::runtime_error("capture cut short");
    }
    return static_cast<std::uint32_t>(file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) |
                                      (static_cast<std::uint32_t>(file[at + 3]) << 24));
  };
  constexpr std::uint32_t ENHANCED_PACKET_BLOCK = 6;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::size_t at = 0;
  while (at + 12 <= file.size()) {
    const std::uint32_t type = u32(at);
    const std::uint32_t length = u32(at + 4);
    // A length of 0 would leave `at` where it is and the loop would never end.
    if (length < 12 || at + length > file.size()) {
      throw std::runtime_error("bad block length");
    }
    if (type == ENHANCED_PACKET_BLOCK) {
      // The frame follows 8 bytes of block header and 20 of fixed fields.
      const std::size_t frame = at + 28;
      const std::uint32_t captured = u32(at + 20);
      const std::size_t ip = frame + 14;  // Ethernet header
      if (frame + captured > at + length || file[frame + 12] != 0x08 || file[frame + 13] != 0x00 ||
          file[ip + 9] != 17) {
        throw std::runtime_error("not an Ethernet/IPv4/UDP frame");
      }
      // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes of IP header.
      const std::size_t udp = ip + static_cast<std::size_t>(file[ip] & 0x0f) * 4;
      // This length includes the 8-byte UDP header: 646 means 638 bytes of payload.
      const std::size_t udp_length = static_cast<std::size_t>((file[udp + 4] << 8) | file[udp + 5]);
      payloads.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(udp + 8),
                            file.begin() + static_cast<std::ptrdiff_t>(udp + udp_length));
    }
    at += length;
  }
  return payloads;
}

}  // namespace tessara::testing
