#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/memory.h"
#include "net/datagram_listener.h"

namespace tessara {

// The last datagrams received, kept in memory so that what led up to a fault can be saved after
// it was seen. Bounded by bytes: each datagram takes its payload plus a 32-byte header, rounded
// up to 8 bytes, in one buffer allocated at construction; when a new one does not fit, the
// oldest go first. The buffer's pages are only touched as it fills.
//
// Threads: `push` on the processing thread, the queries on any thread; one short lock each.
class DatagramRing {
 public:
  // Bytes each datagram costs beyond its payload (before rounding).
  static constexpr std::size_t RECORD_HEADER = 32;

  // 0 bytes: the ring keeps nothing.
  explicit DatagramRing(std::size_t capacity_bytes);
  ~DatagramRing();
  DatagramRing(const DatagramRing&) = delete;
  DatagramRing& operator=(const DatagramRing&) = delete;

  // Keeps a copy of the datagram, letting the oldest go until it fits. A datagram bigger than
  // the whole ring is not kept (and counted).
  void push(std::span<const std::uint8_t> payload, const DatagramInfo& info,
            std::uint16_t destination_port);

  // What the ring holds, oldest first, copied out under the lock in one piece.
  class Contents {
   public:
    using Visitor = std::function<void(std::span<const std::uint8_t> payload,
                                       const DatagramInfo& info, std::uint16_t destination_port)>;
    void for_each(const Visitor& visit) const;
    std::size_t count() const { return count_; }
    double first_time() const { return first_time_; }
    double last_time() const { return last_time_; }

   private:
    friend class DatagramRing;
    std::vector<std::uint8_t> bytes_;
    std::size_t count_ = 0;
    double first_time_ = 0.0;
    double last_time_ = 0.0;
  };
  Contents contents() const;

  struct Stats {
    std::size_t capacity = 0;
    std::size_t used = 0;       // bytes of the records held
    std::size_t count = 0;      // datagrams held
    std::uint64_t pushed = 0;   // datagrams offered since construction
    std::uint64_t evicted = 0;  // let go to make room
    std::uint64_t too_big = 0;  // not kept: bigger than the ring
    double first_time = 0.0;    // receive time of the oldest held, 0 when empty
    double last_time = 0.0;     // of the newest
  };
  Stats stats() const;

 private:
  std::size_t record_size_at(std::size_t offset) const;
  void evict_oldest();

  const std::size_t capacity_;
  PageBuffer buffer_;

  mutable std::mutex mutex_;  // guards everything below and the buffer
  // The records held lie in [head_, tail_) when not wrapped, else in [head_, wrap_end_) and then
  // [0, tail_). Each record is whole in one piece.
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::size_t wrap_end_ = 0;
  bool wrapped_ = false;
  std::size_t count_ = 0;
  std::size_t used_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t evicted_ = 0;
  std::uint64_t too_big_ = 0;
  double last_time_ = 0.0;
};

}  // namespace tessara
