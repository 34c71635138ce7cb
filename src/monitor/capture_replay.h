#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "net/datagram_listener.h"

namespace tessara {

// Plays a capture file into a datagram listener on a thread of its own, "sacn-replay": at a
// speed against `clock` (1 is real time), or as fast as it can (speed 0); paused; or moved to a
// position, forward by reading on as fast as it can, back by starting over from the beginning
// with a fresh listener. Between datagrams the listener gets `on_periodic` with the capture time
// reached, so that silence in the file passes as it did on the wire. Time never goes past the
// last datagram.
//
// It first reads the whole file once to learn its span and whether it is damaged; a damaged file
// is played up to the damage and the error is kept in the status.
//
// Threads: every member on one owner thread (the GUI's); the factory and the listener only ever
// on the replay thread. The destructor stops and joins the thread; it stops between two batches
// of datagrams, so it never waits long.
class CaptureReplay {
 public:
  // Called on the replay thread at the start and before each start-over; returns the listener
  // to feed from then on (a fresh, empty analysis).
  using FeedFactory = std::function<std::shared_ptr<DatagramListener>()>;

  static constexpr double AS_FAST_AS_POSSIBLE = 0.0;

  enum class State { Scanning, Playing, Paused, Ended };

  struct Status {
    State state = State::Scanning;
    bool scanned = false;          // span and count below are known
    double start = 0.0;            // capture time of the first datagram
    double end = 0.0;              // of the last one before the end or the damage
    double position = 0.0;         // capture time reached
    std::uint64_t total = 0;       // sACN datagrams in the file (before any damage)
    std::uint64_t fed = 0;         // handed to the listener since the last start-over
    std::uint64_t skipped = 0;     // frames that were not sACN
    std::uint64_t generation = 0;  // counts the listeners made: a change means "start over"
    double speed = 1.0;
    std::string error;  // why the file could not be read to its end; empty when whole
  };

  // Opens the file at once: throws std::runtime_error with a message naming the file when it
  // cannot be opened or is not a capture we can read. Starts playing at `speed`.
  CaptureReplay(std::string path, FeedFactory factory, double speed = 1.0,
                Clock clock = wall_clock_now);
  ~CaptureReplay();
  CaptureReplay(const CaptureReplay&) = delete;
  CaptureReplay& operator=(const CaptureReplay&) = delete;

  void play();
  void pause();
  void set_speed(double speed);
  // Moves to capture time `time` (clamped to the file's span) and goes on as before.
  void seek(double time);

  Status status() const;
  const std::string& path() const { return path_; }

 private:
  struct Request {
    bool stop = false;
    bool paused = false;
    double speed = 1.0;
    bool seek = false;
    double seek_to = 0.0;
    bool reanchor = false;
  };

  void run();
  void scan();
  void update(const std::function<void(Status&)>& change);

  const std::string path_;
  FeedFactory factory_;
  Clock clock_;

  mutable std::mutex mutex_;  // guards request_ and status_
  std::condition_variable wake_;
  Request request_;
  Status status_;
  std::thread thread_;
};

}  // namespace tessara
