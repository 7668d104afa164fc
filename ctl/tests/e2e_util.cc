/*
 * Brings up the system database, then a workbench configured with that database's port; ok_ turns
 * true only if both start.
 */
#include "ctl/tests/e2e_util.h"

#include "db/src/security/security.h"

namespace ctl_test {

std::string systemDbKey() { return std::string(security::security::kDefaultAdminKey); }

RealSystem::RealSystem() {
  wire_test::ServerSettings s;
  s.memtable = 1048576;
  db_.writeConfig(s);
  if (!db_.start()) return;
  wb_.writeConfig(db_.port());
  ok_ = wb_.start();
}

}  // namespace ctl_test
