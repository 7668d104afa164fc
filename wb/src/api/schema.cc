#include "wb/src/api/schema.h"

#include "lib/proto/operation.h"
#include "wb/src/api/json.h"
#include "wb/src/api/ops_common.h"
#include "wb/src/model/responses.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"

namespace api::schema {

using model::responses::schedule::ScheduleActionResponse;
using operation::FieldType;

namespace {

// The type names parseFieldType knows, for a refusal: the protocol's, and
// "Integer" for I64.
std::string fieldTypeNames() {
  std::string out;
  for (const auto& t : operation::kFieldTypeNames) {
    out += t.name;
    out += ", ";
  }
  out.resize(out.size() - 2);
  return out + " or Integer";
}

std::string refuse(std::string_view error) {
  ScheduleActionResponse r;
  r.error = std::string(error);
  return json::serialize(r);
}

}  // namespace

std::optional<FieldType> SchemaApiHandler::parseFieldType(std::string_view t) {
  // Aliases the forms have always sent: none given, and the generic name.
  if (t.empty()) return FieldType::String;
  if (t == "Integer") return FieldType::I64;
  for (const auto& known : operation::kFieldTypeNames) {
    if (known.name == t) return known.value;
  }
  return std::nullopt;
}

std::string SchemaApiHandler::resolveWriteServiceName(std::string_view name) const {
  constexpr std::string_view kQuery = ".db.query";
  if (!name.ends_with(kQuery)) return std::string(name);
  const std::string_view base = name.substr(0, name.size() - 5);  // up to ".db."
  for (const auto& e : *services->databases()) {
    if (std::string_view(e.name).starts_with(base) && e.name.ends_with(".db.command")) {
      return e.name;
    }
  }
  return std::string(name);
}

utils::Result<std::string> SchemaApiHandler::handle(const Request& req) const {
  if (req.action.empty()) return refuse("Action is required");
  if (req.ns.empty()) return refuse("Namespace is required");
  if (!req.service) return refuse("Service is required");
  const std::string target = resolveWriteServiceName(*req.service);
  auto lease = services->pool().acquire(target);
  if (!lease) return refuse("Not connected to service");
  std::optional<std::string> description;
  if (!req.description.empty()) description = req.description;

  utils::Result<void> done;
  if (req.action == "create-store") {
    operation::Store s;
    s.ns = req.ns;
    s.description = description;
    done = lease->admin().create(s);
  } else if (req.action == "create-index") {
    if (req.field.empty()) return refuse("Field name is required");
    // An index of another type than asked for would refuse the very
    // values it was made for.
    const auto type = parseFieldType(req.field_type);
    if (!type) {
      return refuse("Unknown field type '" + req.field_type + "': use " +
                    fieldTypeNames());
    }
    operation::Index i;
    i.ns = req.ns;
    i.field = req.field;
    i.field_type = *type;
    i.unique = req.unique == "true";
    i.description = description;
    done = lease->admin().create(i);
  } else if (req.action == "drop-store") {
    done = lease->admin().drop(operation::DocType::Store, req.ns);
  } else if (req.action == "drop-index") {
    done = lease->admin().drop(operation::DocType::Index, req.ns);
  } else {
    return refuse("Unknown schema action");
  }
  // A creation the server refused says why: an index refused for the
  // stored documents (how many, the first one's field, value kind and key,
  // the index and its type), a name or description past its bound, no
  // store id or index room left (the limit).
  const bool creates = req.action == "create-index" || req.action == "create-store";
  const std::string why = done || !creates
                              ? std::string()
                              : ops_common::failureReason(lease->admin(), done.error());
  // A failed change closes the connection, so the next use starts afresh.
  lease->release(!done);
  if (!done && !why.empty()) return refuse(why);
  if (!done) return refuse(utils::errorName(done.error()));
  ScheduleActionResponse ok;
  ok.success = true;
  return json::serialize(ok);
}

}  // namespace api::schema
