#pragma once
// Programmatic orql queries bound to one client connection: setters fill a
// query tree, run() picks the data operation that fits, sends it and turns
// the reply into a QueryResponse.
//
// Operation chosen by run(), first match wins:
//   scan_params            -> Scan
//   read_by_id_value       -> Read
//   mutation insert        -> Insert (auto_create)
//   mutation update        -> Query with the tree's JSON (filter + mutation);
//                             refused without a condition, like a delete
//   mutation delete        -> Delete with the tree's JSON as query, or with
//                             no query when there is no condition (the
//                             server refuses that)
//   aggregations present   -> Aggregate with the tree's JSON
//   otherwise              -> Query with the tree's JSON
// A mutation beside a read (ast::QueryAST::readJoinedToChange) is refused
// first, with nothing sent.
//
// The query borrows its client and every name, value and text given to the
// setters; they must outlive it. A query may be run any number of times.
// Thread-safety: none; the client must not be shared by two running queries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orvane_client/client.h"
#include "lib/orvane_client/orql/ast.h"
#include "lib/utils/error.h"

namespace orvane_client::orql::builder {

using ast::u128;

// The outcome of a query the server answered.
struct QueryResponse {
  std::optional<std::string> data;           // the reply's content on success
  std::optional<std::string> error_message;  // the reply's content on failure
  // 1 for a document read, inserted, updated or deleted; 0 otherwise.
  size_t count = 0;
  bool success = false;
};

struct ScanParams {
  std::optional<u128> start_key;
  uint32_t count = 0;
};

struct RangeParams {
  u128 start_id = 0;
  u128 end_id = 0;
  std::optional<uint32_t> max_count;
};

// Message of an update refused for want of a condition.
inline constexpr std::string_view kUpdateWithoutFilter =
    "update without a filter is refused: it would change every document";
// Message of a delete refused for want of a condition (the server would
// refuse it too, without saying why).
inline constexpr std::string_view kDeleteWithoutFilter =
    "delete without a filter is refused: say which documents, as in store.filter(...).delete()";

class Query {
 public:
  explicit Query(OrvaneClient& client) : client_(&client) {}

  Query& store(std::string_view name);
  Query& readById(u128 id);
  Query& where(std::string_view field, ast::FilterOp op, ast::Value value);
  // Joins to the previous condition with `or`: where(a).orWhere(b).where(c)
  // means a or (b and c).
  Query& orWhere(std::string_view field, ast::FilterOp op, ast::Value value);
  Query& select(const std::vector<std::string_view>& fields);
  Query& orderBy(std::string_view field, ast::OrderDir dir = ast::OrderDir::asc);
  Query& groupBy(std::string_view field);
  Query& aggregate(std::string_view name, std::optional<std::string_view> field,
                   ast::AggFunc func);
  Query& count(std::string_view name) { return aggregate(name, std::nullopt, ast::AggFunc::count); }
  Query& sum(std::string_view name, std::string_view field) {
    return aggregate(name, field, ast::AggFunc::sum);
  }
  Query& avg(std::string_view name, std::string_view field) {
    return aggregate(name, field, ast::AggFunc::avg);
  }
  Query& min(std::string_view name, std::string_view field) {
    return aggregate(name, field, ast::AggFunc::min);
  }
  Query& max(std::string_view name, std::string_view field) {
    return aggregate(name, field, ast::AggFunc::max);
  }
  Query& limit(uint32_t n);
  Query& skip(uint32_t n);
  Query& after(std::string_view cursor);
  Query& countOnly();
  // Sets the mutation (insert/update with document bytes, or delete).
  Query& mutation(ast::Mutation m);

  // Runs the query. Errors: NoStoreSpecified (nothing sent),
  // DocumentNotFound (read by key answered with a status other than ok),
  // InvalidResponse (the reply is not a Reply), and the client's errors.
  // A refusal by the server is a response with success false, and so is a
  // tree that has no query text (ast::QueryAST::toJson), with its reason
  // and nothing sent.
  [[nodiscard]] utils::Result<QueryResponse> run() const;
  // The plain-query step of run(): Query with the tree's JSON on `ns`.
  [[nodiscard]] utils::Result<QueryResponse> executeQuery(std::string_view ns) const;

  // Public so that callers can assign the fields no setter covers.
  ast::QueryAST ast;
  std::optional<u128> read_by_id_value;
  std::optional<ScanParams> scan_params;
  std::optional<RangeParams> range_params;  // carried; run() does not use it
  std::optional<std::string_view> store_name;
  std::optional<std::string_view> index_name;

 private:
  OrvaneClient* client_;
};

}  // namespace orvane_client::orql::builder
