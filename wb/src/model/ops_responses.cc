/*
 * Turns the reply records into JSON text appended to the caller's string. The key names and the
 * order of the calls are what clients receive, so renaming a key changes the interface. Plain
 * members are written even when empty, whereas optional ones appear only when set.
 */
#include "wb/src/model/ops_responses.h"

#include "wb/src/api/json.h"

namespace model {

using api::json::ObjectWriter;
using api::json::writeValue;

void types::StatsSnapshot::writeJson(std::string& out) const {
  // The sample is itself JSON but goes out as a string, so a client parses it a second time.
  ObjectWriter(out).integer("ts", ts).str("data", data);
}

void types::Schedule::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.str("name", name).str("service", service).str("task_type", task_type);
  o.str("cron_expr", cron_expr).boolean("enabled", enabled).str("backup_path", backup_path);
  o.str("target_path", target_path).str("description", description).str("manifest", manifest);
  o.integer("created_at", created_at).integer("last_run_at", last_run_at);
  o.integer("next_run_at", next_run_at);
  o.str("last_run_status", last_run_status).str("last_run_error", last_run_error);
}

void responses::admin::AdminResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success).optStr("error", error).optStr("data", data).optStr("key", key);
  o.optStr("message", message);
}

void responses::backup::BackupResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success).optStr("backups", backups).optStr("result", result);
  o.optStr("error", error);
}

void responses::schedule::ListSchedulesResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success);
  // The key is written even when there are no schedules.
  writeValue(o.key("schedules"), schedules);
}

void responses::exim::EximResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success).optStr("message", message);
  // Tests presence, not the value: a set false is written as false, and only nullopt drops the
  // key.
  if (scheduled) o.boolean("scheduled", *scheduled);
  o.optStr("error", error);
}

void responses::monitor::StatsResponse::writeJson(std::string& out) const {
  ObjectWriter o(out);
  o.boolean("success", success);
  writeValue(o.key("snapshots"), snapshots);
}

}  // namespace model
