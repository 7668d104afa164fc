/*
 * Starts an engine over a temporary directory and builds and reads the small BSON documents the
 * tests store in it. The Fixture constructor fills `config_` and leaves the start to reopen(),
 * which later restarts reuse with the same settings. Writes, flushes and index creation report an
 * error as a test failure on the spot, while query() and count() hand the result back so that a
 * test can inspect the error. The document readers turn bad input into an empty value or -1.
 */
#include "db/tests/executor/executor_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db/tests/db/db_test_util.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace executor_test {

// Fields go in as age, city, name: an age of 5, no city and the name "a" give
// {"age":5,"name":"a"}.
std::string person(std::optional<int64_t> age, std::optional<std::string> city,
                   std::optional<std::string> name) {
  bson::BsonDocument d;
  if (age) (void)d.putInt64("age", *age);
  if (city) (void)d.putString("city", *city);
  if (name) (void)d.putString("name", *name);
  return d.release();
}

std::optional<int64_t> intField(std::string_view doc, std::string_view field) {
  auto d = bson::BsonDocument::init(doc);
  if (!d) return std::nullopt;
  auto v = d->getInt64(field);
  if (!v) return std::nullopt;
  // `*v` is itself optional, so an absent field passes through as nothing, like the errors above.
  return *v;
}

std::optional<std::string> stringField(std::string_view doc, std::string_view field) {
  auto d = bson::BsonDocument::init(doc);
  if (!d) return std::nullopt;
  auto v = d->getString(field);
  if (!v || !*v) return std::nullopt;
  return std::string(**v);
}

std::vector<std::string> fieldNames(std::string_view doc) {
  std::vector<std::string> out;
  auto d = bson::BsonDocument::init(doc);
  if (!d) return out;
  auto names = d->getFieldNames();
  if (!names) return out;
  for (std::string_view n : *names) out.emplace_back(n);
  return out;
}

int64_t groupCount(const std::string& result, const char* name) {
  auto doc = bson::BsonDocument::init(result);
  // A read error becomes 0 and an absent field stays empty; neither equals 1, so both end in -1.
  if (!doc || doc->getInt32("total_groups").value_or(0) != 1) return -1;
  auto groups = doc->getField("groups");
  if (!groups || !*groups || !(*groups)->getIf<bson::BsonArray>()) return -1;
  auto first = (*groups)->getIf<bson::BsonArray>()->get(0);
  if (!first || !*first || !(*first)->getIf<bson::BsonDocument>()) return -1;
  auto values = (*first)->getIf<bson::BsonDocument>()->getDocument("values");
  if (!values || !*values) return -1;
  // The first value_or turns an error into an empty optional, the second turns an empty one into
  // -1.
  return (*values)->getInt64(name).value_or(std::nullopt).value_or(-1);
}

std::vector<Key> keysOf(const std::vector<DocEntry>& entries) {
  std::vector<Key> out;
  for (const DocEntry& e : entries) out.push_back(e.key);
  return out;
}

Fixture::Fixture(uint64_t memtable_bytes, int64_t sync_interval_ms) {
  utils::log::setMinLevel(utils::log::Level::warning);
  config_ = storage::db::testing::smallConfig(dir_.path());
  config_.backup_dir = dir_.path() + "/backups";
  // By default room for a few hundred unflushed changes.
  config_.buffers.memtable = memtable_bytes;
  config_.durability.flush_interval_in_ms = sync_interval_ms;
  // Must come last, since the engine starts from `config_` as it stands here.
  reopen();
}

void Fixture::reopen() {
  // Closes the running engine before another opens the same files. On the constructor's call there
  // is none yet and this does nothing.
  engine_.reset();
  auto e = Engine::init(config_);
  if (!e) {
    std::fprintf(stderr, "engine start failed: %s\n", utils::log::errorText(e.error()));
    // Going on would leave `engine_` null for every helper that dereferences it.
    std::abort();
  }
  engine_ = std::move(*e);
}

// Members are destroyed after this body, so the engine closes while `dir_` still exists.
Fixture::~Fixture() { engine_.reset(); }

Key Fixture::insert(std::string_view document) {
  auto key = engine_->post(kStore, document, /*auto_create=*/true);
  EXPECT_TRUE(key.has_value()) << utils::log::errorText(key.error());
  // The failed expectation doesn't stop the test, so it goes on with key 0.
  return key.value_or(0);
}

void Fixture::update(Key key, std::string_view document) {
  auto r = engine_->put(kStore, key, document);
  EXPECT_TRUE(r.has_value()) << utils::log::errorText(r.error());
}

void Fixture::remove(Key key) {
  auto r = engine_->del(kStore, key);
  EXPECT_TRUE(r.has_value()) << utils::log::errorText(r.error());
}

void Fixture::flush() {
  auto r = engine_->flush();
  EXPECT_TRUE(r.has_value()) << utils::log::errorText(r.error());
}

void Fixture::createIndex(std::string_view name, std::string_view field,
                          proto::operation::FieldType type) {
  auto r = engine_->createIndex(std::string(kStore) + "." + std::string(name), field, type);
  // ASSERT_TRUE returns from this function only; the calling test continues with the failure
  // recorded.
  ASSERT_TRUE(r.has_value()) << utils::log::errorText(r.error());
}

utils::Result<std::vector<DocEntry>> Fixture::query(std::string_view text) {
  return engine_->queryDocs(kStore, text);
}

utils::Result<uint64_t> Fixture::count(std::string_view text) {
  return engine_->countDocs(kStore, text);
}

}  // namespace executor_test
