#pragma once
// The tool's single way to talk to the user: every message, generated text
// included, goes to standard error, one whole message per call, so that
// lines of different callers never interleave.

#include <string_view>

namespace orvctl {

// Writes `msg` to standard error in full (partial writes are repeated) while
// holding the process-wide standard-error lock. Write failures are ignored:
// there is nowhere left to report them. Thread-safe.
void writeStderr(std::string_view msg);

enum class LogLevel { err, warn };

// Writes one log line: the level word ("error" or "warning"), "(" + scope +
// ")" when `scope` is not empty, ": ", the message and a line feed. When
// standard error is a terminal the level word and the scope part are
// coloured with SGR sequences. Thread-safe.
void logLine(LogLevel level, std::string_view scope, std::string_view message);

}  // namespace orvctl
