#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessara {

// Plain one-line explanations of why sACN may not arrive, for someone new to show networks:
// a firewall that keeps UDP 5568 out, a multicast membership limit below what the socket set
// needs, and running where multicast from the network rarely arrives (WSL, a container).
// Everything is read from files the system lets an ordinary user read; what cannot be read is
// not guessed at.

// The whole text of a file, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
FileReader system_file_reader();

// Firewall rule sets we can read that let no sACN in: ufw (enabled, incoming policy DROP or
// REJECT, no rule naming port 5568) and firewalld (its default zone names neither port 5568/udp
// nor a service that holds it). One line each, with the command that opens the port.
std::vector<std::string> firewall_hints(const FileReader& read);

// When the kernel allows fewer multicast memberships per socket than `per_socket` (the groups
// the socket set joins on each of its sockets): one line naming the sysctl.
std::optional<std::string> igmp_limit_hint(const FileReader& read, int per_socket);

// For when the system refused IPv6 group memberships: one line naming what bounds them per
// socket (net.ipv6.mld_max_msf, net.core.optmem_max: the option memory each membership takes
// from), with the values read, and the command that raises them. `per_socket` is the IPv6 groups
// the socket set puts on one socket.
std::string ipv6_membership_hint(const FileReader& read, int per_socket);

enum class Confinement { none, wsl, container };

// WSL from the kernel's version text; a container from the marks that container engines leave
// (/.dockerenv, /run/.containerenv, a "container" entry in process 1's environment, or a
// container engine named in process 1's control groups).
Confinement detect_confinement(const FileReader& read);

// The line to show when nothing at all has arrived for a while: what to check, most likely cause
// first.
std::string no_data_hint(Confinement confinement, int seconds);

// Every hint that can be given at start, in the order to show them.
std::vector<std::string> start_up_hints(const FileReader& read, int per_socket);

}  // namespace tessara
