/*
 * Reads, writes and live-captures UDP datagrams in pcap form, with one set of decoders behind both
 * inputs. The file reader pulls bytes through a buffered source, splits them into pcap records or
 * pcapng blocks and hands the frames to take, which keeps their times in order and calls
 * decode_frame; live capture calls decode_frame from a libpcap callback. decode_frame peels off
 * link layer, IP and UDP in turn and gives a datagram or a skip reason for the caller to count.
 * The writer goes the other way: it builds an Ethernet frame around a payload and appends it
 * through libpcap, rotating files at a size limit.
 */
#include "net/capture_file.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/numbered_files.h"
#include "base/text_format.h"
#include "e131/e131_packet.h"

namespace tessara::capture {

namespace {

// Seconds and microseconds of a time not before the epoch; a fraction that rounds up to a whole
// second stays in its second.
std::pair<std::int64_t, std::int64_t> split_microseconds(double time) {
  const double t = time < 0 ? 0.0 : time;
  const auto seconds = static_cast<std::int64_t>(t);
  // The cap keeps the fraction below a million: 1.9999997 has the fraction 0.9999997, which rounds
  // to 1000000 and is stored as 1 s and 999999 us.
  const std::int64_t micros =
      std::min<std::int64_t>(std::llround((t - static_cast<double>(seconds)) * 1e6), 999999);
  return {seconds, micros};
}

}  // namespace

// Gives the time that reading back a frame written with `time` will show, so the two can be
// compared exactly. The division by 1e6 is next_pcap's; multiplying by 1e-6 could differ in the
// last bit. A negative time gives 0.
double recorded_time(double time) {
  const auto [seconds, micros] = split_microseconds(time);
  // As the reader rebuilds it from the file's seconds and fraction.
  return static_cast<double>(seconds) + static_cast<double>(micros) / 1e6;
}

namespace {

// Network byte order, built from single bytes, so neither the host's order nor the pointer's
// alignment matters. The callers check that the bytes are there.
std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
// Little-endian counterpart of read32: the bytes 02 00 00 00 give 2 here and 0x02000000 there. The
// loop-back header needs both.
std::uint32_t little32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86dd;
constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr std::uint16_t ETHERTYPE_QINQ = 0x88a8;
constexpr std::size_t ETHERNET_HEADER = 14;
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;
constexpr std::uint8_t PROTOCOL_UDP = 17;
// IPv6 headers stepped over on the way to UDP, at most MAX_IPV6_EXTENSIONS of them.
constexpr std::uint8_t IPV6_HOP_BY_HOP = 0;
constexpr std::uint8_t IPV6_ROUTING = 43;
constexpr std::uint8_t IPV6_FRAGMENT = 44;
constexpr std::uint8_t IPV6_DESTINATION_OPTIONS = 60;
// Bounds the walk in decode_ipv6: eight extension headers followed by UDP pass, a ninth ends in
// BadHeader.
constexpr int MAX_IPV6_EXTENSIONS = 8;
constexpr std::size_t UDP_HEADER = 8;
// Link types by the numbers files carry where they differ from this system's DLT_ names.
constexpr int LINKTYPE_NULL = 0;    // BSD loop-back: the address family in the writer's order
constexpr int LINKTYPE_RAW = 101;   // raw IPv4 or IPv6, as files carry DLT_RAW
constexpr int LINKTYPE_LOOP = 108;  // OpenBSD loop-back: the address family in network order
constexpr std::size_t LOOPBACK_HEADER = 4;
// The loop-back header's family for IPv4 on every system that writes one; IPv6 is 24, 28 or 30
// by the writer's system.
constexpr std::uint32_t FAMILY_INET = 2;
bool family_inet6(std::uint32_t family) {
  return family == 24 || family == 28 || family == 30;
}

Decoded skipped(Skip why) {
  return Decoded{std::nullopt, why};
}

// A UDP datagram, `udp_bytes` running from its header to the end of the IP packet's payload.
Decoded decode_udp(std::span<const std::uint8_t> udp_bytes, const IpAddress& source,
                   const IpAddress& destination, double timestamp, std::uint16_t port) {
  const std::uint8_t* udp = udp_bytes.data();
  const std::size_t udp_room = udp_bytes.size();
  if (udp_room < UDP_HEADER) {
    return skipped(Skip::BadHeader);
  }
  const std::uint16_t source_port = read16(udp);
  const std::uint16_t destination_port = read16(udp + 2);
  const std::size_t udp_length = read16(udp + 4);
  // The header's own length decides where the payload ends and must lie between 8 and the room the
  // IP layer left. A length of 12 in 20 bytes of room gives a payload of 4 bytes; the other 8 are
  // ignored.
  if (udp_length < UDP_HEADER || udp_length > udp_room) {
    return skipped(Skip::BadHeader);
  }
  // LLRP, E1.31's neighbour on the next port, is taken too, to be named rather than ignored.
  const auto wanted = [port](std::uint16_t p) { return p == port || p == e131::LLRP_PORT; };
  // Either port may match, so answers sent from the wanted port are kept too. Port 0 turns the
  // filter off.
  if (port != 0 && !wanted(source_port) && !wanted(destination_port)) {
    return skipped(Skip::OtherPort);
  }
  Datagram datagram;
  datagram.info.receive_time = timestamp;
  datagram.info.source_ip = source;
  datagram.info.source_port = source_port;
  datagram.info.destination_ip = destination;
  datagram.destination_port = destination_port;
  datagram.payload = std::span<const std::uint8_t>(udp + UDP_HEADER, udp_length - UDP_HEADER);
  // The skip reason carries no meaning beside a datagram; take and on_frame look at it only when
  // there is none.
  return Decoded{datagram, Skip::LinkLayer};
}

Decoded decode_ipv4(std::span<const std::uint8_t> packet, double timestamp, std::uint16_t port) {
  if (packet.size() < IPV4_HEADER) {
    return skipped(Skip::Truncated);
  }
  const std::uint8_t* ip = packet.data();
  if ((ip[0] >> 4) != 4) {
    return skipped(Skip::LinkLayer);
  }
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. A larger count means
  // options, which the payload offset below steps over.
  const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  const std::size_t total = read16(ip + 2);
  if (header < IPV4_HEADER || total < header) {
    return skipped(Skip::BadHeader);
  }
  // Too few bytes mean the capture cut the packet. More are fine: a 60-byte Ethernet frame leaves
  // 46 bytes after its header, and a total of 40 keeps the 6 padding bytes out of the UDP span.
  if (total > packet.size()) {
    return skipped(Skip::Truncated);
  }
  const std::uint16_t fragment = read16(ip + 6);
  // The mask leaves out the don't-fragment bit, 0x4000, which the writer below sets. A first
  // fragment is refused too, since it holds only part of the datagram.
  if ((fragment & 0x3fff) != 0) {  // more fragments, or an offset
    return skipped(Skip::Fragment);
  }
  if (ip[9] != PROTOCOL_UDP) {
    return skipped(Skip::NotUdp);
  }
  return decode_udp(std::span<const std::uint8_t>(ip + header, total - header),
                    IpAddress::v4(read32(ip + 12)), IpAddress::v4(read32(ip + 16)), timestamp,
                    port);
}

std::array<std::uint8_t, 16> read128(const std::uint8_t* p) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), p, bytes.size());
  return bytes;
}

// An IPv6 packet: steps over hop-by-hop, routing and destination options headers, and over a
// fragment header that holds the whole datagram (offset 0, no more fragments); a real fragment
// is skipped as IPv4's are.
Decoded decode_ipv6(std::span<const std::uint8_t> packet, double timestamp, std::uint16_t port) {
  if (packet.size() < IPV6_HEADER) {
    return skipped(Skip::Truncated);
  }
  const std::uint8_t* ip = packet.data();
  if ((ip[0] >> 4) != 6) {
    return skipped(Skip::LinkLayer);
  }
  const std::size_t payload_length = read16(ip + 4);
  if (payload_length == 0) {  // a jumbogram, which no sACN datagram needs
    return skipped(Skip::BadHeader);
  }
  // Checked before subspan, whose range must lie within the packet. The span ends at the payload
  // length, so link-layer padding stays out.
  if (IPV6_HEADER + payload_length > packet.size()) {
    return skipped(Skip::Truncated);
  }
  std::span<const std::uint8_t> rest = packet.subspan(IPV6_HEADER, payload_length);
  std::uint8_t next = ip[6];
  // Each turn takes one extension header: its first byte names the header after it, and `rest`
  // moves past it. The loop ends at a type it does not step over, with `rest` starting at that
  // header.
  for (int extensions = 0;; ++extensions) {
    if (next != IPV6_HOP_BY_HOP && next != IPV6_ROUTING && next != IPV6_FRAGMENT &&
        next != IPV6_DESTINATION_OPTIONS) {
      break;
    }
    // Eight bytes are the smallest extension header, and the fragment fields and the length byte
    // both lie within them.
    if (extensions == MAX_IPV6_EXTENSIONS || rest.size() < 8) {
      return skipped(Skip::BadHeader);
    }
    std::size_t length = 8;
    if (next == IPV6_FRAGMENT) {
      // The mask leaves out the two reserved bits, 0x0006. A fragment header around a whole
      // datagram reads 0 here and goes on with its fixed length of 8.
      if ((read16(rest.data() + 2) & 0xfff9) != 0) {  // an offset, or more fragments
        return skipped(Skip::Fragment);
      }
    } else {
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
      length = (std::size_t{rest[1]} + 1) * 8;
      if (length > rest.size()) {
        return skipped(Skip::BadHeader);
      }
    }
    next = rest[0];
    rest = rest.subspan(length);
  }
  if (next != PROTOCOL_UDP) {
    return skipped(Skip::NotUdp);
  }
  return decode_udp(rest, IpAddress::v6(read128(ip + 8)), IpAddress::v6(read128(ip + 24)),
                    timestamp, port);
}

// Raw IP: the version tells IPv4 from IPv6.
Decoded decode_ip(std::span<const std::uint8_t> packet, double timestamp, std::uint16_t port) {
  // Anything but version 6, an empty packet included, goes to decode_ipv4, whose own checks sort
  // out short and wrong-version packets.
  if (!packet.empty() && (packet[0] >> 4) == 6) {
    return decode_ipv6(packet, timestamp, port);
  }
  return decode_ipv4(packet, timestamp, port);
}

Decoded decode_by_ethertype(std::uint16_t ethertype, std::span<const std::uint8_t> rest,
                            double timestamp, std::uint16_t port) {
  if (ethertype == ETHERTYPE_IPV6) {
    return decode_ipv6(rest, timestamp, port);
  }
  if (ethertype != ETHERTYPE_IPV4) {
    return skipped(Skip::LinkLayer);
  }
  return decode_ipv4(rest, timestamp, port);
}

// Copies the text out of the handle, which owns it, so that the message outlives pcap_close. A
// null handle gives the fallback text.
std::string pcap_message(pcap_t* handle) {
  const char* text = handle ? pcap_geterr(handle) : nullptr;
  return text ? text : "unknown libpcap error";
}

}  // namespace

const char* to_string(Skip skip) {
  switch (skip) {
    case Skip::LinkLayer:
      return "not_ip";
    case Skip::Truncated:
      return "truncated";
    case Skip::Fragment:
      return "fragment";
    case Skip::NotUdp:
      return "not_udp";
    case Skip::OtherPort:
      return "other_port";
    case Skip::BadHeader:
      return "bad_header";
    case Skip::UnknownLinkType:
      return "unknown_link_type";
  }
  return "unknown";
}

std::uint64_t SkipCounts::total() const {
  std::uint64_t sum = 0;
  for (const auto n : by_kind) {
    sum += n;
  }
  return sum;
}

// Must list the same types as decode_frame. One listed only here would have its frames counted as
// LinkLayer; one listed only there would not reach its case through the reader or live capture,
// which ask here first.
bool supported_link_type(int link_type) {
  switch (link_type) {
    case DLT_EN10MB:
    case DLT_RAW:
    case LINKTYPE_RAW:
    case LINKTYPE_NULL:
    case LINKTYPE_LOOP:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_IPV4:
    case DLT_IPV6:
      return true;
    default:
      return false;
  }
}

// Finds the network layer for the link type and passes the rest on with time and port unchanged.
// For a supported type, a frame shorter than its link header gives Truncated instead of a read
// past its end.
Decoded decode_frame(int link_type, std::span<const std::uint8_t> frame, double timestamp,
                     std::uint16_t port) {
  switch (link_type) {
    case DLT_EN10MB: {
      if (frame.size() < ETHERNET_HEADER) {
        return skipped(Skip::Truncated);
      }
      // The type field lies behind two 6-byte addresses. Each tag moves it 4 bytes: with one tag
      // the real type is at 16 and the IP header at 18. A third tag is left as the type and ends
      // as LinkLayer.
      std::size_t offset = 12;
      std::uint16_t ethertype = read16(frame.data() + offset);
      // 802.1Q and 802.1ad tags, at most two.
      for (int tags = 0; tags < 2 && (ethertype == ETHERTYPE_VLAN || ethertype == ETHERTYPE_QINQ);
           ++tags) {
        offset += 4;
        // The check above covers the untagged header only, so each tag needs its own.
        if (frame.size() < offset + 2) {
          return skipped(Skip::Truncated);
        }
        ethertype = read16(frame.data() + offset);
      }
      return decode_by_ethertype(ethertype, frame.subspan(offset + 2), timestamp, port);
    }
    // The protocol is the last field of this 16-byte header, but the first of SLL2's 20 bytes.
    case DLT_LINUX_SLL:
      if (frame.size() < 16) {
        return skipped(Skip::Truncated);
      }
      return decode_by_ethertype(read16(frame.data() + 14), frame.subspan(16), timestamp, port);
    case DLT_LINUX_SLL2:
      if (frame.size() < 20) {
        return skipped(Skip::Truncated);
      }
      return decode_by_ethertype(read16(frame.data()), frame.subspan(20), timestamp, port);
    case DLT_RAW:
    case LINKTYPE_RAW:
      return decode_ip(frame, timestamp, port);
    case DLT_IPV4:
      return decode_ipv4(frame, timestamp, port);
    case DLT_IPV6:
      return decode_ipv6(frame, timestamp, port);
    case LINKTYPE_NULL:
    case LINKTYPE_LOOP: {
      if (frame.size() < LOOPBACK_HEADER) {
        return skipped(Skip::Truncated);
      }
      // NULL carries the family in the byte order of the system that wrote the file, which need
      // not be ours: either order is taken.
      const std::uint32_t family = read32(frame.data());
      // A little-endian writer's 02 00 00 00 is 0x02000000 in `family` and 2 in `swapped`. For
      // LOOP both hold the network-order value, so the other order is not accepted.
      const std::uint32_t swapped = link_type == LINKTYPE_NULL ? little32(frame.data()) : family;
      if (family == FAMILY_INET || swapped == FAMILY_INET) {
        return decode_ipv4(frame.subspan(LOOPBACK_HEADER), timestamp, port);
      }
      if (family_inet6(family) || family_inet6(swapped)) {
        return decode_ipv6(frame.subspan(LOOPBACK_HEADER), timestamp, port);
      }
      return skipped(Skip::LinkLayer);
    }
    default:
      return skipped(Skip::LinkLayer);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Also sets how often a steady source asks `stop`: fill asks before each read of at most this many
// bytes.
constexpr std::size_t READ_BUFFER_BYTES = 1 << 20;
// The largest frame a pcap record may hold (libpcap's own bound), and the largest pcapng block
// we take into memory; a larger one is damage.
constexpr std::uint32_t MAX_FRAME_BYTES = 262144;
constexpr std::uint32_t MAX_BLOCK_BYTES = 4 * 1024 * 1024;
// Interfaces one pcapng section may describe.
constexpr std::size_t MAX_INTERFACES = 4096;

// These are the values seen when writer and host share a byte order. From a writer of the other
// order the first one reads as 0xd4c3b2a1, which is how swapped_ gets set.
constexpr std::uint32_t PCAP_MICRO = 0xa1b2c3d4;
constexpr std::uint32_t PCAP_NANO = 0xa1b23c4d;
constexpr std::uint32_t PCAPNG_SECTION = 0x0a0d0d0a;
constexpr std::uint32_t PCAPNG_BYTE_ORDER = 0x1a2b3c4d;
constexpr std::uint32_t BLOCK_INTERFACE = 1;
constexpr std::uint32_t BLOCK_PACKET_OBSOLETE = 2;
constexpr std::uint32_t BLOCK_SIMPLE_PACKET = 3;
constexpr std::uint32_t BLOCK_ENHANCED_PACKET = 6;
constexpr std::uint16_t OPTION_END = 0;
constexpr std::uint16_t OPTION_TSRESOL = 9;
constexpr std::uint16_t OPTION_TSOFFSET = 14;

std::uint32_t swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// Host order, through memcpy because p may be unaligned. Magic numbers and byte-order marks are
// compared in this form, before the file's order is known.
std::uint32_t native32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// The file's bytes, read in large blocks. A pipe or FIFO is waited on with poll(2) in short
// steps, asking `stop` between them, so that a reader with no writer yet can still be given up.
class CaptureReader::Source {
 public:
  Source(const std::string& path, std::function<bool()> stop) : stop_(std::move(stop)) {
    if (path == "-") {
      // Standard input is not owned: the destructor leaves it open, and its flags stay as they
      // are.
      fd_ = STDIN_FILENO;
    } else {
      // Not blocking, so that a FIFO with no writer yet opens at once; the reads wait in poll.
      fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) {
        throw std::runtime_error(path + ": " + text::error_text(errno));
      }
      owned_ = true;
      // Back to blocking mode once open, so that the non-blocking flag serves the open alone. If
      // the flags can't be read, the descriptor stays non-blocking and fill's EAGAIN case covers
      // it.
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0) {
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
      }
    }
    buffer_.resize(READ_BUFFER_BYTES);
  }
  ~Source() {
    if (owned_) {
      ::close(fd_);
    }
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  enum class Result { Done, End, Stopped };

  // Fills `out` with the next `size` bytes. End: the file ended first (`got` says after how
  // many); Stopped: `stop` said so while waiting. Throws std::system_error on a read error.
  Result read(std::uint8_t* out, std::size_t size, std::size_t* got = nullptr) {
    std::size_t done = 0;
    // Crosses buffer ends as needed: with 3 bytes left in the buffer, a read of 8 takes those,
    // refills and takes 5 more. A size of 0 returns Done without touching the file.
    while (done < size) {
      if (begin_ == end_) {
        const Result filled = fill();
        if (filled != Result::Done) {
          // The partial count lets callers tell an end between records, 0 bytes, from an end
          // inside one.
          if (got) {
            *got = done;
          }
          return filled;
        }
      }
      const std::size_t n = std::min(size - done, end_ - begin_);
      // With a null `out` the bytes are passed over, but still consumed and counted.
      if (out) {
        std::memcpy(out + done, buffer_.data() + begin_, n);
      }
      begin_ += n;
      done += n;
    }
    if (got) {
      *got = done;
    }
    return Result::Done;
  }

  bool stop_requested() const { return stop_ && stop_(); }

 private:
  // Called once the buffer is used up, as it writes from the start again. `stop` is asked before
  // each wait, even for a plain file, so Stopped can come in the middle of a record.
  Result fill() {
    begin_ = end_ = 0;
    for (;;) {
      if (stop_requested()) {
        return Result::Stopped;
      }
      // A FIFO without a writer answers a read with 0 bytes, just like the end of a file, so the
      // read waits until poll reports something.
      pollfd waiting{fd_, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, POLL_STEP_MS);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (ready == 0) {
        continue;
      }
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "read");
      }
      if (n == 0) {
        return Result::End;
      }
      end_ = static_cast<std::size_t>(n);
      return Result::Done;
    }
  }

  std::function<bool()> stop_;
  int fd_ = -1;
  bool owned_ = false;
  std::vector<std::uint8_t> buffer_;
  // The unread bytes are those of buffer_ from begin_ up to, not including, end_; equal values
  // mean an empty buffer.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Tells the format from the first four bytes and reads the file or section header, so that a
// constructed reader is ready for next(). A stop while waiting for the first bytes throws
// CaptureInterrupted, so callers can tell it from a bad file.
CaptureReader::CaptureReader(const std::string& path, std::uint16_t port,
                             std::function<bool()> stop)
    : source_(std::make_unique<Source>(path, std::move(stop))), path_(path), port_(port) {
  std::uint8_t magic[4];
  std::size_t got = 0;
  Source::Result result = Source::Result::Done;
  try {
    result = source_->read(magic, sizeof magic, &got);
  } catch (const std::system_error& e) {
    // The error from Source names the failed call but not the file, so the path is added here.
    throw std::runtime_error(path_ + ": " + e.code().message());
  }
  if (result == Source::Result::Stopped) {
    throw CaptureInterrupted(path_ + ": stopped before the capture began");
  }
  if (result == Source::Result::End) {
    throw std::runtime_error(path_ + (got == 0 ? ": empty file" : ": too short") +
                             ", not a pcap or pcapng capture");
  }
  const std::uint32_t value = native32(magic);
  if (value == PCAPNG_SECTION) {
    format_ = Format::Pcapng;
    std::uint8_t length[4];
    const auto rest = source_->read(length, sizeof length);
    if (rest == Source::Result::Stopped) {
      throw CaptureInterrupted(path_ + ": stopped before the capture began");
    }
    if (rest == Source::Result::End) {
      throw std::runtime_error(path_ + ": too short, not a pcap or pcapng capture");
    }
    // The length is passed on as raw bytes, because its byte order is known only after the mark
    // that follows it.
    read_section_header(length);
    return;
  }
  if (value == PCAP_MICRO || value == PCAP_NANO) {
    swapped_ = false;
  } else if (swap32(value) == PCAP_MICRO || swap32(value) == PCAP_NANO) {
    swapped_ = true;
  } else {
    throw std::runtime_error(path_ + ": not a pcap or pcapng capture");
  }
  // The unit of each record's fraction: 250000 means 0.25 s in a microsecond file and 0.00025 s in
  // a nanosecond one.
  units_per_second_ = (swapped_ ? swap32(value) : value) == PCAP_NANO ? 1000000000ull : 1000000ull;
  read_pcap_header();
}

CaptureReader::~CaptureReader() = default;

// Gives a field in host order. It depends on swapped_, so the magic number or byte-order mark must
// have been handled first.
std::uint32_t CaptureReader::value32(const std::uint8_t* p) const {
  const std::uint32_t v = native32(p);
  return swapped_ ? swap32(v) : v;
}

std::uint16_t CaptureReader::value16(const std::uint8_t* p) const {
  std::uint16_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return swapped_ ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
}

// Throws on every call, and the callers rely on that: code after a failed check would otherwise
// run on with bad lengths. The frame number includes skipped frames.
void CaptureReader::damaged(const std::string& why) const {
  throw std::runtime_error(path_ + ": damaged after frame " + std::to_string(frames_) + ": " + why);
}

void CaptureReader::read_pcap_header() {
  std::uint8_t header[20];  // after the magic number
  const auto result = source_->read(header, sizeof header);
  if (result == Source::Result::Stopped) {
    throw CaptureInterrupted(path_ + ": stopped before the capture began");
  }
  if (result == Source::Result::End) {
    throw std::runtime_error(path_ + ": too short, not a pcap or pcapng capture");
  }
  // The low 16 bits are the link type; the bits above tell about a frame check sequence.
  link_type_ = static_cast<int>(value32(header + 16) & 0xffff);
  // A pcap file has one link type, so an unsupported one is refused at once. Interfaces of a
  // pcapng file may differ, so there take counts the unsupported frames instead.
  if (!supported_link_type(link_type_)) {
    const char* name = pcap_datalink_val_to_name(link_type_);
    throw std::runtime_error(path_ + ": link type " + (name ? name : std::to_string(link_type_)) +
                             " is not supported (Ethernet, Linux cooked, loop-back or raw IP "
                             "only)");
  }
}

// Reads the rest of a section header block whose type and `length` field are read: its
// byte-order mark sets the byte order of the section, whose interfaces start anew.
void CaptureReader::read_section_header(const std::uint8_t* length_field) {
  std::uint8_t order[4];
  if (source_->read(order, sizeof order) != Source::Result::Done) {
    damaged("the section header is cut short");
  }
  const std::uint32_t mark = native32(order);
  if (mark == PCAPNG_BYTE_ORDER) {
    swapped_ = false;
  } else if (swap32(mark) == PCAPNG_BYTE_ORDER) {
    swapped_ = true;
  } else {
    damaged("a section header without its byte-order mark");
  }
  const std::uint32_t length = value32(length_field);
  // 28 is a section header without options: type, length, mark and version take 16 bytes, the
  // section length 8 and the repeated length 4. The lower bound also keeps the unsigned `length -
  // 12` below from wrapping; 12 bytes are already read.
  if (length < 28 || length % 4 != 0 || length > MAX_BLOCK_BYTES) {
    damaged("a section header of length " + std::to_string(length));
  }
  // The rest (version, section length, options) tells nothing we use.
  if (source_->read(nullptr, length - 12) != Source::Result::Done) {
    damaged("the section header is cut short");
  }
  // Interface ids count from 0 in each section, so old entries must not answer for new packets.
  interfaces_.clear();
}

// Gives the next datagram that decodes and passes the port filter, or nothing at the end of the
// file or after a stop.
std::optional<Datagram> CaptureReader::next() {
  // After a stop the position may be inside a record, so reading does not resume.
  if (interrupted_) {
    return std::nullopt;
  }
  try {
    return format_ == Format::Pcap ? next_pcap() : next_pcapng();
  } catch (const std::system_error& e) {
    damaged(e.code().message());
  }
}

std::optional<Datagram> CaptureReader::take(int link_type, std::span<const std::uint8_t> frame,
                                            double timestamp) {
  // Counted before decoding, so that damage messages number the frames as the file holds them.
  ++frames_;
  // Times handed on do not go back: 10.5, 10.2, 10.7 come out as 10.5, 10.5, 10.7 with one step
  // counted. any_time_ lets the first frame set the start whatever latest_ holds.
  if (any_time_ && timestamp < latest_) {
    ++time_steps_back_;
    timestamp = latest_;
  }
  latest_ = timestamp;
  any_time_ = true;
  if (!supported_link_type(link_type)) {
    ++skipped_.by_kind[static_cast<std::size_t>(Skip::UnknownLinkType)];
    return std::nullopt;
  }
  Decoded decoded = decode_frame(link_type, frame, timestamp, port_);
  if (decoded.datagram) {
    return decoded.datagram;
  }
  ++skipped_.by_kind[static_cast<std::size_t>(decoded.skip)];
  return std::nullopt;
}

namespace {
// Whole seconds apart from the fraction, so that a large count keeps its sub-second digits.
double seconds_of(std::uint64_t units, std::uint64_t per_second, std::int64_t offset) {
  // At 1000 units a second, 5250 units with an offset of 10 give 10 + 5 + 0.25 = 15.25. A
  // nanosecond count of 1.7e18 is past 2^53, where a double no longer holds each integer, hence
  // the split before converting.
  const std::uint64_t whole = units / per_second;
  return static_cast<double>(offset) + static_cast<double>(whole) +
         static_cast<double>(units % per_second) / static_cast<double>(per_second);
}
}  // namespace

// Reads a record or block head and tells the quiet ends from damage. False means no more frames:
// either a stop, noted in interrupted_, or a file that ended exactly between records. A partial
// head throws with `cut_short`.
bool CaptureReader::read_head(std::uint8_t* head, std::size_t size, const char* cut_short) {
  std::size_t got = 0;
  const Source::Result result = source_->read(head, size, &got);
  if (result == Source::Result::Stopped) {
    interrupted_ = true;
    return false;
  }
  if (result == Source::Result::End) {
    if (got == 0) {
      return false;
    }
    damaged(cut_short);
  }
  return true;
}

// Reads record after record until one gives a datagram; a frame that take skips does not end the
// loop.
std::optional<Datagram> CaptureReader::next_pcap() {
  for (;;) {
    std::uint8_t header[16];
    if (!read_head(header, sizeof header, "a record header is cut short")) {
      return std::nullopt;
    }
    const std::uint32_t seconds = value32(header);
    const std::uint32_t fraction = value32(header + 4);
    const std::uint32_t captured = value32(header + 8);
    // Checked before the resize, so that a damaged length cannot ask for up to 4 GiB.
    if (captured > MAX_FRAME_BYTES) {
      damaged("a record of " + std::to_string(captured) + " bytes");
    }
    // The buffer is reused, so a view into this frame holds only until the next record is read. A
    // record of 0 bytes passes through and is judged by the decoder.
    block_.resize(captured);
    const Source::Result result = source_->read(block_.data(), captured);
    if (result == Source::Result::Stopped) {
      interrupted_ = true;
      return std::nullopt;
    }
    if (result == Source::Result::End) {
      damaged("a record is cut short");
    }
    const double timestamp = static_cast<double>(seconds) +
                             static_cast<double>(fraction) / static_cast<double>(units_per_second_);
    if (auto datagram = take(link_type_, block_, timestamp)) {
      return datagram;
    }
  }
}

std::optional<Datagram> CaptureReader::next_pcapng() {
  for (;;) {
    std::uint8_t head[8];
    if (!read_head(head, sizeof head, "a block header is cut short")) {
      return std::nullopt;
    }
    // Handled before value32 touches the type and length, since a new section may change the byte
    // order.
    if (native32(head) == PCAPNG_SECTION) {  // the same in either byte order
      read_section_header(head + 4);
      continue;
    }
    const std::uint32_t type = value32(head);
    const std::uint32_t length = value32(head + 4);
    // 12 bytes are the type and the two lengths around an empty body; anything less would wrap
    // body_length.
    if (length < 12 || length % 4 != 0) {
      damaged("a block of length " + std::to_string(length));
    }
    const std::uint32_t body_length = length - 12;
    const bool wanted = type == BLOCK_INTERFACE || type == BLOCK_ENHANCED_PACKET ||
                        type == BLOCK_SIMPLE_PACKET || type == BLOCK_PACKET_OBSOLETE;
    // This comes before the size limit because a skipped block needs no memory of its own.
    if (!wanted) {
      // Statistics, name resolution, custom blocks ...: passed over unread.
      if (source_->read(nullptr, static_cast<std::size_t>(body_length) + 4) !=
          Source::Result::Done) {
        damaged("a block is cut short");
      }
      continue;
    }
    if (length > MAX_BLOCK_BYTES) {
      damaged("a block of " + std::to_string(length) + " bytes");
    }
    block_.resize(static_cast<std::size_t>(body_length) + 4);  // with the trailing length
    const Source::Result result = source_->read(block_.data(), block_.size());
    if (result == Source::Result::Stopped) {
      interrupted_ = true;
      return std::nullopt;
    }
    if (result == Source::Result::End) {
      damaged("a block is cut short");
    }
    // The length is repeated at the block's end. A mismatch means the block boundaries are lost,
    // so reading on would take data for headers.
    if (value32(block_.data() + body_length) != length) {
      damaged("a block's two lengths differ");
    }
    const std::uint8_t* body = block_.data();

    if (type == BLOCK_INTERFACE) {
      if (body_length < 8) {
        damaged("an interface description is cut short");
      }
      if (interfaces_.size() >= MAX_INTERFACES) {
        damaged("more than " + std::to_string(MAX_INTERFACES) + " interfaces in one section");
      }
      Interface interface;
      interface.link_type = value16(body);
      // Options: code, length, value padded to four bytes.
      for (std::size_t at = 8; at + 4 <= body_length;) {
        const std::uint16_t code = value16(body + at);
        const std::uint16_t size = value16(body + at + 2);
        at += 4;
        // An option that runs past the body ends the list without an error, and the options before
        // it stand.
        if (code == OPTION_END || at + size > body_length) {
          break;
        }
        if (code == OPTION_TSRESOL && size >= 1) {
          // The high bit picks the base: 6 gives 10^6, 0x8a gives 2^10 = 1024. The limits keep the
          // result within 64 bits, where 10^19 and 2^63 still fit. Exponent 0 gives 1, so
          // seconds_of gets no zero divisor from here.
          const std::uint8_t resolution = body[at];
          const unsigned exponent = resolution & 0x7f;
          if ((resolution & 0x80) != 0 ? exponent > 63 : exponent > 19) {
            damaged("an interface's time resolution is out of range");
          }
          std::uint64_t per_second = 1;
          for (unsigned i = 0; i < exponent; ++i) {
            per_second *= (resolution & 0x80) != 0 ? 2 : 10;
          }
          interface.units_per_second = per_second;
        } else if (code == OPTION_TSOFFSET && size >= 8) {
          std::uint64_t offset = 0;
          std::memcpy(&offset, body + at, sizeof offset);
          if (swapped_) {
            // Reversing eight bytes takes both steps: each half is swapped and the halves change
            // places.
            offset = (std::uint64_t{swap32(static_cast<std::uint32_t>(offset))} << 32) |
                     swap32(static_cast<std::uint32_t>(offset >> 32));
          }
          interface.offset_seconds = static_cast<std::int64_t>(offset);
        }
        // Moves past the value and its padding: a size of 1 steps 4 bytes, a size of 8 steps 8.
        at += (static_cast<std::size_t>(size) + 3) & ~std::size_t{3};
      }
      // link_type_ keeps the file's first interface, across later sections too. Frames are decoded
      // by the type of their own interface.
      if (!any_interface_) {
        link_type_ = interface.link_type;
        any_interface_ = true;
      }
      interfaces_.push_back(interface);
      continue;
    }

    std::uint32_t interface_id = 0;
    std::uint64_t units = 0;
    std::uint32_t captured = 0;
    std::size_t data_at = 0;
    bool has_time = true;
    if (type == BLOCK_ENHANCED_PACKET || type == BLOCK_PACKET_OBSOLETE) {
      if (body_length < 20) {
        damaged("a packet block is cut short");
      }
      // The obsolete block has a 16-bit id; from the fifth byte on both kinds are read alike.
      interface_id = type == BLOCK_ENHANCED_PACKET ? value32(body) : std::uint32_t{value16(body)};
      // The high half comes first: 1 and 5 give 4294967301 units.
      units = (std::uint64_t{value32(body + 4)} << 32) | value32(body + 8);
      captured = value32(body + 12);
      data_at = 20;
    } else {  // simple packet block: interface 0, no time, as much as the block holds
      if (body_length < 4) {
        damaged("a packet block is cut short");
      }
      // The field holds the original length, which may differ from what the block holds: with 64
      // bytes of room, 61 gives 61 and leaves the padding out, while 1500 gives 64.
      captured = std::min<std::uint32_t>(value32(body), body_length - 4);
      data_at = 4;
      has_time = false;
    }
    if (data_at + captured > body_length) {
      damaged("a packet block holds less than it says");
    }
    // Also catches a packet that comes before any description, including a simple block with its
    // fixed id 0.
    if (interface_id >= interfaces_.size()) {
      damaged("a packet of interface " + std::to_string(interface_id) +
              ", which was never described");
    }
    const Interface& interface = interfaces_[interface_id];
    // A simple packet takes the time of the frame before it, so take does not count it as a step
    // back.
    const double timestamp =
        has_time ? seconds_of(units, interface.units_per_second, interface.offset_seconds)
                 : latest_;
    const std::span<const std::uint8_t> frame(body + data_at, captured);
    if (auto datagram = take(interface.link_type, frame, timestamp)) {
      return datagram;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Adds 16-bit words and folds the carries back in: 0xffff + 0x0002 = 0x10001 becomes 0x0002. An
// odd last byte counts as a high half, 0xab as 0xab00. `sum` brings in a pseudo-header, and the
// callers invert the result.
std::uint16_t ones_complement_sum(const std::uint8_t* data, std::size_t size, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    sum += read16(data + i);
  }
  if (size % 2 != 0) {
    sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

// A datagram goes out over IPv6 when either of its addresses is IPv6.
bool written_as_v6(const DatagramInfo& info) {
  return info.source_ip.is_v6() || info.destination_ip.is_v6();
}

// The 16 bytes of an address in an IPv6 header: an IPv4 one as ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> v6_bytes(const IpAddress& address) {
  std::array<std::uint8_t, 16> bytes = address.bytes();
  // Needs bytes() to hold an IPv4 address in the last four bytes with zeros before it; the two
  // 0xff bytes then complete the mapped form.
  if (!address.is_v6()) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
  }
  return bytes;
}

// The frame of an IPv6 datagram: Ethernet, the IPv6 header, UDP with its checksum (which IPv6
// requires).
std::vector<std::uint8_t> build_ipv6_frame(std::span<const std::uint8_t> payload,
                                           const DatagramInfo& info,
                                           std::uint16_t destination_port) {
  const std::size_t udp_length = UDP_HEADER + payload.size();
  // The vector starts as zeros, so fields not set below are 0, and so is the checksum field while
  // the sum runs over it.
  std::vector<std::uint8_t> frame(ETHERNET_HEADER + IPV6_HEADER + udp_length);
  const std::array<std::uint8_t, 16> source = v6_bytes(info.source_ip);
  const std::array<std::uint8_t, 16> destination = v6_bytes(info.destination_ip);
  std::uint8_t* eth = frame.data();
  if (destination[0] == 0xff) {  // multicast: 33:33 and the group's last four bytes
    eth[0] = 0x33;
    eth[1] = 0x33;
  } else {  // unicast: a locally administered address made of the destination address
    eth[0] = 0x02;
    eth[1] = 0x00;
  }
  std::memcpy(eth + 2, destination.data() + 12, 4);
  eth[6] = 0x02;  // the sender: locally administered, made of its address
  eth[7] = 0x00;
  std::memcpy(eth + 8, source.data() + 12, 4);
  put16(eth + 12, ETHERTYPE_IPV6);

  std::uint8_t* ip = eth + ETHERNET_HEADER;
  ip[0] = 0x60;  // version 6, traffic class and flow label 0
  // No extension headers are written, so the payload length is the UDP length.
  put16(ip + 4, static_cast<std::uint32_t>(udp_length));
  ip[6] = PROTOCOL_UDP;
  ip[7] = 64;  // hop limit
  std::memcpy(ip + 8, source.data(), 16);
  std::memcpy(ip + 24, destination.data(), 16);

  std::uint8_t* udp = ip + IPV6_HEADER;
  put16(udp, info.source_port);
  put16(udp + 2, destination_port);
  put16(udp + 4, static_cast<std::uint32_t>(udp_length));
  if (!payload.empty()) {
    std::memcpy(udp + UDP_HEADER, payload.data(), payload.size());
  }
  // Pseudo-header: both addresses, the UDP length, the next header.
  std::uint32_t pseudo = ones_complement_sum(ip + 8, 32, 0);
  pseudo += static_cast<std::uint32_t>(udp_length >> 16) +
            static_cast<std::uint32_t>(udp_length & 0xffff) + PROTOCOL_UDP;
  const auto checksum = static_cast<std::uint16_t>(~ones_complement_sum(udp, udp_length, pseudo));
  // A result of 0 goes out as 0xffff, its equal in ones' complement, since 0 in this field means
  // that there is no checksum.
  put16(udp + 6, checksum == 0 ? 0xffff : checksum);
  return frame;
}

}  // namespace

// Must choose the IP header as build_ethernet_frame does, or sizes planned with it would be off. A
// 638-byte payload makes 14 + 20 + 8 + 638 = 680 bytes over IPv4 and 700 over IPv6.
std::size_t ethernet_frame_size(const DatagramInfo& info, std::size_t payload_size) {
  return ETHERNET_HEADER + (written_as_v6(info) ? IPV6_HEADER : IPV4_HEADER) + UDP_HEADER +
         payload_size;
}

std::vector<std::uint8_t> build_ethernet_frame(std::span<const std::uint8_t> payload,
                                               const DatagramInfo& info,
                                               std::uint16_t destination_port) {
  if (written_as_v6(info)) {
    return build_ipv6_frame(payload, info, destination_port);
  }
  const std::size_t udp_length = UDP_HEADER + payload.size();
  const std::size_t ip_length = IPV4_HEADER + udp_length;
  std::vector<std::uint8_t> frame(ETHERNET_HEADER + ip_length);
  std::uint8_t* eth = frame.data();
  const std::uint32_t destination = info.destination_ip.v4_host_order();
  const std::uint32_t source = info.source_ip.v4_host_order();
  if ((destination >> 28) == 0xe) {  // multicast: 01:00:5e and the group's low 23 bits
    eth[0] = 0x01;
    eth[1] = 0x00;
    eth[2] = 0x5e;
    eth[3] = static_cast<std::uint8_t>((destination >> 16) & 0x7f);
    eth[4] = static_cast<std::uint8_t>(destination >> 8);
    eth[5] = static_cast<std::uint8_t>(destination);
  } else {  // unicast: a locally administered address made of the destination address
    eth[0] = 0x02;
    eth[1] = 0x00;
    put32(eth + 2, destination);
  }
  eth[6] = 0x02;  // the sender: locally administered, made of its address
  eth[7] = 0x00;
  put32(eth + 8, source);
  put16(eth + 12, ETHERTYPE_IPV4);

  std::uint8_t* ip = eth + ETHERNET_HEADER;
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  ip[0] = 0x45;
  put16(ip + 2, static_cast<std::uint32_t>(ip_length));
  put16(ip + 6, 0x4000);  // don't fragment
  ip[8] = 64;
  ip[9] = 17;
  put32(ip + 12, source);
  put32(ip + 16, destination);
  // Comes last, because the sum covers the other header fields and needs its own field still 0.
  put16(ip + 10, static_cast<std::uint16_t>(~ones_complement_sum(ip, IPV4_HEADER, 0)));

  std::uint8_t* udp = ip + IPV4_HEADER;
  put16(udp, info.source_port);
  put16(udp + 2, destination_port);
  put16(udp + 4, static_cast<std::uint32_t>(udp_length));
  if (!payload.empty()) {
    std::memcpy(udp + UDP_HEADER, payload.data(), payload.size());
  }
  // Pseudo-header: addresses, protocol, UDP length.
  std::uint32_t pseudo = (source >> 16) + (source & 0xffff) + (destination >> 16) +
                         (destination & 0xffff) + 17 + static_cast<std::uint32_t>(udp_length);
  std::uint16_t checksum =
      static_cast<std::uint16_t>(~ones_complement_sum(udp, udp_length, pseudo));
  put16(udp + 6, checksum == 0 ? 0xffff : checksum);
  return frame;
}

// Owns the writer's libpcap objects. `dead` serves each file in turn, while `dumper` lives as long
// as one file; a null dumper means that nothing is being recorded.
struct CaptureWriter::Handle {
  pcap_t* dead = nullptr;
  pcap_dumper_t* dumper = nullptr;
  // Clearing the pointer makes a second call do nothing, so fail, rotate, close and the destructor
  // can all use it.
  void close_dumper() {
    if (dumper) {
      pcap_dump_close(dumper);
      dumper = nullptr;
    }
  }
  ~Handle() {
    close_dumper();
    if (dead) {
      pcap_close(dead);
    }
  }
};

namespace {
// file_bytes_ is summed from these sizes and the frames rather than asked of the file system,
// where bytes still in the stream's buffer would be missing.
constexpr std::uint64_t FILE_HEADER_BYTES = 24;
constexpr std::uint64_t RECORD_HEADER_BYTES = 16;
}  // namespace

CaptureWriter::CaptureWriter(std::string path, Options options)
    : path_(std::move(path)), options_(options), handle_(std::make_unique<Handle>()) {
  // A handle without a device: it gives pcap_dump_open the link type, snapshot length and time
  // precision for the file header.
  handle_->dead =
      pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_MICRO);
  if (!handle_->dead) {
    throw std::runtime_error("cannot set up a capture writer");
  }
  // If this throws, ~CaptureWriter does not run, but handle_ is already built and releases the
  // dead handle.
  open();
}

CaptureWriter::~CaptureWriter() {
  try {
    close();
  } catch (...) {  // a destructor reports nothing; close() tells callers who ask
  }
}

void CaptureWriter::open() {
  handle_->dumper = pcap_dump_open(handle_->dead, path_.c_str());
  if (!handle_->dumper) {
    fail(path_ + ": " + pcap_message(handle_->dead));
  }
  // pcap_dump_open starts the file anew and writes its header, so the count begins at that size
  // after each rotation too.
  file_bytes_ = FILE_HEADER_BYTES;
}

// Ends recording for good: later writes throw, while flush and close do nothing. Callers build
// `what` before the call, so errno is read before closing the file can change it.
void CaptureWriter::fail(const std::string& what) {
  failed_ = true;
  handle_->close_dumper();
  throw std::runtime_error(what);
}

void CaptureWriter::rotate() {
  // Closed before the files shift, so that buffered records land in the old file and not after
  // open has begun a new one.
  handle_->close_dumper();
  if (!shift_numbered_files(path_, options_.keep)) {
    fail(path_ + ": cannot rotate: " + text::error_text(errno));
  }
  ++rotations_;
  open();
}

void CaptureWriter::write(std::span<const std::uint8_t> payload, const DatagramInfo& info,
                          std::uint16_t destination_port) {
  // Asked here as well as in write_frame, so that no frame is built once recording has ended.
  if (failed_ || !handle_->dumper) {
    throw std::runtime_error(path_ + ": recording has stopped");
  }
  frame_ = build_ethernet_frame(payload, info, destination_port);
  write_frame(frame_, info.receive_time);
}

void CaptureWriter::write_frame(std::span<const std::uint8_t> frame, double time) {
  if (failed_ || !handle_->dumper) {
    throw std::runtime_error(path_ + ": recording has stopped");
  }
  const std::uint64_t record = RECORD_HEADER_BYTES + frame.size();
  // A limit of 0 means none. With a limit of 1000 and records of 696 bytes, the first brings the
  // file to 720 and the second, at 1416, rotates first. A file without records takes one of any
  // size, as rotating would not make room.
  if (options_.limit_bytes != 0 && file_bytes_ > FILE_HEADER_BYTES &&
      file_bytes_ + record > options_.limit_bytes) {
    rotate();
  }
  pcap_pkthdr header{};
  // The same rounding as in recorded_time, which is what makes its answer match the file.
  const auto [seconds, micros] = split_microseconds(time);
  header.ts.tv_sec = static_cast<time_t>(seconds);
  header.ts.tv_usec = static_cast<suseconds_t>(micros);
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = header.caplen;
  pcap_dump(reinterpret_cast<u_char*>(handle_->dumper), &header, frame.data());
  // pcap_dump returns nothing, so the stream's error flag is asked. The stream is buffered, so a
  // full disk may show only at a later write or flush.
  if (std::ferror(pcap_dump_file(handle_->dumper))) {
    fail(path_ + ": write failed: " + text::error_text(errno));
  }
  file_bytes_ += record;
  ++written_;
}

void CaptureWriter::flush() {
  if (failed_ || !handle_->dumper) {
    return;
  }
  if (pcap_dump_flush(handle_->dumper) != 0) {
    fail(path_ + ": write failed: " + text::error_text(errno));
  }
}

void CaptureWriter::close() {
  if (failed_ || !handle_->dumper) {
    return;
  }
  // Flushed first because pcap_dump_close reports no error. If the flush fails, fail has already
  // closed the file when the exception leaves here.
  flush();
  handle_->close_dumper();
}

// ---------------------------------------------------------------------------------------------
// Live capture

struct LiveCapture::Handle {
  pcap_t* pcap = nullptr;
  ~Handle() {
    if (pcap) {
      pcap_close(pcap);
    }
  }
};

LiveCapture::LiveCapture(const std::string& interface_name, std::uint16_t port)
    : handle_(std::make_unique<Handle>()), port_(port) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_create(interface_name.c_str(), error);
  if (!pcap) {
    throw std::runtime_error(std::string("passive capture on ") + interface_name + ": " + error);
  }
  // Owned from here on, so that the throws below still close it through handle_.
  handle_->pcap = pcap;
  // libpcap takes these settings only between pcap_create and pcap_activate.
  pcap_set_snaplen(pcap, 65535);
  pcap_set_promisc(pcap, 0);
  // Packets are handed over on arrival instead of when a buffer fills, so the wait in poll ends
  // promptly.
  pcap_set_immediate_mode(pcap, 1);
  pcap_set_buffer_size(pcap, 8 * 1024 * 1024);
  const int activated = pcap_activate(pcap);
  // Positive results are warnings, and the capture goes on with them.
  if (activated < 0) {
    std::string why = pcap_message(pcap);
    if (activated == PCAP_ERROR_PERM_DENIED) {
      why += " (needs root or CAP_NET_RAW)";
    }
    throw std::runtime_error("passive capture on " + interface_name + ": " + why);
  }
  link_type_ = pcap_datalink(pcap);
  if (!supported_link_type(link_type_)) {
    throw std::runtime_error("passive capture on " + interface_name + ": unsupported link type");
  }
  // Zeroed, so that pcap_freecode finds nothing to free when the compile fails.
  bpf_program program{};
  const std::string filter =
      "udp port " + std::to_string(port) + " or udp port " + std::to_string(e131::LLRP_PORT);
  // Comes after activation, since the filter code depends on the link type.
  if (pcap_compile(pcap, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(pcap, &program) != 0) {
    const std::string why = pcap_message(pcap);
    pcap_freecode(&program);
    throw std::runtime_error("passive capture on " + interface_name + ": " + why);
  }
  pcap_freecode(&program);
  // Makes pcap_dispatch return when no packet is waiting, which leaves all waiting to the timeout
  // in poll.
  if (pcap_setnonblock(pcap, 1, error) != 0) {
    throw std::runtime_error("passive capture on " + interface_name + ": " + error);
  }
}

LiveCapture::~LiveCapture() = default;

namespace {
// Carries poll's state through libpcap's single user pointer. It lives on poll's stack and points
// at its arguments, so it is good only while pcap_dispatch runs.
struct DispatchContext {
  int link_type;
  std::uint16_t port;
  SkipCounts* skipped;
  const std::function<void(const Datagram&)>* on_datagram;
};

// Called for each frame inside pcap_dispatch, on the thread that called poll. The bytes belong to
// libpcap and last until this returns, so a receiver that keeps data must copy it.
void on_frame(u_char* user, const pcap_pkthdr* header, const u_char* data) {
  auto* context = reinterpret_cast<DispatchContext*>(user);
  const double timestamp =
      static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) * 1e-6;
  const Decoded decoded =
      decode_frame(context->link_type, std::span<const std::uint8_t>(data, header->caplen),
                   timestamp, context->port);
  if (decoded.datagram) {
    (*context->on_datagram)(*decoded.datagram);
  } else {
    ++context->skipped->by_kind[static_cast<std::size_t>(decoded.skip)];
  }
}
}  // namespace

// Waits up to timeout_ms for a first frame, then takes what is ready without waiting again. The
// result counts frames, skipped ones included, and is 0 after a timeout or a signal.
int LiveCapture::poll(int timeout_ms, const std::function<void(const Datagram&)>& on_datagram) {
  // A handle without such a descriptor goes straight to the non-blocking dispatch, with no wait.
  const int fd = pcap_get_selectable_fd(handle_->pcap);
  if (fd >= 0) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "passive capture");
    }
    if (ready <= 0) {
      return 0;
    }
  }
  DispatchContext context{link_type_, port_, &skipped_, &on_datagram};
  // A count of -1 takes the packets of one buffer, however many there are.
  const int frames =
      pcap_dispatch(handle_->pcap, -1, on_frame, reinterpret_cast<u_char*>(&context));
  if (frames == PCAP_ERROR) {
    throw std::runtime_error("passive capture: " + pcap_message(handle_->pcap));
  }
  // A break_loop before any frame was handled makes dispatch return PCAP_ERROR_BREAK, which is
  // reported as 0 frames and not as an error.
  return frames < 0 ? 0 : frames;
}

// Sets a flag in libpcap that pcap_dispatch looks at between packets, so a frame already in
// on_frame is finished first.
void LiveCapture::break_loop() {
  pcap_breakloop(handle_->pcap);
}

// Packets the kernel dropped for want of buffer room. A 0 can also mean that libpcap gave no
// statistics.
std::uint64_t LiveCapture::kernel_drops() const {
  pcap_stat stats{};
  if (pcap_stats(handle_->pcap, &stats) != 0) {
    return 0;
  }
  return stats.ps_drop;
}

}  // namespace tessara::capture
