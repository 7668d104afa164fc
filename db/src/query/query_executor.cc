#include "db/src/query/query_executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <span>
#include <unordered_set>
#include <utility>
#include <variant>

#include "db/src/common/cancel.h"
#include "db/src/common/keygen.h"
#include "db/src/engine/engine.h"
#include "db/src/storage/key_util.h"
#include "db/src/query/query_aggregation.h"
#include "db/src/query/query_helpers.h"
#include "db/src/query/read_budget.h"
#include "db/src/storage/secondary_index.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"

namespace query::query_executor {

namespace {

namespace qe = query::query_engine;
namespace qh = query::query_helpers;
using engine::engine::DocEntry;
using engine::engine::Engine;
using Key = ::common::common::Key;
using MemEntry = ::common::common::Entry;
using ::common::common::OpKind;
namespace cancel = ::common::cancel;
using ::common::keygen::KeyGen;
using storage::key_util::storeIdOf;
using proto::operation::FieldType;
using qe::ParsedQuery;
using utils::Error;
using utils::fail;
using utils::Result;
using utils::sync::ReaderLock;
using read_budget::MetKeys;
using read_budget::ReadBudget;

constexpr std::string_view kScope = "query_executor";
// An absent limit; also where offset + limit saturates.
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
// Keys a count or an aggregate takes from an index per hold of its latch.
constexpr uint32_t kCountBatch = 4096;
// The longest value list a limited query walks in key order: every step of
// that walk seeks each value, so a longer list is walked in index order,
// whose steps seek at most a step's values.
constexpr size_t kKeyOrderValues = 4096;

uint32_t saturatingAdd(uint32_t a, uint32_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return sum > kNoLimit ? kNoLimit : static_cast<uint32_t>(sum);
}

// Keys already decided by a newer source (the memtable), so that older
// sources pass over them.
using KeySet = std::unordered_set<Key, storage::key_util::U128Hash>;

bool hasConditions(const ParsedQuery& q) {
  return !q.predicates.empty() || !q.or_predicates.empty();
}

// True when paging with "after" passes over the document of `key`: every
// path answers only the documents after the cursor, as the full scan does.
bool beforeCursor(const ParsedQuery& q, Key key) { return q.after_key && key <= *q.after_key; }

// The first key of `range` after the query's cursor; nothing when the
// cursor is at or past its end.
std::optional<Key> firstAfterCursor(const ParsedQuery& q, const KeyGen::KeyRange& range) {
  if (!q.after_key) return range.min;
  if (*q.after_key >= range.max) return std::nullopt;
  return std::max(range.min, *q.after_key + 1);
}

// An entry that stands for no document: a pending delete, or an empty value
// (which the store reads as missing too).
bool isTombstone(const MemEntry& e) { return e.kind == OpKind::Delete || e.value.empty(); }

DocEntry readEntry(Key key, std::string value) {
  return DocEntry{.key = key,
                  .lsn = 0,
                  .value = std::move(value),
                  .timestamp = utils::time::nowMillis(),
                  .kind = OpKind::Read};
}

// ---- sources ------------------------------------------------------------------

// Walks the primary index's entries with keys in [from, to] in key order.
// `visit(key, offset)` returns false to end the walk, or an error to end it
// with that error; iterator errors are returned, and Canceled when the
// request is to stop.
// REQUIRES: primary_index_mutex and db_mutex shared held, so no flush
// changes the tree during the walk. Each call into the tree takes the
// store's index leaf latch shared, as reads by key do; `visit` runs without
// it.
template <typename Visit>
Result<void> walkPrimary(Engine& engine, Key from, Key to, Visit&& visit)
    REQUIRES_SHARED(engine.primaryIndexMutex(), engine.dbMutex()) {
  if (from > to) return {};
  storage::db::Db& db = engine.db();
  utils::sync::RwLock& leaf = db.leafLatch();
  std::optional<storage::bptree::PrefetchIterator> it;
  {
    ReaderLock lock(leaf);
    auto made = from == 0 ? db.primaryIndex().prefetchIterator()
                          : db.primaryIndex().prefetchIteratorAfter(from - 1);
    if (!made) return fail(made.error());
    it.emplace(std::move(*made));
  }
  // The iterator unpins its pages when it goes, which touches the pool.
  struct Closer {
    utils::sync::RwLock& leaf;
    std::optional<storage::bptree::PrefetchIterator>& it;
    ~Closer() {
      ReaderLock lock(leaf);
      it.reset();
    }
  } closer{leaf, it};

  while (true) {
    ORV_TRY(cancel::check());
    std::optional<std::pair<Key, uint64_t>> cell;
    {
      ReaderLock lock(leaf);
      auto next = it->next();
      if (!next) return fail(next.error());
      if (!*next) return {};
      cell = storage::db::PrimaryIndex::decodeCell(**next);
    }
    if (!cell) continue;
    if (cell->first > to) return {};
    auto go = visit(cell->first, cell->second);
    if (!go) return fail(go.error());
    if (!*go) return {};
  }
}

using engine::engine::ReadStep;

// The memtable's part of one step over [from, to]: of each list at most
// `per_list` keys from `from` on, so the step covers the keys up to `bound`,
// below which every list was read whole. `decided` holds every key up to
// `bound` the memtable holds (pending deletes too; left empty without
// `decide` where one list alone holds them), `live` the newest entry of
// each that stands for a document, in key order.
struct MemStep {
  std::vector<const MemEntry*> live;
  KeySet decided;
  Key bound = 0;
};

// REQUIRES: db_mutex held (shared at least), as long as `live` is used.
MemStep memtableStep(Engine& engine, Key from, Key to, uint64_t per_list, bool decide = true)
    REQUIRES_SHARED(engine.dbMutex()) {
  const memtable::memtable::MemTable& mem = engine.db().memtable();
  // Newest list first: the active one, then the frozen ones, last frozen
  // first.
  std::vector<std::vector<const MemEntry*>> lists;
  MemStep step;
  step.bound = to;
  auto take = [&](const memtable::skiplist::SkipList& list) {
    std::vector<const MemEntry*>& got = lists.emplace_back();
    auto it = list.seekIterator(from);
    for (const MemEntry* e = it.next(); e != nullptr && e->key <= to; e = it.next()) {
      got.push_back(e);
      if (got.size() == per_list) {
        step.bound = std::min(step.bound, e->key);
        break;
      }
    }
  };
  take(mem.active());
  const auto& frozen = mem.lists();
  for (uint64_t i = frozen.len(); i > 0; --i) take(*frozen.get(i - 1));
  const auto holding = std::count_if(lists.begin(), lists.end(),
                                     [](const auto& list) { return !list.empty(); });
  if (holding <= 1) {
    // One list alone is in key order, each key once: nothing to merge.
    for (const auto& list : lists) {
      for (const MemEntry* e : list) {
        if (decide) step.decided.insert(e->key);
        if (!isTombstone(*e)) step.live.push_back(e);
      }
    }
    return step;
  }
  for (const auto& list : lists) {
    for (const MemEntry* e : list) {
      if (e->key > step.bound) break;
      if (step.decided.insert(e->key).second && !isTombstone(*e)) step.live.push_back(e);
    }
  }
  std::sort(step.live.begin(), step.live.end(),
            [](const MemEntry* a, const MemEntry* b) { return a->key < b->key; });
  return step;
}

// One bounded step of walkStore from `from`: the key to go on from, or
// nothing once the walk is over (its end reached, or ended by a callback).
template <typename Fresh, typename Stored>
Result<std::optional<Key>> walkStoreStep(Engine& engine, Key from, Key to, Fresh& fresh,
                                         Stored& stored)
    REQUIRES_SHARED(engine.primaryIndexMutex(), engine.dbMutex()) {
  ReadStep step;
  const MemStep mem = memtableStep(engine, from, to, step.keys());
  size_t next = 0;
  bool go = true;
  // The last key decided when the step ended before its bound.
  std::optional<Key> last;
  // The memtable's documents up to `bound`; false when the walk or the step
  // ends there.
  auto freshUpTo = [&](Key bound) {
    while (next < mem.live.size() && mem.live[next]->key <= bound) {
      const MemEntry& e = *mem.live[next++];
      if (cancel::requested() || !fresh(e)) {
        go = false;
        return false;
      }
      if (step.spent()) {
        last = e.key;
        return false;
      }
    }
    return true;
  };
  ORV_TRY(walkPrimary(engine, from, mem.bound, [&](Key key, uint64_t offset) -> Result<bool> {
    // A key the memtable decided is met here through its entry.
    if (!freshUpTo(key)) return false;
    if (!mem.decided.contains(key)) {
      auto more = stored(key, offset);
      if (!more) return more;
      if (!*more) {
        go = false;
        return false;
      }
    }
    if (step.spent()) {
      last = key;
      return false;
    }
    return true;
  }));
  if (go && !last) freshUpTo(mem.bound);
  if (cancel::stopped()) return fail(Error::Canceled);
  if (!go) return std::nullopt;
  const Key done = last ? *last : mem.bound;
  if (done >= to) return std::nullopt;
  return done + 1;
}

// Every current document of keys in [from, to] of store `store_id` once,
// in key order: the memtable's through `fresh(entry)`, merged with those of
// the primary index that the memtable did not decide, through
// `stored(key, offset)`, which reads the document when it needs it; either
// returns false to end the walk. It goes in bounded
// steps (ReadStep), each holding primary_index_mutex and db_mutex shared
// and going on just past the last key the step before met, so writes,
// flushes and drops wait for one step, not for the whole walk. Each step
// meets every key as it stands then, from both sources read afresh: no key
// is met twice or passed over, a document written or deleted between two
// steps is met (or not) as a read at that moment would, and one moved by a
// flush is still met once. A store dropped while the walk runs fails it
// with StoreNotFound or StoreDeleteInProgress: a drop marks the store
// before it removes any document, so a store still open after a step was
// whole during it.
// REQUIRES: no engine lock held.
template <typename Fresh, typename Stored>
Result<std::optional<Key>> walkStoreOnce(Engine& engine, uint16_t store_id, Key from, Key to,
                                         Fresh& fresh, Stored& stored)
    EXCLUDES(engine.catalogMutex(), engine.primaryIndexMutex(), engine.dbMutex()) {
  std::optional<Key> at;
  {
    ReaderLock walk(engine.primaryIndexMutex());
    ReaderLock lock(engine.dbMutex());
    auto stepped = walkStoreStep(engine, from, to, fresh, stored);
    if (!stepped) return fail(stepped.error());
    at = *stepped;
  }
  ORV_TRY(engine.storeStillOpen(store_id));
  if (at) engine::engine::afterReadStep();
  return at;
}

template <typename Fresh, typename Stored>
Result<void> walkStore(Engine& engine, uint16_t store_id, Key from, Key to, Fresh&& fresh,
                       Stored&& stored)
    EXCLUDES(engine.catalogMutex(), engine.primaryIndexMutex(), engine.dbMutex()) {
  for (std::optional<Key> at = from; at;) {
    ORV_ASSIGN_OR_RETURN(at, walkStoreOnce(engine, store_id, *at, to, fresh, stored));
  }
  return {};
}

// What the query executor needs of a catalog index record, copied so that
// nothing points into the catalog once its lock is released.
struct IndexInfo {
  std::string ns;
  std::string field;
  FieldType field_type = FieldType::String;
};

std::vector<IndexInfo> storeIndexes(Engine& engine, std::string_view store_ns) {
  ReaderLock lock(engine.catalogMutex());
  std::vector<IndexInfo> out;
  for (const proto::operation::Index* index : engine.catalog().getIndexesForStore(store_ns)) {
    // An index being built holds part of the store at most.
    if (index->status != proto::operation::IndexStatus::ready) continue;
    out.push_back(IndexInfo{index->ns, index->field, index->field_type});
  }
  return out;
}

// The first listed index on `field` (byte for byte), or null.
const IndexInfo* indexOn(const std::vector<IndexInfo>& indexes, std::string_view field) {
  for (const IndexInfo& index : indexes) {
    if (index.field == field) return &index;
  }
  return nullptr;
}

// The first listed index on `field` that holds values, or null. F32
// indexes never receive entries (no F32 value is extracted), so neither a
// lookup nor an ordered walk can find a document through one.
const IndexInfo* valuedIndexOn(const std::vector<IndexInfo>& indexes, std::string_view field) {
  for (const IndexInfo& index : indexes) {
    if (index.field == field && index.field_type != FieldType::F32) return &index;
  }
  return nullptr;
}

bool isRange(const qe::IndexStrategy& s) {
  return std::holds_alternative<qe::RangeStrategy>(s.path);
}

// The index an access path needs: NoIndexOnField when the store has none on
// the strategy's field, InvalidFieldType for a range over a String index
// (it keeps only a prefix of each string, so it cannot bound them). Null
// when the field's only indexes are F32 ones: they never receive entries
// (no F32 value is extracted), so the field's conditions are answered by
// reading every document, as the index's absence would have them.
Result<const IndexInfo*> requireIndex(const std::vector<IndexInfo>& indexes,
                                      const qe::IndexStrategy& s) {
  if (indexOn(indexes, s.fieldName()) == nullptr) return fail(Error::NoIndexOnField);
  const IndexInfo* index = valuedIndexOn(indexes, s.fieldName());
  if (index == nullptr) return index;
  if (isRange(s) && index->field_type == FieldType::String) return fail(Error::InvalidFieldType);
  return index;
}

// The error of a walk or lookup on index `index_ns`, for the client: an
// index the store no longer lists was dropped since the query listed it,
// and the query now meets the store without it (NoIndexOnField). Any other
// failure stays as it is.
// REQUIRES: no engine lock held (the catalog is read).
Error indexFailure(Engine& engine, std::string_view store_ns, std::string_view index_ns,
                   Error error) {
  if (error != Error::IndexNotFound) return error;
  const std::vector<IndexInfo> now = storeIndexes(engine, store_ns);
  const bool listed = std::any_of(now.begin(), now.end(),
                                  [&](const IndexInfo& index) { return index.ns == index_ns; });
  return listed ? error : Error::NoIndexOnField;
}

// requireIndex over the store's indexes for `strategy`, copied out; nothing
// without a strategy or when only F32 indexes are on its field.
Result<std::optional<IndexInfo>> servingIndex(Engine& engine, std::string_view store_ns,
                                              const std::optional<qe::IndexStrategy>& strategy) {
  if (!strategy) return std::nullopt;
  const std::vector<IndexInfo> indexes = storeIndexes(engine, store_ns);
  auto index = requireIndex(indexes, *strategy);
  if (!index) return fail(index.error());
  if (*index == nullptr) return std::nullopt;
  return **index;
}

uint64_t fingerprint(std::string_view value_part) {
  return std::hash<std::string_view>{}(value_part);
}

// ---- index-served walks in steps ----------------------------------------------
//
// A read an index serves meets the store's documents from two sources: the
// memtable, which holds the documents not flushed yet (and decides every
// key it holds), and the index, which the flush fills. Both are walked in
// bounded steps (ReadStep), each under db_mutex shared, letting it go in
// between, so that writes, flushes and drops wait for one step at most:
//   1. the memtable's documents of the store, in key order, each step going
//      on just past the last key the step before met (as a full scan does);
//   2. then the index's entries the lookup selects, in index order (value
//      part, then document key), each step going on just past the last
//      entry the step before met (SecondaryIndex::find...EntriesAfter),
//      and reading each document afresh, as it stands then: from the
//      memtable when it holds the key (a pending delete hides it), else
//      from the store.
// Every key met goes into a set the walk keeps (MetKeys, counted against
// the read's budget, growing a few keys per insert so that no step stops
// to rehash it), and is never met again: a
// document met in the memtable and flushed meanwhile, or one whose indexed
// value an update moves ahead of the walk, is passed over when the walk
// meets its entry again. A flush moves a document from the memtable into
// the index only while it is still ahead of the walk, or after the walk
// met it in the memtable: a document standing throughout the walk is met
// once. The one it may miss: a document whose indexed value an update
// moves behind the index walk, and which a flush enters there before the
// walk reaches its old entry (until then the old entry leads to it, read
// as it stands). A store dropped meanwhile fails the walk (StoreNotFound
// or StoreDeleteInProgress), as a full scan's does.

// True for the failures that end a stepped walk whoever serves it: the
// store gone, or a request to stop. Any other failure of an index walk is
// the index's.
bool endsEveryWalk(Error e) {
  return e == Error::StoreNotFound || e == Error::StoreDeleteInProgress || e == Error::Canceled ||
         e == Error::ReadBudgetExceeded;
}

// The open index a stepped walk reads at each step: the one listed as
// `index`, and ready. IndexNotFound once it is gone, or being built again,
// or another index now has its name: a walk never goes on in an index that
// holds part of the store or other values.
Result<storage::secondary_index::SecondaryIndex*> walkedIndex(Engine& engine,
                                                              const IndexInfo& index)
    REQUIRES_SHARED(engine.dbMutex()) {
  storage::secondary_index::SecondaryIndex* open = engine.db().secondaryIndexes().find(index.ns);
  if (open == nullptr || open->build() != 0 || open->definition().field != index.field ||
      open->definition().field_type != index.field_type) {
    return fail(Error::IndexNotFound);
  }
  return open;
}

// Step 1: hands each live memtable document of keys [from, to] at its
// newest version to `fresh` (which returns false to end the walk), in key
// order, in bounded steps, and puts its key into `met`; ReadBudgetExceeded
// once `met` passes the read's budget.
// REQUIRES: no engine lock held.
template <typename Fresh>
Result<void> walkMemtableInSteps(Engine& engine, uint16_t store_id, Key from, Key to, MetKeys& met,
                                 Fresh&& fresh)
    EXCLUDES(engine.catalogMutex(), engine.primaryIndexMutex(), engine.dbMutex()) {
  for (std::optional<Key> at = from; at;) {
    {
      ReaderLock lock(engine.dbMutex());
      ReadStep step;
      // Only the live documents are wanted.
      const MemStep mem = memtableStep(engine, *at, to, step.keys(), false);
      std::optional<Key> last;
      bool go = true;
      for (const MemEntry* e : mem.live) {
        ORV_TRY(cancel::check());
        met.insert(e->key);
        if (met.over()) return fail(Error::ReadBudgetExceeded);
        if (!fresh(*e)) {
          go = false;
          break;
        }
        if (step.spent()) {
          last = e->key;
          break;
        }
      }
      ORV_TRY(cancel::check());
      const Key done = last ? *last : mem.bound;
      at.reset();
      if (go && done < to) at = done + 1;
    }
    ORV_TRY(engine.storeStillOpen(store_id));
    if (at) engine::engine::afterReadStep();
  }
  return {};
}

using EntryVisitor = storage::secondary_index::SecondaryIndex::EntryVisitor;

// The entries the strategy's lookup selects, in index order, from just
// past the entry `after`. REQUIRES: not a value list (see walkIndexInSteps).
Result<void> lookupEntriesAfter(storage::secondary_index::SecondaryIndex& index,
                                const qe::IndexStrategy& s, std::string_view after,
                                const EntryVisitor& on_entry) {
  if (const auto* eq = std::get_if<qe::EqStrategy>(&s.path)) {
    const auto& v = eq->predicate->value;
    return index.findRangeEntriesAfter(v, v, true, true, after, on_entry);
  }
  const auto& r = std::get<qe::RangeStrategy>(s.path);
  return index.findRangeEntriesAfter(r.min_val, r.max_val, r.min_inclusive, r.max_inclusive, after,
                                     on_entry);
}

// Step 2: hands each document key the strategy's lookup finds in index
// `index_info` (see walkedIndex), not in `met` yet, to `consider` (which returns false to end
// the walk, and runs under db_mutex shared, so it may read the document),
// in index order, in bounded steps; each key goes into `met`. The keys of
// a step are taken under the index's latch and considered after it is let
// go. A value list is planned once, outside the locks, and each lookup goes
// on from the value and entry where the last one ended: the values it
// seeks count as the step's work as the entries it finds do, and it stops
// between two values once the step's time is spent, so a step is bounded
// whatever the values find. Fails with IndexNotFound once the index is
// gone, the index's errors, ReadBudgetExceeded once `met` passes the
// read's budget, or as walkMemtableInSteps.
// REQUIRES: no engine lock held.
template <typename Consider>
Result<void> walkIndexInSteps(Engine& engine, uint16_t store_id, const IndexInfo& index_info,
                              const qe::IndexStrategy& strategy, MetKeys& met,
                              Consider&& consider)
    EXCLUDES(engine.catalogMutex(), engine.primaryIndexMutex(), engine.dbMutex()) {
  using storage::secondary_index::ListPosition;
  using storage::secondary_index::ValueList;
  std::optional<ValueList> list;
  if (const auto* in = std::get_if<qe::InListStrategy>(&strategy.path)) {
    list.emplace(index_info.field_type, *in->values);
  }
  std::string after;
  // The value list's range holding `after`, and where the list's last
  // lookup ended (past `after` when it passed ranges that found nothing).
  size_t after_range = 0;
  ListPosition looked;
  // The entries of the last lookup, handed over from `next` on: a step
  // spent before the end of its batch leaves the rest to the next step
  // instead of looking them up again, so the seeks of a lookup are paid
  // once per batch, not once per step.
  // The rest is kept only while the index is the one it came from and has
  // not changed since (a flush that entered or removed entries).
  struct Found {
    Key key;
    std::string entry;
    size_t range;
  };
  std::vector<Found> batch;
  size_t next = 0;
  const storage::secondary_index::SecondaryIndex* looked_in = nullptr;
  uint64_t looked_at = 0;
  // The last lookup stopped at a full batch: entries past it may remain.
  bool lookup_more = true;
  while (next < batch.size() || lookup_more) {
    {
      ReaderLock lock(engine.dbMutex());
      ReadStep step;
      ORV_ASSIGN_OR_RETURN(storage::secondary_index::SecondaryIndex* index,
                           walkedIndex(engine, index_info));
      if (next < batch.size() && (index != looked_in || index->changes() != looked_at)) {
        // Looked up again from the last entry handed over.
        next = batch.size();
        lookup_more = true;
        looked = ListPosition{after_range, after};
      }
      if (next == batch.size()) {
        looked_in = index;
        looked_at = index->changes();
        batch.clear();
        next = 0;
        lookup_more = false;
        if (list) {
          // The values sought so far in this step.
          uint64_t sought = 0;
          auto full = [&] { return batch.size() + sought >= step.keys(); };
          ORV_TRY(index->findListEntries(
              *list, looked,
              [&](std::string_view part, Key key) {
                batch.push_back(
                    Found{key, storage::secondary_index::entryKey(part, key), looked.range});
                return !full() && !cancel::requested();
              },
              [&] {
                if (sought > 0 && (full() || step.late())) return false;
                ++sought;
                return !cancel::requested();
              }));
          lookup_more = !looked.done(*list);
        } else {
          ORV_TRY(lookupEntriesAfter(*index, strategy, after, [&](std::string_view part, Key key) {
            if (batch.size() == step.keys()) {
              lookup_more = true;
              return false;
            }
            batch.push_back(Found{key, storage::secondary_index::entryKey(part, key), 0});
            return !cancel::requested();
          }));
        }
      }
      ORV_TRY(cancel::check());
      while (next < batch.size()) {
        ORV_TRY(cancel::check());
        after = std::move(batch[next].entry);
        after_range = batch[next].range;
        const Key key = batch[next].key;
        ++next;
        if (storeIdOf(key) == store_id) {
          const bool first = met.insert(key);
          if (met.over()) return fail(Error::ReadBudgetExceeded);
          if (first && !consider(key)) return {};
        }
        if (step.spent()) break;
      }
      ORV_TRY(cancel::check());
    }
    ORV_TRY(engine.storeStillOpen(store_id));
    if (next < batch.size() || lookup_more) engine::engine::afterReadStep();
  }
  return {};
}

// Hands the keys of index `index_info` (see walkedIndex) holding any of
// `values` to `visit` once each, in document key order, from the first at
// least `from`, until `visit` returns false or `goOn(next)` is false for the
// least key still to come. The walk goes in bounded steps under db_mutex shared, as
// walkIndexInSteps does: each takes about a step's keys (one of each value
// at least, then more of the value that stopped first) under the index's
// latch, each value's walk going on from just
// past the last key the step before handed over, and hands over the keys up
// to the least at which one value's walk stopped short, so it is whole in
// key order; `visit` runs under db_mutex, not the latch. A key the flush
// task enters or removes between two steps belongs to a document the
// caller has met in the memtable (or reads afresh through its old entry).
// False, with nothing visited, when a value's keys do not come in key order
// (see findEachFrom), or when there are more than kKeyOrderValues values.
// Fails as walkIndexInSteps.
// REQUIRES: no engine lock held.
template <typename Visit, typename GoOn>
Result<bool> visitValuesInKeyOrder(Engine& engine, uint16_t store_id, const IndexInfo& index_info,
                                   std::span<const qe::FieldValue> values, Key from,
                                   uint32_t first_batch, Visit&& visit, GoOn&& goOn)
    EXCLUDES(engine.catalogMutex(), engine.primaryIndexMutex(), engine.dbMutex()) {
  if (values.size() > kKeyOrderValues) return false;
  std::vector<Key> keys;
  // What each value's walk takes: `first_batch` keys at first (what a page
  // needs), twice as many each time after, up to its share of a step.
  uint64_t wanted = std::max<uint32_t>(first_batch, 1);
  while (true) {
    bool go = false;
    {
      ReaderLock lock(engine.dbMutex());
      ReadStep step;
      ORV_ASSIGN_OR_RETURN(storage::secondary_index::SecondaryIndex* index,
                           walkedIndex(engine, index_info));
      const uint64_t share = std::max<uint64_t>(step.keys() / std::max<size_t>(values.size(), 1), 1);
      const uint64_t batch = std::min(wanted, share);
      wanted = std::min<uint64_t>(wanted * 2, share);
      keys.clear();
      // Each value's walk whose batch ended before the value's keys did,
      // by the last key it took: the least of them is how far every value's
      // keys are known.
      using Stopped = std::pair<Key, size_t>;
      std::priority_queue<Stopped, std::vector<Stopped>, std::greater<>> short_walks;
      // Takes up to `n` keys of value `i` from `at` on; false when its keys
      // do not come in key order.
      auto take = [&](size_t i, Key at, uint64_t n) -> Result<bool> {
        uint64_t got = 0;
        auto ordered = index->findEachFrom(values[i], at, [&](Key key) {
          keys.push_back(key);
          return ++got < n;
        });
        if (!ordered) return fail(ordered.error());
        if (!*ordered) return false;
        if (got == n) short_walks.emplace(keys.back(), i);
        return true;
      };
      for (size_t i = 0; i < values.size(); ++i) {
        ORV_ASSIGN_OR_RETURN(bool ordered, take(i, from, batch));
        if (!ordered) return false;
      }
      // Once the walk takes whole shares, the value that stopped first
      // walks on while the step has keys to spare: with more values than a
      // step has keys (a share of one each), a value whose keys come first
      // would otherwise hand over one key a step for a seek of every value.
      if (batch == share) {
        const uint64_t room = values.size() + step.keys();
        while (!short_walks.empty() && keys.size() < room) {
          const auto [last, i] = short_walks.top();
          if (last == ~Key{0}) break;
          short_walks.pop();
          ORV_TRY(cancel::check());
          ORV_ASSIGN_OR_RETURN(bool ordered, take(i, last + 1, std::max<uint64_t>(share, step.keys())));
          if (!ordered) return false;
        }
      }
      // The least key at which a value's walk stopped before its end.
      std::optional<Key> cutoff;
      if (!short_walks.empty()) cutoff = short_walks.top().first;
      // Values may share keys (5 and 5.0, strings alike in their first 256
      // bytes).
      if (values.size() > 1) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      }
      // The last key met, when the step was spent before the batch's end.
      std::optional<Key> stopped;
      for (Key key : keys) {
        if (cutoff && key > *cutoff) break;
        ORV_TRY(cancel::check());
        if (!visit(key)) return true;
        if (step.spent() && key != keys.back() && key != cutoff) {
          stopped = key;
          break;
        }
      }
      if (stopped) cutoff = stopped;
      if (cutoff && *cutoff != ~Key{0}) {
        from = *cutoff + 1;
        go = goOn(from);
      }
    }
    ORV_TRY(engine.storeStillOpen(store_id));
    if (!go) return true;
    engine::engine::afterReadStep();
  }
}

const char* lookupFailureText(const qe::IndexStrategy& s) {
  if (std::holds_alternative<qe::EqStrategy>(s.path)) return "queryDocs: index eq lookup failed: ";
  if (isRange(s)) return "queryDocs: index range scan failed: ";
  return "queryDocs: index multi-lookup failed: ";
}

// Below this magnitude every integer is exactly a double.
constexpr double kExactLimit = 0x1p53;

// True when the index compares the query value `v` with its entries as the
// query compares it with the stored values. A query compares an integer
// and a double as doubles, and two integers exactly: an integer index
// compares a double of magnitude 2^53 or more with its integers exactly,
// where the query rounds them; an F64 index holds integers rounded to
// doubles, where a query compares an integer of that size with them
// exactly. Any other pairing (a string or boolean against numbers) finds
// nothing in the index and matches nothing in a document.
bool comparesAsQuery(FieldType type, const qe::FieldValue& v) {
  if (type != FieldType::F64 && v.tag() != storage::field_extractor::FieldValueTag::f64_val) {
    return true;
  }
  if (type == FieldType::F64 && v.tag() == storage::field_extractor::FieldValueTag::f64_val) {
    return true;
  }
  const std::optional<double> d = v.toF64();
  return !d || std::fabs(*d) < kExactLimit;
}

// True when the index's keys decide the strategy's conditions exactly, so
// that counting them counts the matching documents:
// - never on a String index: each entry keeps the first 256 bytes of its
//   string padded with zero bytes, so a stored string that ends in zero
//   bytes (or runs past 256 bytes) shares the entry of a shorter one;
// - on a Boolean index, equality and value lists only: no range matches a
//   boolean, while a range lookup walks the stored ones;
// - on number indexes, when every query value compares as the query does
//   (comparesAsQuery). A range never finds a NaN an F64 index holds.
bool indexIsExact(const IndexInfo& index, const qe::IndexStrategy& s) {
  if (index.field_type == FieldType::String) return false;
  if (index.field_type == FieldType::Boolean) return !isRange(s);
  auto exact = [&](const qe::FieldValue& v) { return comparesAsQuery(index.field_type, v); };
  if (const auto* eq = std::get_if<qe::EqStrategy>(&s.path)) return exact(eq->predicate->value);
  if (const auto* in = std::get_if<qe::InListStrategy>(&s.path)) {
    return std::all_of(in->values->begin(), in->values->end(), exact);
  }
  const auto& range = std::get<qe::RangeStrategy>(s.path);
  return (!range.min_val || exact(*range.min_val)) && (!range.max_val || exact(*range.max_val));
}

// ---- order and paging ------------------------------------------------------------

// The order a query asks for. The first sort key is the first entry of
// `sort_fields` (or `sort_field` when the list is empty), so a query that
// names a sort key is always sorted by it.
struct SortOrder {
  bool sorted = false;
  std::string_view field;
  bool ascending = true;
  // Several keys: the multi-field comparator over all of them.
  std::span<const qe::SortSpec> specs;
};

SortOrder sortOrderOf(const ParsedQuery& q) {
  SortOrder o;
  if (!q.sort_fields.empty()) {
    o.sorted = true;
    o.field = q.sort_fields.front().field;
    o.ascending = q.sort_fields.front().ascending;
    if (q.sort_fields.size() > 1) o.specs = q.sort_fields;
  } else if (q.sort_field) {
    o.sorted = true;
    o.field = *q.sort_field;
    o.ascending = q.sort_ascending;
  }
  return o;
}

// The field a sorted query is refused for, with NoIndexOnField: the first
// sort key without an index, else the first key when its only indexes are
// F32 ones, which hold no entries to walk in order (a walk of one would
// answer nothing). Nothing when the query is unsorted or has what it needs.
std::optional<std::string_view> unsortableField(const std::vector<IndexInfo>& indexes,
                                                const ParsedQuery& q) {
  const SortOrder order = sortOrderOf(q);
  if (!order.sorted) return std::nullopt;
  if (q.sort_fields.empty() && indexOn(indexes, order.field) == nullptr) return order.field;
  for (const qe::SortSpec& spec : q.sort_fields) {
    if (indexOn(indexes, spec.field) == nullptr) return spec.field;
  }
  if (valuedIndexOn(indexes, order.field) == nullptr) return order.field;
  return std::nullopt;
}

// Sorts with the stable merge sort: documents level on every key keep the
// order they were read in.
void sortEntries(std::vector<DocEntry>& entries, const SortOrder& order) {
  if (!order.sorted) return;
  if (!order.specs.empty()) {
    qh::mergeSort(entries, [&](const DocEntry& a, const DocEntry& b) {
      return qh::compareByMultiFields(a.value, b.value, order.specs);
    });
  } else {
    qh::mergeSort(entries, [&](const DocEntry& a, const DocEntry& b) {
      return qh::compareByField(a.value, b.value, order.field, order.ascending);
    });
  }
}

// Keeps the page [offset, offset + limit) of a sorted list.
void cutPage(std::vector<DocEntry>& entries, uint32_t offset, uint32_t limit) {
  if (offset == 0 && limit == kNoLimit) return;
  const size_t start = std::min<size_t>(offset, entries.size());
  const size_t end =
      std::min<size_t>(saturatingAdd(static_cast<uint32_t>(start), limit), entries.size());
  entries.erase(entries.begin() + static_cast<ptrdiff_t>(end), entries.end());
  entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(start));
}

// A value whose projection fails is answered whole.
void projectEntry(DocEntry& e, qh::Projector& projector) {
  if (auto projected = projector.apply(e.value)) e.value = std::move(*projected);
}

// Ends early on a request to stop (cancel::stopped() then tells).
void project(std::vector<DocEntry>& entries, const ParsedQuery& q) {
  if (!q.projection_fields) return;
  qh::Projector projector(*q.projection_fields);
  for (DocEntry& e : entries) {
    if (cancel::requested()) return;
    projectEntry(e, projector);
  }
}

// The bytes the documents gathered for an answer take in its reply, kept
// within the most the reply may take while they are read, so that a reply
// too large is refused before the whole of it is held. Where nothing sorts
// the documents after they are read, each is projected as it comes and the
// count is the reply's own; elsewhere it counts the documents held for the
// sort, which the reply's bound binds as well.
class AnswerBytes {
 public:
  explicit AnswerBytes(uint64_t max) : max_(max) {}

  // Projects each document added from now on by `q`'s projection.
  void projectBy(const ParsedQuery& q) {
    if (q.projection_fields) projector_.emplace(*q.projection_fields);
  }
  bool projects() const { return projector_.has_value(); }

  // Projects `e` when asked to, then counts it; false once the documents
  // counted pass the bound.
  bool add(DocEntry& e) {
    if (projector_) projectEntry(e, *projector_);
    bytes_ += replyBytes(e);
    over_ = over_ || bytes_ > max_;
    return !over_;
  }
  // Counts `entries` anew, after some were dropped: over only when those
  // left still pass the bound.
  void recount(std::span<const DocEntry> entries) {
    bytes_ = 0;
    for (const DocEntry& e : entries) bytes_ += replyBytes(e);
    over_ = bytes_ > max_;
  }
  // False, and over from now on, when `held` more bytes, documents kept
  // aside to be sorted, would pass the bound beside those counted.
  bool fitsWith(uint64_t held) {
    over_ = over_ || bytes_ + held > max_;
    return !over_;
  }
  bool over() const { return over_; }

  // What `e` adds to a reply.
  static uint64_t replyBytes(const DocEntry& e) {
    return std::max(e.value.size(), bson::document::kEmptyDocument.size()) +
           engine::engine::kKeyElementBytes;
  }

 private:

  const uint64_t max_;
  std::optional<qh::Projector> projector_;
  uint64_t bytes_ = 0;
  bool over_ = false;
};

// ---- scans -----------------------------------------------------------------------

// Paging while reading: the first `offset` matches are passed over, then at
// most `limit` are kept.
struct Pager {
  uint32_t limit;
  uint32_t offset;
  uint32_t skipped = 0;
  uint32_t count = 0;

  bool full() const { return count >= limit; }
  // True when the next match is to be kept (and counts it), false when the
  // offset passes it over.
  bool take() {
    if (skipped < offset) {
      ++skipped;
      return false;
    }
    ++count;
    return true;
  }
};

// Every document of the store in key order after `after_key`, wherever it
// sits (memtable or primary index).
Result<void> fullScan(Engine& engine, std::vector<DocEntry>& out, AnswerBytes& bytes,
                      uint16_t store_id, const ParsedQuery& q, qh::Matcher& match,
                      uint32_t limit, uint32_t offset) {
  const auto range = KeyGen::storeKeyRange(store_id);
  const std::optional<Key> from = firstAfterCursor(q, range);
  if (!from) return {};
  const bool conditions = hasConditions(q);
  Pager pager{limit, offset};
  auto& db = engine.db();
  auto fresh = [&](const MemEntry& e) {
    if (pager.full()) return false;
    if (!match.matches(e.value) || !pager.take()) return true;
    out.push_back(readEntry(e.key, std::string(e.value)));
    return bytes.add(out.back());
  };
  auto stored = [&](Key key, uint64_t offset_in_log) -> Result<bool> {
    if (pager.full()) return false;
    // Without conditions a document passed over for the offset need not be
    // read at all.
    if (!conditions && pager.skipped < pager.offset) {
      ++pager.skipped;
      return true;
    }
    auto doc = db.getByOffset(key, offset_in_log);
    if (!doc) {
      utils::log::warn(kScope, "Failed to read key=%s: %s", storage::key_util::toHex(key).c_str(),
                       utils::log::errorText(doc.error()));
      return true;
    }
    if (!match.matches(*doc) || !pager.take()) return true;
    out.push_back(readEntry(key, std::move(*doc)));
    return bytes.add(out.back());
  };
  return walkStore(engine, store_id, *from, range.max, fresh, stored);
}

// A document's place in the order of an index: its index entry (value part,
// then document key), or nothing when the index holds no value for it.
std::optional<std::string> placeInIndex(std::string_view doc, Key key, const IndexInfo& index) {
  auto value = storage::field_extractor::FieldExtractor::extract(doc, index.field,
                                                                 index.field_type);
  if (!value || !*value) return std::nullopt;
  return std::string(storage::secondary_index::makeCompositeKey(**value, key).view());
}

// True when `index` holds an entry for a document of these bytes once it
// is flushed.
bool indexHolds(std::string_view doc, const IndexInfo& index) {
  auto value = storage::field_extractor::FieldExtractor::extract(doc, index.field,
                                                                 index.field_type);
  return value && *value;
}

// True when a document without an entry in an index on `field` may match
// `q`. An AND condition on the field other than `exists` matches only a
// number, a string or a boolean there, and a document holding one of those
// has an entry: the write path refuses a value the index cannot hold.
bool unplacedMayMatch(const ParsedQuery& q, std::string_view field) {
  return std::none_of(q.predicates.begin(), q.predicates.end(), [&](const qe::Predicate& p) {
    return p.field_name == field && p.op != qe::Operator::exists;
  });
}

uint64_t partOf(std::string_view place) {
  return fingerprint(place.substr(0, place.size() - storage::secondary_index::kDocKeySize));
}

// The least string a String index entry stands for: the entry's bytes (the
// first 256 of the string, zero-padded) without their trailing zero bytes.
std::string leastSharingEntry(std::string_view s) {
  s = s.substr(0, std::min(s.size(), storage::secondary_index::kStringValueSize));
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s);
}

// The string at `field` of `doc`, or nothing.
std::optional<std::string> stringAt(std::string_view doc, std::string_view field) {
  auto value = storage::field_extractor::FieldExtractor::extract(doc, field, FieldType::String);
  if (!value || !*value) return std::nullopt;
  const std::string* text = (*value)->getIf<std::string>();
  if (text == nullptr) return std::nullopt;
  return *text;
}

// The most documents one run of a ValueOrder, or a FirstInOrder, has held
// at once since the last takeHeldRunPeakForTesting().
std::atomic<uint64_t> held_run_peak{0};

void noteHeldRun(uint64_t held) {
  uint64_t seen = held_run_peak.load(std::memory_order_relaxed);
  while (held > seen && !held_run_peak.compare_exchange_weak(seen, held)) {
  }
}

// Puts the documents of an index walk into the order of their values. A
// String index keeps only the first 256 bytes of a string, zero-padded, so
// one entry value stands for "a" and "a\0", or for every long string with
// the same start, and the index lists those documents by key. Each run of
// documents sharing an entry value is sorted by the documents' values
// (stably, so equal values keep the walk's key order) before it is handed
// on; a run of one passes on unread. Every other index orders its entries
// as a sort orders the values, and its documents pass straight through.
// `emit(key, doc)` gets the documents in order, `doc` empty when still to
// be read; it returns false to end the walk. `keep` is the most matches of
// `q` that `emit` takes before it ends the walk (kNoLimit: no bound).
//
// A run is met in the walk's steps like any other stretch of the index:
// each of its documents is read when the walk meets it, within that step,
// and kept only when it matches `q` (a limited walk keeps the first `keep`
// in value order, however long the run). What it keeps counts against the
// read's budget: past it the walk ends, refused(). A run of more than
// kSortedInStep documents is ordered and handed on after the step that
// ended it, with no lock held (due() tells the walk to end its step there,
// drain() does it), so no step sorts more than that many.
// REQUIRES: db_mutex held (shared at least) across add() and finish();
// not across drain().
template <typename Emit>
class ValueOrder {
 public:
  ValueOrder(storage::db::Db& db, const IndexInfo& index, bool ascending, qh::Matcher& match,
             uint32_t keep, ReadBudget& budget, Emit& emit)
      : db_(db),
        field_(index.field),
        runs_(index.field_type == FieldType::String),
        ascending_(ascending),
        match_(match),
        keep_(std::max<uint32_t>(keep, 1)),
        budget_(budget),
        emit_(emit) {}

  // The walk's next document and its entry's fingerprint; false once
  // `emit` has ended the walk, or the budget refused what it would keep.
  bool add(Key key, uint64_t part, std::optional<std::string>& doc) {
    if (!runs_) return hand(key, doc);
    if (open_ && part != part_) close();
    if (ended()) return false;
    open_ = true;
    part_ = part;
    Doc d{seq_++, key, std::move(doc), std::nullopt};
    // The first document of a run waits unread: a run of one passes on as
    // it is.
    if (!wide_ && run_.empty()) {
      run_.push_back(std::move(d));
      return true;
    }
    if (!wide_) {
      wide_ = true;
      Doc first = std::move(run_.back());
      run_.pop_back();
      // Ascending, the documents holding the least string of the run come
      // first, in key order, so they go on at once: a page over many equal
      // short strings reads no more than it needs. The others wait for the
      // run's end. Not while an earlier run waits to be handed on.
      settling_ = ascending_ && closed_.empty();
      if (!take(std::move(first))) return false;
    }
    return take(std::move(d));
  }

  // Ends the last run once the walk is over, unless `emit` ended it; what
  // it leaves to order is for drain().
  void finish() {
    if (!ended() && open_) close();
  }

  // True while a run that ended waits to be ordered and handed on.
  bool due() const { return !closed_.empty(); }

  // Orders the runs that ended and hands them on; false once the walk is
  // ended. REQUIRES: no engine lock held; every document held is read.
  bool drain() {
    while (!closed_.empty() && !ended()) {
      std::vector<Doc> run = std::move(closed_.front());
      closed_.pop_front();
      order(run);
      for (Doc& d : run) {
        if (stopped_ || cancel::requested()) break;
        if (d.charged) budget_.give(heldBytes(d));
        if (!hand(d.key, d.doc)) break;
      }
    }
    return !ended();
  }

  // True once `emit` has ended the walk.
  bool stopped() const { return stopped_; }
  // True once the documents a run would keep passed the read's budget.
  bool refused() const { return refused_; }

 private:
  // Runs longer than this are ordered outside the step that ends them.
  static constexpr size_t kSortedInStep = 256;

  struct Doc {
    // The walk's order, which equal values keep.
    uint64_t seq;
    Key key;
    std::optional<std::string> doc;
    // The string the run is ordered by; nothing when the document holds
    // none there (it goes last).
    std::optional<std::string> text;
    // Counted against the budget (held, or read to wait for its turn).
    bool charged = false;
  };

  bool ended() const { return stopped_ || refused_; }

  bool hand(Key key, std::optional<std::string>& doc) {
    if (!emit_(key, doc)) stopped_ = true;
    return !stopped_;
  }

  bool read(Doc& d) {
    if (!d.doc) {
      auto got = db_.get(d.key);
      if (!got) return false;
      d.doc = std::move(*got);
    }
    d.text = stringAt(*d.doc, field_);
    return true;
  }

  static uint64_t heldBytes(const Doc& d) {
    return sizeof(Doc) + (d.doc ? d.doc->size() : 0) + (d.text ? d.text->size() : 0);
  }

  // True when a comes before b: by the string, equal ones in walk order.
  bool before(const Doc& a, const Doc& b) const {
    if (a.text.has_value() != b.text.has_value()) return a.text.has_value();
    if (a.text && *a.text != *b.text) return ascending_ ? *a.text < *b.text : *b.text < *a.text;
    return a.seq < b.seq;
  }

  void order(std::vector<Doc>& run) const {
    std::sort(run.begin(), run.end(), [this](const Doc& a, const Doc& b) { return before(a, b); });
  }

  // A document of a run of two or more: read now, and handed on at once
  // when it holds the run's least string while settling, else kept.
  bool take(Doc d) {
    if (!read(d) || !match_.matches(*d.doc)) return true;
    if (settling_) {
      if (d.text && !least_) least_ = leastSharingEntry(*d.text);
      if (d.text && *d.text == *least_) return hand(d.key, d.doc);
    }
    return hold(std::move(d));
  }

  // Keeps a document until the run ends. A limited walk keeps only the
  // first `keep_` in value order (a heap whose top is the last of them):
  // a descending walk over a million equal strings holds a page's worth,
  // not the million, and each document costs a step a bounded amount.
  bool hold(Doc d) {
    const auto in_order = [this](const Doc& a, const Doc& b) { return before(a, b); };
    if (keep_ != kNoLimit && run_.size() >= keep_) {
      if (!before(d, run_.front())) return true;
      std::pop_heap(run_.begin(), run_.end(), in_order);
      budget_.give(heldBytes(run_.back()));
      run_.pop_back();
    }
    if (!budget_.take(heldBytes(d))) {
      refused_ = true;
      return false;
    }
    d.charged = true;
    run_.push_back(std::move(d));
    if (keep_ != kNoLimit) std::push_heap(run_.begin(), run_.end(), in_order);
    noteHeldRun(run_.size());
    return true;
  }

  // Ends the run: a short one is ordered and handed on now, a long one
  // (or any while another waits) after the step.
  void close() {
    open_ = false;
    settling_ = false;
    wide_ = false;
    least_.reset();
    std::vector<Doc> run = std::move(run_);
    run_.clear();
    if (run.empty()) return;
    if (closed_.empty() && run.size() <= kSortedInStep) {
      if (run.size() > 1) order(run);
      for (Doc& d : run) {
        if (d.charged) budget_.give(heldBytes(d));
        if (!hand(d.key, d.doc)) return;
      }
      return;
    }
    // A run of one waits unread: it is read now, under the step's lock.
    if (run.size() == 1 && !run.front().charged) {
      if (!read(run.front())) return;
      if (!budget_.take(heldBytes(run.front()))) {
        refused_ = true;
        return;
      }
      run.front().charged = true;
    }
    closed_.push_back(std::move(run));
  }

  storage::db::Db& db_;
  const std::string_view field_;
  const bool runs_;
  const bool ascending_;
  qh::Matcher& match_;
  const uint32_t keep_;
  ReadBudget& budget_;
  Emit& emit_;
  bool open_ = false;
  // The run has had two documents: each is read, and kept when it matches.
  bool wide_ = false;
  bool settling_ = false;
  bool stopped_ = false;
  bool refused_ = false;
  uint64_t part_ = 0;
  uint64_t seq_ = 0;
  std::optional<std::string> least_;
  std::vector<Doc> run_;
  // Runs that ended, in walk order, waiting for drain().
  std::deque<std::vector<Doc>> closed_;
};

// Keeps, of the documents added, the first `bound` in `order` (every one
// for kNoLimit). Whenever twice the bound wait it sorts them and drops
// those past the bound, so a limited query holds at most twice its page's
// end however many documents pass.
class FirstInOrder {
 public:
  FirstInOrder(const SortOrder& order, uint32_t bound)
      : order_(order), bound_(bound), prune_at_(saturatingAdd(bound, bound)) {}

  void add(DocEntry e) {
    held_bytes_ += AnswerBytes::replyBytes(e);
    entries_.push_back(std::move(e));
    if (bound_ == kNoLimit || entries_.size() < prune_at_) return;
    noteHeldRun(entries_.size());
    sortEntries(entries_, order_);
    for (auto it = entries_.begin() + bound_; it != entries_.end(); ++it) {
      held_bytes_ -= AnswerBytes::replyBytes(*it);
    }
    entries_.erase(entries_.begin() + bound_, entries_.end());
  }

  // What the documents kept would add to a reply.
  uint64_t heldBytes() const { return held_bytes_; }

  // The documents kept, in order.
  std::vector<DocEntry> take() {
    noteHeldRun(entries_.size());
    sortEntries(entries_, order_);
    return std::move(entries_);
  }

 private:
  const SortOrder& order_;
  const uint32_t bound_;
  const uint32_t prune_at_;
  std::vector<DocEntry> entries_;
  uint64_t held_bytes_ = 0;
};

// One entry of an index walk in order: the entry's whole key (its place),
// the document key and the fingerprint of the value part.
struct OrderedHit {
  std::string place;
  Key key;
  uint64_t part;
};

// The entries of a ready index (walkedIndex) past `after` (exclusive) up
// to `upto` (inclusive; nothing: the end), ascending, at most `most` of
// them when `most` is set, else every one. `more` is set when entries past
// the last taken were left.
Result<void> orderedHits(Engine& engine, const IndexInfo& info, std::string_view after,
                         const std::optional<std::string>& upto, std::optional<uint64_t> most,
                         std::vector<OrderedHit>& hits, bool& more)
    REQUIRES_SHARED(engine.dbMutex()) {
  ORV_ASSIGN_OR_RETURN(storage::secondary_index::SecondaryIndex * index,
                       walkedIndex(engine, info));
  hits.clear();
  more = false;
  return index->findRangeEntriesAfter(
      std::nullopt, std::nullopt, true, true, after, [&](std::string_view part, Key key) {
        std::string place = storage::secondary_index::entryKey(part, key);
        if (upto && place > *upto) return false;
        if (most && hits.size() == *most) {
          more = true;
          return false;
        }
        hits.push_back(OrderedHit{std::move(place), key, fingerprint(part)});
        return !cancel::requested();
      });
}

// The store's documents in the order of `index`'s values (reversed when
// descending), each key once, as it stands when the walk meets it: the
// memtable's documents, placed by the entry a flush would give them,
// merged with those the index lists, and put into value order where the
// index's entries cannot tell values apart (ValueOrder). `visit(key, doc)`
// gets the document, or nothing when it is still to be read (with
// Db::get), which it may then skip reading; it returns false to end the
// walk. `wanted` is how many documents it expects to need (kNoLimit: all);
// with `bounded` it takes no more than `wanted` matches of `q`, so the walk
// need not keep documents that could only come after those. Fails with
// ReadBudgetExceeded when the keys met, or the documents a run keeps to
// order them, pass the read's budget.
// A document the index holds (or would hold) no entry for, lacking the
// field or holding a value no sort orders, comes after the others in both
// directions: unless `visit` ended the walk, every one that matches `q` and
// was not met in order then goes to `unplaced(key, doc)`, in key order,
// until it returns false.
// The walk goes in bounded steps under db_mutex shared, letting it go in
// between (walkMemtableInSteps, then the index): the memtable's matching
// documents are placed first, by key and version; then each step takes
// about a step's entries of the index from just past the last place met
// (descending: the entries of one stretch, bounded by the places a first,
// ascending pass in steps noted every step's entries), merged with the
// placed documents in between; a run of documents sharing a String index
// entry ends the step it ends in, to be ordered with no lock held
// (ValueOrder). A placed document written since is placed
// again as it stands (passed over when it moved behind the walk), and an
// entry whose document the memtable holds in another place now is taken
// at that place instead: no document is met twice, each is met in its
// place as it stands then, and the answer stays in order. A document whose
// value an update moves behind the walk is not met; neither is one
// inserted behind it.
// REQUIRES: no engine lock held.
template <typename Visit, typename Unplaced>
Result<void> walkInIndexOrder(Engine& engine, uint16_t store_id, const ParsedQuery& q,
                              qh::Matcher& match,
                              const IndexInfo& index, bool ascending, uint32_t wanted,
                              bool bounded, Visit&& visit, Unplaced&& unplaced)
    EXCLUDES(engine.catalogMutex(), engine.primaryIndexMutex(), engine.dbMutex()) {
  const auto range = KeyGen::storeKeyRange(store_id);
  auto& db = engine.db();
  ReadBudget budget;
  ValueOrder order(db, index, ascending, match, bounded ? wanted : kNoLimit, budget, visit);
  auto before = [ascending](std::string_view a, std::string_view b) {
    return ascending ? a < b : b < a;
  };
  // The memtable's documents waiting for their place, in walk order: each
  // by its key and the version (LSN) it was placed by.
  struct Waiting {
    Key key;
    uint64_t lsn;
  };
  auto inOrder = [ascending](const std::string& a, const std::string& b) {
    return ascending ? a < b : b < a;
  };
  std::map<std::string, Waiting, decltype(inOrder)> pending(inOrder);
  {
    MetKeys placed(budget);
    ORV_TRY(walkMemtableInSteps(engine, store_id, range.min, range.max, placed,
                                [&](const MemEntry& e) {
                                  if (beforeCursor(q, e.key) || !match.matches(e.value)) {
                                    return true;
                                  }
                                  if (auto place = placeInIndex(e.value, e.key, index)) {
                                    pending.insert_or_assign(std::move(*place),
                                                             Waiting{e.key, e.lsn});
                                  }
                                  return true;
                                }));
  }
  // The keys handed to the order.
  MetKeys met(budget);
  bool go = true;
  auto hand = [&](Key key, uint64_t part, std::optional<std::string>& doc) {
    met.insert(key);
    go = !met.over() && !cancel::requested() && order.add(key, part, doc);
  };
  // Hands on the waiting documents placed before `place` (every one for
  // null), each as it stands now. REQUIRES: db_mutex shared.
  auto waitingBefore = [&](const std::string* place) {
    while (go && !pending.empty() &&
           (place == nullptr || before(pending.begin()->first, *place))) {
      auto node = pending.extract(pending.begin());
      const Key key = node.mapped().key;
      if (met.contains(key)) continue;
      const MemEntry* e = db.memtable().newest(key);
      // Flushed since: its index entry leads to it.
      if (e == nullptr || isTombstone(*e)) continue;
      if (e->lsn != node.mapped().lsn) {
        // Written since it was placed: placed again, unless behind.
        if (!match.matches(e->value)) continue;
        auto again = placeInIndex(e->value, key, index);
        if (!again || before(*again, node.key())) continue;
        if (*again != node.key()) {
          pending.insert_or_assign(std::move(*again), Waiting{key, e->lsn});
          continue;
        }
      }
      std::optional<std::string> doc(std::in_place, e->value);
      hand(key, partOf(node.key()), doc);
    }
  };
  // Hands on an index entry's document, after the waiting ones before it.
  // REQUIRES: db_mutex shared.
  auto entry = [&](const OrderedHit& hit) {
    waitingBefore(&hit.place);
    if (!go || storeIdOf(hit.key) != store_id || met.contains(hit.key) ||
        beforeCursor(q, hit.key)) {
      return;
    }
    std::optional<std::string> doc;
    if (const MemEntry* e = db.memtable().newest(hit.key)) {
      if (isTombstone(*e)) return;
      auto now = placeInIndex(e->value, hit.key, index);
      // Holding no value now, the document waits for the unplaced part.
      if (!now) return;
      if (*now != hit.place) {
        // Moved since the entry was made: met at its place now, if ahead.
        if (before(hit.place, *now) && match.matches(e->value)) {
          pending.insert_or_assign(std::move(*now), Waiting{hit.key, e->lsn});
        }
        return;
      }
      doc.emplace(e->value);
    }
    hand(hit.key, hit.part, doc);
  };
  // One step's end, with no lock held: the runs it ended ordered and
  // handed on, the store checked, the test's call made.
  auto between = [&](bool more) -> Result<void> {
    if (go && !order.drain()) go = false;
    ORV_TRY(cancel::check());
    ORV_TRY(engine.storeStillOpen(store_id));
    if (more && go) engine::engine::afterReadStep();
    return {};
  };
  std::vector<OrderedHit> hits;
  if (ascending) {
    std::string after;
    // A limited page takes what it needs at first, twice as much each step
    // after, up to a step's keys.
    uint64_t batch = std::max<uint32_t>(wanted, 1);
    for (bool more = true; more && go;) {
      {
        ReaderLock lock(engine.dbMutex());
        ReadStep step;
        const uint64_t most = std::min<uint64_t>(batch, step.keys());
        batch = std::min<uint64_t>(batch * 2, step.keys());
        ORV_TRY(orderedHits(engine, index, after, std::nullopt, most, hits, more));
        for (size_t i = 0; i < hits.size() && go; ++i) {
          ORV_TRY(cancel::check());
          entry(hits[i]);
          after = std::move(hits[i].place);
          // A run that ended waits for the step's end to be ordered.
          if ((step.spent() || order.due()) && i + 1 < hits.size()) {
            more = true;
            break;
          }
        }
        // The index ended: the documents waiting past its last entry.
        if (!more) waitingBefore(nullptr);
        ORV_TRY(cancel::check());
      }
      ORV_TRY(between(more));
    }
  } else {
    // The places that bound the stretches, ascending: each the last entry
    // of a step of a first pass. Stretch i runs from just past bounds[i-1]
    // (the start for i = 0) to bounds[i] inclusive, the last to the end.
    std::vector<std::string> bounds;
    std::string after;
    for (bool more = true; more;) {
      {
        ReaderLock lock(engine.dbMutex());
        ReadStep step;
        ORV_TRY(orderedHits(engine, index, after, std::nullopt, step.keys(), hits, more));
        if (!hits.empty()) after = hits.back().place;
        if (more) bounds.push_back(after);
        ORV_TRY(cancel::check());
      }
      ORV_TRY(between(more));
    }
    std::optional<std::string> upto;
    for (size_t stretch = bounds.size() + 1; stretch > 0 && go;) {
      const std::string from = stretch == 1 ? std::string() : bounds[stretch - 2];
      {
        ReaderLock lock(engine.dbMutex());
        ReadStep step;
        bool longer = false;
        ORV_TRY(orderedHits(engine, index, from, upto, step.keys(), hits, longer));
        if (longer) {
          // The stretch grew past a step's keys since the first pass: it is
          // split where this step's read ended, and its upper part is taken
          // next. No step reads more than a step's keys, however many were
          // added, and each entry is read to split it only once.
          bounds.insert(bounds.begin() + static_cast<ptrdiff_t>(stretch - 1), hits.back().place);
          ++stretch;
        } else {
          // Taken from its end until the step is spent: what is left of it
          // ends just before the last entry met.
          size_t at = hits.size();
          while (at > 0 && go) {
            ORV_TRY(cancel::check());
            entry(hits[--at]);
            if (step.spent() || order.due()) break;
          }
          if (at > 0) {
            upto = hits[at - 1].place;
          } else {
            upto = from.empty() ? std::nullopt : std::optional<std::string>(from);
            --stretch;
          }
          if (stretch == 0) waitingBefore(nullptr);
        }
        ORV_TRY(cancel::check());
      }
      ORV_TRY(between(stretch > 0 && go));
    }
  }
  ORV_TRY(cancel::check());
  {
    ReaderLock lock(engine.dbMutex());
    if (go) order.finish();
  }
  if (go) order.drain();
  ORV_TRY(cancel::check());
  if (met.over() || order.refused()) return fail(Error::ReadBudgetExceeded);
  if (!go || order.stopped() || !unplacedMayMatch(q, index.field)) return {};

  // Reading every document is the only way to find those without an
  // entry; a limited query meets them only when the page reaches past the
  // documents the index holds.
  const std::optional<Key> from = firstAfterCursor(q, range);
  if (!from) return {};
  return walkStore(
      engine, store_id, *from, range.max,
      [&](const MemEntry& e) {
        if (met.contains(e.key) || !match.matches(e.value) || indexHolds(e.value, index)) {
          return true;
        }
        return unplaced(e.key, std::string(e.value));
      },
      [&](Key key, uint64_t offset_in_log) -> Result<bool> {
        if (met.contains(key)) return true;
        auto doc = db.getByOffset(key, offset_in_log);
        if (!doc || !match.matches(*doc) || indexHolds(*doc, index)) return true;
        return unplaced(key, std::move(*doc));
      });
}

// The store's documents in the order of index `index`'s values, paged while
// reading, and then those the index holds no entry for. Every document
// kept is counted by `bytes` (projected as it counts it); the walk ends once
// they pass its bound.
Result<void> indexOrderedScan(Engine& engine, std::vector<DocEntry>& out, AnswerBytes& bytes,
                              uint16_t store_id, const ParsedQuery& q, qh::Matcher& match,
                              const IndexInfo& index, const SortOrder& order, uint32_t limit,
                              uint32_t offset) {
  const bool conditions = hasConditions(q);
  Pager pager{limit, offset};
  auto& db = engine.db();
  const uint32_t page_end = saturatingAdd(offset, limit);
  // Those without an entry are sorted by the sort key as well (nearly all
  // sort level, keeping the key order they are met in; unusable documents
  // go after the rest), and only what the page still needs is kept.
  std::optional<FirstInOrder> unplaced;
  // The pager takes page_end matches at most.
  ORV_TRY(walkInIndexOrder(
      engine, store_id, q, match, index, order.ascending, page_end, true,
      [&](Key key, std::optional<std::string>& doc) {
        if (pager.full()) return false;
        // Without conditions a flushed document passed over for the offset
        // is counted from its key alone.
        if (!doc && !conditions && pager.skipped < pager.offset) {
          ++pager.skipped;
          return true;
        }
        if (!doc) {
          auto read = db.get(key);
          if (!read) return true;
          doc = std::move(*read);
        }
        if (!match.matches(*doc) || !pager.take()) return true;
        out.push_back(readEntry(key, std::move(*doc)));
        return bytes.add(out.back()) && !pager.full();
      },
      [&](Key key, std::string doc) {
        if (pager.full()) return false;
        if (!unplaced) {
          unplaced.emplace(order, saturatingAdd(pager.offset - pager.skipped,
                                                pager.limit - pager.count));
        }
        unplaced->add(readEntry(key, std::move(doc)));
        return bytes.fitsWith(unplaced->heldBytes());
      }));
  if (!unplaced || bytes.over()) return {};
  for (DocEntry& e : unplaced->take()) {
    if (pager.full()) break;
    if (!pager.take()) continue;
    out.push_back(std::move(e));
    if (!bytes.add(out.back())) break;
  }
  return {};
}

// The matching documents in the order of the first sort key's values, each
// group of documents equal on it sorted by the other keys, up to the end of
// the group that reaches offset + limit documents: the caller cuts the page
// from them. Groups follow the index, which orders values as the first
// key's sort does (a NaN too), so the same documents come in the same order
// whatever the page, and a page is always a slice of the whole answer. The
// documents the index holds no entry for come last, as one group.
Result<void> indexOrderedScanForMultiSort(Engine& engine, std::vector<DocEntry>& out,
                                          AnswerBytes& bytes, uint16_t store_id,
                                          const ParsedQuery& q, qh::Matcher& match,
                                          const IndexInfo& index,
                                          const SortOrder& order, uint32_t limit,
                                          uint32_t offset) {
  const std::string_view first = q.sort_fields.front().field;
  const std::span<const qe::SortSpec> rest = std::span(q.sort_fields).subspan(1);
  const uint32_t target = saturatingAdd(offset, limit);
  uint64_t count = 0;
  std::vector<DocEntry> group;
  // Moves the group, sorted, to `out`; false once the page is gathered.
  auto close = [&] {
    qh::mergeSort(group, [&](const DocEntry& a, const DocEntry& b) {
      return qh::compareByMultiFields(a.value, b.value, rest);
    });
    count += group.size();
    std::move(group.begin(), group.end(), std::back_inserter(out));
    group.clear();
    return count < target;
  };
  bool gathered = false;
  // The group of documents without an entry: level on the first key, so
  // the other keys order it, and only the part the page needs is kept.
  std::optional<FirstInOrder> unplaced;
  auto& db = engine.db();
  // Unbounded: the group that reaches the target needs every document
  // level with it on the first key, however many.
  ORV_TRY(walkInIndexOrder(
      engine, store_id, q, match, index, order.ascending, target, false,
      [&](Key key, std::optional<std::string>& doc) {
        if (!doc) {
          auto read = db.get(key);
          if (!read) return true;
          doc = std::move(*read);
        }
        if (!match.matches(*doc)) return true;
        if (!group.empty() && !qh::equalOnField(group.front().value, *doc, first) && !close()) {
          gathered = true;
          return false;
        }
        group.push_back(readEntry(key, std::move(*doc)));
        return bytes.add(group.back());
      },
      [&](Key key, std::string doc) {
        if (!unplaced) {
          if ((!group.empty() && !close()) || count >= target) {
            gathered = true;
            return false;
          }
          unplaced.emplace(order, static_cast<uint32_t>(target - count));
        }
        unplaced->add(readEntry(key, std::move(doc)));
        return bytes.fitsWith(unplaced->heldBytes());
      }));
  if (bytes.over()) return {};
  if (!gathered) close();
  if (unplaced) {
    std::vector<DocEntry> last = unplaced->take();
    for (DocEntry& e : last) {
      out.push_back(std::move(e));
      if (!bytes.add(out.back())) break;
    }
  }
  return {};
}

// Sorts by document key.
void sortByKey(std::vector<DocEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DocEntry& a, const DocEntry& b) { return a.key < b.key; });
}

// The memtable's documents and then the index lookup's, in the bounded
// steps of walkMemtableInSteps and walkIndexInSteps. The matches after
// the query's cursor are gathered; an unsorted query answers them in key
// order, as the full scan does, so that paging with "after" (the last key
// returned) is exact whichever path serves the query: `out` is then the
// page, cut here. A sorted query gets every match, or, when limited, at
// least the first offset + limit in its order, for the caller to sort and
// cut. Either keeps at most twice the page's end at a time, sorting and
// cutting whenever it holds that many; an unsorted one then passes over,
// unread, every key past the last it keeps, and, limited and served by an
// equality or a value list, walks their keys in key order from the cursor
// and stops at the first past the page. False, with `out` emptied, when
// the lookup failed (it is logged): the caller then scans instead. Fails
// when the store is gone or on a request to stop (endsEveryWalk).
Result<bool> indexPath(Engine& engine, std::vector<DocEntry>& out, AnswerBytes& bytes,
                       uint16_t store_id, const ParsedQuery& q, qh::Matcher& match,
                       const qe::IndexStrategy& strategy, const IndexInfo& index,
                       const SortOrder& order)
    EXCLUDES(engine.catalogMutex(), engine.primaryIndexMutex(), engine.dbMutex()) {
  const auto range = KeyGen::storeKeyRange(store_id);
  const std::optional<Key> from = firstAfterCursor(q, range);
  if (!from) return true;
  const uint32_t limit = q.limit.value_or(kNoLimit);
  const uint32_t keep = q.limit ? saturatingAdd(q.offset, limit) : kNoLimit;
  // Nothing can be on the page.
  if (keep == 0) return true;
  const uint32_t prune_at = saturatingAdd(keep, keep);
  // Unsorted: the greatest key that can still be on the page, once as many
  // matches as the page's end are held.
  std::optional<Key> last_kept;
  auto cut = [&] {
    if (order.sorted) {
      sortEntries(out, order);
    } else {
      sortByKey(out);
    }
    if (out.size() > keep) {
      out.resize(keep);
      bytes.recount(out);
      if (!order.sorted) last_kept = out.back().key;
    }
  };
  // Keeps a match; false once the matches kept pass the bound.
  auto add = [&](DocEntry e) {
    out.push_back(std::move(e));
    if (!bytes.add(out.back()) || out.size() >= prune_at) {
      cut();
    } else if (!order.sorted && !last_kept && out.size() == keep) {
      // A full page already: no key past its greatest can be on it.
      last_kept = std::max_element(out.begin(), out.end(), [](const DocEntry& a,
                                                               const DocEntry& b) {
                    return a.key < b.key;
                  })->key;
    }
    return !bytes.over();
  };
  auto past = [&](Key key) { return last_kept && key > *last_kept; };
  ReadBudget budget;
  MetKeys met(budget);
  auto& db = engine.db();
  // Every memtable match is held before the index's: the unsorted page
  // below relies on it.
  auto fresh = [&](const MemEntry& e) {
    if (past(e.key) || !match.matches(e.value)) return true;
    return add(DocEntry{.key = e.key,
                        .lsn = e.lsn,
                        .value = std::string(e.value),
                        .timestamp = e.timestamp,
                        .kind = OpKind::Read});
  };
  Result<void> walked = walkMemtableInSteps(engine, store_id, *from, range.max, met, fresh);
  if (!walked) return fail(walked.error());
  if (bytes.over()) return true;

  // Runs under db_mutex shared, within a step.
  auto consider = [&](Key key) {
    if (beforeCursor(q, key) || past(key)) return true;
    auto doc = db.get(key);
    if (!doc || !match.matches(*doc)) return true;
    return add(readEntry(key, std::move(*doc)));
  };
  // Every memtable match is held by now, so once the page is full no later
  // key can displace one: an unsorted, limited equality or value list walks
  // its values' keys in key order from the cursor and ends at the first key
  // past the page.
  std::span<const qe::FieldValue> values;
  if (const auto* eq = std::get_if<qe::EqStrategy>(&strategy.path)) {
    values = std::span(&eq->predicate->value, 1);
  } else if (const auto* in = std::get_if<qe::InListStrategy>(&strategy.path)) {
    values = *in->values;
  }
  Result<bool> in_key_order = false;
  if (!order.sorted && !isRange(strategy) && keep != kNoLimit) {
    in_key_order = visitValuesInKeyOrder(
        engine, store_id, index, values, *from, keep,
        [&](Key key) {
          if (past(key)) return false;
          const bool first = met.insert(key);
          return !met.over() && (!first || consider(key));
        },
        [&](Key next) { return !past(next); });
  }
  Result<void> looked_up;
  if (!in_key_order) {
    looked_up = fail(in_key_order.error());
  } else if (!*in_key_order) {
    looked_up = walkIndexInSteps(engine, store_id, index, strategy, met, consider);
  }
  if (looked_up && met.over()) looked_up = fail(Error::ReadBudgetExceeded);
  // A request to stop, or the store gone, or the read's budget passed, is
  // no failure of the index.
  if (!looked_up && endsEveryWalk(looked_up.error())) return fail(looked_up.error());
  if (!looked_up) {
    utils::log::warn(kScope, "%s%s, falling back to full scan", lookupFailureText(strategy),
                     utils::log::errorText(looked_up.error()));
    out.clear();
    bytes.recount(out);
    return false;
  }
  if (!order.sorted && !bytes.over()) {
    sortByKey(out);
    cutPage(out, q.offset, limit);
  }
  return true;
}

}  // namespace

// ---- queries ---------------------------------------------------------------------

Result<std::vector<DocEntry>> runQuery(Engine& engine, std::string_view store_ns,
                                       const ParsedQuery& q, uint64_t max_bytes) {
  auto store_id = engine.storeIdOf(store_ns);
  if (!store_id) return fail(store_id.error());
  const uint32_t limit = q.limit.value_or(kNoLimit);
  const uint32_t offset = q.offset;
  const SortOrder order = sortOrderOf(q);
  // A sorted query not served in index order gathers every match, then
  // sorts and cuts the page.
  const uint32_t scan_limit = order.sorted ? kNoLimit : limit;
  const uint32_t scan_offset = order.sorted ? 0 : offset;
  std::vector<DocEntry> results;
  AnswerBytes bytes(max_bytes);
  std::optional<std::vector<IndexInfo>> indexes;
  qh::Matcher match(q);

  if (order.sorted) {
    indexes = storeIndexes(engine, store_ns);
    // Sorting is served only on indexed fields, the first in the order of
    // an index that holds values.
    if (unsortableField(*indexes, q)) return fail(Error::NoIndexOnField);
    const IndexInfo* order_index = valuedIndexOn(*indexes, order.field);
    // A descending sort filtered through an index on another field reads
    // only that index's matches and sorts them, instead of walking the
    // whole sort index.
    bool through_filter = false;
    if (!order.ascending && hasConditions(q)) {
      auto s = q.getBestIndexStrategy();
      through_filter = s && s->fieldName() != order.field;
    }
    if (!through_filter) {
      Result<void> walked;
      if (!order.specs.empty()) {
        // Already in the order of every sort key.
        walked = indexOrderedScanForMultiSort(engine, results, bytes, *store_id, q, match,
                                              *order_index, order, limit, offset);
      } else {
        bytes.projectBy(q);
        walked = indexOrderedScan(engine, results, bytes, *store_id, q, match, *order_index, order,
                                  limit, offset);
      }
      if (!walked) return fail(indexFailure(engine, store_ns, order_index->ns, walked.error()));
      if (bytes.over()) return fail(Error::ReplyTooLarge);
      if (!order.specs.empty()) cutPage(results, offset, limit);
      if (!bytes.projects()) project(results, q);
      // A walk, sort or projection cut short by a request to stop answers
      // nothing.
      if (cancel::stopped()) return fail(Error::Canceled);
      return results;
    }
  }

  if (!order.sorted) bytes.projectBy(q);
  bool served = false;
  if (auto strategy = q.getBestIndexStrategy()) {
    if (!indexes) indexes = storeIndexes(engine, store_ns);
    // Without an index on the strategy's field the query is answered by
    // the full scan.
    if (indexOn(*indexes, strategy->fieldName()) != nullptr) {
      auto index = requireIndex(*indexes, *strategy);
      if (!index) return fail(index.error());
      if (*index != nullptr) {
        auto through_index =
            indexPath(engine, results, bytes, *store_id, q, match, *strategy, **index, order);
        if (!through_index) return fail(through_index.error());
        served = *through_index;
      }
    }
  }
  if (!served) {
    ORV_TRY(fullScan(engine, results, bytes, *store_id, q, match, scan_limit, scan_offset));
  }
  if (bytes.over()) return fail(Error::ReplyTooLarge);
  if (order.sorted) {
    sortEntries(results, order);
    cutPage(results, offset, limit);
  }
  if (!bytes.projects()) project(results, q);
  if (cancel::stopped()) return fail(Error::Canceled);
  return results;
}

uint64_t takeHeldRunPeakForTesting() { return held_run_peak.exchange(0); }

Result<std::optional<Key>> readStoreStep(Engine& engine, uint16_t store_id, Key from, Key to,
                                         const StepFresh& fresh, const StepStored& stored) {
  return walkStoreOnce(engine, store_id, from, to, fresh, stored);
}

void setReadStepForTesting(uint64_t keys, std::function<void()> between) {
  engine::engine::setReadStepForTesting(keys, std::move(between));
}

Result<std::vector<DocEntry>> queryDocs(Engine& engine, std::string_view store_ns,
                                        std::string_view query_json, uint64_t max_bytes) {
  const ParsedQuery q = qe::parseJsonQuery(query_json, max_bytes);
  ORV_TRY(qe::checkReadQuery(q));
  return runQuery(engine, store_ns, q, max_bytes);
}

std::string unindexedField(Engine& engine, std::string_view store_ns, std::string_view query_json,
                           bool sorted) {
  const ParsedQuery q = qe::parseJsonQuery(query_json);
  const std::vector<IndexInfo> indexes = storeIndexes(engine, store_ns);
  if (sorted) {
    if (auto field = unsortableField(indexes, q)) return std::string(*field);
  }
  if (auto strategy = q.getBestIndexStrategy()) {
    if (indexOn(indexes, strategy->fieldName()) == nullptr) {
      return std::string(strategy->fieldName());
    }
  }
  return {};
}

std::string stringRangeField(Engine& engine, std::string_view store_ns,
                             std::string_view query_json) {
  const ParsedQuery q = qe::parseJsonQuery(query_json);
  const std::optional<qe::IndexStrategy> strategy = q.getBestIndexStrategy();
  if (!strategy || !isRange(*strategy)) return {};
  const std::vector<IndexInfo> indexes = storeIndexes(engine, store_ns);
  const IndexInfo* index = valuedIndexOn(indexes, strategy->fieldName());
  if (index == nullptr || index->field_type != FieldType::String) return {};
  return std::string(strategy->fieldName());
}

// ---- counting ------------------------------------------------------------------

Result<uint64_t> countDocs(Engine& engine, std::string_view store_ns, std::string_view query_json,
                           uint64_t max_bytes) {
  const ParsedQuery q = qe::parseJsonQuery(query_json, max_bytes);
  ORV_TRY(qe::checkReadQuery(q));
  auto store_id = engine.storeIdOf(store_ns);
  if (!store_id) return fail(store_id.error());
  const auto range = KeyGen::storeKeyRange(*store_id);
  const bool conditions = hasConditions(q);
  uint64_t count = 0;
  ReadBudget budget;
  MetKeys seen(budget);
  auto& db = engine.db();
  qh::Matcher match(q);
  auto fresh = [&](const MemEntry& e) {
    if (!conditions || match.matches(e.value)) ++count;
    return true;
  };

  const std::optional<qe::IndexStrategy> strategy = q.getBestIndexStrategy();
  // A count never falls back to a scan: a condition that offers an index
  // strategy needs that index.
  auto serving = servingIndex(engine, store_ns, strategy);
  if (!serving) return fail(serving.error());
  if (*serving) {
    const IndexInfo* index = &**serving;
    // The index's keys answer the conditions alone only when the lookup
    // enforces every one of them, and decides them exactly.
    const bool covered = qe::strategyCoversQuery(q, *strategy) && indexIsExact(*index, *strategy);
    ORV_TRY(walkMemtableInSteps(engine, *store_id, range.min, range.max, seen, fresh));
    // Runs under db_mutex shared, within a step. A key the memtable holds
    // now (written since its documents were met) is decided by its entry.
    auto counted = walkIndexInSteps(engine, *store_id, *index, *strategy, seen, [&](Key key) {
      engine.dbMutex().assertReaderHeld();
      if (covered) {
        const MemEntry* e = db.memtable().newest(key);
        if (e == nullptr) {
          ++count;
        } else if (!isTombstone(*e) && match.matches(e->value)) {
          ++count;
        }
        return true;
      }
      auto doc = db.get(key);
      if (doc && match.matches(*doc)) ++count;
      return true;
    });
    if (!counted) return fail(indexFailure(engine, store_ns, index->ns, counted.error()));
  } else {
    // Without conditions the keys alone are counted.
    auto stored = [&](Key key, uint64_t offset) -> Result<bool> {
      if (!conditions) {
        ++count;
        return true;
      }
      auto doc = db.getByOffset(key, offset);
      if (doc && match.matches(*doc)) ++count;
      return true;
    };
    ORV_TRY(walkStore(engine, *store_id, range.min, range.max, fresh, stored));
  }
  if (cancel::stopped()) return fail(Error::Canceled);

  const uint64_t limit = q.limit ? uint64_t{*q.limit} : std::numeric_limits<uint64_t>::max();
  if (count <= q.offset) return 0;
  return std::min(count - q.offset, limit);
}

// ---- aggregation -----------------------------------------------------------------

Result<std::string> aggregateDocs(Engine& engine, std::string_view store_ns,
                                  std::string_view aggregate_json, uint64_t max_bytes) {
  using ::query::query_aggregation::Aggregation;
  const ParsedQuery q = qe::parseJsonQuery(aggregate_json, max_bytes);
  ORV_TRY(qe::checkReadQuery(q));
  auto store_id = engine.storeIdOf(store_ns);
  if (!store_id) return fail(store_id.error());
  const auto range = KeyGen::storeKeyRange(*store_id);
  std::optional<Aggregation> aggregation(std::in_place, q, max_bytes);
  // The keys the memtable decided (its documents fed, or hidden by a
  // pending delete): older sources pass over them.
  ReadBudget budget;
  MetKeys seen(budget);
  auto& db = engine.db();
  // A result known to pass the bound ends the walk: it is refused anyway.
  auto fresh = [&](const MemEntry& e) {
    aggregation->process(e.value);
    return !aggregation->overBound();
  };

  bool served = false;
  const std::optional<qe::IndexStrategy> strategy = q.getBestIndexStrategy();
  auto serving = servingIndex(engine, store_ns, strategy);
  if (!serving) return fail(serving.error());
  if (*serving) {
    const IndexInfo* index = &**serving;
    Result<void> walked = walkMemtableInSteps(engine, *store_id, range.min, range.max, seen, fresh);
    if (walked && !aggregation->overBound()) {
      walked = walkIndexInSteps(engine, *store_id, *index, *strategy, seen, [&](Key key) {
        engine.dbMutex().assertReaderHeld();
        if (auto doc = db.get(key)) aggregation->process(*doc);
        return !aggregation->overBound();
      });
    }
    if (!walked && endsEveryWalk(walked.error())) return fail(walked.error());
    served = walked.has_value();
    if (!served) {
      // The scan starts afresh rather than remember every key fed so far,
      // so the aggregation holds its groups and no more.
      aggregation.emplace(q, max_bytes);
      seen.clear();
    }
  }
  if (!served && !aggregation->overBound()) {
    auto stored = [&](Key key, uint64_t offset) -> Result<bool> {
      if (auto doc = db.getByOffset(key, offset)) aggregation->process(*doc);
      return !aggregation->overBound();
    };
    ORV_TRY(walkStore(engine, *store_id, range.min, range.max, fresh, stored));
  }
  if (cancel::stopped()) return fail(Error::Canceled);
  auto result = aggregation->toBson();
  // Its sort may have been cut short.
  if (cancel::stopped()) return fail(Error::Canceled);
  return result;
}

}  // namespace query::query_executor
