#pragma once
// What a key change on a command service means for its replica: the
// server's replication login follows its own user's key, and the query
// node's workbench, whose record of the replica may log in as that user,
// is told the new key. A regenerate-key reply must not report success
// while replication then fails, so the service's replication is watched
// for a moment after the change. A rollback of such a service likewise
// waits for its command node's check of the query node.
//
// Thread-safety: stateless; runs on the calling request's thread.

#include <optional>
#include <string>
#include <string_view>

#include "wb/src/tasks/services.h"

namespace api::replica_key {

struct Outcome {
  // Why the service's replication fails since the change (the server's
  // last_failure); nullopt when it goes on.
  std::optional<std::string> replication_failure;
  // Why the query node's workbench could not take the key; nullopt when it
  // did (or no query node is configured).
  std::optional<std::string> replica_record_failure;
};

// Whether service `name` replicates to a query node: its statistics hold
// a replication group (false when they cannot be read). Asked before a key
// change, which may end the workbench's login session there.
bool replicates(tasks::services::AppServices& services, std::string_view name);

// After `uid` on the replicating service `name` got `key`: tells the query
// node's workbench and watches the replication for up to a few seconds.
Outcome followKeyChange(tasks::services::AppServices& services, std::string_view name,
                        std::string_view uid, std::string_view key);

// What the query node of service `name` showed after a rollback of it.
struct RestoreCheck {
  enum class State {
    passed,       // it holds nothing beyond the restored data (or `name` does not replicate)
    diverged,     // it holds changes the restored data no longer has
    unconfirmed,  // it cannot be reached, or has not answered within a generous bound
  };
  State state = State::unconfirmed;
  // The server's reason when diverged; why the outcome is unknown when
  // unconfirmed.
  std::string reason;
};

// Waits until the command node of `name`, started on restored data, has
// checked its query node (or the outcome cannot be known).
RestoreCheck checkAfterRestore(tasks::services::AppServices& services, std::string_view name);

}  // namespace api::replica_key
