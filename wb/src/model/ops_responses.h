#pragma once
// Reply records of the operations routes. Each writes its members in
// declaration order; absent optionals are left out (see wb/src/api/json.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model::types {

// One stored statistics sample: its time (Unix milliseconds) and the
// statistics document as JSON text (written as a string).
struct StatsSnapshot {
  int64_t ts = 0;
  std::string data;
  void writeJson(std::string& out) const;
};

// One schedule record as the schedule list shows it.
struct Schedule {
  std::string name;
  std::string service;
  std::string task_type;
  std::string cron_expr;
  bool enabled = true;
  std::string backup_path;
  std::string target_path;
  std::string description;
  std::string manifest;
  int64_t created_at = 0;
  int64_t last_run_at = 0;
  int64_t next_run_at = 0;
  // How the last run ended: "ok", "failed", or "" when it has not run (or
  // ran before outcomes were kept); the reason of a failed run.
  std::string last_run_status;
  std::string last_run_error;
  void writeJson(std::string& out) const;
};

}  // namespace model::types

namespace model::responses {

namespace admin {

struct AdminResponse {
  bool success = false;
  std::optional<std::string> error;
  // JSON text made by the action, written as a string.
  std::optional<std::string> data;
  std::optional<std::string> key;
  // What the action changed beyond its result (regenerate-key: whether the
  // workbench's own login took the new key).
  std::optional<std::string> message;
  void writeJson(std::string& out) const;
};

}  // namespace admin

namespace backup {

struct BackupResponse {
  bool success = false;
  std::optional<std::string> backups;
  std::optional<std::string> result;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

}  // namespace backup

namespace schedule {

struct ListSchedulesResponse {
  bool success = true;
  std::vector<types::Schedule> schedules;
  void writeJson(std::string& out) const;
};

}  // namespace schedule

namespace exim {

struct EximResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<bool> scheduled;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

}  // namespace exim

namespace monitor {

struct StatsResponse {
  bool success = true;
  std::vector<types::StatsSnapshot> snapshots;
  void writeJson(std::string& out) const;
};

}  // namespace monitor

}  // namespace model::responses
