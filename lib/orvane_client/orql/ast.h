#pragma once
// The orql query tree, and its writing as the JSON query text the database
// server reads.
//
// Ownership: `store`, field names, string values, `after_val`, projection
// and grouping entries and aggregation names and fields are views (into the
// statement for a parsed tree, into the caller's texts for a built one);
// they must outlive the tree. The tree owns its lists, array values and the
// mutation payload.
//
// String values and the cursor keep the escapes written in the statement;
// toJson decodes them and writes every text as an escaped JSON string, so
// no value or name can change the shape of the query. Servers of earlier
// builds picked the operation by searching the raw text for "mutation",
// "aggregate" and "count":true, so those words inside values and names are
// written with a \u escape for their first letter: such a server, too,
// reads them as values.
//
// Thread-safety: a tree is a value; toJson only reads it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace orvane_client::orql::ast {

using u128 = utils::coding::u128;

enum class ValueTag : uint8_t { string = 0, int_ = 1, float_ = 2, bool_ = 3, null = 4, array = 5 };

struct Value {
  ValueTag tag = ValueTag::null;
  std::string_view str;  // string: the text as written, escapes included
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::vector<Value> items;  // array

  static Value string(std::string_view s) {
    Value x;
    x.tag = ValueTag::string;
    x.str = s;
    return x;
  }
  static Value integer(int64_t v) {
    Value x;
    x.tag = ValueTag::int_;
    x.i = v;
    return x;
  }
  static Value floating(double v) {
    Value x;
    x.tag = ValueTag::float_;
    x.f = v;
    return x;
  }
  static Value boolean(bool v) {
    Value x;
    x.tag = ValueTag::bool_;
    x.b = v;
    return x;
  }
  static Value null() { return {}; }
  static Value array(std::vector<Value> v) {
    Value x;
    x.tag = ValueTag::array;
    x.items = std::move(v);
    return x;
  }

  // Appends the value as JSON: strings decoded and re-escaped, doubles as
  // the shortest plain decimal with a "." that reads back the same (null
  // when not finite), array elements separated by ", ".
  void formatTo(std::string& out) const;
};

enum class FilterOp : uint8_t {
  eq = 0,
  ne = 1,
  gt = 2,
  gte = 3,
  lt = 4,
  lte = 5,
  regex = 6,
  in = 7,
  contains = 8,
  starts_with = 9,
  exists = 10,
  between = 11,
};
std::string_view toJsonOp(FilterOp op);

enum class LogicOp : uint8_t { none = 0, and_ = 1, or_ = 2 };

// One condition; `logic` joins it to the condition after it.
struct FilterExpr {
  std::string_view field;
  Value value;
  FilterOp op = FilterOp::eq;
  LogicOp logic = LogicOp::none;
};

enum class OrderDir : uint8_t { asc = 0, desc = 1 };
std::string_view toString(OrderDir dir);

struct OrderByExpr {
  std::string_view field;
  OrderDir direction = OrderDir::asc;
};

enum class AggFunc : uint8_t { count = 0, sum = 1, avg = 2, min = 3, max = 4 };
std::string_view toJsonOp(AggFunc func);

struct AggregationExpr {
  std::string_view name;
  std::optional<std::string_view> field;
  AggFunc func = AggFunc::count;
};

enum class MutationKind : uint8_t { insert = 0, update = 1, delete_ = 2 };

// insert/update carry their document bytes (raw JSON as parsed; callers may
// put a BSON document there instead); delete carries nothing.
struct Mutation {
  MutationKind kind = MutationKind::delete_;
  std::string payload;
};

enum class QueryType : uint8_t { select = 0, count = 1, exists = 2, aggregate = 3 };

struct QueryAST {
  std::optional<u128> doc_id;
  std::optional<std::string_view> store;
  std::vector<FilterExpr> filters;
  std::optional<std::vector<std::string_view>> projection;
  std::optional<std::vector<OrderByExpr>> order_by;
  std::optional<std::string_view> after_val;
  std::optional<std::vector<std::string_view>> group_by;
  std::optional<std::vector<AggregationExpr>> aggregations;
  std::optional<Mutation> mutation;
  std::optional<uint32_t> limit_val;
  std::optional<uint32_t> skip_val;
  QueryType query_type = QueryType::select;
  // The dotted names of field paths the statement writes with blanks
  // around their dots ("a . b" is the field a.b); names above may be views
  // into them. Shared, so that a copy of the tree keeps them alive too.
  std::vector<std::shared_ptr<const std::string>> path_names;

  // The JSON query text: members "filter" (always), "projection",
  // "orderBy", "limit", "skip", "after", "group_by", "aggregate", "count"
  // and "mutation" in that order, absent ones left out, no whitespace
  // except ", " inside value arrays. Conditions joined by `or` become
  // {"$or":[group, ...]}, `and` binding tighter.
  //
  // Within a group each field's operators are the keys of one object, so
  // two conditions with one operator on one field are folded into one
  // where that selects exactly the same documents (the larger bound of two
  // `>`, the longer of two nested `contains` texts, ...); two that no
  // document can meet both (`=` of two distinct values, `exists` true and
  // false) become {"$in":[]}, which meets nothing. Fails with InvalidQuery,
  // writing nothing, when two conditions cannot be folded so, two
  // aggregations share a name, or a name or value is not UTF-8 (the
  // server's reader refuses such a text): refusal() says which.
  [[nodiscard]] utils::Result<std::string> toJson() const;
  // Why toJson fails, naming the field or aggregation; nullopt when it
  // does not.
  std::optional<std::string> refusal() const;
  // A statement reads (count(), aggregate(), groupBy(), pluck()) or changes
  // documents (insert(), set(), delete()), never both: a read joined to a
  // change could only be answered by doing the change. Says so naming the
  // two operations; nullopt for a statement that does one or the other.
  // toJson refuses such a tree with this reason.
  std::optional<std::string> readJoinedToChange() const;
};

// Appends `text` as a JSON string after decoding backslash escapes written
// in an orql statement (\" \' \\ \/ \b \f \n \r \t \uXXXX; any other
// escaped byte stands for itself), with the reserved words escaped as the
// file comment says.
void appendStatementString(std::string& out, std::string_view text);
// As appendStatementString for a text without escapes of its own (names).
void appendName(std::string& out, std::string_view text);

}  // namespace orvane_client::orql::ast
