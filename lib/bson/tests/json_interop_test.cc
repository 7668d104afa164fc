// BSON documents to JSON text and JSON objects to BSON documents.

#include "lib/bson/json_interop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lib/bson/document.h"
#include "lib/bson/types.h"

namespace {

using bson::BsonDocument;
using bson::Value;
using bson::json_interop::fromJson;
using bson::json_interop::toJson;
using bson::json_interop::toJsonArray;
using utils::Error;

std::string json(const BsonDocument& d) {
  auto r = toJson(d.data());
  EXPECT_TRUE(r) << utils::errorName(r.error());
  return r ? *r : "";
}

BsonDocument single(std::string_view name, const Value& v) {
  auto d = BsonDocument::empty();
  EXPECT_TRUE(d.put(name, v));
  return d;
}

TEST(JsonInterop, DocumentBounds) {
  EXPECT_EQ(*toJson(std::string_view("\x05\x00\x00\x00\x00", 5)), "{}");
  EXPECT_EQ(toJson(std::string_view("\x05\x00\x00\x00", 4)).error(), Error::UnexpectedEof);
  EXPECT_EQ(toJson(std::string_view("\x06\x00\x00\x00\x00", 5)).error(), Error::MalformedDocument);
  // Bytes after the declared length are not part of the document.
  EXPECT_EQ(*toJson(std::string_view("\x05\x00\x00\x00\x00xyz", 8)), "{}");
}

TEST(JsonInterop, ValueKinds) {
  bson::ObjectId oid;
  for (uint8_t i = 0; i < 12; ++i) oid.bytes[i] = i;
  const std::string bin(16, 'b');
  struct Case {
    std::string name;
    Value value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"three", Value(3.0), R"({"three":3})"},
      {"half", Value(2.5), R"({"half":2.5})"},
      {"big", Value(1e21), R"({"big":1000000000000000000000.0})"},
      {"low", Value(-9223372036854775808.0), R"({"low":-9223372036854775808})"},
      {"tiny", Value(0.1), R"({"tiny":0.1})"},
      // As the JSON export writes them, so a screen shows what is stored.
      {"nan", Value(std::nan("")), R"({"nan":{"$numberDouble":"NaN"}})"},
      {"inf", Value(-std::numeric_limits<double>::infinity()),
       R"({"inf":{"$numberDouble":"-Infinity"}})"},
      {"negzero", Value(-0.0), R"({"negzero":-0})"},
      {"s", Value(std::string_view("a\"b\\c\td\x01/\xc3\xa9")),
       "{\"s\":\"a\\\"b\\\\c\\td\\u0001/\xc3\xa9\"}"},
      {"re", Value(bson::Regex{"a\\d", "i"}), R"({"re":"/a\\d/i"})"},
      {"oid", Value(oid), R"({"oid":"000102030405060708090a0b"})"},
      {"bin", Value(bson::Binary{bin, bson::BinarySubtype::generic}), R"({"bin":"<binary:16>"})"},
      {"dec", Value(bson::Decimal128{}), R"({"dec":"<decimal128>"})"},
      {"ts", Value(bson::Timestamp{1, 2}), R"({"ts":8589934593})"},
      {"dt", Value(bson::DateTime{-5}), R"({"dt":-5})"},
      {"b", Value(true), R"({"b":true})"},
      {"n", Value(bson::Null{}), R"({"n":null})"},
      {"i", Value(int32_t{-7}), R"({"i":-7})"},
      {"l", Value(int64_t{9007199254740993}), R"({"l":9007199254740993})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(single(c.name, c.value)), c.want) << c.name;
}

// Every finite double toJson writes, fromJson reads back as the same value
// (a whole number within the 64-bit integers comes back as an integer).
TEST(JsonInterop, DoublesReadBackAsTheSameValue) {
  for (const double d : {9.2336387e18, 9223372036854775808.0, -9223372036854775808.0,
                         -9.3e18, 1e21, 1e23, 1.7976931348623157e308, -1e300, 5e-324, 0.1,
                         -0.0, 3.0, 123456789.125, 2147483648.0}) {
    const std::string text = json(single("d", Value(d)));
    auto back = fromJson(text);
    ASSERT_TRUE(back) << text << ": " << utils::errorName(back.error());
    auto doc = BsonDocument::init(*back);
    ASSERT_TRUE(doc);
    auto v = doc->getField("d");
    ASSERT_TRUE(v && *v) << text;
    double got = 0;
    if (const double* x = (*v)->getIf<double>()) {
      got = *x;
      EXPECT_EQ(std::signbit(got), std::signbit(d)) << text;
    } else if (const int32_t* i = (*v)->getIf<int32_t>()) {
      got = *i;
    } else if (const int64_t* l = (*v)->getIf<int64_t>()) {
      got = static_cast<double>(*l);
      EXPECT_EQ(static_cast<int64_t>(d), *l) << text;
    } else {
      ADD_FAILURE() << text << " read back as another kind";
    }
    EXPECT_EQ(got, d) << text;
  }
}

TEST(JsonInterop, NestingAndRepeatedNames) {
  auto inner = BsonDocument::empty();
  ASSERT_TRUE(inner.putString("x", "y"));
  auto arr = fromJson(R"({"0":1,"1":"two","2":[true]})");
  ASSERT_TRUE(arr);
  auto array = bson::BsonArray::init(*arr);
  ASSERT_TRUE(array);
  auto d = BsonDocument::empty();
  ASSERT_TRUE(d.putInt32("a", 1));
  ASSERT_TRUE(d.putDocument("doc", inner));
  ASSERT_TRUE(d.putArray("arr", *array));
  ASSERT_TRUE(d.putInt32("a", 2));
  // A document stored before names had to differ is shown with each of
  // its values, never one of them twice.
  EXPECT_EQ(json(d), R"({"a":1,"doc":{"x":"y"},"arr":[1,"two",[true]],"a":2})");
}

// Documents under "a", `levels` deep with the top level, the deepest an
// array.
std::string nestedJson(size_t levels) {
  std::string text = R"(["end"])";
  for (size_t i = 1; i < levels; ++i) text = R"({"a":)" + text + "}";
  return text;
}

// One limit for what may be stored and what converts: a document nested to
// it converts both ways whole; one level more is refused by the check and
// by both conversions, instead of being cut or nulled.
TEST(JsonInterop, NestingLimitIsTheStoredDocumentLimit) {
  constexpr size_t kLimit = bson::document::kMaxNestingDepth;
  const std::string text = nestedJson(kLimit);
  auto at_limit = fromJson(text);
  ASSERT_TRUE(at_limit) << utils::errorName(at_limit.error());
  EXPECT_TRUE(bson::document::checkWellFormed(*at_limit));
  auto back = toJson(*at_limit);
  ASSERT_TRUE(back) << utils::errorName(back.error());
  EXPECT_EQ(*back, text);
  auto listed = toJsonArray(*at_limit);
  ASSERT_TRUE(listed) << utils::errorName(listed.error());
  EXPECT_EQ(*listed, "[" + text + "]");

  const std::string deeper_text = R"({"a":)" + text + "}";
  auto refused = fromJson(deeper_text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::NestingTooDeep);
  auto deeper = BsonDocument::empty();
  ASSERT_TRUE(deeper.putDocument("a", *BsonDocument::init(*at_limit)));
  auto checked = bson::document::checkWellFormed(deeper.data());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), Error::NestingTooDeep);
  for (auto convert : {toJson, toJsonArray}) {
    auto r = convert(deeper.data());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::NestingTooDeep);
  }
}

TEST(JsonInterop, UnsupportedElementKindFails) {
  // {"c": code "x"} - JavaScript code, a kind the reader does not step over.
  const std::string doc("\x0e\x00\x00\x00" "\x0d" "c\x00" "\x02\x00\x00\x00" "x\x00" "\x00", 14);
  auto r = toJson(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidType);
}

TEST(JsonInterop, ConcatenatedDocuments) {
  EXPECT_EQ(*toJsonArray(""), "[]");
  EXPECT_EQ(*toJsonArray("ab"), "[]");
  auto a = single("k", Value(int32_t{1}));
  auto b = single("k", Value(std::string_view("v")));
  const std::string both = std::string(a.data()) + std::string(b.data()) + "\x01\x02\x03";
  EXPECT_EQ(*toJsonArray(both), R"([{"k":1},{"k":"v"}])");
}

TEST(JsonInterop, FromJsonNumbersAndTypes) {
  struct Case {
    std::string text;
    bson::TypeTag type;
  };
  const std::vector<Case> cases = {
      {"2147483647", bson::TypeTag::int32},   {"-2147483648", bson::TypeTag::int32},
      {"2147483648", bson::TypeTag::int64},   {"-9223372036854775808", bson::TypeTag::int64},
      {"1.0", bson::TypeTag::double_},        {"-0", bson::TypeTag::double_},
      {"1e3", bson::TypeTag::double_},        {"true", bson::TypeTag::boolean},
      {"null", bson::TypeTag::null},          {"\"s\"", bson::TypeTag::string},
      {"{}", bson::TypeTag::document},        {"[]", bson::TypeTag::array},
  };
  for (const auto& c : cases) {
    auto bytes = fromJson("{\"v\":" + c.text + "}");
    ASSERT_TRUE(bytes) << c.text;
    EXPECT_EQ(static_cast<uint8_t>((*bytes)[4]), static_cast<uint8_t>(c.type)) << c.text;
  }
  auto neg_zero = fromJson(R"({"v":-0})");
  auto d = BsonDocument::init(*neg_zero);
  auto v = d->getField("v");
  ASSERT_TRUE(v && *v && (*v)->getIf<double>());
  EXPECT_TRUE(std::signbit(*(*v)->getIf<double>()));
}

TEST(JsonInterop, FromJsonRefusals) {
  struct Case {
    std::string text;
    Error want;
  };
  const std::vector<Case> cases = {
      {"[1]", Error::InvalidJson},
      {"5", Error::InvalidJson},
      // Numbers no BSON kind holds are refused, not left out silently.
      {R"({"v":9223372036854775808})", Error::InvalidNumber},
      {R"({"v":1e400})", Error::InvalidNumber},
      {R"({"a":[1,1e400,2]})", Error::InvalidNumber},
      // A zero byte cannot be part of an element name.
      {R"({"a\u0000b":1})", Error::InvalidFieldName},
      {R"({"a":)", Error::InvalidJson},
  };
  for (const auto& c : cases) {
    auto r = fromJson(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text << " gave " << utils::errorName(r.error());
  }
}

// Numbers are stored with the kind their text says: a point or an exponent
// keeps a double (-0.0 its sign), an integer keeps every digit; one no kind
// holds is refused saying why. A name held twice, at any depth, is refused
// naming the field by its path.
TEST(JsonInterop, FromJsonKeepsWhatIsWrittenOrSaysWhy) {
  struct Kept {
    std::string text;
    bson::TypeTag type;
    std::string shown;  // toJson of the stored value
  };
  const std::vector<Kept> kept = {
      {"-0.0", bson::TypeTag::double_, "-0"},
      {"2.0", bson::TypeTag::double_, "2"},
      {"1e2", bson::TypeTag::double_, "100"},
      {"9007199254740993", bson::TypeTag::int64, "9007199254740993"},
      {"-9223372036854775808", bson::TypeTag::int64, "-9223372036854775808"},
  };
  for (const Kept& c : kept) {
    auto bytes = fromJson("{\"v\":" + c.text + "}");
    ASSERT_TRUE(bytes) << c.text;
    EXPECT_EQ(static_cast<uint8_t>((*bytes)[4]), static_cast<uint8_t>(c.type)) << c.text;
    EXPECT_EQ(*toJson(*bytes), "{\"v\":" + c.shown + "}") << c.text;
  }
  auto neg = BsonDocument::init(*fromJson(R"({"v":-0.0})"))->getField("v");
  EXPECT_TRUE(std::signbit(*(*neg)->getIf<double>()));

  struct Refused {
    std::string text;
    Error want;
    std::string why_starts;
  };
  const std::vector<Refused> refused = {
      {R"({"n":1,"a":1,"a":2})", Error::DuplicateField, "field 'a': "},
      {R"({"o":{"b":1,"b":1}})", Error::DuplicateField, "field 'o.b': "},
      {R"({"l":[{"x":1},{"y":1,"y":{}}]})", Error::DuplicateField, "field 'l.1.y': "},
      {R"({"v":9223372036854775808})", Error::InvalidNumber,
       "the number 9223372036854775808 does not fit a 64-bit integer"},
      {R"({"v":1e400})", Error::InvalidNumber, "the number 1e400 is beyond the range"},
      {R"({"a":)", Error::InvalidJson, "the text is not JSON"},
  };
  for (const Refused& c : refused) {
    std::string why;
    auto r = fromJson(c.text, &why);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text << " gave " << utils::errorName(r.error());
    EXPECT_EQ(why.rfind(c.why_starts, 0), 0u) << c.text << ": " << why;
  }
  // Array positions are no names: an array may hold equal values.
  EXPECT_TRUE(fromJson(R"({"l":[{"x":1},{"x":1}],"m":{"x":1}})"));
}

TEST(JsonInterop, FromJsonLayout) {
  EXPECT_EQ(*fromJson("{}"), std::string("\x05\x00\x00\x00\x00", 5));
  // [true, null] is an array document with the elements "0" and "1".
  const std::string want(
      "\x14\x00\x00\x00"
      "\x04" "a\x00"
      "\x0c\x00\x00\x00" "\x08" "0\x00" "\x01" "\x0a" "1\x00" "\x00"
      "\x00",
      0x14);
  EXPECT_EQ(*fromJson(R"({"a":[true,null]})"), want);
  // A zero byte inside a string value is kept: strings carry their length.
  auto z = fromJson(R"({"s":"a\u0000b"})");
  ASSERT_TRUE(z);
  auto s = BsonDocument::init(*z)->getString("s");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(**s, std::string_view("a\0b", 3));
}

TEST(JsonInterop, RoundTrip) {
  const std::string text =
      R"({"key":"00000000000000010000000000000002","name":"Ann \"A\"","age":41,"big":5000000000,)"
      R"("score":2.5,"tags":["x",{"y":[1,2]}],"nested":{"ok":false,"none":null}})";
  auto bytes = fromJson(text);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*toJson(*bytes), text);
}

}  // namespace

namespace {

// NaN and the infinities have one JSON form, written by the server's JSON
// export and read by every reader: fromJson takes exactly that object as
// the double, anywhere; any other object stays an object.
// The JSON form nests one level deeper than a document for a NaN at the
// deepest level; it reads back whole, while an object there is refused.
TEST(JsonInterop, NonFiniteAtTheDeepestLevelReadsBack) {
  constexpr size_t kLimit = bson::document::kMaxNestingDepth;
  for (double d : {std::numeric_limits<double>::quiet_NaN(),
                   -std::numeric_limits<double>::infinity()}) {
    BsonDocument doc = single("v", Value(d));
    for (size_t level = 1; level < kLimit; ++level) doc = single("a", Value(doc));
    ASSERT_TRUE(bson::document::checkWellFormed(doc.data()));
    auto text = toJson(doc.data());
    ASSERT_TRUE(text) << utils::errorName(text.error());
    auto back = fromJson(*text);
    ASSERT_TRUE(back) << utils::errorName(back.error());
    EXPECT_EQ(*toJson(*back), *text);
    EXPECT_EQ(back->size(), doc.data().size());
  }
  std::string too_deep = R"({"v":{"x":1}})";
  for (size_t level = 1; level < kLimit; ++level) too_deep = R"({"a":)" + too_deep + "}";
  std::string why;
  auto r = fromJson(too_deep, &why);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NestingTooDeep);
  EXPECT_NE(why.find("deeper than 256 levels"), std::string::npos) << why;
  EXPECT_EQ(bson::json_interop::kMaxJsonNestingDepth, kLimit + 1);
}

TEST(JsonInterop, NonFiniteDoublesHaveOneForm) {
  namespace ji = bson::json_interop;
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string form;
    ji::appendNonFiniteDouble(form, d);
    auto bytes = fromJson(R"({"top":)" + form + R"(,"sub":{"x":)" + form + R"(},"arr":[1,)" +
                          form + "]}");
    ASSERT_TRUE(bytes) << form;
    auto doc = BsonDocument::init(*bytes);
    auto same = [&](const std::optional<Value>& v) {
      ASSERT_TRUE(v && v->getIf<double>()) << form;
      const double back = *v->getIf<double>();
      EXPECT_TRUE(std::isnan(d) ? std::isnan(back) : back == d) << form;
    };
    same(*doc->getField("top"));
    same(*doc->getNestedField("sub.x"));
    same(*(*doc->getField("arr"))->getIf<bson::BsonArray>()->get(1));
    // The form as a top-level document stays one, and is recognised, so a
    // writer can refuse to write it as an object.
    auto as_doc = fromJson(form);
    ASSERT_TRUE(as_doc);
    EXPECT_TRUE(ji::isNonFiniteForm(*as_doc)) << form;
  }
  // Objects that differ in any way stay objects.
  for (const char* text : {R"({"v":{"$numberDouble":"nan"}})",
                           R"({"v":{"$numberDouble":"NaN","b":1}})",
                           R"({"v":{"$numberDouble":1}})", R"({"v":{"other":"NaN"}})"}) {
    auto bytes = fromJson(text);
    ASSERT_TRUE(bytes) << text;
    auto v = *BsonDocument::init(*bytes)->getField("v");
    ASSERT_TRUE(v && v->getIf<BsonDocument>()) << text;
    EXPECT_FALSE(ji::isNonFiniteForm(v->getIf<BsonDocument>()->data())) << text;
  }
}

}  // namespace
