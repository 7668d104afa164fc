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

#include <string>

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

// Every check of checkStart and checkWasm, and, for a configuration that
// replaces the running one: a `wasm.http.host` that is not an IPv4 address
// even while the front is off, a secondary index pool the page pool refuses
// (the next index opened would fail), and values that would leave no one
// able to log in (InvalidConfig): `limits.max_message_size` below the
// largest frame a login may take, `max_sessions` or
// `session.max_unauthenticated` of 0.
[[nodiscard]] utils::Result<void> checkChange(const config::Config& config,
                                              std::string* why = nullptr);

}  // namespace common::config_check
