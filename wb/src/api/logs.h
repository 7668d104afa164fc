#pragma once
// GET "/api/logs": the log viewer. Without `service` it lists the services
// by app; with `service` alone the ".log" files of its directory; with
// `file` (a regular ".log" file of that directory itself; other names,
// links and other kinds of file are refused) a window of numbered
// lines (`offset`, `limit`, at most 5000 lines), or with `q` the numbered
// lines holding that text (at most 500). A reply holds at most 4 MiB of
// lines: a window that would hold more keeps its last lines, the ones
// nearest the file's end; a search stops there; a longer line is cut.
//
// Windows read only the page they answer: a per-file index of line
// positions (one every 1024 lines, extended as the file grows) lets a
// request seek close to its first line, so the last page of a large log
// costs about one page of reading once the file has been indexed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/utils/error.h"
#include "wb/src/model/ops_requests.h"
#include "wb/src/tasks/services.h"

namespace api::logs {

struct AppInfo {
  std::string name;
  std::vector<std::string> services;
  void writeJson(std::string& out) const;
};

struct FileInfo {
  std::string name;
  uint64_t size = 0;
  int64_t modified = 0;
  void writeJson(std::string& out) const;
};

struct LogsResponse {
  bool success = false;
  std::optional<std::vector<AppInfo>> apps;
  std::optional<std::vector<FileInfo>> files;
  std::optional<std::string> content;
  std::optional<uint64_t> total_lines;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

// A log file opened for reading (defined in the source).
struct OpenLog;

struct LogsApiHandler {
  using Request = model::requests::logs::LogsParams;
  tasks::services::AppServices* services = nullptr;

  utils::Result<std::string> handle(const Request& req) const;
  LogsResponse listAppsAndServices() const;
  LogsResponse listLogFiles(const std::string& service) const;
  utils::Result<LogsResponse> readLogFile(const OpenLog& log, uint64_t offset,
                                          uint64_t limit) const;
  utils::Result<LogsResponse> searchLogFile(const OpenLog& log, std::string_view q) const;
  std::optional<std::string> getServiceDir(const std::string& service) const;
};

}  // namespace api::logs
