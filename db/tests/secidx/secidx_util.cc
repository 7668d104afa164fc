/*
 * Builds the BSON documents, small on-disk stores and log captures that the index and collection
 * tests work with. A MiniStore pairs value logs with one primary index: an entry goes to the log
 * its key names, and the index maps the key to its offset there. The writing methods change both
 * together, and readAll follows the index back into the logs. Problems are mostly recorded as test
 * failures rather than returned, so a caller carries on after them.
 */
#include "db/tests/secidx/secidx_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "db/src/common/common.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace secidx_test {

namespace {

bson::BsonDocument leaf(std::string_view name, const FieldInit& value) {
  bson::BsonDocument d;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Starts out as success, so a type added to FieldInit needs its own line below or its
        // field would be left out unnoticed.
        utils::Result<void> r;
        if constexpr (std::is_same_v<T, int32_t>) r = d.putInt32(name, v);
        if constexpr (std::is_same_v<T, int64_t>) r = d.putInt64(name, v);
        if constexpr (std::is_same_v<T, double>) r = d.putDouble(name, v);
        if constexpr (std::is_same_v<T, std::string>) r = d.putString(name, v);
        if constexpr (std::is_same_v<T, bool>) r = d.putBool(name, v);
        EXPECT_TRUE(r.has_value());
      },
      value);
  return d;
}

}  // namespace

// Takes one path segment per call and recurses on the rest. For 'a.v' the dot is at 1, the inner
// call builds a document holding v, and that is stored under 'a'.
std::string doc(std::string_view path, const FieldInit& value) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return leaf(path, value).release();
  bson::BsonDocument outer;
  bson::BsonDocument inner;
  EXPECT_TRUE(inner.putString("other", "x").has_value());
  auto nested = bson::BsonDocument::initOwned(doc(path.substr(dot + 1), value));
  EXPECT_TRUE(nested.has_value());
  EXPECT_TRUE(outer.putDocument(path.substr(0, dot), *nested).has_value());
  return outer.release();
}

std::string paddedDoc(int64_t n, size_t pad) {
  bson::BsonDocument d;
  EXPECT_TRUE(d.putInt64("n", n).has_value());
  // The letter follows n, so contents differ as well as numbers: 5 pads with 'f', and 1005 with
  // 'r' since 1005 % 26 is 17.
  EXPECT_TRUE(d.putString("pad", std::string(pad, static_cast<char>('a' + n % 26))).has_value());
  return d.release();
}

std::unique_ptr<PrimaryIndex> openPrimary(const std::string& dir,
                                          common::metrics::EngineMetrics& metrics) {
  auto index = PrimaryIndex::init({dir, "primary", nullptr, 64}, metrics);
  EXPECT_TRUE(index.has_value()) << utils::errorName(index.error());
  // ASSERT cannot be used in a function that returns a value, so a failed open is recorded above
  // and comes back as null.
  return index ? std::make_unique<PrimaryIndex>(std::move(*index)) : nullptr;
}

std::unique_ptr<storage::vlog::ValueLog> openVlog(const std::string& path, uint16_t id,
                                                  common::metrics::EngineMetrics& metrics) {
  auto log = storage::vlog::ValueLog::init({path, 1 << 16, 1 << 30, id}, metrics);
  EXPECT_TRUE(log.has_value()) << utils::errorName(log.error());
  return log ? std::move(*log) : nullptr;
}

MiniStore::MiniStore(std::string base) : base_(std::move(base)) {
  // The folders must exist before the index is opened in one of them. Logs are opened later, on
  // first use.
  std::filesystem::create_directories(vlogDir());
  std::filesystem::create_directories(indexDir());
  primary_ = openPrimary(indexDir(), metrics_);
}

std::unique_ptr<storage::vlog::ValueLog>& MiniStore::vlogSlot(uint16_t id) {
  // A first request leaves an empty slot and fills it, so flush and close reach only the logs that
  // were used.
  auto& slot = vlogs_[id];
  if (!slot) slot = openVlog(vlogDir() + "/" + std::to_string(id) + ".vlog", id, metrics_);
  return slot;
}

storage::vlog::ValueLog& MiniStore::vlog(uint16_t id) { return *vlogSlot(id); }

void MiniStore::put(u128 key, std::string_view value, uint64_t lsn) {
  common::common::VlogEntry e;
  e.key = key;
  e.lsn = lsn;
  e.value = value;
  e.timestamp = 1700000000000;
  // Bits 96 to 103 of the key hold the log id; the cast drops what lies above them. The log is
  // written first because the index needs the offset it returns.
  auto offset = vlog(static_cast<uint8_t>(key >> 96)).post(e);
  ASSERT_TRUE(offset.has_value());
  ASSERT_TRUE(primary_->insert(key, *offset).has_value());
}

void MiniStore::update(u128 key, std::string_view value, uint64_t lsn) {
  auto offset = primary_->search(key);
  ASSERT_TRUE(offset.has_value() && offset->has_value());
  auto& log = vlog(static_cast<uint8_t>(key >> 96));
  auto old = log.get(**offset);
  ASSERT_TRUE(old.has_value());
  // The old entry goes back to the log marked as deleted, together with its replacement. The index
  // then has to move to the new offset, or readAll would meet the tombstone.
  old->tombstone = true;
  common::common::VlogEntry e;
  e.key = key;
  e.lsn = lsn;
  e.value = value;
  e.timestamp = 1700000000001;
  auto moved = log.put(**offset, *old, e);
  ASSERT_TRUE(moved.has_value());
  ASSERT_TRUE(primary_->update(key, *moved).has_value());
}

void MiniStore::erase(u128 key) {
  // The offset is known only through the index, so it is looked up before the key is removed
  // there.
  auto offset = primary_->search(key);
  ASSERT_TRUE(offset.has_value() && offset->has_value());
  auto& log = vlog(static_cast<uint8_t>(key >> 96));
  ASSERT_TRUE(log.del(**offset).has_value());
  ASSERT_TRUE(primary_->del(key).has_value());
}

void MiniStore::flush() {
  // Logs go before the index, so the entries are flushed ahead of the offsets that point at them.
  for (auto& [id, log] : vlogs_) ASSERT_TRUE(log->flush().has_value());
  ASSERT_TRUE(primary_->flush().has_value());
}

void MiniStore::close() {
  for (auto& [id, log] : vlogs_) {
    ASSERT_TRUE(log->flush().has_value());
    ASSERT_TRUE(log->deinit().has_value());
  }
  vlogs_.clear();
  // A second close finds no logs and no index and does nothing. Reading or writing again takes a
  // new MiniStore on the same folder.
  if (primary_) {
    ASSERT_TRUE(primary_->flush().has_value());
  }
  primary_.reset();
}

std::map<u128, std::string> MiniStore::readAll() {
  std::map<u128, std::string> out;
  auto it = primary_->iterator();
  EXPECT_TRUE(it.has_value());
  while (true) {
    auto cell = it->next();
    EXPECT_TRUE(cell.has_value());
    // An empty cell is the normal end; a failed read also stops here, already recorded above.
    if (!cell || !*cell) break;
    auto entry = PrimaryIndex::decodeCell(**cell);
    EXPECT_TRUE(entry.has_value());
    auto stored = vlog(static_cast<uint8_t>(entry->first >> 96)).get(entry->second);
    EXPECT_TRUE(stored.has_value()) << utils::errorName(stored.error());
    if (!stored) continue;
    EXPECT_FALSE(stored->tombstone);
    // Catches an index offset that leads to another key's entry, which would otherwise read back
    // as a valid document.
    EXPECT_EQ(stored->key, entry->first);
    out.emplace(entry->first, std::string(stored->value));
  }
  return out;
}

void loadIndexesAtOpen(storage::db::testing::StoreHarness& h) {
  // Has to be set before the harness opens the store. The first index that fails to open ends the
  // loop and its error is returned.
  h.options().open_secondary_indexes = [](storage::db::Db& db) -> utils::Result<void> {
    for (const auto* record : db.catalog().listIndexes()) {
      auto opened = db.openSecondaryIndex(*record);
      if (!opened) return utils::fail(opened.error());
    }
    return {};
  };
}

LogCapture::LogCapture() {
  fd_ = ::open(dir_.file("log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  utils::log::setStderrFdForTesting(fd_);
}

LogCapture::~LogCapture() {
  // The log is turned away from the descriptor before it is closed, so no message goes to a closed
  // or reused number. This does not restore an earlier capture, so captures must not be nested.
  utils::log::setStderrFdForTesting(-1);
  if (fd_ >= 0) ::close(fd_);
}

std::string LogCapture::text() const { return orv_test::readFile(dir_.file("log")); }

}  // namespace secidx_test
