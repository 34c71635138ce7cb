#pragma once

#include <cstdint>
#include <span>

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

}  // namespace tessara
