#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessara {

// Sender of a datagram: its address as text (dotted IPv4, or IPv6 whole in RFC 5952 form) and
// UDP port.
struct SourceAddress {
  std::string address;
  std::uint16_t port = 0;

  bool operator==(const SourceAddress&) const = default;
};

// Something that knows the sender of the datagram being handled right now (the socket set,
// while its processing thread runs the listener). Thread-safe.
class SourceAddressProvider {
 public:
  virtual ~SourceAddressProvider() = default;
  virtual std::optional<SourceAddress> last_source_addr() const = 0;
};

}  // namespace tessara
