// libFuzzer target: arbitrary bytes as the server's JSON query text. The
// parsed query then goes through everything the executor does with it
// without a store: the mutation check, the index access path, and the
// matcher, projection, sort comparators and aggregation over a few fixed
// documents. Reading a query never fails, so only crashes, undefined
// behaviour and leaks count.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/query/query_aggregation.h"
#include "db/src/query/query_engine.h"
#include "db/src/query/query_helpers.h"
#include "lib/bson/json_interop.h"

namespace {

namespace qe = query::query_engine;
namespace qh = query::query_helpers;

// Documents of every value kind a predicate compares with, nested ones too.
const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    for (std::string_view json : {
             R"({"name":"ann","age":31,"score":2.5,"ok":true,"tags":["a","b"],"addr":{"city":"x","zip":7}})",
             R"({"name":"bob","age":-4,"score":1e300,"ok":false,"n":null,"big":9007199254740993})",
             R"({"name":"","age":2147483648,"addr":{"city":"","geo":{"lat":1.5}}})",
         }) {
      if (auto bytes = bson::json_interop::fromJson(json)) out.push_back(std::move(*bytes));
    }
    return out;
  }();
  return docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qe::ParsedQuery query = qe::parseJsonQuery(text);
  (void)qe::checkMutationQuery(query);
  if (auto strategy = query.getBestIndexStrategy()) {
    (void)strategy->fieldName();
    (void)qe::strategyCoversQuery(query, *strategy);
  }
  for (const auto& group : query.or_predicates) (void)qe::bestIndexStrategy(group);

  const auto& docs = documents();
  query::query_aggregation::Aggregation aggregation(query);
  for (const std::string& doc : docs) {
    (void)qh::matchesAllPredicates(doc, query);
    for (const qe::Predicate& p : query.predicates) {
      if (p.regex_pattern) (void)qe::simpleRegexMatch("ann bob", *p.regex_pattern);
    }
    if (query.projection_fields) (void)qh::applyProjection(doc, *query.projection_fields);
    aggregation.process(doc);
    for (const std::string& other : docs) {
      (void)qh::compareByMultiFields(doc, other, query.sort_fields);
      if (query.sort_field) (void)qh::compareByField(doc, other, *query.sort_field, query.sort_ascending);
    }
  }
  (void)aggregation.toBson();
  return 0;
}
