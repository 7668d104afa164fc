#pragma once
// Pacing of an accept loop through failures. Out of file descriptors (or
// kernel memory) accept fails at once, again and again, while the waiting
// connection stays queued: a loop that retried at once would spin and write
// a log line per try. With this it pauses, longer each time up to
// kMaxAcceptPause, and logs the first failure of a run and its end only.
//
// Thread-safety: none; one belongs to the thread running its accept loop.

#include <chrono>
#include <cstdint>

#include "lib/utils/error.h"

namespace net::accept_backoff {

inline constexpr std::chrono::milliseconds kFirstAcceptPause{10};
// Also how late a loop may notice a stop request made during a pause.
inline constexpr std::chrono::milliseconds kMaxAcceptPause{250};

class AcceptBackoff {
 public:
  struct Step {
    std::chrono::milliseconds pause;
    // True for the first failure of a run, and for one whose error differs
    // from the last one reported: the loop logs it.
    bool report;
  };
  // After a failed accept with `e`: the pause before the next try.
  Step failed(utils::Error e);
  // After a successful accept: the failures of the run it ends (0 when the
  // last accept succeeded too); the loop logs a non-zero count.
  uint64_t succeeded();

 private:
  uint64_t failures_ = 0;
  utils::Error reported_ = utils::Error::IoError;
  std::chrono::milliseconds pause_{0};
};

// The line an accept loop logs for a reported failure, e.g. "No file
// descriptor free (error.TooManyOpenFiles): new connections wait, retrying
// quietly until one is accepted". A static NUL-terminated text.
const char* failureText(utils::Error e);

}  // namespace net::accept_backoff
