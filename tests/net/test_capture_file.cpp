/*
 * Checks that sACN datagrams come whole out of captured frames and capture files, and that what
 * cannot be read is named or reported. The decode tests build one good Ethernet frame, rewrap it
 * or change a few bytes, and expect decode_frame to return the payload or a reason for skipping
 * it. The file tests write a capture, then walk it with CaptureReader, whose next() gives
 * datagrams until an empty result at the end and throws on damage. A writer has to be closed or
 * destroyed before its file is read, and tests that write regular files do so in a temporary
 * directory of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/capture_file.h"
#include "pcapng_writer.h"

namespace tessara::capture {
namespace {

namespace fs = std::filesystem;

// Tests declare it before their readers and writers, so these are destroyed, and their files
// closed, before the directory is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tessara-capture-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  // An empty name gives the directory's own path, which one test uses to open a directory as a
  // capture.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Addresses are numbers in host order. The source port, 49152, differs from the sACN port 5568, so
// in the decode tests it is the destination port that marks the frame as ours.
DatagramInfo info_at(double time, std::uint32_t source, std::uint32_t destination) {
  DatagramInfo info;
  info.receive_time = time;
  info.source_ip = IpAddress::v4(source);
  info.source_port = 49152;
  info.destination_ip = IpAddress::v4(destination);
  return info;
}

constexpr std::uint32_t SENDER = 0xc0a80106;      // 192.168.1.6
constexpr std::uint32_t UNIVERSE_1 = 0xefff0001;  // 239.255.0.1

// Byte i is n + i modulo 256, so payloads of different n differ from the first byte. They are not
// real E1.31 packets: a frame is taken for its headers and ports, whatever it carries.
std::vector<std::uint8_t> payload_of(int n, std::size_t size = 126) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(n + static_cast<int>(i));
  }
  return bytes;
}

// The IPv4 packet inside an Ethernet frame, and the frame wrapped in other link layers.
std::vector<std::uint8_t> ip_packet(const std::vector<std::uint8_t>& frame) {
  // An Ethernet header without a tag is 14 bytes: two addresses of six and the ether type.
  return {frame.begin() + 14, frame.end()};
}
// The 16-byte Linux cooked header ends with the protocol, in the same numbers as an ether type.
// The other fields stay zero, and the frame is still expected to be taken.
std::vector<std::uint8_t> cooked_v1(const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> out(16, 0);
  out[14] = frame[12];  // the Ethernet frame's ether type
  out[15] = frame[13];
  return out.insert(out.end(), frame.begin() + 14, frame.end()), out;
}
// Version 2 of the cooked header is 20 bytes and has the protocol at its start instead of its end.
std::vector<std::uint8_t> cooked_v2(const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> out(20, 0);
  out[0] = frame[12];
  out[1] = frame[13];
  return out.insert(out.end(), frame.begin() + 14, frame.end()), out;
}
// The family comes in by value, so it can be extended and returned without touching the caller's
// bytes. Its four bytes are given as they stand in the file, which lets the cases choose the byte
// order.
std::vector<std::uint8_t> loopback(std::vector<std::uint8_t> family,
                                   const std::vector<std::uint8_t>& frame) {
  return family.insert(family.end(), frame.begin() + 14, frame.end()), family;
}
// The four tag bytes go between the addresses and the ether type: 0x8100 announces the tag and
// 0x0064 is VLAN 100. The original ether type follows, so a decoder has to look four bytes further
// on.
std::vector<std::uint8_t> vlan_tagged(const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> out(frame.begin(), frame.begin() + 12);
  for (std::uint8_t b : {0x81, 0x00, 0x00, 0x64}) {
    out.push_back(b);
  }
  return out.insert(out.end(), frame.begin() + 12, frame.end()), out;
}

TEST(CaptureDecode, TakesSacnFromEveryLinkTypeAndSkipsTheRestWithAReason) {
  const auto payload = payload_of(1);
  const auto frame = build_ethernet_frame(payload, info_at(1.0, SENDER, UNIVERSE_1), 5568);
  auto fragment = frame;
  // Byte 6 of the IPv4 header holds the flags. The offset stays 0, so this is the first piece of a
  // datagram and still has a UDP header, but its payload is not complete.
  fragment[14 + 6] = 0x20;  // more fragments
  auto later_fragment = frame;
  // The offset counts units of 8 bytes: 0x10 is 16 units, or 128 bytes into the datagram, so what
  // follows the IP header is not a UDP header.
  later_fragment[14 + 7] = 0x10;  // offset
  auto tcp = frame;
  // Byte 9 is the protocol; 6 is TCP where UDP has 17.
  tcp[14 + 9] = 6;
  auto other_port = frame;
  // Clearing the high byte of both ports makes sure that neither is 5568, which is 0x15c0.
  other_port[14 + 20 + 2] = 0x00;  // destination port 0x00b0
  other_port[14 + 20 + 0] = 0x00;  // source port below 256
  auto arp = frame;
  arp[12] = 0x08;
  arp[13] = 0x06;
  auto cut = frame;
  // The headers still promise the full length but the last ten bytes are gone, which is the mark
  // of a frame captured in part.
  cut.resize(frame.size() - 10);
  auto bad_udp_length = frame;
  // Here the frame is whole but its UDP length is false: 8 + 126 = 134 is 0x0086, and the changed
  // high byte makes it 0xff86, or 65414. That is a bad header and not a cut frame.
  bad_udp_length[14 + 20 + 4] = 0xff;

  struct Case {
    const char* what;
    int link_type;
    std::vector<std::uint8_t> frame;
    std::optional<Skip> skip;  // nothing: taken
  };
  // In link type 0 the family is in the byte order of the machine that wrote the file, so 2 is
  // accepted either way round. Link type 108 fixes it to network order, so the same bytes reversed
  // are refused.
  const std::vector<Case> cases = {
      {"ethernet", 1, frame, std::nullopt},
      {"802.1Q tag", 1, vlan_tagged(frame), std::nullopt},
      {"linux cooked v1", 113, cooked_v1(frame), std::nullopt},
      {"linux cooked v2", 276, cooked_v2(frame), std::nullopt},
      {"raw ip", 12, ip_packet(frame), std::nullopt},
      {"ipv4 link type", 228, ip_packet(frame), std::nullopt},
      {"first fragment", 1, fragment, Skip::Fragment},
      {"later fragment", 1, later_fragment, Skip::Fragment},
      {"tcp", 1, tcp, Skip::NotUdp},
      {"other port", 1, other_port, Skip::OtherPort},
      {"arp", 1, arp, Skip::LinkLayer},
      {"cut short", 1, cut, Skip::Truncated},
      {"udp length past the packet", 1, bad_udp_length, Skip::BadHeader},
      {"shorter than a header", 1, {0x01, 0x02}, Skip::Truncated},
      // Loop-back captures of BSD and macOS: a 4-byte address family before the IP packet.
      {"null, little-endian writer", 0, loopback({2, 0, 0, 0}, frame), std::nullopt},
      {"null, big-endian writer", 0, loopback({0, 0, 0, 2}, frame), std::nullopt},
      {"null, unknown family", 0, loopback({7, 0, 0, 0}, frame), Skip::LinkLayer},
      {"null, cut short", 0, {2, 0}, Skip::Truncated},
      {"loop", 108, loopback({0, 0, 0, 2}, frame), std::nullopt},
      {"loop, family not in network order", 108, loopback({2, 0, 0, 0}, frame), Skip::LinkLayer},
      {"raw ip as files number it", 101, ip_packet(frame), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The time passed in, 1.5, differs from the 1.0 the frame was built with, so the check on
    // receive_time below shows that it comes from this argument.
    const Decoded decoded = decode_frame(c.link_type, c.frame, 1.5, 5568);
    if (c.skip) {
      EXPECT_FALSE(decoded.datagram);
      EXPECT_EQ(decoded.skip, *c.skip);
      continue;
    }
    ASSERT_TRUE(decoded.datagram);
    EXPECT_EQ(decoded.datagram->info.source_ip, IpAddress::v4(SENDER));
    EXPECT_EQ(decoded.datagram->info.destination_ip, IpAddress::v4(UNIVERSE_1));
    EXPECT_EQ(decoded.datagram->info.source_port, 49152);
    EXPECT_EQ(decoded.datagram->destination_port, 5568);
    EXPECT_EQ(decoded.datagram->info.receive_time, 1.5);
    // Comparing the whole vector also checks the length, so a stray header byte or a lost last
    // byte would fail.
    EXPECT_EQ(std::vector<std::uint8_t>(decoded.datagram->payload.begin(),
                                        decoded.datagram->payload.end()),
              payload);
  }
}

// The parse results are dereferenced without a check, so both strings must be valid addresses.
DatagramInfo v6_info_at(double time, const char* source, const char* destination) {
  DatagramInfo info;
  info.receive_time = time;
  info.source_ip = *IpAddress::parse(source);
  info.source_port = 49152;
  info.destination_ip = *IpAddress::parse(destination);
  return info;
}

// An IPv6 Ethernet frame with an extension header of 8 bytes (`header[0]`, its next header, is
// filled in) put between the IPv6 header and UDP.
std::vector<std::uint8_t> with_extension(const std::vector<std::uint8_t>& frame, std::uint8_t type,
                                         std::vector<std::uint8_t> header) {
  std::vector<std::uint8_t> out(frame.begin(), frame.begin() + 14 + 40);
  // The order matters: the extension takes over the old next header before the IPv6 header is
  // pointed at the extension. The chain then reads IPv6, type, and whatever came before, so calls
  // can be nested.
  header[0] = out[14 + 6];
  out[14 + 6] = type;
  // The IPv6 payload length covers extension headers, so it has to grow with them: a UDP length of
  // 134 becomes 142 with one header of 8 bytes.
  const int length = (out[14 + 4] << 8 | out[14 + 5]) + static_cast<int>(header.size());
  out[14 + 4] = static_cast<std::uint8_t>(length >> 8);
  out[14 + 5] = static_cast<std::uint8_t>(length);
  out.insert(out.end(), header.begin(), header.end());
  return out.insert(out.end(), frame.begin() + 14 + 40, frame.end()), out;
}

TEST(CaptureDecode, TakesIpv6SacnFromEveryLinkTypeAndPastExtensionHeaders) {
  const auto payload = payload_of(2);
  const auto frame = build_ethernet_frame(
      payload, v6_info_at(1.0, "fe80::1:2ff:fe03:405", "ff18::83:0:0:1"), 5568);
  // Makes sure the builder really chose IPv6 from the addresses; otherwise the cases below would
  // edit the wrong offsets.
  ASSERT_EQ(frame[12] << 8 | frame[13], 0x86dd);
  constexpr std::uint8_t HOP_BY_HOP = 0, ROUTING = 43, FRAGMENT = 44, DESTINATION = 60;
  const std::vector<std::uint8_t> pad = {0, 0, 1, 4, 0, 0, 0, 0};  // PadN over the six bytes
  auto other_protocol = frame;
  other_protocol[14 + 6] = 59;  // no next header
  auto jumbo = frame;
  // In IPv6 a payload length of zero announces a jumbogram, whose real length stands in an option.
  // It is expected to be refused as a bad header.
  jumbo[14 + 4] = jumbo[14 + 5] = 0;
  auto cut = frame;
  cut.resize(frame.size() - 10);
  auto overlong_option = with_extension(frame, DESTINATION, pad);
  // The length byte counts units of 8 bytes beyond the first, so 200 claims 201 * 8 = 1608 bytes
  // in a packet that carries 142 after its IPv6 header.
  overlong_option[14 + 40 + 1] = 200;  // its length runs past the packet

  struct Case {
    const char* what;
    int link_type;
    std::vector<std::uint8_t> frame;
    std::optional<Skip> skip;  // nothing: taken
  };
  // Bytes 2 and 3 of the fragment header hold the offset and, in the lowest bit, the flag for more
  // fragments. 0x0000 is a whole datagram and is taken, 0x0001 is the first of several, and 0x00b8
  // is a last piece starting 184 bytes in. In the nested case the inner call runs first, so the
  // routing header ends up ahead of the destination options.
  const std::vector<Case> cases = {
      {"ethernet", 1, frame, std::nullopt},
      {"802.1Q tag", 1, vlan_tagged(frame), std::nullopt},
      {"linux cooked v1", 113, cooked_v1(frame), std::nullopt},
      {"linux cooked v2", 276, cooked_v2(frame), std::nullopt},
      {"raw ip", 12, ip_packet(frame), std::nullopt},
      {"raw ip as files number it", 101, ip_packet(frame), std::nullopt},
      {"ipv6 link type", 229, ip_packet(frame), std::nullopt},
      {"null, ipv6 of the BSDs", 0, loopback({24, 0, 0, 0}, frame), std::nullopt},
      {"null, ipv6 of FreeBSD", 0, loopback({28, 0, 0, 0}, frame), std::nullopt},
      {"null, ipv6 of macOS", 0, loopback({0, 0, 0, 30}, frame), std::nullopt},
      {"hop-by-hop options", 1, with_extension(frame, HOP_BY_HOP, pad), std::nullopt},
      {"routing, then destination options", 1,
       with_extension(with_extension(frame, DESTINATION, pad), ROUTING, {0, 0, 0, 0, 0, 0, 0, 0}),
       std::nullopt},
      {"a whole datagram in one fragment", 1,
       with_extension(frame, FRAGMENT, {0, 0, 0x00, 0x00, 0, 0, 0, 9}), std::nullopt},
      {"first fragment of several", 1,
       with_extension(frame, FRAGMENT, {0, 0, 0x00, 0x01, 0, 0, 0, 9}), Skip::Fragment},
      {"later fragment", 1, with_extension(frame, FRAGMENT, {0, 0, 0x00, 0xb8, 0, 0, 0, 9}),
       Skip::Fragment},
      {"no udp", 1, other_protocol, Skip::NotUdp},
      {"jumbogram", 1, jumbo, Skip::BadHeader},
      {"cut short", 1, cut, Skip::Truncated},
      {"option header past the packet", 1, overlong_option, Skip::BadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded decoded = decode_frame(c.link_type, c.frame, 1.5, 5568);
    if (c.skip) {
      EXPECT_FALSE(decoded.datagram);
      EXPECT_EQ(decoded.skip, *c.skip);
      continue;
    }
    ASSERT_TRUE(decoded.datagram);
    // Compared as text, so the check covers the short form in which addresses are printed as well
    // as their bytes.
    EXPECT_EQ(decoded.datagram->info.source_ip.to_string(), "fe80::1:2ff:fe03:405");
    EXPECT_EQ(decoded.datagram->info.destination_ip.to_string(), "ff18::83:0:0:1");
    EXPECT_EQ(decoded.datagram->info.source_port, 49152);
    EXPECT_EQ(decoded.datagram->destination_port, 5568);
    EXPECT_EQ(std::vector<std::uint8_t>(decoded.datagram->payload.begin(),
                                        decoded.datagram->payload.end()),
              payload);
  }
}

TEST(CaptureDecode, RebuiltHeadersCarryValidChecksumsAndTheGroupsMac) {
  // The payload of 77 bytes makes the UDP length 85, an odd number, so the checksum has to deal
  // with a last byte that has no partner.
  const auto frame = build_ethernet_frame(payload_of(3, 77), info_at(0, SENDER, 0xefff1234), 5568);
  EXPECT_EQ(frame[0], 0x01);
  EXPECT_EQ(frame[2], 0x5e);
  EXPECT_EQ(frame[3], 0x7f);  // 0xff with the top bit cleared
  EXPECT_EQ(frame[5], 0x34);
  // The Internet checksum's ones' complement sum over big-endian 16-bit words, starting from s. A
  // last odd byte counts as the high half of a word, and carries are folded back in until 16 bits
  // remain: 0x1fffe becomes 0xffff.
  const auto sum = [](const std::uint8_t* p, std::size_t n, std::uint32_t s) {
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      s += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    }
    if (n % 2) {
      s += static_cast<std::uint32_t>(p[n - 1] << 8);
    }
    while (s >> 16) {
      s = (s & 0xffff) + (s >> 16);
    }
    return s;
  };
  const std::uint8_t* ip = frame.data() + 14;
  // The range includes the stored checksum, which is the complement of the sum of the rest, so a
  // valid header adds up to 0xffff.
  EXPECT_EQ(sum(ip, 20, 0), 0xffffu);
  // 34 is the Ethernet header of 14 bytes and the IPv4 header of 20.
  const std::size_t udp_length = frame.size() - 34;
  // The pseudo-header's addresses, protocol 17 and UDP length, added without folding; the lambda
  // folds the carries at its end.
  const std::uint32_t pseudo = (SENDER >> 16) + (SENDER & 0xffff) + 0xefff + 0x1234 + 17 +
                               static_cast<std::uint32_t>(udp_length);
  EXPECT_EQ(sum(ip + 20, udp_length, pseudo), 0xffffu);

  // IPv6: the group's MAC is 33:33 and its last four bytes; the UDP checksum covers a
  // pseudo-header of both addresses, the UDP length and the next header.
  const auto v6 = build_ethernet_frame(payload_of(4, 77),
                                       v6_info_at(0, "2001:db8::6", "ff18::83:0:12:34"), 5568);
  EXPECT_EQ(std::vector<std::uint8_t>(v6.begin(), v6.begin() + 6),
            (std::vector<std::uint8_t>{0x33, 0x33, 0x00, 0x12, 0x00, 0x34}));
  const std::uint8_t* ip6 = v6.data() + 14;
  const std::size_t udp6_length = v6.size() - 14 - 40;
  EXPECT_EQ(ip6[0] >> 4, 6);
  EXPECT_EQ(static_cast<std::size_t>(ip6[4] << 8 | ip6[5]), udp6_length);
  // The 32 bytes from offset 8 are the source and destination addresses, one after the other.
  const std::uint32_t pseudo6 = sum(ip6 + 8, 32, 0) + 17 + static_cast<std::uint32_t>(udp6_length);
  // Zero would mean that no checksum was computed, which ordinary UDP over IPv6 does not allow.
  EXPECT_NE(ip6[40 + 6] << 8 | ip6[40 + 7], 0);
  EXPECT_EQ(sum(ip6 + 40, udp6_length, pseudo6), 0xffffu);
}

TEST(CaptureFile, WrittenDatagramsReadBackWithAddressesTimesAndPayloads) {
  TempDir dir;
  const std::string path = dir.file("round.pcap");
  {
    CaptureWriter writer(path);
    // Each datagram has its own address, time, size and contents, so one that is lost, swapped or
    // cut to another's length is noticed below.
    for (int n = 0; n < 5; ++n) {
      auto info = info_at(1700000000.25 + n * 0.001, SENDER + static_cast<std::uint32_t>(n),
                          UNIVERSE_1 + static_cast<std::uint32_t>(n));
      if (n % 2 == 1) {  // every other one over IPv6
        info.source_ip = *IpAddress::parse("2001:db8::a:" + std::to_string(n));
        info.destination_ip = *IpAddress::parse("ff18::83:0:0:" + std::to_string(n));
      }
      writer.write(payload_of(n, 100 + static_cast<std::size_t>(n)), info);
    }
    writer.close();
    EXPECT_EQ(writer.written(), 5u);
  }
  CaptureReader reader(path);
  for (int n = 0; n < 5; ++n) {
    const auto datagram = reader.next();
    ASSERT_TRUE(datagram);
    if (n % 2 == 1) {
      EXPECT_EQ(datagram->info.source_ip.to_string(), "2001:db8::a:" + std::to_string(n));
      EXPECT_EQ(datagram->info.destination_ip.to_string(), "ff18::83:0:0:" + std::to_string(n));
    } else {
      EXPECT_EQ(datagram->info.source_ip, IpAddress::v4(SENDER + static_cast<std::uint32_t>(n)));
      EXPECT_EQ(datagram->info.destination_ip,
                IpAddress::v4(UNIVERSE_1 + static_cast<std::uint32_t>(n)));
    }
    // The file keeps microseconds, and a double near 1.7e9 has steps of about 2.4e-7 s, so the
    // time is compared within two microseconds and not exactly.
    EXPECT_NEAR(datagram->info.receive_time, 1700000000.25 + n * 0.001, 2e-6);
    EXPECT_EQ(std::vector<std::uint8_t>(datagram->payload.begin(), datagram->payload.end()),
              payload_of(n, 100 + static_cast<std::size_t>(n)));
  }
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.skipped().total(), 0u);
}

// A live datagram dated as a recording keeps time reads back from its recording to the last bit,
// so that a run and its recording print the same milliseconds; dating it again changes nothing.
TEST(CaptureFile, RecordedTimesReadBackExactly) {
  // In order: the reader holds a time that steps back at the latest one.
  const double times[] = {1700000000.25, 1797390001.8074996, 1797390001.8075004, 1797390001.9999996,
                          1797390002.0000004};
  TempDir dir;
  const std::string path = dir.file("times.pcap");
  {
    CaptureWriter writer(path);
    for (const double t : times) {
      // The times lie just to either side of a whole microsecond or a whole second, where rounding
      // can go either way or carry into the seconds: .8074996 and .8075004 surround .8075.
      writer.write(payload_of(0, 100), info_at(recorded_time(t), SENDER, UNIVERSE_1));
    }
    writer.close();
  }
  CaptureReader reader(path);
  for (const double t : times) {
    const double dated = recorded_time(t);
    EXPECT_EQ(recorded_time(dated), dated) << t;
    EXPECT_NEAR(dated, t, 1e-6) << t;
    const auto datagram = reader.next();
    ASSERT_TRUE(datagram);
    // An exact comparison on purpose: the reader has to build the very same double from the file's
    // fields that recorded_time gave the live datagram.
    EXPECT_EQ(datagram->info.receive_time, dated) << t;
  }
}

TEST(CaptureFile, ReadsTheSharedPcapngWithItsDestinations) {
  CaptureReader reader(TESSARA_TEST_DATA "/sacn-mixed-4.pcapng");
  std::vector<std::uint32_t> destinations;
  while (const auto datagram = reader.next()) {
    destinations.push_back(datagram->info.destination_ip.v4_host_order());
  }
  EXPECT_EQ(destinations,
            (std::vector<std::uint32_t>{0xefff0001, 0xefff0002, 0xefff0004, 0xeffffad6}));
}

// Interfaces of several link types in one file, and a second section of the other byte order:
// frames of the interface we cannot take apart are skipped and counted, the rest are read with
// each interface's own time resolution.
TEST(CaptureFile, PcapngMixingLinkTypesSkipsOnlyTheUnknownInterfacesFrames) {
  TempDir dir;
  const auto frame = build_ethernet_frame(payload_of(7), info_at(0, SENDER, UNIVERSE_1), 5568);
  const std::vector<std::uint8_t> ip(frame.begin() + 14, frame.end());
  std::vector<std::uint8_t> null_le = {2, 0, 0, 0};
  null_le.insert(null_le.end(), ip.begin(), ip.end());
  std::vector<std::uint8_t> loop = {0, 0, 0, 2};
  loop.insert(loop.end(), ip.begin(), ip.end());

  tessara::testing::PcapngWriter little;
  // Interfaces are numbered in the order they are added to a section, and packet() refers to them
  // by that number: 0 is Ethernet, 1 the private type, 2 the loop-back.
  little.section();
  little.interface(1);                   // Ethernet, microseconds
  little.interface(147);                 // a private link type
  little.interface(0, std::uint8_t{9});  // BSD loop-back, nanoseconds
  little.packet(0, 10'000'000, frame);   // 10 s
  little.packet(1, 11'000'000, {1, 2, 3});
  // A block that is not a packet, put between packets: the reader has to step over it without
  // counting a frame.
  little.statistics();
  // The timestamp is in ticks of the packet's own interface, here nanoseconds. Read as
  // microseconds it would come out as 12500 s instead of 12.5 s.
  little.packet(2, 12'500'000'000, null_le);  // 12.5 s
  little.packet(1, 13'000'000, {4, 5, 6});
  const std::string path = dir.file("mixed.pcapng");
  little.save(path);
  {
    tessara::testing::PcapngWriter big(true);
    big.section();
    big.interface(108);  // OpenBSD loop-back
    // Interface numbers start again with each section, so 0 means the loop-back interface here and
    // no longer the Ethernet one of the first section.
    big.packet(0, 14'000'000, loop);
    big.save(dir.file("big.pcapng"));
    // Appending the bytes gives one file with two sections, the second in big-endian order, so the
    // reader has to settle the byte order anew at each section.
    std::ofstream(path, std::ios::binary | std::ios::app)
        << std::ifstream(dir.file("big.pcapng"), std::ios::binary).rdbuf();
  }

  CaptureReader reader(path);
  std::vector<double> times;
  while (const auto datagram = reader.next()) {  // throws if taken for damage
    EXPECT_EQ(datagram->info.destination_ip, IpAddress::v4(UNIVERSE_1));
    EXPECT_EQ(std::vector<std::uint8_t>(datagram->payload.begin(), datagram->payload.end()),
              payload_of(7));
    times.push_back(datagram->info.receive_time);
  }
  EXPECT_EQ(times, (std::vector<double>{10.0, 12.5, 14.0}));
  // Skipped frames count as well: four in the first section and one in the second, of which two
  // were skipped and three read.
  EXPECT_EQ(reader.frames(), 5u);
  EXPECT_EQ(reader.skipped()[Skip::UnknownLinkType], 2u);
  EXPECT_EQ(reader.skipped().total(), 2u);
  // Still the type of the file's first interface, after three others have been met.
  EXPECT_EQ(reader.link_type(), 1);
}

// Loop-back captures as pcap files, and a capture whose clock stepped back: its frames keep the
// latest time seen, and are counted.
TEST(CaptureFile, LoopbackPcapReadsAndTimeNeverRunsBackwards) {
  TempDir dir;
  const std::string path = dir.file("lo0.pcap");
  {
    std::ofstream out(path, std::ios::binary);
    // Writes in the byte order of this machine, which a reader tells from the magic number at the
    // start of the file.
    const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    put32(0xa1b2c3d4);
    put32(0x00040002);  // version 2.4
    put32(0);
    put32(0);
    put32(65535);
    put32(0);  // DLT_NULL
    // The times 0.0 and 50.25 come after 101.0, so they are the steps back; 102.0 is ahead again
    // and is kept as it is.
    for (const double time : {100.5, 101.0, 0.0, 50.25, 102.0}) {
      const auto frame =
          build_ethernet_frame(payload_of(1), info_at(time, SENDER, UNIVERSE_1), 5568);
      std::vector<std::uint8_t> record = {2, 0, 0, 0};
      record.insert(record.end(), frame.begin() + 14, frame.end());
      // A record header holds whole seconds and then the microseconds left over: 100.5 is written
      // as 100 and 500000.
      put32(static_cast<std::uint32_t>(time));
      put32(static_cast<std::uint32_t>((time - static_cast<std::uint32_t>(time)) * 1e6));
      // The length captured and the length on the wire are equal, so the record does not pass for
      // a cut frame.
      put32(static_cast<std::uint32_t>(record.size()));
      put32(static_cast<std::uint32_t>(record.size()));
      out.write(reinterpret_cast<const char*>(record.data()),
                static_cast<std::streamsize>(record.size()));
    }
  }
  CaptureReader reader(path);
  std::vector<double> times;
  while (const auto datagram = reader.next()) {
    times.push_back(datagram->info.receive_time);
  }
  // Both early frames are still delivered, dated with the latest time so far, and time moves on
  // from there.
  EXPECT_EQ(times, (std::vector<double>{100.5, 101.0, 101.0, 101.0, 102.0}));
  EXPECT_EQ(reader.time_steps_back(), 2u);
}

// A FIFO with no writer opens at once, and the wait for its data can be given up; with a writer
// it reads like a file.
TEST(CaptureFile, AFifoIsWaitedOnUntilStoppedOrRead) {
  TempDir dir;
  const std::string fifo = dir.file("feed");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int asked = 0;
  // With no writer the file header cannot arrive, so the constructor itself is what waits. It asks
  // the callback again and again and gives up at the third call, the first to answer true.
  EXPECT_THROW(CaptureReader(fifo, 5568, [&] { return ++asked >= 3; }), CaptureInterrupted);
  EXPECT_EQ(asked, 3);

  const std::string source = dir.file("source.pcap");
  {
    CaptureWriter writer(source);
    for (int n = 0; n < 3; ++n) {
      writer.write(payload_of(n), info_at(n, SENDER, UNIVERSE_1));
    }
  }
  // Opening a FIFO for writing blocks until someone opens it for reading, so the feeder needs a
  // thread of its own while the reader is created here.
  std::thread feeder([&] {
    std::ofstream(fifo, std::ios::binary) << std::ifstream(source, std::ios::binary).rdbuf();
  });
  CaptureReader reader(fifo, 5568, [] { return false; });
  int read = 0;
  // The loop ends when the feeder closes its side, which a FIFO reports as the end of the file.
  while (reader.next()) {
    ++read;
  }
  feeder.join();
  EXPECT_EQ(read, 3);
  // Reaching the end of the data must not be mistaken for a wait that was given up.
  EXPECT_FALSE(reader.interrupted());
}

TEST(CaptureFile, ADamagedFileGivesWhatCameBeforeThenAnError) {
  TempDir dir;
  const std::string path = dir.file("cut.pcap");
  {
    CaptureWriter writer(path);
    for (int n = 0; n < 4; ++n) {
      writer.write(payload_of(n), info_at(10.0 + n, SENDER, UNIVERSE_1));
    }
  }
  // A payload alone is 126 bytes, so removing 50 cuts only the fourth record and leaves the first
  // three whole.
  fs::resize_file(path, fs::file_size(path) - 50);  // into the last frame
  CaptureReader reader(path);
  int read = 0;
  // The damage is reported when the reader gets to it, after the three good frames, and not as a
  // quiet end of the file.
  EXPECT_THROW(
      {
        while (reader.next()) {
          ++read;
        }
      },
      std::runtime_error);
  EXPECT_EQ(read, 3);

  const std::string junk = dir.file("junk.pcap");
  std::ofstream(junk) << "this is not a capture";
  // Without a valid file header there is nothing to read first, so here and below the constructor
  // throws.
  EXPECT_THROW(CaptureReader{junk}, std::runtime_error);
  EXPECT_THROW(CaptureReader{dir.file("missing.pcap")}, std::runtime_error);
  EXPECT_THROW(CaptureReader{dir.file("")}, std::runtime_error);  // a directory
  const std::string empty = dir.file("empty.pcap");
  // The temporary stream creates the file and closes it at once. A file of no bytes is an error,
  // not a capture without datagrams.
  std::ofstream{empty};
  EXPECT_THROW(CaptureReader{empty}, std::runtime_error);
}

TEST(CaptureFile, RotationKeepsAFixedNumberOfFilesEachReadable) {
  TempDir dir;
  const std::string path = dir.file("rot.pcap");
  CaptureWriter::Options options;
  // The limit is a ceiling, not a mark to be passed by the last frame: the size check further down
  // allows no file to exceed it.
  options.limit_bytes = 2000;  // about ten 126-byte datagrams per file
  // Counts the older files kept beside the current one, so three files remain at most: the path
  // itself, .1 and .2.
  options.keep = 2;
  {
    CaptureWriter writer(path, options);
    for (int n = 0; n < 100; ++n) {
      writer.write(payload_of(n), info_at(n, SENDER, UNIVERSE_1));
    }
    // About ten datagrams per file make some nine rotations out of a hundred, so more than five
    // leaves room and still means that old files were dropped.
    EXPECT_GT(writer.rotations(), 5u);
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_TRUE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  double last_time = -1;
  // Goes from the oldest file to the newest, since a higher suffix is older. The order of times
  // below depends on this.
  for (const std::string& file : {path + ".2", path + ".1", path}) {
    EXPECT_LE(fs::file_size(file), 2000u);
    CaptureReader reader(file);
    while (const auto datagram = reader.next()) {
      EXPECT_GT(datagram->info.receive_time, last_time);  // in order across the files
      last_time = datagram->info.receive_time;
    }
  }
  // The last datagram written, n = 99, must be in the current file: rotation may drop old
  // datagrams but not the newest.
  EXPECT_EQ(last_time, 99.0);
}

TEST(CaptureFile, AFullDiskStopsTheWriterWithAnError) {
  // Every write to this Linux device fails as if the disk were full, which gives the error without
  // filling one.
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full here";
  }
  // Opening is expected to succeed, as the device refuses only what is actually written to it.
  CaptureWriter writer("/dev/full");
  const auto write_many = [&] {
    for (int n = 0; n < 1000; ++n) {  // more than the stdio buffer
      writer.write(payload_of(n, 600), info_at(n, SENDER, UNIVERSE_1));
    }
    // Pushes out what is still buffered, so an error cannot stay hidden until the writer is
    // destroyed.
    writer.flush();
  };
  EXPECT_THROW(write_many(), std::runtime_error);
  // One small datagram could fit into the buffer and seem to succeed. The writer has to remember
  // its failure and throw again.
  EXPECT_THROW(writer.write(payload_of(0), info_at(0, SENDER, UNIVERSE_1)), std::runtime_error);
}

}  // namespace
}  // namespace tessara::capture
