/*
 * Tests the JSON reader, its value tree and the writer, largely by sending text through one and
 * back out of the other. Tables of inputs cover what is accepted, what is refused and with which
 * error; further tests cover the limits on depth and memory and the strict mode for duplicate
 * keys. Numbers get special care: the tree keeps their text beside a class (Int, Float or
 * OutOfRange), so a value no machine type can hold still writes back unchanged. Each test builds
 * its own options and values, so none depends on another.
 */
#include "lib/utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using utils::Error;
using utils::json::Kind;
using utils::json::NumberKind;
using utils::json::ParseOptions;
using utils::json::Value;
using utils::json::Writer;

// Parsing then writing compactly: shows structure, order, decoded escapes and
// kept number texts in one comparison.
TEST(JsonTest, ParsesAndWritesBackCompactly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"\t\r\n 0 \n", "0"},
      {"-12.50e+3", "-12.50e+3"},  // number text kept as written
      {"\"\"", "\"\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1, [2, [3, {}]], \"x\"]", "[1,[2,[3,{}]],\"x\"]"},
      {"{\"b\": 1, \"a\": {\"c\": [true, null]}}", "{\"b\":1,\"a\":{\"c\":[true,null]}}"},
      {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
      {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {"\"\\u0001\\u001f\"", "\"\\u0001\\u001f\""},
      {"\"\\u00e9\\u20ac\"", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\xF0\x9F\x98\x80 raw\"", "\"\xF0\x9F\x98\x80 raw\""},
  };
  for (const Case& c : cases) {
    auto v = utils::json::parse(c.in);
    // ASSERT and not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(utils::json::serialize(*v), c.out) << c.in;
  }
}

TEST(JsonTest, RejectsMalformedText) {
  // The input is a std::string so that it can hold a NUL; that case passes its length, 5, since a
  // plain literal would end at the NUL.
  struct Case {
    std::string in;
    Error error;
  };
  // The error tells which rule broke. Text that starts like a number and then breaks the grammar,
  // such as "01" or "1e+", is InvalidNumber; "+1" and ".5" cannot start a number at all and are
  // InvalidJson. Malformed bytes inside a string are InvalidUtf8, but a lone surrogate written as
  // an escape is InvalidJson.
  const Case cases[] = {
      {"", Error::InvalidJson},
      {"   ", Error::InvalidJson},
      {"nul", Error::InvalidJson},
      {"True", Error::InvalidJson},
      {"1 2", Error::InvalidJson},
      {"{} x", Error::InvalidJson},
      {"[1,]", Error::InvalidJson},
      {"[1 2]", Error::InvalidJson},
      {"{\"a\":1,}", Error::InvalidJson},
      {"{\"a\" 1}", Error::InvalidJson},
      {"{a:1}", Error::InvalidJson},
      {"{'a':1}", Error::InvalidJson},
      {"[", Error::InvalidJson},
      {"{\"a\":", Error::InvalidJson},
      {"NaN", Error::InvalidJson},
      {"Infinity", Error::InvalidJson},
      {"+1", Error::InvalidJson},
      {".5", Error::InvalidJson},
      {"01", Error::InvalidNumber},
      {"-01", Error::InvalidNumber},
      {"-", Error::InvalidNumber},
      {"1.", Error::InvalidNumber},
      {"1.e5", Error::InvalidNumber},
      {"1e", Error::InvalidNumber},
      {"1e+", Error::InvalidNumber},
      {"\"abc", Error::InvalidJson},
      {"\"a\nb\"", Error::InvalidJson},           // raw control character
      {std::string("\"a\0b\"", 5), Error::InvalidJson},
      {"\"\\x\"", Error::InvalidJson},
      {"\"\\u12\"", Error::InvalidJson},
      {"\"\\u12g4\"", Error::InvalidJson},
      {"\"\\ud83d\"", Error::InvalidJson},        // high surrogate alone
      {"\"\\ud83dx\"", Error::InvalidJson},
      {"\"\\ud83d\\u0041\"", Error::InvalidJson},  // not followed by a low half
      {"\"\\ude00\"", Error::InvalidJson},        // low surrogate alone
      {"\"\xC0\x80\"", Error::InvalidUtf8},       // overlong NUL
      {"\"\xE0\x80\xAF\"", Error::InvalidUtf8},   // overlong slash
      {"\"\xED\xA0\x80\"", Error::InvalidUtf8},   // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", Error::InvalidUtf8},  // above U+10FFFF
      {"\"\xF5\x80\x80\x80\"", Error::InvalidUtf8},
      {"\"\xC3\"", Error::InvalidUtf8},           // truncated sequence
      {"\"\x80\"", Error::InvalidUtf8},           // stray continuation byte
      {"\"\xFF\"", Error::InvalidUtf8},
  };
  for (const Case& c : cases) {
    auto v = utils::json::parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error(), c.error) << c.in;
  }
}

TEST(JsonTest, FailureCarriesOffsetAndReason) {
  auto r = utils::json::parseDetailed("{\"a\": [1, 2,, 3]}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, Error::InvalidJson);
  // Offsets count bytes from 0: the array opens at 6, the first comma after the 2 is at 11, and
  // the second one, where a value was due, is at 12.
  EXPECT_EQ(r.error().offset, 12u);
  EXPECT_FALSE(r.error().reason.empty());
}

TEST(JsonTest, ClassifiesNumbers) {
  struct Case {
    std::string in;
    NumberKind kind;
    double d;
  };
  // A number without fraction or exponent is Int if it fits int64_t and OutOfRange if not; one
  // with either is Float unless it overflows a double. Underflow is no error: 1e-400 stays Float
  // and reads as 0. The kind is needed beside the double, because 9223372036854775807 and
  // 9223372036854775808 both round to the same double.
  const Case cases[] = {
      {"0", NumberKind::Int, 0},
      {"-0", NumberKind::Int, 0},
      {"42", NumberKind::Int, 42},
      {"9223372036854775807", NumberKind::Int, 9223372036854775807.0},
      {"-9223372036854775808", NumberKind::Int, -9223372036854775808.0},
      {"9223372036854775808", NumberKind::OutOfRange, 9223372036854775808.0},
      {"-9223372036854775809", NumberKind::OutOfRange, -9223372036854775808.0},
      {"1.0", NumberKind::Float, 1.0},
      {"10e0", NumberKind::Float, 10.0},
      {"2.5E-3", NumberKind::Float, 0.0025},
      {"1e308", NumberKind::Float, 1e308},
      {"1e309", NumberKind::OutOfRange, INFINITY},
      {"-1e400", NumberKind::OutOfRange, -INFINITY},
      {"123456789e301", NumberKind::OutOfRange, INFINITY},
      {"1e-400", NumberKind::Float, 0.0},
      {"0.0000001e-320", NumberKind::Float, 0.0},
      {"0e99999999999999999999", NumberKind::Float, 0.0},
  };
  for (const Case& c : cases) {
    auto v = utils::json::parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    ASSERT_EQ(v->kind(), Kind::Number) << c.in;
    EXPECT_EQ(v->numberKind(), c.kind) << c.in;
    // An exact comparison: the literal in the table and the parsed text must round to the same
    // double.
    EXPECT_EQ(v->asDouble(), c.d) << c.in;
    EXPECT_EQ(v->numberText(), c.in);
  }
  auto big = utils::json::parse("-9223372036854775808");
  // The lowest int64_t has no positive counterpart, so reading the digits first and negating
  // afterwards would overflow.
  EXPECT_EQ(big->asInt(), INT64_MIN);
  EXPECT_TRUE(utils::json::parse("7")->isInt());
  // The spelling decides, not the value: 7.0 is a whole number but a Float.
  EXPECT_FALSE(utils::json::parse("7.0")->isInt());
}

TEST(JsonTest, DuplicateKeysKeptOrRejected) {
  const std::string text = "{\"a\": 1, \"b\": {\"a\": 2}, \"a\": 3}";
  auto kept = utils::json::parse(text);
  ASSERT_TRUE(kept.has_value());
  // Without the strict option nothing is dropped: both "a" members stay in the tree, though find()
  // returns just the first.
  ASSERT_EQ(kept->members().size(), 3u);
  EXPECT_EQ(kept->find("a")->asInt(), 1);  // the first one wins
  EXPECT_EQ(kept->find("missing"), nullptr);

  ParseOptions strict;
  strict.reject_duplicate_keys = true;
  auto r = utils::json::parseDetailed(text, strict);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, Error::DuplicateField);
  // The failure points at the opening quote of the repeated key, offset 24 here, and not at its
  // first use or at the object.
  EXPECT_EQ(r.error().offset, text.rfind("\"a\""));

  // The same key in sibling or nested objects is no duplicate.
  EXPECT_TRUE(utils::json::parse("[{\"a\":1},{\"a\":2,\"b\":{\"a\":3}}]", strict).has_value());
  // A nested duplicate fails the whole text.
  EXPECT_FALSE(utils::json::parse("[{\"x\":{\"k\":1,\"k\":1}}]", strict).has_value());
  // Keys differing only after an escape decode are compared decoded.
  EXPECT_FALSE(utils::json::parse("{\"\\u0061\":1,\"a\":2}", strict).has_value());

  // Large objects take the hashed path; it must see a duplicate both
  // against early keys and against keys added after the switch.
  auto wide = [](int n, const std::string& extra) {
    // The loop leaves a comma after the last numbered key, so `extra` has to supply one more
    // member or the text would be malformed.
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return s + extra + "}";
  };
  EXPECT_TRUE(utils::json::parse(wide(40, "\"z\":0"), strict).has_value());
  // "k3" repeats one of the first keys and "k39" below the very last one, so that both sides of
  // the switch are searched.
  EXPECT_FALSE(utils::json::parse(wide(40, "\"k3\":0"), strict).has_value());
  EXPECT_FALSE(utils::json::parse(wide(40, "\"k39\":0"), strict).has_value());
}

TEST(JsonTest, BoundsNestingDepth) {
  ParseOptions shallow;
  shallow.max_depth = 3;
  // Depth counts open arrays and objects together; the number inside adds none. Three brackets
  // just fit, and so does an object holding an array holding an object.
  EXPECT_TRUE(utils::json::parse("[[[1]]]", shallow).has_value());
  EXPECT_TRUE(utils::json::parse("{\"a\":[{}]}", shallow).has_value());
  EXPECT_EQ(utils::json::parse("[[[[1]]]]", shallow).error(), Error::NestingTooDeep);
  EXPECT_EQ(utils::json::parse("{\"a\":[{\"b\":[]}]}", shallow).error(), Error::NestingTooDeep);
  // A hostile text far deeper than the default limit fails cleanly instead
  // of exhausting the stack.
  std::string deep(1'000'000, '[');
  EXPECT_EQ(utils::json::parse(deep).error(), Error::NestingTooDeep);
}

// A bound on the tree's memory: each text parses whole, as without a bound,
// at and above the least bound it needs, fails with ValueTooLarge below
// it, and a bound far below that fails early in the text: the reader stops
// building once past the bound instead of building the whole tree first.
TEST(JsonTest, BoundsTreeMemory) {
  // Joins n copies of an item with commas between the opening and closing text, so each shape of
  // tree can be made large.
  auto repeated = [](std::string_view open, std::string_view item, std::string_view close,
                     size_t n) {
    std::string s(open);
    for (size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + std::string(item);
    return s + std::string(close);
  };
  std::string keys = "{";
  // Each key is a different number, because the strict round would refuse this text if one came
  // twice.
  for (int i = 0; i < 1000; ++i) keys += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  keys += "}";
  // Each text stresses another part of the tree: nested arrays, many small values, long number
  // texts, long strings, small objects, and one object with many keys.
  const std::string texts[] = {
      repeated("[", "[[[[1]]]]", "]", 1000),
      repeated("[", "1", "]", 5000),
      repeated("[", "-1234567890.12345678901234567890", "]", 600),
      repeated("[", "\"" + std::string(100, 's') + "\"", "]", 200),
      repeated("{\"a\":[", "{\"k\":\"v\"}", "]}", 1000),
      keys,
  };
  // The bound has to hold both with and without the check for duplicate keys.
  for (bool strict : {false, true}) {
    for (const std::string& text : texts) {
      // Names the text by its first 40 characters when a check fails; the whole texts run to
      // thousands.
      SCOPED_TRACE(text.substr(0, 40));
      ParseOptions options;
      options.reject_duplicate_keys = strict;
      auto whole = utils::json::parse(text, options);
      ASSERT_TRUE(whole);
      // The search starts from 256 bytes of tree per byte of text, which the assertion below shows
      // to be enough. The lower end, 0, is never parsed with, as each midpoint is at least 1.
      size_t lo = 0, hi = 256 * text.size();  // lo fails, hi passes
      options.max_bytes = hi;
      ASSERT_TRUE(utils::json::parse(text, options));
      // Binary search for the least bound that passes. It relies on passing being monotonic: if
      // one bound is enough, each higher one is too. For the 10001-byte text of ones it takes
      // about 21 parses. At the end lo is hi - 1.
      while (hi - lo > 1) {
        options.max_bytes = lo + (hi - lo) / 2;
        (utils::json::parse(text, options) ? hi : lo) = options.max_bytes;
      }
      options.max_bytes = hi;
      auto bounded = utils::json::parse(text, options);
      ASSERT_TRUE(bounded);
      // A bound that is just enough must not change the tree, so both are compared in written
      // form.
      EXPECT_EQ(utils::json::serialize(*bounded), utils::json::serialize(*whole));
      // The tree takes more than its text: a bound of the text's size alone
      // would not hold it.
      EXPECT_GT(hi, text.size());
      options.max_bytes = hi - 1;
      // The search took any failure as "too small"; here the reason is checked as well.
      EXPECT_EQ(utils::json::parse(text, options).error(), Error::ValueTooLarge);
      options.max_bytes = hi / 4;
      auto early = utils::json::parseDetailed(text, options);
      ASSERT_FALSE(early);
      EXPECT_EQ(early.error().error, Error::ValueTooLarge);
      // With a quarter of the memory needed, the reader must give up in the first half of the
      // text.
      EXPECT_LT(early.error().offset, text.size() / 2);
    }
  }
}

TEST(JsonTest, WriterEscapesAndSeparates) {
  Writer w;
  // The bad string is split in two literals because "\xFFb" would be read as one hex escape,
  // swallowing the b.
  w.beginObject()
      .key("s")
      .string("q\"b\\n\n\x01\x7f")
      .key("bad")
      .string("a\xFF" "b\xC3")
      .key("nums")
      .beginArray()
      .integer(-5)
      .unsignedInteger(18446744073709551615ull)
      .number(2.0)
      .number(0.1)
      .number(NAN)
      .number(-INFINITY)
      .endArray()
      .key("flags")
      .beginArray()
      .boolean(true)
      .null()
      .beginObject()
      .endObject()
      .endArray()
      .key("v")
      .value(*utils::json::parse("{\"x\":[1e5]}"))
      .endObject();
  EXPECT_EQ(w.text(),
            "{\"s\":\"q\\\"b\\\\n\\n\\u0001\x7f\","
            "\"bad\":\"a\\ufffdb\\ufffd\","
            "\"nums\":[-5,18446744073709551615,2.0,0.1,null,null],"
            "\"flags\":[true,null,{}],"
            "\"v\":{\"x\":[1e5]}}");
  // Whatever the writer emits reads back, floats staying floats.
  auto back = utils::json::parse(w.text());
  ASSERT_TRUE(back.has_value());
  // Index 2 is the 2.0, which would come back as an Int had it been written as "2".
  EXPECT_EQ(back->find("nums")->items()[2].numberKind(), NumberKind::Float);
  EXPECT_EQ(back->find("s")->asString(), "q\"b\\n\n\x01\x7f");
}

TEST(JsonTest, BuildsValues) {
  Value obj = Value::object();
  obj.add("n", Value::integer(-3));
  obj.add("f", Value::number(1e21));
  obj.add("t", Value("x"));
  Value arr = Value::array();
  arr.push(Value::boolean(false));
  arr.push(Value::null());
  obj.add("a", std::move(arr));
  // Thirty digits exceed int64_t, yet the text is kept, so the number is written in full below and
  // not rounded to a double.
  auto exact = Value::numberFromText("123456789012345678901234567890");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->numberKind(), NumberKind::OutOfRange);
  obj.add("big", std::move(*exact));
  EXPECT_EQ(utils::json::serialize(obj),
            "{\"n\":-3,\"f\":1e+21,\"t\":\"x\",\"a\":[false,null],"
            "\"big\":123456789012345678901234567890}");
  EXPECT_TRUE(Value(true).asBool());
  // An int would otherwise convert quietly to bool and turn Value(5) into true; numbers have to go
  // through integer() or number().
  static_assert(!std::is_constructible_v<Value, int>);
  EXPECT_EQ(Value::numberFromText("1.").error(), Error::InvalidNumber);
  EXPECT_EQ(Value::numberFromText("").error(), Error::InvalidNumber);
  // Stricter than parse(), which allows space around a value: here the whole text must be the
  // number.
  EXPECT_EQ(Value::numberFromText("1 ").error(), Error::InvalidNumber);
}

}  // namespace
