// Feeds arbitrary bytes to the E1.31 parser. Besides crashes and out-of-bounds reads, it checks
// what a caller relies on: a data packet's slots lie inside the datagram and number at most 512,
// and every decoded source name is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "e131/e131_packet.h"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void check_name(const std::string& name) {
  require(tessara::e131::sanitize_utf8(name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessara::e131;
  const std::span<const std::uint8_t> datagram(data, size);
  const ParseResult result = parse(datagram);
  if (const auto* packet = std::get_if<DataPacket>(&result)) {
    require(packet->slots.size() <= MAX_SLOTS);
    require(packet->slots.data() >= data &&
            packet->slots.data() + packet->slots.size() <= data + size);
    require(packet->universe >= UNIVERSE_MIN && packet->universe <= UNIVERSE_MAX);
    check_name(packet->source_name);
  } else if (const auto* discovery = std::get_if<DiscoveryPacket>(&result)) {
    require(discovery->universes.size() <= 512);
    check_name(discovery->source_name);
  }
  // The name decoder on its own, over the first bytes as if they were a name field.
  check_name(decode_source_name(datagram.first(size < SOURCE_NAME_SIZE ? size : SOURCE_NAME_SIZE)));
  return 0;
}
