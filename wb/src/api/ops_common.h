#pragma once
// Steps shared by the operations routes: reading a server's list reply,
// the restore of a service, and small reply helpers.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "wb/src/tasks/services.h"

namespace tasks::admin_client {
class AdminClient;
}

namespace api::ops_common {

// A List reply (a document holding the list of records, or the array
// document itself) as a JSON array with one object per record; "[]" when it
// cannot be read.
std::string listRecordsJson(std::string_view reply);

// The app of the first registered service named `name`, empty when none.
std::string appOf(tasks::services::AppServices& services, std::string_view name);

// Runs between a rollback's Restore and its restart; a message to fail
// with once the service is back.
using BeforeRestart = std::function<std::optional<std::string>()>;

// What a restore did, for the reply.
struct RestoreDone {
  // The target was the service's own data folder: the service rolls back.
  bool own_data = false;
  // The workbench restarted the service on the restored data.
  bool restarted = false;
  // The service replicates and its query node has not yet shown that it
  // holds nothing beyond the restored data; the message says so.
  bool replica_unconfirmed = false;
  // One sentence saying which happened.
  std::string message;
  // {"target_path":...,"own_data":...,"restarted":...,"message":...}, with
  // "replica_confirmed":false after them when replica_unconfirmed.
  std::string toJson(std::string_view target) const;
};

// Restores `backup_file` into `target` on the running service. The server
// is set offline (Restore refuses otherwise) and restores. When `target` is
// the service's own data folder (its base_dir, as the server reports it,
// compared as the server does), the server stages the backup over its data
// and the workbench restarts it on the restored files (when its service
// manager runs the process; otherwise the rollback takes effect at the next
// start) after `before_restart`; into any other folder the backup is only
// unpacked there, the service keeps its data and is set online again
// without a restart (`before_restart` is not run). Either way the service
// is checked to answer. The failure message for the caller: "Not
// connected", "Restore failed: " and why (the server's reason, which
// names the backup and target, or for a folder another user controls that
// folder and what is wrong with it), the data folder that cannot be read, the
// restart's failure, else the refusal of `before_restart`. A failed Restore
// sets the service online again. A rollback of the system database
// ("systemdb") is done only when the workbench runs its process (refused
// before anything changes otherwise), and the workbench logs in to it again
// and reloads its service list before the answer. After a restart the
// restored data may hold an earlier key of the workbench's login: the
// earlier keys the workbench kept are tried (AppServices::recoverLogin,
// fewer than the server's max_failed_attempts counting the refused one),
// the one that works is adopted and the message says so; when none works
// the failure message says what to do. After a rollback of a replicating
// service the answer waits until its command node has checked its query
// node: a query node that holds changes beyond the restored data fails the
// call with what to do; one that cannot be reached (or does not answer
// within a generous bound) leaves replica_unconfirmed set.
std::expected<RestoreDone, std::string> restoreService(tasks::services::AppServices& services,
                                                       std::string_view service,
                                                       std::string_view backup_file,
                                                       std::string_view target,
                                                       const BeforeRestart& before_restart = {});

// Why an admin operation of `admin` failed with `error`, for a reply: the
// server's message when it refused with one (the "message" of its error
// object, or its whole text), else the error's name (a lost connection, a
// time-out). `server_prefix` ("backup failed: "), when the message starts
// with it, is left out: the caller's reply says what failed itself.
std::string failureReason(const tasks::admin_client::AdminClient& admin, utils::Error error,
                          std::string_view server_prefix = {});

// Why a backup into `path` (empty: the service's backup_dir, read from its
// configuration through `admin`) failed with `error`, naming the folder it
// was meant for, so the user can tell a wrong folder (and, for a folder
// another user controls, which one) from a server that has none
// configured.
std::string backupFailure(tasks::admin_client::AdminClient& admin, utils::Error error,
                          const std::string& path);

// A server reply's data as JSON text: a BSON document (a backup summary)
// converted, anything else as it is.
std::string replyText(const std::string& data);

// The value of a decimal text ("+", "-", "_" between digits allowed);
// nullopt when it is not one or out of range.
std::optional<int64_t> parseDecimal(std::string_view text, int64_t min, int64_t max);

}  // namespace api::ops_common
