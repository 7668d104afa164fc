// The query node's side of replication: a ShipWal packet that passed the
// admin gate (a query node, a logged-in administrator) is applied here.
// User changes go to the security manager and the catalog; every other
// change to the engine's replica apply.

#include <cinttypes>
#include <string>

#include "db/src/engine/engine.h"
#include "db/src/replication/replica_apply.h"
#include "db/src/storage/key_util.h"
#include "db/src/security/security.h"
#include "db/src/tcp/admin_ops.h"
#include "db/src/security/user_source.h"
#include "lib/bson/decoder.h"
#include "lib/proto/operation.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"
#include "lib/utils/sync.h"

namespace tcp::admin_ops {

namespace op = proto::operation;
using ::security::security::Role;
using ::security::security::roleFromNumber;
using utils::Result;

namespace {

int len(std::string_view s) { return static_cast<int>(s.size()); }

Reply createUser(Session& s, std::string_view data) {
  auto user = bson::decoder::Decoder(data).decode<op::User>();
  if (!user) {
    utils::log::error(kScope, "ShipWal create_user: failed to decode user: %s",
                      utils::log::errorText(user.error()));
    return Reply::err();
  }
  const std::string& name = user->username;
  const auto role = user->role < 3 ? static_cast<Role>(user->role) : Role::none;
  // The command node sends the stored "hash:salt" text, never the key, and
  // it is kept as it is, so the key the command node handed out works here.
  // A text without ":" is a key (Base64 never holds one), as older command
  // nodes send it: it is hashed here instead.
  std::string stored = user->password_hash;
  Result<void> added;
  if (stored.find(':') != std::string::npos) {
    added = s.security().addUserWithHash(name, role, stored);
  } else {
    auto created = stored.empty() ? s.security().createUser(name, role)
                                  : s.security().createUserWithKey(name, role, stored);
    if (created) {
      stored = std::move(created->password_hash);
    } else {
      added = utils::fail(created.error());
    }
  }
  if (!added) {
    utils::log::warn(kScope, "ShipWal create_user: %s - %s", name.c_str(),
                     utils::log::errorText(added.error()));
    return Reply::ok();
  }
  auto recorded =
      ::security::user_source::recordCatalogUser(s.engine(), name, stored, static_cast<uint8_t>(role));
  if (!recorded) {
    utils::log::warn(kScope, "ShipWal create_user catalog: %s - %s", name.c_str(),
                     utils::log::errorText(recorded.error()));
  }
  utils::log::info(kScope, "ShipWal: replicated user %s", utils::log::quoted(name).c_str());
  return Reply::ok();
}

Reply dropUser(Session& s, std::string_view name) {
  s.security().deleteUser(name);
  {
    // The catalog lock, then the WAL lock (the catalog logs the removal).
    utils::sync::WriterLock catalog(s.engine().catalogMutex());
    utils::sync::MutexLock wal(s.engine().walMutex());
    if (auto r = s.engine().catalog().dropUser(name); !r) {
      utils::log::warn(kScope, "ShipWal drop_user catalog: %.*s - %s", len(name), name.data(),
                       utils::log::errorText(r.error()));
    }
  }
  utils::log::info(kScope, "ShipWal: dropped user %s", utils::log::quoted(name).c_str());
  return Reply::ok();
}

// Catalog update of a replicated user change: the catalog lock, then the
// WAL lock (the catalog logs the change).
template <typename Fn>
void updateCatalogUser(Session& s, std::string_view what, std::string_view name, Fn&& update) {
  utils::sync::WriterLock catalog(s.engine().catalogMutex());
  utils::sync::MutexLock wal(s.engine().walMutex());
  if (auto r = update(s.engine().catalog()); !r) {
    utils::log::warn(kScope, "ShipWal %.*s catalog: %.*s - %s", len(what), what.data(), len(name),
                     name.data(), utils::log::errorText(r.error()));
  }
}

// A key regenerated on the command node: the old key stops working here
// and its logins end. A user unknown here changes nothing (its creation
// was lost or it was dropped since); the record is still applied.
Reply userKey(Session& s, std::string_view name, std::string_view hash_text) {
  if (auto r = s.security().setKeyHash(name, hash_text); !r) {
    utils::log::warn(kScope, "ShipWal user_key: %.*s - %s", len(name), name.data(),
                     utils::log::errorText(r.error()));
    return Reply::ok();
  }
  updateCatalogUser(s, "user_key", name,
                    [&](auto& catalog) { return catalog.updateUserPassword(name, hash_text); });
  utils::log::info(kScope, "ShipWal: replicated key of user %s",
                   utils::log::quoted(name).c_str());
  return Reply::ok();
}

// A role changed on the command node; logins of the user end, so that the
// next one carries the new rights.
Reply userRole(Session& s, std::string_view name, std::string_view data) {
  if (data.size() != 1) {
    utils::log::error(kScope, "ShipWal user_role: %.*s - malformed record", len(name), name.data());
    return Reply::err();
  }
  const auto number = static_cast<uint8_t>(data[0]);
  if (auto r = s.security().updateUserRole(name, roleFromNumber(number)); !r) {
    utils::log::warn(kScope, "ShipWal user_role: %.*s - %s", len(name), name.data(),
                     utils::log::errorText(r.error()));
    return Reply::ok();
  }
  updateCatalogUser(s, "user_role", name,
                    [&](auto& catalog) { return catalog.updateUserRole(name, number); });
  utils::log::info(kScope, "ShipWal: replicated role of user %s",
                   utils::log::quoted(name).c_str());
  return Reply::ok();
}

// The last refusal of a pairing, so that a command node retrying every
// second logs it here once, as it does itself, not at every attempt.
utils::sync::Mutex refusal_mutex;
std::string last_refusal GUARDED_BY(refusal_mutex);

// Refuses a pairing: logs `why` (once while it stays the same) and answers
// with `message`, which names this node's position for the command node.
Reply refusePairing(std::string why, const std::string& message) {
  {
    utils::sync::MutexLock lock(refusal_mutex);
    if (why != last_refusal) {
      utils::log::error(kScope, "ShipWal: %s", why.c_str());
      last_refusal = std::move(why);
    }
  }
  return Reply::withData(
      op::Status::err,
      op::formatError(server::adminErrorCode(utils::Error::ReplicaRejected), message));
}

// A query node's refusal names its restored position after this text.
constexpr std::string_view kRestoredTo = "the query node was restored to LSN ";

Reply unreadableMarker(utils::Error error) {
  return refusePairing(std::string("this node's restore marker cannot be read or removed: ") +
                           utils::log::errorText(error),
                       "the query node cannot read its restore marker");
}

// The command node goes on from `lsn`, which the restored data holds: the
// marker goes, and the changes after it arrive.
Reply takeUpRestore(Session& s, uint64_t lsn) {
  if (auto cleared = ::replication::replica_apply::clearRestoredPosition(s.engine()); !cleared) {
    return unreadableMarker(cleared.error());
  }
  utils::log::info(kScope, "ShipWal: the command node goes on after LSN %" PRIu64
                   ", which this node's restored data holds", lsn);
  return Reply::ok();
}

// The command node's data was restored to `lsn`: changes this node holds
// above it are ones the command node no longer has. It refuses to pair
// then, rather than keep them beside what the command node writes next
// under the same numbers.
Reply positionCheck(Session& s, uint64_t lsn) {
  // Restored itself: only the same backup holds what the command node has.
  auto restored = ::replication::replica_apply::restoredPosition(s.engine());
  if (!restored) return unreadableMarker(restored.error());
  if (*restored && **restored != lsn) {
    const std::string mine = std::to_string(**restored);
    return refusePairing("the command node's data was restored to LSN " + std::to_string(lsn) +
                             ", and this node's to LSN " + mine +
                             ": replication stops until the same backup is restored on both",
                         std::string(kRestoredTo) + mine);
  }
  if (*restored) return takeUpRestore(s, lsn);
  uint64_t held = 0;
  if (::replication::replica_apply::checkPosition(s.engine(), lsn, &held)) return Reply::ok();
  const std::string mine = std::to_string(held);
  return refusePairing("the command node's data was restored to LSN " + std::to_string(lsn) +
                           ", but this node holds changes up to LSN " + mine +
                           " that it no longer has: replication stops until the same backup is "
                           "restored here",
                       "the query node holds changes up to LSN " + mine);
}

// The command node has sent this node changes up to `lsn` at most: a
// document change numbered above it was written here and never sent.
Reply pairingCheck(Session& s, uint64_t lsn, std::string_view data) {
  auto restored = ::replication::replica_apply::restoredPosition(s.engine());
  if (!restored) return unreadableMarker(restored.error());
  if (*restored) {
    // Restored from a backup of the command node: it holds the command
    // node's changes up to its position. The command node can send the
    // ones after it only while its replication log still holds them, that
    // is when it delivered no change beyond that position.
    const std::string mine = std::to_string(**restored);
    if (data.size() != sizeof(uint64_t)) {
      return refusePairing("this node's data was restored to LSN " + mine +
                               ", and its command node does not say what it delivered: "
                               "replication stops until both run the same version",
                           std::string(kRestoredTo) + mine);
    }
    const uint64_t delivered =
        utils::coding::decodeFixed<uint64_t>(reinterpret_cast<const uint8_t*>(data.data()));
    // Beyond it, the changes between would come a second time, and a
    // document inserted again is not taken by this node's store.
    if (delivered != **restored) {
      return refusePairing("this node's data was restored to LSN " + mine +
                               ", but its command node has delivered changes up to LSN " +
                               std::to_string(delivered) +
                               ": replication stops until a backup of the command node "
                               "holding exactly those is restored here",
                           std::string(kRestoredTo) + mine);
    }
    return takeUpRestore(s, delivered);
  }
  uint64_t held = 0;
  if (::replication::replica_apply::checkDocuments(s.engine(), lsn, &held)) return Reply::ok();
  const std::string mine = std::to_string(held), sent = std::to_string(lsn);
  return refusePairing("this node holds documents written up to LSN " + mine +
                           ", but its command node has sent it changes up to LSN " + sent +
                           " at most: they were written here, not replicated, and this node "
                           "takes nothing from the command node until it holds no document "
                           "beyond that LSN (the command node's log says which backups "
                           "fit)",
                       "the query node holds documents written up to LSN " + mine);
}

}  // namespace

Result<Reply> shipWal(Session& s, const aop::ShipWal& p) {
  // The log sync ends every delivered file: a line each would flood the log.
  if (p.op_kind > 2 && p.op_kind != static_cast<uint8_t>(::engine::engine::ShipKind::log_sync)) {
    utils::log::info(kScope, "ShipWal received: op_kind=%u store_ns=%s doc_id=%s",
                     static_cast<unsigned>(p.op_kind), utils::log::quoted(p.store_ns).c_str(),
                     storage::key_util::toDecimal(p.doc_id).c_str());
  }
  // The byte as it came: it may name no kind at all (refused below).
  const auto kind = static_cast<::engine::engine::ShipKind>(p.op_kind);
  using enum ::engine::engine::ShipKind;
  switch (kind) {
    case create_user: return createUser(s, p.data);
    case drop_user: return dropUser(s, p.store_ns);
    case user_key: return userKey(s, p.store_ns, p.data);
    case user_role: return userRole(s, p.store_ns, p.data);
    case position_check: return positionCheck(s, p.lsn);
    case pairing_check: return pairingCheck(s, p.lsn, p.data);
    default: break;
  }
  auto applied = ::replication::replica_apply::applyLogRecord(s.engine(), p.store_ns, p.lsn, p.doc_id,
                                                         p.timestamp, kind, p.data);
  if (!applied) {
    utils::log::error(kScope, "applyLogRecord failed: op_kind=%u store_ns=%s err=%s",
                      static_cast<unsigned>(p.op_kind), utils::log::quoted(p.store_ns).c_str(),
                      utils::log::errorText(applied.error()));
    // The reason goes back with the refusal: the command node shows it,
    // since it sends the change again until it is applied.
    return Reply::withData(op::Status::err,
                           op::formatError(server::adminErrorCode(applied.error()),
                                           std::string("apply failed: ") +
                                               utils::log::errorText(applied.error())));
  }
  return Reply::ok();
}

}  // namespace tcp::admin_ops
