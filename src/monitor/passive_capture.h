#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace tessara {

class SACNReceiver;
namespace capture {
class LiveCapture;
}

// Sees what reaches the receive interface without being joined: a live capture of the sACN port
// (and LLRP's) whose multicast datagrams, on groups the sockets have not joined, go to the
// reception service behind the sockets' own (SACNReceiver::inject). Unicast and joined groups
// come through the sockets and are passed over here, so nothing is counted twice.
//
// Opening the capture needs CAP_NET_RAW; without it the constructor throws std::runtime_error
// and `missing_permission_text` says, in one line, how to grant it.
//
// Threads: one thread "sacn-passive" polls the capture in steps of 100 ms; the destructor stops
// it within one step. The receiver must outlive this object.
class PassiveCapture {
 public:
  // Captures on `interface_name` ("any" when empty) the UDP `port` that reception listens on.
  PassiveCapture(SACNReceiver& receiver, const std::string& interface_name,
                 std::uint16_t port = 5568);
  ~PassiveCapture();
  PassiveCapture(const PassiveCapture&) = delete;
  PassiveCapture& operator=(const PassiveCapture&) = delete;

  // Datagrams handed to the service so far.
  std::uint64_t delivered() const { return delivered_.load(); }

  // The line that says what is missing when the capture cannot be opened.
  static std::string missing_permission_text();

 private:
  void run();

  SACNReceiver& receiver_;
  std::unique_ptr<capture::LiveCapture> capture_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::thread thread_;
};

}  // namespace tessara
