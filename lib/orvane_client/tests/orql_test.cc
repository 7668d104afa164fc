// orql: tokens, parse trees and errors, and the JSON query text written for
// the server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/orvane_client/orql/ast.h"
#include "lib/orvane_client/orql/lexer.h"
#include "lib/orvane_client/orql/parser.h"
#include "lib/utils/json.h"

namespace {

using orql::ast::FilterOp;
using orql::ast::LogicOp;
using orql::ast::Value;
using orql::ast::ValueTag;
using orql::lexer::Lexer;
using orql::lexer::TokenType;
using utils::Error;
using T = TokenType;

// Holds only a token's type and an owned copy of its text. Line and column are left out, so the
// table below compares token streams without spelling out positions; those have a test of their
// own.
struct Tok {
  T type;
  std::string text;
  bool operator==(const Tok&) const = default;
};

// Pulls tokens until eof and includes that eof, so an expected list has to end with {eof, ""} even
// for empty input. An invalid token does not stop the loop: "a!b" still yields the identifier
// after the bad character.
std::vector<Tok> lex(std::string_view src) {
  Lexer lx(src);
  std::vector<Tok> out;
  while (true) {
    auto t = lx.next();
    out.push_back({t.type, std::string(t.text)});
    if (t.type == T::eof) return out;
  }
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Tok.
// Without it a failed comparison would print the raw bytes of the struct. The type appears as its
// enum number.
void PrintTo(const Tok& t, std::ostream* os) {
  *os << "{" << static_cast<int>(t.type) << ",'" << t.text << "'}";
}

// Compares whole token streams, so a case fails on a missing or surplus token as well as on a
// wrong one. The text of a string token has lost its outer quotes but keeps its escapes undecoded:
// the backslash in it\"s is still there, and decoding shows up only in the JSON tests below.
TEST(OrqlLexer, TokenTable) {
  struct Case {
    std::string src;
    std::vector<Tok> want;
  };
  // A minus joins a number only when a digit follows directly: "-5" is one token, "- 5" is an
  // invalid "-" and then 5. A dot needs digits on both sides, so "1.5.2" splits into 1.5, dot, 2
  // and "7." into 7, dot. Keywords match whole words in exact case, which leaves counts, AND and
  // starts_with as identifiers. An unclosed string becomes one invalid token that keeps its
  // opening quote, and a two-byte UTF-8 letter outside a string gives one invalid token per byte.
  const std::vector<Case> cases = {
      {"", {{T::eof, ""}}},
      {" \t\r\n ", {{T::eof, ""}}},
      {"a!=b", {{T::identifier, "a"}, {T::ne, "!="}, {T::identifier, "b"}, {T::eof, ""}}},
      {"a!b", {{T::identifier, "a"}, {T::invalid, "!"}, {T::identifier, "b"}, {T::eof, ""}}},
      {"x==1", {{T::identifier, "x"}, {T::eq, "="}, {T::eq, "="}, {T::number, "1"}, {T::eof, ""}}},
      {"\"it\\\"s\"", {{T::string, "it\\\"s"}, {T::eof, ""}}},
      {"'say \"hi\"'", {{T::string, "say \"hi\""}, {T::eof, ""}}},
      {"\"abc", {{T::invalid, "\"abc"}, {T::eof, ""}}},
      {"-5 -0.25", {{T::number, "-5"}, {T::number, "-0.25"}, {T::eof, ""}}},
      {"- 5", {{T::invalid, "-"}, {T::number, "5"}, {T::eof, ""}}},
      {".5", {{T::dot, "."}, {T::number, "5"}, {T::eof, ""}}},
      {"1.5.2", {{T::number, "1.5"}, {T::dot, "."}, {T::number, "2"}, {T::eof, ""}}},
      {"7.", {{T::number, "7"}, {T::dot, "."}, {T::eof, ""}}},
      {">= <= > < ~ : [ ] { }",
       {{T::gte, ">="}, {T::lte, "<="}, {T::gt, ">"}, {T::lt, "<"}, {T::tilde, "~"},
        {T::colon, ":"}, {T::lbracket, "["}, {T::rbracket, "]"}, {T::lbrace, "{"},
        {T::rbrace, "}"}, {T::eof, ""}}},
      {"count min desc in true counts _count AND startsWith starts_with",
       {{T::kw_count, "count"}, {T::kw_min, "min"}, {T::kw_desc, "desc"}, {T::kw_in, "in"},
        {T::kw_true, "true"}, {T::identifier, "counts"}, {T::identifier, "_count"},
        {T::identifier, "AND"}, {T::kw_starts_with, "startsWith"},
        {T::identifier, "starts_with"}, {T::eof, ""}}},
      {"\xc3\xa9", {{T::invalid, "\xc3"}, {T::invalid, "\xa9"}, {T::eof, ""}}},
      {"#", {{T::invalid, "#"}, {T::eof, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.src), c.want) << c.src;
}

TEST(OrqlLexer, PositionsAndEofRepeats) {
  Lexer lx("users\n  age");
  auto a = lx.next();
  EXPECT_EQ(a.line, 1u);
  EXPECT_EQ(a.col, 1u);
  auto b = lx.next();
  EXPECT_EQ(b.text, "age");
  EXPECT_EQ(b.line, 2u);
  EXPECT_EQ(b.col, 3u);
  // Asking again after the end has to keep giving eof, so a caller that looks past the last token
  // needs no check of its own.
  EXPECT_EQ(lx.next().type, T::eof);
  EXPECT_EQ(lx.next().type, T::eof);
  // A string spanning lines advances the line count.
  Lexer s("'a\nb' x");
  EXPECT_EQ(s.next().type, T::string);
  EXPECT_EQ(s.next().line, 2u);
}

// Pins which error a malformed statement reports, not just that it fails. The choice depends on
// how far the parser gets: "users.count" knows the operation and misses its parenthesis, while
// "users.Count()" fails on the name because operations are case-sensitive.
TEST(OrqlParser, ErrorTable) {
  struct Case {
    std::string src;
    Error want;
  };
  // The number cases sit right at the limits: 4294967296 is 2^32, one more than a 32-bit unsigned
  // limit can hold, and 9223372036854775808 is 2^63, one more than a signed 64-bit value can hold.
  // A keyword such as count cannot be a field name in a filter. The last case nests lists a
  // hundred deep and must be refused, although a list within a list is accepted in the JSON
  // examples.
  const std::vector<Case> cases = {
      {"", Error::ExpectedIdentifier},
      {"users.", Error::ExpectedIdentifier},
      {"users.count", Error::ExpectedLParen},
      {"users.Count()", Error::UnknownOperation},
      {"users.min()", Error::ExpectedIdentifier},
      {"users.limit(-1)", Error::InvalidNumber},
      {"users.limit(2.5)", Error::InvalidNumber},
      {"users.limit(4294967296)", Error::InvalidNumber},
      {"users.limit('5')", Error::ExpectedValue},
      {"users.after(5)", Error::ExpectedValue},
      {"users.filter(name = bob)", Error::ExpectedValue},
      {"users.filter(count > 1)", Error::ExpectedIdentifier},
      {"users.filter(x between 1 2)", Error::ExpectedOperator},
      {"users.filter(x and 1)", Error::ExpectedOperator},
      {"users.filter(tags in [1, 2)", Error::UnexpectedToken},
      {"users.filter(n = 9223372036854775808)", Error::InvalidNumber},
      {"users.orderBy(a, up)", Error::UnexpectedToken},
      {"users.pluck(a,)", Error::ExpectedIdentifier},
      {"users.pluck(a.)", Error::ExpectedRParen},
      {"users.filter(a. = 1)", Error::ExpectedOperator},
      {"users.aggregate(total: sum(a.b))", Error::ExpectedRParen},
      {"users.aggregate(total sum(a))", Error::ExpectedColon},
      {"users.aggregate(total: median(a))", Error::UnexpectedToken},
      {"users.aggregate(total: sum(1))", Error::ExpectedIdentifier},
      {"users.insert(5)", Error::UnexpectedToken},
      {"users.insert({\"a\": 1)", Error::ExpectedRParen},
      {"users.delete(x)", Error::ExpectedRParen},
      {"users.filter(a = " + std::string(100, '[') + std::string(100, ']') + ")",
       Error::UnexpectedToken},
  };
  for (const auto& c : cases) {
    auto r = orql::parse(c.src);
    // The error may be read only from a failed result, so a statement that parses by mistake ends
    // the test here instead of going on to the next line.
    ASSERT_FALSE(r.has_value()) << c.src;
    EXPECT_EQ(r.error(), c.want) << c.src << " gave " << utils::errorName(r.error());
  }
}

// Checks the parsed tree itself, before any JSON is written. Each result is asserted before its
// fields are read, since q is reused from one statement to the next.
TEST(OrqlParser, TreeShapes) {
  auto q = orql::parse("users");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->store, "users");
  EXPECT_TRUE(q->filters.empty());

  // Stray words and a missing dot end the statement.
  q = orql::parse("users.limit(5) extra words");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit_val, 5u);
  q = orql::parse("users limit(5)");
  ASSERT_TRUE(q);
  // Without the dot, limit(5) is not read as an operation. The statement still parses as plain
  // "users", so the limit is absent rather than 5.
  EXPECT_FALSE(q->limit_val);
  q = orql::parse("users.limit(-0)");
  ASSERT_TRUE(q);
  // The sign alone does not make a limit invalid: -0 is accepted as 0, while -1 is refused in the
  // error table.
  EXPECT_EQ(q->limit_val, 0u);

  q = orql::parse("users.filter(a = 1 or b = 2 and c = 3)");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->filters.size(), 3u);
  // A filter's logic is the word that links it to the next filter, not to the one before. So a
  // carries or, b carries and, and c, being last, carries none.
  EXPECT_EQ(q->filters[0].logic, LogicOp::or_);
  EXPECT_EQ(q->filters[1].logic, LogicOp::and_);
  EXPECT_EQ(q->filters[2].logic, LogicOp::none);

  q = orql::parse("users.filter(x between 1 and 2).filter(tags in []).filter(n = 1.0)");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->filters.size(), 3u);
  EXPECT_EQ(q->filters[0].op, FilterOp::between);
  // The two bounds of between are stored as the items of one value, lower bound first, so items[1]
  // is the 2 after and.
  ASSERT_EQ(q->filters[0].value.items.size(), 2u);
  EXPECT_EQ(q->filters[0].value.items[1].i, 2);
  EXPECT_EQ(q->filters[1].value.tag, ValueTag::array);
  EXPECT_TRUE(q->filters[1].value.items.empty());
  // 1.0 must stay a floating value although it is a whole number; the JSON text and the folding of
  // equal conditions both tell 1 from 1.0.
  EXPECT_EQ(q->filters[2].value.tag, ValueTag::float_);

  q = orql::parse("users.get('k').limit(5)");
  ASSERT_TRUE(q);
  // get sets a limit of 1 in addition to its condition on _key, and the later call wins. A
  // limit(5) after get gives 5; a get after limit(5) brings it back to 1.
  EXPECT_EQ(q->limit_val, 5u);
  q = orql::parse("users.limit(5).get('k')");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit_val, 1u);
  EXPECT_EQ(q->filters[0].field, "_key");

  q = orql::parse("users.aggregate(total: sum(amount), n: count())");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->aggregations->size(), 2u);
  EXPECT_EQ((*q->aggregations)[0].field, "amount");
  // count() works on whole documents, so its aggregation has no field, unlike sum(amount) next to
  // it.
  EXPECT_FALSE((*q->aggregations)[1].field);

  // A path is the same field however it is spaced; the tree keeps the
  // names it had to join, also in a copy that outlives the parsed tree.
  const std::string statement =
      "users.pluck(name, address . city, a.b .c).groupBy(a\n.\tb).orderBy(x .y, desc)"
      ".filter(n . x = 1)";
  // Declared outside the block so that the copy is read after the parsed tree is gone. The names
  // are string views, so a copy that still pointed into the destroyed tree would dangle. The
  // statement text itself stays alive throughout.
  std::optional<orql::ast::QueryAST> copy;
  {
    auto spaced = orql::parse(statement);
    ASSERT_TRUE(spaced);
    copy = *spaced;
  }
  // Spaces, a newline and a tab around the dots all vanish: "a.b .c" becomes a.b.c, and in the
  // grouping "a\n.\tb" becomes a.b.
  EXPECT_EQ(*copy->projection, (std::vector<std::string_view>{"name", "address.city", "a.b.c"}));
  EXPECT_EQ(*copy->group_by, (std::vector<std::string_view>{"a.b"}));
  EXPECT_EQ((*copy->order_by)[0].field, "x.y");
  EXPECT_EQ(copy->filters[0].field, "n.x");

  // A brace inside a string does not close the raw object.
  q = orql::parse("users.insert({\"a\": {\"b\": \"}\"}, \"c\": 1}).limit(2)");
  ASSERT_TRUE(q);
  // The payload is the object's source text, outer braces and spacing included. The limit read
  // after it proves that parsing resumed just behind the matching brace and not at the one inside
  // the string.
  EXPECT_EQ(q->mutation->payload, "{\"a\": {\"b\": \"}\"}, \"c\": 1}");
  EXPECT_EQ(q->limit_val, 2u);
}

// Compares the exact text, so the order of the members counts. It is fixed by the writer and not
// by the statement: limit(10).skip(20).pluck(...) still writes the projection before limit and
// skip.
TEST(OrqlQueryJson, Examples) {
  struct Case {
    std::string src;
    std::string want;
  };
  // and binds tighter than or: "a = 1 or b = 2 and c = 3" gives two groups, {a} and {b, c}. A
  // second filter() call just continues with and, so filter(a = 1 or b = 2).filter(c = 3) yields
  // the same text, and c joins only the last group. A single group is written without $or, and
  // "filter" is present even when it is empty. One orderBy is written as an object, several as an
  // array.
  const std::vector<Case> cases = {
      {"users", R"({"filter":{}})"},
      {"users.filter(age > 18 and age < 30)", R"({"filter":{"age":{"$gt":18,"$lt":30}}})"},
      {"users.filter(a = 1 or b = 2 and c = 3)",
       R"({"filter":{"$or":[{"a":{"$eq":1}},{"b":{"$eq":2},"c":{"$eq":3}}]}})"},
      {"users.filter(a = 1 or b = 2).filter(c = 3)",
       R"({"filter":{"$or":[{"a":{"$eq":1}},{"b":{"$eq":2},"c":{"$eq":3}}]}})"},
      {"users.filter(role in [1, 2])", R"({"filter":{"role":{"$in":[1, 2]}}})"},
      {"users.filter(age between 18 and 30)", R"({"filter":{"age":{"$between":[18, 30]}}})"},
      // Doubles keep their value (shortest text that reads back the same).
      {"users.filter(price > 9.99)", R"({"filter":{"price":{"$gt":9.99}}})"},
      {"users.filter(p = 2.0 or p = 0.04 or p = 3.14159)",
       R"({"filter":{"$or":[{"p":{"$eq":2.0}},{"p":{"$eq":0.04}},{"p":{"$eq":3.14159}}]}})"},
      {"users.get('abc')", R"({"filter":{"_key":{"$eq":"abc"}},"limit":1})"},
      {"users.orderBy(name)", R"({"filter":{},"orderBy":{"field":"name","direction":"asc"}})"},
      {"users.orderBy(name).orderBy(age, desc)",
       R"({"filter":{},"orderBy":[{"field":"name","direction":"asc"},{"field":"age","direction":"desc"}]})"},
      {"users.limit(10).skip(20).pluck(name, email)",
       R"({"filter":{},"projection":["name","email"],"limit":10,"skip":20})"},
      {"sales.groupBy(level).aggregate(n: count, total: sum(amount))",
       R"({"filter":{},"group_by":["level"],"aggregate":{"n":{"$count":true},"total":{"$sum":"amount"}}})"},
      {"users.count()", R"({"filter":{},"count":true})"},
      {"users.filter(a = 1).delete()", R"({"filter":{"a":{"$eq":1}},"mutation":{"type":"delete"}})"},
      {"users.after('c1')", R"({"filter":{},"after":"c1"})"},
      {"users.filter(a exists true and b = null and c ~ 'x.*' and d startsWith 'p')",
       R"({"filter":{"a":{"$exists":true},"b":{"$eq":null},"c":{"$regex":"x.*"},"d":{"$startsWith":"p"}}})"},
      {"users.filter(n = -7 and m = [[1], []])", R"({"filter":{"n":{"$eq":-7},"m":{"$eq":[[1], []]}}})"},
      // Escapes written in the statement are decoded, then written as JSON.
      {R"(users.filter(name = 'it\'s "x"\n'))", R"({"filter":{"name":{"$eq":"it's \"x\"\n"}}})"},
      {R"(users.filter(name = "\u00e9\\"))", "{\"filter\":{\"name\":{\"$eq\":\"\xc3\xa9\\\\\"}}}"},
      {"users.filter(a = 1).set({\"x\": 1})",
       R"({"filter":{"a":{"$eq":1}},"mutation":{"type":"update","payload":"eyJ4IjogMX0="}})"},
  };
  for (const auto& c : cases) {
    auto q = orql::parse(c.src);
    ASSERT_TRUE(q) << c.src << ": " << utils::errorName(q.error());
    // A refused query turns into the word refused, so it shows up as a plain mismatch with its
    // statement instead of ending the test.
    EXPECT_EQ(q->toJson().value_or("refused"), c.want) << c.src;
  }
}

// Two conditions with one operator on one field in one group: the text
// names each operator of a field once (the server refuses a repeated key),
// folded where that selects exactly the same documents, {"$in":[]} where no
// document can meet both; otherwise the statement is refused, naming the
// field.
TEST(OrqlQueryJson, OneOperatorTwiceOnOneField) {
  struct Case {
    std::string src;
    std::string want;  // the text, or the start of the refusal
  };
  // Folding works per operator: n < 5, n < 8, n <= 3 and n <= 4 keep $lt 5 and $lte 3 side by
  // side, though the second alone would do. Two different eq values make the field's whole entry
  // {"$in":[]}, dropping its other conditions, but only within their own or group. Of two prefixes
  // the longer stays if it begins with the shorter. An integer is not folded with an equal double,
  // nor are 9007199254740993 and its neighbour, where 2^53 + 1 has no exact double.
  const std::vector<Case> cases = {
      {"p.filter(n > 5 and n > 8)", R"({"filter":{"n":{"$gt":8}}})"},
      {"p.filter(n > 8 and n > 5)", R"({"filter":{"n":{"$gt":8}}})"},
      {"p.filter(n >= 2.5 and n < 9 and n >= -1.0)", R"({"filter":{"n":{"$gte":2.5,"$lt":9}}})"},
      {"p.filter(n < 5 and n < 8 and n <= 3 and n <= 4)", R"({"filter":{"n":{"$lt":5,"$lte":3}}})"},
      {"p.filter(s > 'b' and s > 'ab')", R"({"filter":{"s":{"$gt":"b"}}})"},
      {"p.filter(n = 1 and n = 9)", R"({"filter":{"n":{"$in":[]}}})"},
      {"p.filter(n = 1 and m = 2 and n = 1)", R"({"filter":{"n":{"$eq":1},"m":{"$eq":2}}})"},
      {"p.filter(n.x > 1 and n . x > 2)", R"({"filter":{"n.x":{"$gt":2}}})"},
      {"p.filter(n = 'a' and n = \"a\")", R"({"filter":{"n":{"$eq":"a"}}})"},
      {"p.filter(n = 1 and n > 0 and n = 2)", R"({"filter":{"n":{"$in":[]}}})"},
      {"p.filter(a = 0 or n = 1 and n = 9)",
       R"({"filter":{"$or":[{"a":{"$eq":0}},{"n":{"$in":[]}}]}})"},
      {"p.filter(n = 1 or n = 1)", R"({"filter":{"$or":[{"n":{"$eq":1}},{"n":{"$eq":1}}]}})"},
      {"p.filter(t contains 'x' and t contains 'axb')", R"({"filter":{"t":{"$contains":"axb"}}})"},
      {"p.filter(t startsWith 'ab' and t startsWith 'a')", R"({"filter":{"t":{"$startsWith":"ab"}}})"},
      {"p.filter(t startsWith 'ab' and t startsWith 'b')", R"({"filter":{"t":{"$in":[]}}})"},
      {"p.filter(t exists true and t exists false)", R"({"filter":{"t":{"$in":[]}}})"},
      {"p.filter(t contains 'x' and t contains 'y')",
       "the two 'contains' conditions on field 't' cannot be sent as one query"},
      {"p.filter(n = 1 and n = 1.0)", "the two 'eq' conditions on field 'n'"},
      {"p.filter(n = 9007199254740993 and n = 9007199254740992)", "the two 'eq' conditions"},
      {"p.filter(n > 1 and n > 'a')", "the two 'gt' conditions on field 'n'"},
      {"p.filter(n != 1 and n != 2)", "the two 'ne' conditions on field 'n'"},
      {"p.filter(n in [1] and n in [2])", "the two 'in' conditions on field 'n'"},
      {"p.filter(n ~ 'a' and n ~ 'b')", "the two 'regex' conditions on field 'n'"},
      {"p.filter(n between 1 and 2 and n between 0 and 3)", "the two 'between' conditions"},
      {"p.aggregate(t: sum(n), t: count)", "the aggregation name 't' is given twice"},
      {"p.filter(s = 'a\x93\xa6')", "the statement holds text that is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto q = orql::parse(c.src);
    ASSERT_TRUE(q) << c.src << ": " << utils::errorName(q.error());
    auto json = q->toJson();
    // The first character of the expected text picks the branch: an opening brace means JSON,
    // anything else the start of a refusal message. An empty expectation would therefore break
    // this test.
    if (c.want.front() == '{') {
      ASSERT_TRUE(json) << c.src << ": " << q->refusal().value_or("");
      EXPECT_EQ(*json, c.want) << c.src;
      utils::json::ParseOptions strict;
      // Parsing the output again with repeated keys forbidden checks the rule itself, independent
      // of the expected text in the table.
      strict.reject_duplicate_keys = true;
      EXPECT_TRUE(utils::json::parse(*json, strict)) << *json;
      // toJson and refusal have to agree: text means no refusal, and InvalidQuery means a message
      // that says why.
      EXPECT_FALSE(q->refusal()) << c.src;
    } else {
      ASSERT_FALSE(json) << c.src << " gave " << *json;
      EXPECT_EQ(json.error(), Error::InvalidQuery);
      EXPECT_TRUE(q->refusal().value_or("").starts_with(c.want))
          << c.src << ": " << q->refusal().value_or("");
    }
  }
}

// Quotes, braces and the words the server searches for, inside a value or
// a cursor, stay inside their JSON string: the text is valid JSON with the
// same shape, and the plain spellings do not appear.
TEST(OrqlQueryJson, ValuesCannotChangeTheQuery) {
  // The first value tries to close its string and the filter and then add a mutation. The second
  // is exactly the word aggregate, the third spells a count member through escaped quotes, and the
  // cursor tries the same from outside the filter.
  const std::string stmt =
      R"(users.filter(name = 'x"}},"mutation":{"type":"delete"},"a":{"b":"' or n = "aggregate" )"
      R"(or c = '\"count\":true').after('"}, "count":true, "x":"'))";
  auto q = orql::parse(stmt);
  ASSERT_TRUE(q) << utils::errorName(q.error());
  const std::string json = q->toJson().value();
  EXPECT_EQ(json.find("\"mutation\""), std::string::npos) << json;
  // Here the value's own JSON quotes complete the searched pattern, so escaping quotes inside
  // values is not enough. The word itself must be spelled differently and still read back as
  // aggregate, which is checked further down.
  EXPECT_EQ(json.find("\"aggregate\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"count\":true"), std::string::npos) << json;
  auto parsed = utils::json::parse(json);
  ASSERT_TRUE(parsed) << json;
  ASSERT_EQ(parsed->members().size(), 2u);  // filter and after only
  const auto* ors = parsed->find("filter")->find("$or");
  ASSERT_NE(ors, nullptr);
  ASSERT_EQ(ors->items().size(), 3u);
  // The values must also survive unchanged. Reading them back through the JSON parser gives the
  // statement's text with its escapes decoded.
  EXPECT_EQ(ors->items()[0].find("name")->find("$eq")->asString(),
            R"(x"}},"mutation":{"type":"delete"},"a":{"b":")");
  EXPECT_EQ(ors->items()[1].find("n")->find("$eq")->asString(), "aggregate");
  EXPECT_EQ(ors->items()[2].find("c")->find("$eq")->asString(), R"("count":true)");
  EXPECT_EQ(parsed->find("after")->asString(), R"("}, "count":true, "x":")");
}

// Builds the tree by hand to reach names the lexer would not give as an identifier, such as one
// holding a quote. Both filters carry no logic word and still end up in one group, as with and.
TEST(OrqlQueryJson, BuiltTreesEscapeNamesAndWriteDoubles) {
  orql::ast::QueryAST q;
  q.filters.push_back({"we\"ird", Value::floating(1e21), FilterOp::eq, LogicOp::none});
  q.filters.push_back({"mutation", Value::floating(0.5), FilterOp::gt, LogicOp::none});
  q.projection = std::vector<std::string_view>{"aggregate"};
  EXPECT_EQ(q.toJson().value(),
            "{\"filter\":{\"we\\\"ird\":{\"$eq\":1000000000000000000000.0},"
            "\"\\u006dutation\":{\"$gt\":0.5}},\"projection\":[\"\\u0061ggregate\"]}");
}

}  // namespace
