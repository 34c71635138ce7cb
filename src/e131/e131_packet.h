#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "e131/types.h"

// E1.31 (Streaming ACN) wire format: a parser that takes one UDP payload and tells what it is,
// and a builder of data packets for tools and tests. No sockets, no state.
namespace tessara::e131 {

inline constexpr std::uint16_t PORT = 5568;
inline constexpr int UNIVERSE_MIN = 1;
inline constexpr int UNIVERSE_MAX = 63999;
// The universe whose multicast group carries universe discovery, above every data universe.
inline constexpr int DISCOVERY_UNIVERSE = 64214;
inline constexpr std::size_t SOURCE_NAME_SIZE = 64;
inline constexpr std::size_t MAX_SLOTS = 512;

// Sizes of the three packet types (data with a full universe of 512 slots).
inline constexpr std::size_t DATA_HEADER_SIZE = 126;  // up to and including the START code
inline constexpr std::size_t DATA_PACKET_MAX_SIZE = DATA_HEADER_SIZE + MAX_SLOTS;
inline constexpr std::size_t SYNC_PACKET_SIZE = 49;
inline constexpr std::size_t DISCOVERY_HEADER_SIZE = 120;

// Options bits of the data packet's framing layer.
inline constexpr std::uint8_t OPTION_PREVIEW = 0x80;
inline constexpr std::uint8_t OPTION_STREAM_TERMINATED = 0x40;
inline constexpr std::uint8_t OPTION_FORCE_SYNC = 0x20;

inline constexpr std::uint8_t START_CODE_DMX = 0x00;

// Why a datagram was rejected. A "length" error covers the whole flags-and-length field: the
// flags must be 0x7 and the length must neither run past the datagram nor disagree with the
// layers around it.
enum class ParseError : std::uint8_t {
  Truncated,         // shorter than the root layer, or than the layer its vectors announce
  Preamble,          // preamble size is not 0x0010
  Postamble,         // post-amble size is not 0
  PacketIdentifier,  // not "ASC-E1.17\0\0\0"
  RootLength,
  RootVector,  // neither data (4) nor extended (8)
  FramingLength,
  FramingVector,  // not data (2) under root 4, nor sync (1) / discovery (2) under root 8
  Universe,       // outside 1..63999
  DmpLength,
  DmpVector,         // not 0x02 (set property)
  AddressType,       // not 0xa1
  FirstAddress,      // not 0
  AddressIncrement,  // not 1
  PropertyCount,     // 0, above 513, or not what the DMP length holds
  DiscoveryLength,
  DiscoveryVector,  // not 1 (universe list)
  DiscoveryPage,    // page after the last page
};
inline constexpr std::size_t PARSE_ERROR_COUNT =
    static_cast<std::size_t>(ParseError::DiscoveryPage) + 1;

std::string_view to_string(ParseError error);

// A data packet (root vector 4, framing vector 2). `slots` points into the parsed datagram and is
// valid only as long as it: the slot values after the START code, slot 1 first (0 to 512).
struct DataPacket {
  Cid cid{};
  std::string source_name;      // valid UTF-8
  bool name_terminated = true;  // a NUL ended the name within its 64 bytes
  std::uint8_t priority = 0;
  std::uint16_t sync_address = 0;
  std::uint8_t sequence = 0;
  std::uint8_t options = 0;
  std::uint16_t universe = 0;
  std::uint8_t start_code = 0;
  std::span<const std::uint8_t> slots;

  bool preview() const { return (options & OPTION_PREVIEW) != 0; }
  bool stream_terminated() const { return (options & OPTION_STREAM_TERMINATED) != 0; }
  bool force_sync() const { return (options & OPTION_FORCE_SYNC) != 0; }
};

// A synchronization packet (root vector 8, framing vector 1).
struct SyncPacket {
  Cid cid{};
  std::uint8_t sequence = 0;
  std::uint16_t sync_address = 0;
};

// A universe discovery packet (root vector 8, framing vector 2).
struct DiscoveryPacket {
  Cid cid{};
  std::string source_name;
  bool name_terminated = true;
  std::uint8_t page = 0;
  std::uint8_t last_page = 0;
  std::vector<std::uint16_t> universes;
};

// The neighbours of E1.31 that share its root layer (and so its first bytes) but are not E1.31:
// named for what they are instead of being counted as malformed.
enum class Neighbour : std::uint8_t {
  DraftSacn,   // the pre-standard drafts of E1.31 (root vector 3)
  SecureSacn,  // a vendor's authenticated variant (root vector 0x50430001)
  Rdmnet,      // E1.33 RPT, broker and EPT messages (root vectors 5, 9, 11)
  Llrp,        // E1.33 low-level recovery, UDP port 5569 (root vector 10)
};
inline constexpr std::size_t NEIGHBOUR_COUNT = static_cast<std::size_t>(Neighbour::Llrp) + 1;

// The identifier of a kind in logs, JSON and metric labels ("draft_sacn") and its name for
// people ("draft sACN").
std::string_view to_string(Neighbour kind);
std::string_view describe(Neighbour kind);

// The UDP port of E1.33's low-level recovery protocol.
inline constexpr std::uint16_t LLRP_PORT = 5569;

// A datagram of a neighbour protocol. Only what its public form tells for sure is read: the CID
// of every kind, and for a draft data packet its source name and universe. Secure sACN is named
// and nothing more: its levels would need the venue's key to be trusted.
struct NeighbourPacket {
  Neighbour kind = Neighbour::DraftSacn;
  std::uint32_t root_vector = 0;
  Cid cid{};
  std::string source_name;  // draft data packets; empty otherwise
  int universe = 0;         // draft data packets; 0 otherwise
};

using ParseResult =
    std::variant<ParseError, DataPacket, SyncPacket, DiscoveryPacket, NeighbourPacket>;

// Parses one UDP payload. Never throws for any input and never reads outside `datagram`.
// Bytes after the root layer's PDU are ignored.
ParseResult parse(std::span<const std::uint8_t> datagram);

// The source-name field: the bytes up to the first NUL (at most 64), as UTF-8 with every invalid
// sequence replaced by U+FFFD.
std::string decode_source_name(std::span<const std::uint8_t> field);

// Whether a NUL ends the source-name field within its 64 bytes, as the standard requires.
bool source_name_terminated(std::span<const std::uint8_t> field);

// `text` as valid UTF-8: each maximal invalid subsequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Fields of a data packet to build.
struct DataPacketFields {
  int universe = 1;
  int priority = 100;
  int sequence = 0;
  std::uint8_t options = 0;
  int sync_address = 0;
  std::string source_name;  // cut to 63 bytes so that a NUL always ends it
  Cid cid{};
  std::uint8_t start_code = START_CODE_DMX;
};

// A data packet with the given slot values (at most 512, more are cut), as a sender puts it on
// the wire.
std::vector<std::uint8_t> build_data_packet(const DataPacketFields& fields,
                                            std::span<const std::uint8_t> slots);

// A synchronization packet for `sync_address`, as a sender puts it on the wire.
std::vector<std::uint8_t> build_sync_packet(const Cid& cid, int sequence, int sync_address);

}  // namespace tessara::e131
