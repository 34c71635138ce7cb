#pragma once

#include <cstdint>
#include <span>

namespace tessara {

// How one datagram reached us. Addresses are IPv4 in host byte order; 0 where unknown.
struct DatagramInfo {
  double receive_time = 0.0;
  std::uint32_t source_ip = 0;
  std::uint16_t source_port = 0;
  std::uint32_t destination_ip = 0;  // the multicast group, or our own address for unicast
  int interface_index = 0;           // the receiving interface
};

// What the socket set feeds, always on its processing thread: every datagram with its receive
// time and addresses, and a tick now and then.
class DatagramListener {
 public:
  virtual ~DatagramListener() = default;
  virtual void on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info) = 0;
  virtual void on_periodic(double now) = 0;
};

}  // namespace tessara
