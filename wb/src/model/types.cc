/*
 * Serialises the shared row records into JSON, nesting them where one holds another: a store
 * writes its indexes as a list, and a service writes its replica as an inner object.
 */
#include "wb/src/model/types.h"

#include "wb/src/api/json.h"

namespace model::types {

using api::json::ObjectWriter;
using api::json::writeValue;

void DbStatus::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.str("name", name).str("label", label).boolean("connected", connected);
  o.str("role", role).str("uid", uid).integer("wasm_port", wasm_port);
}

void IndexInfo::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.str("ns", ns).str("field", field).str("field_type", field_type);
  // The member is called short_name because "short" is a C++ keyword; the JSON name has no such
  // limit.
  o.boolean("unique", unique).str("short", short_name).optStr("description", description);
  o.str("status", status);
}

void StoreInfo::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.str("ns", ns).str("status", status).str("short", short_name);
  o.optStr("description", description);
  writeValue(o.key("indexes"), indexes);
}

void ReplicaStatus::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.str("status", status).integer("port", port);
}

void ServiceStatus::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.str("name", name).str("description", description).str("admin_uid", admin_uid);
  // A key that is set is written out in full, so leaving it out depends on whoever fills the
  // record keeping admin_key empty.
  o.optStr("admin_key", admin_key).str("service_type", service_type).str("status", status);
  o.integer("port", port).integer("pid", pid).fixed2("cpu_percent", cpu_percent);
  o.fixed2("rss_mb", rss_mb).str("app", app);
  // The output order differs from the declaration: wasm_port and the two error texts come after
  // app, not after port.
  o.integer("wasm_port", wasm_port).optStr("front_error", front_error);
  o.optStr("start_error", start_error);
  // key() is called only once the replica is known to exist, as a name written without a value
  // would break the object.
  if (replica) replica->writeJson(o.key("replica"));
}

}  // namespace model::types
