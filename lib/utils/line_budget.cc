#include "lib/utils/line_budget.h"

#include <cstdarg>
#include <cstdio>

namespace utils::line_budget {

namespace {

// A clock that went back also ends the window, so it cannot stay shut.
bool ended(int64_t start, int64_t now_ms, int64_t window_ms) {
  return now_ms < start || now_ms - start >= window_ms;
}

}  // namespace

std::optional<uint64_t> LineBudget::take(std::string_view key, int64_t now_ms,
                                         std::string_view kind) {
  sync::MutexLock lock(mu_);
  if (ended(total_window_start_, now_ms, limits_.window_ms)) {
    total_window_start_ = now_ms;
    total_lines_ = 0;
    kinds_.clear();
  }
  // The first line of its kind in this window goes out whatever the rest.
  bool first_of_kind = false;
  if (!kind.empty() && kinds_.size() < kMaxKinds && !kinds_.contains(kind)) {
    kinds_.emplace(kind);
    first_of_kind = true;
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // A full table is swept now and then, not on every line: while it is
    // full of live windows, a flood from many addresses would otherwise
    // pay a walk of the whole table per line.
    if (entries_.size() >= limits_.max_keys &&
        ended(last_sweep_ms_, now_ms, limits_.window_ms / 16)) {
      sweepLocked(now_ms);
    }
    if (entries_.size() >= limits_.max_keys) {
      if (first_of_kind) {
        ++total_lines_;
        const uint64_t reported = unattributed_;
        unattributed_ = 0;
        return reported;
      }
      ++unattributed_;
      return std::nullopt;
    }
    it = entries_.emplace(std::string(key), Entry{now_ms, 0, 0}).first;
  } else if (ended(it->second.window_start, now_ms, limits_.window_ms)) {
    it->second.window_start = now_ms;
    it->second.lines = 0;
  }
  Entry& e = it->second;
  if (!first_of_kind && (e.lines >= limits_.per_key || total_lines_ >= limits_.total)) {
    ++e.left_out;
    return std::nullopt;
  }
  ++e.lines;
  ++total_lines_;
  const uint64_t reported = e.left_out + unattributed_;
  e.left_out = 0;
  unattributed_ = 0;
  return reported;
}

void LineBudget::forget(std::string_view key) {
  sync::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  unattributed_ += it->second.left_out;
  entries_.erase(it);
}

void LineBudget::log(std::string_view key, int64_t now_ms, log::Level level,
                     std::string_view scope, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlog(key, now_ms, level, scope, fmt, args);
  va_end(args);
}

void LineBudget::vlog(std::string_view key, int64_t now_ms, log::Level level,
                      std::string_view scope, const char* fmt, va_list args) {
  vlogKind(key, {}, now_ms, level, scope, fmt, args);
}

void LineBudget::logKind(std::string_view key, std::string_view kind, int64_t now_ms,
                         log::Level level, std::string_view scope, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlogKind(key, kind, now_ms, level, scope, fmt, args);
  va_end(args);
}

void LineBudget::vlogKind(std::string_view key, std::string_view kind, int64_t now_ms,
                          log::Level level, std::string_view scope, const char* fmt,
                          va_list args) {
  if (!log::enabled(level)) return;
  auto left_out = take(key, now_ms, kind);
  if (!left_out) return;
  char message[log::kLineMaxLimit];
  const int n = std::vsnprintf(message, sizeof message, fmt, args);
  // Too long for any log line: the logger would drop it whole as well.
  if (n < 0 || static_cast<size_t>(n) >= sizeof message) return;
  if (*left_out == 0) {
    log::logFn(level, scope, "%s", message);
  } else {
    log::logFn(level, scope, "%s (%llu earlier lines left out)", message,
               static_cast<unsigned long long>(*left_out));
  }
}

void LineBudget::sweepLocked(int64_t now_ms) {
  last_sweep_ms_ = now_ms;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (ended(it->second.window_start, now_ms, limits_.window_ms)) {
      unattributed_ += it->second.left_out;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace utils::line_budget
