/*
 * Reads E1.31 (sACN) datagrams into typed packets and builds data and synchronization packets.
 * parse checks the start of the root layer, lets parse_neighbour claim datagrams of related
 * protocols, then narrows the view to the root PDU and passes it to the parser for data,
 * synchronization or discovery. The read helpers do not check bounds, so a length check has to
 * come before the reads that depend on it. A failed check yields a ParseError and no partial
 * packet. Source names go through sanitize_utf8, so their text is valid UTF-8.
 */
#include "e131/e131_packet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace tessara::e131 {
namespace {

constexpr std::array<std::uint8_t, 12> PACKET_IDENTIFIER = {0x41, 0x53, 0x43, 0x2d, 0x45, 0x31,
                                                            0x2e, 0x31, 0x37, 0x00, 0x00, 0x00};
constexpr std::uint16_t PREAMBLE_SIZE = 0x0010;
constexpr std::uint8_t PDU_FLAGS = 0x7;

constexpr std::uint32_t VECTOR_ROOT_DATA = 0x00000004;
constexpr std::uint32_t VECTOR_ROOT_EXTENDED = 0x00000008;
// Root vectors of the neighbours.
constexpr std::uint32_t VECTOR_ROOT_DRAFT = 0x00000003;
constexpr std::uint32_t VECTOR_ROOT_SECURE = 0x50430001;
constexpr std::uint32_t VECTOR_ROOT_RPT = 0x00000005;
constexpr std::uint32_t VECTOR_ROOT_BROKER = 0x00000009;
constexpr std::uint32_t VECTOR_ROOT_LLRP = 0x0000000a;
constexpr std::uint32_t VECTOR_ROOT_EPT = 0x0000000b;
// E1.33 sets the length flag of its root layer: a 20-bit length in three bytes.
constexpr std::uint8_t PDU_FLAGS_LONG = 0xf;
constexpr std::uint32_t VECTOR_FRAMING_DATA = 0x00000002;
constexpr std::uint32_t VECTOR_FRAMING_SYNC = 0x00000001;
constexpr std::uint32_t VECTOR_FRAMING_DISCOVERY = 0x00000002;
constexpr std::uint32_t VECTOR_DISCOVERY_LIST = 0x00000001;
constexpr std::uint8_t VECTOR_DMP_SET_PROPERTY = 0x02;
constexpr std::uint8_t DMP_ADDRESS_DATA_TYPE = 0xa1;
// The start code is counted as a property value, so a full packet carries one more value than it
// has slots.
constexpr std::size_t MAX_PROPERTY_COUNT = MAX_SLOTS + 1;
constexpr std::size_t MAX_DISCOVERY_UNIVERSES = 512;

// Offsets from the start of the datagram.
constexpr std::size_t ROOT_PDU = 16;
constexpr std::size_t ROOT_VECTOR = 18;
constexpr std::size_t CID = 22;
constexpr std::size_t FRAMING_PDU = 38;
constexpr std::size_t FRAMING_VECTOR = 40;
// 44 bytes, just enough to read the framing vector before the kind of packet is known.
constexpr std::size_t FRAMING_HEADER_MIN = FRAMING_VECTOR + 4;
// Data packet framing layer.
constexpr std::size_t SOURCE_NAME = 44;
constexpr std::size_t PRIORITY = 108;
constexpr std::size_t SYNC_ADDRESS = 109;
constexpr std::size_t SEQUENCE = 111;
constexpr std::size_t OPTIONS = 112;
constexpr std::size_t UNIVERSE = 113;
constexpr std::size_t DMP_PDU = 115;
constexpr std::size_t DMP_VECTOR = 117;
constexpr std::size_t DMP_ADDRESS_TYPE = 118;
constexpr std::size_t DMP_FIRST_ADDRESS = 119;
constexpr std::size_t DMP_INCREMENT = 121;
constexpr std::size_t DMP_COUNT = 123;
constexpr std::size_t START_CODE = 125;
// Synchronization packet framing layer.
constexpr std::size_t SYNC_SEQUENCE = 44;
constexpr std::size_t SYNC_SYNC_ADDRESS = 45;
// Universe discovery packet.
constexpr std::size_t DISCOVERY_PDU = 112;
constexpr std::size_t DISCOVERY_VECTOR = 114;
constexpr std::size_t DISCOVERY_PAGE = 118;
constexpr std::size_t DISCOVERY_LAST_PAGE = 119;
constexpr std::size_t DISCOVERY_LIST = 120;

// Network byte order: the bytes 0x01 0x02 give 0x0102. The caller must make sure that at + 1 is
// inside the span.
std::uint16_t read16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> d, std::size_t at) {
  return (static_cast<std::uint32_t>(d[at]) << 24) | (static_cast<std::uint32_t>(d[at + 1]) << 16) |
         (static_cast<std::uint32_t>(d[at + 2]) << 8) | static_cast<std::uint32_t>(d[at + 3]);
}

void write16(std::vector<std::uint8_t>& d, std::size_t at, std::uint16_t value) {
  d[at] = static_cast<std::uint8_t>(value >> 8);
  d[at + 1] = static_cast<std::uint8_t>(value & 0xff);
}

void write32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t value) {
  write16(d, at, static_cast<std::uint16_t>(value >> 16));
  write16(d, at + 2, static_cast<std::uint16_t>(value & 0xffff));
}

// A flags-and-length field of a PDU that starts at `at` and must end exactly at `end`.
bool pdu_ends_at(std::span<const std::uint8_t> d, std::size_t at, std::size_t end) {
  // The top four bits are flags, the low twelve the length counted from this field itself. In a
  // 638-byte data packet the DMP field at 115 is 0x720b: flags 7, length 0x20b = 523, and 115 +
  // 523 = 638.
  const std::uint16_t field = read16(d, at);
  return (field >> 12) == PDU_FLAGS && at + (field & 0x0fffu) == end;
}

void write_pdu_length(std::vector<std::uint8_t>& d, std::size_t at, std::size_t end) {
  // The inverse of pdu_ends_at: a root PDU from 16 to 638 is 622 = 0x26e bytes long and is written
  // as 0x726e.
  write16(d, at, static_cast<std::uint16_t>((PDU_FLAGS << 12) | ((end - at) & 0x0fffu)));
}

// Needs 38 bytes (22 + 16), which the first check in parse guarantees.
Cid read_cid(std::span<const std::uint8_t> d) {
  Cid cid;
  std::copy_n(d.begin() + CID, cid.size(), cid.begin());
  return cid;
}

ParseResult parse_data(std::span<const std::uint8_t> d) {
  // Covers offsets up to 124 only. The start code at 125 is proved present later, by the property
  // count check.
  if (d.size() < START_CODE) {
    return ParseError::Truncated;
  }
  DataPacket packet;
  // Taken as carried: a source sending above 200 breaks the rules, and a monitor must show it.
  packet.priority = d[PRIORITY];
  packet.universe = read16(d, UNIVERSE);
  // Tested before the DMP layer, so a packet with both a bad universe and a bad DMP field is
  // reported as a universe error.
  if (packet.universe < UNIVERSE_MIN || packet.universe > UNIVERSE_MAX) {
    return ParseError::Universe;
  }
  if (!pdu_ends_at(d, DMP_PDU, d.size())) {
    return ParseError::DmpLength;
  }
  if (d[DMP_VECTOR] != VECTOR_DMP_SET_PROPERTY) {
    return ParseError::DmpVector;
  }
  if (d[DMP_ADDRESS_TYPE] != DMP_ADDRESS_DATA_TYPE) {
    return ParseError::AddressType;
  }
  if (read16(d, DMP_FIRST_ADDRESS) != 0) {
    return ParseError::FirstAddress;
  }
  if (read16(d, DMP_INCREMENT) != 1) {
    return ParseError::AddressIncrement;
  }
  const std::size_t count = read16(d, DMP_COUNT);
  // The count must account for every remaining byte: 125 + 513 = 638 for 512 slots. A count of 1
  // is accepted and means a start code with no slots; it also ensures that d[START_CODE] exists.
  if (count < 1 || count > MAX_PROPERTY_COUNT || START_CODE + count != d.size()) {
    return ParseError::PropertyCount;
  }
  packet.cid = read_cid(d);
  packet.source_name = decode_source_name(d.subspan(SOURCE_NAME, SOURCE_NAME_SIZE));
  packet.name_terminated = source_name_terminated(d.subspan(SOURCE_NAME, SOURCE_NAME_SIZE));
  packet.sync_address = read16(d, SYNC_ADDRESS);
  packet.sequence = d[SEQUENCE];
  packet.options = d[OPTIONS];
  packet.start_code = d[START_CODE];
  packet.slots = d.subspan(START_CODE + 1);
  return packet;
}

ParseResult parse_sync(std::span<const std::uint8_t> d) {
  // The size must match exactly, which puts the fixed offsets below in range. A short packet and a
  // long one get different errors.
  if (d.size() != SYNC_PACKET_SIZE) {
    return d.size() < SYNC_PACKET_SIZE ? ParseError::Truncated : ParseError::FramingLength;
  }
  SyncPacket packet;
  packet.cid = read_cid(d);
  packet.sequence = d[SYNC_SEQUENCE];
  packet.sync_address = read16(d, SYNC_SYNC_ADDRESS);
  return packet;
}

ParseResult parse_discovery(std::span<const std::uint8_t> d) {
  // Exactly 120 bytes pass: that is a page with an empty universe list.
  if (d.size() < DISCOVERY_LIST) {
    return ParseError::Truncated;
  }
  const std::size_t list_bytes = d.size() - DISCOVERY_LIST;
  // Each universe takes two bytes: a 126-byte packet leaves 6 for the list and so holds three,
  // while 125 bytes leave 5 and are refused.
  if (!pdu_ends_at(d, DISCOVERY_PDU, d.size()) || list_bytes % 2 != 0 ||
      list_bytes / 2 > MAX_DISCOVERY_UNIVERSES) {
    return ParseError::DiscoveryLength;
  }
  if (read32(d, DISCOVERY_VECTOR) != VECTOR_DISCOVERY_LIST) {
    return ParseError::DiscoveryVector;
  }
  DiscoveryPacket packet;
  packet.page = d[DISCOVERY_PAGE];
  packet.last_page = d[DISCOVERY_LAST_PAGE];
  // Page numbers run up to and including last_page, so a single page may carry 0 in both fields.
  if (packet.page > packet.last_page) {
    return ParseError::DiscoveryPage;
  }
  packet.cid = read_cid(d);
  packet.source_name = decode_source_name(d.subspan(SOURCE_NAME, SOURCE_NAME_SIZE));
  packet.name_terminated = source_name_terminated(d.subspan(SOURCE_NAME, SOURCE_NAME_SIZE));
  packet.universes.reserve(list_bytes / 2);
  // Numbers are passed on as carried, in packet order; range, sorting and duplicates are left to
  // the caller.
  for (std::size_t at = DISCOVERY_LIST; at < d.size(); at += 2) {
    packet.universes.push_back(read16(d, at));
  }
  return packet;
}

// The draft's data framing layer: a 32-byte name, the priority, the sequence and the universe.
constexpr std::size_t DRAFT_SOURCE_NAME = 44;
constexpr std::size_t DRAFT_SOURCE_NAME_SIZE = 32;
// The 32-byte name ends at 76, where the priority sits, followed by the sequence at 77.
constexpr std::size_t DRAFT_UNIVERSE = 78;

// The E1.31 data and extended vectors also give nullopt, which is what lets parse carry on with
// its own checks.
std::optional<Neighbour> neighbour_of(std::uint32_t root_vector) {
  switch (root_vector) {
    case VECTOR_ROOT_DRAFT:
      return Neighbour::DraftSacn;
    case VECTOR_ROOT_SECURE:
      return Neighbour::SecureSacn;
    case VECTOR_ROOT_RPT:
    case VECTOR_ROOT_BROKER:
    case VECTOR_ROOT_EPT:
      return Neighbour::Rdmnet;
    case VECTOR_ROOT_LLRP:
      return Neighbour::Llrp;
    default:
      return std::nullopt;
  }
}

// A neighbour's datagram, read from behind the packet identifier: the root layer's flags say
// where its vector and CID lie. Nothing when the root vector is none of theirs.
std::optional<NeighbourPacket> parse_neighbour(std::span<const std::uint8_t> d) {
  const bool long_length = (d[ROOT_PDU] >> 4) == PDU_FLAGS_LONG;
  // The three-byte length pushes the vector from 18 to 19 and, with it, the CID from 22 to 23.
  const std::size_t vector_at = long_length ? ROOT_VECTOR + 1 : ROOT_VECTOR;
  // Vector and CID need 38 bytes in the short form, which parse has already ensured, but 39 in the
  // long form. A 38-byte long form yields nothing here and is then refused by parse's post-amble
  // or root length check.
  if (d.size() < vector_at + 4 + 16) {
    return std::nullopt;
  }
  const auto kind = neighbour_of(read32(d, vector_at));
  if (!kind) {
    return std::nullopt;
  }
  NeighbourPacket packet;
  packet.kind = *kind;
  packet.root_vector = read32(d, vector_at);
  std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(vector_at + 4), packet.cid.size(),
              packet.cid.begin());
  // Name and universe are extras: if the datagram ends before byte 80 or the framing vector
  // differs, the packet is still returned with its kind, root vector and CID.
  if (*kind == Neighbour::DraftSacn && !long_length && d.size() >= DRAFT_UNIVERSE + 2 &&
      read32(d, FRAMING_VECTOR) == VECTOR_FRAMING_DATA) {
    packet.source_name = decode_source_name(d.subspan(DRAFT_SOURCE_NAME, DRAFT_SOURCE_NAME_SIZE));
    packet.universe = read16(d, DRAFT_UNIVERSE);
  }
  return packet;
}

// Lengths of the UTF-8 sequence led by `lead` (0 for a byte that cannot lead one), with the
// range allowed for the second byte (it excludes overlong forms, surrogates and values above
// U+10FFFF).
struct Lead {
  int length;
  std::uint8_t low;
  std::uint8_t high;
};

Lead classify_lead(std::uint8_t lead) {
  if (lead >= 0xc2 && lead <= 0xdf) {
    return {2, 0x80, 0xbf};
  }
  if (lead == 0xe0) {
    // A second byte below 0xa0 would encode a value under U+0800, which fits in two bytes; e0 a0
    // 80 is U+0800 itself.
    return {3, 0xa0, 0xbf};
  }
  if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) {
    return {3, 0x80, 0xbf};
  }
  if (lead == 0xed) {
    // ed a0 80 would be U+D800, the first surrogate, so the second byte stops at 0x9f.
    return {3, 0x80, 0x9f};
  }
  if (lead == 0xf0) {
    // f0 90 80 80 is U+10000, the lowest value that needs four bytes.
    return {4, 0x90, 0xbf};
  }
  if (lead >= 0xf1 && lead <= 0xf3) {
    return {4, 0x80, 0xbf};
  }
  if (lead == 0xf4) {
    // f4 8f bf bf is U+10FFFF, the last code point.
    return {4, 0x80, 0x8f};
  }
  // Reached by continuation bytes (0x80 to 0xbf), by 0xc0 and 0xc1, which could only start
  // overlong forms, and by 0xf5 and above.
  return {0, 0, 0};
}

constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";

}  // namespace

std::string_view to_string(Neighbour kind) {
  switch (kind) {
    case Neighbour::DraftSacn:
      return "draft_sacn";
    case Neighbour::SecureSacn:
      return "secure_sacn";
    case Neighbour::Rdmnet:
      return "rdmnet";
    case Neighbour::Llrp:
      return "llrp";
  }
  // Reached only when the value is none of the enumerators above.
  return "unknown";
}

std::string_view describe(Neighbour kind) {
  switch (kind) {
    case Neighbour::DraftSacn:
      return "draft sACN";
    case Neighbour::SecureSacn:
      return "secure sACN";
    case Neighbour::Rdmnet:
      return "RDMnet";
    case Neighbour::Llrp:
      return "LLRP";
  }
  return "unknown";
}

std::string_view to_string(ParseError error) {
  switch (error) {
    case ParseError::Truncated:
      return "truncated";
    case ParseError::Preamble:
      return "preamble size";
    case ParseError::Postamble:
      return "post-amble size";
    case ParseError::PacketIdentifier:
      return "packet identifier";
    case ParseError::RootLength:
      return "root layer length";
    case ParseError::RootVector:
      return "root vector";
    case ParseError::FramingLength:
      return "framing layer length";
    case ParseError::FramingVector:
      return "framing vector";
    case ParseError::Universe:
      return "universe";
    case ParseError::DmpLength:
      return "DMP layer length";
    case ParseError::DmpVector:
      return "DMP vector";
    case ParseError::AddressType:
      return "address and data type";
    case ParseError::FirstAddress:
      return "first property address";
    case ParseError::AddressIncrement:
      return "address increment";
    case ParseError::PropertyCount:
      return "property value count";
    case ParseError::DiscoveryLength:
      return "discovery layer length";
    case ParseError::DiscoveryVector:
      return "discovery vector";
    case ParseError::DiscoveryPage:
      return "discovery page";
  }
  return "unknown";
}

ParseResult parse(std::span<const std::uint8_t> datagram) {
  // 38 bytes reach the end of the CID, so the root layer reads below, and those at the start of
  // parse_neighbour, stay inside the datagram.
  if (datagram.size() < FRAMING_PDU) {
    return ParseError::Truncated;
  }
  if (read16(datagram, 0) != PREAMBLE_SIZE) {
    return ParseError::Preamble;
  }
  if (!std::equal(PACKET_IDENTIFIER.begin(), PACKET_IDENTIFIER.end(), datagram.begin() + 4)) {
    return ParseError::PacketIdentifier;
  }
  // Before the post-amble and length checks: secure sACN carries a post-amble, E1.33 a longer
  // length field.
  if (auto neighbour = parse_neighbour(datagram)) {
    return std::move(*neighbour);
  }
  if (read16(datagram, 2) != 0) {
    return ParseError::Postamble;
  }
  const std::uint16_t root_field = read16(datagram, ROOT_PDU);
  const std::size_t root_end = ROOT_PDU + (root_field & 0x0fffu);
  // The lower bound keeps the PDU from ending inside its own header, the upper one keeps it within
  // the received bytes. A field of 0x726e gives 16 + 622 = 638.
  if ((root_field >> 12) != PDU_FLAGS || root_end < FRAMING_PDU || root_end > datagram.size()) {
    return ParseError::RootLength;
  }
  // From here on only the root PDU counts; anything after it in the datagram is not ours.
  const std::span<const std::uint8_t> d = datagram.first(root_end);
  const std::uint32_t root_vector = read32(d, ROOT_VECTOR);
  if (root_vector != VECTOR_ROOT_DATA && root_vector != VECTOR_ROOT_EXTENDED) {
    return ParseError::RootVector;
  }
  if (d.size() < FRAMING_HEADER_MIN) {
    return ParseError::Truncated;
  }
  // The view now ends with the root PDU, so the framing PDU must fill it to the last byte.
  if (!pdu_ends_at(d, FRAMING_PDU, d.size())) {
    return ParseError::FramingLength;
  }
  const std::uint32_t framing_vector = read32(d, FRAMING_VECTOR);
  // The root vector has to be settled first because framing vector 2 is used twice: it means data
  // under the data root and discovery under the extended root.
  if (root_vector == VECTOR_ROOT_DATA) {
    if (framing_vector != VECTOR_FRAMING_DATA) {
      return ParseError::FramingVector;
    }
    return parse_data(d);
  }
  if (framing_vector == VECTOR_FRAMING_SYNC) {
    return parse_sync(d);
  }
  if (framing_vector == VECTOR_FRAMING_DISCOVERY) {
    return parse_discovery(d);
  }
  return ParseError::FramingVector;
}

std::string decode_source_name(std::span<const std::uint8_t> field) {
  field = field.first(std::min(field.size(), SOURCE_NAME_SIZE));
  // Without a NUL the search returns the end, and the whole field is taken as the name.
  const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
  const std::string_view raw(reinterpret_cast<const char*>(field.data()),
                             static_cast<std::size_t>(nul - field.begin()));
  // A character cut off by the end of the field comes out as U+FFFD rather than as broken UTF-8.
  return sanitize_utf8(raw);
}

// Tells a name that fills the field without a NUL from one that ends properly, which the decoded
// text alone cannot show.
bool source_name_terminated(std::span<const std::uint8_t> field) {
  field = field.first(std::min(field.size(), SOURCE_NAME_SIZE));
  return std::find(field.begin(), field.end(), std::uint8_t{0}) != field.end();
}

// Copies well-formed sequences unchanged and puts one U+FFFD in place of each malformed piece. The
// result can be longer than the input, since a single bad byte turns into three.
std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const Lead kind = classify_lead(lead);
    if (kind.length == 0) {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken < static_cast<std::size_t>(kind.length) && i + taken < text.size()) {
      const auto next = static_cast<std::uint8_t>(text[i + taken]);
      // Only the second byte has a range that depends on the lead; later ones are plain
      // continuation bytes.
      const std::uint8_t low = taken == 1 ? kind.low : 0x80;
      const std::uint8_t high = taken == 1 ? kind.high : 0xbf;
      if (next < low || next > high) {
        break;
      }
      ++taken;
    }
    if (taken == static_cast<std::size_t>(kind.length)) {
      out.append(text.substr(i, taken));
    } else {
      out.append(REPLACEMENT);
    }
    // Skips only the bytes accepted so far, so the byte that broke the sequence is examined again
    // as a lead: e2 82 41 gives one U+FFFD and then "A". At least one byte is always taken, so the
    // loop moves on.
    i += taken;
  }
  return out;
}

std::vector<std::uint8_t> build_data_packet(const DataPacketFields& fields,
                                            std::span<const std::uint8_t> slots) {
  // Slots beyond MAX_SLOTS are dropped without an error.
  slots = slots.first(std::min(slots.size(), MAX_SLOTS));
  const std::size_t size = DATA_HEADER_SIZE + slots.size();
  // The zero fill supplies the post-amble size and the padding after the name, neither of which is
  // written below.
  std::vector<std::uint8_t> d(size, 0);
  write16(d, 0, PREAMBLE_SIZE);
  std::copy(PACKET_IDENTIFIER.begin(), PACKET_IDENTIFIER.end(), d.begin() + 4);
  // The root, framing and DMP lengths all run to the end of the packet, as pdu_ends_at demands
  // when the packet is read back.
  write_pdu_length(d, ROOT_PDU, size);
  write32(d, ROOT_VECTOR, VECTOR_ROOT_DATA);
  std::copy(fields.cid.begin(), fields.cid.end(), d.begin() + CID);
  write_pdu_length(d, FRAMING_PDU, size);
  write32(d, FRAMING_VECTOR, VECTOR_FRAMING_DATA);
  // Keeping one byte back leaves a NUL at the end of the field even for a name that is too long,
  // so source_name_terminated holds for it.
  const std::size_t name_size = std::min(fields.source_name.size(), SOURCE_NAME_SIZE - 1);
  std::memcpy(d.data() + SOURCE_NAME, fields.source_name.data(), name_size);
  d[PRIORITY] = static_cast<std::uint8_t>(fields.priority);
  write16(d, SYNC_ADDRESS, static_cast<std::uint16_t>(fields.sync_address));
  // Only the low eight bits are kept, so a running counter wraps by itself: 256 is sent as 0.
  d[SEQUENCE] = static_cast<std::uint8_t>(fields.sequence);
  d[OPTIONS] = fields.options;
  write16(d, UNIVERSE, static_cast<std::uint16_t>(fields.universe));
  write_pdu_length(d, DMP_PDU, size);
  d[DMP_VECTOR] = VECTOR_DMP_SET_PROPERTY;
  d[DMP_ADDRESS_TYPE] = DMP_ADDRESS_DATA_TYPE;
  write16(d, DMP_FIRST_ADDRESS, 0);
  write16(d, DMP_INCREMENT, 1);
  // The extra one is the start code: 512 slots give a count of 513.
  write16(d, DMP_COUNT, static_cast<std::uint16_t>(slots.size() + 1));
  d[START_CODE] = fields.start_code;
  std::copy(slots.begin(), slots.end(), d.begin() + START_CODE + 1);
  return d;
}

std::vector<std::uint8_t> build_sync_packet(const Cid& cid, int sequence, int sync_address) {
  std::vector<std::uint8_t> d(SYNC_PACKET_SIZE, 0);
  write16(d, 0, PREAMBLE_SIZE);
  std::copy(PACKET_IDENTIFIER.begin(), PACKET_IDENTIFIER.end(), d.begin() + 4);
  write_pdu_length(d, ROOT_PDU, d.size());
  // Synchronization travels under the extended root vector; with the data vector parse would
  // refuse its framing vector.
  write32(d, ROOT_VECTOR, VECTOR_ROOT_EXTENDED);
  std::copy(cid.begin(), cid.end(), d.begin() + CID);
  write_pdu_length(d, FRAMING_PDU, d.size());
  write32(d, FRAMING_VECTOR, VECTOR_FRAMING_SYNC);
  d[SYNC_SEQUENCE] = static_cast<std::uint8_t>(sequence);
  write16(d, SYNC_SYNC_ADDRESS, static_cast<std::uint16_t>(sync_address));
  return d;
}

}  // namespace tessara::e131
