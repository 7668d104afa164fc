#pragma once
// A budget of log lines for events that a client can cause at will and
// without a key (failed logins, refused or timed-out connections). Each key
// (the client's address) may write `per_key` lines per window and all keys
// together `total`; lines beyond that are counted, not written, and the
// count is reported with the next line written for the same key. Without
// it, a stranger sending failed logins in a loop writes the log file as
// fast as the disk takes it.
//
// Windows are fixed: a key's window starts with its first line after the
// previous one ended. At most `max_keys` keys are tracked; a key that finds
// the table full of live windows has its lines left out, and their count
// is reported with the next line of any key.
//
// A line may name its kind (a text the caller chooses from a fixed set,
// never one a client wrote): the first line of each kind in a window of
// the total is written whatever the budgets say, so a flood of one fault
// cannot hide that another happened. It still counts against both budgets.
// At most kMaxKinds kinds are kept per window; past that, kinds are not
// looked at.
//
// A key whose lines end for good (a connection that closed) is forgotten;
// its count of lines left out then goes with the next line of any key.
//
// Thread-safety: take() may be called from any thread; the budget locks
// itself and does no I/O.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/utils/log.h"
#include "lib/utils/sync.h"

namespace utils::line_budget {

struct Limits {
  // Lines one key may write per window.
  uint32_t per_key = 10;
  // Lines all keys together may write per window: the bound on the log's
  // growth however many addresses a client has.
  uint32_t total = 60;
  int64_t window_ms = 60'000;
  // Keys tracked at once; bounds the budget's own memory.
  size_t max_keys = 1024;
};

// Kinds of line remembered per window of the total.
inline constexpr size_t kMaxKinds = 256;

class LineBudget {
 public:
  explicit LineBudget(Limits limits = {}) : limits_(limits) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // Asks to write one line for `key` at `now_ms`. Returns nothing when the
  // line is to be left out (it is counted); otherwise the number of lines
  // left out since the last line written for `key`, plus those of keys that
  // found no room in the table, for the caller to report with this line.
  // A line of kind `kind` (empty: none) is written when it is the first of
  // its kind in the current window, whatever the budgets.
  std::optional<uint64_t> take(std::string_view key, int64_t now_ms,
                               std::string_view kind = {}) EXCLUDES(mu_);
  // Forgets `key`: the count of its lines left out and not yet reported is
  // reported with the next line of any key.
  void forget(std::string_view key) EXCLUDES(mu_);

  // Logs one line (printf syntax, as utils::log) for `key` at `now_ms` when
  // its level is enabled and the budget allows, with the count of lines
  // left out before it appended. A line below the log level costs nothing.
  void log(std::string_view key, int64_t now_ms, log::Level level, std::string_view scope,
           const char* fmt, ...) EXCLUDES(mu_) __attribute__((format(printf, 6, 7)));
  void vlog(std::string_view key, int64_t now_ms, log::Level level, std::string_view scope,
            const char* fmt, va_list args) EXCLUDES(mu_) __attribute__((format(printf, 6, 0)));
  // The same for a line of kind `kind` (see take()).
  void logKind(std::string_view key, std::string_view kind, int64_t now_ms, log::Level level,
               std::string_view scope, const char* fmt, ...) EXCLUDES(mu_)
      __attribute__((format(printf, 7, 8)));
  void vlogKind(std::string_view key, std::string_view kind, int64_t now_ms, log::Level level,
                std::string_view scope, const char* fmt, va_list args) EXCLUDES(mu_)
      __attribute__((format(printf, 7, 0)));

 private:
  struct Entry {
    int64_t window_start = 0;
    uint32_t lines = 0;
    uint64_t left_out = 0;
  };

  // Drops entries whose window has ended; their unreported counts move to
  // unattributed_.
  void sweepLocked(int64_t now_ms) REQUIRES(mu_);

  const Limits limits_;
  sync::Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
  int64_t total_window_start_ GUARDED_BY(mu_) = 0;
  uint32_t total_lines_ GUARDED_BY(mu_) = 0;
  // Kinds that have had a line in the current window of the total.
  std::set<std::string, std::less<>> kinds_ GUARDED_BY(mu_);
  uint64_t unattributed_ GUARDED_BY(mu_) = 0;
  int64_t last_sweep_ms_ GUARDED_BY(mu_) = 0;
};

}  // namespace utils::line_budget
