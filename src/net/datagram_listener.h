#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "e131/types.h"

namespace tessara {

// What the socket set feeds, always on its processing thread: every datagram with its receive
// time and addresses, and a tick now and then.
class DatagramListener {
 public:
  virtual ~DatagramListener() = default;
  virtual void on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info) = 0;
  virtual void on_periodic(double now) = 0;
};

// Sees every live datagram on its way in, before anything parses it: a ring of the last ones, a
// recording. Called on the processing thread.
class DatagramTap {
 public:
  virtual ~DatagramTap() = default;
  virtual void take(std::span<const std::uint8_t> payload, const DatagramInfo& info,
                    std::uint16_t destination_port) = 0;
};

// A listener that hands each datagram to `tap` and then to `next`; it keeps both alive for a
// processing thread that outlives their owners.
inline std::shared_ptr<DatagramListener> tap_in_front(std::shared_ptr<DatagramTap> tap,
                                                      std::shared_ptr<DatagramListener> next,
                                                      std::uint16_t destination_port) {
  class Tapped : public DatagramListener {
   public:
    Tapped(std::shared_ptr<DatagramTap> tap, std::shared_ptr<DatagramListener> next,
           std::uint16_t port)
        : tap_(std::move(tap)), next_(std::move(next)), port_(port) {}
    void on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info) override {
      tap_->take(data, info, port_);
      next_->on_datagram(data, info);
    }
    void on_periodic(double now) override { next_->on_periodic(now); }

   private:
    std::shared_ptr<DatagramTap> tap_;
    std::shared_ptr<DatagramListener> next_;
    std::uint16_t port_;
  };
  return std::make_shared<Tapped>(std::move(tap), std::move(next), destination_port);
}

}  // namespace tessara
