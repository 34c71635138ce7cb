/*
 * Builds a capture in memory and writes it to disk on request. Each public block method fills a
 * body in the chosen byte order, and block() frames it and appends it to the shared byte buffer,
 * which save() writes out as it stands. Nothing checks the order of calls: a readable file needs
 * section() first, then interface(), then the packets that refer to that interface by its index,
 * counted from 0.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tessara::testing {

// A pcapng file written block by block, in either byte order.
class PcapngWriter {
 public:
  explicit PcapngWriter(bool big_endian = false) : big_(big_endian) {}

  void section() {
    std::vector<std::uint8_t> body;
    put32(body, 0x1a2b3c4d);
    put16(body, 1);
    put16(body, 0);
    put32(body, 0xffffffff);  // section length unknown
    put32(body, 0xffffffff);
    block(0x0a0d0d0a, body);
  }
  // `resolution`: the if_tsresol option's byte, or nothing for microseconds.
  void interface(std::uint16_t link_type, std::optional<std::uint8_t> resolution = {}) {
    std::vector<std::uint8_t> body;
    put16(body, link_type);
    put16(body, 0);
    put32(body, 65535);
    if (resolution) {
      put16(body, 9);
      // The option's length is 1, but its value is padded to 4 bytes, as options are aligned to 32
      // bits.
      put16(body, 1);
      body.insert(body.end(), {*resolution, 0, 0, 0});
      put32(body, 0);  // end of options
    }
    block(1, body);
  }
  void packet(std::uint32_t interface, std::uint64_t units, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> body;
    put32(body, interface);
    put32(body, static_cast<std::uint32_t>(units >> 32));
    put32(body, static_cast<std::uint32_t>(units));
    put32(body, static_cast<std::uint32_t>(data.size()));
    put32(body, static_cast<std::uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    // Pads to a multiple of 4: 20 fixed bytes and 5 of data make 25, resized to 28. The length
    // fields above still say 5.
    body.resize((body.size() + 3) & ~std::size_t{3});
    block(6, body);
  }
  void statistics() { block(5, std::vector<std::uint8_t>(20, 0)); }
  void save(const std::string& path) const {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  void put16(std::vector<std::uint8_t>& to, std::uint16_t v) const {
    to.push_back(static_cast<std::uint8_t>(big_ ? v >> 8 : v));
    to.push_back(static_cast<std::uint8_t>(big_ ? v : v >> 8));
  }
  // The halves are ordered here and the bytes in put16(): 0x1a2b3c4d becomes 4d 3c 2b 1a in
  // little-endian order.
  void put32(std::vector<std::uint8_t>& to, std::uint32_t v) const {
    put16(to, static_cast<std::uint16_t>(big_ ? v >> 16 : v));
    put16(to, static_cast<std::uint16_t>(big_ ? v : v >> 16));
  }
  void block(std::uint32_t type, const std::vector<std::uint8_t>& body) {
    // The 12 bytes are the type and the length, which is written both before and after the body.
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    put32(bytes_, type);
    put32(bytes_, length);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    put32(bytes_, length);
  }

  bool big_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tessara::testing
