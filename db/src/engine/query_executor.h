#pragma once
// The engine's query entry points: the query, count and aggregation of a
// JSON query text over one store. The dispatcher reaches them through
// Engine::queryDocs, Engine::countDocs and Engine::aggregateDocs.
//
// Until the executor is built these answer NotImplemented; the signatures
// are the seam it fills in.
//
// Thread-safety: each call takes the engine locks it needs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace engine::engine {
class Engine;
struct DocEntry;
}  // namespace engine::engine

namespace engine::query_executor {

// The documents of store `store_ns` that `query_json` selects, in the
// query's order after its paging and projection; owned by the caller.
[[nodiscard]] utils::Result<std::vector<engine::DocEntry>> queryDocs(engine::Engine& engine,
                                                                     std::string_view store_ns,
                                                                     std::string_view query_json);

// The number of documents the query selects.
[[nodiscard]] utils::Result<uint64_t> countDocs(engine::Engine& engine,
                                                std::string_view store_ns,
                                                std::string_view query_json);

// The aggregation result, as the bytes of the reply.
[[nodiscard]] utils::Result<std::string> aggregateDocs(engine::Engine& engine,
                                                       std::string_view store_ns,
                                                       std::string_view aggregate_json);

}  // namespace engine::query_executor
