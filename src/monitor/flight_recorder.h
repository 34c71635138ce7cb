#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "e131/types.h"
#include "net/datagram_listener.h"

namespace tessara {

// Everything received, kept compressed in a bounded store ordered by time, so that any span can
// be read back byte for byte (to save it as a capture) and the levels of one slot followed over
// it.
//
// Datagrams go into an open block as records. An E1.31 data packet whose stream (CID and
// universe) already has a packet of the same length in the block is kept as its byte-wise
// difference from that packet, with runs of unchanged bytes left out; anything else is kept
// whole. Levels change slowly on a show, so most records are a few bytes. When the open block
// reaches its size it is closed and handed to the recorder's own thread, which compresses it with
// zstd as one frame; each block decodes on its own. Each block knows the earliest and latest
// receive time in it, so a span is read by decoding only the blocks it touches.
//
// Bounded by a byte budget: the compressed blocks plus the open block's records. When over it,
// whole oldest blocks go, and their blocks and datagrams are counted. A block waiting for its
// compression counts at its full size. The buffer of one block's records is kept beside the
// budget for the next block, so that the memory a block is written into is already there.
//
// Threads: `append` on the processing thread, the queries on any thread; they copy what they need
// under the lock and decode outside it. Blocks are compressed on a thread of the recorder's own
// ("flight-recorder"), which the destructor stops.
class FlightRecorder {
 public:
  // The open block's size at most; smaller for a small budget, so that a block is at most an
  // eighth of it.
  static constexpr std::size_t MAX_BLOCK_BYTES = std::size_t{4} * 1024 * 1024;
  // zstd's level: the fastest of its ordinary levels, which already finds the long runs that the
  // difference coding leaves.
  static constexpr int COMPRESSION_LEVEL = 1;

  // 0 bytes: the recorder keeps nothing.
  explicit FlightRecorder(std::size_t budget_bytes);
  ~FlightRecorder();
  FlightRecorder(const FlightRecorder&) = delete;
  FlightRecorder& operator=(const FlightRecorder&) = delete;

  void append(std::span<const std::uint8_t> payload, const DatagramInfo& info,
              std::uint16_t destination_port);

  using Visitor = std::function<void(std::span<const std::uint8_t> payload,
                                     const DatagramInfo& info, std::uint16_t destination_port)>;
  // Hands over every datagram held that was received in [from, to], in the order received;
  // returns how many.
  std::size_t read(double from, double to, const Visitor& visit) const;
  // Every datagram held.
  std::size_t read_all(const Visitor& visit) const;

  // One slot's level as a data packet carried it.
  struct Level {
    double time = 0.0;
    std::uint8_t value = 0;
  };
  struct SourceLevels {
    Cid cid{};
    std::vector<Level> levels;  // in the order received
  };
  // The levels of `address` (1 to 512) in `universe` carried by the DMX data packets (START code
  // 0) received in [from, to], per source in the order each first appears. Packets too short to
  // carry the address are left out.
  std::vector<SourceLevels> levels(std::uint16_t universe, int address, double from,
                                   double to) const;

  struct Stats {
    std::size_t budget = 0;
    std::size_t used = 0;    // compressed blocks plus the open block's records
    std::size_t blocks = 0;  // closed and open
    std::size_t count = 0;   // datagrams held
    std::uint64_t appended = 0;
    std::uint64_t evicted_blocks = 0;
    std::uint64_t evicted = 0;    // datagrams that went with them
    std::uint64_t too_big = 0;    // not kept: bigger than a block
    double first_time = 0.0;      // earliest receive time held, 0 when empty
    double last_time = 0.0;       // latest
    std::uint64_t raw_bytes = 0;  // the datagrams held as received, for the compression ratio
  };
  Stats stats() const;

  // Waits until every closed block is compressed, for figures of the size held.
  void settle() const;

  // Lets go of everything held (a replay begins or ends: its times are not the live ones). The
  // counters since construction stay; any thread.
  void clear();

  // A closed block: its records compressed, or the open block's records as they are.
  struct Block;

 private:
  struct StreamKey {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint32_t c = 0;
    bool operator==(const StreamKey&) const = default;
  };
  struct StreamKeyHash {
    std::size_t operator()(const StreamKey& key) const;
  };
  struct Stream {
    std::vector<std::uint8_t> previous;
    DatagramInfo info;
    std::uint16_t destination_port = 0;
  };

  // The open block holds nothing yet, and its first record of each stream is kept whole.
  void restart_open_locked();
  void close_block_locked();
  void compress_blocks();
  void evict_locked();
  std::vector<std::shared_ptr<const Block>> blocks_touching(double from, double to) const;

  const std::size_t budget_;
  const std::size_t block_bytes_;

  // The open block's coding state, touched only by `append`.
  std::unordered_map<StreamKey, std::size_t, StreamKeyHash> stream_index_;
  std::vector<Stream> streams_;
  std::int64_t previous_micros_ = 0;
  DatagramInfo previous_info_;
  std::uint16_t previous_port_ = 0;
  std::vector<std::uint8_t> scratch_;
  void* context_ = nullptr;  // zstd's compression context, used by the recorder's thread

  mutable std::mutex mutex_;  // guards everything below
  std::deque<std::shared_ptr<const Block>> closed_;
  std::shared_ptr<Block> open_;
  std::size_t closed_bytes_ = 0;
  std::size_t closed_count_ = 0;
  std::uint64_t closed_raw_bytes_ = 0;
  std::uint64_t appended_ = 0;
  std::uint64_t evicted_blocks_ = 0;
  std::uint64_t evicted_ = 0;
  std::uint64_t too_big_ = 0;
  std::deque<std::shared_ptr<Block>> pending_;  // closed, not yet compressed
  // The records' buffer of a block compressed since, kept for the next open block: one block's
  // size beside the budget.
  std::vector<std::uint8_t> spare_;
  bool compressing_ = false;  // the thread holds one of them
  bool stopping_ = false;
  mutable std::condition_variable wake_;     // the thread: a block to compress, or stop
  mutable std::condition_variable settled_;  // `settle`: nothing left to compress
  std::thread thread_;
};

}  // namespace tessara
