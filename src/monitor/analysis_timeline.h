#pragma once

// The events timeline of the stream analysis: chunks of events that are written once and never
// changed. The writer fills a slot and then publishes the chunk's count; a reader copies the list
// of chunks under the lock (a few dozen pointers) and reads the published slots after releasing
// it.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "monitor/stream_analysis.h"

namespace tessara::analysis {

inline constexpr std::size_t EVENT_CHUNK = 256;

class StreamAnalysis::Timeline {
 public:
  explicit Timeline(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Writer side; one thread at a time (the engine's lock).
  std::uint64_t append(Event event) {
    const std::uint64_t id = last_id_.load(std::memory_order_relaxed) + 1;
    if (!current_ || current_->count.load(std::memory_order_relaxed) == EVENT_CHUNK) {
      auto chunk = std::make_shared<Chunk>();
      chunk->first_id = id;
      std::lock_guard guard(mutex_);
      chunks_.push_back(chunk);
      current_ = chunk.get();
      // Keep only chunks that still hold one of the newest `capacity_` events.
      while (!chunks_.empty() && chunks_.front()->first_id + EVENT_CHUNK + capacity_ <= id) {
        chunks_.pop_front();
      }
    }
    event.id = id;
    const std::size_t slot = current_->count.load(std::memory_order_relaxed);
    current_->events[slot] = std::move(event);
    current_->count.store(slot + 1, std::memory_order_release);
    last_id_.store(id, std::memory_order_release);
    return id;
  }

  const Event& last() const { return current_->events[current_->count.load() - 1]; }

  // Copies every event held into chunks allocated by the calling thread, and lets go of the old
  // ones (a reader still holding one keeps it until it is done). Writer side.
  void repack() {
    std::deque<std::shared_ptr<Chunk>> fresh;
    std::lock_guard guard(mutex_);
    for (const auto& old : chunks_) {
      auto copy = std::make_shared<Chunk>();
      copy->first_id = old->first_id;
      const std::size_t count = old->count.load(std::memory_order_relaxed);
      std::copy_n(old->events.begin(), count, copy->events.begin());
      copy->count.store(count, std::memory_order_relaxed);
      fresh.push_back(std::move(copy));
    }
    chunks_.swap(fresh);
    current_ = chunks_.empty() ? nullptr : chunks_.back().get();
  }

  std::uint64_t last_id() const { return last_id_.load(std::memory_order_acquire); }

  std::uint64_t dropped() const {
    const std::uint64_t last = last_id();
    return last > capacity_ ? last - capacity_ : 0;
  }

  EventBatch since(std::uint64_t after, std::size_t max_events) const {
    std::vector<std::shared_ptr<const Chunk>> chunks;
    {
      std::lock_guard guard(mutex_);
      chunks.assign(chunks_.begin(), chunks_.end());
    }
    EventBatch batch;
    batch.last_id = after;
    const std::uint64_t newest = last_id();
    const std::uint64_t oldest = newest > capacity_ ? newest - capacity_ + 1 : 1;
    if (after + 1 < oldest) {
      batch.missed = oldest - after - 1;
    }
    const std::uint64_t from = std::max(after + 1, oldest);
    for (const auto& chunk : chunks) {
      const std::size_t count = chunk->count.load(std::memory_order_acquire);
      if (chunk->first_id + count <= from) {
        continue;
      }
      for (std::size_t i = from > chunk->first_id ? from - chunk->first_id : 0; i < count; ++i) {
        if (batch.events.size() >= max_events) {
          return batch;
        }
        batch.events.push_back(chunk->events[i]);
        batch.last_id = chunk->events[i].id;
      }
    }
    return batch;
  }

 private:
  struct Chunk {
    std::uint64_t first_id = 0;
    std::array<Event, EVENT_CHUNK> events;
    std::atomic<std::size_t> count{0};
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards chunks_ (the list, not the events)
  std::deque<std::shared_ptr<Chunk>> chunks_;
  Chunk* current_ = nullptr;
  std::atomic<std::uint64_t> last_id_{0};
};

}  // namespace tessara::analysis
