/*
 * Turns the text of a few system files into one-line advice on why sACN does not arrive. The
 * checks reach files through the FileReader they are given, so they can run on the real system,
 * through system_file_reader, or on prepared text. start_up_hints puts the firewall advice first
 * and the IGMP limit after it, and a check that cannot read what it needs adds no line.
 * no_data_hint words its advice by a Confinement, the type detect_confinement returns.
 * ipv6_membership_hint gives a line even when its files cannot be read.
 */
#include "net/network_hints.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tessara {
namespace {

constexpr const char* SACN_PORT_TEXT = "5568";

// The lambda takes unsigned char because std::tolower is undefined for a negative char, which a
// byte above 127 is where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  // Quotes count as blanks, so a quoted value comes out bare. Text with nothing else in it has no
  // first character to cut from and gives an empty string.
  const auto first = text.find_first_not_of(" \t\r\n\"'");
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n\"'");
  return text.substr(first, last - first + 1);
}

// The value of `key=value` in a shell-style or INI-style file; comments are skipped.
std::optional<std::string> assignment(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string stripped = trim(line);
    if (stripped.empty() || stripped.front() == '#') {
      continue;
    }
    const auto equals = stripped.find('=');
    // The line has already lost its outer quotes: DEFAULT_INPUT_POLICY="DROP" arrives without the
    // last one, the part after the first = still starts with a quote, and the second trim leaves
    // DROP. The first line with the key wins.
    if (equals != std::string::npos && trim(stripped.substr(0, equals)) == key) {
      return trim(stripped.substr(equals + 1));
    }
  }
  return std::nullopt;
}

bool mentions_port(const std::string& text) {
  // "5568" as a whole number, on its own or as the end of a range such as 5000:6000 is not
  // looked into: such a rule set is left to the no-data hint.
  for (auto at = text.find(SACN_PORT_TEXT); at != std::string::npos;
       at = text.find(SACN_PORT_TEXT, at + 1)) {
    // In 15568 the match at offset 1 has a digit before it, so it is passed over and the search
    // resumes one character on.
    const bool digit_before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
    const auto end = at + 4;
    const bool digit_after =
        end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
    if (!digit_before && !digit_after) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ufw_hint(const FileReader& read) {
  const auto config = read("/etc/ufw/ufw.conf");
  if (!config || lower(assignment(*config, "ENABLED").value_or("")) != "yes") {
    return std::nullopt;
  }
  const auto defaults = read("/etc/default/ufw");
  const std::string policy =
      defaults ? lower(assignment(*defaults, "DEFAULT_INPUT_POLICY").value_or("")) : "";
  if (policy != "drop" && policy != "reject") {
    return std::nullopt;
  }
  // Without the rules themselves (readable by root only) we cannot tell: say nothing.
  const auto rules = read("/etc/ufw/user.rules");
  if (!rules || mentions_port(*rules)) {
    return std::nullopt;
  }
  return "The ufw firewall lets no sACN in (UDP 5568): open it with  sudo ufw allow 5568/udp";
}

std::optional<std::string> firewalld_hint(const FileReader& read) {
  // firewalld writes its PID file while it runs.
  if (!read("/run/firewalld.pid") && !read("/var/run/firewalld.pid")) {
    return std::nullopt;
  }
  const auto config = read("/etc/firewalld/firewalld.conf");
  const std::string zone =
      config ? assignment(*config, "DefaultZone").value_or("public") : std::string("public");
  if (zone == "trusted") {
    return std::nullopt;
  }
  // A zone file under /etc overrides the packaged one under /usr/lib, so it has to be tried first.
  auto zone_file = read("/etc/firewalld/zones/" + zone + ".xml");
  if (!zone_file) {
    zone_file = read("/usr/lib/firewalld/zones/" + zone + ".xml");
  }
  if (!zone_file || mentions_port(*zone_file) ||
      zone_file->find("target=\"ACCEPT\"") != std::string::npos) {
    return std::nullopt;
  }
  return "The firewalld zone \"" + zone +
         "\" lets no sACN in (UDP 5568): open it with  sudo firewall-cmd --permanent "
         "--add-port=5568/udp && sudo firewall-cmd --reload";
}

}  // namespace

FileReader system_file_reader() {
  return [](const std::string& path) -> std::optional<std::string> {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      return std::nullopt;
    }
    std::ostringstream text;
    // Streaming the buffer reads to the end without relying on a file size, which /proc reports as
    // 0. An empty file leaves file.bad() false and comes back as an empty string, so an empty
    // marker such as /.dockerenv still counts as present.
    text << file.rdbuf();
    if (file.bad()) {
      return std::nullopt;
    }
    return text.str();
  };
}

std::vector<std::string> firewall_hints(const FileReader& read) {
  std::vector<std::string> hints;
  // Both checks run before the loop starts, in the order written, so the ufw line comes first.
  for (const auto& hint : {ufw_hint(read), firewalld_hint(read)}) {
    if (hint) {
      hints.push_back(*hint);
    }
  }
  return hints;
}

std::optional<std::string> igmp_limit_hint(const FileReader& read, int per_socket) {
  const auto text = read("/proc/sys/net/ipv4/igmp_max_memberships");
  if (!text) {
    return std::nullopt;
  }
  int limit = 0;
  std::istringstream in(*text);
  // With 64 groups per socket, a limit of 20 gives the hint and a limit of 64 does not.
  if (!(in >> limit) || limit >= per_socket) {
    return std::nullopt;
  }
  return "net.ipv4.igmp_max_memberships is " + std::to_string(limit) + ", below the " +
         std::to_string(per_socket) +
         " groups joined per socket, so some universes cannot be joined: sudo sysctl -w "
         "net.ipv4.igmp_max_memberships=" +
         std::to_string(per_socket);
}

std::string ipv6_membership_hint(const FileReader& read, int per_socket) {
  // What a sysctl file holds, or "unknown" when it cannot be read.
  const auto value = [&read](const std::string& path) -> std::string {
    const auto text = read(path);
    long long number = 0;
    std::istringstream in(text.value_or(""));
    return text && (in >> number) ? std::to_string(number) : "unknown";
  };
  // Each membership takes option memory of its socket: about 64 bytes, so twice that per group
  // leaves room for the rest.
  const int optmem_wanted = std::max(per_socket, 1) * 128;
  // The suggested values have floors: 20 groups give 64 and 131072, since 20 * 128 is just 2560,
  // while 2000 groups give 2000 and 256000.
  return "the system refused IPv6 group memberships (net.ipv6.mld_max_msf is " +
         value("/proc/sys/net/ipv6/mld_max_msf") + ", net.core.optmem_max is " +
         value("/proc/sys/net/core/optmem_max") + " bytes per socket, for up to " +
         std::to_string(per_socket) +
         " groups joined per socket): sudo sysctl -w net.ipv6.mld_max_msf=" +
         std::to_string(std::max(per_socket, 64)) +
         " net.core.optmem_max=" + std::to_string(std::max(optmem_wanted, 131072));
}

Confinement detect_confinement(const FileReader& read) {
  // The kernel is tested before the container marks, so a container running under WSL is reported
  // as wsl.
  if (const auto version = read("/proc/version")) {
    const std::string text = lower(*version);
    if (text.find("microsoft") != std::string::npos || text.find("wsl") != std::string::npos) {
      return Confinement::wsl;
    }
  }
  if (read("/.dockerenv") || read("/run/.containerenv")) {
    return Confinement::container;
  }
  // The first entry has no NUL before it, hence the separate starts_with. The search pattern needs
  // its length of 11 spelled out: taken as a C string it would end at its leading NUL, and an
  // empty pattern is found in every text.
  if (const auto environment = read("/proc/1/environ")) {
    // Entries are separated by NUL characters.
    if (environment->starts_with("container=") ||
        environment->find(std::string("\0container=", 11)) != std::string::npos) {
      return Confinement::container;
    }
  }
  if (const auto groups = read("/proc/1/cgroup")) {
    for (const char* engine : {"docker", "containerd", "kubepods", "lxc", "libpod"}) {
      if (groups->find(engine) != std::string::npos) {
        return Confinement::container;
      }
    }
  }
  return Confinement::none;
}

std::string no_data_hint(Confinement confinement, int seconds) {
  // Short enough for the footer of the narrowest window.
  const std::string head = "No sACN for " + std::to_string(seconds) + " s: ";
  switch (confinement) {
    case Confinement::wsl:
      return head +
             "under WSL multicast rarely arrives; use mirrored networking or run on the host";
    case Confinement::container:
      return head +
             "in a container multicast arrives only with the host's network (docker run --network "
             "host)";
    case Confinement::none:
      break;
  }
  return head +
         "check the interface, the cable and the firewall (UDP 5568 in, IGMP); see man tessara";
}

std::vector<std::string> start_up_hints(const FileReader& read, int per_socket) {
  std::vector<std::string> hints = firewall_hints(read);
  if (auto igmp = igmp_limit_hint(read, per_socket)) {
    hints.push_back(*igmp);
  }
  return hints;
}

}  // namespace tessara
