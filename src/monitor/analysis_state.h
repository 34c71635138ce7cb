#pragma once

// Loss and termination: the state of a stream from when its packets came. Pure and inline, as
// the packet path asks for it with every packet.

#include "monitor/analysis_types.h"

namespace tessara::analysis {

// What the state of a stream is judged from.
struct StreamActivity {
  bool terminated = false;  // the stream-terminated bit came, and no levels since
  bool has_levels = false;  // a level packet ever came
  double first_seen = 0.0;
  double last_levels = 0.0;       // the last level packet
  double last_live_levels = 0.0;  // the last one without the preview bit; 0 when none
};

// Terminated until levels come again; lost after `loss_timeout` without levels (counted from
// the first packet when none ever came); preview only when every level packet within the loss
// timeout had the preview bit; live otherwise.
inline StreamState stream_state(const StreamActivity& a, double now, double loss_timeout) {
  if (a.terminated) {
    return StreamState::Terminated;
  }
  const double reference = a.has_levels ? a.last_levels : a.first_seen;
  if (now - reference >= loss_timeout) {
    return StreamState::Lost;
  }
  if (a.has_levels && (a.last_live_levels <= 0.0 || now - a.last_live_levels >= loss_timeout)) {
    return StreamState::PreviewOnly;
  }
  return StreamState::Live;
}

// Whether per-address priorities last received at `pap_last` (0: never) still apply at `now`.
inline bool pap_fresh(double pap_last, double now, double pap_timeout) {
  return pap_last > 0.0 && now - pap_last < pap_timeout;
}

}  // namespace tessara::analysis
