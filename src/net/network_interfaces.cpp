/*
 * Lists the host's network interfaces through getifaddrs, turns them into summaries, choices and
 * names, and converts interface selections between text and address lists. The system enumerator
 * gathers an interface's addresses and hands it to a visitor; the summary, choice and selection
 * functions accept any enumerator and have overloads that plug in the system one. Nothing is
 * cached, so each lookup reads the list again. A failed enumeration does not escape from the
 * summary, choice and name functions: it ends as text, a fallback choice or an empty name.
 */
#include "net/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>

namespace tessara {
namespace {

constexpr std::array<std::string_view, 3> UNUSABLE_PREFIXES = {"127.", "169.254.", "10.255.255."};

// An address entry's family and text; nothing for entries that carry no IP address (the link
// layer's own).
std::optional<InterfaceAddress> address_of(const sockaddr& address) {
  // Sized for the longest IPv6 text with its terminating null, which also holds any IPv4 text.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    return InterfaceAddress{AddressFamily::ipv4, text.data()};
  }
  if (address.sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
    return InterfaceAddress{AddressFamily::ipv6, text.data()};
  }
  return std::nullopt;
}

bool usable_for_reception(std::string_view address) {
  for (std::string_view prefix : UNUSABLE_PREFIXES) {
    if (address.starts_with(prefix)) {
      return false;
    }
  }
  return true;
}

// Rethrowing is how the type behind an exception_ptr is reached; anything not derived from
// std::exception has no message to give.
std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// The list is read when the returned function is called, not here. If that fails it throws before
// any visit.
InterfaceEnumerator system_interfaces() {
  return [](const InterfaceVisitor& visit) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot list network interfaces");
    }
    // One entry per interface in the order the system first names it (its link-layer entries
    // come first, by index), with all of its addresses.
    std::vector<NetworkInterface> found;
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) {
        continue;
      }
      // getifaddrs gives one entry per address, so an interface with link-layer, IPv4 and IPv6
      // entries comes up three times and is merged into one by name.
      auto iface = std::find_if(found.begin(), found.end(), [entry](const NetworkInterface& i) {
        return i.name == entry->ifa_name;
      });
      if (iface == found.end()) {
        iface = found.insert(found.end(), NetworkInterface{entry->ifa_name, false, {}});
      }
      iface->up = iface->up || (entry->ifa_flags & IFF_UP) != 0;
      // An interface without an address can have a null ifa_addr; it is still reported, with its
      // up state and no addresses.
      if (entry->ifa_addr != nullptr) {
        if (std::optional<InterfaceAddress> address = address_of(*entry->ifa_addr)) {
          iface->addresses.push_back(std::move(*address));
        }
      }
    }
    ::freeifaddrs(all);
    // Visiting starts after the system's list is freed, from copies, so a visitor that throws
    // cannot leak that list.
    for (const NetworkInterface& iface : found) {
      visit(iface);
    }
  };
}

std::string _nic_summary(const InterfaceEnumerator& enumerate) {
  std::vector<std::string> entries;
  try {
    enumerate([&entries](const NetworkInterface& iface) {
      if (!iface.up) {
        return;
      }
      for (const InterfaceAddress& address : iface.addresses) {
        if (address.family == AddressFamily::ipv4) {
          entries.push_back(iface.name + "=" + address.text);
        }
      }
    });
  } catch (...) {
    // Entries collected before the failure stay in front of this one.
    entries.push_back("(detection error: " + error_text(std::current_exception()) + ")");
  }
  if (entries.empty()) {
    return "(none)";
  }
  std::string summary = entries.front();
  for (std::size_t i = 1; i < entries.size(); ++i) {
    summary += ", ";
    summary += entries[i];
  }
  return summary;
}

std::string _nic_summary() {
  return _nic_summary(system_interfaces());
}

std::string nic_label(const std::string& name, const std::string& address) {
  if (name.empty()) {
    return address;
  }
  std::string label = name;
  label += " (";
  label += address;
  label += ')';
  return label;
}

// The result is never empty, so a caller can take the first choice without checking.
std::vector<NicChoice> detect_nics(const InterfaceEnumerator& enumerate) {
  std::vector<NicChoice> choices;
  try {
    enumerate([&choices](const NetworkInterface& iface) {
      if (!iface.up) {
        return;
      }
      for (const InterfaceAddress& address : iface.addresses) {
        if (address.family == AddressFamily::ipv4 && usable_for_reception(address.text)) {
          choices.push_back({nic_label(iface.name, address.text), address.text});
        }
      }
    });
  } catch (...) {
    // The interfaces found before the failure are still good to offer.
  }
  // Loopback is filtered out above, so it is offered only when nothing else is.
  if (choices.empty()) {
    choices.push_back({"Local (127.0.0.1)", "127.0.0.1"});
  }
  return choices;
}

std::vector<NicChoice> detect_nics() {
  return detect_nics(system_interfaces());
}

// "any" means the address names no single interface; an empty result means no interface holds it
// or the enumeration failed.
std::string interface_name_of(const std::string& address) {
  if (address.empty() || address == "0.0.0.0" || is_multi_selection(address)) {
    return "any";
  }
  std::string found;
  try {
    system_interfaces()([&](const NetworkInterface& nic) {
      for (const InterfaceAddress& a : nic.addresses) {
        // The first holder wins. The up state is not checked, so an interface that is down is
        // still named.
        if (found.empty() && a.family == AddressFamily::ipv4 && a.text == address) {
          found = nic.name;
        }
      }
    });
  } catch (const std::exception&) {
    // Nothing found: the caller says the interface is missing.
  }
  return found;
}

std::string interface_name_of_index(int index) {
  if (index <= 0) {
    return {};
  }
  std::array<char, IF_NAMESIZE> name{};
  // Fails when no interface has this index, for example after it was removed; index 7 then reads
  // "#7".
  if (::if_indextoname(static_cast<unsigned>(index), name.data()) == nullptr) {
    // Appended, not "#" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on that form.
    std::string unnamed = "#";
    unnamed += std::to_string(index);
    return unnamed;
  }
  return name.data();
}

// Keeps the order of the text and drops blanks and repeats. The enumerator is called only for
// ANY_INTERFACE.
std::vector<std::string> selection_addresses(std::string_view selection,
                                             const InterfaceEnumerator& enumerate) {
  std::vector<std::string> addresses;
  const auto add = [&addresses](std::string address) {
    if (!address.empty() &&
        std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  };
  if (selection == ANY_INTERFACE) {
    for (const NicChoice& nic : detect_nics(enumerate)) {
      add(nic.address);
    }
    return addresses;
  }
  while (!selection.empty()) {
    // Without a further separator find gives npos, and min turns that into the length, so the last
    // entry is taken whole.
    const std::size_t end = std::min(selection.find(INTERFACE_SEPARATOR), selection.size());
    std::string_view entry = selection.substr(0, end);
    while (!entry.empty() && entry.front() == ' ') {
      entry.remove_prefix(1);
    }
    while (!entry.empty() && entry.back() == ' ') {
      entry.remove_suffix(1);
    }
    add(std::string(entry));
    // For a last entry of 8 characters end + 1 is 9, past the view; min holds it at 8, which
    // empties the view and ends the loop.
    selection.remove_prefix(std::min(end + 1, selection.size()));
  }
  return addresses;
}

std::vector<std::string> selection_addresses(std::string_view selection) {
  return selection_addresses(selection, system_interfaces());
}

std::string selection_text(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) {
    if (!text.empty()) {
      text += INTERFACE_SEPARATOR;
    }
    text += address;
  }
  return text;
}

// ANY_INTERFACE absorbs named entries: adding it replaces the selection, and adding to it changes
// nothing.
std::string add_to_selection(const std::string& selection, const std::string& entry) {
  if (selection.empty() || entry == ANY_INTERFACE) {
    return entry;
  }
  if (selection == ANY_INTERFACE) {
    return selection;
  }
  // The empty enumerator is never called, because ANY_INTERFACE has already returned above.
  const std::vector<std::string> named = selection_addresses(selection, {});
  if (std::find(named.begin(), named.end(), entry) != named.end()) {
    return selection;  // named twice: still one interface
  }
  return selection + INTERFACE_SEPARATOR + entry;
}

// Looks at the text alone: one separator is enough, however many addresses the entries yield.
bool is_multi_selection(std::string_view selection) {
  return selection == ANY_INTERFACE ||
         selection.find(INTERFACE_SEPARATOR) != std::string_view::npos;
}

}  // namespace tessara
