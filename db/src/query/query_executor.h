#pragma once
// The query executor: the documents, the count and the aggregation that a
// JSON query text selects in one store. The dispatcher reaches it through
// Engine::queryDocs, Engine::countDocs and Engine::aggregateDocs; the
// query-driven deletes and updates through runQuery.
//
// Access paths of a query, in this order of precedence:
//   1. a sorted query walks the secondary index of its first sort key in
//      index order (every sort key must be indexed, else NoIndexOnField,
//      and the first by an index that holds values: F32 indexes get no
//      entries, so one alone is as no index), with the memtable's
//      documents placed where their index entry will be once flushed, and the documents that share one entry value of a
//      String index (strings equal in their first 256 bytes, or up to
//      trailing zero bytes) put in the order of their values, of which a
//      limited query on one sort key holds at most its offset + limit (only
//      those that match); with several sort keys each group of documents equal on the
//      first is sorted by the others, and the walk ends with the group that
//      completes the page, so a page is always a slice of the whole answer;
//      when the page reaches past them, the matching documents the index
//      holds no entry for (lacking the key, or holding null, a document or
//      an array there) follow, found by reading every document of the
//      store, in key order (ordered by the other sort keys when there are
//      several), of which a limited query holds at most twice its
//      offset + limit;
//   2. an index lookup (equality, value list or range) on the AND
//      predicates' best strategy, when the store has an index on its field,
//      after a pass over the memtable;
//   3. a full scan of the memtable and the primary index, in key order.
// A descending sort filtered through an index on another field takes path 2
// and is sorted afterwards. When an index lookup fails the full scan takes
// over, and its answer is still sorted, paged and projected. OR groups never
// choose a path; every path applies them per document.
//
// The memtable always decides a key it holds: its newest list first (the
// active list, then the frozen lists from the last frozen to the first), so
// a pending delete or a newer version hides whatever older lists, the
// primary index or a secondary index still hold for the key.
//
// Paging: an absent limit is 4294967295 and offset + limit saturates there.
// Every path answers only documents whose key is after the query's "after"
// key, and an unsorted query answers in key order on every path (path 2
// keeps the first offset + limit keys among its matches), so paging by the
// last key returned visits each matching document once and ends. An
// unsorted full scan is paged while it is read and stops reading at the
// limit, and so is a query sorted on one key by path 1; any other sorted
// query is sorted with a stable merge sort and then cut. Every sort key orders
// numbers before strings before booleans (reversed when descending), and
// puts a document lacking the key, or holding a value no sort orders
// (null, a document, an array), after the others in both directions.
//
// Locks: catalog_mutex shared for each catalog lookup. Every path reads in
// bounded steps (4,096 keys or 10 ms, ReadStep), between which writes,
// flushes and drops take their turn, and a store dropped meanwhile fails
// the walk (StoreNotFound or StoreDeleteInProgress):
// - a full scan (of a query, a count or an aggregation) holds
//   primary_index_mutex and db_mutex shared for each step, which reads both
//   sources afresh from just past the last key the step before met, so
//   every document is met once, in key order, as it stands when the walk
//   reaches it;
// - an index lookup (path 2, and counts and aggregations an index serves)
//   and an index-ordered walk (path 1) hold db_mutex shared for each step:
//   first the memtable's documents of the store in key order, then the
//   index's entries, each step going on just past the last entry (value
//   and document key) the step before met, each document read afresh. The
//   walk keeps the keys it met (read_budget::MetKeys, which grows without
//   a pause) and never meets one again, however flushes and updates move
//   it; a document an update moves behind the walk is not
//   met, one inserted meanwhile may be. An index-ordered walk places the
//   memtable's documents among the index's entries by the entry a flush
//   would give them, placing again any written since, so its answer stays
//   in order; a descending one walks stretches of the index from the last,
//   bounded by the places an ascending pass in steps noted. An index
//   dropped (or made again) between steps fails the walk with
//   IndexNotFound, as above.
// The final sort and cut of a page run with no engine lock held; a limited
// page prunes what it holds (at most twice its end) within a step. A run of
// documents sharing a String index entry is read within the steps that
// meet it, and ordered once it ends with no engine lock held (up to 256
// documents within the step).
//
// Memory: the keys an index-served read keeps and the documents a sorted
// one holds to order a run count against the read's budget
// (read_budget::kReadHoldBytes): past it the read fails with
// ReadBudgetExceeded.
//
// Thread-safety: any number of calls may run at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/query/query_engine.h"
#include "lib/utils/error.h"

namespace engine::engine {
class Engine;
struct DocEntry;
}  // namespace engine::engine

namespace query::query_executor {

// The documents of store `store_ns` that `query_json` selects, in the
// query's order after its paging and projection; owned by the caller. Each
// entry has kind Read; `lsn` and `timestamp` are the memtable entry's for
// documents the index path found in the memtable, else 0 and the time of
// reading. Fails with StoreNotFound, StoreDeleteInProgress, NoIndexOnField
// (a sort key without an index, or a first sort key whose only indexes are
// F32 ones), InvalidFieldType (a range strategy on a
// String index), or the errors of the index listing and the primary-index
// walk. A text that is not a JSON object selects every document.
// `max_bytes` bounds the reply the documents make (each document and the
// 42-byte key element a reply adds to it): once the documents read pass
// it, the query stops and fails with ReplyTooLarge. It bounds the parsed
// query as well (QueryTooLarge, see query_engine::parseJsonQuery). A
// request to stop the thread's work (common::cancel) ends the query with
// Canceled. The documents a sort
// holds before it cuts the page count too, unprojected. ReadBudgetExceeded
// when the read would hold more than its budget (see Memory above). An index dropped
// while the query runs fails it with NoIndexOnField, as it would have
// without the index.
[[nodiscard]] utils::Result<std::vector<engine::engine::DocEntry>> queryDocs(
    engine::engine::Engine& engine, std::string_view store_ns, std::string_view query_json,
    uint64_t max_bytes = ::query::query_engine::kUnbounded);

// As queryDocs, for a query the caller has parsed (and checked) itself.
[[nodiscard]] utils::Result<std::vector<engine::engine::DocEntry>> runQuery(
    engine::engine::Engine& engine, std::string_view store_ns,
    const ::query::query_engine::ParsedQuery& query,
    uint64_t max_bytes = ::query::query_engine::kUnbounded);

// The number of documents the query's conditions select, after its offset
// and limit (0 when the offset reaches the count). Reads no document when
// the query has no condition, or when an index lookup enforces every
// condition by itself. A condition that offers an index strategy needs an
// index on its field: NoIndexOnField otherwise (there is no fallback to a
// scan). Errors: as queryDocs, and the error of a failed index lookup (an
// index dropped meanwhile: NoIndexOnField). `max_bytes` bounds the parsed
// query (QueryTooLarge). ReadBudgetExceeded as queryDocs.
[[nodiscard]] utils::Result<uint64_t> countDocs(
    engine::engine::Engine& engine, std::string_view store_ns, std::string_view query_json,
    uint64_t max_bytes = ::query::query_engine::kUnbounded);

// The aggregation document of the query's "aggregate" and "group_by" over
// the documents its conditions select (see query_aggregation.h for the
// layout). An index strategy needs an index on its field (NoIndexOnField);
// a failed lookup goes on with a full scan, started afresh. Errors: as
// countDocs, except that a failed lookup is not one, and ReplyTooLarge once
// the groups would make a document of more than `max_bytes`, or hold more
// than that in memory (the walk stops there), or QueryTooLarge when its
// parsed query would take more than that.
[[nodiscard]] utils::Result<std::string> aggregateDocs(
    engine::engine::Engine& engine, std::string_view store_ns, std::string_view aggregate_json,
    uint64_t max_bytes = ::query::query_engine::kUnbounded);

// The field whose missing index fails a query of `query_json` with
// NoIndexOnField: with `sorted` (a query of documents) its first sort key
// without an index, else its first sort key when only F32 indexes are on
// it, then the field of its index strategy (what a count or
// an aggregation needs). Empty when the store has an index for each.
std::string unindexedField(engine::engine::Engine& engine, std::string_view store_ns,
                           std::string_view query_json, bool sorted);

// The field of a query of `query_json` that InvalidFieldType refuses for a
// range (<, <=, >, >=) on a field whose index is a String one; empty when
// the query's index strategy is no such range.
std::string stringRangeField(engine::engine::Engine& engine, std::string_view store_ns,
                             std::string_view query_json);

// What one step of readStoreStep calls for each current document: the
// memtable's entry of one not flushed yet, or the key and value-log offset
// the primary index holds for one flushed. Either returns false to end the
// walk; a failed `stored` fails it.
using StepFresh = std::function<bool(const ::common::common::Entry&)>;
using StepStored = std::function<utils::Result<bool>(::common::common::Key, uint64_t)>;

// One bounded step of the walk full scans take over the current documents
// of store `store_id` with keys in [from, to], in key order, under the
// engine's read locks, taken here and let go before it returns: the key
// the next step goes on from, nothing once the walk is over (its end
// reached, or ended by a callback). Fails with StoreNotFound or
// StoreDeleteInProgress once the store is gone or being dropped, Canceled
// on a stop request (common::cancel), or with `stored`'s error.
// REQUIRES: no engine lock held.
[[nodiscard]] utils::Result<std::optional<::common::common::Key>> readStoreStep(
    engine::engine::Engine& engine, uint16_t store_id, ::common::common::Key from,
    ::common::common::Key to, const StepFresh& fresh, const StepStored& stored);

// Test-only: the most documents a walk in index order has held at once,
// kept from a run of documents that share a String index entry to be
// ordered, or among those the index holds no entry for, since the last
// call; the call starts the count anew.
uint64_t takeHeldRunPeakForTesting();

// Test-only: the most keys one step of a long read meets (0: the default),
// and a call made after each step but the last, with no lock held. Set
// while no query runs.
void setReadStepForTesting(uint64_t keys, std::function<void()> between = {});

}  // namespace query::query_executor
