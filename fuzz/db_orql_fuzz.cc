// libFuzzer target: arbitrary bytes as an orql statement, its query text
// read by the server's query parser. A text the client writes is one the
// server reads as a query: JSON without a repeated key. And where the
// client folds two conditions with one operator on one field, the server
// selects from a few fixed documents exactly what it selects when asked
// for each condition alone, joined as the statement joins them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/query/query_engine.h"
#include "db/src/query/query_helpers.h"
#include "lib/bson/json_interop.h"
#include "lib/orvane_client/orql/parser.h"

namespace {

namespace qe = query::query_engine;
using query::query_helpers::matchesAllPredicates;

// Values of every kind a condition compares with, at the names a short
// statement is likely to use, nested ones too.
constexpr std::string_view kDocuments[] = {
    R"({"n":1,"s":"ab","t":"xy","b":true,"a":{"b":2}})",
    R"({"n":7.5,"s":"b","t":"x","b":false,"a":{"b":-1}})",
    R"({"n":9007199254740993,"s":"","t":"yx"})",
    R"({"n":-0.0,"s":"abc","b":1})",
    R"({"n":"9","s":5,"t":["x"]})",
    R"({})",
};

const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    for (std::string_view json : kDocuments) out.push_back(bson::json_interop::fromJson(json).value());
    return out;
  }();
  return docs;
}

// The server's query for one condition alone; nullopt when the client
// has no text for it (text that is not UTF-8, which a fold may drop).
std::optional<qe::ParsedQuery> alone(const orql::ast::FilterExpr& f) {
  orql::ast::QueryAST one;
  one.filters.push_back({f.field, f.value, f.op, orql::ast::LogicOp::none});
  auto text = one.toJson();
  if (!text) return std::nullopt;
  return qe::parseJsonQuery(*text);
}

// The statement's selection built from single conditions: groups joined
// by or, conditions within a group by and; a group of no condition is left
// out when there are groups, and no group at all selects everything.
bool expected(const std::vector<qe::ParsedQuery>& conditions,
              const std::vector<orql::ast::FilterExpr>& filters, std::string_view doc) {
  bool any_group = false, any_match = false;
  std::optional<bool> group;  // nullopt: no condition in the group yet
  for (size_t i = 0; i < filters.size(); ++i) {
    // An operand the server does not take gives no condition, which it
    // leaves out of a group.
    const qe::ParsedQuery& c = conditions[i];
    if (!c.predicates.empty() || !c.or_predicates.empty()) {
      group = group.value_or(true) && matchesAllPredicates(doc, c);
    }
    const bool ends = filters[i].logic == orql::ast::LogicOp::or_ || i + 1 == filters.size();
    if (!ends) continue;
    if (group) {
      any_group = true;
      any_match = any_match || *group;
    }
    group.reset();
  }
  return !any_group || any_match;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view statement(reinterpret_cast<const char*>(data), size);
  auto tree = orql::parse(statement);
  if (!tree) return 0;
  auto text = tree->toJson();
  if (text.has_value() == tree->refusal().has_value()) __builtin_trap();
  if (!text) return 0;
  const qe::ParsedQuery q = qe::parseJsonQuery(*text);
  if (q.refused_text || !q.was_json_object) __builtin_trap();
  // Large trees only cost time; the folding is the same on small ones.
  if (tree->filters.size() > 8) return 0;
  std::vector<qe::ParsedQuery> conditions;
  for (const auto& f : tree->filters) {
    auto c = alone(f);
    if (!c) return 0;
    conditions.push_back(std::move(*c));
  }
  for (const std::string& doc : documents()) {
    if (matchesAllPredicates(doc, q) != expected(conditions, tree->filters, doc)) {
      __builtin_trap();
    }
  }
  return 0;
}
