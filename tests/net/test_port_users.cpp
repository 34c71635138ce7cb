/*
 * Checks how UDP sockets on a port are read from the kernel's table, put into words for the user
 * and looked up live. The parsing and wording tests use fixed input. The last two open real
 * sockets, one in this process and one in a forked child, to show that own sockets are left out
 * and another process's socket is found with its owner.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/platform_net.h"
#include "net/port_users.h"

namespace tessara::net {
namespace {

TEST(ProcNetUdp, ReadsAddressPortOwnerAndInodeOfEachSocket) {
  const char* table =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n"
      "  123: 00000000:15C0 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        "
      "0 48213 2 0000000000000000 0\n"
      "  124: 0100007F:15C0 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
      "0 48214 2 0000000000000000 0\n"
      "  125: garbage\n"
      "  126: 0100007F:XYZ 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
      "0 1 2 0000000000000000 0\n";
  // The heading, the row without fields and the row whose port is not hexadecimal give no entry
  // and no error.
  const std::vector<UdpSocketEntry> expected = {{"0.0.0.0", 5568, 1000, 48213},
                                                {"127.0.0.1", 5568, 0, 48214}};
  EXPECT_EQ(parse_proc_net_udp(table), expected);

  // An IPv6 address is four 32-bit words, each reversed on its own. The last word 01000000
  // therefore ends the address in 1, giving ::1.
  const char* table6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "   40: 00000000000000000000000000000000:15C0 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000   106        0 777 2 0000000000000000 0\n"
      "   41: 00000000000000000000000001000000:15C0 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000   106        0 778 2 0000000000000000 0\n";
  const std::vector<UdpSocketEntry> expected6 = {{"::", 5568, 106, 777}, {"::1", 5568, 106, 778}};
  EXPECT_EQ(parse_proc_net_udp(table6), expected6);
}

TEST(PortSharing, NamesTheFirstThreeUsersAndCountsTheRest) {
  // With nobody else on the port there is no text at all, rather than an empty one.
  EXPECT_FALSE(port_sharing_text(5568, {}));
  const PortUser known{{"0.0.0.0", 5568, 1000, 1}, "listener (pid 42)"};
  const PortUser unknown{{"::", 5568, 0, 2}, std::nullopt};
  const auto one = port_sharing_text(5568, {unknown});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->warning,
            "UDP 5568 is also open by 1 other socket(s): unknown process on ::, uid 0; unicast "
            "sACN may go to them instead of this program");
  EXPECT_EQ(one->notice,
            "UDP 5568 is shared with unknown process on ::, uid 0: unicast sACN may go there "
            "instead");
  // Three of the five are named in the order given, repeats included, and the remaining two become
  // "and 2 more"; the leading count is still the full five.
  const auto five = port_sharing_text(6000, {known, known, unknown, known, known});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->warning,
            "UDP 6000 is also open by 5 other socket(s): listener (pid 42) on 0.0.0.0, uid 1000; "
            "listener (pid 42) on 0.0.0.0, uid 1000; unknown process on ::, uid 0; and 2 more; "
            "unicast sACN may go to them instead of this program");
}

TEST(ProcNetUdp, OwnSocketsAreNotOthers) {
  UdpSocket socket = UdpSocket::open();
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which is then read back from the socket.
  socket.bind(loopback, 0);
  const std::uint16_t port = socket.local_address()->port;
  struct stat info {};
  ASSERT_EQ(::fstat(socket.fd(), &info), 0);
  // The inode that fstat gives for a socket is the number in the table's inode column, which is
  // how a row is matched to a process.
  EXPECT_TRUE(own_socket_inodes().contains(info.st_ino));
  EXPECT_TRUE(other_port_users(port).empty());
}

TEST(ProcNetUdp, SocketOfAnotherProcessIsFoundWithItsProcess) {
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  // The other process takes a port of the system's choosing and says which: a port found free
  // here and bound there could be taken meanwhile by a test running beside this one.
  int ready[2];
  // The first pipe brings the port from child to parent; the second keeps the child waiting until
  // the parent closes its end.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // The child makes no test assertions and leaves through _exit, so it neither runs the parent's
  // exit handlers nor flushes copied output buffers.
  if (other == 0) {
    ::close(release[1]);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr = loopback;
    socklen_t size = sizeof address;
    // Remains 0 if bind or getsockname fails, which the parent's check for a nonzero port catches.
    std::uint16_t bound_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      bound_port = ntohs(address.sin_port);
    }
    [[maybe_unused]] ssize_t n = ::write(ready[1], &bound_port, sizeof bound_port);
    char byte;
    // Blocks until end of file, holding the socket open meanwhile. That end comes only because the
    // child closed its own copy of the write end first.
    n = ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_NE(port, 0);
  // Must run before the release pipe is closed, since the child's exit takes its socket out of the
  // table.
  const std::vector<PortUser> users = other_port_users(port);
  ::close(release[1]);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the child has been reaped, so a mismatch from here on leaves no process or
  // pipe behind.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].socket.local_address, "127.0.0.1");
  EXPECT_EQ(users[0].socket.local_port, port);
  EXPECT_EQ(users[0].socket.uid, ::getuid());
  ASSERT_TRUE(users[0].owner.has_value());
  EXPECT_NE(users[0].owner->find("(pid " + std::to_string(other) + ")"), std::string::npos)
      << *users[0].owner;
}

}  // namespace
}  // namespace tessara::net
