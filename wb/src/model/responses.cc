/*
 * Serialises the reply records into JSON text. Each writeJson puts an ObjectWriter over the
 * caller's string and names the members in the order they should appear, so the order of the calls
 * is the order in the output. Lists go through writeValue on the string that key() returns.
 */
#include "wb/src/model/responses.h"

#include "wb/src/api/json.h"

namespace model::responses {

using api::json::ObjectWriter;
using api::json::writeValue;

void SuccessResponse::writeJson(std::string& out) const {
  ObjectWriter(out).boolean("success", success);
}

void FailureResponse::writeJson(std::string& out) const {
  // The record has no success member, so false is a constant here: an error of "no such store"
  // gives {"success":false,"error":"no such store"}.
  ObjectWriter(out).boolean("success", false).str("error", error);
}

namespace system_db {

void SystemDbStatusResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success).boolean("connected", connected).str("role", role);
  o.str("version", version).optStr("error", error);
}

void SystemDbConnectResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success).str("role", role).optStr("newKey", newKey);
  o.optStr("error", error).optStr("message", message);
}

}  // namespace system_db

void connect::ConnectResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success).str("role", role).optStr("error", error);
  o.optStr("message", message);
}

void left_pane::LeftPaneResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success);
  // key() must be followed at once by the value written into the string it returns; another member
  // put between the two would separate a name from its value.
  writeValue(o.key("stores"), stores);
  writeValue(o.key("services"), services);
  o.optStr("error", error);
}

void schedule::ScheduleActionResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success).optStr("error", error).optStr("message", message);
}

void query::QueryResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success).optStr("data", data).optStr("error", error);
}

}  // namespace model::responses
