// What start-up does with damage it finds in a value log or a log file,
// depending on where the damage lies: past a value log's durable end (never
// synced: cut off, and the write-ahead log restores it), before it, or in a
// log file that was synced whole (refused, naming the file and offset).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/src/durability/checkpoint.h"
#include "db/src/storage/vlog.h"
#include "db/tests/secidx/secidx_util.h"
#include "lib/utils/coding.h"

namespace secidx_test {
namespace {

namespace fs = std::filesystem;
using storage::db::testing::docKey;
using storage::db::testing::smallConfig;
using storage::db::testing::StoreHarness;
using utils::Error;

std::string startupValue(uint64_t i) { return "value " + std::to_string(i) + std::string(90, 'v'); }
std::string startupUpdate(uint64_t i) { return "updated " + std::to_string(i); }

// Offsets of the entries of a value-log file, read from their length fields.
std::vector<uint64_t> entryOffsets(const std::string& bytes) {
  std::vector<uint64_t> out;
  uint64_t pos = common::constants::kVlogHeaderSize;
  while (pos + storage::vlog::kEntryHeadSize <= bytes.size()) {
    out.push_back(pos);
    const auto len = utils::coding::decodeFixed<uint64_t>(
        reinterpret_cast<const uint8_t*>(bytes.data()) + pos + 24);
    pos += len + common::constants::kVlogEntryOverhead;
  }
  return out;
}

// A store whose 0.vlog reaches past the durable end its checkpoint records,
// as a crash after a flush's writes and before its checkpoint leaves it:
// 60 documents flushed and checkpointed; then 10 of them updated (their
// old entries retired in place, before the durable end), 5 deleted and 60
// more inserted, all flushed, and the older checkpoint put back. Archiving
// is on, so the log files the later checkpoints covered are still there for
// the older one, as they are when the crash comes before those checkpoints.
class StartupRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  // Builds the store in a fresh directory.
  void build() {
    dir_ = std::make_unique<orv_test::TempDir>();
    config_ = smallConfig(dir_->path());
    config_.durability.log_archive.enabled = true;
    config_.durability.log_archive.dest_path = dir_->path() + "/archive";
    StoreHarness store(config_);
    ASSERT_TRUE(store.open());
    for (uint64_t i = 0; i < 60; ++i) ASSERT_TRUE(store.insert(docKey(kStore, i), startupValue(i)));
    ASSERT_TRUE(store.db().flushOnDemand());
    checkpoint_ = orv_test::readFile(walDir() + "/CHECKPOINT");
    auto cp = durability::checkpoint::CheckpointRecord::parse(checkpoint_);
    ASSERT_TRUE(cp && cp->vlog_ends) << checkpoint_;
    durable_end_ = cp->vlog_ends->at("0.vlog");
    ASSERT_EQ(durable_end_, fs::file_size(vlogPath()));

    for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(store.update(docKey(kStore, i), startupUpdate(i)));
    for (uint64_t i = 10; i < 15; ++i) ASSERT_TRUE(store.remove(docKey(kStore, i)));
    for (uint64_t i = 60; i < 120; ++i) ASSERT_TRUE(store.insert(docKey(kStore, i), startupValue(i)));
    ASSERT_TRUE(store.db().flushOnDemand());
    store.close();
    orv_test::writeFile(walDir() + "/CHECKPOINT", checkpoint_);
    ASSERT_GT(fs::file_size(vlogPath()), durable_end_ + 4096 * 2);
  }

  std::string walDir() const { return config_.paths.wal; }
  std::string vlogPath() const { return config_.paths.vlog + "/0.vlog"; }

  // Every document as the acknowledged changes left it.
  void expectAllDocuments(StoreHarness& store) {
    for (uint64_t i = 0; i < 120; ++i) {
      auto got = store.db().get(docKey(kStore, i));
      if (i >= 10 && i < 15) {
        EXPECT_EQ(got.error(), Error::NotFound) << i;
      } else {
        ASSERT_TRUE(got) << i << ": " << utils::errorName(got.error());
        EXPECT_EQ(*got, i < 10 ? startupUpdate(i) : startupValue(i)) << i;
      }
    }
  }

  std::unique_ptr<orv_test::TempDir> dir_;
  common::config::Config config_;
  std::string checkpoint_;
  uint64_t durable_end_ = 0;
  // The value log as built, before a case damages it.
  std::string bytes_;
};

TEST_F(StartupRulesTest, DamageIsCutPastTheDurableEndAndRefusedBeforeIt) {
  struct Case {
    const char* name;
    // Damages the value-log bytes; returns the length start-up must cut
    // the file to, or nothing when it must refuse.
    std::function<std::optional<uint64_t>(std::string& bytes, uint64_t end)> damage;
    Error refusal = Error::InvalidChecksum;
    // What the refusal's log line says after the file's path.
    std::function<std::string(uint64_t end)> says = {};
  };
  auto entryAt = [](const std::string& bytes, uint64_t first_after, size_t nth) {
    const auto offsets = entryOffsets(bytes);
    auto it = std::lower_bound(offsets.begin(), offsets.end(), first_after);
    return *(it + static_cast<std::ptrdiff_t>(nth));
  };
  // The first entry that reaches into [from, ...).
  auto entryReaching = [](const std::string& bytes, uint64_t from) {
    const auto offsets = entryOffsets(bytes);
    auto it = std::upper_bound(offsets.begin(), offsets.end(), from);
    return *(it - 1);
  };
  const std::vector<Case> cases = {
      {"a flipped byte past the durable end",
       [&](std::string& b, uint64_t end) -> std::optional<uint64_t> {
         const uint64_t at = entryAt(b, end, 5);
         b[at + 30] ^= 0x10;
         return at;
       }},
      {"a page never written, past the durable end",
       [&](std::string& b, uint64_t end) -> std::optional<uint64_t> {
         const uint64_t page = (end / 4096 + 1) * 4096;
         std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(page), 4096, '\0');
         return entryReaching(b, page);
       }},
      {"a flipped byte before the durable end",
       [&](std::string& b, uint64_t end) -> std::optional<uint64_t> {
         b[entryAt(b, 0, 20) + 40] ^= 0x01;
         return std::nullopt;
       },
       Error::InvalidChecksum,
       [&](uint64_t end) {
         return ": damaged entry at offset " + std::to_string(entryAt(bytes_, 0, 20)) +
                ", before its durable end " + std::to_string(end);
       }},
      {"a zeroed page before the durable end",
       [&](std::string& b, uint64_t end) -> std::optional<uint64_t> {
         std::fill_n(b.begin() + 4096, 4096, '\0');
         return std::nullopt;
       },
       Error::InvalidChecksum,
       [&](uint64_t end) {
         return ": damaged entry at offset " + std::to_string(entryReaching(bytes_, 4096)) +
                ", before its durable end " + std::to_string(end);
       }},
      {"a file shorter than its durable end",
       [&](std::string& b, uint64_t end) -> std::optional<uint64_t> {
         b.resize(end - 100);
         return std::nullopt;
       },
       Error::UnexpectedEof,
       [&](uint64_t end) {
         return " is " + std::to_string(end - 100) + " bytes, shorter than its durable end " +
                std::to_string(end);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    bytes_ = orv_test::readFile(vlogPath());
    std::string bytes = bytes_;
    const auto cut_to = c.damage(bytes, durable_end_);
    orv_test::writeFile(vlogPath(), bytes);

    LogCapture log;
    StoreHarness store(config_);
    auto opened = store.open();
    if (!cut_to) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.refusal) << utils::errorName(opened.error());
      EXPECT_NE(log.text().find("Value log " + vlogPath() + c.says(durable_end_)), std::string::npos)
          << log.text();
      // Nothing was cut: the damage stays for whoever repairs it.
      EXPECT_EQ(orv_test::readFile(vlogPath()), bytes);
      continue;
    }
    ASSERT_TRUE(opened) << utils::errorName(opened.error()) << "\n" << log.text();
    EXPECT_NE(log.text().find("Value log " + vlogPath() + ": cutting " +
                              std::to_string(bytes.size() - *cut_to) + " bytes past its durable end " +
                              std::to_string(durable_end_) + " at offset " +
                              std::to_string(*cut_to)),
              std::string::npos)
        << log.text();
    expectAllDocuments(store);
    // The start recorded the new end: the next one has nothing to cut.
    store.close();
    LogCapture again;
    ASSERT_TRUE(store.open());
    EXPECT_EQ(again.text().find("cutting"), std::string::npos) << again.text();
    expectAllDocuments(store);
  }
}

// A retirement in flight at a power cut can leave an entry's tombstone and
// checksum split at a sector boundary: one half retired, one half live.
// Start-up completes it instead of refusing the log.
TEST_F(StartupRulesTest, RetirementCutShortIsCompleted) {
  std::string bytes = orv_test::readFile(vlogPath());
  // The first entry: document 0, retired in place by its update.
  const uint64_t at = common::constants::kVlogHeaderSize;
  const uint64_t size = entryOffsets(bytes)[1] - at;
  auto* p = reinterpret_cast<uint8_t*>(bytes.data()) + at;
  ASSERT_EQ(p[size - 9], 1);
  // A sector boundary after the checksum's third byte: the tombstone and
  // those three bytes as the live entry had them, the rest retired.
  std::vector<uint8_t> live(p, p + size);
  live[size - 9] = 0;
  uint8_t sum[8];
  utils::coding::encodeFixed<uint64_t>(sum, storage::vlog::entryChecksum({live.data(), size - 8}));
  p[size - 9] = 0;
  std::copy_n(sum, 3, p + size - 8);
  ASSERT_TRUE(storage::vlog::isTornRetirement({p, size}));
  orv_test::writeFile(vlogPath(), bytes);

  LogCapture log;
  StoreHarness store(config_);
  ASSERT_TRUE(store.open()) << log.text();
  EXPECT_NE(log.text().find("completing a retirement cut short at offset 63"), std::string::npos)
      << log.text();
  expectAllDocuments(store);
  store.close();
  const std::string after = orv_test::readFile(vlogPath());
  auto entry = storage::vlog::decodeEntry(
      {reinterpret_cast<const uint8_t*>(after.data()) + at, size});
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->tombstone);
}

// Damage in a log file that was rotated (synced whole) would silently drop
// records from the middle of the history: refused. The newest file's tail
// is cut as before.
TEST_F(StartupRulesTest, DamageInARotatedLogFileIsRefused) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(walDir())) {
    if (e.path().extension() == ".wal") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 2u);
  // The file before the newest holds the records after the old checkpoint.
  const std::string rotated = files[files.size() - 2];
  std::string bytes = orv_test::readFile(rotated);
  ASSERT_GT(bytes.size(), 200u);
  bytes[100] ^= 0x01;
  orv_test::writeFile(rotated, bytes);

  LogCapture log;
  StoreHarness store(config_);
  auto opened = store.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::WalReplayFailed);
  EXPECT_NE(log.text().find("WAL file " + rotated + " is damaged at offset "), std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace secidx_test
