/*
 * Exercises the BSON builder, its readers and the whole-document check, partly against
 * hand-written bytes and partly against documents built with the put calls. The readers are lazy:
 * init looks at the header alone, and damage further in shows only when a lookup or walk reaches
 * it. findFault goes through the whole document, embedded ones included, and also refuses repeated
 * names, which the builder itself lets through. Lookups answer in two layers: an error for damage
 * or a wrong kind, and a successful empty optional for a name that is not there. The tests share
 * no state apart from the helper that builds the sample document.
 */
#include "lib/bson/document.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/bson/tests/bytes_util.h"

namespace bson {
namespace {

using bson_test::bytes;
using utils::Error;

// A document holding one element of every kind the builder writes.
BsonDocument everyKind(const BsonDocument& sub, const BsonArray& arr) {
  // The order of the puts is part of the contract: EveryKindRoundTrips compares each element's
  // position with the numeric value of its ValueKind, so moving, adding or dropping a line here
  // breaks that test.
  BsonDocument d;
  EXPECT_TRUE(d.putDouble("d", 1.5));
  EXPECT_TRUE(d.putString("s", "hi"));
  EXPECT_TRUE(d.putDocument("doc", sub));
  EXPECT_TRUE(d.putArray("arr", arr));
  EXPECT_TRUE(d.put("bin", Value(types::Binary{"\x01\x02", types::BinarySubtype::uuid})));
  types::ObjectId oid;
  // Each byte differs from the others, so a shifted or reversed copy would show; the last one,
  // bytes[11], is 12 and is read back by that value.
  for (int i = 0; i < 12; ++i) oid.bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_TRUE(d.put("oid", Value(oid)));
  EXPECT_TRUE(d.putBool("b", true));
  EXPECT_TRUE(d.put("dt", Value(types::DateTime{-5})));
  EXPECT_TRUE(d.putNull("n"));
  EXPECT_TRUE(d.put("re", Value(types::Regex{"^a", "i"})));
  EXPECT_TRUE(d.putInt32("i32", -7));
  EXPECT_TRUE(d.put("ts", Value(types::Timestamp{3, 4})));
  // Bit 40 lies outside the low 32 bits, so a value cut to 32 bits on the way would come back as
  // 0.
  EXPECT_TRUE(d.putInt64("i64", int64_t{1} << 40));
  types::Decimal128 dec;
  dec.bytes[15] = 0x30;
  EXPECT_TRUE(d.put("dec", Value(dec)));
  return d;
}

TEST(BsonDocumentTest, ExactBytes) {
  BsonDocument empty = BsonDocument::empty();
  // The smallest document is a 4-byte little-endian length that counts itself, then the closing 0
  // byte.
  EXPECT_EQ(empty.data(), bytes({5, 0, 0, 0, 0}));
  auto names = empty.getFieldNames();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  // The dereference needs a successful result: a name that is not there is no error but an empty
  // optional.
  EXPECT_EQ(*empty.getField("a"), std::nullopt);

  BsonDocument d;
  ASSERT_TRUE(d.putInt32("a", 1));
  // The length 0x0C is 12: 4 for the length, 1 for the type, 2 for the name and its 0, 4 for the
  // int32 and 1 for the closing 0.
  EXPECT_EQ(d.data(), bytes({0x0C, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(d.owned());

  // One element of each remaining width, checked against hand-written bytes.
  BsonDocument s;
  ASSERT_TRUE(s.putString("s", "ab"));
  ASSERT_TRUE(s.putBool("t", true));
  ASSERT_TRUE(s.putNull("n"));
  // The string's own length is 3 because it counts the 0 after "ab". The total 0x16 is 22: 4 for
  // the header, 10 for the string element, 4 for the bool, 3 for the null, which has no value
  // bytes, and 1 for the closing 0.
  EXPECT_EQ(s.data(), bytes({0x16, 0,   0, 0,    0x02, 's', 0, 3,    0,   0, 0,
                             'a',  'b', 0, 0x08, 't',  0,   1, 0x0A, 'n', 0, 0}));
}

TEST(BsonDocumentTest, EveryKindRoundTrips) {
  BsonDocument sub;
  ASSERT_TRUE(sub.putInt32("x", 9));
  BsonDocument arr_doc;
  ASSERT_TRUE(arr_doc.putString("0", "p"));
  ASSERT_TRUE(arr_doc.putInt32("1", 2));
  BsonArray arr = *BsonArray::init(arr_doc.data());
  BsonDocument d = everyKind(sub, arr);

  // Reread through a fresh borrowed view to prove nothing depends on the builder.
  std::string copy(d.data());
  // The view borrows from copy, so copy has to outlive r and the values read through it.
  auto r = BsonDocument::init(copy);
  ASSERT_TRUE(r);
  // The first value() unwraps the lookup result and the second the optional inside it, so this
  // suits only names known to be present.
  auto get = [&](std::string_view n) { return r->getField(n).value().value(); };
  EXPECT_EQ(get("d"), Value(1.5));
  EXPECT_EQ(get("s"), Value(std::string_view("hi")));
  EXPECT_EQ(get("doc"), Value(sub));
  // Only the kind is compared here; the array's elements are checked one by one further down.
  EXPECT_EQ(get("arr").kind(), ValueKind::array);
  EXPECT_EQ(get("bin"), Value(types::Binary{"\x01\x02", types::BinarySubtype::uuid}));
  EXPECT_EQ(get("oid").getIf<types::ObjectId>()->bytes[11], 12);
  EXPECT_EQ(get("b"), Value(true));
  EXPECT_EQ(get("dt"), Value(types::DateTime{-5}));
  EXPECT_EQ(get("n"), Value(types::Null{}));
  EXPECT_EQ(get("re"), Value(types::Regex{"^a", "i"}));
  EXPECT_EQ(get("i32"), Value(int32_t{-7}));
  EXPECT_EQ(get("ts"), Value(types::Timestamp{3, 4}));
  EXPECT_EQ(get("i64"), Value(int64_t{1} << 40));
  EXPECT_EQ(get("dec").getIf<types::Decimal128>()->bytes[15], 0x30);

  // The value is kept in a variable because getIf hands back a pointer into it, which would dangle
  // after the statement if taken from a temporary.
  Value arr_value = get("arr");
  const BsonArray* a = arr_value.getIf<BsonArray>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a->len(), 2u);
  EXPECT_EQ(a->get(1)->value(), Value(int32_t{2}));
  // One position past the last is a successful empty answer, not an error.
  EXPECT_EQ(*a->get(2), std::nullopt);

  // The element walk yields every kind in stored order with its type byte.
  ElementReader it = r->elements();
  std::vector<ValueKind> kinds;
  // next() has three outcomes: an error, which ends the test, an empty optional at the end of the
  // document, and an element.
  while (true) {
    auto e = it.next();
    ASSERT_TRUE(e);
    if (!*e) break;
    EXPECT_EQ((*e)->type, document::typeTagOf((*e)->value.kind()));
    kinds.push_back((*e)->value.kind());
  }
  ASSERT_EQ(kinds.size(), 14u);
  // Holds only while everyKind writes the kinds in enumerator order starting at 0; a new ValueKind
  // needs a matching put there and a new count above.
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(static_cast<size_t>(kinds[i]), i);
}

TEST(BsonDocumentTest, DuplicateNamesAndBorrowedPut) {
  BsonDocument base;
  ASSERT_TRUE(base.putInt32("a", 1));
  std::string stored(base.data());
  BsonDocument d = *BsonDocument::init(stored);
  EXPECT_FALSE(d.owned());
  // The document only borrows stored at this point, so the put has to move to a buffer of its own
  // before it appends, which turns owned() true.
  ASSERT_TRUE(d.putInt32("a", 2));
  EXPECT_TRUE(d.owned());
  EXPECT_EQ(stored, base.data()) << "a put must not write into borrowed bytes";
  // Lookup stops at the first match, so the older 1 is returned although a 2 was appended;
  // getFieldNames lists both.
  EXPECT_EQ(*d.getInt32("a"), 1);
  EXPECT_EQ(*d.getFieldNames(), (std::vector<std::string_view>{"a", "a"}));
}

TEST(BsonDocumentTest, NestedPaths) {
  BsonDocument c, b, a, arr, top;
  ASSERT_TRUE(c.putInt32("c", 42));
  ASSERT_TRUE(b.putDocument("b", c));
  ASSERT_TRUE(arr.putString("0", "x"));
  ASSERT_TRUE(top.putDocument("a", b));
  ASSERT_TRUE(top.putString("s", "str"));
  ASSERT_TRUE(top.putArray("tags", *BsonArray::init(arr.data())));
  EXPECT_EQ(top.getNestedField("a.b.c")->value(), Value(int32_t{42}));
  EXPECT_EQ(top.getNestedField("s")->value(), Value(std::string_view("str")));
  // Each path fails in its own way: through a string, into an array by position, a missing middle
  // name, a missing first name, and one step beyond an int32. All of them count as absent, not as
  // errors.
  for (const char* missing : {"s.x", "tags.0", "a.x.c", "zz.b", "a.b.c.d"}) {
    auto v = top.getNestedField(missing);
    ASSERT_TRUE(v) << missing;
    EXPECT_EQ(*v, std::nullopt) << missing;
  }
}

TEST(BsonDocumentTest, TypedGetters) {
  BsonDocument d;
  ASSERT_TRUE(d.putInt32("i32", -1));
  ASSERT_TRUE(d.putInt64("i64", (int64_t{5} << 32) | 7));
  ASSERT_TRUE(d.putString("s", "v"));
  // Widening keeps the sign: an int32 of -1 reads as -1, not as 4294967295.
  EXPECT_EQ(*d.getInt64("i32"), -1);
  // Reading an int64 as int32 keeps the low 32 bits without an error: 5 * 2^32 + 7 gives 7.
  EXPECT_EQ(*d.getInt32("i64"), 7);
  EXPECT_EQ(*d.getString("s"), "v");
  // An absent name gives an empty optional, while a present one of an unrelated kind gives
  // TypeMismatch, so callers can tell the two apart.
  EXPECT_EQ(*d.getBool("none"), std::nullopt);
  EXPECT_EQ(d.getString("i32").error(), Error::TypeMismatch);
  EXPECT_EQ(d.getBool("s").error(), Error::TypeMismatch);
  EXPECT_EQ(d.getDocument("s").error(), Error::TypeMismatch);
  EXPECT_EQ(d.getInt32("s").error(), Error::TypeMismatch);
}

TEST(BsonDocumentTest, BuilderRefusesNamesThatWouldCorrupt) {
  BsonDocument d;
  ASSERT_TRUE(d.putInt32("ok", 1));
  std::string before(d.data());
  // The explicit length 3 carries the 0 byte into the view. Names are stored up to their first 0,
  // so this one would read back as "a", with "b" taken for the start of the value.
  EXPECT_EQ(d.putInt32(std::string_view("a\0b", 3), 1).error(), Error::InvalidFieldName);
  // A regex pattern is also stored up to a 0 byte, so it falls under the same rule and gives the
  // same error.
  EXPECT_EQ(d.put("r", Value(types::Regex{std::string_view("a\0", 2), ""})).error(),
            Error::InvalidFieldName);
  // A refused put must leave the bytes as they were, with no half-written element.
  EXPECT_EQ(d.data(), before);
}

TEST(BsonArrayTest, GoesByPositionNotName) {
  // {"5": 10, "7": 20}
  std::string raw = bytes({0x13, 0, 0, 0, 0x10, '5', 0, 10, 0, 0, 0, 0x10, '7', 0, 20, 0, 0, 0, 0});
  auto a = BsonArray::init(raw);
  ASSERT_TRUE(a);
  // Position 0 finds the element named "5"; the stored names play no part.
  EXPECT_EQ(a->get(0)->value(), Value(int32_t{10}));
  EXPECT_EQ(*a->len(), 2u);
}

// Hand-made damaged documents: each must give exactly its named error.
TEST(BsonDocumentTest, DamagedBytesGiveNamedErrors) {
  struct Case {
    const char* what;
    std::string raw;
    const char* field;
    Error want;
  };
  // The closing 0 of the document does not count as the end of anything inside it. In "name
  // without end" the 0 after 'b' is that closing byte, so the name never ends and the result is
  // UnexpectedEof; the unterminated regex fails in the same way.
  const Case cases[] = {
      {"zero string length", bytes({0x0D, 0, 0, 0, 2, 's', 0, 0, 0, 0, 0, 0, 0}), "s",
       Error::MalformedDocument},
      {"string past end", bytes({0x0D, 0, 0, 0, 2, 's', 0, 9, 0, 0, 0, 'x', 0}), "s",
       Error::UnexpectedEof},
      {"negative binary", bytes({0x0E, 0, 0, 0, 5, 'b', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}), "b",
       Error::MalformedDocument},
      {"embedded length 3", bytes({0x0C, 0, 0, 0, 3, 'd', 0, 3, 0, 0, 0, 0}), "d",
       Error::UnexpectedEof},
      {"embedded past parent", bytes({0x0E, 0, 0, 0, 3, 'd', 0, 0x40, 0, 0, 0, 0, 0, 0}), "d",
       Error::UnexpectedEof},
      {"array length negative", bytes({0x0C, 0, 0, 0, 4, 'd', 0, 0xF0, 0xFF, 0xFF, 0xFF, 0}), "d",
       Error::MalformedDocument},
      {"int64 cut short", bytes({0x0B, 0, 0, 0, 0x12, 'i', 0, 1, 2, 3, 0}), "i",
       Error::UnexpectedEof},
      {"name without end", bytes({0x08, 0, 0, 0, 0x10, 'a', 'b', 0}), "ab", Error::UnexpectedEof},
      {"regex unterminated", bytes({0x09, 0, 0, 0, 0x0B, 'r', 0, 'x', 0}), "r",
       Error::UnexpectedEof},
      {"javascript before wanted", bytes({0x0D, 0, 0, 0, 0x0D, 'j', 0, 0, 0x0A, 'w', 0, 0, 0}), "w",
       Error::InvalidType},
      {"min key", bytes({0x08, 0, 0, 0, 0xFF, 'k', 0, 0}), "k", Error::InvalidType},
  };
  for (const Case& c : cases) {
    auto d = BsonDocument::init(c.raw);
    // init succeeds on every case because the declared lengths of the outer documents are right;
    // the damage lies in the elements.
    ASSERT_TRUE(d) << c.what;
    auto v = d->getField(c.field);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error(), c.want) << c.what;
    // Listing the names has to step over each value, so it meets the same damage.
    EXPECT_FALSE(d->getFieldNames()) << c.what;
  }

  // An unsupported element after the wanted one is never reached.
  std::string js_after = bytes({0x0E, 0, 0, 0, 0x08, 'w', 0, 1, 0x0D, 'j', 0, 0, 0, 0});
  EXPECT_EQ(BsonDocument::init(js_after)->getBool("w")->value(), true);

  struct Header {
    std::string raw;
    Error want;
  };
  // Fewer than 5 bytes is UnexpectedEof, whatever they hold. With 5 bytes present, a bad length is
  // MalformedDocument: 4 is below the minimum, 0xFFFFFFFF is -1 as an int32, and 6 is more than
  // the bytes given.
  const Header headers[] = {
      {"", Error::UnexpectedEof},
      {bytes({5, 0, 0, 0}), Error::UnexpectedEof},
      {bytes({4, 0, 0, 0, 0}), Error::MalformedDocument},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0}), Error::MalformedDocument},
      {bytes({6, 0, 0, 0, 0}), Error::MalformedDocument},
  };
  for (const Header& h : headers) {
    EXPECT_EQ(BsonDocument::init(h.raw).error(), h.want);
    EXPECT_EQ(BsonArray::init(h.raw).error(), h.want);
  }
  // Bytes past the declared length are ignored by every reader.
  auto trailing = BsonDocument::init(bytes({5, 0, 0, 0, 0, 0x10, 'x'}));
  ASSERT_TRUE(trailing);
  // Seven bytes were given, but the view is cut to the declared 5.
  EXPECT_EQ(trailing->data().size(), 5u);
}

// The one check every write path runs: well-formed documents of every kind
// pass; each fault is refused with its error and a sentence naming the
// field (by its dotted path) and what is wrong.
TEST(WellFormedTest, RefusesEveryFaultNamingIt) {
  BsonDocument sub;
  ASSERT_TRUE(sub.putString("x", "y"));
  BsonDocument arr_doc;
  ASSERT_TRUE(arr_doc.putInt32("0", 1));
  const BsonDocument whole = everyKind(sub, *BsonArray::init(arr_doc.data()));
  EXPECT_FALSE(document::findFault(whole.data()));
  EXPECT_TRUE(document::checkWellFormed(whole.data()));
  EXPECT_TRUE(document::checkWellFormed(document::kEmptyDocument));

  struct Case {
    const char* what;
    std::string raw;
    Error want;
    const char* names;  // a part of the fault's sentence
  };
  // In "elements end early" the header says 10 bytes, but the null element ends at offset 6 and
  // byte 7 is a 0 where a type byte would stand, so the walk stops short of the declared end.
  // "bytes beyond the length" shows where this check is stricter than init, which accepts trailing
  // bytes.
  const Case cases[] = {
      {"type byte 0x42", bytes({0x0C, 0, 0, 0, 0x42, 'a', 0, 1, 0, 0, 0, 0}),
       Error::InvalidType, "field 'a': element type 0x42 is not a BSON element type"},
      {"symbol", bytes({0x0E, 0, 0, 0, 0x0E, 'x', 0, 2, 0, 0, 0, 's', 0, 0}), Error::InvalidType,
       "field 'x': element type 0x0E (symbol) is an older BSON kind"},
      {"undefined", bytes({0x08, 0, 0, 0, 0x06, 'u', 0, 0}), Error::InvalidType, "(undefined)"},
      {"max key", bytes({0x08, 0, 0, 0, 0x7F, 'k', 0, 0}), Error::InvalidType, "(max key)"},
      {"string past the document", bytes({0x0D, 0, 0, 0, 2, 's', 0, 9, 0, 0, 0, 'x', 0}),
       Error::UnexpectedEof, "field 's': the string runs past the end"},
      {"string without its 0", bytes({0x0E, 0, 0, 0, 2, 's', 0, 2, 0, 0, 0, 'x', 'y', 0}),
       Error::MalformedDocument, "field 's': the string does not end with its 0 byte"},
      {"zero string length", bytes({0x0D, 0, 0, 0, 2, 's', 0, 0, 0, 0, 0, 0, 0}),
       Error::MalformedDocument, "declares a length below 1"},
      {"no final 0", bytes({0x0C, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 7}),
       Error::MalformedDocument, "does not end with its 0 byte"},
      {"embedded longer than its parent",
       bytes({0x11, 0, 0, 0, 3, 'd', 0, 0x20, 0, 0, 0, 0x0A, 'n', 0, 0, 0, 0}),
       Error::UnexpectedEof, "field 'd': the embedded document runs past the end"},
      {"embedded length 3", bytes({0x0C, 0, 0, 0, 3, 'd', 0, 3, 0, 0, 0, 0}),
       Error::UnexpectedEof, "declares a length of 3"},
      {"elements end early", bytes({0x0A, 0, 0, 0, 0x0A, 'a', 0, 0, 0, 0}),
       Error::MalformedDocument, "the elements end at byte 7"},
      {"length beyond the bytes", bytes({0x06, 0, 0, 0, 0}), Error::MalformedDocument,
       "declares a length of 6 but is 5 bytes long"},
      {"bytes beyond the length", bytes({5, 0, 0, 0, 0, 0}), Error::MalformedDocument,
       "declares a length of 5 but is 6 bytes long"},
      {"shorter than a header", bytes({5, 0, 0, 0}), Error::UnexpectedEof, "4 bytes long"},
      {"name without end", bytes({0x08, 0, 0, 0, 0x10, 'a', 'b', 0}), Error::UnexpectedEof,
       "a field name runs past"},
      {"negative binary", bytes({0x0E, 0, 0, 0, 5, 'b', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}),
       Error::MalformedDocument, "the binary declares a negative length"},
  };
  for (const Case& c : cases) {
    auto f = document::findFault(c.raw);
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->error, c.want) << c.what;
    // A substring match, so the wording in the table is pinned: rewording a fault's sentence means
    // changing the cases too.
    EXPECT_NE(f->what.find(c.names), std::string::npos) << c.what << ": " << f->what;
    EXPECT_EQ(document::checkWellFormed(c.raw).error(), c.want) << c.what;
  }

  // Faults inside embedded documents and arrays, at any depth, are found
  // and named by their path; the offset is the outermost document's.
  BsonDocument inner;
  ASSERT_TRUE(inner.putString("s", "ok"));
  std::string bad_inner(inner.data());
  // The bytes of {"s": "ok"} end with the string's 0 and then the document's 0, so size - 2 is
  // index 13 of 15.
  bad_inner[inner.data().size() - 2] = 'X';  // the string's 0 byte
  BsonDocument list;
  ASSERT_TRUE(list.putInt32("0", 1));
  // Neither init nor putDocument looks inside the embedded bytes, which is what lets the damage
  // get this far.
  ASSERT_TRUE(list.putDocument("1", *BsonDocument::init(bad_inner)));
  BsonDocument outer;
  ASSERT_TRUE(outer.putString("first", "kept"));
  ASSERT_TRUE(outer.putArray("items", *BsonArray::init(list.data())));
  auto f = document::findFault(outer.data());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, Error::MalformedDocument);
  EXPECT_NE(f->what.find("field 'items.1.s'"), std::string::npos) << f->what;
  // Three closing 0 bytes follow the changed one, those of inner, list and outer, which puts it at
  // size - 4. This works because the damaged value is the last element at each level.
  EXPECT_EQ(f->offset, outer.data().size() - 4);  // the byte changed above
  EXPECT_EQ(outer.data()[f->offset], 'X');

  // A long name is quoted cut, so a reply naming it stays small.
  BsonDocument long_name;
  // The fault sits inside the document with the long name, so that name is a part of the path and
  // not the faulty field itself.
  ASSERT_TRUE(long_name.putDocument(std::string(1000, 'n'), *BsonDocument::init(bad_inner)));
  f = document::findFault(long_name.data());
  ASSERT_TRUE(f);
  EXPECT_LT(f->what.size(), 200u);
}

// A name may stand once per document, at every depth: a new document that
// repeats one is refused naming the field by its path; an array's element
// names are positions and are not compared; what was stored before the
// rule still passes the check that takes any names.
TEST(WellFormedTest, RepeatedNamesAreRefusedNamingTheField) {
  // Builds documents through put, which accepts a repeated name; without that the faulty cases
  // could not be made this way.
  auto doc = [](std::initializer_list<std::pair<const char*, Value>> fields) {
    BsonDocument d;
    for (const auto& [name, v] : fields) EXPECT_TRUE(d.put(name, v));
    return d;
  };
  auto array = [](const BsonDocument& d) { return Value(*BsonArray::init(d.data())); };
  const BsonDocument repeated = doc({{"a", Value(int32_t{1})}, {"a", Value(int32_t{2})}});
  // Many names, and the same with the fourth one again at the end.
  BsonDocument many;
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(many.putInt32("f" + std::to_string(i), i));
  // The copy must be independent of many: the put below may not reach it, since "forty names"
  // still expects no fault.
  BsonDocument many_repeated = many;
  EXPECT_TRUE(many_repeated.putInt32("f3", 3));
  const BsonDocument distinct = doc({{"a", Value(int32_t{1})}, {"b", Value(int32_t{2})}});
  struct Case {
    const char* what;
    BsonDocument raw;
    const char* path;  // nullptr: no fault
  };
  const Case cases[] = {
      {"top level", doc({{"n", Value(int32_t{1})}, {"a", Value(int32_t{1})},
                         {"a", Value(int32_t{2})}}),
       "field 'a'"},
      {"same name, other kinds", doc({{"a", Value(int32_t{1})}, {"a", Value(std::string_view("x"))}}),
       "field 'a'"},
      {"nested", doc({{"o", Value(repeated)}}), "field 'o.a'"},
      {"in a document in an array", doc({{"list", array(doc({{"0", Value(repeated)}}))}}),
       "field 'list.0.a'"},
      {"the same name at two levels", doc({{"a", Value(doc({{"a", Value(int32_t{1})}}))}}),
       nullptr},
      {"the same name in two documents",
       doc({{"x", Value(distinct)}, {"y", Value(distinct)}}), nullptr},
      {"array positions repeated", doc({{"list", array(repeated)}}), nullptr},
      {"forty names", many, nullptr},
      {"forty names, then one again", many_repeated, "field 'f3'"},
  };
  for (const Case& c : cases) {
    auto f = document::findFault(c.raw.data());
    // Passing with Names::any shows that a repeated name is the only thing wrong with a faulty
    // case.
    EXPECT_FALSE(document::findFault(c.raw.data(), document::Names::any)) << c.what;
    EXPECT_TRUE(document::checkWellFormed(c.raw.data(), document::Names::any)) << c.what;
    if (c.path == nullptr) {
      EXPECT_FALSE(f) << c.what << ": " << (f ? f->what : "");
      continue;
    }
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->error, Error::DuplicateField) << c.what;
    // rfind with position 0 tests for a prefix. The quote and colon after the path make it match
    // whole, so 'o.a' could not pass for a longer path.
    EXPECT_EQ(f->what.rfind(std::string(c.path) + ": ", 0), 0u) << c.what << ": " << f->what;
    EXPECT_EQ(document::checkWellFormed(c.raw.data()).error(), Error::DuplicateField) << c.what;
  }
}

}  // namespace
}  // namespace bson
