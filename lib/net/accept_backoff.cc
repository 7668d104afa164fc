/*
 * Paces an accept loop: consecutive failures lengthen the pause and are logged sparingly, and a
 * success ends the run and resets the pause.
 */
#include "lib/net/accept_backoff.h"

#include <algorithm>

namespace net::accept_backoff {

AcceptBackoff::Step AcceptBackoff::failed(utils::Error e) {
  const bool report = failures_ == 0 || e != reported_;
  if (report) reported_ = e;
  ++failures_;
  // One run pauses 10, 20, 40, 80, 160, then 250 ms from there on.
  pause_ = pause_.count() == 0 ? kFirstAcceptPause : std::min(pause_ * 2, kMaxAcceptPause);
  return Step{pause_, report};
}

uint64_t AcceptBackoff::succeeded() {
  pause_ = std::chrono::milliseconds(0);
  const uint64_t n = failures_;
  // reported_ may stay stale, since a zero count alone makes the next failure reported.
  failures_ = 0;
  return n;
}

const char* failureText(utils::Error e) {
  switch (e) {
    case utils::Error::TooManyOpenFiles:
      return "No file descriptor free (error.TooManyOpenFiles): new connections wait, retrying "
             "quietly until one is accepted";
    case utils::Error::OutOfMemory:
      return "Out of kernel memory (error.OutOfMemory): new connections wait, retrying quietly "
             "until one is accepted";
    default:
      return "Accept failed: retrying quietly until a connection is accepted";
  }
}

}  // namespace net::accept_backoff
