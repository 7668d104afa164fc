/*
 * Routes log lines through two process-wide pointers, the log function and the level filter, which
 * the setters may swap while other threads log. The printf-style calls ask the filter first,
 * format into a 1,024-byte stack buffer and hand the text on; log() itself asks no filter.
 * ClientLog takes the same path but prefers its own sink.
 */
#include "lib/bramb/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

#include "lib/utils/log.h"

namespace bramb {

namespace {

void defaultLog(LogLevel level, std::string_view scope, std::string_view msg) {
  std::string line;
  line.reserve(scope.size() + msg.size() + 12);
  line.append("[").append(levelWord(level)).append("][").append(scope).append("] ");
  utils::log::appendEscaped(line, msg);  // a value's line feed cannot forge a line
  line.append("\n");
  // One call for the whole line keeps lines from several threads from mixing, as stdio locks the
  // stream for each call.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<LogFn> g_log_fn{&defaultLog};
std::atomic<LogEnabledFn> g_log_filter{nullptr};

}  // namespace

std::string_view levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::err:
      return "ERROR";
    case LogLevel::warn:
      return " WARN";
    case LogLevel::info:
      return " INFO";
    case LogLevel::debug:
      return "DEBUG";
  }
  return "DEBUG";
}

// Null becomes the default here, so log() can call the pointer unchecked.
void setLogFunction(LogFn fn) { g_log_fn.store(fn != nullptr ? fn : &defaultLog); }

void setLogFilter(LogEnabledFn fn) { g_log_filter.store(fn); }

bool logEnabled(LogLevel level) {
  LogEnabledFn f = g_log_filter.load();
  return f == nullptr || f(level);
}

void log(LogLevel level, std::string_view scope, std::string_view msg) {
  g_log_fn.load()(level, scope, msg);
}

namespace {

// Formats a line into `buf` (at most its size less one byte kept); nullopt
// when the format fails.
template <size_t N>
std::optional<std::string_view> formatLine(char (&buf)[N], const char* fmt, va_list ap) {
  int n = std::vsnprintf(buf, N, fmt, ap);
  if (n < 0) return std::nullopt;
  // vsnprintf returns the length the full text needed: for 2,000 bytes, min(2000, 1023) keeps
  // 1,023, leaving out the terminator.
  return std::string_view(buf, std::min(static_cast<size_t>(n), N - 1));
}

}  // namespace

void vlogPrintf(LogLevel level, std::string_view scope, const char* fmt, va_list ap) {
  if (!logEnabled(level)) return;
  char buf[1024];
  if (auto msg = formatLine(buf, fmt, ap)) log(level, scope, *msg);
}

void ClientLog::printf(LogLevel level, std::string_view scope, std::string_view kind,
                       const char* fmt, ...) const {
  if (!logEnabled(level)) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  auto msg = formatLine(buf, fmt, ap);
  va_end(ap);
  if (!msg) return;
  // A null pointer and an empty std::function both fall back to the log function.
  if (sink_ != nullptr && *sink_) {
    (*sink_)(client_, kind, level, scope, *msg);
  } else {
    log(level, scope, *msg);
  }
}

void logPrintf(LogLevel level, std::string_view scope, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogPrintf(level, scope, fmt, ap);
  va_end(ap);
}

}  // namespace bramb
