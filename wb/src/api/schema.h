#pragma once
// POST "/api/schema": creates and drops stores and secondary indexes on a
// managed service through its pooled admin client. A change aimed at the
// query service of a replicated pair goes to its command service when that
// one is registered.

#include <optional>
#include <string>
#include <string_view>

#include "lib/proto/operation.h"
#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace api::schema {

struct SchemaApiHandler {
  using Request = model::requests::schema::SchemaRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
  // "shop.db.query" -> "shop.db.command" when a service of that name ending
  // in ".db.command" is registered; otherwise the name itself.
  std::string resolveWriteServiceName(std::string_view name) const;
  // "String" (also the empty text), "U32".."F64", "Boolean", "Integer"
  // (I64); nullopt for any other text.
  static std::optional<operation::FieldType> parseFieldType(std::string_view text);
};

}  // namespace api::schema
