#pragma once
// The admin operations behind the session's admin gate, one function per
// operation. The session checks mode, login and permission before it calls
// any of them; each returns its reply, or an error that the session answers
// with the admin path's error code.
//
// Operations that this server does not offer yet answer notAvailable().

#include "db/src/tcp/session.h"
#include "lib/proto/protoa/operation.h"
#include "lib/utils/error.h"

namespace tcp::admin_ops {

namespace aop = proto::protoa::operation;
using server::kScope;
using server::Reply;
using server::Session;

// Status server_error with {"code":1500,"error":"internal_error",
// "message":"operation not available"}.
Reply notAvailable();

[[nodiscard]] utils::Result<Reply> drop(Session& s, const aop::Drop& p);
[[nodiscard]] utils::Result<Reply> setMode(Session& s, const aop::SetMode& p);
[[nodiscard]] utils::Result<Reply> regenerateKey(Session& s, const aop::RegenerateKey& p);
[[nodiscard]] utils::Result<Reply> updateUser(Session& s, const aop::UpdateUser& p);
[[nodiscard]] utils::Result<Reply> backup(Session& s, const aop::Backup& p);
[[nodiscard]] utils::Result<Reply> restore(Session& s, const aop::Restore& p);
[[nodiscard]] utils::Result<Reply> exportStore(Session& s, const aop::Export& p);
[[nodiscard]] utils::Result<Reply> importStore(Session& s, const aop::Import& p);
[[nodiscard]] utils::Result<Reply> stats(Session& s, const aop::Stats& p);
[[nodiscard]] utils::Result<Reply> getConfig(Session& s, const aop::GetConfig& p);
[[nodiscard]] utils::Result<Reply> setConfig(Session& s, const aop::SetConfig& p);
[[nodiscard]] utils::Result<Reply> collect(Session& s, const aop::Collect& p);
[[nodiscard]] utils::Result<Reply> vlogs(Session& s, const aop::Vlogs& p);
[[nodiscard]] utils::Result<Reply> truncate(Session& s, const aop::Truncate& p);
[[nodiscard]] utils::Result<Reply> saveStats(Session& s, const aop::SaveStats& p);
[[nodiscard]] utils::Result<Reply> saveToken(Session& s, const aop::SaveToken& p);
[[nodiscard]] utils::Result<Reply> revokeToken(Session& s, const aop::RevokeToken& p);
[[nodiscard]] utils::Result<Reply> auditLog(Session& s, const aop::AuditLog& p);
// A change replicated from the command node (in replication_receiver.cc).
[[nodiscard]] utils::Result<Reply> shipWal(Session& s, const aop::ShipWal& p);
[[nodiscard]] utils::Result<Reply> demote(Session& s, const aop::Demote& p);
[[nodiscard]] utils::Result<Reply> promote(Session& s, const aop::Promote& p);

}  // namespace tcp::admin_ops
