/*
 * Collects the parts of a query in a tree, then turns that tree into one request to the client and
 * the reply into a response. The setters only change the object and return it for chaining;
 * nothing is sent until run() or executeQuery(). run() settles on one step, refuses trees that
 * must not be sent, builds the request and reads the reply according to the same step. Refusals
 * come back as responses with a message, while client failures and replies of the wrong kind come
 * back as errors.
 */
#include "lib/orvane_client/orql/builder.h"

#include <string>

namespace orvane_client::orql::builder {

using utils::Error;
using utils::fail;
using utils::Result;
namespace op = proto::operation;

namespace {

// run() decides this once, and its guards and both switches rely on it. A new value needs a case
// that fills the request; in the reply switch it would fall to the default.
enum class Step { scan, read_by_id, insert, update, delete_, aggregate, query };

// Makes an owned string, so the response does not depend on the reply's lifetime. Absent data
// stays nullopt, distinct from an empty text.
std::optional<std::string> copyData(const op::Reply& r) {
  if (!r.data) return std::nullopt;
  return std::string(*r.data);
}

// The answer to a tree that has no query text: nothing is sent.
QueryResponse refused(const ast::QueryAST& tree) {
  QueryResponse out;
  out.error_message = tree.refusal();
  return out;
}

}  // namespace

Query& Query::store(std::string_view name) {
  // Both copies are set, but run() reads only store_name: assigning ast.store directly still ends
  // in NoStoreSpecified.
  store_name = name;
  ast.store = name;
  return *this;
}

Query& Query::readById(u128 id) {
  read_by_id_value = id;
  return *this;
}

Query& Query::where(std::string_view field, ast::FilterOp fop, ast::Value value) {
  // A string value is decoded as statement text by toJson, so a backslash followed by n in it is
  // sent as a newline; a literal backslash must be doubled.
  ast.filters.push_back({field, std::move(value), fop, ast::LogicOp::none});
  return *this;
}

Query& Query::orWhere(std::string_view field, ast::FilterOp fop, ast::Value value) {
  // The connector lives on the earlier condition, so it is the last one that changes, not the new
  // one. With no condition yet, this acts as a plain where().
  if (!ast.filters.empty()) ast.filters.back().logic = ast::LogicOp::or_;
  return where(field, fop, std::move(value));
}

Query& Query::select(const std::vector<std::string_view>& fields) {
  // Replaces an earlier projection, whereas orderBy(), groupBy() and aggregate() add to their
  // lists.
  ast.projection = fields;
  return *this;
}

Query& Query::orderBy(std::string_view field, ast::OrderDir dir) {
  if (!ast.order_by) ast.order_by.emplace();
  ast.order_by->push_back({field, dir});
  return *this;
}

Query& Query::groupBy(std::string_view field) {
  if (!ast.group_by) ast.group_by.emplace();
  ast.group_by->push_back(field);
  return *this;
}

Query& Query::aggregate(std::string_view name, std::optional<std::string_view> field,
                        ast::AggFunc func) {
  if (!ast.aggregations) ast.aggregations.emplace();
  ast.aggregations->push_back({name, field, func});
  return *this;
}

Query& Query::limit(uint32_t n) {
  ast.limit_val = n;
  return *this;
}

Query& Query::skip(uint32_t n) {
  ast.skip_val = n;
  return *this;
}

Query& Query::after(std::string_view cursor) {
  ast.after_val = cursor;
  return *this;
}

Query& Query::countOnly() {
  // The answer arrives as text in the response's data; its count member stays 0 on this path.
  ast.query_type = ast::QueryType::count;
  return *this;
}

Query& Query::mutation(ast::Mutation m) {
  ast.mutation = std::move(m);
  return *this;
}

Result<QueryResponse> Query::executeQuery(std::string_view ns) const {
  auto json = ast.toJson();
  if (!json) return refused(ast);
  auto reply = client_->doOperation(op::Query{ns, *json});
  if (!reply) return fail(reply.error());
  const auto* r = std::get_if<op::Reply>(&reply->op);
  if (r == nullptr) return fail(Error::InvalidResponse);
  QueryResponse out;
  out.success = r->status == op::Status::ok;
  (out.success ? out.data : out.error_message) = copyData(*r);
  return out;
}

Result<QueryResponse> Query::run() const {
  if (!store_name) return fail(Error::NoStoreSpecified);
  // Store "users" with index "email" gives the namespace "users.email".
  std::string ns(*store_name);
  if (index_name) {
    ns.push_back('.');
    ns += *index_name;
  }

  Step step = Step::query;
  // Scan and read by id win over a mutation, and neither sends the tree: filters or a mutation set
  // beside them have no effect.
  if (scan_params) {
    step = Step::scan;
  } else if (read_by_id_value) {
    step = Step::read_by_id;
  } else if (ast.mutation) {
    switch (ast.mutation->kind) {
      case ast::MutationKind::insert: step = Step::insert; break;
      case ast::MutationKind::update: step = Step::update; break;
      case ast::MutationKind::delete_: step = Step::delete_; break;
    }
  } else if (ast.aggregations) {
    step = Step::aggregate;
  }
  if (step == Step::query) return executeQuery(ns);
  // Checked before anything else of a change: sent, the change would run
  // and the read's answer be lost.
  if (ast.mutation && step != Step::scan && step != Step::read_by_id) {
    if (auto why = ast.readJoinedToChange()) {
      QueryResponse refused;
      refused.error_message = std::move(why);
      return refused;
    }
  }

  // The server applies an update to every document its filter matches: one
  // without a condition would rewrite the whole store. A delete without one
  // names no document at all.
  if ((step == Step::update || step == Step::delete_) && ast.filters.empty()) {
    QueryResponse refused;
    refused.error_message =
        std::string(step == Step::update ? kUpdateWithoutFilter : kDeleteWithoutFilter);
    return refused;
  }

  // Every step but the first two sends the tree's text, which must exist.
  std::string json;
  // Insert is left out as well, because it sends its payload and not the tree's text.
  if (step != Step::scan && step != Step::read_by_id && step != Step::insert) {
    if (ast.refusal()) return refused(ast);
    // value() relies on refusal() being empty exactly when toJson() succeeds; the two must stay in
    // agreement.
    json = ast.toJson().value();
  }
  op::Operation request;
  switch (step) {
    case Step::scan:
      request = op::Scan{ns, scan_params->start_key, scan_params->count, 0};
      break;
    case Step::read_by_id: request = op::Read{ns, *read_by_id_value}; break;
    case Step::insert: request = op::Insert{ns, ast.mutation->payload, true}; break;
    case Step::update:
      request = op::Query{ns, json};
      break;
    case Step::delete_: {
      op::Delete d;
      d.store_ns = ns;
      if (!ast.filters.empty()) d.query_json = json;
      request = d;
      break;
    }
    case Step::aggregate:
      request = op::Aggregate{ns, json};
      break;
    // Already answered through executeQuery() above, so this case is not reached.
    case Step::query: break;
  }

  auto reply = client_->doOperation(request);
  if (!reply) return fail(reply.error());
  const auto* r = std::get_if<op::Reply>(&reply->op);
  if (r == nullptr) return fail(Error::InvalidResponse);

  QueryResponse out;
  const bool ok = r->status == op::Status::ok;
  switch (step) {
    case Step::read_by_id:
      if (!ok) return fail(Error::DocumentNotFound);
      out.success = true;
      out.data = copyData(*r);
      out.count = 1;
      break;
    case Step::insert:
      out.success = ok;
      (ok ? out.data : out.error_message) = copyData(*r);
      out.count = ok ? 1 : 0;
      break;
    case Step::update:
    case Step::delete_:
      // Matching nothing counts as success with count 0. An ok reply gives 1 however many
      // documents the filter matched.
      if (ok || r->status == op::Status::not_found) {
        out.success = true;
        out.count = ok ? 1 : 0;
      } else {
        out.error_message = copyData(*r);
      }
      break;
    default:
      out.success = ok;
      (ok ? out.data : out.error_message) = copyData(*r);
      break;
  }
  return out;
}

}  // namespace orvane_client::orql::builder
