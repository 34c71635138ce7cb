/*
 * Watches the wire for multicast that the sockets have not joined and injects it into the receiver
 * from a polling thread. Each poll compares datagram destinations with the groups joined at that
 * moment, and growth in the capture's drop count is passed on as well.
 */
#include "monitor/passive_capture.h"

#include <set>

#include "base/logger.h"
#include "base/thread_name.h"
#include "monitor/sacn_receiver.h"
#include "net/capture_file.h"
#include "net/sacn_socket.h"

namespace tessara {
namespace {

constexpr int POLL_MS = 100;

}  // namespace

PassiveCapture::PassiveCapture(SACNReceiver& receiver, const std::string& interface_name,
                               std::uint16_t port)
    : receiver_(receiver),
      capture_(std::make_unique<capture::LiveCapture>(
          interface_name.empty() ? std::string("any") : interface_name, port)) {
  // Started last: if opening the capture throws, no thread exists yet.
  thread_ = std::thread([this] { run(); });
}

PassiveCapture::~PassiveCapture() {
  // The flag is set before the loop is broken, so the thread finds it when poll returns. The join
  // keeps capture_ alive until run() has finished with it.
  stopping_.store(true);
  capture_->break_loop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string PassiveCapture::missing_permission_text() {
  return "Listen only sees unjoined multicast only with CAP_NET_RAW: sudo setcap cap_net_raw=ep "
         "$(command -v tessara), then start it again (see man tessara)";
}

void PassiveCapture::run() {
  set_current_thread_name("sacn-passive");
  std::uint64_t reported_drops = 0;
  try {
    while (!stopping_.load()) {
      // Read once a poll: the joins change only when the operator changes the plan.
      const std::set<std::string> joined = receiver_.joined_groups();
      capture_->poll(POLL_MS, [&](const capture::Datagram& datagram) {
        const IpAddress& destination = datagram.info.destination_ip;
        if (!destination.is_multicast() || joined.contains(destination.to_string())) {
          return;  // the sockets have it
        }
        // Refused datagrams, such as those arriving while reception is stopped, are not counted as
        // delivered.
        if (receiver_.inject(datagram.payload, datagram.info)) {
          delivered_.fetch_add(1);
        }
      });
      const std::uint64_t drops = capture_->kernel_drops();
      // kernel_drops is a running total, so only its growth is added: 120 and then 150 adds 30 the
      // second time.
      if (drops > reported_drops) {
        receiver_.add_kernel_drops(drops - reported_drops);
        reported_drops = drops;
      }
    }
  } catch (const std::exception& e) {
    logger::get().error("[ERROR] passive capture stopped: {}", e.what());
  }
}

}  // namespace tessara
