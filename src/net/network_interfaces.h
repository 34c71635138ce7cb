#pragma once

#include <functional>
#include <string>
#include <string_view>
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

// The host's interfaces, as getifaddrs(3) lists them.
InterfaceEnumerator system_interfaces();

// One item of the interface selector: display text and the IPv4 address to receive on.
// The name of the interface that holds IPv4 `address`: "any" for none, 0.0.0.0 or a selection of
// several interfaces, empty when no interface holds it (or enumeration failed).
std::string interface_name_of(const std::string& address);

// How the selector names an interface address: "eth0 (192.168.1.20)", or the address alone when
// no interface name is known.
std::string nic_label(const std::string& name, const std::string& address);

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

// The name of the interface with this index ("eth0"); "#index" when there is none now, empty for
// index 0 (unknown).
std::string interface_name_of_index(int index);

// Reception on several interfaces at once. A selection is written as one text: empty for the
// system's choice, one IPv4 address, several joined by ',' ("10.0.0.2,192.168.1.5"), or "any"
// for every interface the selector offers (detect_nics).
inline constexpr std::string_view ANY_INTERFACE = "any";
inline constexpr char INTERFACE_SEPARATOR = ',';

// The addresses of a selection, in order and each once; "any" becomes the addresses of
// detect_nics(enumerate); empty entries are skipped. Never throws.
std::vector<std::string> selection_addresses(std::string_view selection,
                                             const InterfaceEnumerator& enumerate);
std::vector<std::string> selection_addresses(std::string_view selection);
// Several addresses as one selection text (the inverse of the list form).
std::string selection_text(const std::vector<std::string>& addresses);
// `selection` with one more entry from a command line: another address (one named already
// changes nothing), or "any" (which then stands for them all).
std::string add_to_selection(const std::string& selection, const std::string& entry);
// Whether a selection names more than one interface, or "any".
bool is_multi_selection(std::string_view selection);

}  // namespace tessara
