#pragma once
// Query-driven changes: a Delete that carries a query instead of a key, and
// a Query whose text holds a "mutation" object. The dispatcher routes both
// here, a Query once its route (engine::dispatch::routeQuery) names the
// change.
//
// Thread-safety: each call takes the engine locks it needs.

#include <string_view>

#include "db/src/engine/dispatch.h"
#include "db/src/query/query_engine.h"

namespace query::mutation {

using engine::dispatch::Reply;

// Deletes every document of `store_ns` that `query_json` selects. Reply:
// not_found when none is selected, else ok with {"deleted": n}. The parsed
// query may take at most `max_bytes` (QueryTooLarge).
[[nodiscard]] utils::Result<Reply> deleteByQuery(
    engine::engine::Engine& engine, std::string_view store_ns, std::string_view query_json,
    uint64_t max_bytes = ::query::query_engine::kUnbounded);

// Merges the BSON patch `payload_base64` (standard padded Base64) into every
// document of `store_ns` that `query_json` selects: the document's fields
// the patch does not name, in order, then the patch's fields. Reply:
// not_found when none is selected, else ok with {"updated": n}. The parsed
// query may take at most `max_bytes` (QueryTooLarge).
[[nodiscard]] utils::Result<Reply> updateByQuery(
    engine::engine::Engine& engine, std::string_view store_ns, std::string_view query_json,
    std::string_view payload_base64, uint64_t max_bytes = ::query::query_engine::kUnbounded);

}  // namespace query::mutation
