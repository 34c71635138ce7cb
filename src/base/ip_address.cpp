#include "base/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/text_format.h"

namespace tessara {

IpAddress IpAddress::v4(std::uint32_t host_order) {
  IpAddress a;
  a.bytes_[12] = static_cast<std::uint8_t>(host_order >> 24);
  a.bytes_[13] = static_cast<std::uint8_t>(host_order >> 16);
  a.bytes_[14] = static_cast<std::uint8_t>(host_order >> 8);
  a.bytes_[15] = static_cast<std::uint8_t>(host_order);
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id) {
  IpAddress a;
  a.bytes_ = bytes;
  a.scope_id_ = scope_id;
  a.v6_ = true;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > 63) {
    return std::nullopt;
  }
  // inet_pton needs a terminated string, which a string_view does not promise; the copy can also
  // be cut at the percent sign.
  std::string whole(text);
  std::uint32_t scope = 0;
  // The scope must be a decimal number that reaches the end of the text: fe80::1%2 gives scope 2,
  // while fe80::1%eth0 is refused.
  if (const auto percent = whole.find('%'); percent != std::string::npos) {
    const std::string_view digits = std::string_view(whole).substr(percent + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    whole.resize(percent);
  }
  if (whole.find(':') == std::string::npos) {
    in_addr v4_address{};
    if (scope != 0 || inet_pton(AF_INET, whole.c_str(), &v4_address) != 1) {
      return std::nullopt;
    }
    return v4(ntohl(v4_address.s_addr));
  }
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, whole.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return v6(bytes, scope);
}

bool IpAddress::is_unspecified() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint32_t IpAddress::v4_host_order() const {
  if (v6_) {
    return 0;
  }
  // Widened before shifting: moved up 24 bits as a plain int, a first byte of 128 or more would
  // reach the sign bit.
  return static_cast<std::uint32_t>(bytes_[12]) << 24 |
         static_cast<std::uint32_t>(bytes_[13]) << 16 |
         static_cast<std::uint32_t>(bytes_[14]) << 8 | bytes_[15];
}

std::string IpAddress::to_string() const {
  if (!v6_) {
    return text::dotted_quad(v4_host_order());
  }
  // inet_ntop writes RFC 5952 text on glibc, but an IPv4-mapped or -compatible address comes out
  // with a dotted tail; both are fine to show as they are.
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes_.data(), out, sizeof out) == nullptr) {
    return {};
  }
  return out;
}

}  // namespace tessara
