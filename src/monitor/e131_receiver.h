#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "e131/e131_packet.h"
#include "monitor/analysis_types.h"
#include "monitor/models.h"
#include "net/datagram_listener.h"

namespace tessara {

class MulticastReceiverSocket;
namespace analysis {
class StreamAnalysis;
}

enum class UniverseChange {
  Available,  // the first valid data packet of the universe, or the first after it was lost
  Lost,       // no valid data packet of the universe for LOSS_TIMEOUT seconds
};

// What the E1.31 layer has seen since it was created.
struct E131Counters {
  std::uint64_t datagrams = 0;          // everything handed to the layer
  std::uint64_t data_packets = 0;       // valid data packets with START code 0 (levels)
  std::uint64_t other_start_codes = 0;  // valid data packets with another START code
  std::uint64_t terminated = 0;         // stream-terminated data packets (slots ignored)
  std::uint64_t sync_packets = 0;
  std::uint64_t discovery_packets = 0;
  // Datagrams of E1.31's neighbours (draft and secure sACN, RDMnet, LLRP), per e131::Neighbour:
  // named, never delivered, and not counted as invalid.
  std::array<std::uint64_t, e131::NEIGHBOUR_COUNT> neighbours{};
  std::uint64_t invalid = 0;  // dropped datagrams, the sum of `rejected`
  std::array<std::uint64_t, e131::PARSE_ERROR_COUNT> rejected{};  // per e131::ParseError

  std::uint64_t neighbours_of(e131::Neighbour kind) const {
    return neighbours[static_cast<std::size_t>(kind)];
  }
  std::uint64_t rejected_for(e131::ParseError error) const {
    return rejected[static_cast<std::size_t>(error)];
  }
};

// The E1.31 receiver over one socket set. Its datagram handler parses every datagram the set
// delivers and hands each valid data packet with START code 0 to every callback registered for its
// universe, synchronously, whatever its priority, its sequence number, or whether its levels
// changed. A universe is reported available at its first such packet, before that packet is
// dispatched, so a callback registered from within the availability listener gets that very packet
// too. It is reported lost after LOSS_TIMEOUT seconds without one, and available again when data
// returns. A stream-terminated packet is delivered too, marked `terminated` (its slots carry
// nothing), so that a source's end is seen where its levels are. Packets with another START
// code (per-address priority, text ...), synchronization and discovery packets are counted and
// never delivered; a datagram that fails any check of the standard is dropped and counted. Each
// delivered packet carries how it came in (`info`) and whether the stream analysis, when one is
// set, accepted it under the sequence rule (`accepted`).
//
// Threads: the handler, and so the availability listener and every callback, runs on the socket
// set's processing thread only. Registration, start, stop, joins and `counters` may be called from
// any thread, also from within the listener or a callback. The handler shares ownership of what it
// uses, so it may go on running after the receiver is gone: callbacks can still be called after
// `stop` returned (the socket set lets a late processing thread drain what was queued before the
// stop), so what they capture must outlive them or tolerate that.
//
// Wiring:
//   auto socket = std::make_shared<MulticastReceiverSocket>(bind_address, SACN_PORT, iface);
//   auto receiver = std::make_shared<E131Receiver>(socket, bind_address);
//   socket->set_listener(receiver->datagram_handler());
//   receiver->set_availability_listener([...](int universe, UniverseChange change) {
//     if (change == UniverseChange::Available) receiver->register_universe_callback(universe, ...);
//   });
//   receiver->start();  // std::system_error when a socket cannot be opened or bound
class E131Receiver {
 public:
  using PacketCallback = std::function<void(const E131Packet&)>;
  using AvailabilityListener = std::function<void(int universe, UniverseChange change)>;

  static constexpr double LOSS_TIMEOUT = analysis::STREAM_LOSS_TIMEOUT;

  // Opens nothing; the receiver takes its datagrams only from `socket` once it is the set's
  // listener (socket->set_listener(receiver->datagram_handler())).
  explicit E131Receiver(std::shared_ptr<MulticastReceiverSocket> socket,
                        std::string bind_address = "0.0.0.0");
  ~E131Receiver();

  E131Receiver(const E131Receiver&) = delete;
  E131Receiver& operator=(const E131Receiver&) = delete;

  // The listener to give to the socket set; always the same object.
  std::shared_ptr<DatagramListener> datagram_handler() const;

  void set_availability_listener(AvailabilityListener listener);

  // A second consumer: every datagram, parsed or rejected, with how it came in, and every tick,
  // before any callback sees it. Not from within a callback or the availability listener.
  void set_analysis(std::shared_ptr<analysis::StreamAnalysis> analysis);

  // Adds a callback for `universe` (several may be registered; each is called in order).
  void register_universe_callback(int universe, PacketCallback callback);

  // Start and stop the socket set (and nothing else). `start` passes on std::system_error.
  void start();
  void stop();

  // Joins the universe's group 239.255.H.L through the socket set. Throws std::invalid_argument
  // for a universe outside 1..63999 (but for the discovery universe, 64214) and std::runtime_error
  // when the set cannot join it.
  void join_universe(int universe);
  // Leaves the universe's group; nothing happens when it was not joined.
  void leave_universe(int universe);

  // A snapshot of the counters; any thread.
  E131Counters counters() const;

  const std::shared_ptr<MulticastReceiverSocket>& socket() const { return socket_; }
  const std::string& bind_address() const { return bind_address_; }

 private:
  class Handler;

  std::shared_ptr<MulticastReceiverSocket> socket_;
  std::string bind_address_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace tessara
