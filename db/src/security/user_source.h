#pragma once
// What the security manager's start-up reads of the storage, taken from the
// engine: the catalog's users, the legacy user documents of "sysusers", and
// the recording of the first admin user. Each call takes the engine's locks
// it needs.
//
// Thread-safety: as the engine's operations; used once, at start-up.

#include "db/src/security/security.h"

namespace engine::engine {
class Engine;
}

namespace security::user_source {

// Records a user in the catalog under the engine's catalog and WAL locks (a
// catalog change appends to the write-ahead log). A record of that name
// that exists already is kept and is no error. Fails with the catalog's
// error.
[[nodiscard]] utils::Result<void> recordCatalogUser(::engine::engine::Engine& engine,
                                                    std::string_view username,
                                                    std::string_view password_hash, uint8_t role);

class EngineUserSource final : public ::security::security::UserSource {
 public:
  // `engine` must outlive the source.
  explicit EngineUserSource(::engine::engine::Engine& engine) : engine_(engine) {}

  std::optional<uint16_t> findUsersStoreId() override;
  std::vector<::security::security::CatalogUser> catalogUsers() override;
  utils::Result<std::vector<::security::security::StoredDoc>> listUsersStoreDocs() override;
  utils::Result<void> recordUser(std::string_view username, std::string_view password_hash,
                                 ::security::security::Role role) override;

 private:
  ::engine::engine::Engine& engine_;
};

}  // namespace security::user_source
