/*
 * Checks the E1.31 parser and the receiver's counters with datagrams built in memory and with
 * packets read from a capture. Small builders make a valid datagram, then overwrite bytes at fixed
 * offsets, so a test controls exactly what differs from a good packet. The bytes go to e131::parse
 * for the variant it returns, and in most tests also through FedReceiver, which shows what the
 * receiver counts and what reaches its callbacks. The datagram handler is called directly, so no
 * test waits for network traffic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "e131/e131_packet.h"
#include "monitor/e131_receiver.h"
#include "net/sacn_socket.h"
#include "pcapng_reader.h"

namespace tessara {
namespace {

using Bytes = std::vector<std::uint8_t>;
using e131::ParseError;

// The sixteen bytes run from 0xa0 to 0xaf. No two are equal, so a CID read from a shifted offset
// cannot compare equal.
Cid test_cid() {
  Cid cid{};
  std::iota(cid.begin(), cid.end(), std::uint8_t{0xa0});
  return cid;
}

// Slot values count up from 1 and wrap as bytes: index 254 holds 255, index 255 holds 0 and index
// 256 holds 1 again. Neighbouring slots always differ, so a payload that is off by one byte fails
// the comparison.
Bytes ramp(std::size_t count) {
  Bytes slots(count);
  std::iota(slots.begin(), slots.end(), std::uint8_t{1});
  return slots;
}

// The base for most edits below. With 512 slots it is 638 bytes long: root layer at 16, framing
// layer at 38, DMP layer at 115, property count at 123, START code at 125 and slots from 126. The
// three layer lengths are therefore 622, 600 and 523, and the property count is 513 because it
// includes the START code.
Bytes valid_data_packet() {
  e131::DataPacketFields fields;
  fields.universe = 7;
  fields.priority = 150;
  fields.sequence = 42;
  fields.source_name = "Console A";
  fields.cid = test_cid();
  return e131::build_data_packet(fields, ramp(512));
}

// Packets come back in capture order, and the tests index them by position: 0 and 1 are data, 2 is
// sync and 3 is discovery.
std::vector<Bytes> capture() {
  return testing::read_udp_payloads(TESSARA_TEST_DATA_DIR "/sacn-mixed-4.pcapng");
}

// Writes in network order, high byte first, and drops bits above the low sixteen. There is no
// bounds check, so the datagram must already hold at least `at` + 2 bytes.
void put16(Bytes& d, std::size_t at, unsigned value) {
  d[at] = static_cast<std::uint8_t>(value >> 8);
  d[at + 1] = static_cast<std::uint8_t>(value);
}

unsigned get16(const Bytes& d, std::size_t at) {
  return (d[at] << 8) | d[at + 1];
}

// Adds `delta` to the length in a flags-and-length field, keeping the flags.
void shift_length(Bytes& d, std::size_t at, int delta) {
  // The sum is taken over the whole 16-bit field, so the flags survive only while the length stays
  // within its low 12 bits. For the root layer of the built packet, 0x726e plus 1 gives 0x726f.
  put16(d, at, static_cast<unsigned>(static_cast<int>(get16(d, at)) + delta));
}

// A receiver fed by hand: what its handler delivers is collected.
struct FedReceiver {
  // Declared before the receiver, which is initialised from it; members are constructed in
  // declaration order.
  std::shared_ptr<MulticastReceiverSocket> socket = std::make_shared<MulticastReceiverSocket>();
  E131Receiver receiver{socket};
  std::vector<E131Packet> delivered;

  // Registers universes 1 to 8, which include the 7 of the built packet and the 1 and 2 of the
  // capture. An empty `delivered` then means that the packet was dropped, not that nobody was
  // listening. The callbacks capture `this`, so a FedReceiver must stay where it was constructed.
  FedReceiver() {
    for (int universe = 1; universe <= 8; ++universe) {
      receiver.register_universe_callback(universe,
                                          [this](const E131Packet& p) { delivered.push_back(p); });
    }
  }
  // Takes the path of a received datagram from the handler onwards, on the caller's thread.
  // Counters and `delivered` can be read as soon as it returns.
  void feed(const Bytes& datagram, double time = 1000.0) {
    receiver.datagram_handler()->on_datagram(datagram, DatagramInfo{time});
  }
};

TEST(E131Packet, BuiltDataPacketParsesBackToItsFields) {
  const Bytes d = valid_data_packet();
  ASSERT_EQ(d.size(), e131::DATA_PACKET_MAX_SIZE);
  const auto result = e131::parse(d);
  // ASSERT rather than EXPECT, because std::get on the wrong alternative throws and would hide
  // which check failed.
  ASSERT_TRUE(std::holds_alternative<e131::DataPacket>(result));
  const auto& p = std::get<e131::DataPacket>(result);
  EXPECT_EQ(p.universe, 7);
  EXPECT_EQ(p.priority, 150);
  EXPECT_EQ(p.sequence, 42);
  EXPECT_EQ(p.source_name, "Console A");
  EXPECT_EQ(p.cid, test_cid());
  EXPECT_EQ(p.start_code, 0);
  EXPECT_EQ(Bytes(p.slots.begin(), p.slots.end()), ramp(512));

  // A packet with nothing but the START code is valid and carries no slots.
  const auto empty = e131::parse(e131::build_data_packet({}, {}));
  ASSERT_TRUE(std::holds_alternative<e131::DataPacket>(empty));
  EXPECT_TRUE(std::get<e131::DataPacket>(empty).slots.empty());

  // Bytes after the root layer's PDU are not part of the packet.
  Bytes padded = d;
  // The root length still says 622, so the layers end at byte 638 and the ten extra bytes lie
  // outside them. The slot count must stay 512 and not grow to 522.
  padded.resize(d.size() + 10, 0xee);
  const auto with_tail = e131::parse(padded);
  ASSERT_TRUE(std::holds_alternative<e131::DataPacket>(with_tail));
  EXPECT_EQ(std::get<e131::DataPacket>(with_tail).slots.size(), 512u);
}

TEST(E131Packet, BuiltSyncPacketParsesBackToItsFields) {
  const Bytes d = e131::build_sync_packet(test_cid(), 200, 7001);
  ASSERT_EQ(d.size(), e131::SYNC_PACKET_SIZE);
  const auto result = e131::parse(d);
  ASSERT_TRUE(std::holds_alternative<e131::SyncPacket>(result));
  const auto& p = std::get<e131::SyncPacket>(result);
  EXPECT_EQ(p.cid, test_cid());
  EXPECT_EQ(p.sequence, 200);
  EXPECT_EQ(p.sync_address, 7001);
}

// One way to damage a datagram: the packet to start from, the edit, and the error that the parser
// must report for it.
struct Malformed {
  const char* what;
  // The enumerators index `bases` in the test below, so both must keep the same order.
  enum Base { Data, Sync, Discovery } base;
  std::function<void(Bytes&)> breaks;
  ParseError expected;
};

TEST(E131Packet, MalformedDatagramsAreDroppedAndCounted) {
  const std::vector<Bytes> captured = capture();
  ASSERT_EQ(captured.size(), 4u);
  // In the order of Malformed::Base: data, sync, discovery.
  const Bytes bases[] = {valid_data_packet(), captured[2], captured[3]};
  // Where two layers disagree, the expected error names the layer whose check fails. With the root
  // length one short, the root ends at 16 + 621 = 637, which fits the datagram, but the framing
  // layer still claims 38 + 600 = 638, so FramingLength is reported. Root vector 8 over a data
  // packet ends in DiscoveryLength because framing vector 2 means data under root vector 4 and
  // discovery under root vector 8.
  const std::vector<Malformed> rows = {
      {"preamble size 0x0011", Malformed::Data, [](Bytes& d) { put16(d, 0, 0x11); },
       ParseError::Preamble},
      {"post-amble size 1", Malformed::Data, [](Bytes& d) { put16(d, 2, 1); },
       ParseError::Postamble},
      {"packet identifier", Malformed::Data, [](Bytes& d) { d[8] = 'X'; },
       ParseError::PacketIdentifier},
      {"root flags 0x6", Malformed::Data,
       [](Bytes& d) { d[16] = static_cast<std::uint8_t>((d[16] & 0x0f) | 0x60); },
       ParseError::RootLength},
      {"root length past the datagram", Malformed::Data, [](Bytes& d) { shift_length(d, 16, 1); },
       ParseError::RootLength},
      {"root length 0", Malformed::Data, [](Bytes& d) { put16(d, 16, 0x7000); },
       ParseError::RootLength},
      {"root length one short", Malformed::Data, [](Bytes& d) { shift_length(d, 16, -1); },
       ParseError::FramingLength},
      {"root vector 6", Malformed::Data, [](Bytes& d) { d[21] = 6; }, ParseError::RootVector},
      {"root vector 8 over a data framing layer", Malformed::Data, [](Bytes& d) { d[21] = 8; },
       ParseError::DiscoveryLength},
      {"framing flags 0x0", Malformed::Data, [](Bytes& d) { d[38] &= 0x0f; },
       ParseError::FramingLength},
      {"framing length one long", Malformed::Data, [](Bytes& d) { shift_length(d, 38, 1); },
       ParseError::FramingLength},
      {"framing length one short", Malformed::Data, [](Bytes& d) { shift_length(d, 38, -1); },
       ParseError::FramingLength},
      {"framing vector 1 under root 4", Malformed::Data, [](Bytes& d) { d[43] = 1; },
       ParseError::FramingVector},
      {"framing vector 3", Malformed::Data, [](Bytes& d) { d[43] = 3; }, ParseError::FramingVector},
      {"universe 0", Malformed::Data, [](Bytes& d) { put16(d, 113, 0); }, ParseError::Universe},
      {"universe 64000", Malformed::Data, [](Bytes& d) { put16(d, 113, 64000); },
       ParseError::Universe},
      {"universe 64214 (discovery)", Malformed::Data, [](Bytes& d) { put16(d, 113, 64214); },
       ParseError::Universe},
      {"DMP flags 0x3", Malformed::Data,
       [](Bytes& d) { d[115] = static_cast<std::uint8_t>((d[115] & 0x0f) | 0x30); },
       ParseError::DmpLength},
      {"DMP length one long", Malformed::Data, [](Bytes& d) { shift_length(d, 115, 1); },
       ParseError::DmpLength},
      {"DMP length one short", Malformed::Data, [](Bytes& d) { shift_length(d, 115, -1); },
       ParseError::DmpLength},
      {"DMP vector 0x01", Malformed::Data, [](Bytes& d) { d[117] = 1; }, ParseError::DmpVector},
      {"address and data type 0xa0", Malformed::Data, [](Bytes& d) { d[118] = 0xa0; },
       ParseError::AddressType},
      {"first property address 1", Malformed::Data, [](Bytes& d) { put16(d, 119, 1); },
       ParseError::FirstAddress},
      {"address increment 0", Malformed::Data, [](Bytes& d) { put16(d, 121, 0); },
       ParseError::AddressIncrement},
      {"address increment 2", Malformed::Data, [](Bytes& d) { put16(d, 121, 2); },
       ParseError::AddressIncrement},
      {"property count 0", Malformed::Data, [](Bytes& d) { put16(d, 123, 0); },
       ParseError::PropertyCount},
      {"property count 514", Malformed::Data, [](Bytes& d) { put16(d, 123, 514); },
       ParseError::PropertyCount},
      {"property count one more than present, lengths agreeing", Malformed::Data,
       [](Bytes& d) {
         // Removes the last slot and shortens all three layers to match: 621, 599 and 522. What is
         // left is a property count of 513 against 512 values present, so no length check can
         // catch the packet first.
         d.pop_back();
         shift_length(d, 16, -1);
         shift_length(d, 38, -1);
         shift_length(d, 115, -1);
       },
       ParseError::PropertyCount},
      {"property count one less than present", Malformed::Data,
       [](Bytes& d) { put16(d, 123, 512); }, ParseError::PropertyCount},
      {"513 slots with every length agreeing", Malformed::Data,
       [](Bytes& d) {
         // The reverse case: layers of 623, 601 and 524 bytes and a count of 514 all agree with
         // the 639 bytes sent. Only the upper limit of 513 values, the START code and 512 slots,
         // can reject it.
         d.push_back(0);
         shift_length(d, 16, 1);
         shift_length(d, 38, 1);
         shift_length(d, 115, 1);
         put16(d, 123, 514);
       },
       ParseError::PropertyCount},
      {"sync framing length one long", Malformed::Sync,
       [](Bytes& d) {
         // Root and framing lengths both cover the added byte, so they agree with each other and
         // with the datagram. The rejection has to come from the fixed length of a sync framing
         // layer.
         d.push_back(0);
         shift_length(d, 16, 1);
         shift_length(d, 38, 1);
       },
       ParseError::FramingLength},
      {"sync framing vector 3", Malformed::Sync, [](Bytes& d) { d[43] = 3; },
       ParseError::FramingVector},
      {"discovery layer length one long", Malformed::Discovery,
       [](Bytes& d) { shift_length(d, 112, 1); }, ParseError::DiscoveryLength},
      {"discovery list of odd length", Malformed::Discovery,
       [](Bytes& d) {
         // The captured list holds three universes in six bytes, and this makes it seven. With all
         // three lengths raised to match, the half entry at the end is the only thing wrong.
         d.push_back(0);
         shift_length(d, 16, 1);
         shift_length(d, 38, 1);
         shift_length(d, 112, 1);
       },
       ParseError::DiscoveryLength},
      {"discovery vector 2", Malformed::Discovery, [](Bytes& d) { d[117] = 2; },
       ParseError::DiscoveryVector},
      {"discovery page after the last page", Malformed::Discovery, [](Bytes& d) { d[118] = 1; },
       ParseError::DiscoveryPage},
  };

  // One receiver serves all rows, so its counters accumulate and each row compares the values
  // before and after its own datagram.
  FedReceiver fed;
  for (const Malformed& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh copy, so one row's damage does not carry over into the next.
    Bytes d = bases[row.base];
    row.breaks(d);
    const auto result = e131::parse(d);
    ASSERT_TRUE(std::holds_alternative<ParseError>(result));
    // Comparing the texts puts readable error names in a failure message instead of enum numbers.
    EXPECT_EQ(e131::to_string(std::get<ParseError>(result)), e131::to_string(row.expected));

    const E131Counters before = fed.receiver.counters();
    fed.feed(d);
    const E131Counters after = fed.receiver.counters();
    // The total and the counter for the expected reason must each rise by exactly one, which rules
    // out a datagram being counted twice or under another reason.
    EXPECT_EQ(after.invalid, before.invalid + 1);
    EXPECT_EQ(after.rejected_for(row.expected), before.rejected_for(row.expected) + 1);
  }
  EXPECT_TRUE(fed.delivered.empty());

  // Each base itself is fine: the table breaks one thing at a time.
  for (const Bytes& base : bases) {
    EXPECT_FALSE(std::holds_alternative<ParseError>(e131::parse(base)));
  }
}

// Cuts two data packets, a sync packet and a discovery packet at all possible lengths, which
// exercises the bounds check in front of each field the parser reads.
TEST(E131Packet, EveryTruncationIsDroppedAndCounted) {
  const std::vector<Bytes> captured = capture();
  FedReceiver fed;
  std::uint64_t cut = 0;
  for (const Bytes& whole : {valid_data_packet(), captured[0], captured[2], captured[3]}) {
    // Starts with the empty datagram and stops one byte before the full size, as the whole packet
    // would be valid. The built packet alone gives 638 cuts, of 0 to 637 bytes.
    for (std::size_t size = 0; size < whole.size(); ++size) {
      SCOPED_TRACE(size);
      const Bytes d(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_TRUE(std::holds_alternative<ParseError>(e131::parse(d)));
      fed.feed(d);
      ++cut;
    }
  }
  // Compared once at the end: a cut that was ignored without being counted would leave the total
  // too low.
  EXPECT_EQ(fed.receiver.counters().invalid, cut);
  EXPECT_TRUE(fed.delivered.empty());
}

// A datagram of E1.33 (RDMnet, LLRP): the ACN preamble, then a root layer with the length flag
// set (a three-byte length), `vector` and the CID, then a little payload.
Bytes e133_datagram(std::uint32_t vector) {
  Bytes d = valid_data_packet();
  // Cuts the 638-byte packet down to 60; the bytes after the CID are left over from it and act as
  // the payload.
  d.resize(60);
  // The root layer runs from byte 16 to the end, so the length is 44 and bytes 16 to 18 become
  // 0xf0, 0x00, 0x2c. The third length byte moves the vector to 19 and the CID to 23, each one
  // byte later than in E1.31.
  const std::size_t length = d.size() - 16;
  d[16] = static_cast<std::uint8_t>(0xf0 | (length >> 16));
  d[17] = static_cast<std::uint8_t>(length >> 8);
  d[18] = static_cast<std::uint8_t>(length);
  // The 32-bit vector goes in as two halves: 0x50430002 becomes 0x5043 at 19 and 0x0002 at 21.
  put16(d, 19, vector >> 16);
  put16(d, 21, vector & 0xffff);
  const Cid cid = test_cid();
  std::copy(cid.begin(), cid.end(), d.begin() + 23);
  return d;
}

// A draft sACN data packet: E1.31's root layer under vector 3, a framing layer with a 32-byte
// name, the priority, the sequence and the universe.
Bytes draft_datagram() {
  Bytes d = valid_data_packet();
  // Writes the low half of the root vector; the high half at 18 is already zero.
  put16(d, 20, 3);
  // Clears the longer name underneath first. "Console A" has nine characters and "Old desk" eight,
  // so without this the name would read "Old deskA".
  std::fill(d.begin() + 44, d.begin() + 76, 0);
  const std::string name = "Old desk";
  std::copy(name.begin(), name.end(), d.begin() + 44);
  d[76] = 100;  // priority
  d[77] = 9;    // sequence
  // The universe follows the sequence number directly here, at 78, while E1.31 has it at 113.
  put16(d, 78, 12);
  return d;
}

// E1.31's neighbours share its first bytes: each is named by its root vector, whatever comes
// after, and none of them counts as invalid.
TEST(E131Packet, NeighboursAreNamedByTheirRootVector) {
  struct Row {
    const char* what;
    Bytes datagram;
    e131::Neighbour kind;
  };
  Bytes secure = valid_data_packet();
  // Together with the next line this makes the root vector 0x50430001.
  put16(secure, 18, 0x5043);
  put16(secure, 20, 0x0001);
  put16(secure, 2, 48);  // it carries a post-amble
  // Supplies the 48 bytes that the post-amble size announces. Under E1.31's own root vector a
  // non-zero size is an error, as the table of malformed packets shows.
  secure.resize(secure.size() + 48, 0x5a);
  const std::vector<Row> rows = {
      {"draft data packet", draft_datagram(), e131::Neighbour::DraftSacn},
      {"secure sACN with its post-amble", secure, e131::Neighbour::SecureSacn},
      {"RDMnet RPT", e133_datagram(0x05), e131::Neighbour::Rdmnet},
      {"RDMnet broker", e133_datagram(0x09), e131::Neighbour::Rdmnet},
      {"RDMnet EPT", e133_datagram(0x0b), e131::Neighbour::Rdmnet},
      {"LLRP", e133_datagram(0x0a), e131::Neighbour::Llrp},
  };
  FedReceiver fed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto result = e131::parse(row.datagram);
    ASSERT_TRUE(std::holds_alternative<e131::NeighbourPacket>(result));
    const auto& packet = std::get<e131::NeighbourPacket>(result);
    EXPECT_EQ(packet.kind, row.kind);
    // Holds for both layouts: the CID is at 22 after a two-byte length and at 23 after a
    // three-byte one.
    EXPECT_EQ(packet.cid, test_cid());
    fed.feed(row.datagram);
  }
  const auto draft = std::get<e131::NeighbourPacket>(e131::parse(draft_datagram()));
  EXPECT_EQ(draft.source_name, "Old desk");
  EXPECT_EQ(draft.universe, 12);
  // Secure sACN is named and nothing more.
  const auto named = std::get<e131::NeighbourPacket>(e131::parse(secure));
  // The bytes under the secure vector still spell "Console A" and universe 7 at E1.31's offsets.
  // Empty and zero values prove that the parser did not read them as an E1.31 framing layer.
  EXPECT_TRUE(named.source_name.empty());
  EXPECT_EQ(named.universe, 0);

  const E131Counters counters = fed.receiver.counters();
  EXPECT_EQ(counters.invalid, 0u);
  // RPT, broker and EPT have different root vectors but share one counter.
  EXPECT_EQ(counters.neighbours_of(e131::Neighbour::Rdmnet), 3u);
  EXPECT_EQ(counters.neighbours_of(e131::Neighbour::DraftSacn), 1u);
  EXPECT_TRUE(fed.delivered.empty());

  // Root vectors of nobody, and E1.31's own under E1.33's long length, stay invalid.
  for (const std::uint32_t vector : {0x01u, 0x06u, 0x50430002u, 0x04u}) {
    // 0x50430002 is next to the secure sACN vector, so a match on its upper half alone would fail
    // here. 0x04 is E1.31's own vector, which must not be accepted behind a three-byte length.
    SCOPED_TRACE(vector);
    const auto result = e131::parse(e133_datagram(vector));
    ASSERT_TRUE(std::holds_alternative<ParseError>(result));
  }
}

// The expected values come from packets that build_data_packet did not produce, so a wrong offset
// shared by the builder and the parser would show up here.
TEST(E131Packet, CapturedPacketsOfAnotherImplementation) {
  const std::vector<Bytes> captured = capture();
  ASSERT_EQ(captured.size(), 4u);
  const Cid cid = {0xef, 0x07, 0xc8, 0xdd, 0x00, 0x64, 0x44, 0x01,
                   0xa3, 0xa2, 0x45, 0x9e, 0xf8, 0xe6, 0x14, 0x3e};

  const auto first = e131::parse(captured[0]);
  ASSERT_TRUE(std::holds_alternative<e131::DataPacket>(first));
  const auto& data = std::get<e131::DataPacket>(first);
  EXPECT_EQ(data.universe, 1);
  EXPECT_EQ(data.priority, 100);
  EXPECT_EQ(data.sync_address, 4);
  EXPECT_EQ(data.source_name, "Test Source");
  EXPECT_EQ(data.cid, cid);

  const auto sync = e131::parse(captured[2]);
  ASSERT_TRUE(std::holds_alternative<e131::SyncPacket>(sync));
  EXPECT_EQ(std::get<e131::SyncPacket>(sync).sync_address, 4);

  const auto discovery = e131::parse(captured[3]);
  ASSERT_TRUE(std::holds_alternative<e131::DiscoveryPacket>(discovery));
  EXPECT_EQ(std::get<e131::DiscoveryPacket>(discovery).universes,
            (std::vector<std::uint16_t>{1, 2, 4}));
  EXPECT_EQ(std::get<e131::DiscoveryPacket>(discovery).source_name, "Test Source");

  FedReceiver fed;
  // Feeds the packets in capture order. The second one is checked only through what the receiver
  // delivers.
  for (const Bytes& d : captured) {
    fed.feed(d);
  }
  // Two of the four packets reach the callbacks. Sync and discovery show up in the counters below
  // but not here.
  ASSERT_EQ(fed.delivered.size(), 2u);
  EXPECT_EQ(fed.delivered[0].universe, 1);
  EXPECT_EQ(fed.delivered[0].dmx, (Bytes{14, 0, 12, 1, 7, 1, 4, 8, 0, 13, 10, 7, 10, 9, 8}));
  EXPECT_EQ(fed.delivered[1].universe, 2);
  EXPECT_EQ(fed.delivered[1].dmx,
            (Bytes{10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15, 10, 9, 8}));
  EXPECT_EQ(fed.delivered[1].priority, 100);
  EXPECT_EQ(fed.delivered[1].source_name, "Test Source");
  EXPECT_EQ(fed.delivered[1].cid, cid);
  const E131Counters counters = fed.receiver.counters();
  EXPECT_EQ(counters.data_packets, 2u);
  EXPECT_EQ(counters.sync_packets, 1u);
  EXPECT_EQ(counters.discovery_packets, 1u);
  EXPECT_EQ(counters.invalid, 0u);
}

TEST(E131Packet, SourceNameIsDecodedAsUtf8WithReplacements) {
  const std::string fffd = "\xef\xbf\xbd";
  // The number of replacements depends on where a sequence stops being possible. 0xe3 0x81 is a
  // sound start, so the cut sequence becomes one U+FFFD. 0xc0 can never start a character and 0xed
  // cannot be followed by 0xa0, so those bytes are replaced one at a time, giving two and three.
  const struct {
    const char* what;
    // At most 64 bytes, because the loop copies it into a field of that size without a check. The
    // row with a NUL inside passes its length explicitly, as a plain literal would end at the NUL.
    std::string field;
    std::string expected;
  } rows[] = {
      {"ASCII", "Desk 1", "Desk 1"},
      {"Japanese", "照明卓", "照明卓"},
      {"ends at the first NUL", std::string("Desk\0junk", 9), "Desk"},
      {"no NUL: all 64 bytes", std::string(64, 'x'), std::string(64, 'x')},
      {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"cut three-byte sequence", "a\xe3\x81z", "a" + fffd + "z"},
      {"cut at the end of the field", std::string(63, 'x') + "\xe3", std::string(63, 'x') + fffd},
      {"overlong slash", "\xc0\xaf", fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"byte 0xff", "\xff", fffd},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Zero padding supplies the NUL that ends a shorter name, as in a real packet.
    Bytes field(64, 0);
    std::copy(row.field.begin(), row.field.end(), field.begin());
    EXPECT_EQ(e131::decode_source_name(field), row.expected);
  }

  // The same through a whole packet, with a name that fills the field without a NUL.
  Bytes d = valid_data_packet();
  // Fills bytes 44 to 107, the whole name field. The next byte is the priority, 150 or 0x96, which
  // is itself a lone continuation byte, so reading one byte too far would add a 65th replacement.
  std::fill(d.begin() + 44, d.begin() + 108, std::uint8_t{0xff});
  const auto result = e131::parse(d);
  ASSERT_TRUE(std::holds_alternative<e131::DataPacket>(result));
  std::string expected;
  for (int i = 0; i < 64; ++i) {
    expected += fffd;
  }
  EXPECT_EQ(std::get<e131::DataPacket>(result).source_name, expected);
}

}  // namespace
}  // namespace tessara
