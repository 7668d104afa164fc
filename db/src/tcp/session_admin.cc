// The admin path of a session: the mode rule, the login and permission
// rule, and the dispatch of each admin operation to its handler.

#include <shared_mutex>
#include <type_traits>
#include <variant>

#include "db/src/tcp/admin_ops.h"
#include "db/src/tcp/server.h"
#include "db/src/tcp/session.h"

namespace tcp::server {

namespace aop = proto::protoa::operation;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

using T = aop::OperationTag;

// Tags that still reach the permission rule while the server is offline:
// what an operator needs to inspect, repair and bring the server back.
bool allowedOffline(T t) {
  switch (t) {
    case T::Logout:
    case T::Flush:
    case T::Shutdown:
    case T::SetMode:
    case T::Restore:
    case T::Stats:
    case T::GetConfig:
    case T::SetConfig:
    case T::Collect:
    case T::Vlogs:
    case T::Ping:
    case T::Truncate:
    case T::SaveStats:
    case T::SaveToken:
    case T::RevokeToken:
    case T::RefreshToken:
    case T::AuditLog:
    case T::Demote:
    case T::Promote:
      return true;
    default:
      return false;
  }
}

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Result<void> Session::checkAdminPermission(uint8_t tag) {
  const auto t = static_cast<T>(tag);
  if (!authenticated_ || !security_session_) return fail(Error::Unauthenticated);
  if (t == T::Logout) return {};
  if (t == T::Reply || t == T::BatchReply) return fail(Error::InvalidOperation);
  // Export writes files on the server at a path the request names, so it
  // needs the admin right like Import; only reading the configuration and
  // Ping are open to readers.
  return requirePermission((t == T::GetConfig || t == T::Ping)
                               ? security::security::PermissionType::read
                               : security::security::PermissionType::admin);
}

Result<void> Session::admitAdminOperation(uint8_t tag) {
  const auto t = static_cast<T>(tag);
  if (t == T::ShipWal) {
    // Replicated changes are taken in both modes, but only by a query node
    // and only from a logged-in administrator (its command node): anyone
    // else could otherwise write, create users or drop stores unseen.
    bool query_node;
    {
      std::shared_lock lock(server_.configMutex());
      query_node = server_.config().getServiceType() == common::config::ServiceType::query;
    }
    if (!query_node || !checkAdminPermission(tag)) return fail(Error::Unauthenticated);
    return {};
  }
  if (t == T::Authenticate) return {};
  if (server_.getMode() == OperationMode::offline && !allowedOffline(t)) {
    return fail(Error::ServerOffline);
  }
  return checkAdminPermission(tag);
}

Result<Reply> Session::handleAdminOperation(const proto::protoa::packet::Packet& packet) {
  ORV_TRY(admitAdminOperation(static_cast<uint8_t>(packet.tag())));
  namespace ops = admin_ops;
  Session& s = *this;
  return std::visit(
      Overloaded{
          // Served on the data path, never routed here.
          [](const aop::Authenticate&) -> Result<Reply> { return fail(Error::InvalidOperation); },
          [](const aop::Logout&) -> Result<Reply> { return fail(Error::InvalidOperation); },
          [](const aop::Create&) -> Result<Reply> { return fail(Error::InvalidOperation); },
          [](const aop::Flush&) -> Result<Reply> { return fail(Error::InvalidOperation); },
          [](const aop::Reply&) -> Result<Reply> { return fail(Error::InvalidOperation); },
          [](const aop::BatchReply&) -> Result<Reply> { return fail(Error::InvalidOperation); },
          [&s](const aop::Shutdown&) -> Result<Reply> {
            s.requestShutdownAfterReply();
            return Reply::ok();
          },
          [](const aop::Ping&) -> Result<Reply> { return Reply::ok(); },
          [](const aop::RefreshToken&) -> Result<Reply> { return Reply::ok(); },
          [&s](const aop::Drop& p) { return ops::drop(s, p); },
          [&s](const aop::SetMode& p) { return ops::setMode(s, p); },
          [&s](const aop::RegenerateKey& p) { return ops::regenerateKey(s, p); },
          [&s](const aop::UpdateUser& p) { return ops::updateUser(s, p); },
          [&s](const aop::Backup& p) { return ops::backup(s, p); },
          [&s](const aop::Restore& p) { return ops::restore(s, p); },
          [&s](const aop::Export& p) { return ops::exportStore(s, p); },
          [&s](const aop::Import& p) { return ops::importStore(s, p); },
          [&s](const aop::Stats& p) { return ops::stats(s, p); },
          [&s](const aop::GetConfig& p) { return ops::getConfig(s, p); },
          [&s](const aop::SetConfig& p) { return ops::setConfig(s, p); },
          [&s](const aop::Collect& p) { return ops::collect(s, p); },
          [&s](const aop::Vlogs& p) { return ops::vlogs(s, p); },
          [&s](const aop::Truncate& p) { return ops::truncate(s, p); },
          [&s](const aop::SaveStats& p) { return ops::saveStats(s, p); },
          [&s](const aop::SaveToken& p) { return ops::saveToken(s, p); },
          [&s](const aop::RevokeToken& p) { return ops::revokeToken(s, p); },
          [&s](const aop::AuditLog& p) { return ops::auditLog(s, p); },
          [&s](const aop::ShipWal& p) { return ops::shipWal(s, p); },
          [&s](const aop::Demote& p) { return ops::demote(s, p); },
          [&s](const aop::Promote& p) { return ops::promote(s, p); },
      },
      packet.op);
}

}  // namespace tcp::server
