#pragma once
// The framework never formats or places log lines itself: each host program
// installs its own log function (its own line layout, level filter and
// destination) and every framework line passes through it.

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bramb {

enum class LogLevel : uint8_t { err = 0, warn = 1, info = 2, debug = 3 };

// Receives one framework log line: level, scope ("http", "app", "client",
// "sse") and the message without a trailing newline. Must be safe to call from
// every connection thread at once and must not fail.
using LogFn = void (*)(LogLevel level, std::string_view scope, std::string_view msg);

// Installs the host's log function; nullptr restores the default, which writes
// "[LEVEL][scope] msg" to standard error. Meant to be called once at start-up,
// but safe at any time.
void setLogFunction(LogFn fn);

// Installs the host's level filter: lines of a level it rejects are not
// formatted at all (nullptr, the default, lets every line through).
using LogEnabledFn = bool (*)(LogLevel level);
void setLogFilter(LogEnabledFn fn);
bool logEnabled(LogLevel level);

// Passes one line to the installed log function.
void log(LogLevel level, std::string_view scope, std::string_view msg);
// Formats one line printf-style (at most 1,023 bytes kept) and passes it on.
void logPrintf(LogLevel level, std::string_view scope, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vlogPrintf(LogLevel level, std::string_view scope, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Receives one line that a client can cause at will, as often as it likes
// (by connecting, subscribing, sending a body slowly): `client` is its
// address and `kind` a fixed text naming the sort of line, never one a
// client wrote. A host that serves strangers budgets these lines, so that
// no client can rotate every other line out of its log. Same rules as
// LogFn.
using ClientLineFn = std::function<void(std::string_view client, std::string_view kind,
                                        LogLevel level, std::string_view scope,
                                        std::string_view msg)>;

// Where the lines one client causes go: the host's ClientLineFn, with the
// client's address, when one is installed; else the log function.
// Thread-safety: printf() may be called from any thread.
class ClientLog {
 public:
  // To the log function.
  ClientLog() = default;
  ClientLog(std::shared_ptr<const ClientLineFn> sink, std::string client)
      : sink_(std::move(sink)), client_(std::move(client)) {}

  // Formats one line printf-style (as logPrintf) and passes it on, unless
  // the level filter rejects it.
  void printf(LogLevel level, std::string_view scope, std::string_view kind, const char* fmt,
              ...) const __attribute__((format(printf, 5, 6)));

 private:
  std::shared_ptr<const ClientLineFn> sink_;
  std::string client_;
};

// The five-character level word: "ERROR", " WARN", " INFO", "DEBUG".
std::string_view levelWord(LogLevel level);

}  // namespace bramb
