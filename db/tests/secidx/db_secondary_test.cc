// Secondary indexes through the document store: creation over stored
// documents, upkeep by flushes and by the replay of the write-ahead log,
// and lookups checked against a model of the documents.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "db/src/storage/db.h"
#include "db/tests/db/db_test_util.h"
#include "db/tests/secidx/secidx_util.h"

namespace {

namespace fs = std::filesystem;
using proto::operation::FieldType;
using secidx_test::doc;
using secidx_test::FieldInit;
using secidx_test::kStore;
using storage::db::Db;
using storage::db::testing::docKey;
using storage::db::testing::smallConfig;
using storage::db::testing::StoreHarness;
using storage::db::testing::TempDir;
using storage::field_extractor::FieldValue;
using utils::Error;
using u128 = utils::coding::u128;

constexpr int kValues = 12;

// Value number i (0..11) of one field type: as stored, as queried, and its
// rank in the index's order.
struct TypeCase {
  FieldType type;
  std::function<FieldInit(int)> stored;
  std::function<FieldValue(int)> query;
  std::function<double(int)> rank;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << "field type " << int(c.type); }

std::vector<TypeCase> typeCases() {
  auto same = [](int i) { return static_cast<double>(i); };
  return {
      {FieldType::I64, [](int i) { return FieldInit(int64_t{i * 3 - 15}); },
       [](int i) { return FieldValue(int64_t{i * 3 - 15}); }, same},
      {FieldType::U32, [](int i) { return FieldInit(int32_t{i * 7}); },
       [](int i) { return FieldValue(int64_t{i * 7}); }, same},
      {FieldType::U64, [](int i) { return FieldInit(int64_t{i} << 40); },
       [](int i) { return FieldValue(uint64_t{static_cast<uint64_t>(i)} << 40); }, same},
      {FieldType::I32, [](int i) { return FieldInit(int32_t{i - 6}); },
       [](int i) { return FieldValue(int32_t{i - 6}); }, same},
      {FieldType::F64, [](int i) { return FieldInit(i == 5 ? -0.0 : i * 0.5 - 2.5); },
       [](int i) { return FieldValue(i == 5 ? 0.0 : i * 0.5 - 2.5); }, same},
      {FieldType::String,
       [](int i) { return FieldInit(std::string("v") + static_cast<char>('a' + i)); },
       [](int i) { return FieldValue(std::string("v") + static_cast<char>('a' + i)); }, same},
      {FieldType::Boolean, [](int i) { return FieldInit(i % 2 == 0); },
       [](int i) { return FieldValue(i % 2 == 0); }, [](int i) { return i % 2 == 0 ? 1.0 : 0.0; }},
  };
}

class DbSecondaryTest : public ::testing::TestWithParam<TypeCase> {
 protected:
  DbSecondaryTest() : h_(smallConfig(dir_.path())) {
    secidx_test::loadIndexesAtOpen(h_);
    EXPECT_TRUE(h_.open().has_value());
  }

  // Stores value `i` (or no such field when i < 0) under key n.
  void write(uint64_t n, int i, bool update) {
    const u128 key = docKey(kStore, n);
    const std::string d = i < 0 ? doc("other", int64_t{1}) : doc("a.v", GetParam().stored(i));
    auto r = update ? h_.update(key, d) : h_.insert(key, d);
    ASSERT_TRUE(r.has_value()) << utils::errorName(r.error());
    model_[key] = i;
  }
  void erase(uint64_t n) {
    ASSERT_TRUE(h_.remove(docKey(kStore, n)).has_value());
    model_.erase(docKey(kStore, n));
  }

  // Keys whose value satisfies `keep`, by (rank, key).
  std::vector<u128> modelKeys(const std::function<bool(double)>& keep) const {
    std::vector<std::pair<double, u128>> hits;
    for (const auto& [key, i] : model_) {
      if (i >= 0 && keep(GetParam().rank(i))) hits.emplace_back(GetParam().rank(i), key);
    }
    std::sort(hits.begin(), hits.end());
    std::vector<u128> out;
    for (const auto& [rank, key] : hits) out.push_back(key);
    return out;
  }

  void check(const char* phase) {
    SCOPED_TRACE(phase);
    Db& db = h_.db();
    const TypeCase& tc = GetParam();
    for (int i = 0; i < kValues; ++i) {
      auto got = db.findBySecondaryIndex(kNs, tc.query(i));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, modelKeys([&](double r) { return r == tc.rank(i); })) << "value " << i;
    }
    const std::vector<FieldValue> several = {tc.query(3), tc.query(3), tc.query(8)};
    std::vector<u128> want = modelKeys([&](double r) { return r == tc.rank(3); });
    for (u128 k : modelKeys([&](double r) { return r == tc.rank(8); })) {
      if (std::find(want.begin(), want.end(), k) == want.end()) want.push_back(k);
    }
    EXPECT_EQ(*db.findBySecondaryIndexMulti(kNs, several), want);
    for (const auto& [lo, hi] : {std::pair{2, 9}, std::pair{0, 11}, std::pair{4, 4}}) {
      for (bool lo_in : {false, true}) {
        for (bool hi_in : {false, true}) {
          const double a = tc.rank(lo), b = tc.rank(hi);
          auto got = db.findBySecondaryIndexRange(kNs, tc.query(lo), tc.query(hi), lo_in, hi_in);
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(*got, modelKeys([&](double r) {
            return (lo_in ? r >= a : r > a) && (hi_in ? r <= b : r < b);
          })) << lo
              << (lo_in ? "i " : "e ") << hi << (hi_in ? "i" : "e");
        }
      }
    }
    EXPECT_EQ(*db.findBySecondaryIndexRange(kNs, std::nullopt, std::nullopt, true, true),
              modelKeys([](double) { return true; }));
  }

  static constexpr std::string_view kNs = "people.by_v";
  TempDir dir_;
  StoreHarness h_;
  std::map<u128, int> model_;
};

TEST_P(DbSecondaryTest, LookupsFollowFlushesAndRestarts) {
  std::mt19937 rng(7);
  auto value = [&] { return static_cast<int>(rng() % kValues); };
  // Documents exist before the index: some flushed, some in the memtable.
  for (uint64_t n = 0; n < 60; ++n) write(n, n % 10 == 9 ? -1 : value(), false);
  ASSERT_TRUE(h_.db().createSecondaryIndex(kStore, kNs, "a.v", GetParam().type).has_value());
  check("filled at creation");

  // Inserts, updates that move values, deletes; visible once flushed.
  for (uint64_t n = 60; n < 80; ++n) write(n, value(), false);
  for (uint64_t n = 0; n < 30; n += 3) write(n, value(), true);
  write(1, -1, true);  // loses the field
  for (uint64_t n = 2; n < 40; n += 7) erase(n);
  ASSERT_TRUE(h_.db().flushOnDemand().has_value());
  check("after a flush");

  // Changes that only the write-ahead log holds come back by its replay.
  for (uint64_t n = 80; n < 90; ++n) write(n, value(), false);
  for (uint64_t n = 60; n < 70; n += 2) write(n, value(), true);
  erase(61);
  h_.close();
  ASSERT_TRUE(h_.open().has_value());
  check("after a restart that replayed the log");

  ASSERT_TRUE(h_.db().flushOnDemand().has_value());
  ASSERT_TRUE(h_.reopen().has_value());
  check("after a clean restart");
}

INSTANTIATE_TEST_SUITE_P(FieldTypes, DbSecondaryTest, ::testing::ValuesIn(typeCases()),
                         [](const auto& info) {
                           for (const auto& e : proto::operation::kFieldTypeNames) {
                             if (e.value == info.param.type) return std::string(e.name);
                           }
                           return std::string("unknown");
                         });

class DbSecondaryStoreTest : public ::testing::Test {
 protected:
  DbSecondaryStoreTest() : h_(smallConfig(dir_.path())) {
    secidx_test::loadIndexesAtOpen(h_);
    EXPECT_TRUE(h_.open().has_value());
  }
  std::string indexPath(std::string_view ns) {
    return h_.config().paths.index + "/" + std::string(ns) + ".idx";
  }

  TempDir dir_;
  StoreHarness h_;
};

// A document whose field does not fit the index never stops a flush, and
// the documents after it are still indexed.
TEST_F(DbSecondaryStoreTest, UnfitDocumentDoesNotBlockFlushes) {
  ASSERT_TRUE(h_.db().createSecondaryIndex(kStore, "s.n", "n", FieldType::U32).has_value());
  secidx_test::LogCapture log;
  ASSERT_TRUE(h_.insert(docKey(kStore, 1), doc("n", int32_t{-4})).has_value());
  ASSERT_TRUE(h_.insert(docKey(kStore, 2), doc("n", 4.5)).has_value());
  ASSERT_TRUE(h_.insert(docKey(kStore, 3), doc("n", int32_t{4})).has_value());
  ASSERT_TRUE(h_.db().flushOnDemand().has_value());
  ASSERT_TRUE(h_.update(docKey(kStore, 1), doc("n", int32_t{4})).has_value());
  ASSERT_TRUE(h_.db().flushOnDemand().has_value());
  EXPECT_EQ(*h_.db().findBySecondaryIndex("s.n", FieldValue(int64_t{4})),
            (std::vector<u128>{docKey(kStore, 1), docKey(kStore, 3)}));
  EXPECT_NE(log.text().find("cannot be read as U32: error.TypeMismatch"), std::string::npos);
  ASSERT_TRUE(h_.reopen().has_value());
  EXPECT_EQ(h_.db().findBySecondaryIndex("s.n", FieldValue(int64_t{4}))->size(), 2u);
}

TEST_F(DbSecondaryStoreTest, NamesThatCannotBeFilesAreRefusedBeforeTheCatalog) {
  for (std::string_view ns : {"../../etc/x", "s/i", "s.", ".."}) {
    EXPECT_EQ(h_.db().createSecondaryIndex(kStore, ns, "n", FieldType::I64).error(),
              Error::InvalidNamespace)
        << ns;
    EXPECT_EQ(h_.db().catalog().getIndex(ns), nullptr) << ns;
  }
}

// The bytes of the engine's own index files in `dir`, by name ("" for a
// file that is not there).
std::map<std::string, std::string> engineFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const char* name : {"primary.idx", "system.catalog.idx", "gc_primary.idx",
                           "primary.idx.dirty", "system.catalog.idx.dirty"}) {
    const std::string path = dir + "/" + name;
    out[name] = fs::exists(path) ? orv_test::readFile(path) : std::string();
  }
  return out;
}

// No new index takes, removes or marks a file the engine keeps, whatever
// its name: it is refused before anything is touched, saying why.
TEST_F(DbSecondaryStoreTest, IndexesNamedAfterTheEnginesFilesAreRefusedSayingWhy) {
  for (uint64_t n = 0; n < 20; ++n) {
    ASSERT_TRUE(h_.insert(docKey(kStore, n), doc("x", int32_t(n))).has_value());
  }
  ASSERT_TRUE(h_.db().flushOnDemand().has_value());
  const std::string dir = h_.config().paths.index;
  ASSERT_TRUE(h_.db().createSecondaryIndex(kStore, "s.x", "x", FieldType::I32).has_value());
  // What a file system that folds case (or a link) makes of two names:
  // one file. Here a hard link stands for it.
  fs::create_hard_link(dir + "/system.catalog.idx", dir + "/s.alias.idx");
  fs::create_hard_link(dir + "/s.x.idx", dir + "/s.twin.idx");
  const auto before = engineFiles(dir);
  const struct {
    std::string_view ns;
    std::string why;
  } cases[] = {
      {"primary", "its file would be the engine's own primary.idx"},
      {"system.catalog", "its file would be the engine's own system.catalog.idx"},
      {"gc_primary", "its file would be the engine's own gc_primary.idx"},
      {"Primary", "its file would be the engine's own primary.idx where file names ignore case"},
      {"s.alias", "its file is the engine's own system.catalog.idx"},
      {"s.twin", "its file is that of index 's.x'"},
      {"s/i", "a '/' would put its file in another folder"},
  };
  for (const auto& c : cases) {
    std::string told;
    EXPECT_EQ(h_.db()
                  .createSecondaryIndex(kStore, c.ns, "x", FieldType::U32,
                                        [&](std::string_view why) { told = why; })
                  .error(),
              Error::InvalidNamespace)
        << c.ns;
    EXPECT_EQ(told, "index name '" + std::string(c.ns) + "' is refused: " + c.why);
    EXPECT_EQ(h_.db().catalog().getIndex(c.ns), nullptr) << c.ns;
  }
  EXPECT_EQ(engineFiles(dir), before);
  h_.close();
  ASSERT_TRUE(h_.open().has_value());
  auto all = h_.db().findBySecondaryIndexRange("s.x", std::nullopt, std::nullopt, true, true);
  EXPECT_EQ(all->size(), 20u);
}

// A catalog that an earlier build let hold such an index opens: the index
// is set aside, said in the log, and the engine's files stay as they are.
TEST_F(DbSecondaryStoreTest, RecordedIndexesNamedAfterTheEnginesFilesAreSetAside) {
  for (uint64_t n = 0; n < 20; ++n) {
    ASSERT_TRUE(h_.insert(docKey(kStore, n), doc("x", int32_t(n))).has_value());
  }
  ASSERT_TRUE(h_.db().createSecondaryIndex(kStore, "s.x", "x", FieldType::I32).has_value());
  const std::string dir = h_.config().paths.index;
  fs::create_hard_link(dir + "/primary.idx", dir + "/s.alias.idx");
  for (std::string_view ns : {"primary", "system.catalog", "s.alias"}) {
    ASSERT_TRUE(h_.db()
                    .catalog()
                    .createIndexForStore(kStore, ns, "x", FieldType::U32, false, "")
                    .has_value());
  }
  ASSERT_TRUE(h_.db().flushOnDemand().has_value());
  h_.close();
  const auto before = engineFiles(dir);
  for (int restart = 0; restart < 2; ++restart) {
    secidx_test::LogCapture log;
    ASSERT_TRUE(h_.open().has_value());
    for (std::string_view line :
         {"secondary index set aside: index name 'primary' is refused: its file would be the "
          "engine's own primary.idx; the file is left as it is",
          "secondary index set aside: index name 'system.catalog' is refused: its file would be "
          "the engine's own system.catalog.idx;",
          "secondary index set aside: index name 's.alias' is refused: its file is the engine's "
          "own primary.idx;"}) {
      EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
    }
    EXPECT_EQ(h_.db().findBySecondaryIndex("primary", FieldValue(int64_t{3})).error(),
              Error::IndexNotFound);
    EXPECT_EQ(*h_.db().findBySecondaryIndex("s.x", FieldValue(int64_t{3})),
              std::vector<u128>{docKey(kStore, 3)});
    for (uint64_t n = 0; n < 20; ++n) EXPECT_TRUE(h_.db().get(docKey(kStore, n)).has_value()) << n;
    // Catalog and stores as they were, with the index records kept.
    EXPECT_NE(h_.db().catalog().getIndex("system.catalog"), nullptr);
    EXPECT_FALSE(h_.db().removeSecondaryIndex("primary").has_value());
    h_.close();
    EXPECT_EQ(engineFiles(dir), before) << restart;
  }
}

TEST_F(DbSecondaryStoreTest, CreateIsIdempotentAndRemoveForgets) {
  Db& db = h_.db();
  ASSERT_TRUE(h_.insert(docKey(kStore, 1), doc("n", int64_t{1})).has_value());
  ASSERT_TRUE(db.createSecondaryIndex(kStore, "s.n", "n", FieldType::I64).has_value());
  // Already open: nothing is checked or changed, whatever the arguments.
  ASSERT_TRUE(db.createSecondaryIndex(kStore, "s.n", "other", FieldType::String).has_value());
  EXPECT_EQ(db.catalog().getIndex("s.n")->field, "n");
  EXPECT_EQ(db.secondaryIndexPaths(), std::vector<std::string>{indexPath("s.n")});

  EXPECT_TRUE(db.removeSecondaryIndex("s.n"));
  EXPECT_FALSE(db.removeSecondaryIndex("s.n"));
  EXPECT_EQ(db.findBySecondaryIndex("s.n", FieldValue(int64_t{1})).error(), Error::IndexNotFound);
  EXPECT_TRUE(db.secondaryIndexPaths().empty());

  // The record is still there: creating again reuses it (its field and
  // type) and fills a fresh file from the stored documents.
  ASSERT_TRUE(db.createSecondaryIndex(kStore, "s.n", "x", FieldType::Boolean).has_value());
  EXPECT_EQ(*db.findBySecondaryIndex("s.n", FieldValue(int64_t{1})),
            std::vector<u128>{docKey(kStore, 1)});
}

// An index whose change was interrupted (its marker left behind, its file
// torn anywhere), or whose file is missing, is rebuilt from the stored
// documents at the next start.
TEST_F(DbSecondaryStoreTest, InterruptedIndexIsRebuiltAtStart) {
  for (uint64_t n = 0; n < 50; ++n) {
    ASSERT_TRUE(h_.insert(docKey(kStore, n), doc("n", int64_t(n % 5))).has_value());
  }
  ASSERT_TRUE(h_.db().createSecondaryIndex(kStore, "s.n", "n", FieldType::I64).has_value());
  ASSERT_TRUE(h_.db().flushOnDemand().has_value());
  const auto before = *h_.db().findBySecondaryIndex("s.n", FieldValue(int64_t{3}));
  ASSERT_EQ(before.size(), 10u);
  const std::string path = indexPath("s.n");
  // What a power cut during a change may leave of the file: pages lost, a
  // length inside a page, a header half overwritten.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"half the pages", [](std::string& b) { b.resize(b.size() / 2); }},
      {"a length inside a page", [](std::string& b) { b.resize(b.size() - 1000); }},
      {"a torn header", [](std::string& b) { std::fill_n(b.begin(), 4096, '\x5a'); }},
  };
  for (const auto& c : cases) {
    h_.close();
    orv_test::writeFile(path + ".dirty", "");
    std::string bytes = orv_test::readFile(path);
    c.damage(bytes);
    orv_test::writeFile(path, bytes);

    secidx_test::LogCapture log;
    ASSERT_TRUE(h_.open().has_value()) << c.what;
    EXPECT_NE(log.text().find("secondary index 's.n' may be incomplete; rebuilding it"),
              std::string::npos)
        << c.what;
    EXPECT_EQ(*h_.db().findBySecondaryIndex("s.n", FieldValue(int64_t{3})), before) << c.what;
    EXPECT_FALSE(fs::exists(path + ".dirty")) << c.what;
  }

  // A recorded index whose file is gone is filled again too.
  h_.close();
  fs::remove(path);
  ASSERT_TRUE(h_.open().has_value());
  EXPECT_EQ(*h_.db().findBySecondaryIndex("s.n", FieldValue(int64_t{3})), before);
}

}  // namespace
