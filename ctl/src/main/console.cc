/*
 * Builds messages and sends them to standard error under one process-wide lock. logLine assembles
 * its whole line before calling writeStderr, so the lock is taken once per message and covers all
 * its partial writes.
 */
#include "ctl/src/main/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace orvctl {

namespace {

// The local static is constructed on first use, so even a message written during static
// initialization finds a ready mutex.
std::mutex& stderrMutex() {
  static std::mutex m;
  return m;
}

// The caller must hold stderrMutex. An interrupted write is repeated; another error drops the rest
// of the message.
void writeAllLocked(std::string_view msg) {
  while (!msg.empty()) {
    ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    msg.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStderr(std::string_view msg) {
  std::lock_guard<std::mutex> lock(stderrMutex());
  writeAllLocked(msg);
}

void logLine(LogLevel level, std::string_view scope, std::string_view message) {
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  std::string line;
  line.reserve(message.size() + scope.size() + 48);
  if (tty) line += level == LogLevel::err ? "\x1b[31m\x1b[1m" : "\x1b[33m\x1b[1m";
  line += level == LogLevel::err ? "error" : "warning";
  if (tty) line += "\x1b[0m\x1b[2m\x1b[1m";
  if (!scope.empty()) {
    line += '(';
    line += scope;
    line += ')';
  }
  line += ": ";
  if (tty) line += "\x1b[0m";
  line += message;
  line += '\n';
  writeStderr(line);
}

}  // namespace orvctl
