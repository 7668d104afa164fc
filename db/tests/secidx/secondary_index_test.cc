/*
 * Exercises secondary indexes from the bottom up: the bytes of a composite key, the reading of a
 * field out of a BSON document, the rules for index names, and then whole indexes and sets of them
 * on disk. An entry's key is the encoded field value followed by the document key, so byte order
 * gives value order first and document order second, and most expected answers below rest on that.
 * Documents go in as raw BSON, and lookups hand back document keys. The index tests share a
 * fixture that opens index files in a temporary folder, where a later open under the same name
 * finds what an earlier one left. Several tests check lookups against a plain model kept beside
 * the index.
 */
#include "db/src/storage/secondary_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "db/src/storage/key_util.h"
#include "db/tests/secidx/secidx_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/bson/document.h"

namespace {

using proto::operation::FieldType;
using secidx_test::doc;
using secidx_test::FieldInit;
using secidx_test::kStore;
using storage::db::testing::docKey;
using storage::field_extractor::FieldExtractor;
using storage::field_extractor::FieldValue;
using storage::secondary_index::Definition;
using storage::secondary_index::makeCompositeKey;
using storage::secondary_index::SecondaryIndex;
using storage::secondary_index::SecondaryIndexSet;
using utils::Error;
using u128 = utils::coding::u128;

// Writes two uppercase digits per byte, so a failed comparison prints something readable. The loop
// variable is unsigned because a signed char of 0x80 or more would shift to a negative table
// position.
std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Pins the exact bytes, since files already written depend on them. Integers are big-endian, and
// signed ones have the sign bit flipped: -5 is FF..FB in two's complement and is stored as 7F..FB,
// below 0 at 80..00. A double that is not negative gets its sign bit set (1.0 goes from 3FF0.. to
// BFF0..), while a negative one has all its bits inverted (-1.0 goes from BFF0.. to 400F..FF),
// which makes larger magnitudes sort lower.
TEST(CompositeKeyTest, LayoutOfEachKind) {
  // Sixteen different bytes, so that swapped halves or a reversed byte order in the document key
  // part would show.
  const u128 key = static_cast<u128>(0x0102030405060708ull) << 64 | 0x090A0B0C0D0E0F10ull;
  const std::string key_hex = "0102030405060708090A0B0C0D0E0F10";
  struct Case {
    FieldValue value;
    std::string value_hex;
  };
  // A value part has a fixed width for its kind: 8, 4 or 1 bytes, and 256 for strings. "ab" is
  // therefore two bytes plus 254 zero bytes, or 508 zero digits, and 300 letters are cut to 256.
  const Case cases[] = {
      {FieldValue(int64_t{-5}), "7FFFFFFFFFFFFFFB"},
      {FieldValue(int64_t{0}), "8000000000000000"},
      {FieldValue(int64_t{7}), "8000000000000007"},
      {FieldValue(uint64_t{258}), "0000000000000102"},
      {FieldValue(uint32_t{258}), "00000102"},
      {FieldValue(int32_t{-1}), "7FFFFFFF"},
      {FieldValue(true), "01"},
      {FieldValue(false), "00"},
      {FieldValue(1.0), "BFF0000000000000"},
      {FieldValue(-1.0), "400FFFFFFFFFFFFF"},
      {FieldValue(0.0), "8000000000000000"},
      {FieldValue(-0.0), "8000000000000000"},
      {FieldValue(std::string("ab")), "6162" + std::string(254 * 2, '0')},
      {FieldValue(std::string(300, 'z')), hex(std::string(256, 'z'))},
  };
  for (const Case& c : cases) {
    const std::string& want = c.value_hex;
    EXPECT_EQ(hex(makeCompositeKey(c.value, key).view()), want + key_hex)
        << "value part " << c.value_hex;
  }
}

// Byte order of the keys must be the order of the values, for every kind.
TEST(CompositeKeyTest, ByteOrderIsValueOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One list per kind, because an index holds a single kind and the widths differ between kinds.
  // The double list runs from the NaN with its sign bit set to the one without, and has values
  // near 1e-310 on both sides of zero, which are subnormal and so have an exponent of all zero
  // bits.
  const std::vector<std::vector<FieldValue>> ascending = {
      {FieldValue(INT64_MIN), FieldValue(int64_t{-5}), FieldValue(int64_t{-1}),
       FieldValue(int64_t{0}), FieldValue(int64_t{7}), FieldValue(INT64_MAX)},
      {FieldValue(uint64_t{0}), FieldValue(uint64_t{1}), FieldValue(uint64_t{1} << 63),
       FieldValue(UINT64_MAX)},
      {FieldValue(INT32_MIN), FieldValue(int32_t{-1}), FieldValue(int32_t{0}),
       FieldValue(INT32_MAX)},
      {FieldValue(uint32_t{0}), FieldValue(uint32_t{255}), FieldValue(UINT32_MAX)},
      {FieldValue(-nan), FieldValue(-inf), FieldValue(-1e300), FieldValue(-1.5),
       FieldValue(-1e-310), FieldValue(0.0), FieldValue(1e-310), FieldValue(2.5), FieldValue(1e300),
       FieldValue(inf), FieldValue(nan)},
      {FieldValue(false), FieldValue(true)},
      {FieldValue(std::string("")), FieldValue(std::string("a")), FieldValue(std::string("ab")),
       FieldValue(std::string("b"))},
  };
  for (const auto& values : ascending) {
    // Comparing neighbours is enough, as the order is transitive. Giving the smaller value the
    // largest document key and the larger value key 0 proves that the value part decides before
    // the document key is looked at.
    for (size_t i = 1; i < values.size(); ++i) {
      // The largest document key with the smaller value still sorts first.
      EXPECT_LT(makeCompositeKey(values[i - 1], ~u128{0}).view(),
                makeCompositeKey(values[i], 0).view())
          << "position " << i;
    }
  }
  // The two zeros compare equal as doubles but differ in their sign bit. They must share one
  // encoding, or a lookup for 0.0 would miss a document that holds -0.0.
  EXPECT_EQ(makeCompositeKey(FieldValue(-0.0), 9).view(),
            makeCompositeKey(FieldValue(0.0), 9).view());
}

// Cutting and padding make some different strings share a key, so an index hit on a string does
// not by itself prove that the whole strings are equal.
TEST(CompositeKeyTest, StringsCompareByTheirFirst256Bytes) {
  const std::string a(256, 'q');
  EXPECT_EQ(makeCompositeKey(FieldValue(a + "tail1"), 1).view(),
            makeCompositeKey(FieldValue(a + "tail2"), 1).view());
  // Zero padding makes a trailing zero byte vanish: both strings become "abc" followed by 253 zero
  // bytes. The explicit length 4 is needed because the constructor would otherwise stop at the
  // zero.
  EXPECT_EQ(makeCompositeKey(FieldValue(std::string("abc")), 1).view(),
            makeCompositeKey(FieldValue(std::string("abc\0", 4)), 1).view());
  EXPECT_NE(makeCompositeKey(FieldValue(std::string("abc")), 1).view(),
            makeCompositeKey(FieldValue(std::string("abcd")), 1).view());
}

// Conversion depends on the stored value as well as on its kind: a number is taken when the index
// type can hold it exactly and refused otherwise, with no wrapping or rounding. A refusal is an
// error, while an absent result is a success that carries no value.
TEST(FieldExtractorTest, KindsAcceptedPerType) {
  enum Outcome { Value, Absent, Mismatch };
  struct Case {
    FieldType type;
    secidx_test::FieldInit stored;
    Outcome outcome;
    // Read only for the Value outcome; the other rows leave it at this default.
    FieldValue want = FieldValue(false);
  };
  // The limits are probed at the first value that no longer fits: 2^32 for U32, 2^31 for I32 and
  // -1 for the unsigned types. A double goes into I64 when it is whole, so 1.5 is refused, and
  // 2^52 passes where 2^53 does not, since from there on neighbouring integers share a double. F32
  // yields nothing even for a stored 1.5.
  const Case cases[] = {
      {FieldType::String, std::string("x"), Value, FieldValue(std::string("x"))},
      {FieldType::String, int32_t{1}, Mismatch},
      {FieldType::U32, int32_t{7}, Value, FieldValue(uint32_t{7})},
      {FieldType::U32, int32_t{-1}, Mismatch},
      {FieldType::U32, int64_t{7}, Value, FieldValue(uint32_t{7})},
      {FieldType::U32, int64_t{1} << 32, Mismatch},
      {FieldType::U32, 7.0, Value, FieldValue(uint32_t{7})},
      {FieldType::U64, int32_t{7}, Value, FieldValue(uint64_t{7})},
      {FieldType::U64, int64_t{1} << 40, Value, FieldValue(uint64_t{1} << 40)},
      {FieldType::U64, int64_t{-1}, Mismatch},
      {FieldType::I32, int32_t{-7}, Value, FieldValue(int32_t{-7})},
      {FieldType::I32, int64_t{7}, Value, FieldValue(int32_t{7})},
      {FieldType::I32, int64_t{1} << 31, Mismatch},
      {FieldType::I64, int32_t{-7}, Value, FieldValue(int64_t{-7})},
      {FieldType::I64, int64_t{-7}, Value, FieldValue(int64_t{-7})},
      {FieldType::I64, 1.5, Mismatch},
      {FieldType::I64, -0.0, Value, FieldValue(int64_t{0})},
      {FieldType::I64, 0x1p52, Value, FieldValue(int64_t{1} << 52)},
      {FieldType::I64, 0x1p53, Mismatch},
      {FieldType::I64, std::string("5"), Mismatch},
      {FieldType::I64, true, Mismatch},
      {FieldType::F64, 1.5, Value, FieldValue(1.5)},
      {FieldType::F64, int32_t{-3}, Value, FieldValue(-3.0)},
      {FieldType::F64, int64_t{5}, Value, FieldValue(5.0)},
      {FieldType::F64, std::string("1"), Mismatch},
      {FieldType::Boolean, true, Value, FieldValue(true)},
      {FieldType::Boolean, int32_t{1}, Mismatch},
      {FieldType::F32, 1.5, Absent},
  };
  for (const Case& c : cases) {
    // Each row runs twice, with the field at the top level and inside a nested document, so that
    // both ways of resolving a path obey the same conversion rules.
    for (std::string_view path : {"f", "a.f"}) {
      auto got = FieldExtractor::extract(doc(path, c.stored), path, c.type);
      const auto label = testing::Message() << "type " << static_cast<int>(c.type) << " kind "
                                            << c.stored.index() << " path " << path;
      if (c.outcome == Mismatch) {
        ASSERT_FALSE(got.has_value()) << label;
        EXPECT_EQ(got.error(), Error::TypeMismatch) << label;
        // The checks that follow dereference the result, which holds no value after a mismatch.
        continue;
      }
      ASSERT_TRUE(got.has_value()) << label;
      if (c.outcome == Absent) {
        EXPECT_FALSE(got->has_value()) << label;
      } else {
        ASSERT_TRUE(got->has_value()) << label;
        EXPECT_EQ(static_cast<const storage::field_extractor::FieldValueVariant&>(**got),
                  static_cast<const storage::field_extractor::FieldValueVariant&>(c.want))
            << label;
      }
    }
  }
}

TEST(FieldExtractorTest, MissingFieldAndDamagedBytes) {
  // The result has two layers: the outer one tells whether the document could be read, the inner
  // one whether the field was found. A document without the field must succeed with an empty inner
  // layer, because such documents are ordinary and simply get no index entry.
  auto missing = FieldExtractor::extract(doc("g", int32_t{1}), "f", FieldType::I32);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // A path through a non-document finds nothing.
  auto through = FieldExtractor::extract(doc("a", int32_t{1}), "a.f", FieldType::I32);
  ASSERT_TRUE(through.has_value());
  EXPECT_FALSE(through->has_value());
  // Too short even for the four-byte length that opens every BSON document, which is told apart
  // from a length that contradicts the bytes at hand.
  EXPECT_EQ(FieldExtractor::extract("\x05\x00", "f", FieldType::I32).error(), Error::UnexpectedEof);
  // The length field claims 0x40, or 64 bytes, while only five are there. The string is built with
  // an explicit size because its zero bytes would otherwise end it early.
  EXPECT_EQ(
      FieldExtractor::extract(std::string("\x40\x00\x00\x00\x00", 5), "f", FieldType::I32).error(),
      Error::MalformedDocument);
}

// An index name turns into a file name by adding ".idx", so a separator or an empty part in the
// name could lead to a file outside the folder or to an odd one inside it. The dot is optional, as
// "plain" shows, but a name that has one needs text on both sides of it.
TEST(IndexNameTest, NamesThatCannotReachAnotherFile) {
  for (std::string_view ok : {"users.by_age", "orders.total-2", "plain"}) {
    EXPECT_TRUE(storage::secondary_index::checkIndexName(ok).has_value()) << ok;
  }
  // The last name is given with its length so that the zero byte stays inside it. Functions that
  // take C strings would end the path at that byte and so name a different file.
  const std::string_view refused[] = {"",
                                      ".",
                                      "..",
                                      "users.",
                                      ".idx",
                                      "a..b",
                                      "../x",
                                      "users/../../etc.passwd",
                                      "a/b.c",
                                      "a.b/c",
                                      std::string_view("a.b\0c", 5)};
  // Must exist before the loop, as it collects only the lines written during its lifetime.
  secidx_test::LogCapture log;
  for (std::string_view name : refused) {
    EXPECT_EQ(storage::secondary_index::checkIndexName(name).error(), Error::InvalidNamespace)
        << name;
  }
  EXPECT_NE(
      log.text().find("index name '../x' is refused: a '/' would put its file in another folder"),
      std::string::npos);

  orv_test::TempDir dir;
  common::metrics::EngineMetrics metrics;
  // The check has to hold at the entry points that touch files as well, not only when a caller
  // asks for it: both opening an index and building its path refuse such a name.
  auto opened =
      SecondaryIndex::open({"../escape", kStore, "f", FieldType::I64}, dir.path(), 64, metrics);
  EXPECT_EQ(opened.error(), Error::InvalidNamespace);
  EXPECT_EQ(storage::secondary_index::indexFilePath(dir.path(), "..").error(),
            Error::InvalidNamespace);
  EXPECT_EQ(*storage::secondary_index::indexFilePath("/d", "s.i"), "/d/s.i.idx");
}

// The engine's own index files share the folder: no index may be named
// after one. A name in another case is refused to new indexes only, where
// it would be the engine's file on a file system that ignores case.
TEST(IndexNameTest, NamesOfTheEnginesOwnFilesAreRefusedSayingWhy) {
  using storage::secondary_index::indexNameFault;
  using storage::secondary_index::newIndexNameFault;
  // A null message means that the function must find no fault. Only exact names are refused for
  // recorded indexes, so an index already called "PRIMARY" can still be opened while a new one
  // cannot be created. "primary.idx" is allowed under both rules because its file would be
  // primary.idx.idx, and "system" because only the full "system.catalog" is taken.
  const struct {
    std::string_view ns;
    const char* recorded;  // indexNameFault, null for none
    const char* fresh;     // newIndexNameFault
  } cases[] = {
      {"primary", "index name 'primary' is refused: its file would be the engine's own primary.idx",
       "index name 'primary' is refused: its file would be the engine's own primary.idx"},
      {"system.catalog",
       "index name 'system.catalog' is refused: its file would be the engine's own "
       "system.catalog.idx",
       "index name 'system.catalog' is refused: its file would be the engine's own "
       "system.catalog.idx"},
      {"gc_primary",
       "index name 'gc_primary' is refused: its file would be the engine's own gc_primary.idx",
       "index name 'gc_primary' is refused: its file would be the engine's own gc_primary.idx"},
      {"PRIMARY", nullptr,
       "index name 'PRIMARY' is refused: its file would be the engine's own primary.idx where "
       "file names ignore case"},
      {"System.Catalog", nullptr,
       "index name 'System.Catalog' is refused: its file would be the engine's own "
       "system.catalog.idx where file names ignore case"},
      {"a.b/c", "index name 'a.b/c' is refused: a '/' would put its file in another folder",
       "index name 'a.b/c' is refused: a '/' would put its file in another folder"},
      {"primary.x", nullptr, nullptr},
      {"system", nullptr, nullptr},
      {"primary.idx", nullptr, nullptr},
      {"gc_primaryx", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The message is turned into a string only when it is not null, since constructing a
    // std::string from a null pointer is undefined.
    EXPECT_EQ(indexNameFault(c.ns), c.recorded ? std::optional<std::string>(c.recorded)
                                               : std::nullopt)
        << c.ns;
    EXPECT_EQ(newIndexNameFault(c.ns),
              c.fresh ? std::optional<std::string>(c.fresh) : std::nullopt)
        << c.ns;
  }
  // Nothing is opened, created or removed under a refused name.
  orv_test::TempDir dir;
  // Known text makes it visible if an open under the refused name were to empty or rewrite the
  // file.
  orv_test::writeFile(dir.path() + "/primary.idx", "the engine's");
  common::metrics::EngineMetrics metrics;
  // Both ways of opening have the same signature, so one loop covers them. The refusal matters
  // most for openEmpty, which starts an index from an empty file and would wipe the engine's own
  // data.
  for (auto* open : {&SecondaryIndex::open, &SecondaryIndex::openEmpty}) {
    EXPECT_EQ(open({"primary", kStore, "f", FieldType::I64}, dir.path(), 64, metrics).error(),
              Error::InvalidNamespace);
  }
  EXPECT_EQ(orv_test::readFile(dir.path() + "/primary.idx"), "the engine's");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/primary.idx.dirty"));
}

// Gives each test a folder and a set of counters of its own. Opening the same name twice in one
// test reaches the same file, which is how the reopen tests work; they let go of the first index
// before opening it again. Tests that need several indexes at once pass different names.
class SecondaryIndexTest : public ::testing::Test {
 protected:
  std::unique_ptr<SecondaryIndex> open(FieldType type, std::string field = "f",
                                       std::string ns = "s.i") {
    auto index = SecondaryIndex::open({std::move(ns), kStore, std::move(field), type}, dir_.path(),
                                      64, metrics_);
    // The streamed text is evaluated only when the expectation fails, so the error is not asked
    // for on a successful open.
    EXPECT_TRUE(index.has_value()) << utils::errorName(index.error());
    return index ? std::move(*index) : nullptr;
  }

  // Indexes are held by the test bodies, so they are closed before the counters they report to and
  // the folder with their files go away.
  orv_test::TempDir dir_;
  common::metrics::EngineMetrics metrics_;
};

// Keeps the order of its arguments, because the tests compare whole vectors and lookups answer in
// index order. That is by value first, so an expected list such as 3, 5, 6, 4 is deliberate and
// must not be sorted.
std::vector<u128> keys(std::initializer_list<uint64_t> ns) {
  std::vector<u128> out;
  for (uint64_t n : ns) out.push_back(docKey(kStore, n));
  return out;
}

// Equality, several values and ranges on an I64 index, before and after the
// file is flushed and reopened.
TEST_F(SecondaryIndexTest, LookupsSurviveReopen) {
  auto index = open(FieldType::I64);
  // Documents 1..8 hold 10, 11, ..., 17 except that 5 and 6 share 12.
  const int64_t values[] = {10, 11, 12, 13, 12, 12, 16, 17};
  for (uint64_t n = 1; n <= 8; ++n) {
    ASSERT_TRUE(index->add(docKey(kStore, n), doc("f", values[n - 1]), n).has_value());
  }
  // Document 9 lacks the field, so adding it succeeds without making an entry, and the unbounded
  // range below lists only eight keys.
  ASSERT_TRUE(index->add(docKey(kStore, 9), doc("g", int64_t{1}), 9).has_value());

  // The same expectations run against the index in memory and against the file read back, so a
  // difference between the two points at flushing or opening.
  auto check = [&](SecondaryIndex& idx) {
    EXPECT_EQ(*idx.find(FieldValue(int64_t{12})), keys({3, 5, 6}));
    // Query numbers may be of any numeric kind and are matched by value: the int32 12 and the
    // double 12.0 find the I64 entries. 12.5 finds nothing rather than being rounded, and the
    // string "12" is not parsed.
    EXPECT_EQ(*idx.find(FieldValue(int32_t{12})), keys({3, 5, 6}));
    EXPECT_EQ(*idx.find(FieldValue(12.0)), keys({3, 5, 6}));
    EXPECT_TRUE(idx.find(FieldValue(12.5))->empty());
    EXPECT_TRUE(idx.find(FieldValue(std::string("12")))->empty());
    EXPECT_TRUE(idx.find(FieldValue(int64_t{14}))->empty());
    const std::vector<FieldValue> multi = {FieldValue(int64_t{13}), FieldValue(int64_t{13}),
                                           FieldValue(int64_t{12})};
    // Answers follow the order of the list, not of the index: 13 gives document 4 before 12 gives
    // 3, 5 and 6. The repeated 13 adds nothing, so no key comes back twice.
    EXPECT_EQ(*idx.findMulti(multi), keys({4, 3, 5, 6}));
    // The two flags say whether the lower and the upper bound are included. Here 10 is left out
    // and 12 kept, giving 11 (document 2) and the three documents with 12; the next query turns
    // both flags round and so drops document 7, which holds 16.
    EXPECT_EQ(*idx.findRange(FieldValue(int64_t{10}), FieldValue(int64_t{12}), false, true),
              keys({2, 3, 5, 6}));
    EXPECT_EQ(*idx.findRange(FieldValue(int64_t{12}), FieldValue(int64_t{16}), true, false),
              keys({3, 5, 6, 4}));
    // A fractional bound works between integers: from 11.5 up means from 12 up. In the last query
    // both bounds are missing, so the flags have nothing to exclude.
    EXPECT_EQ(*idx.findRange(FieldValue(11.5), std::nullopt, true, true), keys({3, 5, 6, 4, 7, 8}));
    EXPECT_EQ(*idx.findRange(std::nullopt, std::nullopt, false, false),
              keys({1, 2, 3, 5, 6, 4, 7, 8}));
  };
  check(*index);
  // The index is flushed and then released before the reopen, so the answers that follow come from
  // the file. The tree reports 9 afterwards, the number handed to flush.
  ASSERT_TRUE(index->flush(9).has_value());
  index.reset();
  auto reopened = open(FieldType::I64);
  check(*reopened);
  EXPECT_EQ(reopened->index().tree().lsn(), 9u);
}

// A visiting lookup ends where its visitor says so, having handed over a
// prefix of the gathered answer, duplicates of a value list excepted.
TEST_F(SecondaryIndexTest, VisitingLookupsStopWhenAsked) {
  auto index = open(FieldType::I64);
  // Documents 1..6 hold 5, 5, 5, 6, 6, 7.
  const int64_t values[] = {5, 5, 5, 6, 6, 7};
  for (uint64_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(index->add(docKey(kStore, n), doc("f", values[n - 1]), n).has_value());
  }
  const std::vector<FieldValue> multi = {FieldValue(int64_t{6}), FieldValue(int64_t{6}),
                                         FieldValue(int64_t{5})};
  using Lookup = std::function<utils::Result<void>(const SecondaryIndex::KeyVisitor&)>;
  const struct {
    const char* name;
    Lookup lookup;
    std::vector<u128> all;
  } cases[] = {
      {"eq", [&](auto& v) { return index->findEach(FieldValue(int64_t{5}), v); }, keys({1, 2, 3})},
      {"in", [&](auto& v) { return index->findMultiEach(multi, v); }, keys({4, 5, 1, 2, 3})},
      {"range",
       [&](auto& v) {
         return index->findRangeEach(FieldValue(int64_t{5}), FieldValue(int64_t{7}), false, true, v);
       },
       keys({4, 5, 6})},
  };
  for (const auto& c : cases) {
    // Tries every stopping point. The visitor returns false on key number `stop`, which has been
    // handed over by then, so exactly that many keys arrive: stopping the range (5, 7] at 2 gives
    // documents 4 and 5. Stopping counts as success, not as an error.
    for (size_t stop = 1; stop <= c.all.size(); ++stop) {
      std::vector<u128> got;
      ASSERT_TRUE(c.lookup([&](u128 k) {
                     got.push_back(k);
                     return got.size() < stop;
                   }).has_value());
      EXPECT_EQ(got, std::vector<u128>(c.all.begin(), c.all.begin() + stop)) << c.name << stop;
    }
  }
}

// An equality lookup from a document key hands over the value's keys from
// that one on, in key order, strings sharing their first 256 bytes
// included; a value whose keys spread over several integers is refused
// unvisited, as their keys are not in key order.
TEST_F(SecondaryIndexTest, EqualityFromAKeyGoesOnInKeyOrder) {
  // A start key can only be used if all entries of the value lie together in document key order.
  // That is so when the value maps to a single encoded value, which holds for one integer and for
  // strings that are cut to the same 256 bytes.
  auto i64 = open(FieldType::I64, "f", "s.i64");
  auto str = open(FieldType::String, "f", "s.str");
  const std::string lng(300, 'x');
  // Documents 1..6.
  const int64_t numbers[] = {5, 6, 5, 5, 6, 5};
  // Documents 1, 3, 4 and 5 differ only after byte 256, so they share one value part, and a lookup
  // for any of their strings finds all four. That is why searching for the string ending in "2"
  // from document 2 on gives 3, 4 and 5.
  const std::string strings[] = {lng + "1", "a", lng + "2", lng + "1", lng, "a"};
  for (uint64_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(i64->add(docKey(kStore, n), doc("f", numbers[n - 1]), n).has_value());
    ASSERT_TRUE(str->add(docKey(kStore, n), doc("f", strings[n - 1]), n).has_value());
  }
  // Documents 7..9 hold 2^53 + 2, 2^53 + 1 and 2^53: the double 2^53 stands
  // for every integer near it that rounds onto it, whose entries come by
  // value (9, 8, 7), not by key.
  ASSERT_TRUE(i64->add(docKey(kStore, 7), doc("f", (int64_t{1} << 53) + 2), 7).has_value());
  ASSERT_TRUE(i64->add(docKey(kStore, 8), doc("f", (int64_t{1} << 53) + 1), 8).has_value());
  ASSERT_TRUE(i64->add(docKey(kStore, 9), doc("f", int64_t{1} << 53), 9).has_value());
  // An empty list and no list mean different things. 5.5 matches no integer, so the walk is in
  // order and finds nothing, whereas the double 2^53 is refused: 2^53 + 1 has no double of its own
  // and rounds onto it, so one query value covers several encoded ones. The same number asked for
  // as an int64 is exact and finds document 8 alone.
  const struct {
    SecondaryIndex* index;
    FieldValue value;
    uint64_t from;
    std::optional<std::vector<u128>> want;  // nothing: refused
  } cases[] = {
      {i64.get(), FieldValue(int64_t{5}), 0, keys({1, 3, 4, 6})},
      {i64.get(), FieldValue(int64_t{5}), 2, keys({3, 4, 6})},
      {i64.get(), FieldValue(5.0), 4, keys({4, 6})},
      {i64.get(), FieldValue(int64_t{5}), 7, keys({})},
      {i64.get(), FieldValue(int64_t{7}), 0, keys({})},
      {i64.get(), FieldValue(5.5), 0, keys({})},
      {i64.get(), FieldValue((int64_t{1} << 53) + 1), 0, keys({8})},
      {i64.get(), FieldValue(0x1p53), 0, std::nullopt},
      {str.get(), FieldValue(lng + "2"), 2, keys({3, 4, 5})},
      {str.get(), FieldValue(lng), 4, keys({4, 5})},
      {str.get(), FieldValue(std::string("a")), 3, keys({6})},
  };
  for (const auto& c : cases) {
    std::vector<u128> got;
    // The returned flag tells the caller whether the walk took place in key order. When it is
    // false nothing may have been visited, so that the caller can fall back to another lookup
    // without discarding keys; the comparison with an empty list below checks this.
    auto ordered = c.index->findEachFrom(c.value, docKey(kStore, c.from), [&](u128 k) {
      got.push_back(k);
      return true;
    });
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(*ordered, c.want.has_value()) << c.index->ns() << " from " << c.from;
    EXPECT_EQ(got, c.want.value_or(std::vector<u128>{})) << c.index->ns() << " from " << c.from;
  }
}

// A value list walked a few values or entries at a time, let go in
// between, hands over exactly the entries holding one of its values, in
// index order, each once, whatever the list holds; entries entered ahead of
// the walk meanwhile are met too. The walk seeks only where the caller
// lets it, each range once at most but where a call begins, and runs on
// from range to range without a seek while the entries lie in them: a
// list whose values every entry holds seeks once per call, as a range
// walk would.
TEST_F(SecondaryIndexTest, ValueListWalksInSmallStepsAgreeWithAModel) {
  using storage::secondary_index::ListPosition;
  using storage::secondary_index::ValueList;
  auto i64 = open(FieldType::I64, "f", "s.i64");
  auto str = open(FieldType::String, "f", "s.str");
  // Each index's documents with their values, by key.
  std::vector<std::pair<u128, FieldValue>> i64_docs, str_docs;
  uint64_t lsn = 0;
  // Keeps the index and its model in step: each document entered is also noted with its key and
  // value. The running lsn is shared by both indexes and rises with every add.
  auto add = [&](SecondaryIndex& index, auto& docs, uint64_t n, FieldInit stored, FieldValue v) {
    ASSERT_TRUE(index.add(docKey(kStore, n), doc("f", stored), ++lsn).has_value());
    docs.emplace_back(docKey(kStore, n), std::move(v));
  };
  // I64: documents 1..200 hold n / 2, so 0..99 twice each; 201..203 hold
  // 2^53 + 2, 2^53 + 1 and 2^53, all near the double 2^53.
  for (uint64_t n = 1; n <= 200; ++n) {
    // Halving drops the remainder: document 1 holds 0, documents 2 and 3 hold 1, and document 200
    // holds 100. Most values thus have two entries, which lets a walk be interrupted in the middle
    // of a value.
    const int64_t v = static_cast<int64_t>(n / 2);
    add(*i64, i64_docs, n, v, FieldValue(v));
  }
  for (int64_t d = 0; d < 3; ++d) {
    // Values fall while document keys rise, so index order and key order disagree for these three,
    // and a walk that mixed them up would be noticed.
    const int64_t v = (int64_t{1} << 53) + 2 - d;
    add(*i64, i64_docs, static_cast<uint64_t>(201 + d), v, FieldValue(v));
  }
  // String: documents 1..60 hold "v00".."v59"; 61..63 share their first
  // 256 bytes.
  const std::string lng(300, 'x');
  // The padding keeps all names at three characters, so "v5" in a list below matches none of them
  // and is not taken for "v05".
  auto vname = [](int i) { return "v" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  for (uint64_t n = 1; n <= 60; ++n) {
    const std::string v = vname(static_cast<int>(n - 1));
    add(*str, str_docs, n, v, FieldValue(v));
  }
  for (uint64_t n = 61; n <= 63; ++n) {
    const std::string v = lng + (n == 63 ? "" : std::to_string(n));
    add(*str, str_docs, n, v, FieldValue(v));
  }
  // Covers `from` up to but not including `to`. ints(-50, 150, 3) ends at 148, since -50 + 66 * 3
  // = 148, and this is the value the case gives as its last.
  auto ints = [](int64_t from, int64_t to, int64_t every = 1) {
    std::vector<FieldValue> out;
    for (int64_t v = from; v < to; v += every) out.emplace_back(v);
    return out;
  };
  struct Case {
    const char* name;
    SecondaryIndex* index;
    std::vector<FieldValue> list;
    // A value the list's last range holds, for documents entered ahead of
    // the walk (their keys past every other); none: none entered.
    std::optional<FieldInit> last;
    // Every listed value is held and no other lies between them.
    bool dense = false;
  };
  // The lists cover the ways listed values and entries can fail to line up: no values, values no
  // document holds, values beyond both ends, repeats of one number in several kinds, kinds the
  // index cannot hold, and ranges that overlap. In the mixed list only 1, 3.0 and 4 stand for an
  // integer; the string, the boolean and 2.5 must be passed over without an error.
  const Case cases[] = {
      {"empty", i64.get(), {}, std::nullopt},
      {"nothing", i64.get(), ints(1000, 1100), int64_t{1099}},
      {"all", i64.get(), ints(0, 100), int64_t{99}, true},
      {"part", i64.get(), ints(-50, 150, 3), int64_t{148}},
      {"duplicates",
       i64.get(),
       {FieldValue(int64_t{7}), FieldValue(int64_t{5}), FieldValue(5.0), FieldValue(int32_t{5}),
        FieldValue(int64_t{7})},
       int64_t{7}},
      {"mixed kinds",
       i64.get(),
       {FieldValue(std::string("1")), FieldValue(int64_t{1}), FieldValue(true), FieldValue(2.5),
        FieldValue(3.0), FieldValue(int32_t{4})},
       int64_t{4}},
      {"a double standing for several integers",
       i64.get(),
       {FieldValue(0x1p53), FieldValue((int64_t{1} << 53) + 1), FieldValue(int64_t{99})},
       std::nullopt},
      {"strings",
       str.get(),
       {FieldValue(std::string("v05")), FieldValue(lng), FieldValue(std::string("zzz")),
        FieldValue(int64_t{5}), FieldValue(std::string("v05")), FieldValue(std::string("v5"))},
       std::string("zzz")},
  };
  struct Pace {
    size_t seeks;    // per call
    size_t entries;  // per call
  };
  for (const Case& c : cases) {
    // The paces put the limit in different places: one entry per call, seeks running out before
    // entries, a mix of both, and limits that neither should reach on these small lists. Whatever
    // the pace, the keys gathered over all calls must be the same.
    for (const Pace pace : {Pace{1, 1}, Pace{1, 1000}, Pace{3, 2}, Pace{1000, 1000}}) {
      for (const bool grow : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << " seeks " << pace.seeks << " entries "
                                        << pace.entries << (grow ? " growing" : ""));
        SecondaryIndex& index = *c.index;
        auto& docs = &index == i64.get() ? i64_docs : str_docs;
        // Additions go to the end of the model, so its present length is enough to undo them after
        // the walk.
        const size_t standing = docs.size();
        const ValueList list(index.definition().field_type, c.list);
        // Holds all the progress between calls. The list stays the same for the whole walk, and
        // each call goes on from where the position was left.
        ListPosition at;
        std::vector<std::pair<u128, FieldInit>> added;
        std::vector<u128> got;
        uint64_t calls = 0;
        const uint64_t seeks_before = index.seeks();
        while (!at.done(list)) {
          // Turns a walk that no longer advances into a failure instead of an endless loop.
          ASSERT_LT(calls, 10000u) << "the walk makes no progress";
          // Entries are added after calls 1 to 5, while nothing is held on the index. Their keys,
          // 1001 to 1005, lie past the standing documents, and their value is in the list's last
          // range, so they sort ahead of any unfinished walk and must be met.
          if (grow && calls > 0 && calls <= 5 && c.last) {
            const uint64_t n = 1000 + calls;
            const FieldValue value = std::visit([](const auto& v) { return FieldValue(v); }, *c.last);
            add(index, docs, n, *c.last, value);
            added.emplace_back(docKey(kStore, n), *c.last);
          }
          size_t sought = 0;
          size_t handed = 0;
          const uint64_t at_call = index.seeks();
          // Both callbacks set limits. The visitor keeps an entry before it returns false, so the
          // next call has to start behind that entry or the key would appear twice. The second
          // callback is asked before a seek and grants the first `pace.seeks` requests of a call.
          ASSERT_TRUE(index
                          .findListEntries(
                              list, at,
                              [&](std::string_view, u128 k) {
                                got.push_back(k);
                                return ++handed < pace.entries;
                              },
                              [&] { return sought++ < pace.seeks; })
                          .has_value());
          EXPECT_LE(index.seeks() - at_call, pace.seeks);
          ++calls;
        }
        // Taken before the model runs its own lookups on the same index, so that these cannot add
        // to the count.
        const uint64_t seeks = index.seeks() - seeks_before;
        // The model: each document some listed value finds, in index order.
        std::vector<std::pair<std::string, u128>> want;
        // Built after the walk, so it includes the documents entered meanwhile. A document belongs
        // in the answer once however many listed values find it, and sorting by the composite
        // key's bytes gives the order of the index.
        for (const auto& [key, value] : docs) {
          bool listed = false;
          for (const FieldValue& v : c.list) {
            const auto found = index.find(v);
            ASSERT_TRUE(found.has_value());
            listed = listed || std::find(found->begin(), found->end(), key) != found->end();
          }
          if (listed) want.emplace_back(std::string(makeCompositeKey(value, key).view()), key);
        }
        std::sort(want.begin(), want.end());
        std::vector<u128> want_keys;
        for (const auto& w : want) want_keys.push_back(w.second);
        EXPECT_EQ(got, want_keys);
        // Allows one seek for each range and one more for each call, since a call has to find its
        // place again after the index was let go.
        EXPECT_LE(seeks, list.size() + calls) << "a range was sought twice";
        if (c.dense) {
          // With every listed value held and nothing in between, the end of one range is the start
          // of the next. Reading on must suffice, so the only seeks left are those that begin a
          // call.
          EXPECT_LE(seeks, calls) << "a seek for each value";
        }
        // Back to the documents every walk starts with.
        for (const auto& [key, stored] : added) {
          // Later paces and cases use the same indexes and expect only the standing documents, so
          // both the index and the model are put back.
          ASSERT_TRUE(index.remove(key, doc("f", stored)).has_value());
        }
        docs.resize(standing);
      }
    }
  }
}

TEST_F(SecondaryIndexTest, QueryValuesMeetTheIndexType) {
  auto u32 = open(FieldType::U32, "f", "s.u32");
  auto f64 = open(FieldType::F64, "f", "s.f64");
  auto str = open(FieldType::String, "f", "s.str");
  auto boolean = open(FieldType::Boolean, "f", "s.bool");
  auto f32 = open(FieldType::F32, "f", "s.f32");
  ASSERT_TRUE(u32->add(docKey(kStore, 1), doc("f", int32_t{0}), 1).has_value());
  ASSERT_TRUE(u32->add(docKey(kStore, 2), doc("f", int32_t{7}), 1).has_value());
  ASSERT_TRUE(f64->add(docKey(kStore, 3), doc("f", -0.0), 1).has_value());
  ASSERT_TRUE(f64->add(docKey(kStore, 4), doc("f", 2.5), 1).has_value());
  ASSERT_TRUE(f64->add(docKey(kStore, 5), doc("f", int32_t{-1}), 1).has_value());
  ASSERT_TRUE(str->add(docKey(kStore, 6), doc("f", std::string("abc")), 1).has_value());
  ASSERT_TRUE(str->add(docKey(kStore, 7), doc("f", std::string("abcd")), 1).has_value());
  ASSERT_TRUE(boolean->add(docKey(kStore, 8), doc("f", true), 1).has_value());
  ASSERT_TRUE(f32->add(docKey(kStore, 9), doc("f", 1.5), 1).has_value());

  // Out of the type's range: no match, and no wrap-around onto 0 or 7.
  EXPECT_EQ(*u32->find(FieldValue(int64_t{7})), keys({2}));
  // Cut to 32 bits, 2^32 + 7 would become 7, and -2^32 in the next line would become 0. Documents
  // 2 and 1 hold exactly these values, so a lookup that wrapped would find them.
  EXPECT_TRUE(u32->find(FieldValue(int64_t{(int64_t{1} << 32) + 7}))->empty());
  EXPECT_TRUE(u32->find(FieldValue(int64_t{-4294967296}))->empty());
  // A bound outside the type limits nothing on its own side: from -5 to 2^40 covers every U32. A
  // lower bound above the type's maximum, as in the next query, leaves no value at all.
  EXPECT_EQ(*u32->findRange(FieldValue(int64_t{-5}), FieldValue(uint64_t{1} << 40), true, true),
            keys({1, 2}));
  EXPECT_TRUE(u32->findRange(FieldValue(int64_t{1} << 33), std::nullopt, true, true)->empty());
  EXPECT_EQ(*u32->findRange(std::nullopt, FieldValue(0.5), true, true), keys({1}));
  EXPECT_TRUE(u32->find(FieldValue(true))->empty());

  // -0.0 is 0.0; integers compare as numbers.
  EXPECT_EQ(*f64->find(FieldValue(0.0)), keys({3}));
  EXPECT_EQ(*f64->find(FieldValue(int64_t{0})), keys({3}));
  // Both bounds are excluded, so document 4 with 2.5 drops out. The rest come in value order, -1
  // before zero, which puts document 5 ahead of document 3.
  EXPECT_EQ(*f64->findRange(FieldValue(-1.5), FieldValue(2.5), false, false), keys({5, 3}));
  EXPECT_EQ(*f64->findRange(FieldValue(int32_t{-1}), std::nullopt, false, true), keys({3, 4}));
  EXPECT_TRUE(f64->find(FieldValue(std::string("0")))->empty());

  // Strings match on their first 256 bytes only, padding included.
  EXPECT_EQ(*str->find(FieldValue(std::string("abc"))), keys({6}));
  EXPECT_EQ(*str->find(FieldValue(std::string("abc\0", 4))), keys({6}));
  // Excluding "abc" skips all entries with that value part but not longer strings that begin with
  // it, so "abcd" remains.
  EXPECT_EQ(*str->findRange(FieldValue(std::string("abc")), std::nullopt, false, true), keys({7}));
  EXPECT_TRUE(str->find(FieldValue(int64_t{1}))->empty());

  EXPECT_EQ(*boolean->find(FieldValue(true)), keys({8}));
  EXPECT_TRUE(boolean->find(FieldValue(int64_t{1}))->empty());

  EXPECT_TRUE(f32->findRange(std::nullopt, std::nullopt, true, true)->empty());
  // The counters are shared by the five indexes. Documents 1 to 8 made one entry each, and the F32
  // index made none for document 9.
  EXPECT_EQ(metrics_.index.total_inserts.load(), 8u);
}

// Random documents and random ranges against a straightforward filter over
// the same values, for one type of each family.
TEST_F(SecondaryIndexTest, RangesAgreeWithAFilterModel) {
  // A fixed seed makes each run draw the same documents and queries, so a failure can be repeated.
  std::mt19937_64 rng(42);
  struct Family {
    FieldType type;
    std::string ns;
  };
  for (const Family& fam : {Family{FieldType::I64, "s.a"}, Family{FieldType::U32, "s.b"},
                            Family{FieldType::F64, "s.c"}, Family{FieldType::String, "s.d"}}) {
    auto index = open(fam.type, "f", fam.ns);
    std::vector<std::pair<u128, double>> model;  // numbers, or the string's first letter code
    auto stringOf = [](double v) { return std::string(1, static_cast<char>('a' + v)); };
    for (uint64_t n = 1; n <= 400; ++n) {
      // Forty possible values for up to 400 documents make ties common, which tests the order by
      // document key within a value.
      const int64_t base = static_cast<int64_t>(rng() % 40);
      double v = 0;
      std::string d;
      switch (fam.type) {
        case FieldType::I64:
          v = static_cast<double>(base - 20);
          d = doc("f", int64_t(v));
          break;
        case FieldType::U32:
          v = static_cast<double>(base);
          d = doc("f", int32_t(v));
          break;
        case FieldType::F64:
          v = (static_cast<double>(base) - 20) / 4;
          d = doc("f", v);
          break;
        default:
          v = static_cast<double>(base % 26);
          d = doc("f", stringOf(v));
          break;
      }
      const u128 key = docKey(kStore, rng() % 100000);
      // A second add under the same key would leave two entries for one document, one per value,
      // while the model assumes one value for each key.
      if (std::any_of(model.begin(), model.end(), [&](auto& p) { return p.first == key; })) {
        continue;
      }
      ASSERT_TRUE(index->add(key, d, n).has_value());
      model.emplace_back(key, v);
    }
    // The order the index must answer in. The filter below keeps it, so comparing vectors checks
    // the order of the results as well as their content.
    std::sort(model.begin(), model.end(), [](auto& a, auto& b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    for (int q = 0; q < 200; ++q) {
      // One bound in five is missing. The others run from -12.5 to 17 in steps of a half, so they
      // include fractions and, for U32, negative numbers that no entry can hold. The two bounds
      // are drawn independently, so the lower may exceed the upper, and then both sides must come
      // out empty.
      auto bound = [&]() -> std::optional<std::pair<double, FieldValue>> {
        if (rng() % 5 == 0) return std::nullopt;
        const double v = static_cast<double>(static_cast<int64_t>(rng() % 60) - 25) / 2;
        if (fam.type == FieldType::String) {
          // Letters need a whole number that is not negative: -12.5 becomes -13 and then 13, the
          // letter 'n'.
          const double letter = std::abs(std::floor(v));
          return std::make_pair(letter, FieldValue(stringOf(letter)));
        }
        // About half of the whole bounds are sent as an int64 and the others as a double. Both
        // must select the same documents, so the model needs only the number.
        if (v == std::floor(v) && rng() % 2) return std::make_pair(v, FieldValue(int64_t(v)));
        return std::make_pair(v, FieldValue(v));
      };
      const auto lo = bound();
      const auto hi = bound();
      const bool lo_in = rng() % 2, hi_in = rng() % 2;
      std::vector<u128> want;
      for (const auto& [key, v] : model) {
        if (lo && (lo_in ? v < lo->first : v <= lo->first)) continue;
        if (hi && (hi_in ? v > hi->first : v >= hi->first)) continue;
        want.push_back(key);
      }
      auto got = index->findRange(lo ? std::optional(lo->second) : std::nullopt,
                                  hi ? std::optional(hi->second) : std::nullopt, lo_in, hi_in);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(*got, want) << fam.ns << " query " << q << " lo " << (lo ? lo->first : -999)
                            << (lo_in ? " in" : " ex") << " hi " << (hi ? hi->first : 999)
                            << (hi_in ? " in" : " ex");
    }
  }
}

TEST_F(SecondaryIndexTest, AddRemoveAndReplace) {
  auto index = open(FieldType::I64, "a.f");
  const u128 k = docKey(kStore, 1);
  ASSERT_TRUE(index->add(k, doc("a.f", int64_t{5}), 1).has_value());
  // Adding the same version again (a replay) is harmless.
  ASSERT_TRUE(index->add(k, doc("a.f", int64_t{5}), 2).has_value());
  EXPECT_EQ(*index->find(FieldValue(int64_t{5})), std::vector<u128>{k});

  // The old version is passed along because an entry's key begins with the field's value: the
  // index needs the old value to find the entry it has to take out.
  ASSERT_TRUE(index->replace(k, doc("a.f", int64_t{5}), doc("a.f", int64_t{6}), 3).has_value());
  EXPECT_TRUE(index->find(FieldValue(int64_t{5}))->empty());
  EXPECT_EQ(*index->find(FieldValue(int64_t{6})), std::vector<u128>{k});
  // A new version without the field leaves no entry; a version that gains
  // the field gets one.
  ASSERT_TRUE(index->replace(k, doc("a.f", int64_t{6}), doc("b", int64_t{6}), 4).has_value());
  EXPECT_TRUE(index->findRange(std::nullopt, std::nullopt, true, true)->empty());
  ASSERT_TRUE(index->replace(k, doc("b", int64_t{6}), doc("a.f", int64_t{8}), 5).has_value());
  EXPECT_EQ(*index->find(FieldValue(int64_t{8})), std::vector<u128>{k});
  EXPECT_EQ(index->index().tree().lsn(), 5u);

  ASSERT_TRUE(index->remove(k, doc("a.f", int64_t{8})).has_value());
  // The field is readable here but its entry is gone, which is reported, unlike the removal of a
  // document whose field never fitted the index.
  EXPECT_EQ(index->remove(k, doc("a.f", int64_t{8})).error(), Error::KeyNotFound);
  EXPECT_TRUE(index->findRange(std::nullopt, std::nullopt, true, true)->empty());
}

// A document whose field does not fit the index's type is left out with a
// warning wherever it is met; nothing fails.
TEST_F(SecondaryIndexTest, UnfitValuesAreAbsentWithAWarning) {
  auto index = open(FieldType::U32);
  const u128 k = docKey(kStore, 3);
  secidx_test::LogCapture log;
  const std::string negative = doc("f", int32_t{-1});
  // The header claims 0x0C, or 12 bytes, but only 8 are given, and the int32 field "f" has one
  // byte of its four. The literal is split before the "f" because the hex escape would otherwise
  // take that letter as another digit.
  const std::string damaged(
      "\x0c\x00\x00\x00\x10"
      "f\x00\x01",
      8);
  EXPECT_TRUE(index->add(k, negative, 1).has_value());
  EXPECT_TRUE(index->add(k, doc("f", int64_t{1} << 33), 1).has_value());
  EXPECT_TRUE(index->add(k, damaged, 1).has_value());
  // No entry was ever made for this document, so there is nothing to remove and the call succeeds.
  // If it failed instead, a document with an unfit field could not be deleted.
  EXPECT_TRUE(index->remove(k, negative).has_value());
  EXPECT_TRUE(index->replace(k, negative, doc("f", int32_t{4}), 2).has_value());
  EXPECT_EQ(*index->find(FieldValue(uint32_t{4})), std::vector<u128>{k});
  // The new value does not fit, but the old entry must still go, or lookups for 4 would keep
  // returning a document that no longer holds it.
  EXPECT_TRUE(index->replace(k, doc("f", int32_t{4}), negative, 3).has_value());
  EXPECT_TRUE(index->findRange(std::nullopt, std::nullopt, true, true)->empty());

  const std::string text = log.text();
  EXPECT_NE(text.find("[ WARN][db] index 's.i': key " + storage::key_util::toDecimal(k) +
                      " not indexed, field 'f' cannot be read as U32: error.TypeMismatch"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("error.MalformedDocument"), std::string::npos) << text;
}

TEST_F(SecondaryIndexTest, FillTakesTheStoresLiveDocuments) {
  secidx_test::MiniStore store(dir_.path() + "/db");
  // Each key stands for one case a fill has to tell apart. Two of them pass docKey a third
  // argument: 1 for `b` and 9 for `no_log`, while the lookup given to the fill knows only logs 0
  // and 1.
  const u128 a = docKey(kStore, 1), b = docKey(kStore, 2, 1), c = docKey(kStore, 3);
  const u128 other = docKey(kStore + 1, 4), gone = docKey(kStore, 5);
  const u128 no_log = docKey(kStore, 6, 9), unfit = docKey(kStore, 7);
  store.put(a, doc("f", int64_t{30}), 1);
  store.put(b, doc("f", int64_t{10}), 2);
  store.put(c, doc("g", int64_t{20}), 3);
  store.put(other, doc("f", int64_t{20}), 4);
  store.put(gone, doc("f", int64_t{20}), 5);
  store.put(unfit, doc("f", std::string("x")), 6);
  store.flush();
  store.erase(gone);
  // Puts a key into the primary index without writing a document, so the fill meets an entry whose
  // log cannot be found.
  ASSERT_TRUE(store.primary().insert(no_log, 63).has_value());

  auto index = open(FieldType::I64);
  std::map<uint16_t, storage::vlog::ValueLog*> logs = {{0, &store.vlog(0)}, {1, &store.vlog(1)}};
  auto added = index->fill(store.primary(), [&](uint16_t id) {
    auto it = logs.find(id);
    return it == logs.end() ? nullptr : it->second;
  });
  ASSERT_TRUE(added.has_value()) << utils::errorName(added.error());
  // Only `a` and `b` count. `c` has no field "f", `other` belongs to another store, `gone` was
  // erased, `no_log` has no log and `unfit` holds a string. None of these makes the fill fail.
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(*index->findRange(std::nullopt, std::nullopt, true, true), (std::vector<u128>{b, a}));
}

// A file that was missing, or whose change was not yet flushed, is
// reported at the next open; a rebuild starts from an empty file.
TEST_F(SecondaryIndexTest, UnflushedChangeIsReportedAtTheNextOpen) {
  const u128 k = docKey(kStore, 1);
  {
    auto index = open(FieldType::I64);
    EXPECT_TRUE(index->needsRebuild());  // created empty
    ASSERT_TRUE(index->add(k, doc("f", int64_t{1}), 1).has_value());
    ASSERT_TRUE(index->flush(1).has_value());
  }
  {
    auto index = open(FieldType::I64);
    EXPECT_FALSE(index->needsRebuild());
    // The index goes out of scope without a flush, so the file may lack this entry. The next open
    // must say so, since lookups would otherwise silently miss document 2.
    ASSERT_TRUE(index->add(docKey(kStore, 2), doc("f", int64_t{2}), 2).has_value());
  }
  auto index = open(FieldType::I64);
  EXPECT_TRUE(index->needsRebuild());
  // The file is let go before it is opened again to be emptied.
  index.reset();
  auto rebuilt =
      SecondaryIndex::openEmpty({"s.i", kStore, "f", FieldType::I64}, dir_.path(), 64, metrics_);
  ASSERT_TRUE(rebuilt.has_value());
  // The caller asked for an empty index and is about to fill it, so this one does not report
  // itself. Should the rebuild be cut short before a flush, the next open reports it again, as the
  // last check shows.
  EXPECT_FALSE((*rebuilt)->needsRebuild());
  EXPECT_TRUE((*rebuilt)->findRange(std::nullopt, std::nullopt, true, true)->empty());
  rebuilt->reset();
  // Not flushed since it was emptied: still to be rebuilt.
  EXPECT_TRUE(open(FieldType::I64)->needsRebuild());
}

TEST_F(SecondaryIndexTest, SetRoutesDocumentsToTheirStoresIndexes) {
  SecondaryIndexSet set;
  auto open_in = [&](std::string ns, uint16_t store, std::string field) {
    auto index = SecondaryIndex::open({std::move(ns), store, std::move(field), FieldType::I64},
                                      dir_.path(), 64, metrics_);
    ASSERT_TRUE(index.has_value());
    // The set takes over the index; from here on the test reaches it through find.
    set.add(std::move(*index));
  };
  open_in("s.x", kStore, "x");
  open_in("s.y", kStore, "y");
  open_in("t.x", kStore + 1, "x");
  EXPECT_EQ(set.size(), 3u);

  // One document with both fields, so a single call has to make an entry in each index of its
  // store. The index "t.x" reads field "x" too but belongs to another store and must stay empty.
  bson::BsonDocument d;
  ASSERT_TRUE(d.putInt64("x", 1).has_value());
  ASSERT_TRUE(d.putInt64("y", 2).has_value());
  const std::string both = d.release();
  const u128 k = docKey(kStore, 1);
  ASSERT_TRUE(set.addDocument(k, both, 7).has_value());
  EXPECT_EQ(*set.find("s.x")->find(FieldValue(int64_t{1})), std::vector<u128>{k});
  EXPECT_EQ(*set.find("s.y")->find(FieldValue(int64_t{2})), std::vector<u128>{k});
  EXPECT_TRUE(set.find("t.x")->find(FieldValue(int64_t{1}))->empty());

  // One index already lacks the entry: the other one is still cleaned.
  ASSERT_TRUE(set.find("s.x")->remove(k, both).has_value());
  // The missing entry in "s.x" must not end the loop early, or "s.y" would keep an entry for a
  // removed document.
  ASSERT_TRUE(set.removeDocument(k, both).has_value());
  EXPECT_TRUE(set.find("s.y")->find(FieldValue(int64_t{2}))->empty());

  // The old version's entry is already gone from "s.x" at this point. The replacement must still
  // succeed and enter the new value 5.
  ASSERT_TRUE(set.replaceDocument(k, doc("x", int64_t{1}), doc("x", int64_t{5}), 8).has_value());
  EXPECT_EQ(*set.find("s.x")->find(FieldValue(int64_t{5})), std::vector<u128>{k});

  EXPECT_EQ(set.filePaths(), (std::vector<std::string>{dir_.file("s.x.idx"), dir_.file("s.y.idx"),
                                                       dir_.file("t.x.idx")}));
  ASSERT_TRUE(set.flushAll(8).has_value());
  // Tells whether an index of that name was in the set, so the second call returns false. Later
  // documents go only to the indexes that remain.
  EXPECT_TRUE(set.remove("s.x"));
  EXPECT_FALSE(set.remove("s.x"));
  EXPECT_EQ(set.find("s.x"), nullptr);
  ASSERT_TRUE(set.addDocument(k, both, 9).has_value());
  EXPECT_EQ(*set.find("s.y")->find(FieldValue(int64_t{2})), std::vector<u128>{k});
}

}  // namespace
