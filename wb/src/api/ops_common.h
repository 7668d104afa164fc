#pragma once
// Steps shared by the operations routes: reading a server's list reply,
// the restore of a service, and small reply helpers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "wb/src/tasks/services.h"

namespace api::ops_common {

// A List reply (a document holding the list of records, or the array
// document itself) as a JSON array with one object per record; "[]" when it
// cannot be read.
std::string listRecordsJson(std::string_view reply);

// The app of the first registered service named `name`, empty when none.
std::string appOf(tasks::services::AppServices& services, std::string_view name);

// Runs between the Restore and the restart; a message to fail with once
// the service is back.
using BeforeRestart = std::function<std::optional<std::string>()>;

// Restores `backup_file` into `target` on the running service: the server
// is set offline (Restore refuses otherwise), restores, and is then
// restarted on the restored files (when the service manager runs it) or
// set online again, and checked to answer. Nullopt on success, else the
// message for the caller: "Not connected", "Restore failed", or the
// restart's failure, else the refusal of `before_restart`. A failed
// Restore sets the service online again. The system database ("systemdb")
// is restored only when the workbench runs its process (refused before
// anything changes otherwise), and the workbench logs in to it again and
// reloads its service list before the answer.
std::optional<std::string> restoreService(tasks::services::AppServices& services,
                                          std::string_view service, std::string_view backup_file,
                                          std::string_view target,
                                          const BeforeRestart& before_restart = {});

// A server reply's data as JSON text: a BSON document (a backup summary)
// converted, anything else as it is.
std::string replyText(const std::string& data);

// The value of a decimal text ("+", "-", "_" between digits allowed);
// nullopt when it is not one or out of range.
std::optional<int64_t> parseDecimal(std::string_view text, int64_t min, int64_t max);

}  // namespace api::ops_common
