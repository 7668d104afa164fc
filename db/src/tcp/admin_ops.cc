#include "db/src/tcp/admin_ops.h"

namespace tcp::admin_ops {

namespace op = proto::operation;

Reply notAvailable() {
  return Reply::withData(op::Status::server_error,
                         op::formatError(op::ErrorCode::internal_error, "operation not available"));
}

// Not offered yet: each answers notAvailable() until it is built.
utils::Result<Reply> drop(Session&, const aop::Drop&) { return notAvailable(); }
utils::Result<Reply> setMode(Session&, const aop::SetMode&) { return notAvailable(); }
utils::Result<Reply> regenerateKey(Session&, const aop::RegenerateKey&) { return notAvailable(); }
utils::Result<Reply> updateUser(Session&, const aop::UpdateUser&) { return notAvailable(); }
utils::Result<Reply> backup(Session&, const aop::Backup&) { return notAvailable(); }
utils::Result<Reply> restore(Session&, const aop::Restore&) { return notAvailable(); }
utils::Result<Reply> exportStore(Session&, const aop::Export&) { return notAvailable(); }
utils::Result<Reply> importStore(Session&, const aop::Import&) { return notAvailable(); }
utils::Result<Reply> stats(Session&, const aop::Stats&) { return notAvailable(); }
utils::Result<Reply> getConfig(Session&, const aop::GetConfig&) { return notAvailable(); }
utils::Result<Reply> setConfig(Session&, const aop::SetConfig&) { return notAvailable(); }
utils::Result<Reply> collect(Session&, const aop::Collect&) { return notAvailable(); }
utils::Result<Reply> vlogs(Session&, const aop::Vlogs&) { return notAvailable(); }
utils::Result<Reply> truncate(Session&, const aop::Truncate&) { return notAvailable(); }
utils::Result<Reply> saveStats(Session&, const aop::SaveStats&) { return notAvailable(); }
utils::Result<Reply> saveToken(Session&, const aop::SaveToken&) { return notAvailable(); }
utils::Result<Reply> revokeToken(Session&, const aop::RevokeToken&) { return notAvailable(); }
utils::Result<Reply> auditLog(Session&, const aop::AuditLog&) { return notAvailable(); }
utils::Result<Reply> shipWal(Session&, const aop::ShipWal&) { return notAvailable(); }
utils::Result<Reply> demote(Session&, const aop::Demote&) { return notAvailable(); }
utils::Result<Reply> promote(Session&, const aop::Promote&) { return notAvailable(); }

}  // namespace tcp::admin_ops
