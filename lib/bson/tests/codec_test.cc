/*
 * Tests the record codec in both directions: records are encoded to BSON bytes, inspected through
 * BsonDocument, and decoded back for comparison. Round trips alone would miss an error made the
 * same way on both sides, so some tests also pin literal bytes, field order and stored types. The
 * decoding tests build documents by hand, which lets them hold missing, repeated, unknown or
 * wrongly typed fields that encoding a record would not produce. Each test creates its own data,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/bson/bson.h"
#include "lib/bson/document.h"
#include "lib/bson/tests/bytes_util.h"
#include "lib/proto/operation.h"

namespace bson {
namespace {

using proto::operation::Backup;
using proto::operation::FieldType;
using proto::operation::Index;
using proto::operation::IndexStatus;
using proto::operation::Store;
using proto::operation::StoreStatus;
using proto::operation::User;
using bson_test::bytes;
using utils::Error;

// A record whose only field is a vector of records, so it exercises the
// array-of-embedded-documents path.
struct StoreList {
  std::vector<Store> stores;
  static constexpr auto bsonFields() {
    return std::make_tuple(field("stores", &StoreList::stores));
  }
};

// A record with one field of each integer width the codec narrows into.
struct Widths {
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  static constexpr auto bsonFields() {
    return std::make_tuple(field("u16", &Widths::u16), field("i32", &Widths::i32),
                           field("u64", &Widths::u64));
  }
};

// The expected sizes follow from the field names and kinds, so renaming, adding or retyping a
// field changes them. StoreList is the simplest: 5 for the frame, 2 for type byte and terminator,
// 6 for "stores" and 64 for the vector give 77.
TEST(RecordCodecTest, FirstCapacityIsTheRecordEstimate) {
  EXPECT_EQ(record::recordEstimate<Store>(), 392u);
  EXPECT_EQ(record::recordEstimate<Index>(), 752u);
  EXPECT_EQ(record::recordEstimate<User>(), 324u);
  EXPECT_EQ(record::recordEstimate<Backup>(), 469u);
  EXPECT_EQ(record::recordEstimate<StoreList>(), 77u);
  Encoder e;
  ASSERT_TRUE(e.encode(Store{.ns = "s"}));
  EXPECT_EQ(e.capacity(), 392u);
  // Growth doubles the kept buffer until the document fits.
  ASSERT_TRUE(e.encode(Store{.ns = std::string(1000, 'n')}));
  // The 1000-byte string alone exceeds 784, so 392 must double twice, to 1568.
  EXPECT_EQ(e.capacity(), 392u * 4);
}

TEST(RecordCodecTest, StoreLayoutAndRoundTrip) {
  Store s{.id = 3,
          .store_id = 7,
          .ns = "users",
          .description = std::nullopt,
          .created_at = -2,
          .status = StoreStatus::deleting};
  auto enc = encode(s);
  ASSERT_TRUE(enc);
  auto doc = BsonDocument::init(*enc);
  ASSERT_TRUE(doc);
  // All six names are present in declared order, including the unset description, which is stored
  // as null rather than left out.
  EXPECT_EQ(*doc->getFieldNames(),
            (std::vector<std::string_view>{"id", "store_id", "ns", "description", "created_at",
                                           "status"}));
  EXPECT_EQ(doc->getField("id")->value(), Value(int32_t{3}));
  EXPECT_EQ(doc->getField("description")->value(), Value(types::Null{}));
  EXPECT_EQ(doc->getField("created_at")->value(), Value(int64_t{-2}));
  EXPECT_EQ(*doc->getString("status"), "deleting");
  EXPECT_EQ(*decode<Store>(*enc), s);

  Index ix{.id = 1,
           .store_id = 2,
           .ns = "users.by_email",
           .field = "a.b",
           .field_type = FieldType::F64,
           .unique = false,
           .description = "d",
           .created_at = 9,
           .index_path = "/x.idx",
           .status = IndexStatus::building};
  EXPECT_EQ(*decode<Index>(*encode(ix)), ix);
  EXPECT_EQ(*BsonDocument::init(*encode(ix))->getString("status"), "building");
  User u{.id = 4, .username = "ana", .password_hash = "h:s", .role = 2, .created_at = 5};
  EXPECT_EQ(*decode<User>(*encode(u)), u);
  // The size is 2^63 + 1, which as an int64 reads -9223372036854775807; decoding must turn it back
  // into the same unsigned value.
  Backup b{.id = 0,
           .name = "b",
           .backup_path = "/p",
           .size_bytes = 0x8000000000000001ull,
           .created_at = 1,
           .description = std::nullopt};
  auto benc = encode(b);
  // An unsigned size above the int64 range is written as its bit pattern.
  EXPECT_EQ(*BsonDocument::init(*benc)->getInt64("size_bytes"),
            static_cast<int64_t>(0x8000000000000001ull));
  EXPECT_EQ(*decode<Backup>(*benc), b);
}

TEST(RecordCodecTest, ListWrapperBytes) {
  // An empty vector still writes its field. The length 0x12 is 18: 4 length bytes, 1 type byte, 7
  // for "stores" with its terminator, 5 for the empty array and 1 closing zero.
  auto empty = encode(StoreList{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            bytes({0x12, 0, 0, 0, 0x04, 's', 't', 'o', 'r', 'e', 's', 0, 5, 0, 0, 0, 0, 0}));
  auto two = encode(StoreList{{Store{.ns = "a"}, Store{.ns = "b"}}});
  ASSERT_TRUE(two);
  auto arr = BsonDocument::init(*two)->getField("stores")->value();
  const BsonArray* a = arr.getIf<BsonArray>();
  ASSERT_NE(a, nullptr);
  // A BSON array is laid out as a document whose names are the decimal positions, so its bytes can
  // be read as one.
  auto elems = BsonDocument::init(a->data())->getFieldNames();
  EXPECT_EQ(*elems, (std::vector<std::string_view>{"0", "1"}));
  auto second = a->get(1)->value();
  EXPECT_EQ(*decode<Store>(second.getIf<BsonDocument>()->data()), Store{.ns = "b"});
}

TEST(RecordCodecTest, DecoderDefaultsAndConversions) {
  // Missing fields keep the record's defaults.
  auto ix = decode<Index>(BsonDocument::empty().data());
  ASSERT_TRUE(ix);
  EXPECT_TRUE(ix->unique);
  EXPECT_EQ(ix->description, std::nullopt);
  EXPECT_EQ(ix->ns, "");
  EXPECT_EQ(ix->created_at, 0);

  BsonDocument d;
  // A double going into an integer field loses its fraction, so 7.9 becomes 7.
  ASSERT_TRUE(d.putDouble("u16", 7.9));
  // Adding 2^33 sets only a bit above the low 32, so narrowing to int32 leaves 70000.
  ASSERT_TRUE(d.putInt64("i32", 70000 + (int64_t{1} << 33)));
  // Zero extension would give 4294967295 here instead of the maximum 64-bit value.
  ASSERT_TRUE(d.putInt32("u64", -1));
  auto w = decode<Widths>(d.data());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->u16, 7);
  EXPECT_EQ(w->i32, 70000);
  EXPECT_EQ(w->u64, UINT64_MAX) << "int32 is sign-extended into a 64-bit field";

  BsonDocument narrow;
  ASSERT_TRUE(narrow.putInt64("u16", 70000));
  // Integers wrap to the field's width without an error: 70000 - 65536 = 4464.
  EXPECT_EQ(decode<Widths>(narrow.data())->u16, 4464);

  BsonDocument twice;  // the last value of a repeated name wins
  ASSERT_TRUE(twice.putInt32("i32", 1));
  ASSERT_TRUE(twice.putInt32("i32", 2));
  EXPECT_EQ(decode<Widths>(twice.data())->i32, 2);

  // Unlike an integer that is too wide, a double beyond the 64-bit range is refused rather than
  // wrapped.
  BsonDocument huge;
  ASSERT_TRUE(huge.putDouble("u64", 1e300));
  EXPECT_EQ(decode<Widths>(huge.data()).error(), Error::Overflow);
}

TEST(RecordCodecTest, DecoderRefusals) {
  struct Case {
    const char* what;
    std::function<void(BsonDocument&)> build;
    Error want;
  };
  const Case cases[] = {
      {"enum as int32", [](BsonDocument& d) { (void)d.putInt32("field_type", 3); },
       Error::TypeMismatch},
      {"enum name lower case", [](BsonDocument& d) { (void)d.putString("field_type", "u64"); },
       Error::TypeMismatch},
      {"bool as int32", [](BsonDocument& d) { (void)d.putInt32("unique", 1); },
       Error::TypeMismatch},
      {"string as int64", [](BsonDocument& d) { (void)d.putInt64("ns", 1); }, Error::TypeMismatch},
      {"int as string", [](BsonDocument& d) { (void)d.putString("id", "1"); }, Error::TypeMismatch},
      {"string not utf-8", [](BsonDocument& d) { (void)d.putString("ns", "\xC3\x28"); },
       Error::InvalidUtf8},
  };
  // Each document holds just the one offending field. The put results can be ignored because a
  // failed put would leave the document empty, and an empty document decodes successfully, which
  // the ASSERT_FALSE would catch.
  for (const Case& c : cases) {
    BsonDocument d;
    c.build(d);
    auto r = decode<Index>(d.data());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }

  // Unknown fields of supported types, here a regex and a nested document, are skipped without
  // disturbing the known one. Enumeration names match by exact case: "U64" is accepted where "u64"
  // above is not.
  BsonDocument good;
  ASSERT_TRUE(good.putString("field_type", "U64"));
  ASSERT_TRUE(good.put("extra", Value(types::Regex{"x", "i"})));
  ASSERT_TRUE(good.putDocument("extra2", good));
  EXPECT_EQ(decode<Index>(good.data())->field_type, FieldType::U64);

  // {j: javascript ""} as an unknown field: a type nobody can skip safely.
  EXPECT_EQ(decode<Index>(bytes({0x0E, 0, 0, 0, 0x0D, 'j', 0, 1, 0, 0, 0, 0, 0, 0})).error(),
            Error::InvalidType);
  // {id: 1} whose terminator byte is not zero.
  EXPECT_EQ(decode<Index>(bytes({0x0D, 0, 0, 0, 0x10, 'i', 'd', 0, 1, 0, 0, 0, 7})).error(),
            Error::MalformedDocument);
  // {ns: "a"} whose string terminator is not zero.
  EXPECT_EQ(
      decode<Index>(bytes({0x0F, 0, 0, 0, 0x02, 'n', 's', 0, 2, 0, 0, 0, 'a', 'b', 0})).error(),
      Error::MalformedDocument);
  // Four bytes are too few for the smallest document, which takes five. The next input has five
  // bytes but declares a length of 4, so it fails on the declared length instead.
  EXPECT_EQ(decode<Index>(bytes({5, 0, 0, 0})).error(), Error::UnexpectedEof);
  EXPECT_EQ(decode<Index>(bytes({4, 0, 0, 0, 0})).error(), Error::MalformedDocument);
}

TEST(RecordCodecTest, EncoderRefusals) {
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is not a valid continuation byte.
  auto bad = encode(Store{.ns = "\xC3\x28"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error::InvalidUtf8);
  Encoder e;
  // The explicit length 3 keeps the zero byte inside the name. Names are zero-terminated in BSON,
  // so writing it would end the name after "a" and shift everything behind it.
  EXPECT_EQ(e.encodeInt32(std::string_view("a\0b", 3), 1).error(), Error::InvalidFieldName);
}

}  // namespace
}  // namespace bson
