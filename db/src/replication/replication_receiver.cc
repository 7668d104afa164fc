// The query node's side of replication: a ShipWal packet that passed the
// admin gate (a query node, a logged-in administrator) is applied here.
// User changes go to the security manager and the catalog; every other
// change to the engine's replica apply.

#include <cinttypes>
#include <string>

#include "db/src/engine/engine.h"
#include "db/src/replication/repl_wal.h"
#include "db/src/replication/replica_apply.h"
#include "db/src/storage/key_util.h"
#include "db/src/security/security.h"
#include "db/src/tcp/admin_ops.h"
#include "db/src/security/user_source.h"
#include "lib/bson/document.h"
#include "lib/bson/decoder.h"
#include "lib/proto/operation.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"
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
    // The WAL lock, then the catalog lock (the catalog logs the removal).
    utils::sync::MutexLock wal(s.engine().walMutex());
    utils::sync::WriterLock catalog(s.engine().catalogMutex());
    if (auto r = s.engine().catalog().dropUser(name); !r) {
      utils::log::warn(kScope, "ShipWal drop_user catalog: %.*s - %s", len(name), name.data(),
                       utils::log::errorText(r.error()));
    }
  }
  utils::log::info(kScope, "ShipWal: dropped user %s", utils::log::quoted(name).c_str());
  return Reply::ok();
}

// Catalog update of a replicated user change: the WAL lock, then the
// catalog lock (the catalog logs the change).
template <typename Fn>
void updateCatalogUser(Session& s, std::string_view what, std::string_view name, Fn&& update) {
  utils::sync::MutexLock wal(s.engine().walMutex());
  utils::sync::WriterLock catalog(s.engine().catalogMutex());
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
// ... and its position when it lacks changes a restored command node holds.
constexpr std::string_view kHeldOnlyTo = "the query node holds changes only up to LSN ";

Reply unreadableMarker(utils::Error error) {
  return refusePairing(std::string("this node's restore marker cannot be read or removed: ") +
                           utils::log::errorText(error),
                       "the query node cannot read its restore marker");
}

// The command node takes the restored data up: the marker goes, and the
// changes after `lsn` arrive.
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
// under the same numbers. `data` names (8 bytes, little-endian; a command
// node of an earlier build sends none) the newest change of the restored
// data the command node had handed to replication: this node must hold it.
Reply positionCheck(Session& s, uint64_t lsn, std::string_view data) {
  auto restored = ::replication::replica_apply::restoredData(s.engine());
  if (!restored) return unreadableMarker(restored.error());
  // Restored itself (and not yet taken up): only the same backup holds
  // what the command node has.
  if (*restored && !(*restored)->taken_up) {
    const uint64_t mine = (*restored)->lsn;
    if (mine != lsn) {
      return refusePairing("the command node's data was restored to LSN " + std::to_string(lsn) +
                               ", and this node's to LSN " + std::to_string(mine) +
                               ": replication stops until the same backup is restored on both",
                           std::string(kRestoredTo) + std::to_string(mine));
    }
    return takeUpRestore(s, lsn);
  }
  uint64_t held = 0;
  if (::replication::replica_apply::checkPosition(s.engine(), lsn, &held)) {
    // Behind what it must hold: the command node's restored data holds
    // changes this node never got, and its log, dropped with the history
    // the restore undid, no longer does. Going on would leave them missing
    // for good. A node holding no document (emptied by its operator) takes
    // only what comes next, as after any emptying.
    const uint64_t needed =
        data.size() == sizeof(uint64_t)
            ? utils::coding::decodeFixed<uint64_t>(reinterpret_cast<const uint8_t*>(data.data()))
            : 0;
    if (held < needed && s.engine().db().documentLsn() != 0) {
      const std::string mine = std::to_string(held);
      return refusePairing("the command node's data was restored to LSN " + std::to_string(lsn) +
                               ", but this node holds changes only up to LSN " + mine +
                               ": the ones in between are in the command node's restored data "
                               "and no longer in its log, so replication stops until the same "
                               "backup is restored here",
                           std::string(kHeldOnlyTo) + mine);
    }
    // Nothing here beyond the command node's restored end: what it sends
    // from now on is numbered above everything the marker passed over.
    if (*restored) return takeUpRestore(s, lsn);
    return Reply::ok();
  }
  const std::string mine = std::to_string(held);
  return refusePairing("the command node's data was restored to LSN " + std::to_string(lsn) +
                           ", but this node holds changes up to LSN " + mine +
                           " that it no longer has: replication stops until the same backup is "
                           "restored here",
                       "the query node holds changes up to LSN " + mine);
}

// Restored from a backup of the command node, which has delivered changes
// up to `delivered` and holds changes up to `newest`: it goes on from
// where its log still holds what follows, or this node refuses, naming its
// position. Nothing when the pair goes on as usual (the marker is gone).
std::optional<Reply> pairRestoredData(Session& s,
                                      const ::replication::replica_apply::RestoredData& restored,
                                      uint64_t delivered, uint64_t newest) {
  using ::replication::replica_apply::RestoredPairing;
  const std::string mine = std::to_string(restored.lsn);
  const std::string theirs = std::to_string(delivered);
  switch (::replication::replica_apply::pairRestored(restored, delivered, newest)) {
    case RestoredPairing::take_up: {
      Reply taken = takeUpRestore(s, delivered);
      if (taken.status() != op::Status::ok) return taken;
      return std::nullopt;
    }
    case RestoredPairing::go_on:
      if (!restored.taken_up) {
        if (auto marked = ::replication::replica_apply::markTakenUp(s.engine(), restored.lsn);
            !marked) {
          return unreadableMarker(marked.error());
        }
        utils::log::info(kScope, "ShipWal: the command node goes on after LSN %s; the changes "
                         "up to LSN %s it sends again are held by this node's restored data "
                         "and passed over", theirs.c_str(), mine.c_str());
      }
      return Reply::ok();
    case RestoredPairing::behind:
      return refusePairing("this node's data was restored to LSN " + mine +
                               ", but its command node has delivered changes up to LSN " +
                               theirs + " and its log no longer holds those after LSN " + mine +
                               ": replication stops until a backup of the command node taken "
                               "at or after LSN " + theirs + " is restored here",
                           std::string(kRestoredTo) + mine);
    case RestoredPairing::beyond:
      break;
  }
  return refusePairing("this node's data was restored to LSN " + mine +
                           ", beyond LSN " + std::to_string(newest) +
                           ", the newest change its command node holds: it is not a backup of "
                           "that node, and replication stops until one taken at or after LSN " +
                           theirs + " is restored here",
                       std::string(kRestoredTo) + mine);
}

// The command node has sent this node changes up to `lsn` at most: a
// document change numbered above it was written here and never sent.
Reply pairingCheck(Session& s, uint64_t lsn, std::string_view data) {
  auto restored = ::replication::replica_apply::restoredData(s.engine());
  if (!restored) return unreadableMarker(restored.error());
  if (*restored) {
    // The command node says what it delivered, and (since it can go on
    // from an earlier point) the newest change it holds.
    const std::string mine = std::to_string((*restored)->lsn);
    if (data.size() != sizeof(uint64_t) && data.size() != 2 * sizeof(uint64_t)) {
      return refusePairing("this node's data was restored to LSN " + mine +
                               ", and its command node does not say what it delivered: "
                               "replication stops until both run the same version",
                           std::string(kRestoredTo) + mine);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const uint64_t delivered = utils::coding::decodeFixed<uint64_t>(bytes);
    // One that does not say goes on only from exactly the restored end.
    const uint64_t newest = data.size() == sizeof(uint64_t)
                                ? delivered
                                : utils::coding::decodeFixed<uint64_t>(bytes + sizeof(uint64_t));
    if (auto answer = pairRestoredData(s, **restored, delivered, newest)) return std::move(*answer);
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

// What this node knows of the backup its data was restored from, for its
// command node to judge by history (the answer's data); none when its data
// was not restored or was taken up since.
Reply historyCheck(Session& s) {
  auto restored = ::replication::replica_apply::restoredData(s.engine());
  if (!restored) return unreadableMarker(restored.error());
  if (!*restored) return Reply::ok();
  const std::string dir = utils::path::join(s.engine().config().paths.wal,
                                            ::replication::repl_wal::kReplDirName);
  // Unreadable, the backup counts as one of no known history: the stricter.
  auto backup = ::replication::repl_wal::loadRestoredBackup(dir);
  const ::replication::repl_wal::RestoredReport report{
      .lsn = (*restored)->lsn,
      .taken_up = (*restored)->taken_up,
      .history = backup ? backup->history : std::nullopt};
  return Reply::withData(op::Status::ok, report.encode());
}

// Serialises the record of applied changes: deliveries may overlap (a
// cut-off connection's with its replacement's).
utils::sync::Mutex applied_mutex;

// A store, index or user change from the command node numbered `lsn` is
// about to be applied: its number is kept first (repl_wal::kAppliedFileName),
// so that a later position check counts it, and not this node's own users
// (a change that then fails to apply counts all the same, which only makes
// the check stricter). Kept before, not after: applying a key change ends
// the login that delivers it, and its answer must not wait on a file. A
// refusal when it cannot be kept (nothing applied; the change comes again).
std::optional<Reply> keepApplied(Session& s, uint64_t lsn) {
  if (lsn == 0) return std::nullopt;
  const std::string dir = utils::path::join(s.engine().config().paths.wal,
                                            ::replication::repl_wal::kReplDirName);
  utils::sync::MutexLock lock(applied_mutex);
  auto held = ::replication::repl_wal::loadAppliedMark(dir);
  Result<void> kept;
  if (held && *held) {
    if (lsn > **held) kept = ::replication::repl_wal::saveAppliedMark(dir, lsn);
  } else {
    // Until now (or with a record that cannot be read) every change this
    // node logged counted: so it still does.
    const uint64_t logged = s.engine().db().wal().currentLSN();
    kept = ::replication::repl_wal::saveAppliedMark(dir, logged > lsn ? logged : lsn);
  }
  if (kept) return std::nullopt;
  utils::log::error(kScope, "ShipWal: the number of the change (LSN %" PRIu64
                    ") cannot be kept: %s", lsn, utils::log::errorText(kept.error()));
  return Reply::withData(op::Status::err,
                         op::formatError(server::adminErrorCode(kept.error()),
                                         std::string("apply failed: ") +
                                             utils::log::errorText(kept.error())));
}

}  // namespace

Result<Reply> shipWal(Session& s, const aop::ShipWal& p) {
  // The stage replaces this node's data at its next start, undoing what it
  // takes now, while the command node would count it as delivered and the
  // restored data could then never pair. The command node tries again; once
  // this node runs on the restored data its position is checked as usual.
  if (s.engine().restoreStaged()) {
    return refusePairing("a restore is staged into this node's data folder: no replicated "
                         "change is taken until the node starts again on the restored data",
                         std::string(::replication::repl_wal::kStagedRestoreRefusal) +
                             ", which takes effect at its next start");
  }
  // The log sync ends every delivered file: a line each would flood the log.
  if (p.op_kind > 2 && p.op_kind != static_cast<uint8_t>(::engine::engine::ShipKind::log_sync)) {
    utils::log::info(kScope, "ShipWal received: op_kind=%u store_ns=%s doc_id=%s",
                     static_cast<unsigned>(p.op_kind), utils::log::quoted(p.store_ns).c_str(),
                     storage::key_util::toDecimal(p.doc_id).c_str());
  }
  // The byte as it came: it may name no kind at all (refused below).
  const auto kind = static_cast<::engine::engine::ShipKind>(p.op_kind);
  using enum ::engine::engine::ShipKind;
  if (kind != position_check && kind != pairing_check && kind != history_check &&
      kind != log_sync) {
    auto held = ::replication::replica_apply::heldByRestore(s.engine(), p.lsn);
    if (!held) return unreadableMarker(held.error());
    if (*held) return Reply::ok();
  }
  switch (kind) {
    case create_user:
    case drop_user:
    case user_key:
    case user_role:
    case create_store:
    case create_index:
    case drop_store:
    case drop_index:
      if (auto refused = keepApplied(s, p.lsn)) return std::move(*refused);
      break;
    default: break;
  }
  switch (kind) {
    case create_user: return createUser(s, p.data);
    case drop_user: return dropUser(s, p.store_ns);
    case user_key: return userKey(s, p.store_ns, p.data);
    case user_role: return userRole(s, p.store_ns, p.data);
    case position_check: return positionCheck(s, p.lsn, p.data);
    case pairing_check: return pairingCheck(s, p.lsn, p.data);
    case history_check: return historyCheck(s);
    default: break;
  }
  auto applied = ::replication::replica_apply::applyLogRecord(s.engine(), p.store_ns, p.lsn, p.doc_id,
                                                         p.timestamp, kind, p.data);
  if (!applied) {
    std::string why = utils::log::errorText(applied.error());
    if (applied.error() == utils::Error::ReplicaRejected) {
      const uint16_t store_id = kind == create_store
                                    ? static_cast<uint16_t>(p.doc_id)
                                    : ::storage::key_util::storeIdOf(p.doc_id);
      if (auto misplaced = ::replication::replica_apply::misplacedStore(s.engine(), p.store_ns,
                                                                         store_id)) {
        why += ": " + *misplaced;
      }
    } else if (applied.error() == utils::Error::DocumentSizeExceedsAllowedLength) {
      // The setting to change, on either node.
      why += ": a document of " + std::to_string(p.data.size()) + " bytes, above the " +
             std::to_string(s.engine().db().maxValueSize()) + " bytes this node's buffers.vlog (" +
             std::to_string(s.engine().config().buffers.vlog) + ") holds";
    } else if (auto fault = bson::document::findFault(p.data, bson::document::Names::any);
               fault && fault->error == applied.error() && !p.data.empty()) {
      why += ": the document is not well-formed BSON: " + fault->what;
    }
    utils::log::error(kScope, "applyLogRecord failed: op_kind=%u store_ns=%s err=%s",
                      static_cast<unsigned>(p.op_kind), utils::log::quoted(p.store_ns).c_str(),
                      why.c_str());
    // The reason goes back with the refusal: the command node shows it,
    // since it sends the change again until it is applied.
    return Reply::withData(op::Status::err,
                           op::formatError(server::adminErrorCode(applied.error()),
                                           "apply failed: " + why));
  }
  return Reply::ok();
}

}  // namespace tcp::admin_ops
