/*
 * The owner's calls only leave requests under a mutex and wake the replay thread, which does all
 * reading and feeding. That thread scans the file once for its span, then loops: take the
 * requests, feed a batch of datagrams up to a target time, publish the status, wait. Pacing rests
 * on an anchor, a pair of wall time and capture time taken together, which is renewed whenever
 * speed, pause or position changes.
 */
#include "monitor/capture_replay.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "base/thread_name.h"
#include "net/capture_file.h"

namespace tessara {
namespace {

// Datagrams fed between two looks at the owner's requests.
constexpr int BATCH = 512;
// Longest wait between two steps of a paced replay (seconds of wall time).
constexpr double LONGEST_WAIT = 0.1;

}  // namespace

CaptureReplay::CaptureReplay(std::string path, FeedFactory factory, double speed, Clock clock)
    : path_(std::move(path)), factory_(std::move(factory)), clock_(std::move(clock)) {
  capture::CaptureReader probe(path_);  // a file we cannot open at all fails here, at once
  request_.speed = speed;
  status_.speed = speed;
  // Started last, since the thread uses the request and status set above.
  thread_ = std::thread([this] { run(); });
}

CaptureReplay::~CaptureReplay() {
  {
    std::lock_guard lock(mutex_);
    request_.stop = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CaptureReplay::play() {
  {
    std::lock_guard lock(mutex_);
    if (status_.state == State::Ended) {  // play at the end starts again from the beginning
      request_.seek = true;
      request_.seek_to = status_.start;
    }
    request_.paused = false;
    // Without a new anchor, the time spent paused would count as elapsed and be played in one
    // burst.
    request_.reanchor = true;
  }
  wake_.notify_all();
}

void CaptureReplay::pause() {
  {
    std::lock_guard lock(mutex_);
    request_.paused = true;
    // Also what wakes the thread: its wait looks for stop, seek or reanchor, not for `paused`.
    request_.reanchor = true;
  }
  wake_.notify_all();
}

void CaptureReplay::set_speed(double speed) {
  {
    std::lock_guard lock(mutex_);
    request_.speed = speed;
    status_.speed = speed;
    // The new speed counts from here only. Ten seconds after an anchor at 100, speed 1 has reached
    // 110; changing to 2 on the old anchor would jump to 120.
    request_.reanchor = true;
  }
  wake_.notify_all();
}

void CaptureReplay::seek(double time) {
  {
    std::lock_guard lock(mutex_);
    request_.seek = true;
    // Stored as given and clamped by `run`, which knows the span. Of several seeks made before the
    // thread looks, the last one wins.
    request_.seek_to = time;
  }
  wake_.notify_all();
}

CaptureReplay::Status CaptureReplay::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// `change` runs with the mutex held, so it must not call anything that locks it again.
void CaptureReplay::update(const std::function<void(Status&)>& change) {
  std::lock_guard lock(mutex_);
  change(status_);
}

void CaptureReplay::scan() {
  std::uint64_t total = 0;
  double start = 0.0;
  double end = 0.0;
  std::string error;
  std::uint64_t skipped = 0;
  try {
    capture::CaptureReader reader(path_);
    while (const auto datagram = reader.next()) {
      const double t = datagram->info.receive_time;
      if (total == 0) {
        start = end = t;
      }
      // Receive times may step backwards in a file, so the end is the largest one and not the
      // last.
      end = std::max(end, t);
      ++total;
      if (total % 4096 == 0) {
        std::lock_guard lock(mutex_);
        // Leaves the status unscanned; `run` then ends at its first look at the requests.
        if (request_.stop) {
          return;
        }
      }
    }
    skipped = reader.skipped().total();
  } catch (const std::exception& e) {
    error = e.what();
  }
  update([&](Status& s) {
    s.scanned = true;
    s.total = total;
    s.start = start;
    s.end = end;
    s.position = start;
    s.skipped = skipped;
    s.error = error;
  });
}

void CaptureReplay::run() {
  set_current_thread_name("sacn-replay");
  scan();
  const Status scanned = status();
  const double start = scanned.start;
  const double end = scanned.end;

  std::unique_ptr<capture::CaptureReader> reader;
  std::shared_ptr<DatagramListener> feed;
  struct Next {
    bool held = false;
    DatagramInfo info;
    std::vector<std::uint8_t> payload;
  } next;
  bool exhausted = false;
  double position = start;
  std::uint64_t fed = 0;

  const auto start_over = [&] {
    next.held = false;
    exhausted = false;
    position = start;
    fed = 0;
    try {
      reader = std::make_unique<capture::CaptureReader>(path_);
    } catch (const std::exception&) {
      reader.reset();  // the file went away since the scan: nothing more to play
      exhausted = true;
    }
    // Made even when the file could not be reopened, so `feed` is set whenever the loop uses it.
    feed = factory_();
    update([&](Status& s) {
      ++s.generation;
      s.fed = 0;
      s.position = start;
    });
  };
  // Holds the next datagram of the file; false at the end or at the damage.
  const auto pull = [&]() -> bool {
    // A datagram stays held until it is fed, so repeated calls are harmless and one that lies
    // beyond the target waits for a later turn.
    if (next.held) {
      return true;
    }
    if (exhausted) {
      return false;
    }
    try {
      const auto datagram = reader->next();
      if (!datagram) {
        exhausted = true;
        return false;
      }
      next.info = datagram->info;
      next.payload.assign(datagram->payload.begin(), datagram->payload.end());
      next.held = true;
      return true;
    } catch (const std::exception&) {
      exhausted = true;  // the scan has told what is wrong
      return false;
    }
  };

  start_over();
  // A position to read on to as fast as possible (a seek), when `fast` is set.
  bool fast = false;
  double fast_to = 0.0;
  double anchor_wall = clock_();
  double anchor_capture = position;
  for (;;) {
    Request request;
    {
      std::lock_guard lock(mutex_);
      request = request_;
      // Seek and reanchor are taken once; stop, pause and speed stay in force.
      request_.seek = false;
      request_.reanchor = false;
    }
    if (request.stop) {
      break;
    }
    if (request.seek) {
      // The inner max keeps the upper bound from falling below the lower one, which std::clamp
      // requires.
      const double target = std::clamp(request.seek_to, start, std::max(start, end));
      // The reader only goes forward. From position 50, a seek to 80 reads on, while one to 30
      // starts over and reads up to 30.
      if (target < position) {
        start_over();
      }
      fast = true;
      fast_to = target;
    }
    if (request.reanchor) {
      anchor_wall = clock_();
      anchor_capture = position;
    }
    // A seek is carried out even while paused; the pause takes hold again once the target is
    // reached.
    const bool paused = request.paused && !fast;
    bool more = true;
    if (!paused) {
      double target = std::numeric_limits<double>::infinity();
      if (fast) {
        target = fast_to;
      } else if (request.speed > 0.0) {
        // With an anchor at capture time 100, 3 s of wall time at speed 2 give a target of 106.
        target = anchor_capture + (clock_() - anchor_wall) * request.speed;
      }
      for (int n = 0; n < BATCH && pull() && next.info.receive_time <= target; ++n) {
        feed->on_datagram(next.payload, next.info);
        position = std::max(position, next.info.receive_time);
        next.held = false;
        ++fed;
      }
      // Looks one datagram ahead, as its time limits how far silence may pass and its absence
      // marks the end.
      more = pull();
      if (target != std::numeric_limits<double>::infinity()) {
        // Silence passes too: up to the target, never past the next datagram or the end.
        const double reached = std::min(target, more ? next.info.receive_time : end);
        if (reached > position) {
          position = reached;
          feed->on_periodic(position);
        }
      }
      if (fast && (position >= fast_to || !more)) {
        fast = false;
        anchor_wall = clock_();
        anchor_capture = position;
      }
    } else {
      // Nothing is read while paused, so a file not yet known to be exhausted counts as having
      // more.
      more = next.held || !exhausted;
    }
    const State state = !more ? State::Ended : paused ? State::Paused : State::Playing;
    update([&](Status& s) {
      s.position = position;
      s.fed = fed;
      s.state = state;
    });

    std::unique_lock lock(mutex_);
    const auto asked = [this] { return request_.stop || request_.seek || request_.reanchor; };
    if (fast || (state == State::Playing && request.speed <= 0.0)) {
      continue;  // as fast as it can
    }
    // No timeout here: an owner call that sets none of the flags in `asked` would go unnoticed.
    if (state != State::Playing) {
      wake_.wait(lock, asked);
      continue;
    }
    // Playing means a datagram is held, and the speed is above zero here. One 2 s ahead at speed 4
    // is due in 0.5 s, cut to 0.1 s so that position and periodic calls keep moving.
    const double until_next = (next.info.receive_time - position) / request.speed;
    const double wait = std::clamp(until_next, 0.0, LONGEST_WAIT);
    wake_.wait_for(lock, std::chrono::duration<double>(wait), asked);
  }
}

}  // namespace tessara
