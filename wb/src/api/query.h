#pragma once
// POST "/api/query": runs one orql statement against a managed service over
// its pooled client and answers the documents as a JSON array.

#include <string>

#include "lib/utils/error.h"
#include "wb/src/model/requests.h"
#include "wb/src/tasks/services.h"

namespace api::query {

struct QueryApiHandler {
  using Request = model::requests::query::QueryRequest;
  tasks::services::AppServices* services = nullptr;
  utils::Result<std::string> handle(const Request& req) const;
};

}  // namespace api::query
