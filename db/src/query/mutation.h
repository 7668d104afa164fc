#pragma once
// Query-driven changes: a Delete that carries a query instead of a key, and
// a Query whose text holds a "mutation" object. The dispatcher routes both
// here.
//
// Thread-safety: each call takes the engine locks it needs.

#include <string_view>

#include "db/src/engine/dispatch.h"

namespace query::mutation {

using engine::dispatch::Reply;

// Deletes every document of `store_ns` that `query_json` selects. Reply:
// not_found when none is selected, else ok with {"deleted": n}.
[[nodiscard]] utils::Result<Reply> deleteByQuery(engine::engine::Engine& engine,
                                                 std::string_view store_ns,
                                                 std::string_view query_json);

// Runs the "mutation" object of `query_json` ("delete" or "update") over the
// documents the query selects. Reply: not_found when none is selected, else
// ok with {"deleted": n} or {"updated": n}.
[[nodiscard]] utils::Result<Reply> handleMutation(engine::engine::Engine& engine,
                                                  std::string_view store_ns,
                                                  std::string_view query_json);

}  // namespace query::mutation
