#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessara {

// The address of a sender or a group, IPv4 or IPv6, as a small value: 16 bytes in network order
// (an IPv4 address sits in the last four, the first twelve zero), the family, and for a
// link-scoped IPv6 address the interface it is scoped to. Ordered IPv4 first, then by bytes.
class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0

  // From the 32-bit value in host order: 10.0.0.1 is 0x0a000001.
  static IpAddress v4(std::uint32_t host_order);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id = 0);
  // Dotted IPv4 or IPv6 text (with an optional "%index" scope); nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v6() const { return v6_; }
  bool is_unspecified() const;
  // 224.0.0.0/4 or ff00::/8.
  bool is_multicast() const { return v6_ ? bytes_[0] == 0xff : (bytes_[12] >> 4) == 0xe; }
  // The IPv4 address in host order; 0 for an IPv6 address.
  std::uint32_t v4_host_order() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::uint32_t scope_id() const { return scope_id_; }

  // Dotted decimal, or the RFC 5952 form (lower case, the longest run of two or more zero
  // groups as "::", the first such run on a tie) without the scope.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b) {
    if (auto c = a.v6_ <=> b.v6_; c != 0) {
      return c;
    }
    if (auto c = a.bytes_ <=> b.bytes_; c != 0) {
      return c;
    }
    return a.scope_id_ <=> b.scope_id_;
  }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint32_t scope_id_ = 0;
  bool v6_ = false;
};

}  // namespace tessara
