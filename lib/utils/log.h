#pragma once
// The process-wide log function. Every log call formats one line
//
//   "[" + Unix time in ms + "][" + LEVEL + "][" + scope + "] " + message + "\n"
//
// e.g. "[1767225600000][ WARN][db] slow flush: 1200 ms", into a buffer of
// kLineMax bytes (or what setLineMax set) on the caller's stack and hands the finished line to the process's
// rotating log file once it is open (openFile), or to standard error before
// that and after closeFile(). A line that does not fit in the buffer is
// dropped whole; a shortened line could be mistaken for a complete one.
// Logging never fails and never allocates.
//
// Messages use printf syntax, checked by the compiler:
//   utils::log::info("db", "flushed %zu entries to %s", n, path.c_str());
// A utils::Error prints as "error.Name" through errorText():
//   utils::log::error("main", "Failed to load config: %s", utils::log::errorText(e));
// Text that is not NUL-terminated goes through "%.*s" with an int length.
//
// Control bytes in the formatted message (CR, LF, TAB, every other byte
// below 0x20, and DEL) are written as escapes ("\r", "\n", "\xHH"): values
// logged often come from requests, and a raw line feed in one would let it
// forge a separate line of any level and scope. The escaped line counts
// against the length limit.
//
// Thread-safety: the log functions may be called from any thread at any
// time. setMinLevel, openFile and closeFile are meant for start-up and
// shutdown, but are safe to call while other threads log.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/app_logger.h"
#include "lib/utils/error.h"

namespace utils::log {

using app_logger::Level;

// Longest line, prefix and newline included, unless setLineMax says
// otherwise.
inline constexpr size_t kLineMax = 2048;
// The largest limit setLineMax accepts (the size of the stack buffer).
inline constexpr size_t kLineMaxLimit = 4096;

// Sets the longest line, clamped to [64, kLineMaxLimit]. The workbench
// allows 4,096 bytes; the database server keeps kLineMax. Meant for
// start-up.
void setLineMax(size_t max);

// Lines whose level number exceeds the minimum are not written. Initially
// info: errors, warnings and info lines are written before the
// configuration sets the level, debug lines are not.
void setMinLevel(Level level);
Level minLevel();
bool enabled(Level level);

// Sets up the process's log file (see AppLogger::setup) and sends every
// later line there, also when the file could not be opened (lines are then
// discarded, not sent to standard error).
void openFile(std::string_view path, uint32_t max_size_mb, uint32_t max_files);
// Sends lines to standard error again and closes the log file.
void closeFile();
// True between openFile() and closeFile().
bool loggerReady();

// Line layout for programs that keep their lines short and visible (the
// workbench): without the time stamp, lines read "[LEVEL][scope] message";
// with `also_stderr`, lines go to standard error after the log file as well
// as to the file. Both are off by default. Meant for start-up.
void setTimestamps(bool on);
void setAlsoStderr(bool on);
// The one rotating log file of the process.
app_logger::AppLogger& processLogger();

// "error." followed by the error's name, e.g. "error.FileNotFound"; a static
// NUL-terminated text, ready for "%s".
using utils::errorText;

// Appends `text` to `out` with every control byte escaped as the log line
// escapes it ("\r", "\n", "\xHH" for the other bytes below 0x20 and DEL).
void appendEscaped(std::string& out, std::string_view text);
// True when `text` holds a byte that appendEscaped would escape.
bool hasControlBytes(std::string_view text);

// Bytes of a name (a user, store or index name a client chose) that
// quoted() shows.
inline constexpr size_t kMaxQuotedLength = 64;

// A name as every log line shows it: between single quotes, so a reader
// can always tell where it ends, whatever it holds. Its first
// kMaxQuotedLength bytes are shown, with "...(N bytes)" after the closing
// quote when it is longer; inside the quotes every byte a reader could
// mistake is escaped: the quote as "\'", backslash as "\\", NUL and the
// other control bytes below 0x20 and DEL as the logger writes them ("\n",
// "\r", "\xHH"), bytes that are not well-formed UTF-8 as "\xHH", and the
// C1 controls and line separators (U+0080..U+009F, U+2028, U+2029) as
// "\uHHHH". The result holds no NUL, so "%s" shows it whole.
std::string quoted(std::string_view name);

// Formats and emits one line at `level` with `scope`.
void logFn(Level level, std::string_view scope, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vlogFn(Level level, std::string_view scope, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

void error(std::string_view scope, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void warn(std::string_view scope, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void info(std::string_view scope, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void debug(std::string_view scope, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes one finished line (prefix, message and newline) to the current
// destination, as the functions above do.
void emitLine(std::string_view line);

// Test-only hooks: replace the wall clock that stamps lines (nullptr restores
// it), and the file descriptor used for standard error (-1 restores 2).
void setClockForTesting(int64_t (*now_millis)());
void setStderrFdForTesting(int fd);

}  // namespace utils::log
