/*
 * Lists the host's network interfaces, offers their IPv4 addresses for reception and handles the
 * text that says which of them are selected. Enumeration is a function that pushes interfaces into
 * a visitor, so the summary and the selector list can run on the real host through
 * system_interfaces or on a made-up one. An enumeration that throws part way leaves what was
 * collected up to then. selection_addresses splits a selection into addresses and turns "any" into
 * the detect_nics list, while selection_text and add_to_selection build such text.
 */
#include "net/network_interfaces.h"

#include <net/if.h>

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

namespace tessara {
namespace {

constexpr std::array<std::string_view, 3> UNUSABLE_PREFIXES = {"127.", "169.254.", "10.255.255."};

AddressFamily family_of(const QHostAddress& address) {
  switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol:
      return AddressFamily::ipv4;
    case QAbstractSocket::IPv6Protocol:
      return AddressFamily::ipv6;
    default:
      return AddressFamily::other;
  }
}

bool usable_for_reception(std::string_view address) {
  for (std::string_view prefix : UNUSABLE_PREFIXES) {
    if (address.starts_with(prefix)) {
      return false;
    }
  }
  return true;
}

// Rethrowing is how a stored exception gets its type back, so this must be given a non-null
// pointer. Things thrown that are not std::exception get a fixed text.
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

InterfaceEnumerator system_interfaces() {
  return [](const InterfaceVisitor& visit) {
    for (const QNetworkInterface& qt_iface : QNetworkInterface::allInterfaces()) {
      NetworkInterface iface;
      // The same as name() on Unix; the name users know ("Ethernet") on Windows.
      iface.name = qt_iface.humanReadableName().toStdString();
      iface.up = qt_iface.flags().testFlag(QNetworkInterface::IsUp);
      for (const QNetworkAddressEntry& entry : qt_iface.addressEntries()) {
        iface.addresses.push_back({family_of(entry.ip()), entry.ip().toString().toStdString()});
      }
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
    entries.push_back("(detection error: " + error_text(std::current_exception()) + ")");
  }
  // A failed enumeration has added its own entry by now, so "(none)" means that the enumeration
  // finished and found nothing.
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

std::vector<NicChoice> detect_nics(const InterfaceEnumerator& enumerate) {
  std::vector<NicChoice> choices;
  try {
    enumerate([&choices](const NetworkInterface& iface) {
      if (!iface.up) {
        return;
      }
      for (const InterfaceAddress& address : iface.addresses) {
        if (address.family == AddressFamily::ipv4 && usable_for_reception(address.text)) {
          choices.push_back({iface.name + " (" + address.text + ")", address.text});
        }
      }
    });
  } catch (...) {
    // The interfaces found before the failure are still good to offer.
  }
  // Loopback is filtered out above and comes back here as the last resort, so callers can count on
  // at least one choice.
  if (choices.empty()) {
    choices.push_back({"Local (127.0.0.1)", "127.0.0.1"});
  }
  return choices;
}

std::vector<NicChoice> detect_nics() {
  return detect_nics(system_interfaces());
}

std::string interface_name_of(const std::string& address) {
  if (address.empty() || address == "0.0.0.0" || is_multi_selection(address)) {
    return "any";
  }
  std::string found;
  try {
    system_interfaces()([&](const NetworkInterface& nic) {
      for (const InterfaceAddress& a : nic.addresses) {
        // The visitor cannot stop the enumeration, so found.empty() keeps the first match.
        // Interfaces that are down are matched too, unlike in detect_nics.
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
  // IF_NAMESIZE includes the closing NUL, so the name can be returned as a C string.
  std::array<char, IF_NAMESIZE> name{};
  if (::if_indextoname(static_cast<unsigned>(index), name.data()) == nullptr) {
    // Appended, not "#" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on that form.
    std::string unnamed = "#";
    unnamed += std::to_string(index);
    return unnamed;
  }
  return name.data();
}

std::vector<std::string> selection_addresses(std::string_view selection,
                                             const InterfaceEnumerator& enumerate) {
  std::vector<std::string> addresses;
  // Both paths below go through this, which is what keeps the result free of empty entries and
  // duplicates while holding the order of first mention.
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
    // find gives npos for the last entry, and min turns that into the rest of the text. For "a,b"
    // the first round has end 1 and removes 2 characters; the second has end 1 again, and the cap
    // on removal leaves an empty view that ends the loop.
    const std::size_t end = std::min(selection.find(INTERFACE_SEPARATOR), selection.size());
    std::string_view entry = selection.substr(0, end);
    while (!entry.empty() && entry.front() == ' ') {
      entry.remove_prefix(1);
    }
    while (!entry.empty() && entry.back() == ' ') {
      entry.remove_suffix(1);
    }
    add(std::string(entry));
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

std::string add_to_selection(const std::string& selection, const std::string& entry) {
  // "any" replaces whatever was named before, and below, a selection that is already "any" absorbs
  // further addresses.
  if (selection.empty() || entry == ANY_INTERFACE) {
    return entry;
  }
  if (selection == ANY_INTERFACE) {
    return selection;
  }
  // The enumerator is empty and calling it would throw. It is called just for "any", which has
  // returned above, so that test must stay ahead of this line.
  const std::vector<std::string> named = selection_addresses(selection, {});
  if (std::find(named.begin(), named.end(), entry) != named.end()) {
    return selection;  // named twice: still one interface
  }
  // The existing text is kept as written, spaces included; the split list serves the comparison
  // alone.
  return selection + INTERFACE_SEPARATOR + entry;
}

bool is_multi_selection(std::string_view selection) {
  return selection == ANY_INTERFACE ||
         selection.find(INTERFACE_SEPARATOR) != std::string_view::npos;
}

}  // namespace tessara
