/*
 * Maps the configured role text to a node role, tells which roles are primary, and fetches the
 * default admin key.
 */
#include "db/src/common/config.h"

#include "db/src/security/security.h"

namespace common::config {

ServiceType serviceTypeFromString(std::string_view text) {
  if (text == "command") return ServiceType::command;
  if (text == "query") return ServiceType::query;
  // A misspelt "Query" lands here too, so isPrimary() is true for it.
  return ServiceType::standalone;
}

bool isPrimary(ServiceType type) { return type != ServiceType::query; }

std::string defaultAdminKey() { return std::string(security::security::kDefaultAdminKey); }

}  // namespace common::config
