#include "lib/utils/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "lib/utils/time.h"
#include "lib/utils/utf8.h"

namespace utils::log {

namespace {

// Relaxed ordering throughout: each value is read on its own, and a thread
// that sees a stale value only sends one line to the previous destination
// or filter setting, which is what would have happened had it logged a
// moment earlier. The logger's own state is protected by its spin lock.
std::atomic<uint8_t> g_min_level{static_cast<uint8_t>(Level::info)};
std::atomic<bool> g_logger_ready{false};
std::atomic<int64_t (*)()> g_clock{nullptr};
std::atomic<int> g_stderr_fd{2};
std::atomic<bool> g_timestamps{true};
std::atomic<bool> g_also_stderr{false};
std::atomic<size_t> g_line_max{kLineMax};

app_logger::AppLogger g_app_logger;

// Writes "[" + time + "][" + level word + "][" + scope + "] " at `line`.
// Returns its length, or 0 when it does not fit in `max` bytes.
size_t formatPrefix(char* line, size_t max, Level level, std::string_view scope) {
  char* p = line;
  char* const end = line + max;
  *p++ = '[';
  if (g_timestamps.load(std::memory_order_relaxed)) {
    auto* clock = g_clock.load(std::memory_order_relaxed);
    const int64_t ms = clock != nullptr ? clock() : time::nowMillis();
    p = std::to_chars(p, end, ms).ptr;  // at most 20 characters: always fits
    *p++ = ']';
    *p++ = '[';
  }
  const std::string_view word = app_logger::levelWord(level);
  const size_t tail = word.size() + 2 + scope.size() + 2;
  if (static_cast<size_t>(end - p) < tail) return 0;
  std::memcpy(p, word.data(), word.size());
  p += word.size();
  std::memcpy(p, "][", 2);
  p += 2;
  if (!scope.empty()) std::memcpy(p, scope.data(), scope.size());
  p += scope.size();
  std::memcpy(p, "] ", 2);
  p += 2;
  return static_cast<size_t>(p - line);
}

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The escape of one control byte: "\r", "\n" or "\xHH"; returns its length.
size_t escapeByte(unsigned char c, char out[4]) {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  if (c == '\r' || c == '\n') {
    out[1] = c == '\r' ? 'r' : 'n';
    return 2;
  }
  out[1] = 'x';
  out[2] = kHex[c >> 4];
  out[3] = kHex[c & 15];
  return 4;
}

// Rewrites the `n` message bytes at `msg` with their control bytes escaped,
// within `room` bytes. Returns the new length, or nullopt when it does not
// fit (the bytes at `msg` are then unspecified).
std::optional<size_t> escapeInPlace(char* msg, size_t n, size_t room) {
  const std::string_view text(msg, n);
  if (!hasControlBytes(text)) return n;
  char copy[kLineMaxLimit];
  std::memcpy(copy, msg, n);
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(copy[i]);
    char esc[4] = {copy[i]};
    const size_t len = isControlByte(c) ? escapeByte(c, esc) : 1;
    if (room - used < len) return std::nullopt;
    std::memcpy(msg + used, esc, len);
    used += len;
  }
  return used;
}

}  // namespace

bool hasControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return isControlByte(static_cast<unsigned char>(c)); });
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isControlByte(c)) {
      out.push_back(ch);
      continue;
    }
    char esc[4];
    out.append(esc, escapeByte(c, esc));
  }
}

std::string quoted(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](std::string& out, char tag, uint32_t v, int digits) {
    out.push_back('\\');
    out.push_back(tag);
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
      out.push_back(kHex[(v >> shift) & 15]);
    }
  };
  const std::string_view shown = name.substr(0, kMaxQuotedLength);
  std::string out;
  out.reserve(shown.size() + 2);
  out.push_back('\'');
  for (size_t i = 0; i < shown.size();) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x80) {
      appendEscaped(out, shown.substr(i, 1));
      ++i;
    } else if (auto cp = utf8::decode(shown, i); !cp) {
      // A sequence cut by the length bound is shown as its bytes too.
      hex(out, 'x', c, 2);
      ++i;
    } else {
      // Some terminals act on C1 controls, and some readers end a line at
      // U+0085, U+2028 or U+2029.
      const uint32_t v = cp->code_point;
      if (v <= 0x9F || v == 0x2028 || v == 0x2029) {
        hex(out, 'u', v, 4);
      } else {
        out.append(shown.substr(i, cp->length));
      }
      i += cp->length;
    }
  }
  out.push_back('\'');
  if (name.size() > kMaxQuotedLength) {
    out += "...(" + std::to_string(name.size()) + " bytes)";
  }
  return out;
}

void setMinLevel(Level level) {
  g_min_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

Level minLevel() { return static_cast<Level>(g_min_level.load(std::memory_order_relaxed)); }

bool enabled(Level level) {
  return static_cast<uint8_t>(level) <= g_min_level.load(std::memory_order_relaxed);
}

void openFile(std::string_view path, uint32_t max_size_mb, uint32_t max_files) {
  g_app_logger.setup(path, max_size_mb, max_files);
  g_logger_ready.store(true, std::memory_order_relaxed);
}

void closeFile() {
  g_logger_ready.store(false, std::memory_order_relaxed);
  g_app_logger.deinit();
}

bool loggerReady() { return g_logger_ready.load(std::memory_order_relaxed); }

void setLineMax(size_t max) {
  g_line_max.store(std::clamp<size_t>(max, 64, kLineMaxLimit), std::memory_order_relaxed);
}

void setTimestamps(bool on) { g_timestamps.store(on, std::memory_order_relaxed); }
void setAlsoStderr(bool on) { g_also_stderr.store(on, std::memory_order_relaxed); }

app_logger::AppLogger& processLogger() { return g_app_logger; }

void emitLine(std::string_view line) {
  if (g_logger_ready.load(std::memory_order_relaxed)) {
    g_app_logger.write(line);
    if (!g_also_stderr.load(std::memory_order_relaxed)) return;
  }
  // One write call, result ignored: there is nowhere to report its failure.
  [[maybe_unused]] ssize_t ignored =
      ::write(g_stderr_fd.load(std::memory_order_relaxed), line.data(), line.size());
}

void vlogFn(Level level, std::string_view scope, const char* fmt, va_list args) {
  if (!enabled(level)) return;
  char line[kLineMaxLimit];
  const size_t max = g_line_max.load(std::memory_order_relaxed);
  const size_t prefix = formatPrefix(line, max, level, scope);
  if (prefix == 0) return;
  const size_t room = max - prefix;
  const int n = std::vsnprintf(line + prefix, room, fmt, args);
  // The message and its newline must both fit; vsnprintf needs the last byte
  // for its terminator, which the newline then replaces.
  if (n < 0 || static_cast<size_t>(n) >= room) return;
  // One byte stays free for the newline.
  auto len = escapeInPlace(line + prefix, static_cast<size_t>(n), room - 1);
  if (!len) return;
  line[prefix + *len] = '\n';
  emitLine(std::string_view(line, prefix + *len + 1));
}

void logFn(Level level, std::string_view scope, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlogFn(level, scope, fmt, args);
  va_end(args);
}

#define ORV_LOG_LEVEL_FN(fn, level)                            \
  void fn(std::string_view scope, const char* fmt, ...) {      \
    va_list args;                                              \
    va_start(args, fmt);                                       \
    vlogFn(level, scope, fmt, args);                           \
    va_end(args);                                              \
  }
ORV_LOG_LEVEL_FN(error, Level::error)
ORV_LOG_LEVEL_FN(warn, Level::warning)
ORV_LOG_LEVEL_FN(info, Level::info)
ORV_LOG_LEVEL_FN(debug, Level::debug)
#undef ORV_LOG_LEVEL_FN

void setClockForTesting(int64_t (*now_millis)()) {
  g_clock.store(now_millis, std::memory_order_relaxed);
}

void setStderrFdForTesting(int fd) {
  g_stderr_fd.store(fd < 0 ? 2 : fd, std::memory_order_relaxed);
}

}  // namespace utils::log
