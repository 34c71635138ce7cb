#include "net/capture_file.h"

#include <pcap/pcap.h>
#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tessara::capture {

namespace {

std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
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
constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr std::uint16_t ETHERTYPE_QINQ = 0x88a8;
constexpr std::size_t ETHERNET_HEADER = 14;
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t UDP_HEADER = 8;

Decoded skipped(Skip why) {
  return Decoded{std::nullopt, why};
}

Decoded decode_ipv4(std::span<const std::uint8_t> packet, double timestamp, std::uint16_t port) {
  if (packet.size() < IPV4_HEADER) {
    return skipped(Skip::Truncated);
  }
  const std::uint8_t* ip = packet.data();
  if ((ip[0] >> 4) != 4) {
    return skipped(Skip::LinkLayer);
  }
  const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  const std::size_t total = read16(ip + 2);
  if (header < IPV4_HEADER || total < header) {
    return skipped(Skip::BadHeader);
  }
  if (total > packet.size()) {
    return skipped(Skip::Truncated);
  }
  const std::uint16_t fragment = read16(ip + 6);
  if ((fragment & 0x3fff) != 0) {  // more fragments, or an offset
    return skipped(Skip::Fragment);
  }
  if (ip[9] != 17) {
    return skipped(Skip::NotUdp);
  }
  const std::uint8_t* udp = ip + header;
  const std::size_t udp_room = total - header;
  if (udp_room < UDP_HEADER) {
    return skipped(Skip::BadHeader);
  }
  const std::uint16_t source_port = read16(udp);
  const std::uint16_t destination_port = read16(udp + 2);
  const std::size_t udp_length = read16(udp + 4);
  if (udp_length < UDP_HEADER || udp_length > udp_room) {
    return skipped(Skip::BadHeader);
  }
  if (port != 0 && source_port != port && destination_port != port) {
    return skipped(Skip::OtherPort);
  }
  Datagram datagram;
  datagram.info.receive_time = timestamp;
  datagram.info.source_ip = read32(ip + 12);
  datagram.info.source_port = source_port;
  datagram.info.destination_ip = read32(ip + 16);
  datagram.destination_port = destination_port;
  datagram.payload = std::span<const std::uint8_t>(udp + UDP_HEADER, udp_length - UDP_HEADER);
  return Decoded{datagram, Skip::LinkLayer};
}

Decoded decode_by_ethertype(std::uint16_t ethertype, std::span<const std::uint8_t> rest,
                            double timestamp, std::uint16_t port) {
  if (ethertype != ETHERTYPE_IPV4) {
    return skipped(Skip::LinkLayer);
  }
  return decode_ipv4(rest, timestamp, port);
}

std::string pcap_message(pcap_t* handle) {
  const char* text = handle ? pcap_geterr(handle) : nullptr;
  return text ? text : "unknown libpcap error";
}

}  // namespace

const char* to_string(Skip skip) {
  switch (skip) {
    case Skip::LinkLayer:
      return "not_ipv4";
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

bool supported_link_type(int link_type) {
  switch (link_type) {
    case DLT_EN10MB:
    case DLT_RAW:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_IPV4:
      return true;
    default:
      return false;
  }
}

Decoded decode_frame(int link_type, std::span<const std::uint8_t> frame, double timestamp,
                     std::uint16_t port) {
  switch (link_type) {
    case DLT_EN10MB: {
      if (frame.size() < ETHERNET_HEADER) {
        return skipped(Skip::Truncated);
      }
      std::size_t offset = 12;
      std::uint16_t ethertype = read16(frame.data() + offset);
      // 802.1Q and 802.1ad tags, at most two.
      for (int tags = 0; tags < 2 && (ethertype == ETHERTYPE_VLAN || ethertype == ETHERTYPE_QINQ);
           ++tags) {
        offset += 4;
        if (frame.size() < offset + 2) {
          return skipped(Skip::Truncated);
        }
        ethertype = read16(frame.data() + offset);
      }
      return decode_by_ethertype(ethertype, frame.subspan(offset + 2), timestamp, port);
    }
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
    case DLT_IPV4:
      return decode_ipv4(frame, timestamp, port);
    default:
      return skipped(Skip::LinkLayer);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {
constexpr std::size_t READ_BUFFER_BYTES = 1 << 20;
}  // namespace

struct CaptureReader::Handle {
  pcap_t* pcap = nullptr;
  std::unique_ptr<char[]> buffer;  // the file's; outlives it
  ~Handle() {
    if (pcap) {
      pcap_close(pcap);
    }
  }
};

CaptureReader::CaptureReader(const std::string& path, std::uint16_t port)
    : handle_(std::make_unique<Handle>()), path_(path), port_(port) {
  char error[PCAP_ERRBUF_SIZE] = {};
  // A file of our own with a large buffer: the library's default one costs a system call every
  // few frames. Standard input, or a file that does not open here, goes the library's way (and
  // gets its error text).
  if (path != "-") {
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      handle_->buffer = std::make_unique<char[]>(READ_BUFFER_BYTES);
      std::setvbuf(file, handle_->buffer.get(), _IOFBF, READ_BUFFER_BYTES);
      handle_->pcap =
          pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, error);
      if (!handle_->pcap) {
        std::fclose(file);
      }
    }
  }
  if (!handle_->pcap && error[0] == '\0') {
    handle_->pcap =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  }
  if (!handle_->pcap) {
    throw std::runtime_error(path + ": " + error);
  }
  link_type_ = pcap_datalink(handle_->pcap);
  if (!supported_link_type(link_type_)) {
    const char* name = pcap_datalink_val_to_name(link_type_);
    throw std::runtime_error(path + ": link type " + (name ? name : std::to_string(link_type_)) +
                             " is not supported (Ethernet, Linux cooked or raw IP only)");
  }
}

CaptureReader::~CaptureReader() = default;

std::optional<Datagram> CaptureReader::next() {
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int result = pcap_next_ex(handle_->pcap, &header, &data);
    if (result == PCAP_ERROR_BREAK) {
      return std::nullopt;  // end of file
    }
    if (result != 1) {
      throw std::runtime_error(path_ + ": damaged after frame " + std::to_string(frames_) + ": " +
                               pcap_message(handle_->pcap));
    }
    ++frames_;
    const double timestamp =
        static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) * 1e-9;
    std::span<const std::uint8_t> frame(data, header->caplen);
    Decoded decoded = decode_frame(link_type_, frame, timestamp, port_);
    if (decoded.datagram) {
      return decoded.datagram;
    }
    ++skipped_.by_kind[static_cast<std::size_t>(decoded.skip)];
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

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

}  // namespace

std::vector<std::uint8_t> build_ethernet_frame(std::span<const std::uint8_t> payload,
                                               const DatagramInfo& info,
                                               std::uint16_t destination_port) {
  const std::size_t udp_length = UDP_HEADER + payload.size();
  const std::size_t ip_length = IPV4_HEADER + udp_length;
  std::vector<std::uint8_t> frame(ETHERNET_HEADER + ip_length);
  std::uint8_t* eth = frame.data();
  const std::uint32_t destination = info.destination_ip;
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
  put32(eth + 8, info.source_ip);
  put16(eth + 12, ETHERTYPE_IPV4);

  std::uint8_t* ip = eth + ETHERNET_HEADER;
  ip[0] = 0x45;
  put16(ip + 2, static_cast<std::uint32_t>(ip_length));
  put16(ip + 6, 0x4000);  // don't fragment
  ip[8] = 64;
  ip[9] = 17;
  put32(ip + 12, info.source_ip);
  put32(ip + 16, destination);
  put16(ip + 10, static_cast<std::uint16_t>(~ones_complement_sum(ip, IPV4_HEADER, 0)));

  std::uint8_t* udp = ip + IPV4_HEADER;
  put16(udp, info.source_port);
  put16(udp + 2, destination_port);
  put16(udp + 4, static_cast<std::uint32_t>(udp_length));
  if (!payload.empty()) {
    std::memcpy(udp + UDP_HEADER, payload.data(), payload.size());
  }
  // Pseudo-header: addresses, protocol, UDP length.
  std::uint32_t pseudo = (info.source_ip >> 16) + (info.source_ip & 0xffff) + (destination >> 16) +
                         (destination & 0xffff) + 17 + static_cast<std::uint32_t>(udp_length);
  std::uint16_t checksum =
      static_cast<std::uint16_t>(~ones_complement_sum(udp, udp_length, pseudo));
  put16(udp + 6, checksum == 0 ? 0xffff : checksum);
  return frame;
}

struct CaptureWriter::Handle {
  pcap_t* dead = nullptr;
  pcap_dumper_t* dumper = nullptr;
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
constexpr std::uint64_t FILE_HEADER_BYTES = 24;
constexpr std::uint64_t RECORD_HEADER_BYTES = 16;
}  // namespace

CaptureWriter::CaptureWriter(std::string path, Options options)
    : path_(std::move(path)), options_(options), handle_(std::make_unique<Handle>()) {
  handle_->dead =
      pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_MICRO);
  if (!handle_->dead) {
    throw std::runtime_error("cannot set up a capture writer");
  }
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
  file_bytes_ = FILE_HEADER_BYTES;
}

void CaptureWriter::fail(const std::string& what) {
  failed_ = true;
  handle_->close_dumper();
  throw std::runtime_error(what);
}

void CaptureWriter::rotate() {
  handle_->close_dumper();
  const auto numbered = [this](int n) { return path_ + "." + std::to_string(n); };
  std::remove(numbered(options_.keep).c_str());
  for (int n = options_.keep - 1; n >= 1; --n) {
    std::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  }
  if (options_.keep < 1) {
    std::remove(path_.c_str());
  } else if (std::rename(path_.c_str(), numbered(1).c_str()) != 0) {
    fail(path_ + ": cannot rotate: " + std::strerror(errno));
  }
  ++rotations_;
  open();
}

void CaptureWriter::write(std::span<const std::uint8_t> payload, const DatagramInfo& info,
                          std::uint16_t destination_port) {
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
  if (options_.limit_bytes != 0 && file_bytes_ > FILE_HEADER_BYTES &&
      file_bytes_ + record > options_.limit_bytes) {
    rotate();
  }
  pcap_pkthdr header{};
  const double seconds = time < 0 ? 0.0 : time;
  header.ts.tv_sec = static_cast<time_t>(seconds);
  header.ts.tv_usec = static_cast<suseconds_t>(
      std::llround((seconds - static_cast<double>(header.ts.tv_sec)) * 1e6));
  if (header.ts.tv_usec >= 1000000) {
    header.ts.tv_usec = 999999;
  }
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = header.caplen;
  pcap_dump(reinterpret_cast<u_char*>(handle_->dumper), &header, frame.data());
  if (std::ferror(pcap_dump_file(handle_->dumper))) {
    fail(path_ + ": write failed: " + std::strerror(errno));
  }
  file_bytes_ += record;
  ++written_;
}

void CaptureWriter::flush() {
  if (failed_ || !handle_->dumper) {
    return;
  }
  if (pcap_dump_flush(handle_->dumper) != 0) {
    fail(path_ + ": write failed: " + std::strerror(errno));
  }
}

void CaptureWriter::close() {
  if (failed_ || !handle_->dumper) {
    return;
  }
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
  handle_->pcap = pcap;
  pcap_set_snaplen(pcap, 65535);
  pcap_set_promisc(pcap, 0);
  pcap_set_immediate_mode(pcap, 1);
  pcap_set_buffer_size(pcap, 8 * 1024 * 1024);
  const int activated = pcap_activate(pcap);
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
  bpf_program program{};
  const std::string filter = "udp port " + std::to_string(port);
  if (pcap_compile(pcap, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(pcap, &program) != 0) {
    const std::string why = pcap_message(pcap);
    pcap_freecode(&program);
    throw std::runtime_error("passive capture on " + interface_name + ": " + why);
  }
  pcap_freecode(&program);
  if (pcap_setnonblock(pcap, 1, error) != 0) {
    throw std::runtime_error("passive capture on " + interface_name + ": " + error);
  }
}

LiveCapture::~LiveCapture() = default;

namespace {
struct DispatchContext {
  int link_type;
  std::uint16_t port;
  SkipCounts* skipped;
  const std::function<void(const Datagram&)>* on_datagram;
};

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

int LiveCapture::poll(int timeout_ms, const std::function<void(const Datagram&)>& on_datagram) {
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
  const int frames =
      pcap_dispatch(handle_->pcap, -1, on_frame, reinterpret_cast<u_char*>(&context));
  if (frames == PCAP_ERROR) {
    throw std::runtime_error("passive capture: " + pcap_message(handle_->pcap));
  }
  return frames < 0 ? 0 : frames;
}

void LiveCapture::break_loop() {
  pcap_breakloop(handle_->pcap);
}

std::uint64_t LiveCapture::kernel_drops() const {
  pcap_stat stats{};
  if (pcap_stats(handle_->pcap, &stats) != 0) {
    return 0;
  }
  return stats.ps_drop;
}

}  // namespace tessara::capture
