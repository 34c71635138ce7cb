#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/datagram_listener.h"

// Capture files: sACN datagrams read from pcap/pcapng files (and from a live capture), and
// written to pcap files that Wireshark opens, with the Ethernet, IPv4 and UDP headers rebuilt
// from what the socket told us. Files are read by a reader of our own (so that a pipe or FIFO can
// be waited on and given up, and a pcapng file may mix link types); writing and live capture are
// built on libpcap.
namespace tessara::capture {

// Why a captured frame was not taken.
enum class Skip : std::uint8_t {
  LinkLayer,        // not IP (ARP, other ether types, an unknown cooked or loop-back protocol)
  Truncated,        // the frame was captured shorter than its headers or its UDP length say
  Fragment,         // an IP fragment (more-fragments set or a non-zero offset)
  NotUdp,           // another IP protocol
  OtherPort,        // UDP neither to nor from the sACN port
  BadHeader,        // an IP header or UDP length that does not add up
  UnknownLinkType,  // a frame of an interface whose link type we cannot take apart (pcapng)
};
inline constexpr std::size_t SKIP_KINDS = static_cast<std::size_t>(Skip::UnknownLinkType) + 1;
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

// Takes one frame of `link_type` (a DLT or LINKTYPE value) apart. Nothing with the reason when it
// is not a complete, unfragmented IPv4 or IPv6 UDP datagram to or from `port` (0: any port).
struct Decoded {
  std::optional<Datagram> datagram;
  Skip skip = Skip::LinkLayer;
};
Decoded decode_frame(int link_type, std::span<const std::uint8_t> frame, double timestamp,
                     std::uint16_t port);

// Whether we can take frames of this link type apart.
bool supported_link_type(int link_type);

// Thrown by CaptureReader's constructor when it was told to stop before the file's header came
// (a pipe or FIFO whose writer had not written yet).
struct CaptureInterrupted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a pcap or pcapng file frame by frame; "-" is standard input, and a pipe or FIFO is read as
// its writer writes. Every failure (open, not a capture, a pcap file of an unsupported link type,
// a truncated or corrupt file) is a std::runtime_error naming the file. In a pcapng file, frames
// of an interface whose link type we cannot take apart are skipped and counted.
//
// The capture's time never runs backwards here: a frame stamped earlier than one before it is
// taken as arriving at the latest time seen so far, and counted (`time_steps_back`).
class CaptureReader {
 public:
  // The reader waits for a pipe's data in steps of at most POLL_STEP_MS, asking `stop` between
  // them (and whenever a signal interrupts the wait); once it answers true the reader stops
  // waiting: the constructor throws CaptureInterrupted, next() returns nothing and
  // `interrupted()` is true.
  static constexpr int POLL_STEP_MS = 100;
  explicit CaptureReader(const std::string& path, std::uint16_t port = 5568,
                         std::function<bool()> stop = {});
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // The next sACN datagram, or nothing at the end of the file. Frames that are skipped are
  // counted. Throws std::runtime_error when the file is damaged at this point; what came before
  // stays valid. The payload is valid until the next call.
  std::optional<Datagram> next();

  // The link type of the file (pcap) or of its first interface (pcapng), as a LINKTYPE value.
  int link_type() const { return link_type_; }
  std::uint64_t frames() const { return frames_; }
  const SkipCounts& skipped() const { return skipped_; }
  std::uint64_t time_steps_back() const { return time_steps_back_; }
  bool interrupted() const { return interrupted_; }

 private:
  class Source;
  struct Interface {
    int link_type = 0;
    std::uint64_t units_per_second = 1000000;
    std::int64_t offset_seconds = 0;
  };
  enum class Format { Pcap, Pcapng };

  void read_pcap_header();
  void read_section_header(const std::uint8_t* length_field);
  // Reads a record's or block's header: false at the clean end of the input or when reading
  // was stopped; an input that ends inside it is damaged (`cut_short` says how).
  bool read_head(std::uint8_t* head, std::size_t size, const char* cut_short);
  std::optional<Datagram> next_pcap();
  std::optional<Datagram> next_pcapng();
  std::optional<Datagram> take(int link_type, std::span<const std::uint8_t> frame,
                               double timestamp);
  [[noreturn]] void damaged(const std::string& why) const;
  std::uint32_t value32(const std::uint8_t* p) const;
  std::uint16_t value16(const std::uint8_t* p) const;

  std::unique_ptr<Source> source_;
  std::string path_;
  std::uint16_t port_;
  Format format_ = Format::Pcap;
  bool swapped_ = false;  // the file's byte order is not ours
  int link_type_ = 0;
  std::uint64_t units_per_second_ = 1000000;  // pcap: micro- or nanoseconds
  std::vector<Interface> interfaces_;         // pcapng: those of the current section
  std::vector<std::uint8_t> block_;
  bool any_interface_ = false;
  double latest_ = 0.0;
  bool any_time_ = false;
  std::uint64_t frames_ = 0;
  std::uint64_t time_steps_back_ = 0;
  bool interrupted_ = false;
  SkipCounts skipped_;
};

// `time` as a recording keeps it: whole microseconds, to the last bit what reading the recording
// back gives. Live datagrams are dated this way, so that a run and its recording read back tell
// the same times.
double recorded_time(double time);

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
// writers of other link types): Ethernet, then IPv4, or IPv6 when either address is IPv6, then
// UDP with its checksum.
std::size_t ethernet_frame_size(const DatagramInfo& info, std::size_t payload_size);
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
