#pragma once
// The framework never formats or places log lines itself: each host program
// installs its own log function (its own line layout, level filter and
// destination) and every framework line passes through it.

#include <cstdarg>
#include <cstdint>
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

// The five-character level word: "ERROR", " WARN", " INFO", "DEBUG".
std::string_view levelWord(LogLevel level);

}  // namespace bramb
