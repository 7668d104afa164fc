#pragma once
// Value-log garbage collection at the engine: rewrites the value logs named
// by the caller so that they hold only their live entries (storage/gc.h),
// with the engine's locks keeping every reader and writer out.
//
// The engine chooses no logs and applies no dead-ratio threshold; the
// value-log listing (engine_stats.h) shows each log's dead ratio so the
// operator can choose.
//
// Each collected log counts one run in the value-log statistics
// ("total_gc_runs") and the bytes its file shrank by ("bytes_reclaimed").
//
// Thread-safety: may be called from any thread. REQUIRES: the caller holds
// none of the engine's locks; the server is offline, so no write arrives
// while a log's files are switched over.

#include <cstdint>
#include <span>
#include <string>

#include "db/src/engine/engine.h"
#include "lib/utils/error.h"

namespace engine::engine {

// Collects the value logs `ids` in list order (an id may repeat: the log is
// then rewritten again) and returns the encoded document {"collected": n},
// n the number of ids, owned by the caller. The first failure ends the call
// with its error (VlogNotFound for an id that is not open, or the error of
// the flush, the copy or the switch-over); logs collected before it stay
// collected. An empty list collects nothing and returns {"collected": 0}.
[[nodiscard]] utils::Result<std::string> garbageCollect(Engine& engine,
                                                        std::span<const uint16_t> ids)
    EXCLUDES(engine.catalogMutex(), engine.walMutex(), engine.primaryIndexMutex(),
             engine.dbMutex());

}  // namespace engine::engine
