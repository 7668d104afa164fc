#pragma once
// Secondary indexes: the documents of one store found by the value of one
// (possibly nested) field.
//
// Each index is a byte-keyed index file (bptree::Index<string_view, void>)
// named after the index namespace, "<index_dir>/<store>.<index>.idx". Its
// keys are composites: an order-preserving encoding of the field value (the
// value part) followed by the 16-byte document key, so equal values sort
// together, ordered by document key, and a document has at most one entry
// per index. All numbers are big-endian so byte order is numeric order:
//
//   kind      value part                                       key length
//   u64_val   the value                                         8 + 16 = 24
//   i64_val   the value XOR 0x8000000000000000                  8 + 16 = 24
//   u32_val   the value                                         4 + 16 = 20
//   i32_val   the value XOR 0x80000000                          4 + 16 = 20
//   f64_val   IEEE bits b (of +0.0 for -0.0): b XOR the sign    8 + 16 = 24
//             bit when the sign bit is clear, else ~b
//   bool_val  0 or 1                                            1 + 16 = 17
//   string    the first 256 bytes, zero-padded to 256         256 + 16 = 272
//
// So -0.0 and 0.0 are one value, NaNs sort outside every finite number, and
// strings compare by their first 256 bytes (strings equal there, or that
// differ only by trailing zero bytes, share a value part).
//
// Documents are added and removed by the memtable flush and by the replay of
// the write-ahead log. A document whose field is missing or holds a kind no
// query condition compares (null, document, array, ...) has no entry, and
// matches no condition an index serves. The write path refuses a number,
// string or boolean the index's type cannot hold exactly (holds() false),
// since the document would match conditions the index then could not
// find; one stored by an earlier build (or whose bytes cannot be walked)
// is skipped with a warning instead of failing the caller, so one such
// document can never stop every later flush.
//
// An index file is changed page by page, so a crash between a change and
// the next flush can leave it torn: a marker file "<index file>.dirty"
// exists from the first change (or the file's creation) until the flush
// that makes the file whole again. An index opened with its marker present,
// or whose file was missing, reports needsRebuild() and is rebuilt
// (openEmpty, fill, flush); its torn file is never read.
//
// Thread-safety: the set of open indexes changes only under the engine's
// database lock held exclusively. Lookups need it at least shared. Each
// index has a latch of its own: lookups take it inside each call, changes
// (add, remove, replace) and flushes take it exclusively, so the flush task
// can change an index while lookups run under the shared database lock. A
// lookup's visitor runs under the latch and must not call into the primary
// index (the flush task takes the two the other way round).

#include <array>
#include <chrono>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/metrics.h"
#include "db/src/storage/field_extractor.h"
#include "db/src/storage/index.h"
#include "db/src/storage/index_rebuild.h"
#include "db/src/storage/vlog.h"
#include "lib/proto/operation.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace storage::secondary_index {

using u128 = utils::coding::u128;
using field_extractor::FieldValue;
using proto::operation::FieldType;
using ByteIndex = bptree::Index<std::string_view, void>;
using PrimaryIndex = bptree::Index<u128, uint64_t>;

inline constexpr size_t kDocKeySize = 16;
inline constexpr size_t kStringValueSize = 256;
inline constexpr size_t kMaxCompositeKeySize = kStringValueSize + kDocKeySize;
static_assert(kMaxCompositeKeySize == 272);

// A composite key built in a fixed buffer, without allocation.
class CompositeKey {
 public:
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), len_}; }
  size_t size() const { return len_; }
  // Everything but the trailing document key.
  std::string_view valuePart() const { return view().substr(0, len_ - kDocKeySize); }

 private:
  friend CompositeKey makeCompositeKey(const FieldValue&, u128);
  friend CompositeKey makeBoundKey(const FieldValue&, bool);
  friend CompositeKey makeMinCompositeKey(std::optional<FieldType>);
  friend CompositeKey makeMaxCompositeKey(std::optional<FieldType>);
  std::array<uint8_t, kMaxCompositeKeySize> bytes_{};
  size_t len_ = 0;
};

// Length of the value part of an index of `type`: 256 for String, 4 for U32
// and I32, 1 for Boolean, 8 otherwise (and when the type is unknown).
size_t valuePartSize(std::optional<FieldType> type);

// The value's part followed by the document key, big-endian.
CompositeKey makeCompositeKey(const FieldValue& value, u128 doc_key);
// The lowest (16 zero bytes after the value part) or highest (16 bytes
// 0xFF) key a value can have.
CompositeKey makeBoundKey(const FieldValue& value, bool highest);
// Below or above every key of an index of `type`: a run of zero or 0xFF
// bytes as long as its keys.
CompositeKey makeMinCompositeKey(std::optional<FieldType> type);
CompositeKey makeMaxCompositeKey(std::optional<FieldType> type);

// The whole key of an entry: its value part followed by the document key,
// as the index orders them; where a resumable walk goes on from.
std::string entryKey(std::string_view value_part, u128 doc_key);

// The index files the engine keeps for itself in the index folder, by the
// name an index of theirs would have: the primary index, the catalog's
// index and the collector's copy of the primary index. A secondary index's
// file is its namespace + ".idx" in the same folder, so these names are
// never an index's.
std::span<const std::string_view> engineIndexNames();

// An index namespace names a file, so it must not be able to reach any
// other one. Why `ns` cannot name an index file, as a text that names it
// (quoted), or nothing when it can: it is empty, holds '/' or a NUL byte,
// has an empty part around a '.' (which also refuses "." and ".."), or is
// one of engineIndexNames().
std::optional<std::string> indexNameFault(std::string_view ns);
// As indexNameFault, and also refusing a name that differs from one of
// engineIndexNames() in ASCII case only, which a file system that ignores
// case would give the engine's file: the rule for a name a request brings.
// (An index already recorded under such a name is judged by its file.)
std::optional<std::string> newIndexNameFault(std::string_view ns);
// Fails with InvalidNamespace, after a warning giving indexNameFault's
// reason, when there is one.
[[nodiscard]] utils::Result<void> checkIndexName(std::string_view ns);
// index_dir + "/" + ns + ".idx", after checkIndexName.
[[nodiscard]] utils::Result<std::string> indexFilePath(std::string_view index_dir,
                                                       std::string_view ns);

// What an index covers (taken from its catalog record).
struct Definition {
  std::string ns;
  uint16_t store_id = 0;
  std::string field;
  FieldType field_type = FieldType::String;
};

// A value list (a query's `$in`) planned for the indexes of one type: the
// ranges of value parts its values select, in index order, those that
// overlap made one (a value given twice, 5 and 5.0, strings alike in their
// first 256 bytes; a value that stands for several integers gives a range
// of them). Values no entry of the type can hold select nothing. Planned
// once per read, without any index or lock: a walk of the list in steps
// neither plans nor sorts it again. It keeps each range's two value parts
// without their trailing zero bytes, so it holds about what the list's
// own values hold (at most 256 bytes of a string).
class ValueList {
 public:
  ValueList(FieldType type, std::span<const FieldValue> values);

  // The number of ranges (at most the number of values).
  size_t size() const { return ranges_.size(); }

 private:
  friend class SecondaryIndex;
  // Both ends inclusive, each a value part without its trailing zero bytes
  // (every part of one type is equally long, so their order is kept).
  struct Range {
    std::string lo;
    std::string hi;
  };
  // The first key of range `i`, the last key of range `i`.
  std::string startKey(size_t i) const;
  std::string endKey(size_t i) const;

  FieldType type_;
  std::vector<Range> ranges_;
};

// Where a walk of a value list stands: every entry of the ranges before
// `range` was handed over, and of the others those up to `after` (a whole
// entry key, see entryKey; empty: none). The walk moves it on; it holds
// whatever entries are entered or removed between two walks.
struct ListPosition {
  size_t range = 0;
  std::string after;

  bool done(const ValueList& list) const { return range >= list.size(); }
};

// Reads the value log of an id (null when it is not open).
using VlogLookup = std::function<vlog::ValueLog*(uint16_t vlog_id)>;

class SecondaryIndex {
 public:
  // Opens (creating when missing) indexFilePath(index_dir, def.ns) with
  // `pool_size` frames. A file left with its dirty marker is not read but
  // replaced by an empty one, and a missing one is created with the marker
  // set; both report needsRebuild(). Fails with InvalidNamespace for a name
  // that cannot be a file name, or with the index file's open errors.
  // `metrics` must outlive the index.
  [[nodiscard]] static utils::Result<std::unique_ptr<SecondaryIndex>> open(
      Definition def, std::string_view index_dir, uint32_t pool_size,
      ::common::metrics::EngineMetrics& metrics);

  // As open, but the file is removed first, so the index starts empty.
  [[nodiscard]] static utils::Result<std::unique_ptr<SecondaryIndex>> openEmpty(
      Definition def, std::string_view index_dir, uint32_t pool_size,
      ::common::metrics::EngineMetrics& metrics);

  SecondaryIndex(const SecondaryIndex&) = delete;
  SecondaryIndex& operator=(const SecondaryIndex&) = delete;

  // Enters the document's value (when it has one that fits) and records
  // `lsn` as the tree's log sequence number. An entry already present
  // counts as success, so replaying a change twice is harmless. Fails only
  // with the index file's errors.
  [[nodiscard]] utils::Result<void> add(u128 doc_key, std::string_view doc, uint64_t lsn);
  // Removes the entry of the document version `doc`. Fails with KeyNotFound
  // when the entry is not there, or with the index file's errors.
  [[nodiscard]] utils::Result<void> remove(u128 doc_key, std::string_view doc);
  // Moves the document's entry from the value in `old_doc` to the value in
  // `new_doc` (either may have none). A missing old entry or an existing
  // new one is not an error. Fails with the index file's errors.
  [[nodiscard]] utils::Result<void> replace(u128 doc_key, std::string_view old_doc,
                                            std::string_view new_doc, uint64_t lsn);

  // How many times lookups have sought a key in the file since the index
  // was opened: what they cost beyond the entries they read.
  uint64_t seeks() const { return seeks_.load(std::memory_order_relaxed); }

  // How many times an entry was entered or removed since the index was
  // opened: a walk that kept entries it looked up earlier uses them only
  // while this is unchanged.
  uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }

  // False when the document's field holds a number, string or boolean this
  // index's type cannot hold exactly (FieldExtractor::extract fails with
  // TypeMismatch): such a document must not be stored while the index
  // exists. True for a missing field and for kinds no condition compares.
  bool holds(std::string_view doc) const;
  // Why holds(doc) is false, for the writer: names the field, the value's
  // kind, the index and its type. The field and index names are the
  // clients' text, unescaped.
  std::string refusalText(std::string_view doc) const;

  // Called with each document whose value the index cannot hold.
  using UnfitVisitor = std::function<void(u128 doc_key, std::string_view doc)>;
  // Enters every live document of the store that the primary index names,
  // reading them from the value logs. Keys whose value log is not open and
  // entries that cannot be read or are retired are passed over; documents
  // the index cannot hold (holds() false) too, after a warning and a call
  // of `on_unfit` when given. Returns the number of entries made; fails
  // with the indexes' errors.
  [[nodiscard]] utils::Result<uint64_t> fill(PrimaryIndex& primary, const VlogLookup& vlogs,
                                             const UnfitVisitor& on_unfit = {});
  // One bounded step of fill(): the store's keys from `from` on, until
  // `max_keys` were looked at or `deadline` has passed (one key at least).
  struct FillStep {
    uint64_t added = 0;
    // The key the next step starts at; nothing when the store's keys ended.
    std::optional<u128> next;
  };
  [[nodiscard]] utils::Result<FillStep> fillFrom(PrimaryIndex& primary, const VlogLookup& vlogs,
                                                 u128 from, uint64_t max_keys,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 const UnfitVisitor& on_unfit = {});

  // Lookups. Each returns document keys (owned by the caller) and fails
  // only with the index file's errors. Values are compared in the index's
  // type as a query compares them: an integer outside the type's range, a
  // fraction on an integer index, or a value of another kind (a string on a
  // number index, ...) matches nothing, and a bound beyond the type's range
  // bounds nothing.
  //
  // The each-forms hand the keys, in the same order, to `on_key`, which
  // returns false to end the lookup early; it runs under the index's lookup
  // lock, so it must not look this index up again.
  using KeyVisitor = std::function<bool(u128)>;
  //
  // Equality: the documents holding `value`, by document key.
  [[nodiscard]] utils::Result<std::vector<u128>> find(const FieldValue& value);
  [[nodiscard]] utils::Result<void> findEach(const FieldValue& value, const KeyVisitor& on_key);
  // As findEach from the first document whose key is at least `from`, when
  // every key of `value` lies in one value part and so comes in document
  // key order. False, with nothing visited, when they spread over several
  // (an integer index asked for a double too large to be exact, which
  // stands for a few integers).
  [[nodiscard]] utils::Result<bool> findEachFrom(const FieldValue& value, u128 from,
                                                 const KeyVisitor& on_key);
  // The union over `values`, in first-seen order (values in the given
  // order, document keys within each), without duplicates.
  [[nodiscard]] utils::Result<std::vector<u128>> findMulti(std::span<const FieldValue> values);
  [[nodiscard]] utils::Result<void> findMultiEach(std::span<const FieldValue> values,
                                                  const KeyVisitor& on_key);
  // Documents whose value lies between the bounds (an absent bound is
  // open), ascending by value, then by document key.
  [[nodiscard]] utils::Result<std::vector<u128>> findRange(const std::optional<FieldValue>& lower,
                                                           const std::optional<FieldValue>& upper,
                                                           bool lower_inclusive,
                                                           bool upper_inclusive);
  [[nodiscard]] utils::Result<void> findRangeEach(const std::optional<FieldValue>& lower,
                                                  const std::optional<FieldValue>& upper,
                                                  bool lower_inclusive, bool upper_inclusive,
                                                  const KeyVisitor& on_key);
  // As findRangeEach, handing over each entry's value part (see the file
  // comment) with its document key, so that a caller walking the index in
  // order can tell which documents share one (a String index keeps one for
  // every string that starts with the same 256 bytes, or differs only by
  // trailing zero bytes). The view lasts for the call.
  using EntryVisitor = std::function<bool(std::string_view value_part, u128 doc_key)>;
  [[nodiscard]] utils::Result<void> findRangeEntriesEach(const std::optional<FieldValue>& lower,
                                                         const std::optional<FieldValue>& upper,
                                                         bool lower_inclusive,
                                                         bool upper_inclusive,
                                                         const EntryVisitor& on_entry);

  // Resumable walk: as findRangeEntriesEach, from just past the entry
  // `after` (a whole entry key, see entryKey; empty: from the first).
  // `after` need not be an entry of the index any more, nor lie in the
  // range: a walk let go between two calls goes on exactly at the first
  // entry past where it stopped, whatever entries were entered or removed
  // meanwhile.
  [[nodiscard]] utils::Result<void> findRangeEntriesAfter(const std::optional<FieldValue>& lower,
                                                          const std::optional<FieldValue>& upper,
                                                          bool lower_inclusive,
                                                          bool upper_inclusive,
                                                          std::string_view after,
                                                          const EntryVisitor& on_entry);

  // Resumable walk of a value list: hands each entry holding one of its
  // values to `on_entry`, in index order, from `at` on, moving `at` past
  // each entry handed over and each range walked to its end. `on_seek` is
  // asked before each range the walk seeks in the file (a range it reaches
  // from the entries before without a seek is not, nor one it finds no
  // entry can lie in) and returns false to stop there, unsought; `on_entry`
  // returns false to stop after the entry it was handed. So a walk stopped
  // after every few values or entries, and let go in between, meets each
  // entry once and seeks each range about once, however many entries the
  // values find: a list that all matches costs about what a range over
  // its entries costs. `list` must be planned for this index's type.
  using SeekVisitor = std::function<bool()>;
  [[nodiscard]] utils::Result<void> findListEntries(const ValueList& list, ListPosition& at,
                                                    const EntryVisitor& on_entry,
                                                    const SeekVisitor& on_seek);

  // Records `lsn` in the tree and writes the index to disk (synced); the
  // file is whole again, so its dirty marker goes.
  [[nodiscard]] utils::Result<void> flush(uint64_t lsn);

  // True when the file cannot be trusted to hold the store's entries: it
  // was opened with its dirty marker present (a change was interrupted), or
  // it did not exist and was created empty.
  bool needsRebuild() const { return needs_rebuild_; }

  // The number of the build that fills this index (never 0), or 0 once it
  // is built: an index being built is kept up to date by every change but
  // answers no lookup of a query. Changed under the engine's database lock
  // held exclusively, read under it held at least shared.
  uint64_t build() const { return build_; }
  void setBuild(uint64_t build) { build_ = build; }

  const Definition& definition() const { return def_; }
  const std::string& ns() const { return def_.ns; }
  const std::string& path() const { return index_.path(); }
  ByteIndex& index() { return index_; }

 private:
  SecondaryIndex(Definition def, ByteIndex index)
      : def_(std::move(def)), index_(std::move(index)), marker_(index_.path()) {}

  // The document's value for this index; nothing (after a warning) when the
  // document does not give one that fits.
  std::optional<FieldValue> valueOf(u128 doc_key, std::string_view doc) const;
  // Change the file, with the dirty marker set first.
  [[nodiscard]] utils::Result<void> insertKey(const CompositeKey& key) REQUIRES(latch_);
  [[nodiscard]] utils::Result<void> deleteKey(const CompositeKey& key) REQUIRES(latch_);

  Definition def_;
  ByteIndex index_;
  index_rebuild::DirtyMarker marker_;
  bool needs_rebuild_ = false;
  uint64_t build_ = 0;
  // Shared by lookups, exclusive for changes and flushes.
  utils::sync::RwLock latch_;
  // Entries entered or removed so far (see changes()).
  std::atomic<uint64_t> changes_{0};
  // See seeks().
  std::atomic<uint64_t> seeks_{0};
};

// The open secondary indexes, by namespace and by store.
//
// Operations that touch several indexes go on after a failing one, so one
// index's trouble does not leave the others behind, and return the first
// error.
class SecondaryIndexSet {
 public:
  // Takes over an open index. REQUIRES: no index of that namespace is open.
  void add(std::unique_ptr<SecondaryIndex> index);
  // The open index of that namespace, or null.
  SecondaryIndex* find(std::string_view ns);
  bool contains(std::string_view ns) const { return by_ns_.contains(ns); }
  // Closes the index and forgets it; false when it was not open.
  bool remove(std::string_view ns);
  size_t size() const { return by_ns_.size(); }
  // Closes every index.
  void clear() {
    by_store_.clear();
    by_ns_.clear();
  }

  // add / remove / replace of SecondaryIndex over every open index of the
  // document's store (bits 112..127 of its key). removeDocument does not
  // count a missing entry as a failure.
  [[nodiscard]] utils::Result<void> addDocument(u128 doc_key, std::string_view doc, uint64_t lsn);
  [[nodiscard]] utils::Result<void> removeDocument(u128 doc_key, std::string_view doc);
  [[nodiscard]] utils::Result<void> replaceDocument(u128 doc_key, std::string_view old_doc,
                                                    std::string_view new_doc, uint64_t lsn);

  // The first index of the store (in the order they were opened) that
  // cannot hold the document (SecondaryIndex::holds), or null.
  const SecondaryIndex* refusing(uint16_t store_id, std::string_view doc) const;

  // Flushes every index with `lsn`.
  [[nodiscard]] utils::Result<void> flushAll(uint64_t lsn);
  // The files of the open indexes, by namespace.
  std::vector<std::string> filePaths() const;
  // The open indexes by namespace.
  const std::map<std::string, std::unique_ptr<SecondaryIndex>, std::less<>>& all() const {
    return by_ns_;
  }

 private:
  template <typename Fn>
  utils::Result<void> forStore(u128 doc_key, Fn&& fn);

  std::map<std::string, std::unique_ptr<SecondaryIndex>, std::less<>> by_ns_;
  // The indexes of each store in the order they were opened.
  std::map<uint16_t, std::vector<SecondaryIndex*>> by_store_;
};

}  // namespace storage::secondary_index
