/*
 * Declares what each operations route can read from a request. A record pairs its members, which
 * hold the defaults, with a fields() table that ties each request name to a member pointer. A
 * member missing from its table cannot be filled, so adding one means changing both places. An
 * optional tells a value left out from one that was sent, while a plain string left out just keeps
 * its default. Numbers and flags held as text are not checked here; the code that reads the record
 * has to do that.
 */
#pragma once
// Request records of the operations routes (admin, backups, schedules,
// export and import, monitoring and statistics, garbage collection), bound
// from a JSON or form body (kBodyBound) or from the query string.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/bramb/http/binding.h"

namespace model::requests {

namespace admin {

// One flat record serves the different admin actions, so nothing here says which members an action
// needs. Apart from service and db, a member left out looks the same as one sent with its default
// value.
struct AdminRequest {
  // Empty when left out; there is no fallback action here, unlike in the backup and schedule
  // records.
  std::string action;
  std::optional<std::string> service;
  std::string username;
  std::string role;
  std::string key;
  std::string backup_path;
  std::string target_path;
  std::string config;
  std::string name;
  std::string mode;
  std::string task_type;
  std::string cron_expr;
  std::string description;
  std::string manifest;
  // Text rather than a bool: leaving it out reads as "true", so turning something off takes an
  // explicit value.
  std::string enabled = "true";
  // The optional keeps "db 0" apart from no db at all; a plain integer defaulting to 0 would merge
  // the two.
  std::optional<int32_t> db;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<AdminRequest>> fields() {
    using R = AdminRequest;
    // Must be static: the returned span only points at the array, and a plain local would be gone
    // after the return. It is initialized once, on the first call, which C++ makes safe across
    // threads.
    static const bramb::http::Field<R> f[] = {
        {"action", &R::action},           {"service", &R::service},
        {"username", &R::username},       {"role", &R::role},
        {"key", &R::key},                 {"backup_path", &R::backup_path},
        {"target_path", &R::target_path}, {"config", &R::config},
        {"name", &R::name},               {"mode", &R::mode},
        {"task_type", &R::task_type},     {"cron_expr", &R::cron_expr},
        {"description", &R::description}, {"manifest", &R::manifest},
        {"enabled", &R::enabled},         {"db", &R::db}};
    return f;
  }
};

}  // namespace admin

namespace backup {

struct BackupRequest {
  // A request that names no action asks for the list, so an incomplete request does not start a
  // backup or a restore by default.
  std::string action = "list";
  std::string service;
  std::string backup_path;
  std::string target_path;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<BackupRequest>> fields() {
    using R = BackupRequest;
    static const bramb::http::Field<R> f[] = {{"action", &R::action},
                                              {"service", &R::service},
                                              {"backup_path", &R::backup_path},
                                              {"target_path", &R::target_path}};
    return f;
  }
};

}  // namespace backup

namespace schedule {

// Fields left out of an update keep their stored values, so each text is
// optional; a create falls back to the defaults noted here.
struct ScheduleRequest {
  std::string action = "list";
  // Plain text, unlike the members below: a missing name and an empty one look the same. For
  // description, say, nullopt means "not sent" and is distinct from an empty text.
  std::string name;
  std::optional<std::string> service;
  std::optional<std::string> task_type;
  std::optional<std::string> cron_expr;
  std::optional<std::string> enabled;  // create: "true"
  std::optional<std::string> backup_path;
  std::optional<std::string> target_path;
  std::optional<std::string> description;
  std::optional<std::string> manifest;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<ScheduleRequest>> fields() {
    using R = ScheduleRequest;
    static const bramb::http::Field<R> f[] = {
        {"action", &R::action},           {"name", &R::name},
        {"service", &R::service},         {"task_type", &R::task_type},
        {"cron_expr", &R::cron_expr},     {"enabled", &R::enabled},
        {"backup_path", &R::backup_path}, {"target_path", &R::target_path},
        {"description", &R::description}, {"manifest", &R::manifest}};
    return f;
  }
};

}  // namespace schedule

namespace exim {

// One record serves both POST "/api/export" and POST "/api/import".
struct EximRequest {
  std::string manifest;
  std::optional<std::string> service;
  std::string cron_expr;
  std::string name;
  std::string description;
  std::optional<int32_t> db;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<EximRequest>> fields() {
    using R = EximRequest;
    static const bramb::http::Field<R> f[] = {
        {"manifest", &R::manifest}, {"service", &R::service},
        {"cron_expr", &R::cron_expr}, {"name", &R::name},
        {"description", &R::description}, {"db", &R::db}};
    return f;
  }
};
using ExportRequest = EximRequest;
using ImportRequest = EximRequest;

}  // namespace exim

namespace monitor {

// GET "/api/monitor" (query string).
struct MonitorParams {
  std::optional<std::string> service;
  // Held as text here, while the body-bound records take db as an int32_t, so conversion and its
  // failure are left to the reader of the record.
  std::optional<std::string> db;
  static std::span<const bramb::http::Field<MonitorParams>> fields() {
    static const bramb::http::Field<MonitorParams> f[] = {{"service", &MonitorParams::service},
                                                          {"db", &MonitorParams::db}};
    return f;
  }
};

// GET "/api/stats" (query string).
struct StatsRequest {
  std::string service;
  // The default is text like any sent value: "?service=a" leaves "60", and "?service=a&limit=10"
  // gives "10".
  std::string limit = "60";
  static std::span<const bramb::http::Field<StatsRequest>> fields() {
    static const bramb::http::Field<StatsRequest> f[] = {{"service", &StatsRequest::service},
                                                         {"limit", &StatsRequest::limit}};
    return f;
  }
};

struct GcRequest {
  // Left out and sent empty both give an empty string here; only service below can tell the two
  // apart.
  std::string vlogs;
  std::optional<std::string> service;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<GcRequest>> fields() {
    static const bramb::http::Field<GcRequest> f[] = {{"vlogs", &GcRequest::vlogs},
                                                      {"service", &GcRequest::service}};
    return f;
  }
};

}  // namespace monitor

namespace logs {

// GET "/api/logs" (query string).
struct LogsParams {
  // With every member optional, this record sets no defaults: the code that reads it decides what
  // a missing offset or limit means.
  std::optional<std::string> app;
  std::optional<std::string> service;
  std::optional<std::string> file;
  std::optional<std::string> offset;
  std::optional<std::string> limit;
  std::optional<std::string> q;
  static std::span<const bramb::http::Field<LogsParams>> fields() {
    using R = LogsParams;
    static const bramb::http::Field<R> f[] = {{"app", &R::app},       {"service", &R::service},
                                              {"file", &R::file},     {"offset", &R::offset},
                                              {"limit", &R::limit},   {"q", &R::q}};
    return f;
  }
};

}  // namespace logs

}  // namespace model::requests
