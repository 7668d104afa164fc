#pragma once
// Row records shared by several API replies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model::types {

// One registered database service as GET "/api/databases" lists it.
struct DbStatus {
  std::string name;
  std::string label;
  bool connected = false;
  std::string role;
  std::string uid;
  int32_t wasm_port = 0;
  void writeJson(std::string& out) const;
};

struct IndexInfo {
  std::string ns;
  std::string field;
  std::string field_type;
  bool unique = false;
  std::string short_name;  // written as "short"
  std::optional<std::string> description;
  // As the server lists it: "ready", or "building" while it is filled.
  std::string status = "ready";
  void writeJson(std::string& out) const;
};

struct StoreInfo {
  std::string ns;
  std::string status;
  std::string short_name;  // written as "short"
  std::optional<std::string> description;
  std::vector<IndexInfo> indexes;
  void writeJson(std::string& out) const;
};

struct ReplicaStatus {
  std::string status;
  int32_t port = 0;
  void writeJson(std::string& out) const;
};

// One status row of a database service.
struct ServiceStatus {
  std::string name;
  std::string description;
  std::string admin_uid;
  // Left out of every reply by default: the workbench connects with the
  // stored key itself, so the key never needs to reach a browser.
  std::optional<std::string> admin_key;
  std::string service_type;
  std::string status;
  int32_t port = 0;
  // The module front's recorded port (0: none recorded), and why it was not
  // serving after the latest start or restart (absent: it served, or
  // nothing is known).
  int32_t wasm_port = 0;
  std::optional<std::string> front_error;
  // While it does not run: why the workbench refused its latest start
  // (another service's records hold a port it asks for).
  std::optional<std::string> start_error;
  int32_t pid = 0;
  double cpu_percent = 0;
  double rss_mb = 0;
  std::string app;
  std::optional<ReplicaStatus> replica;
  void writeJson(std::string& out) const;
};

}  // namespace model::types
