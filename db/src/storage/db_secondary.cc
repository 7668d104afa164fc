// The document store's secondary indexes: upkeep called by the flush and by
// recovery, opening at start-up, creation, removal and lookups.

#include "db/src/storage/db.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "db/src/common/file_io.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace storage::db {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// A document key as clients see it: 32 lowercase hex digits.
std::string keyText(Key key) {
  char buf[33];
  std::snprintf(buf, sizeof(buf), "%016" PRIx64 "%016" PRIx64, static_cast<uint64_t>(key >> 64),
                static_cast<uint64_t>(key));
  return buf;
}

secondary_index::Definition definitionOf(const proto::operation::Index& record) {
  return {record.ns, record.store_id, record.field, record.field_type};
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The file a path names (through links), nothing when there is none;
// errno is kept for the caller when it fails otherwise.
std::optional<FileId> fileIdOf(const std::string& path, int& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return FileId{st.st_dev, st.st_ino};
}

// Names a document an index cannot hold, for the refusal of the index.
std::string unfitText(const secondary_index::SecondaryIndex& index, Key key,
                      std::string_view doc) {
  return index.refusalText(doc) + " (document key " + keyText(key) + ")";
}

}  // namespace

std::string unfitRefusal(uint64_t unfit, std::string_view first) {
  return std::to_string(unfit) + " stored document" + (unfit == 1 ? "" : "s") +
         " cannot be indexed: " + std::string(first);
}

std::optional<std::string> Db::indexFileFault(std::string_view ns, bool new_name) const {
  std::optional<std::string> fault =
      new_name ? secondary_index::newIndexNameFault(ns) : secondary_index::indexNameFault(ns);
  if (fault) return fault;
  // The name has passed, so it has a path.
  const auto path = secondary_index::indexFilePath(config_.paths.index, ns);
  return path ? indexFileOwner(ns, *path) : std::nullopt;
}

std::optional<std::string> Db::indexFileOwner(std::string_view ns, const std::string& path) const {
  const std::string name = "index name " + utils::log::quoted(ns) + " is refused: ";
  int error = 0;
  const std::optional<FileId> id = fileIdOf(path, error);
  if (!id) {
    if (error == ENOENT) return std::nullopt;
    return name + "its file cannot be checked: " + std::strerror(error);
  }
  for (std::string_view engine : secondary_index::engineIndexNames()) {
    const std::string file = std::string(engine) + ".idx";
    if (fileIdOf(utils::path::join(config_.paths.index, file), error) == id) {
      return name + "its file is the engine's own " + file;
    }
  }
  for (const auto& [other, index] : secondary_indexes_.all()) {
    if (fileIdOf(index->path(), error) == id) {
      return name + "its file is that of index " + utils::log::quoted(other);
    }
  }
  return std::nullopt;
}

Result<void> Db::updateSecondaryIndexes(Key key, std::string_view doc, uint64_t lsn) {
  return secondary_indexes_.addDocument(key, doc, lsn);
}

Result<void> Db::removeFromSecondaryIndexes(Key key, std::string_view doc) {
  return secondary_indexes_.removeDocument(key, doc);
}

Result<bool> Db::openSecondaryIndex(const proto::operation::Index& record) {
  // Store id 0 is no store: such a record names nothing to index.
  if (record.store_id == 0 || secondary_indexes_.contains(record.ns)) return false;
  // An earlier build let a request name an index after the engine's files.
  // Opening such a file as an index, or rebuilding it, would destroy it.
  if (const std::optional<std::string> fault = indexFileFault(record.ns, false)) {
    utils::log::warn(kScope,
                     "secondary index set aside: %s; the file is left as it is, and the index "
                     "serves no query until it is dropped",
                     fault->c_str());
    return false;
  }
  const uint32_t pool = config_.index.secondary.pool_size;
  if (record.status == proto::operation::IndexStatus::building) {
    // A build cut short: the file holds part of the store at most. Opened
    // empty, never read, it serves no query until the engine drops it with
    // its record.
    auto index = secondary_index::SecondaryIndex::openEmpty(definitionOf(record),
                                                            config_.paths.index, pool, metrics_);
    if (!index) return fail(index.error());
    (*index)->setBuild(++last_build_);
    secondary_indexes_.add(std::move(*index));
    return true;
  }
  auto index = secondary_index::SecondaryIndex::open(definitionOf(record), config_.paths.index,
                                                     pool, metrics_);
  if (!index) return fail(index.error());
  if ((*index)->needsRebuild() || primary_rebuilt_) {
    // Its pages may disagree with each other, or with the rebuilt primary
    // index, or the file is gone; the stored documents are the truth.
    utils::log::warn(kScope, "secondary index %s may be incomplete; rebuilding it",
                     utils::log::quoted(record.ns).c_str());
    index->reset();
    index = secondary_index::SecondaryIndex::openEmpty(definitionOf(record), config_.paths.index,
                                                       pool, metrics_);
    if (!index) return fail(index.error());
    auto filled = (*index)->fill(*primary_index_, [this](uint16_t id) { return vlog(id); });
    if (!filled) return fail(filled.error());
    ORV_TRY((*index)->flush(primary_index_->tree().lsn()));
  }
  secondary_indexes_.add(std::move(*index));
  return true;
}

Result<std::string> Db::newIndexPath(uint16_t store_id, std::string_view ns,
                                     const IndexRefusalFn& on_refused) const {
  // A store being dropped loses its documents step by step: an index made
  // now would hold keys that no longer lead anywhere.
  if (const auto* store = catalog_->getStoreById(store_id);
      store != nullptr && store->status == proto::operation::StoreStatus::deleting) {
    return fail(Error::StoreDeleteInProgress);
  }
  // The one door every new index passes (a request, a module, the command
  // node's shipped change): no name may reach a file that is not its own.
  if (const std::optional<std::string> fault = indexFileFault(ns, true)) {
    utils::log::error(kScope, "createSecondaryIndex: %s", fault->c_str());
    if (on_refused) on_refused(*fault);
    return fail(Error::InvalidNamespace);
  }
  return secondary_index::indexFilePath(config_.paths.index, ns);
}

Result<void> Db::createSecondaryIndex(uint16_t store_id, std::string_view ns,
                                      std::string_view field,
                                      proto::operation::FieldType field_type,
                                      const IndexRefusalFn& on_refused) {
  assertWriteLocks();
  if (secondary_indexes_.contains(ns)) return {};
  auto path = newIndexPath(store_id, ns, on_refused);
  if (!path) return fail(path.error());
  // A record already in the catalog decides the field and its type.
  secondary_index::Definition def{std::string(ns), store_id, std::string(field), field_type};
  if (const proto::operation::Index* recorded = catalog_->getIndex(ns)) {
    def = definitionOf(*recorded);
  }
  // Every document of the store must be reachable through the primary index.
  ORV_TRY(flushOnDemand());
  // Filled before it is recorded, so that an index refused for the stored
  // documents leaves nothing behind. A file left by an earlier index of
  // this name must not contribute; the new one is incomplete until its
  // first flush, and the marker openEmpty sets makes the next start
  // rebuild it should the process die before that.
  auto index = secondary_index::SecondaryIndex::openEmpty(
      def, config_.paths.index, config_.index.secondary.pool_size, metrics_);
  if (!index) return fail(index.error());
  uint64_t unfit = 0;
  std::string first_unfit;
  auto filled = (*index)->fill(
      *primary_index_, [this](uint16_t id) { return vlog(id); },
      [&](Key key, std::string_view doc) {
        if (unfit++ == 0) first_unfit = unfitText(**index, key, doc);
      });
  if (!filled) return fail(filled.error());
  if (unfit > 0) {
    index->reset();
    (void)::common::file_io::removeFile(*path);
    (void)index_rebuild::DirtyMarker(*path).clear();
    const std::string why = unfitRefusal(unfit, first_unfit);
    utils::log::error(kScope, "createSecondaryIndex: index '%.*s' refused: %s",
                      static_cast<int>(ns.size()), ns.data(), why.c_str());
    if (on_refused) on_refused(why);
    return fail(Error::TypeMismatch);
  }
  auto record = catalog_->createIndexForStore(store_id, ns, def.field, def.field_type, false, *path);
  if (!record) return fail(record.error());
  secondary_index::SecondaryIndex& added = **index;
  secondary_indexes_.add(std::move(*index));
  return added.flush(primary_index_->tree().lsn());
}

Result<uint64_t> Db::beginSecondaryIndex(uint16_t store_id, std::string_view ns,
                                         std::string_view field,
                                         proto::operation::FieldType field_type,
                                         const IndexRefusalFn& on_refused) {
  assertWriteLocks();
  auto path = newIndexPath(store_id, ns, on_refused);
  if (!path) return fail(path.error());
  // Documents still in the memtable were written before the index existed:
  // stored now, the steps check them all. The flush also ends any drain of
  // the flush task, which walks the set of open indexes.
  ORV_TRY(flushOnDemand());
  // The record comes first: a crash after it leaves a build cut short,
  // which the next start drops with whatever file it made.
  auto record = catalog_->createIndexForStore(store_id, ns, field, field_type, false, *path,
                                              proto::operation::IndexStatus::building);
  if (!record) return fail(record.error());
  secondary_index::Definition def{std::string(ns), store_id, std::string(field), field_type};
  auto index = secondary_index::SecondaryIndex::openEmpty(
      def, config_.paths.index, config_.index.secondary.pool_size, metrics_);
  if (!index) {
    if (auto dropped = catalog_->dropIndex(ns); !dropped) {
      utils::log::error(kScope, "createSecondaryIndex: index %s, not built, stays until the "
                        "next start: %s", utils::log::quoted(ns).c_str(),
                        utils::log::errorText(dropped.error()));
    }
    return fail(index.error());
  }
  (*index)->setBuild(++last_build_);
  secondary_indexes_.add(std::move(*index));
  return last_build_;
}

secondary_index::SecondaryIndex* Db::buildingIndex(std::string_view ns, uint64_t build) {
  secondary_index::SecondaryIndex* index = secondary_indexes_.find(ns);
  return index != nullptr && index->build() == build ? index : nullptr;
}

Result<void> Db::fillSecondaryIndex(std::string_view ns, uint64_t build, uint64_t max_keys,
                                    std::chrono::steady_clock::time_point deadline,
                                    IndexFill& fill) {
  assertReadLock();
  secondary_index::SecondaryIndex* index = buildingIndex(ns, build);
  if (index == nullptr) return fail(Error::IndexNotFound);
  if (!fill.next) return {};
  // Reads by key go on meanwhile; the flush task's drain, which changes
  // the primary index, waits for the caller's primary-index lock.
  utils::sync::ReaderLock leaf(leaf_latch_);
  auto step = index->fillFrom(
      *primary_index_, [this](uint16_t id) { return vlog(id); }, *fill.next, max_keys, deadline,
      [&](Key key, std::string_view doc) {
        if (fill.unfit++ == 0) fill.first_unfit = unfitText(*index, key, doc);
      });
  if (!step) return fail(step.error());
  fill.next = step->next;
  // The last step writes the index out, so that its end, under the
  // exclusive locks, writes only what changed since.
  if (!fill.next) return index->flush(primary_index_->tree().lsn());
  return {};
}

Result<void> Db::finishSecondaryIndex(std::string_view ns, uint64_t build) {
  assertWriteLocks();
  secondary_index::SecondaryIndex* index = buildingIndex(ns, build);
  if (index == nullptr) return fail(Error::IndexNotFound);
  // A drain of the flush task may be changing the index and the primary
  // index whose number the file records.
  waitForBackgroundDrain();
  // The file is whole before the record says so: a crash in between leaves
  // a build cut short, which the next start drops.
  ORV_TRY(index->flush(primary_index_->tree().lsn()));
  ORV_TRY(catalog_->markIndexReady(ns));
  index->setBuild(0);
  return {};
}

std::optional<std::string> Db::removeSecondaryIndex(std::string_view ns) {
  // A drain of the flush task may be writing to it.
  waitForBackgroundDrain();
  const secondary_index::SecondaryIndex* index = secondary_indexes_.find(ns);
  if (index == nullptr) return std::nullopt;
  std::string path = index->path();
  secondary_indexes_.remove(ns);
  utils::log::info(kScope, "removeSecondaryIndex: removed in-memory index %s",
                   utils::log::quoted(ns).c_str());
  return path;
}

Result<std::vector<Key>> Db::findBySecondaryIndex(std::string_view ns, const FieldValue& value) {
  auto* index = secondary_indexes_.find(ns);
  if (index == nullptr) return fail(Error::IndexNotFound);
  return index->find(value);
}

Result<std::vector<Key>> Db::findBySecondaryIndexMulti(std::string_view ns,
                                                       std::span<const FieldValue> values) {
  auto* index = secondary_indexes_.find(ns);
  if (index == nullptr) return fail(Error::IndexNotFound);
  return index->findMulti(values);
}

Result<std::vector<Key>> Db::findBySecondaryIndexRange(std::string_view ns,
                                                       const std::optional<FieldValue>& lower,
                                                       const std::optional<FieldValue>& upper,
                                                       bool lower_inclusive, bool upper_inclusive) {
  auto* index = secondary_indexes_.find(ns);
  if (index == nullptr) return fail(Error::IndexNotFound);
  return index->findRange(lower, upper, lower_inclusive, upper_inclusive);
}

}  // namespace storage::db
