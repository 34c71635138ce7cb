#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/datagram_listener.h"

// Capture files: sACN datagrams read from pcap/pcapng files (and from a live capture), and
// written to pcap files that Wireshark opens, with the Ethernet, IPv4 and UDP headers rebuilt
// from what the socket told us. Built on libpcap.
namespace tessara::capture {

// Why a captured frame was not taken.
enum class Skip : std::uint8_t {
  LinkLayer,  // not IPv4 (ARP, IPv6, VLAN-less other ether types, unknown cooked protocol)
  Truncated,  // the frame was captured shorter than its headers or its UDP length say
  Fragment,   // an IPv4 fragment (more-fragments set or a non-zero offset)
  NotUdp,     // another IP protocol
  OtherPort,  // UDP neither to nor from the sACN port
  BadHeader,  // an IPv4 header length or UDP length that does not add up
};
inline constexpr std::size_t SKIP_KINDS = static_cast<std::size_t>(Skip::BadHeader) + 1;
const char* to_string(Skip skip);

struct SkipCounts {
  std::array<std::uint64_t, SKIP_KINDS> by_kind{};
  std::uint64_t total() const;
  std::uint64_t operator[](Skip skip) const { return by_kind[static_cast<std::size_t>(skip)]; }
};

// One UDP datagram taken from a frame. `payload` points into the frame.
struct Datagram {
  DatagramInfo info;  // receive_time is the capture's timestamp; interface_index 0
  std::uint16_t destination_port = 0;
  std::span<const std::uint8_t> payload;
};

// Takes one frame of `link_type` apart. Nothing with the reason when it is not a complete,
// unfragmented IPv4 UDP datagram to or from `port` (0: any port).
struct Decoded {
  std::optional<Datagram> datagram;
  Skip skip = Skip::LinkLayer;
};
Decoded decode_frame(int link_type, std::span<const std::uint8_t> frame, double timestamp,
                     std::uint16_t port);

// Whether we can take frames of this link type apart.
bool supported_link_type(int link_type);

// Reads a pcap or pcapng file frame by frame. Every failure (open, an unsupported link type, a
// truncated or corrupt file) is a std::runtime_error naming the file.
class CaptureReader {
 public:
  explicit CaptureReader(const std::string& path, std::uint16_t port = 5568);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // The next sACN datagram, or nothing at the end of the file. Frames that are skipped are
  // counted. Throws std::runtime_error when the file is damaged at this point; what came before
  // stays valid. The payload is valid until the next call.
  std::optional<Datagram> next();

  int link_type() const { return link_type_; }
  std::uint64_t frames() const { return frames_; }
  const SkipCounts& skipped() const { return skipped_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string path_;
  std::uint16_t port_;
  int link_type_ = 0;
  std::uint64_t frames_ = 0;
  SkipCounts skipped_;
};

// Writes datagrams to a pcap file (Ethernet link type, microsecond timestamps), each framed as
// Ethernet, IPv4 and UDP: the multicast MAC address of the group (or a locally administered
// one for unicast), the sender and destination addresses and ports, TTL 64 and a valid header
// checksum. With a size limit, a file that would grow past it is closed and renamed to
// "PATH.1" (the older ones moving on to ".2" ... up to `keep` backups, the oldest deleted) and a
// new PATH is begun.
class CaptureWriter {
 public:
  struct Options {
    std::uint64_t limit_bytes = 0;  // 0: no limit
    int keep = 4;                   // rotated files kept beside the current one
  };
  // Throws std::runtime_error when the file cannot be created.
  explicit CaptureWriter(std::string path, Options options);
  explicit CaptureWriter(std::string path) : CaptureWriter(std::move(path), Options{}) {}
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Throws std::runtime_error on a write error (a full disk) or when a rotation fails; the
  // writer is then closed and every later write throws again.
  void write(std::span<const std::uint8_t> payload, const DatagramInfo& info,
             std::uint16_t destination_port = 5568);
  // Writes a whole Ethernet frame as it is. Throws like write.
  void write_frame(std::span<const std::uint8_t> frame, double time);
  // Pushes buffered frames to the file. Throws like write.
  void flush();
  void close();

  std::uint64_t written() const { return written_; }
  std::uint64_t rotations() const { return rotations_; }
  const std::string& path() const { return path_; }

 private:
  struct Handle;
  void open();
  void rotate();
  void fail(const std::string& what);

  std::string path_;
  Options options_;
  std::unique_ptr<Handle> handle_;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t rotations_ = 0;
  bool failed_ = false;
  std::vector<std::uint8_t> frame_;
};

// The whole frame that CaptureWriter puts in the file for one datagram (for tests and for
// writers of other link types).
std::vector<std::uint8_t> build_ethernet_frame(std::span<const std::uint8_t> payload,
                                               const DatagramInfo& info,
                                               std::uint16_t destination_port);

// A live capture of sACN traffic on one interface (UDP port 5568), for seeing what arrives
// without being joined. Needs root or CAP_NET_RAW: the constructor throws std::runtime_error
// with libpcap's message otherwise.
class LiveCapture {
 public:
  // `interface_name` as the system names it ("eth0", "any").
  explicit LiveCapture(const std::string& interface_name, std::uint16_t port = 5568);
  ~LiveCapture();
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;

  // Waits at most `timeout_ms` for frames and hands every sACN datagram to `on_datagram`.
  // Returns the number of frames seen; throws std::runtime_error on a capture error.
  int poll(int timeout_ms, const std::function<void(const Datagram&)>& on_datagram);
  // Makes a poll on another thread return soon.
  void break_loop();

  std::uint64_t kernel_drops() const;
  const SkipCounts& skipped() const { return skipped_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::uint16_t port_;
  int link_type_ = 0;
  SkipCounts skipped_;
};

}  // namespace tessara::capture
