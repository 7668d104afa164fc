/*
 * Checks how query text becomes a ParsedQuery and what is then decided from it: which index path
 * serves it, whether that path settles the filter alone, and whether a read or a mutation may run.
 * Most parse tests flatten the result to one string and compare it with a literal, so an
 * unexpected extra condition fails just as a lost one does. The strategy and mutation tests also
 * start from JSON, so a change in parsing can show up there too. Text matching and the aggregate
 * accumulators are called directly, without a query around them.
 */
#include "db/src/query/query_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace query::query_engine {
namespace {

using storage::field_extractor::FieldValueTag;

std::string describeValue(const FieldValue& v) {
  char buf[64];
  switch (v.tag()) {
    case FieldValueTag::i64_val: return "i:" + std::to_string(*v.getIf<int64_t>());
    case FieldValueTag::f64_val:
      std::snprintf(buf, sizeof buf, "f:%g", *v.getIf<double>());
      return buf;
    case FieldValueTag::string: return "s:" + *v.getIf<std::string>();
    case FieldValueTag::bool_val: return *v.getIf<bool>() ? "b:true" : "b:false";
    default: return "?";
  }
}

// The operator's numeric value is the index, with no bounds check, so this table must keep the
// order in which Operator declares its members. An operator added in the middle without a matching
// name here would shift every later name.
std::string opName(Operator op) {
  static const char* kNames[] = {"eq", "ne",          "gt", "gte",    "lt",    "lte",
                                 "contains", "starts_with", "in", "exists", "regex", "between"};
  return kNames[static_cast<int>(op)];
}

// The shape follows the operator: a value list prints in brackets, and everything else prints its
// value followed by the optional parts that are set. A range over 1 and 2.5 on field a gives "a
// between i:1..f:2.5".
std::string describePredicate(const Predicate& p) {
  std::string s = p.field_name + " " + opName(p.op) + " ";
  if (p.op == Operator::in) {
    s += "[";
    // A list that is absent and one that is empty both come out as "[]".
    if (p.in_values) {
      for (size_t i = 0; i < p.in_values->size(); ++i) {
        s += (i ? "," : "") + describeValue((*p.in_values)[i]);
      }
    }
    return s + "]";
  }
  s += describeValue(p.value);
  if (p.upper_value) s += ".." + describeValue(*p.upper_value);
  // A regex predicate carries its text twice, as the value and as the pattern, and both are
  // printed so that a difference between them shows: "a regex s:^ab /^ab/".
  if (p.regex_pattern) s += " /" + *p.regex_pattern + "/";
  return s;
}

std::string describeList(const std::vector<Predicate>& ps) {
  std::string s;
  for (size_t i = 0; i < ps.size(); ++i) s += (i ? "; " : "") + describePredicate(ps[i]);
  return s;
}

// An empty list gives an empty string, which is why an empty grouping is expected as "GROUP " with
// a trailing space.
std::string joinNames(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) s += (i ? "," : "") + names[i];
  return s;
}

// Everything a query holds, leaving out defaults, so one string comparison
// checks the whole result of a parse.
std::string describe(const ParsedQuery& q) {
  // Parts are added in a fixed order, so expected strings follow this order and not the order of
  // keys in the JSON.
  std::vector<std::string> parts;
  if (!q.predicates.empty()) parts.push_back("AND[" + describeList(q.predicates) + "]");
  if (!q.or_predicates.empty()) {
    std::string s = "OR";
    for (const auto& g : q.or_predicates) s += "[" + describeList(g) + "]";
    parts.push_back(s);
  }
  // The primary sort field and the full key list are printed separately because a parse can fill
  // the second without the first, as an orderBy with an unusable first element does.
  if (q.sort_field) parts.push_back("SORT " + *q.sort_field + (q.sort_ascending ? " asc" : " desc"));
  if (!q.sort_fields.empty()) {
    std::string s = "KEYS ";
    for (size_t i = 0; i < q.sort_fields.size(); ++i) {
      s += (i ? "," : "") + q.sort_fields[i].field + (q.sort_fields[i].ascending ? ":asc" : ":desc");
    }
    parts.push_back(s);
  }
  // The limit is optional, so a limit of 0 still prints. The offset is a plain number, so an
  // explicit 0 looks the same as none.
  if (q.limit) parts.push_back("LIMIT " + std::to_string(*q.limit));
  if (q.offset != 0) parts.push_back("OFFSET " + std::to_string(q.offset));
  if (q.after_key) {
    char buf[40];
    // printf has no conversion for 128-bit integers, so the key is printed as two 64-bit halves;
    // the second cast keeps just the low 64 bits. Zero padding makes it 32 digits, which with the
    // terminator needs 33 of the 40 bytes.
    std::snprintf(buf, sizeof buf, "%016llx%016llx",
                  static_cast<unsigned long long>(*q.after_key >> 64),
                  static_cast<unsigned long long>(*q.after_key));
    parts.push_back(std::string("AFTER ") + buf);
  }
  if (q.projection_fields) parts.push_back("PROJ " + joinNames(*q.projection_fields));
  // The flag decides, not the list, so an aggregate object with no entries still prints a bare
  // "AGG".
  if (q.is_aggregation_query) {
    std::string s = "AGG";
    // Indexed by the numeric value of AggregateFunction, so the names must stay in its declaration
    // order.
    static const char* kFn[] = {"count", "sum", "avg", "min", "max"};
    for (const auto& a : q.aggregations) {
      s += " " + a.name + ":" + kFn[static_cast<int>(a.function)] + ":" +
           a.field_name.value_or("-");
    }
    parts.push_back(s);
  }
  if (q.group_by_fields) parts.push_back("GROUP " + joinNames(*q.group_by_fields));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " | " : "") + parts[i];
  return out;
}

struct ParseCase {
  const char* text;
  const char* expected;
};

// Uses EXPECT, so one failing row does not hide the rest, and the query text is printed with the
// failure. The left side is a std::string, which makes the comparison one of contents and not of
// pointers.
void checkParses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    EXPECT_EQ(describe(parseJsonQuery(c.text)), c.expected) << c.text;
  }
}

// A duplicate key at any depth voids the whole text, not just the object holding it: the row with
// a nested duplicate also loses its limit of 1. The result then has no conditions at all, just
// like an empty query.
TEST(QueryParseTest, TextsThatAreNotQueriesSelectEverything) {
  checkParses({
      {"", ""},
      {"[]", ""},
      {"null", ""},
      {"42", ""},
      {"{\"filter\": {\"a\": 1}", ""},  // syntax error
      {"{\"filter\": {\"a\": 1, \"a\": 2}}", ""},
      {"{\"limit\": 1, \"filter\": {\"x\": {\"k\": 1, \"k\": 1}}}", ""},  // nested duplicate
      {"{}", ""},
  });
  // Both texts describe as an empty string, so this flag is what separates a rejected text from a
  // genuine empty object. checkMutationQuery gives different answers for the two.
  EXPECT_FALSE(parseJsonQuery("{\"a\":1,\"a\":1}").was_json_object);
  EXPECT_TRUE(parseJsonQuery("{}").was_json_object);
}

// Operators on one field become separate predicates in written order. A value that cannot be held
// drops its condition: null, arrays, an integer too wide for 64 bits, or 1e400, which overflows a
// double. A value list instead drops just the bad elements and stays even when empty, while a
// range needs exactly two usable bounds. For "$exists" only false means absent; 0 and null both
// read as true. The row with an empty field name explains the double space before its "eq".
TEST(QueryParseTest, FilterConditions) {
  checkParses({
      {R"({"filter": {"a": 1, "b": 2.5, "c": "x", "d": true, "": false}})",
       "AND[a eq i:1; b eq f:2.5; c eq s:x; d eq b:true;  eq b:false]"},
      {R"({"filter": {"a": null, "b": [1, 2], "c": 99999999999999999999, "d": 1e400}})", ""},
      {R"({"filter": {"$and": [{"a": 1}], "$where": "x", "$or": 5}})", ""},
      {R"({"filter": {"a.b.c": {"$gte": 1, "$lt": 5}}})", "AND[a.b.c gte i:1; a.b.c lt i:5]"},
      {R"({"filter": {"a": {"$eq": 1, "$ne": "x", "$gt": 1.5, "$lte": -2,
                            "$contains": "y", "$startsWith": "z", "$nope": 1, "$gt2": 3}}})",
       "AND[a eq i:1; a ne s:x; a gt f:1.5; a lte i:-2; a contains s:y; a starts_with s:z]"},
      {R"({"filter": {"a": {"$eq": null, "$ne": [1], "$gt": {}}}})", ""},
      {R"({"filter": {"a": {"$in": [1, "x", null, [2], true]}}})", "AND[a in [i:1,s:x,b:true]]"},
      {R"({"filter": {"a": {"$in": []}}})", "AND[a in []]"},
      {R"({"filter": {"a": {"$in": 5}}})", ""},
      {R"({"filter": {"a": {"$exists": 0}, "b": {"$exists": false}, "c": {"$exists": null}}})",
       "AND[a exists b:true; b exists b:false; c exists b:true]"},
      {R"({"filter": {"a": {"$regex": "^ab"}, "b": {"$regex": 1}}})", "AND[a regex s:^ab /^ab/]"},
      {R"({"filter": {"a": {"$between": [1, 2.5]}}})", "AND[a between i:1..f:2.5]"},
      {R"({"filter": {"a": {"$between": [1]}, "b": {"$between": [1, null]},
                      "c": {"$between": [1, 2, 3]}, "d": {"$between": "1,2"}}})",
       ""},
  });
}

// A group whose conditions were all dropped must go as well: a conjunction of nothing holds for
// every document, so keeping it would make the whole OR true. The rewrite to a value list also
// matters for index choice, since the strategy test below expects an "in" path for the rewritten
// form and "none" for groups on different fields.
TEST(QueryParseTest, OrGroupsAndTheirRewrite) {
  checkParses({
      // Equalities on one field become one value list.
      {R"({"filter": {"$or": [{"s": "x"}, {"s": "y"}, {"s": 3}]}})", "AND[s in [s:x,s:y,i:3]]"},
      // Not rewritten: an AND condition beside, other fields, other
      // operators, a group of two, a single group.
      {R"({"filter": {"t": 1, "$or": [{"s": "x"}, {"s": "y"}]}})",
       "AND[t eq i:1] | OR[s eq s:x][s eq s:y]"},
      {R"({"filter": {"$or": [{"s": "x"}, {"u": "y"}]}})", "OR[s eq s:x][u eq s:y]"},
      {R"({"filter": {"$or": [{"s": "x"}, {"s": {"$ne": "y"}}]}})", "OR[s eq s:x][s ne s:y]"},
      {R"({"filter": {"$or": [{"s": "x"}, {"s": "y", "t": 1}]}})",
       "OR[s eq s:x][s eq s:y; t eq i:1]"},
      {R"({"filter": {"$or": [{"s": "x"}]}})", "OR[s eq s:x]"},
      // Non-objects and empty groups are dropped; "$" keys do not nest.
      {R"({"filter": {"$or": [1, {}, {"a": null}, {"$or": [{"b": 1}]}, {"c": {"$lt": 2}}]}})",
       "OR[c lt i:2]"},
  });
}

// In "sort" only a negative integer means descending, so -1.0 and "desc" both sort ascending. In
// "orderBy" only the exact lower-case "desc" does. When "sort" is present "orderBy" is not
// consulted, even if the "sort" value is unusable.
TEST(QueryParseTest, SortKeys) {
  checkParses({
      {R"({"sort": {"a": -1, "b": 1}})", "SORT a desc | KEYS a:desc,b:asc"},
      {R"({"sort": {"a": -1.0}})", "SORT a asc | KEYS a:asc"},
      {R"({"sort": {"a": 0, "b": "desc", "c": -7}})", "SORT a asc | KEYS a:asc,b:asc,c:desc"},
      {R"({"sort": "a", "orderBy": {"field": "b"}})", ""},
      {R"({"orderBy": {"field": "b", "direction": "desc"}})", "SORT b desc | KEYS b:desc"},
      {R"({"orderBy": {"field": "b", "direction": "DESC"}})", "SORT b asc | KEYS b:asc"},
      {R"({"orderBy": {"field": "b", "direction": 1}})", "SORT b asc | KEYS b:asc"},
      {R"({"orderBy": {"field": 5}})", ""},
      {R"({"orderBy": [{"field": "a", "direction": "desc"}, {"field": "b"}]})",
       "SORT a desc | KEYS a:desc,b:asc"},
      // Element 0 unusable: no primary key, later keys still listed.
      {R"({"orderBy": [{"direction": "desc"}, {"field": "b", "direction": "desc"}]})",
       "KEYS b:desc"},
      {R"({"orderBy": []})", ""},
  });
}

// The limit keeps the low 32 bits of an integer: -1 becomes 4294967295, 4294967296 becomes 0 and
// 4294967297 becomes 1. Doubles and strings are ignored. An "offset" key hides "skip" even when
// its own value is unusable. The resume key is hexadecimal in either case, may have a leading plus
// and single underscores between digits, and is bounded by its value rather than its length, so 33
// digits with leading zeros still fit.
TEST(QueryParseTest, PagingAndResumeKey) {
  checkParses({
      {R"({"limit": 10, "offset": 5})", "LIMIT 10 | OFFSET 5"},
      {R"({"limit": -1})", "LIMIT 4294967295"},
      {R"({"limit": 4294967296})", "LIMIT 0"},
      {R"({"limit": 4294967297})", "LIMIT 1"},
      {R"({"limit": 10.0})", ""},
      {R"({"limit": "10"})", ""},
      {R"({"skip": 3})", "OFFSET 3"},
      {R"({"offset": "5", "skip": 3})", ""},
      {R"({"after": "0123456789abcdef0123456789ABCDEF"})",
       "AFTER 0123456789abcdef0123456789abcdef"},
      {R"({"after": "+ff"})", "AFTER 000000000000000000000000000000ff"},
      {R"({"after": "f_f"})", "AFTER 000000000000000000000000000000ff"},
      {R"({"after": "000000000000000000000000000000001"})",
       "AFTER 00000000000000000000000000000001"},
  });
  // None of these may yield a key: an underscore must stand between two digits, a sign needs
  // digits after it, a "0x" prefix is not accepted, and 2^128 is one more than 128 bits can hold.
  for (const char* bad : {R"({"after": "zz"})", R"({"after": ""})", R"({"after": "_f"})",
                          R"({"after": "f_"})", R"({"after": "f__f"})", R"({"after": "0xff"})",
                          R"({"after": "-1"})", R"({"after": "+"})",
                          R"({"after": "100000000000000000000000000000000"})",  // 2^128
                          R"({"after": 255})"}) {
    EXPECT_FALSE(parseJsonQuery(bad).after_key.has_value()) << bad;
  }
}

// A list of names keeps its strings and skips other elements. An empty projection counts as none,
// but an empty "group_by" is still recorded as a grouping. "$pluck" wins over "projection",
// whereas an unusable "select" still blocks "pluck". One aggregate name yields a spec per known
// function, so "n" appears twice, and function names are case-sensitive, so "$MIN" is ignored.
TEST(QueryParseTest, ProjectionAggregationAndGrouping) {
  checkParses({
      {R"({"select": ["a", "b.c"]})", "PROJ a,b.c"},
      {R"({"select": "a", "pluck": ["b"]})", ""},
      {R"({"select": [1, "a"]})", "PROJ a"},
      {R"({"select": []})", ""},
      {R"({"projection": ["p"], "$pluck": ["q"]})", "PROJ q"},
      {R"({"aggregate": {"n": {"$count": 1, "$sum": "x"}}})", "AGG n:count:- n:sum:x"},
      {R"({"aggregate": {"a": {"$avg": "p", "$MIN": "p"}, "b": 5, "c": {"$max": "q"}}})",
       "AGG a:avg:p c:max:q"},
      {R"({"aggregate": {}})", "AGG"},
      {R"({"aggregate": []})", ""},
      {R"({"group_by": ["city", 1, "zip"]})", "GROUP city,zip"},
      {R"({"group_by": []})", "GROUP "},
      {R"({"group_by": "city"})", ""},
      // Keys of other meanings and unknown keys change nothing.
      {R"({"count": true, "mutation": {"type": "delete"}, "Filter": {"a": 1}})", ""},
  });
}

// Describes a chosen index path as "eq FIELD", "in FIELD (n)" or
// "range FIELD [lo..hi)", with the enforced predicate positions.
std::string describeStrategy(const std::optional<IndexStrategy>& s) {
  if (!s) return "none";
  std::string out;
  if (const auto* eq = std::get_if<EqStrategy>(&s->path)) {
    out = "eq " + eq->predicate->field_name + " " + describeValue(eq->predicate->value);
  } else if (const auto* in = std::get_if<InListStrategy>(&s->path)) {
    out = "in " + std::string(in->field_name) + " (" + std::to_string(in->values->size()) + ")";
  } else {
    // Reached for whatever is neither of the two kinds above; std::get throws if the path ever
    // holds something other than a range.
    const auto& r = std::get<RangeStrategy>(s->path);
    // A missing bound prints as nothing beside a round bracket, so "$lte" 3 alone gives "(..i:3]".
    out = "range " + std::string(r.field_name) + " " + (r.min_inclusive ? "[" : "(") +
          (r.min_val ? describeValue(*r.min_val) : "") + ".." +
          (r.max_val ? describeValue(*r.max_val) : "") + (r.max_inclusive ? "]" : ")");
  }
  out += " @";
  // Positions are joined without a separator in the order the strategy lists them, so "@21" means
  // predicate 2 and then 1. This stays readable only while positions are single digits.
  for (size_t i : s->enforced) out += std::to_string(i);
  return out;
}

// The preference is equality, then a value list, then a "$between" range, then other ranges,
// wherever they stand in the filter; among plain ranges on several fields the first field wins. In
// the first row the bounds 5, 9 and 7 are predicates 0, 1 and 2. The lower bound from 2 replaces
// the one from 0, so only 2 and 1 are enforced.
TEST(QueryStrategyTest, ChoosesIndexPath) {
  struct Case {
    const char* filter;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"a": {"$gt": 5, "$lt": 9, "$gte": 7}})", "range a [i:7..i:9) @21"},
      {R"({"a": {"$ne": 1}, "b": {"$in": [1, 2]}, "c": 3})", "eq c i:3 @2"},
      {R"({"x": {"$between": [1, 2]}, "y": {"$in": []}})", "in y (0) @1"},
      {R"({"x": {"$lt": 1}, "y": {"$between": [1, 2]}})", "range y [i:1..i:2] @1"},
      {R"({"b": {"$lte": 3}, "a": {"$gt": 1}, "b2": {"$gt": 0}})", "range b (..i:3] @0"},
      {R"({"a": {"$gt": 1}})", "range a (i:1..) @0"},
      {R"({"a": {"$ne": 1, "$regex": "x", "$exists": true, "$contains": "y",
                 "$startsWith": "z"}})",
       "none"},
      {R"({"$or": [{"s": 1}, {"s": 2}]})", "in s (2) @0"},
      {R"({"t": {"$ne": 0}, "$or": [{"s": 1}, {"u": 2}]})", "none"},
  };
  for (const Case& c : cases) {
    // The std::string is needed because two string literals or char pointers cannot be joined with
    // +.
    ParsedQuery q = parseJsonQuery(std::string(R"({"filter": )") + c.filter + "}");
    EXPECT_EQ(describeStrategy(q.getBestIndexStrategy()), c.expected) << c.filter;
  }
}

// Covered means that the chosen path alone decides the filter, so each predicate must be among the
// enforced ones and no OR groups may remain. With "$gt" 5 and "$gte" 3 the range starts at 3, so
// values such as 4 are inside it although the filter excludes them.
TEST(QueryStrategyTest, CoverageNeedsEveryConditionEnforced) {
  struct Case {
    const char* filter;
    bool covered;
  };
  const Case cases[] = {
      {R"({"a": 1})", true},
      {R"({"a": {"$gte": 1, "$lt": 5}})", true},
      {R"({"a": {"$between": [1, 5]}})", true},
      {R"({"a": {"$in": [1, 5]}})", true},
      {R"({"$or": [{"s": 1}, {"s": 2}]})", true},
      {R"({"a": 1, "b": 2})", false},
      // Same field, but the index does not apply "$ne".
      {R"({"a": {"$gte": 1, "$ne": 5}})", false},
      // The later lower bound replaces the tighter earlier one.
      {R"({"a": {"$gt": 5, "$gte": 3}})", false},
      {R"({"a": {"$eq": 1, "$gt": 0}})", false},
      {R"({"a": 1, "$or": [{"b": 1}, {"c": 1}]})", false},
  };
  for (const Case& c : cases) {
    ParsedQuery q = parseJsonQuery(std::string(R"({"filter": )") + c.filter + "}");
    auto s = q.getBestIndexStrategy();
    // The strategy is dereferenced on the next line, so a missing one has to end the test here.
    ASSERT_TRUE(s.has_value()) << c.filter;
    EXPECT_EQ(strategyCoversQuery(q, *s), c.covered) << c.filter;
  }
}

// An empty object or an empty filter is accepted as a plain request for everything. What is
// refused is a text that asked for something but ended with no condition, since it would then
// select every document. One surviving condition is enough: {"a": 1, "b": null} passes although
// the part on b was dropped.
TEST(QueryMutationCheckTest, RefusesSelectionsThatWidenToEverything) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"filter": {}})", true},
      {R"({"filter": {"a": 1}, "limit": 2})", true},
      {R"({"filter": {"a": 1, "b": null}})", true},
      {R"({"filter": {"$or": [{"a": 1}]}})", true},
      {"", false},
      {"not json", false},
      {"[]", false},
      {R"({"filter": {"a": 1, "a": 2}})", false},
      {R"({"filter": {"a": null}})", false},
      {R"({"filter": {"$and": [{"a": 1}]}})", false},
      {R"({"filter": {"a": {"$nope": 1}}})", false},
      {R"({"filter": {"$or": [{"a": null}]}})", false},
      {R"({"filter": "a = 1"})", false},
      {R"({"filter": null})", false},
  };
  for (const Case& c : cases) {
    auto r = checkMutationQuery(parseJsonQuery(c.text));
    EXPECT_EQ(r.has_value(), c.accepted) << c.text;
    // The error is read only for refused queries, as an accepted one holds no error to read.
    if (!r) {
      EXPECT_EQ(r.error(), utils::Error::InvalidQuery) << c.text;
    }
  }
}

// A query's parsed form has a bound: its JSON tree, and then the query
// built from it, which may hold a name many times over (one copy per
// operator, per aggregate function). Past either, the query is marked too
// large, holds nothing, and neither a read nor a change may run it; within
// it, the query is the unbounded one.
TEST(QueryParseTest, ParsedFormBeyondItsBoundIsRefused) {
  constexpr uint64_t kBound = 256 * 1024;
  // 24 KiB is chosen against the 256 KiB bound so that the name fits easily once but not twelve
  // times.
  const std::string name(24 * 1024, 'n');
  std::string group_by = R"({"group_by": [)";
  // The text itself is only about 149,000 bytes, under the bound of 262,144; it is the tree built
  // from its 20,000 strings that goes past it.
  for (int i = 0; i < 20000; ++i) group_by += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  group_by += "]}";
  std::string nested = R"({"filter": {"a": {"$in": [)";
  // Each element costs nine characters of text but four nested arrays in the tree, so about 50,000
  // bytes of text grow beyond the bound.
  for (int i = 0; i < 5000; ++i) nested += i ? ",[[[[1]]]]" : "[[[[1]]]]";
  nested += "]}}}";
  // Twelve operators give twelve predicates, each with its own copy of the name: 12 x 24 KiB is
  // 288 KiB, over the bound, while the tree holds the name once.
  const std::string every_operator =
      R"({"filter": {")" + name +
      R"(": {"$eq": 1, "$ne": 1, "$gt": 1, "$gte": 1, "$lt": 1, "$lte": 1, "$contains": "x",
              "$startsWith": "x", "$in": [1], "$exists": true, "$regex": "x",
              "$between": [1, 2]}}})";
  // Five functions make five copies, 120 KiB in all, so the same name stays within the bound here.
  const std::string every_function =
      R"({"aggregate": {")" + name +
      R"(": {"$count": 1, "$sum": "v", "$avg": "v", "$min": "v", "$max": "v"}}})";
  struct Case {
    std::string text;
    bool tree_fits;   // the JSON tree alone fits the bound
    bool query_fits;  // and so does the query built from it
  };
  const Case cases[] = {
      {R"({"filter": {"a": {"$in": [1, 2, 3]}}, "sort": {"a": -1}, "limit": 5})", true, true},
      {group_by, false, false},
      {nested, false, false},
      // A 24 KiB name once in the tree, once per condition in the query.
      {every_operator, true, false},
      {every_function, true, true},
  };
  for (const Case& c : cases) {
    // Some of these texts run past 100,000 bytes, so the trace shows just the start.
    SCOPED_TRACE(c.text.substr(0, 60));
    // The tree is read on its own first, which tells a text refused while being read from one
    // refused while the query is built.
    auto tree = readQueryJson(c.text, kBound);
    EXPECT_EQ(tree.has_value(), c.tree_fits);
    if (!tree) {
      EXPECT_EQ(tree.error(), utils::Error::QueryTooLarge);
      EXPECT_TRUE(refusesQueryText(tree.error()));
    }
    // Parsed without a bound, this is the reference for the bounded parse and must never be marked
    // too large itself.
    const ParsedQuery whole = parseJsonQuery(c.text);
    ASSERT_FALSE(whole.too_large);
    const ParsedQuery q = parseJsonQuery(c.text, kBound);
    EXPECT_EQ(q.too_large, !c.query_fits);
    if (q.too_large) {
      // Once emptied, such a query looks like one that selects everything, so both checks below
      // have to go by the mark and refuse it.
      EXPECT_TRUE(q.predicates.empty() && q.aggregations.empty() && !q.group_by_fields);
      EXPECT_EQ(checkReadQuery(q).error(), utils::Error::QueryTooLarge);
      EXPECT_EQ(checkMutationQuery(q).error(), utils::Error::QueryTooLarge);
    } else {
      EXPECT_TRUE(checkReadQuery(q));
      EXPECT_EQ(q.predicates.size(), whole.predicates.size());
      EXPECT_EQ(q.aggregations.size(), whole.aggregations.size());
      EXPECT_EQ(q.sort_fields.size(), whole.sort_fields.size());
    }
  }
}

// "^" counts only as the first character and "$" only as the last. Elsewhere they are literal, so
// "^a$b" looks for a text starting with the three characters "a$b" and does not match "ab". A lone
// "^" or "$" leaves an empty pattern, which matches any text, while "^$" matches just the empty
// one.
TEST(QueryRegexTest, AnchorsOnlyEverythingElseLiteral) {
  struct Case {
    const char* text;
    std::string pattern;
    bool match;
  };
  const Case cases[] = {
      {"abc", "^ab", true},      {"cab", "^ab", false},     {"abc", "bc$", true},
      {"abcd", "bc$", false},    {"abc", "^abc$", true},    {"abcc", "^abc$", false},
      {"xa.cx", "a.c", true},    {"abc", "a.c", false},     {"anything", "", true},
      {"", "^$", true},          {"x", "^$", false},        {"x", "^", true},
      {"x", "$", true},          {"a*", "a*", true},        {"aa", "a*", false},
      {"ab", "^a$b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simpleRegexMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
  }
  // A pattern of more than 256 bytes never matches, even where the text contains it, as these 300
  // bytes contain 257 of the same letter.
  std::string text(300, 'a');
  EXPECT_TRUE(simpleRegexMatch(text, std::string(256, 'a')));
  EXPECT_FALSE(simpleRegexMatch(text, std::string(257, 'a')));
}

// Substring search: the usual cases, and texts built so that a search
// comparing the pattern at every place does most of the pattern's length
// of work at each (a long run of one byte, the pattern that run with one
// other byte at its end).
TEST(QueryContainsTest, FindsEveryOccurrenceWhateverTheBytes) {
  const std::string run(200'000, 'a');
  struct Case {
    std::string text;
    std::string pattern;
    bool found;
  };
  // The row with zero bytes passes explicit lengths, since a std::string built from a bare literal
  // would stop at the first zero. In the 200,000-byte run searched for 100,000 of its letters and
  // a "b", comparing from the front at each of 100,000 places would read about 10^10 bytes.
  const Case cases[] = {
      {"hello", "", true},
      {"", "", true},
      {"", "x", false},
      {"hello", "hel", true},
      {"hello", "llo", true},
      {"hello", "hello!", false},
      {std::string("hel\0lo", 6), std::string("l\0l", 3), true},
      {run + "b", run.substr(0, 100'000) + "b", true},
      {run, run.substr(0, 100'000) + "b", false},
      {"b" + run, "b" + run.substr(0, 100'000), true},
      {run, run.substr(0, 2) + "b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containsText(c.text, c.pattern), c.found)
        << c.text.size() << " bytes ~ " << c.pattern.size() << " bytes";
    // The substring form of the pattern test is the same search.
    if (!c.pattern.empty() && c.pattern.size() <= 256 && c.pattern.front() != '^' &&
        c.pattern.back() != '$') {
      // The guard checks for an empty pattern before calling front() and back(), which need at
      // least one byte. It also leaves out anchored and over-long patterns, where the two
      // functions may answer differently.
      EXPECT_EQ(simpleRegexMatch(c.text, c.pattern), c.found);
    }
  }
}

TEST(AccumulatorTest, RunningAggregates) {
  using F = AggregateFunction;
  // The missing value counts for count but not for the numeric functions: count is 4, while the
  // average is 5.5 / 3. Min and max answer as doubles even where the winning input was an integer,
  // so 4 comes back as 4.0.
  const AggregateInput inputs[] = {int64_t{4}, std::nullopt, 2.5, int64_t{-1}};
  struct Case {
    F function;
    AggregateResult expected;
  };
  const Case cases[] = {
      {F::count, {int64_t{4}}}, {F::sum, {5.5}},  {F::avg, {5.5 / 3}},
      {F::min, {-1.0}},          {F::max, {4.0}},
  };
  for (const Case& c : cases) {
    AccumulatorState s = AccumulatorState::init(c.function);
    for (const auto& in : inputs) s.accumulate(in);
    AggregateResult r = s.finalize();
    EXPECT_EQ(r.kind(), c.expected.kind());
    EXPECT_EQ(r.v, c.expected.v) << static_cast<int>(c.function);
    // Nothing numeric fed: count 0, every float 0.0.
    AccumulatorState empty = AccumulatorState::init(c.function);
    // One missing value is fed, so count answers 1 while the other functions answer 0.0.
    empty.accumulate(std::nullopt);
    AggregateResult z = empty.finalize();
    if (c.function == F::count) {
      EXPECT_EQ(std::get<int64_t>(z.v), 1);
    } else {
      EXPECT_EQ(std::get<double>(z.v), 0.0);
    }
  }

  // Specs sharing a name feed one state, with the first spec's function.
  GroupAccumulator g;
  // The first call creates the state as a count and the second one's sum is ignored, so two
  // updates give 2 and not a total of the fives.
  g.update("n", F::count, int64_t{5});
  g.update("n", F::sum, int64_t{5});
  EXPECT_EQ(std::get<int64_t>(g.getResult("n")->v), 2);
  EXPECT_FALSE(g.getResult("other").has_value());
}

// $min and $max answer one value whatever order the values come in, as the
// sort order of values places them: a NaN with its sign bit set before
// every number, any other NaN after them all, -0 before 0.
TEST(AccumulatorTest, MinAndMaxIgnoreFeedOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    double min;
    double max;
  };
  const Case cases[] = {
      {{1.0, nan, 3.0}, 1.0, nan},
      {{1.0, -nan, 3.0}, -nan, 3.0},
      {{-inf, nan, -nan, inf}, -nan, nan},
      {{nan, inf}, inf, nan},
      {{-nan, -inf}, -nan, -inf},
      {{0.0, -0.0, 2.0}, -0.0, 2.0},
      {{-0.0, 0.0, -2.0}, -2.0, 0.0},
      {{nan}, nan, nan},
  };
  // Compared as bit patterns because a NaN never equals itself and -0.0 equals 0.0, so comparing
  // doubles would fail on the first and miss a wrong sign on the second.
  auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
  for (const Case& c : cases) {
    std::vector<size_t> order(c.values.size());
    // Indices are permuted instead of the values, since next_permutation needs a consistent
    // ordering and NaN has none under "<". Starting from ascending order makes the loop visit
    // every arrangement, 24 for the row with four values.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      AccumulatorState lo = AccumulatorState::init(AggregateFunction::min);
      AccumulatorState hi = AccumulatorState::init(AggregateFunction::max);
      for (size_t i : order) {
        lo.accumulate(c.values[i]);
        hi.accumulate(c.values[i]);
      }
      EXPECT_EQ(bits(std::get<double>(lo.finalize().v)), bits(c.min)) << c.values.size();
      EXPECT_EQ(bits(std::get<double>(hi.finalize().v)), bits(c.max)) << c.values.size();
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace query::query_engine
