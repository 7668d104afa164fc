#pragma once
// status: the workbench's services as a table, then its apps.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/src/deploy/client.h"
#include "ctl/src/deploy/lifecycle.h"
#include "lib/utils/error.h"

namespace deploy::lifecycle {

// One row of GET "/api/services"; absent keys keep these defaults.
struct ServiceRow {
  std::string name;
  std::string app;
  std::string service_type;
  int64_t port = 0;
  int64_t pid = 0;
  std::string status;
  double cpu_percent = 0;
  double rss_mb = 0;
};

// Reads the reply of GET "/api/services": an array of objects. Strings for
// "name", "app", "service_type", "status"; integers (also inside a
// string) for "port", "pid"; numbers (also inside a string) for
// "cpu_percent", "rss_mb"; other keys skipped. Fails with the JSON
// reader's error, DuplicateField, or UnexpectedToken for a wrong shape
// or type (null included).
utils::Result<std::vector<ServiceRow>> parseServices(std::string_view body);

// The table lines: header (77 bytes), rule (78 bytes) and one row.
std::string headerLine();
std::string ruleLine();
std::string rowLine(const ServiceRow& row);
// The app names of the GET "/api/apps" reply: the "name" string of each
// object of the reply object's "apps" array (their services' names are
// not app names). Fails with the JSON reader's error, DuplicateField, or
// UnexpectedToken for another shape.
utils::Result<std::vector<std::string>> parseAppNames(std::string_view body);

// "APPS:" and a line per app name, or "(none)" for no app; a reply whose
// verdict is a refusal, or whose names do not read, gives a line saying
// so instead (never "(none)").
std::string renderAppSummary(std::string_view body);

// Why `service` is no service of the workbench's ("unknown service ...",
// naming those it has), from its GET "/api/services"; nullopt when it is
// listed or the list cannot be read (a refusal, a dry run).
std::optional<std::string> unknownService(const client::DeployClient& c, std::string_view service);

// Resolves the configuration, logs in and prints the table of every
// service (or only the one named by a `service` target, compared as
// typed) and, unless a service was asked for, the app list. Needs no
// project tree. Fails with AuthFailed, ConnectionFailed,
// InvalidResponse (after printing the reply with keys masked), or
// ServiceNotFound (after saying so) for a `service` target the workbench
// does not list.
utils::Result<void> runStatus(const Target& target, const Options& opts);

}  // namespace deploy::lifecycle
