#include "wb/src/api/query.h"

#include "lib/bson/json_interop.h"
#include "lib/orvane_client/orql/builder.h"
#include "lib/orvane_client/orql/parser.h"
#include "wb/src/api/json.h"
#include "wb/src/api/left_pane.h"
#include "wb/src/model/responses.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/storage.h"

namespace api::query {

namespace orql = orvane_client::orql;
using model::responses::query::QueryResponse;

namespace {

std::string refuse(std::string_view error) {
  QueryResponse r;
  r.error = std::string(error);
  return json::serialize(r);
}

// Copies the parsed tree onto the builder in the route's fixed order. A
// mutation's JSON text becomes BSON; nullopt, or the refusal text saying
// why it does not convert.
std::optional<std::string> replay(const orql::ast::QueryAST& ast, orql::builder::Query& q) {
  using orql::ast::AggFunc;
  if (ast.doc_id) q.readById(*ast.doc_id);
  for (size_t i = 0; i < ast.filters.size(); ++i) {
    const auto& f = ast.filters[i];
    const bool joined_by_or = i > 0 && ast.filters[i - 1].logic == orql::ast::LogicOp::or_;
    if (joined_by_or) {
      q.orWhere(f.field, f.op, f.value);
    } else {
      q.where(f.field, f.op, f.value);
    }
  }
  if (ast.limit_val) q.limit(*ast.limit_val);
  if (ast.skip_val) q.skip(*ast.skip_val);
  if (ast.after_val) q.after(*ast.after_val);
  if (ast.order_by) {
    for (const auto& o : *ast.order_by) q.orderBy(o.field, o.direction);
  }
  if (ast.projection && !ast.projection->empty()) q.select(*ast.projection);
  if (ast.group_by) {
    for (std::string_view g : *ast.group_by) q.groupBy(g);
  }
  if (ast.aggregations) {
    for (const auto& a : *ast.aggregations) {
      if (a.func == AggFunc::count) {
        q.count(a.name);
      } else if (a.field) {
        q.aggregate(a.name, a.field, a.func);
      }
    }
  }
  if (ast.mutation) {
    orql::ast::Mutation m;
    m.kind = ast.mutation->kind;
    if (m.kind != orql::ast::MutationKind::delete_) {
      std::string why;
      auto bson = bson::json_interop::fromJson(ast.mutation->payload, &why);
      if (!bson) {
        return std::string(m.kind == orql::ast::MutationKind::insert
                               ? "Failed to convert document to BSON: "
                               : "Failed to convert update to BSON: ") +
               why;
      }
      m.payload = std::move(*bson);
    }
    q.mutation(std::move(m));
  }
  if (ast.query_type == orql::ast::QueryType::count) q.countOnly();
  return std::nullopt;
}

// A refusal for want of an index ("no index on field 'F'", alone or as the
// message of the server's error object) with what to do about it, right
// after those words: an index on F still being built serves queries once
// it is ready, else one has to be made. Other refusals pass as they are.
std::string withIndexHint(orvane_client::OrvaneClient& client, std::string_view store,
                          std::string refusal) {
  constexpr std::string_view kNoIndex = "no index on field '";
  const size_t at = refusal.find(kNoIndex);
  if (at == std::string::npos) return refusal;
  const size_t from = at + kNoIndex.size();
  const size_t to = refusal.find('\'', from);
  if (to == std::string::npos) return refusal;
  // Taken from the text it goes back into, so it is quoted as it was.
  const std::string field = refusal.substr(from, to - from);
  std::string hint = " (create an index on '" + field +
                     "' on the Schema screen to sort or filter on it)";
  auto listed = tasks::storage::listCatalog(client, operation::DocType::Index, store);
  if (listed) {
    for (const auto& ix : api::left_pane::parseIndexes(*listed)) {
      if (ix.field == field && ix.status == "building") {
        // Named only when its name needs no quoting inside the server's
        // error object.
        const bool plain = ix.ns.find_first_of("\"\\") == std::string::npos;
        hint = " (the index " + (plain ? ix.ns + " " : std::string()) + "on '" + field +
               "' is still being built: it serves queries once it is ready, as the left pane "
               "shows)";
      }
    }
  }
  refusal.insert(to + 1, hint);
  return refusal;
}

}  // namespace

utils::Result<std::string> QueryApiHandler::handle(const Request& req) const {
  if (req.query.empty()) return refuse("Query is required");
  std::string service;
  if (req.service) {
    service = *req.service;
  } else if (auto name = req.db ? services->databaseName(static_cast<uint32_t>(*req.db))
                                : std::nullopt) {
    service = *name;
  } else {
    return refuse("Service is required");
  }
  auto lease = services->pool().acquire(service);
  if (!lease) return refuse("Not connected to service");

  orql::parser::Parser parser(req.query);
  auto ast = parser.parse();
  if (!ast) return refuse("Parse error. Use: store.filter(...).limit(n)");
  if (!ast->store) return refuse("No store specified. Use: store.filter(...)");
  if (auto why = ast->readJoinedToChange()) return refuse(*why);

  orql::builder::Query q(lease->client());
  q.store(*ast->store);
  if (auto refusal = replay(*ast, q)) return refuse(*refusal);
  auto run = q.run();
  if (!run) return refuse("Query execution failed");
  if (!run->success) {
    if (!run->error_message) return refuse("Query failed");
    return refuse(withIndexHint(lease->client(), *ast->store, *run->error_message));
  }
  // No documents is an empty array, as every other answer's data is one.
  auto array = bson::json_interop::toJsonArray(run->data ? *run->data : std::string_view());
  if (!array) return refuse("Failed to convert results");
  std::string body = "{\"success\":true,\"data\":";
  body += *array;
  body += '}';
  return body;
}

}  // namespace api::query
