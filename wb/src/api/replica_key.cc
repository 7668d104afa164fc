#include "wb/src/api/replica_key.h"

#include <chrono>
#include <thread>

#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "wb/src/api/deploy.h"
#include "wb/src/api/ops_common.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"

namespace api::replica_key {

namespace {

constexpr std::string_view kScope = "replica_key";
// The change's record goes to the query node at once, and a refused login
// ends the delivery run within a second; the rest is room for a loaded
// machine.
constexpr auto kWatch = std::chrono::seconds(3);
constexpr auto kPoll = std::chrono::milliseconds(200);
// The command node checks its query node right after its start; this only
// bounds a check that never ends (a node that hangs), so it is generous.
constexpr auto kRestoreCheckWait = std::chrono::seconds(60);
// Delivery runs in a row that failed without the check's answer: the query
// node cannot be reached (or refuses the login), so the outcome is unknown.
constexpr int64_t kUnreachableRuns = 3;

struct Replication {
  int64_t failed_runs = 0;
  std::string last_failure;
  // "pending", "passed" or "none"; empty from a server that does not say.
  std::string restore_check;
};

// The "replication" group of the service's statistics; nullopt when it has
// none, an error when they cannot be read (a lease that failed is dropped,
// so the next one logs in afresh).
utils::Result<std::optional<Replication>> readReplication(
    tasks::services::AppServices& services, std::string_view name) {
  auto lease = services.pool().acquire(name);
  if (!lease) return std::unexpected(lease.error());
  auto stats = lease->admin().stats();
  lease->release(!stats);
  if (!stats) return std::unexpected(stats.error());
  auto doc = bson::BsonDocument::init(*stats);
  if (!doc) return std::unexpected(doc.error());
  auto runs = doc->getNestedField("replication.failed_runs");
  if (!runs || !*runs) return std::nullopt;
  Replication r;
  if (const auto* v = (*runs)->getIf<int64_t>()) r.failed_runs = *v;
  auto text = [&](const char* path) {
    auto field = doc->getNestedField(path);
    if (!field || !*field) return std::string();
    const auto* t = (*field)->getIf<std::string_view>();
    return t != nullptr ? std::string(*t) : std::string();
  };
  r.last_failure = text("replication.last_failure");
  r.restore_check = text("replication.restore_check");
  return r;
}

// As readReplication, with a read failure taken as no group.
std::optional<Replication> replicationOf(tasks::services::AppServices& services,
                                         std::string_view name) {
  auto r = readReplication(services, name);
  return r ? *r : std::nullopt;
}

}  // namespace

bool replicates(tasks::services::AppServices& services, std::string_view name) {
  return replicationOf(services, name).has_value();
}

Outcome followKeyChange(tasks::services::AppServices& services, std::string_view name,
                        std::string_view uid, std::string_view key) {
  Outcome outcome;
  std::string body = "action=update-key&name=" + deploy::replicaName(name) + "&app=";
  deploy::urlEncode(body, ops_common::appOf(services, name));
  body += "&admin_uid=";
  deploy::urlEncode(body, uid);
  body += "&admin_key=";
  deploy::urlEncode(body, key);
  if (auto told = deploy::postToQueryNode(services, body, "key change of " + std::string(name));
      !told) {
    outcome.replica_record_failure = std::string(utils::errorName(told.error()));
  }
  const auto deadline = std::chrono::steady_clock::now() + kWatch;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    auto now = replicationOf(services, name);
    if (now && now->failed_runs > 0) {
      utils::log::warn(kScope, "replication of '%.*s' fails after the key change of '%.*s': %s",
                       static_cast<int>(name.size()), name.data(), static_cast<int>(uid.size()),
                       uid.data(), now->last_failure.c_str());
      outcome.replication_failure =
          now->last_failure.empty() ? std::string("delivery failed") : now->last_failure;
      break;
    }
  }
  return outcome;
}

RestoreCheck checkAfterRestore(tasks::services::AppServices& services, std::string_view name) {
  // The server's reason names both positions; it comes at the command
  // node's first delivery attempt after its start.
  constexpr std::string_view kDiverged = "restored to LSN";
  const auto deadline = std::chrono::steady_clock::now() + kRestoreCheckWait;
  std::string why = "it has not answered yet";
  while (true) {
    auto now = readReplication(services, name);
    if (now && !*now) return {RestoreCheck::State::passed, {}};  // does not replicate
    if (now) {
      const Replication& r = **now;
      if (r.last_failure.find(kDiverged) != std::string::npos) {
        return {RestoreCheck::State::diverged, r.last_failure};
      }
      if (r.restore_check == "passed" || r.restore_check == "none") {
        return {RestoreCheck::State::passed, {}};
      }
      if (r.failed_runs >= kUnreachableRuns) {
        return {RestoreCheck::State::unconfirmed,
                r.last_failure.empty() ? std::string("delivery failed") : r.last_failure};
      }
    } else {
      why = "its statistics cannot be read: " + std::string(utils::errorName(now.error()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {RestoreCheck::State::unconfirmed, why};
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace api::replica_key
