/*
 * Keeps the newest datagrams in a fixed byte buffer, evicting whole records from the oldest on to
 * make room. Records lie from `head_` to `tail_`, or, once wrapped, from `head_` to `wrap_end_`
 * and then from 0 to `tail_`; none is split across the buffer's end. Readers take a copy in time
 * of arrival under the mutex and walk it without the lock.
 */
#include "monitor/datagram_ring.h"

#include <cstring>

namespace tessara {
namespace {

// One record: this header, then the payload, then padding to a multiple of 8.
struct RecordHeader {
  double receive_time;
  std::uint32_t source_ip;
  std::uint32_t destination_ip;
  std::int32_t interface_index;
  std::uint16_t source_port;
  std::uint16_t destination_port;
  std::uint32_t payload_size;
  std::uint32_t record_size;
};
static_assert(sizeof(RecordHeader) == DatagramRing::RECORD_HEADER);

// 45 becomes 48, and 48 stays.
constexpr std::size_t round_up(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

RecordHeader header_at(const std::uint8_t* where) {
  RecordHeader header;
  std::memcpy(&header, where, sizeof header);
  return header;
}

}  // namespace

DatagramRing::DatagramRing(std::size_t capacity_bytes)
    : capacity_(capacity_bytes & ~std::size_t{7}), buffer_(capacity_) {}

DatagramRing::~DatagramRing() = default;

std::size_t DatagramRing::record_size_at(std::size_t offset) const {
  return header_at(buffer_.data() + offset).record_size;
}

void DatagramRing::evict_oldest() {
  const std::size_t size = record_size_at(head_);
  head_ += size;
  used_ -= size;
  --count_;
  ++evicted_;
  // Equal head and tail can mean full or empty; `count_` tells which.
  if (count_ == 0) {
    head_ = tail_ = wrap_end_ = 0;
    wrapped_ = false;
  } else if (wrapped_ && head_ == wrap_end_) {
    // The older stretch is used up, so the oldest record is now the one at the start.
    head_ = 0;
    wrapped_ = false;
  }
}

void DatagramRing::push(std::span<const std::uint8_t> payload, const DatagramInfo& info,
                        std::uint16_t destination_port) {
  const std::size_t size = round_up(RECORD_HEADER + payload.size());
  std::lock_guard lock(mutex_);
  ++pushed_;
  // Refused before any eviction, so an oversized datagram costs no history, though it counts as
  // pushed.
  if (size > capacity_) {
    ++too_big_;
    return;
  }
  for (;;) {
    if (count_ == 0) {
      head_ = tail_ = wrap_end_ = 0;
      wrapped_ = false;
      break;
    }
    if (!wrapped_) {
      if (tail_ + size <= capacity_) {
        break;
      }
      // No room up to the end: go on at the start, behind the oldest records.
      wrap_end_ = tail_;
      // With capacity 160 and three records of 48, a fourth does not fit at 144. Writing goes on
      // at 0, the oldest is evicted, `head_` becomes 48 and the new record fills 0 to 48.
      tail_ = 0;
      wrapped_ = true;
      continue;
    }
    if (tail_ + size <= head_) {
      break;
    }
    evict_oldest();
  }
  const RecordHeader header{info.receive_time,
                            info.source_ip,
                            info.destination_ip,
                            info.interface_index,
                            info.source_port,
                            destination_port,
                            static_cast<std::uint32_t>(payload.size()),
                            static_cast<std::uint32_t>(size)};
  std::uint8_t* where = buffer_.data() + tail_;
  std::memcpy(where, &header, sizeof header);
  if (!payload.empty()) {
    std::memcpy(where + RECORD_HEADER, payload.data(), payload.size());
  }
  tail_ += size;
  used_ += size;
  ++count_;
  // Kept apart because records can only be walked forward from the oldest.
  last_time_ = info.receive_time;
}

DatagramRing::Contents DatagramRing::contents() const {
  Contents out;
  std::lock_guard lock(mutex_);
  out.count_ = count_;
  if (count_ == 0) {
    return out;
  }
  out.first_time_ = header_at(buffer_.data() + head_).receive_time;
  out.last_time_ = last_time_;
  out.bytes_.reserve(used_);
  const std::uint8_t* base = buffer_.data();
  if (wrapped_) {
    // The stretch at the buffer's end is older than the one at its start, so it is copied first.
    out.bytes_.insert(out.bytes_.end(), base + head_, base + wrap_end_);
    out.bytes_.insert(out.bytes_.end(), base, base + tail_);
  } else {
    out.bytes_.insert(out.bytes_.end(), base + head_, base + tail_);
  }
  return out;
}

void DatagramRing::Contents::for_each(const Visitor& visit) const {
  std::size_t offset = 0;
  while (offset + RECORD_HEADER <= bytes_.size()) {
    const RecordHeader header = header_at(bytes_.data() + offset);
    DatagramInfo info;
    info.receive_time = header.receive_time;
    info.source_ip = header.source_ip;
    info.source_port = header.source_port;
    info.destination_ip = header.destination_ip;
    info.interface_index = header.interface_index;
    visit(
        std::span<const std::uint8_t>(bytes_.data() + offset + RECORD_HEADER, header.payload_size),
        info, header.destination_port);
    // Steps by the padded size, whereas the visitor's span covers the payload alone and points
    // into this copy.
    offset += header.record_size;
  }
}

DatagramRing::Stats DatagramRing::stats() const {
  std::lock_guard lock(mutex_);
  Stats s;
  s.capacity = capacity_;
  s.used = used_;
  s.count = count_;
  s.pushed = pushed_;
  s.evicted = evicted_;
  s.too_big = too_big_;
  if (count_ > 0) {
    s.first_time = header_at(buffer_.data() + head_).receive_time;
    s.last_time = last_time_;
  }
  return s;
}

}  // namespace tessara
