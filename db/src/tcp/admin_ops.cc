#include "db/src/tcp/admin_ops.h"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "db/src/common/config_bson.h"
#include "db/src/common/config_check.h"
#include "db/src/common/config_keys.h"
#include "db/src/common/config_yaml_reader.h"
#include "db/src/common/config_yaml_writer.h"
#include "db/src/common/file_io.h"
#include "db/src/engine/dispatch.h"
#include "db/src/engine/engine.h"
#include "db/src/engine/engine_backup.h"
#include "db/src/engine/engine_gc.h"
#include "db/src/engine/engine_stats.h"
#include "db/src/exim/entry.h"
#include "db/src/exim/own_folders.h"
#include "db/src/tcp/server.h"
#include "lib/bson/document.h"
#include "lib/utils/json.h"
#include "lib/utils/log.h"
#include "lib/utils/manifest.h"
#include "lib/utils/path.h"
#include "lib/utils/time.h"
#include "lib/utils/trusted_path.h"

namespace tcp::admin_ops {

namespace op = proto::operation;
using server::OperationMode;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

using ExclusiveLock = utils::sync::WriterLock;
using WalLock = utils::sync::MutexLock;

// An error object of code 1300 with `message`, under `status`.
// The message is put into the reply's JSON as a string: quotes and
// control characters in it (a file name, a field name) are escaped.
Reply invalidRequest(op::Status status, std::string_view message) {
  std::string quoted;
  utils::json::appendString(quoted, message);
  return Reply::withData(status,
                         op::formatError(op::ErrorCode::invalid_request,
                                         std::string_view(quoted).substr(1, quoted.size() - 2)));
}

// A failed backup or restore: an error object of code internal_error
// holding `message`, escaped as invalidRequest() escapes it.
Reply operationFailed(std::string_view message) {
  std::string quoted;
  utils::json::appendString(quoted, message);
  return Reply::withData(op::Status::server_error,
                         op::formatError(op::ErrorCode::internal_error,
                                         std::string_view(quoted).substr(1, quoted.size() - 2)));
}

// For the reply of an operation refused with UnsafePath: the first of
// `folders` (what the operation checked, in its order, each with the path
// the request named for it) that another user controls, as " (a folder or
// link on the way to '<path>' is not the server's own: <where> <why>)".
struct NamedFolder {
  std::string folder;
  std::string named;
};
std::string unsafeFolderText(std::initializer_list<NamedFolder> folders) {
  for (const NamedFolder& f : folders) {
    if (auto doubt = utils::trusted_path::doubtAboutFolder(f.folder)) {
      return " (a folder or link on the way to '" + f.named +
             "' is not the server's own: " + doubt->text() + ")";
    }
  }
  // Changed back since: the log line of the refusal still names it.
  return " (a folder or link on the way to '" + folders.begin()->named +
         "' is not the server's own; the server log names it)";
}

// Why the exchange folder refuses a folder or file a backup or restore
// names (`refuse` asks ExchangeFolder), as the reply's text after
// "<what> failed: "; nothing when it holds it or no exchange folder is set.
template <typename Judge>
std::optional<std::string> exchangeRefusal(std::string_view what, Judge&& refuse) {
  auto why = refuse();
  if (!why) return std::string(utils::errorName(why.error()));
  if (!*why) return std::nullopt;
  utils::log::error("default", "%.*s refused: %s", static_cast<int>(what.size()), what.data(),
                    (*why)->c_str());
  return std::string(utils::errorName(Error::UnsafePath)) + ": " + **why;
}

const char* modeName(OperationMode mode) {
  return mode == OperationMode::online ? "online" : "offline";
}

using ::engine::engine::ShipKind;

// Hands a user's new key ("hash:salt", never the key) or role byte to the
// replication manager, so the old key or rights end on the query node too.
// REQUIRES: the catalog change's locks are held, for the order of changes.
void shipUserChange(::engine::engine::Engine& e, ShipKind op_kind, std::string_view name,
                    std::string_view data) REQUIRES(e.catalogMutex(), e.walMutex()) {
  ::engine::engine::ShipRecord record;
  record.store_ns = name;
  record.timestamp = utils::time::nowMillis();
  record.data = data;
  record.op_kind = op_kind;
  e.ship(record);
}

// Catalog changes append to the write-ahead log: the WAL lock, then the
// catalog lock, in the engine's lock order. Held for the scope.
class SCOPED_CAPABILITY CatalogChange {
 public:
  // The members take the locks; the annotations say so for the analysis.
  explicit CatalogChange(::engine::engine::Engine& e) ACQUIRE(e.walMutex(), e.catalogMutex())
      NO_THREAD_SAFETY_ANALYSIS : wal_(e.walMutex()),
                                  catalog_(e.catalogMutex()) {}
  ~CatalogChange() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}

 private:
  WalLock wal_;
  ExclusiveLock catalog_;
};

}  // namespace

Reply notAvailable() {
  return Reply::withData(op::Status::server_error,
                         op::formatError(op::ErrorCode::internal_error, "operation not available"));
}

// ---- drop, users and keys ----------------------------------------------------

Result<Reply> drop(Session& s, const aop::Drop& p) {
  auto& engine = s.engine();
  switch (p.doc_type) {
    case op::DocType::Store:
    case op::DocType::Index:
    case op::DocType::User:
    case op::DocType::Backup:
      break;
    default:
      return fail(Error::InvalidDocType);
  }
  if (p.doc_type == op::DocType::Store) {
    // In steps, between which other work goes on; shipped under the last
    // step's locks, so it keeps the order of changes.
    ORV_TRY(engine.dropStoreWithLocks(p.name));
    return Reply::ok();
  }
  // The whole drop runs with every reader and writer held off.
  WalLock wal(engine.walMutex());
  ExclusiveLock db(engine.dbMutex());
  ExclusiveLock catalog(engine.catalogMutex());
  switch (p.doc_type) {
    case op::DocType::Index:
      if (auto dropped = engine.dropIndex(p.name); !dropped) {
        // An index the catalog does not list, named as a Create names it.
        if (dropped.error() == Error::IndexNotFound) {
          return ::engine::dispatch::errorReply(op::ErrorCode::index_not_found,
                                                op::toName(op::ErrorCode::index_not_found));
        }
        return fail(dropped.error());
      }
      engine.shipDrop(ShipKind::drop_index, p.name);
      return Reply::ok();
    case op::DocType::User:
      s.security().deleteUser(p.name);
      if (auto r = engine.catalog().dropUser(p.name); !r) {
        utils::log::error(kScope, "Failed to drop user from catalog: %s",
                          utils::log::errorText(r.error()));
      }
      engine.shipDrop(ShipKind::drop_user, p.name);
      return Reply::ok();
    default:
      if (auto r = engine.catalog().dropBackup(p.name); !r) {
        utils::log::error(kScope, "Failed to drop backup: %s", utils::log::errorText(r.error()));
        return Reply::err();
      }
      return Reply::ok();
  }
}

Result<Reply> regenerateKey(Session& s, const aop::RegenerateKey& p) {
  // The replication login keeps every key change its query node has not
  // taken; past its bound a change is refused rather than a key dropped.
  if (const std::string refusal = s.server().keyChangeRefusal(p.uid); !refusal.empty()) {
    return invalidRequest(op::Status::err, refusal);
  }
  auto regenerated = s.security().regenerateKey(p.uid);
  if (!regenerated) {
    if (regenerated.error() == Error::UserNotFound) return Reply::err();
    return fail(regenerated.error());
  }
  {
    CatalogChange lock(s.engine());
    // Kept before the change is recorded, shipped or acknowledged: a crash
    // after any of them must not leave the query node a key nobody keeps.
    if (!s.server().keyChanged(p.uid, regenerated->key_b64, regenerated->password_hash)) {
      // The catalog still holds the key before: it stays in force.
      const auto* user = s.engine().catalog().getUser(p.uid);
      if (user != nullptr) (void)s.security().setKeyHash(p.uid, user->password_hash);
      return Reply::withData(
          op::Status::server_error,
          op::formatError(op::ErrorCode::internal_error,
                          "the new key could not be kept for replication (see the server "
                          "log); the key is unchanged"));
    }
    if (auto r = s.engine().catalog().updateUserPassword(p.uid, regenerated->password_hash); !r) {
      utils::log::error(kScope, "Failed to update user hash in catalog: %s",
                        utils::log::errorText(r.error()));
    }
    shipUserChange(s.engine(), ShipKind::user_key, p.uid,
                   regenerated->password_hash);
  }
  return Reply::withData(op::Status::ok, std::move(regenerated->key_b64));
}

Result<Reply> updateUser(Session& s, const aop::UpdateUser& p) {
  const auto role = security::security::roleFromNumber(p.role);
  if (auto r = s.security().updateUserRole(p.uid, role); !r) {
    if (r.error() == Error::UserNotFound) return Reply::err();
    return fail(r.error());
  }
  {
    // The catalog keeps the byte as sent; every reader maps it to a role.
    CatalogChange lock(s.engine());
    if (auto r = s.engine().catalog().updateUserRole(p.uid, p.role); !r) {
      utils::log::error(kScope, "Failed to update user role in catalog: %s",
                        utils::log::errorText(r.error()));
    }
    const char role_byte = static_cast<char>(p.role);
    shipUserChange(s.engine(), ShipKind::user_role, p.uid, {&role_byte, 1});
  }
  return Reply::ok();
}

// ---- configuration, mode and node role ---------------------------------------

Result<Reply> getConfig(Session& s, const aop::GetConfig&) {
  std::shared_lock lock(s.server().configMutex());
  auto doc = common::config_bson::toBson(s.server().config());
  if (!doc) return fail(doc.error());
  return Reply::withData(op::Status::ok, doc->release());
}

namespace {

// Why `next`, which would replace `base`, may not: the checks start-up
// makes and the ranges, for every key the change sets. A value `base`
// already holds, and the change leaves as it is, is not the change's doing.
std::optional<Reply> checkRefusal(const common::config::Config& next,
                                  const common::config::Config& base) {
  std::string why;
  if (common::config_check::checkChange(next, &why, &base)) return std::nullopt;
  return invalidRequest(op::Status::err, "configuration refused: " + why);
}

// Applies a change to a configuration record; fails with `why` naming the
// key at fault.
using ConfigChange = std::function<Result<void>(common::config::Config&, std::string* why)>;

// Makes `change` to the running configuration and to "config.yaml" as the
// file stands now, which the owner may have edited since the server read
// it: the file keeps every other value it holds for the next start, and a
// value the owner replaced is never brought back. Both results are checked
// as start-up would check them, the file is written, and only then is the
// running record replaced: a refusal (the reply) leaves both as they were.
// On success `edited` receives the keys the file holds other values for
// than the server runs with (none when it was not edited).
// REQUIRES: the configuration lock is held exclusively.
std::optional<Reply> changeConfig(Session& s, const ConfigChange& change,
                                  std::vector<std::string>* edited,
                                  common::config_yaml_reader::NotRewritten* dropped) {
  namespace reader = common::config_yaml_reader;
  auto& running = s.server().config();
  std::string why;
  auto file = reader::load(s.server().configDir(), &why, dropped);
  if (!file) {
    utils::log::error(kScope, "Failed to read the configuration before changing it: %s%s%s",
                      utils::log::errorText(file.error()), why.empty() ? "" : ": ",
                      why.c_str());
    return invalidRequest(op::Status::err,
                          "config.yaml cannot be read now (" +
                              std::string(utils::errorName(file.error())) +
                              (why.empty() ? std::string() : ": " + why) +
                              "); nothing was changed: mend the file, or restart the server");
  }
  common::config::Config next_running = running;
  common::config::Config next_file = *file;
  for (common::config::Config* next : {&next_running, &next_file}) {
    why.clear();
    if (!change(*next, &why)) {
      return invalidRequest(op::Status::err, why.empty()
                                                 ? std::string("failed to apply configuration")
                                                 : "failed to apply configuration: " + why);
    }
  }
  // A key the change leaves as the server runs it (a document sent back
  // whole, with the values GetConfig gave) is no change of the file: the
  // value the owner put there since stays.
  for (const auto& key : common::config_keys::keys()) {
    if (key.isSection() || !common::config_keys::sameValue(key, next_running, running)) continue;
    common::config_keys::copyValue(key, *file, next_file);
  }
  for (common::config::Config* next : {&next_running, &next_file}) {
    // In force as the next start will read it (an emptied backup_dir is
    // the exchange folder).
    reader::completeDerived(*next);
  }
  if (auto refused = checkRefusal(next_file, *file)) return refused;
  if (auto refused = checkRefusal(next_running, running)) return refused;
  why.clear();
  if (auto saved = common::config_yaml_writer::save(next_file, s.server().configDir(), &why);
      !saved) {
    utils::log::error(kScope, "Failed to save the configuration: %s%s%s",
                      utils::log::errorText(saved.error()), why.empty() ? "" : ": ", why.c_str());
    return invalidRequest(op::Status::err,
                          "failed to save configuration: " +
                              (why.empty() ? std::string(utils::errorName(saved.error())) : why) +
                              "; nothing was changed");
  }
  // What the file holds now, against what the server runs with from now.
  edited->clear();
  for (const auto& key : common::config_keys::keys()) {
    if (!common::config_keys::sameValue(key, next_file, next_running)) {
      edited->emplace_back(key.path);
    }
  }
  running = std::move(next_running);
  s.engine().setStoresFromReplicationOnly(running.getServiceType() ==
                                          common::config::ServiceType::query);
  return std::nullopt;
}

// The success reply of a change: empty when "config.yaml" holds what the
// server runs with and the rewrite dropped nothing; else it says which of
// the file's keys take effect at the next start, and what of the file the
// rewrite did not keep (`dropped`: comments, keys the server does not
// know or did not read).
Reply changedReply(const std::vector<std::string>& edited,
                   const common::config_yaml_reader::NotRewritten& dropped) {
  if (edited.empty() && dropped.empty()) return Reply::ok();
  std::string text;
  if (!edited.empty()) {
    std::string listed;
    for (const std::string& k : edited) listed += (listed.empty() ? "'" : ", '") + k + "'";
    text = "applied to config.yaml as it was edited since the server read it; the file's "
           "other values (" + listed + ") take effect at the next start";
  }
  if (!dropped.empty()) {
    text += (text.empty() ? "" : "; ") + std::string("config.yaml was rewritten without ") +
            dropped.text();
  }
  std::string message;
  utils::json::appendString(message, text);
  return Reply::withData(op::Status::ok, "{\"message\":" + message + "}");
}

// Why a server held to an exchange folder refuses to let SetConfig point
// one of its folders outside its own: its admin could otherwise publish,
// overwrite or delete files of another service or of the workbench.
std::optional<Reply> confinementRefusal(Session& s, const common::config::Config& running,
                                        const common::config::Config& next) {
  if (running.exchange_dir.empty()) return std::nullopt;
  if (next.durability.log_archive.dest_path != running.durability.log_archive.dest_path) {
    return invalidRequest(op::Status::err,
                          "'durability.log_archive.dest_path' is set in config.yaml only, on a "
                          "server with an exchange_dir");
  }
  auto refusal = [](std::string_view key, const Result<std::optional<std::string>>& why)
      -> std::optional<Reply> {
    if (why && !*why) return std::nullopt;
    const std::string reason =
        why ? **why : std::string(utils::errorName(why.error())) + " while checking it";
    utils::log::error(kScope, "SetConfig refused: %s", reason.c_str());
    return invalidRequest(op::Status::err, "configuration refused: '" + std::string(key) +
                                               "' must lie inside the server's own folders "
                                               "on a server with an exchange_dir: " + reason);
  };
  if (next.backup_dir != running.backup_dir && !next.backup_dir.empty()) {
    const exim::ExchangeFolder held(running.exchange_dir);
    if (auto r = refusal("backup_dir", held.refusalOfFolder(next.backup_dir, "backup_dir '" +
                                                                           next.backup_dir + "'"))) {
      return r;
    }
  }
  // The static folder is judged against the server's folders as the
  // change leaves them, whichever of the two the change moves. A folder
  // already refused before it (after a hand edit read at start, which
  // the front serves nothing of) is not this change's doing.
  const auto& dir = next.wasm.http.static_dir;
  if (dir) {
    const std::string_view config_dir = s.server().configDir();
    auto now = exim::staticFolderRefusal(next, config_dir, *dir);
    if (now && !*now) return std::nullopt;
    if (dir == running.wasm.http.static_dir) {
      const auto before = exim::staticFolderRefusal(running, config_dir, *dir);
      if (!before || *before) return std::nullopt;
    }
    return refusal("wasm.http.static_dir", now);
  }
  return std::nullopt;
}

}  // namespace

Result<Reply> setConfig(Session& s, const aop::SetConfig& p) {
  static constexpr std::string_view kApplyFailed = "failed to apply configuration";
  auto doc = bson::document::BsonDocument::init(p.data);
  if (!doc) return invalidRequest(op::Status::err, kApplyFailed);
  const ConfigChange apply = [&doc](common::config::Config& c, std::string* why) {
    return common::config_bson::applyBson(c, *doc, why);
  };
  std::unique_lock lock(s.server().configMutex());
  const auto& running = s.server().config();
  common::config::Config next = running;
  std::string why;
  if (!apply(next, &why)) {
    return invalidRequest(op::Status::err,
                          why.empty() ? std::string(kApplyFailed)
                                      : std::string(kApplyFailed) + ": " + why);
  }
  if (auto refused = confinementRefusal(s, running, next)) return std::move(*refused);
  std::vector<std::string> edited;
  common::config_yaml_reader::NotRewritten dropped;
  if (auto refused = changeConfig(s, apply, &edited, &dropped)) return std::move(*refused);
  return changedReply(edited, dropped);
}

Result<Reply> setMode(Session& s, const aop::SetMode& p) {
  if (p.online) {
    // A staged restore drops the log at the next start: writes taken and
    // sequence numbers handed out until then would be undone, and the
    // numbers handed out again.
    auto staged = ::engine::engine::stagedRestore(s.engine().config().base_dir);
    if (!staged) return fail(staged.error());
    if (*staged) {
      return invalidRequest(op::Status::invalid_request,
                            "the server stays offline: a restore is staged in '" + **staged +
                                "' and takes effect when the server starts again - restart it "
                                "(online before that, its writes and sequence numbers would be "
                                "undone by the restore)");
    }
  }
  const OperationMode next = p.online ? OperationMode::online : OperationMode::offline;
  const OperationMode previous = s.server().setMode(next);
  utils::log::info(kScope, "Operation mode changed: %s \u2192 %s", modeName(previous),
                   modeName(next));
  return Reply::withData(op::Status::ok, std::string("{\"mode\":\"") + modeName(next) +
                                             "\",\"previous\":\"" + modeName(previous) + "\"}");
}

Result<Reply> promote(Session& s, const aop::Promote&) {
  std::unique_lock lock(s.server().configMutex());
  std::vector<std::string> edited;
  common::config_yaml_reader::NotRewritten dropped;
  if (auto refused = changeConfig(
          s,
          [](common::config::Config& c, std::string*) -> Result<void> {
            c.service_type = "command";
            return {};
          },
          &edited, &dropped)) {
    return std::move(*refused);
  }
  utils::log::info(kScope, "node promoted: service_type=command");
  return changedReply(edited, dropped);
}

Result<Reply> demote(Session& s, const aop::Demote&) {
  std::unique_lock lock(s.server().configMutex());
  std::vector<std::string> edited;
  common::config_yaml_reader::NotRewritten dropped;
  if (auto refused = changeConfig(
          s,
          [](common::config::Config& c, std::string*) -> Result<void> {
            c.service_type = "query";
            c.replica.enabled = false;
            return {};
          },
          &edited, &dropped)) {
    return std::move(*refused);
  }
  utils::log::info(kScope, "node demoted: service_type=query, replica.enabled=false");
  return changedReply(edited, dropped);
}

// ---- maintenance, statistics, backup and transfer -----------------------------

Result<Reply> backup(Session& s, const aop::Backup& p) {
  std::string configured, exchange;
  {
    std::shared_lock lock(s.server().configMutex());
    configured = s.server().config().backup_dir;
    exchange = s.server().config().exchange_dir;
  }
  if (const std::string dir = p.path.empty() ? configured : std::string(p.path); !dir.empty()) {
    const exim::ExchangeFolder held(exchange);
    if (auto why = exchangeRefusal("backup", [&] {
          return held.refusalOfFolder(dir, "backup folder '" + dir + "'");
        })) {
      return operationFailed("backup failed: " + *why);
    }
  }
  auto summary = ::engine::engine::createBackup(s.engine(), p.path, configured);
  if (!summary) {
    utils::log::error("default", "backup to '%.*s' failed: %s", static_cast<int>(p.path.size()),
                      p.path.data(), utils::log::errorText(summary.error()));
    std::string text = "backup failed: " + std::string(utils::errorName(summary.error()));
    if (summary.error() == Error::UnsafePath) {
      const std::string dir = p.path.empty() ? configured : std::string(p.path);
      text += unsafeFolderText({{dir, dir}});
    }
    return operationFailed(text);
  }
  return Reply::withData(op::Status::ok, std::move(*summary));
}

Result<Reply> restore(Session& s, const aop::Restore& p) {
  if (s.server().getMode() != OperationMode::offline) {
    return invalidRequest(
        op::Status::invalid_request,
        "restore can only run in offline mode - run .offline first, then retry .restore");
  }
  {
    std::string exchange;
    {
      std::shared_lock lock(s.server().configMutex());
      exchange = s.server().config().exchange_dir;
    }
    const exim::ExchangeFolder held(exchange);
    const std::string backup(p.backup_path), target(p.target_path);
    auto why = exchangeRefusal("restore", [&] {
      return held.refusalOfFile(backup, "backup '" + backup + "'");
    });
    // A restore into the server's own data folder is staged there.
    if (!why && !::engine::engine::isOwnDataDir(target, s.engine().config().base_dir)) {
      why = exchangeRefusal("restore", [&] {
        return held.refusalOfFolder(target, "restore target '" + target + "'");
      });
    }
    if (why) return operationFailed("restore failed: " + *why);
  }
  auto summary = ::engine::engine::restoreFromBackup(s.engine(), p.backup_path, p.target_path);
  if (!summary) {
    const Error e = summary.error();
    const std::string backup(p.backup_path), target(p.target_path);
    utils::log::error("default", "restore of '%s' into '%s' failed: %s", backup.c_str(),
                      target.c_str(), utils::log::errorText(e));
    std::string text = "restore failed: " + std::string(utils::errorName(e));
    if (e == Error::UnsafePath) {
      // In the order the restore checks them: its own scratch folder, the
      // backup's folder, the target.
      const std::string scratch = utils::path::join(s.engine().config().base_dir, "backups");
      text += unsafeFolderText(
          {{scratch, scratch}, {common::file_io::parentDir(backup), backup}, {target, target}});
    } else {
      text += " (restoring '" + backup + "' into '" + target + "')";
    }
    return operationFailed(text);
  }
  return Reply::withData(op::Status::ok, std::move(*summary));
}

Result<Reply> collect(Session& s, const aop::Collect& p) {
  if (s.server().getMode() != OperationMode::offline) {
    return invalidRequest(
        op::Status::invalid_request,
        "garbage collection can only run in offline mode - run .offline first, then retry");
  }
  const std::vector<uint16_t> ids(p.vlogs.begin(), p.vlogs.end());
  auto result = ::engine::engine::garbageCollect(s.engine(), ids);
  if (!result) return fail(result.error());
  return Reply::withData(op::Status::ok, std::move(*result));
}

Result<Reply> vlogs(Session& s, const aop::Vlogs&) {
  auto& engine = s.engine();
  utils::sync::ReaderLock db(engine.dbMutex());
  auto listing = ::engine::engine::getVlogHeaders(engine.db());
  if (!listing) return fail(listing.error());
  return Reply::withData(op::Status::ok, std::move(*listing));
}

Result<Reply> stats(Session& s, const aop::Stats& p) {
  auto doc = ::engine::engine::getStats(s.engine().metrics(), p.stat,
                                        s.server().replicationMetrics());
  if (!doc) return fail(doc.error());
  return Reply::withData(op::Status::ok, std::move(*doc));
}

Result<Reply> truncate(Session& s, const aop::Truncate&) {
  ORV_TRY(s.engine().flush());
  return Reply::ok();
}

Result<Reply> saveStats(Session& s, const aop::SaveStats& p) {
  auto key = s.engine().postLocal(p.store_ns, p.data);
  if (!key) return fail(key.error());
  return Reply::withData(op::Status::ok, ::engine::dispatch::insertKeyJson(*key));
}

namespace {

// The fields of an Export or Import request document; the manifest's text
// and the optional filter are views into `data`.
struct TransferRequest {
  std::string_view manifest;
  std::optional<std::string_view> query_json;
};

Result<TransferRequest> readTransferRequest(std::string_view data, bool with_query) {
  auto doc = bson::document::BsonDocument::init(data);
  if (!doc) return fail(doc.error());
  TransferRequest req;
  auto manifest = doc->getString("manifest");
  if (!manifest) return fail(manifest.error());
  if (!*manifest) return fail(Error::MissingManifest);
  req.manifest = **manifest;
  if (with_query) {
    auto query = doc->getString("query_json");
    if (!query) return fail(query.error());
    req.query_json = *query;
  }
  return req;
}

// Export and Import answer every failure as status err under code 1300,
// with the error's name, or a text that starts with it and says more (where
// the failure was, what an import stored before it).
Reply transferFailure(std::string_view text) { return invalidRequest(op::Status::err, text); }
Reply transferFailure(Error e) { return transferFailure(utils::errorName(e)); }

// The reply of a finished Export or Import: it says what was done, so a
// text longer than one message carries (a long folder name under a small
// limits.max_message_size) is cut, "..." at its end, rather than replaced
// by a refusal that would read as a failure after the files are in place.
Reply transferDone(Session& s, std::string text) {
  constexpr std::string_view kCut = "...";
  const uint64_t limit = s.server().limits().max_message_size;
  const uint64_t room = limit > ::engine::engine::kReplyFrameBytes + kCut.size()
                            ? limit - ::engine::engine::kReplyFrameBytes - kCut.size()
                            : 0;
  if (text.size() > room + kCut.size()) {
    size_t end = static_cast<size_t>(room);
    // At a character's end.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += kCut;
  }
  return Reply::withData(op::Status::ok, std::move(text));
}

// The manifest of a request, or the reply refusing it (naming the entity at
// fault where the parse says which).
std::expected<utils::manifest::EximManifest, Reply> readManifest(std::string_view text) {
  std::string why;
  auto manifest = utils::manifest::parseManifestYaml(text, &why);
  if (manifest) return std::move(*manifest);
  std::string reason(utils::errorName(manifest.error()));
  if (!why.empty()) reason += ": " + why;
  return std::unexpected(transferFailure(reason));
}

}  // namespace

Result<Reply> exportStore(Session& s, const aop::Export& p) {
  auto req = readTransferRequest(p.data, true);
  if (!req) return transferFailure(req.error());
  auto manifest = readManifest(req->manifest);
  if (!manifest) return std::move(manifest.error());
  std::string refusal;
  auto result = exim::exportFromEngine(s.engine(), *manifest, req->query_json,
                                       s.server().configDir(), &refusal);
  if (!result && !refusal.empty()) {
    return transferFailure(std::string(utils::errorName(result.error())) + ": " + refusal);
  }
  if (!result) return transferFailure(result.error());
  return transferDone(s, std::move(*result));
}

Result<Reply> importStore(Session& s, const aop::Import& p) {
  auto req = readTransferRequest(p.data, false);
  if (!req) return transferFailure(req.error());
  auto manifest = readManifest(req->manifest);
  if (!manifest) return std::move(manifest.error());
  exim::ImportFailure failure;
  auto result = exim::importIntoEngine(s.engine(), *manifest, &failure, s.server().configDir());
  if (!result && failure.index_refused) {
    return ::engine::dispatch::errorReply(op::ErrorCode::invalid_field_type, failure.text);
  }
  if (!result) return transferFailure(failure.text);
  return transferDone(s, std::move(*result));
}

// ---- not offered by this server -------------------------------------------------

Result<Reply> saveToken(Session&, const aop::SaveToken&) { return notAvailable(); }
Result<Reply> revokeToken(Session&, const aop::RevokeToken&) { return notAvailable(); }
Result<Reply> auditLog(Session&, const aop::AuditLog&) { return notAvailable(); }

}  // namespace tcp::admin_ops
