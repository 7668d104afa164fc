#pragma once
// Whether a configuration record can serve: the checks start-up makes on
// the values of "config.yaml", in one place, so that a change made while
// the server runs (SetConfig) is held to the same rules before anything is
// applied or written.
//
// Each check fails with the error the component that meets the value would
// give, and `why`, when given, receives a sentence for a person naming the
// key by its dotted path and the rule it breaks.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/config.h"
#include "lib/utils/error.h"

namespace common::config_check {

// What start-up refuses to run with, before it opens anything: a primary
// index pool the page pool refuses (ZeroSizedPool, PoolTooSmall), and,
// when `wasm.enabled`, a `wasm.http.host` the HTTP front cannot listen on
// (InvalidHost).
[[nodiscard]] utils::Result<void> checkStart(const config::Config& config,
                                             std::string* why = nullptr);

// What the WebAssembly runtime refuses to start with (InvalidConfig):
// `wasm.max_instances` 0 or below `wasm.min_instances`, a
// `wasm.call_timeout_ms` or `wasm.max_memory_mb` of 0. Start-up then runs
// without the runtime.
[[nodiscard]] utils::Result<void> checkWasm(const config::Config& config,
                                            std::string* why = nullptr);

// What a setting's value may be. Every key SetConfig may change has one,
// and every value outside it is refused by SetConfig; start-up runs with a
// file that holds such a value (written before the range was stated), with
// a warning naming it.
enum class Kind : uint8_t {
  kNumber,  // a whole number from `lo` to `hi`
  kFlag,    // true or false: any value
  kPath,    // a folder or file name: no control character, at most kMaxPathLength bytes
  kText,    // an address or a name: as kPath
  kLevel,   // a log level the logger knows
  kHost,    // an IPv4 address, or empty (every interface)
};

// The longest path a setting may name (the system's own limit, less its
// terminating zero).
inline constexpr size_t kMaxPathLength = 4095;

struct Range {
  std::string_view path;  // the key's dotted path
  Kind kind;
  uint64_t lo = 0;  // kNumber only; a signed key below 0 is outside
  uint64_t hi = 0;
};

// One row per key SetConfig may change, in the order of config_keys.
std::span<const Range> ranges();

// The range of the key at `path`; nullptr for a key without one (a section,
// a key set in the file only, a hidden key).
const Range* rangeOf(std::string_view path);

// The range as a person reads it: "from 1 to 65535", "one of debug, info,
// warn, warning, err, error".
std::string describe(const Range& range);

// Fails with InvalidConfig when a key of `config` holds a value outside its
// range, `why` naming the first such key (in table order) and its range.
// With `before`, a key that holds the same value there is passed over: the
// caller refuses only what a change brings.
[[nodiscard]] utils::Result<void> checkRanges(const config::Config& config,
                                              const config::Config* before = nullptr,
                                              std::string* why = nullptr);

// One sentence for every key of `config` outside its range, in table
// order: what start-up logs as warnings.
std::vector<std::string> outOfRange(const config::Config& config);

// Every check of checkStart and checkWasm, and, for a configuration that
// replaces the running one: a `wasm.http.host` that is not an IPv4 address
// even while the front is off, a secondary index pool the page pool
// refuses (the next index opened would fail), values that would leave no
// one able to log in (InvalidConfig): `limits.max_message_size` below the
// largest frame a login may take, `max_sessions` or
// `session.max_unauthenticated` of 0; then checkRanges (with `before`).
// With `before`, a check that fails is passed over only when none of the
// keys it reads changed from `before` (a value the file already held),
// and the ranges of changed keys alone are checked: a key a change sets is
// judged by every check that reads it, whatever else the record holds.
//
// Start-up differs on purpose: it stops only on what no part of the
// server could run with (checkStart), runs without the runtime on what
// checkWasm refuses, and warns about values outside their ranges
// (outOfRange), so that a file written before a rule was stated still
// starts; SetConfig refuses all of them for the keys it changes.
[[nodiscard]] utils::Result<void> checkChange(const config::Config& config,
                                              std::string* why = nullptr,
                                              const config::Config* before = nullptr);

}  // namespace common::config_check
