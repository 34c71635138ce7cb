#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tessara {

enum class AddressFamily { ipv4, ipv6, other };

struct InterfaceAddress {
  AddressFamily family = AddressFamily::other;
  std::string text;  // dotted IPv4, IPv6 text, or whatever the platform reports
};

// One network interface as the platform reports it.
struct NetworkInterface {
  std::string name;
  bool up = false;
  std::vector<InterfaceAddress> addresses;
};

using InterfaceVisitor = std::function<void(const NetworkInterface&)>;

// Calls the visitor once per interface, in the platform's order. May throw at any point; the
// interfaces visited before the failure have been seen by then.
using InterfaceEnumerator = std::function<void(const InterfaceVisitor&)>;

// The host's interfaces through QNetworkInterface.
InterfaceEnumerator system_interfaces();

// One item of the interface selector: display text and the IPv4 address to receive on.
// The name of the interface that holds IPv4 `address`: "any" for none or 0.0.0.0, empty when no
// interface holds it (or enumeration failed).
std::string interface_name_of(const std::string& address);

struct NicChoice {
  std::string label;
  std::string address;

  bool operator==(const NicChoice&) const = default;
};

// The IPv4 addresses of the interfaces that are up, as "name=address" entries joined by ", ";
// "(none)" when there are none. A failed enumeration adds "(detection error: message)" after the
// entries found so far. Never throws.
std::string _nic_summary(const InterfaceEnumerator& enumerate);
std::string _nic_summary();

// The usable IPv4 addresses of the interfaces that are up, as ("name (address)", address),
// without 127.*, 169.254.* and 10.255.255.*. A failed enumeration ends the list quietly; an
// empty list becomes the single choice ("Local (127.0.0.1)", "127.0.0.1"). Never throws.
std::vector<NicChoice> detect_nics(const InterfaceEnumerator& enumerate);
std::vector<NicChoice> detect_nics();

}  // namespace tessara
