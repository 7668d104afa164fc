#pragma once
// Reply records of the data API. Each writes its members in declaration
// order; absent optionals are left out (see wb/src/api/json.h).

#include <optional>
#include <string>
#include <vector>

#include "wb/src/model/types.h"

namespace model::responses {

// A reply whose only member is `success`.
struct SuccessResponse {
  bool success = true;
  void writeJson(std::string& out) const;
};

// {"success":false,"error":...}: the request failed, for this reason.
struct FailureResponse {
  std::string error;
  void writeJson(std::string& out) const;
};

namespace system_db {

struct SystemDbStatusResponse {
  bool success = true;
  bool connected = false;
  std::string role;
  std::string version;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

struct SystemDbConnectResponse {
  bool success = false;
  std::string role;
  std::optional<std::string> newKey;
  std::optional<std::string> error;
  // A success's note: what the login could not do (see loginToSystemDb).
  std::optional<std::string> message;
  void writeJson(std::string& out) const;
};

}  // namespace system_db

namespace connect {

struct ConnectResponse {
  bool success = false;
  std::string role;
  std::optional<std::string> error;
  // A success's note: the new key could not be recorded for later starts.
  std::optional<std::string> message;
  void writeJson(std::string& out) const;
};

}  // namespace connect

namespace left_pane {

struct LeftPaneResponse {
  bool success = true;
  std::vector<types::StoreInfo> stores;
  std::vector<types::ServiceStatus> services;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

}  // namespace left_pane

namespace schedule {

// The plain success-or-refusal reply.
struct ScheduleActionResponse {
  bool success = false;
  std::optional<std::string> error;
  // A notice beside success (what was stored unchecked, and why).
  std::optional<std::string> message;
  void writeJson(std::string& out) const;
};

}  // namespace schedule

namespace query {

struct QueryResponse {
  bool success = false;
  std::optional<std::string> data;
  std::optional<std::string> error;
  void writeJson(std::string& out) const;
};

}  // namespace query

}  // namespace model::responses
