#include "wb/src/api/schedules.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include "lib/bson/document.h"
#include "lib/utils/cron.h"
#include "lib/utils/log.h"
#include "lib/utils/manifest.h"
#include "lib/utils/time.h"
#include "wb/src/api/json.h"
#include "wb/src/api/services_status.h"
#include "wb/src/model/responses.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/snapshot.h"
#include "wb/src/tasks/storage.h"

namespace api::schedule {

using model::responses::schedule::ScheduleActionResponse;
using tasks::storage::Store;

namespace {

Reply answer(std::optional<std::string> error) {
  ScheduleActionResponse r;
  r.success = !error;
  r.error = std::move(error);
  return Reply{bramb::http::Status::ok, json::serialize(r)};
}

// Success, with `notice` as the reply's message.
Reply stored(std::optional<std::string> notice) {
  ScheduleActionResponse r;
  r.success = true;
  r.message = std::move(notice);
  return Reply{bramb::http::Status::ok, json::serialize(r)};
}

// A read or write of the records that failed, with the reason.
Reply unreadable(utils::Error e) { return answer(api::services::recordsUnreadable(e)); }

Reply badRequest(std::string error) {
  Reply r = answer(std::move(error));
  r.status = bramb::http::Status::bad_request;
  return r;
}

// A schedule must name a task the scheduler runs and a service the
// workbench knows: either mistake would be stored and then do nothing, or
// fail, at every run. Checks the fields that are given.
std::optional<Reply> checkTarget(const tasks::services::AppServices& services,
                                 const std::optional<std::string>& task_type,
                                 const std::optional<std::string>& service) {
  using tasks::scheduler::kTaskTypes;
  if (task_type && std::ranges::find(kTaskTypes, *task_type) == std::end(kTaskTypes)) {
    std::string known;
    for (std::string_view t : kTaskTypes) known += (known.empty() ? "" : ", ") + std::string(t);
    return badRequest("Unknown task type '" + *task_type + "': it must be one of " + known);
  }
  if (service) {
    auto list = services.databases();
    if (std::ranges::none_of(*list, [&](const auto& e) { return e.name == *service; })) {
      return badRequest("Unknown service '" + *service + "'");
    }
  }
  return std::nullopt;
}

// What the scheduler needs in a record of each task type: a record without
// them is accepted only to fail at every run (MissingBackupPath,
// MissingTargetPath, MissingManifest). Checks the record as it would be
// stored, so that an update is judged with what it keeps.
std::optional<Reply> checkTaskFields(std::string_view record) {
  auto doc = bson::BsonDocument::init(record);
  if (!doc) return std::nullopt;
  auto text = [&](std::string_view name) -> std::string_view {
    auto v = doc->getString(name);
    return v && *v ? **v : std::string_view();
  };
  struct Need {
    std::string_view task_type;
    std::array<std::string_view, 2> fields;
  };
  static constexpr Need kNeeds[] = {{"backup", {"backup_path", ""}},
                                    {"restore", {"backup_path", "target_path"}},
                                    {"export", {"manifest", ""}},
                                    {"import", {"manifest", ""}}};
  const std::string_view type = text("task_type");
  for (const Need& need : kNeeds) {
    if (need.task_type != type) continue;
    std::string missing;
    for (std::string_view f : need.fields) {
      if (f.empty() || !text(f).empty()) continue;
      missing += (missing.empty() ? "" : " and ") + std::string(f);
    }
    if (missing.empty()) return std::nullopt;
    const bool vowel = std::string_view("aeiou").find(type.front()) != std::string_view::npos;
    return badRequest((vowel ? "An " : "A ") + std::string(type) + " schedule needs " + missing +
                      ": without it every run would fail");
  }
  return std::nullopt;
}

// The folders a service's server reads from its configuration for the
// paths of its tasks; the error when it cannot be asked (it is stopped or
// does not answer), and its server then judges them at each run.
struct ServiceFolders {
  std::string exchange;
  std::string backup;
  std::string base;
};

utils::Result<ServiceFolders> serviceFolders(tasks::services::AppServices& services,
                                             std::string_view service) {
  auto lease = services.pool().acquire(service);
  if (!lease) return std::unexpected(lease.error());
  auto config = lease->admin().getConfig();
  lease->release(!config);
  if (!config) return std::unexpected(config.error());
  auto doc = bson::BsonDocument::init(*config);
  if (!doc) return std::unexpected(doc.error());
  auto text = [&](std::string_view key) {
    auto v = doc->getString(key);
    return v && *v ? std::string(**v) : std::string();
  };
  return ServiceFolders{text("exchange_dir"), text("backup_dir"), text("base_dir")};
}

bool samePlace(std::string_view a, std::string_view b) {
  std::error_code ec1, ec2;
  const auto pa = std::filesystem::weakly_canonical(std::filesystem::path(a), ec1);
  const auto pb = std::filesystem::weakly_canonical(std::filesystem::path(b), ec2);
  return !ec1 && !ec2 && pa == pb;
}

// The request's fields that a record stores, in record order; nullopt for a
// field the request does not carry.
std::array<std::pair<std::string_view, const std::optional<std::string>*>, 6> textFields(
    const ScheduleActionHandler::Request& req) {
  return {{{"service", &req.service},
           {"task_type", &req.task_type},
           {"cron_expr", &req.cron_expr},
           {"backup_path", &req.backup_path},
           {"target_path", &req.target_path},
           {"description", &req.description}}};
}

// A stored record as its own document, without the key the server adds.
std::optional<std::string> storedRecord(const tasks::storage::Document& d) {
  auto body = tasks::storage::withoutReplyKey(d.value);
  if (!body || !bson::BsonDocument::init(*body)) return std::nullopt;
  return *body;
}

// `old` with the request's given fields written over the stored ones (in
// place, others appended) and `enabled` set to `enabled`. A changed cron
// expression replaces the stored next run by its own, and so does the
// stored one for a schedule being enabled (`enabling`): the run it missed
// while disabled is not made up at once.
utils::Result<std::string> merge(std::string_view old, const ScheduleActionHandler::Request& req,
                                 bool enabled, bool enabling) {
  auto src = bson::BsonDocument::init(old);
  if (!src) return utils::fail(src.error());
  std::optional<std::string> next_from = req.cron_expr;
  if (!next_from && enabling) {
    if (auto c = src->getString("cron_expr"); c && *c) next_from = std::string(**c);
  }
  auto fields = textFields(req);
  const std::pair<std::string_view, const std::optional<std::string>*> manifest{"manifest",
                                                                               &req.manifest};
  std::vector<std::string_view> written;
  auto out = bson::BsonDocument::empty();
  bson::ElementReader r = src->elements();
  bool enabled_written = false;
  while (true) {
    auto e = r.next();
    if (!e) return utils::fail(e.error());
    if (!*e) break;
    const std::string_view name = (*e)->name;
    if (name == "enabled") {
      if (!enabled_written) ORV_TRY(out.putBool("enabled", enabled));
      enabled_written = true;
      continue;
    }
    if (next_from && name == "next_run_at") continue;
    const std::optional<std::string>* given = nullptr;
    for (auto& [n, v] : fields) {
      if (n == name) given = v;
    }
    if (name == manifest.first) given = manifest.second;
    if (given != nullptr && given->has_value()) {
      if (std::find(written.begin(), written.end(), name) == written.end()) {
        ORV_TRY(out.putString(name, **given));
        written.push_back(name);
      }
      continue;
    }
    ORV_TRY(out.put(name, (*e)->value));
  }
  if (!enabled_written) ORV_TRY(out.putBool("enabled", enabled));
  for (auto& [n, v] : fields) {
    if (v->has_value() && std::find(written.begin(), written.end(), n) == written.end()) {
      ORV_TRY(out.putString(n, **v));
    }
  }
  if (req.manifest && std::find(written.begin(), written.end(), "manifest") == written.end()) {
    ORV_TRY(out.putString("manifest", *req.manifest));
  }
  if (next_from) {
    if (auto next = firstRun(*next_from)) ORV_TRY(out.putInt64("next_run_at", *next));
  }
  return std::string(out.data());
}

// The fields that decide a record's paths and which server judges them,
// as one text to compare.
std::string pathFields(std::string_view record) {
  auto doc = bson::BsonDocument::init(record);
  std::string out;
  for (std::string_view f : {"service", "task_type", "backup_path", "target_path", "manifest"}) {
    auto v = doc ? doc->getString(f) : utils::Result<std::optional<std::string_view>>(std::nullopt);
    out += v && *v ? std::string(**v) : std::string();
    out.push_back('\0');
  }
  return out;
}

}  // namespace

std::optional<Reply> checkTaskPaths(tasks::services::AppServices& services,
                                    std::string_view record, std::string* unchecked) {
  auto doc = bson::BsonDocument::init(record);
  if (!doc) return std::nullopt;
  auto text = [&](std::string_view name) -> std::string {
    auto v = doc->getString(name);
    return v && *v ? std::string(**v) : std::string();
  };
  const std::string type = text("task_type");
  static constexpr std::string_view kWithPaths[] = {"backup", "restore", "snapshot", "export",
                                                    "import"};
  if (std::ranges::find(kWithPaths, type) == std::end(kWithPaths)) return std::nullopt;
  const auto folders = serviceFolders(services, text("service"));
  if (!folders) {
    if (unchecked != nullptr) {
      *unchecked = "Stored without checking its paths: service '" + text("service") +
                   "' could not be asked for its folders (" +
                   std::string(utils::errorName(folders.error())) +
                   "); its server judges them at each run, and a run it refuses is "
                   "recorded failed with the reason";
    }
    return std::nullopt;
  }
  const auto refuse = [&](std::string_view field, std::string_view path,
                          const std::string& why) {
    return badRequest("The " + type + " schedule's " + std::string(field) + " '" +
                      std::string(path) + "' is refused: " + why + "; every run would fail");
  };
  const auto outside = [&](std::string_view field,
                           const std::string& path) -> std::optional<Reply> {
    if (auto why = tasks::paths::outsideExchange(path, folders->exchange)) {
      return refuse(field, path, *why);
    }
    return std::nullopt;
  };
  if (type == "backup") return outside("backup_path", text("backup_path"));
  if (type == "snapshot") {
    const std::string root = text("backup_path");
    if (root.empty()) {
      if (!folders->backup.empty()) return std::nullopt;
      return badRequest("A snapshot schedule needs backup_path: the service's configuration "
                        "sets no backup_dir, so every run would fail");
    }
    if (!tasks::snapshot::checkRoot(root)) {
      return refuse("backup_path", root, "a snapshot root is an absolute path without '..'");
    }
    return outside("backup_path", root);
  }
  if (type == "restore") {
    if (auto refused = outside("backup_path", text("backup_path"))) return refused;
    // A restore into the server's own data folder is staged there.
    const std::string target = text("target_path");
    if (samePlace(target, folders->base)) return std::nullopt;
    return outside("target_path", target);
  }
  // An export or import: the folder of its files, as its run resolves it.
  const std::string manifest =
      tasks::scheduler::resolveTemplateVars(utils::time::nowMillis(), text("manifest"));
  auto parsed = utils::manifest::parseManifestYaml(manifest);
  if (!parsed || !parsed->output_dir) return std::nullopt;
  return outside("manifest's output_dir", *parsed->output_dir);
}

std::optional<int64_t> firstRun(std::string_view cron_expr) {
  auto cron = utils::cron::Cron::parse(cron_expr);
  if (!cron) return std::nullopt;
  auto next = cron->nextRunAfter(utils::time::nowMillis());
  if (!next) return std::nullopt;
  return *next;
}

std::optional<Reply> checkScheduledTransfer(const tasks::services::AppServices& services,
                                           std::string_view name, std::string_view service,
                                           std::string_view cron_expr) {
  if (name.empty()) return badRequest("Name required");
  if (utils::log::hasControlBytes(name)) return badRequest("Invalid schedule name");
  if (auto refusal = checkCron(cron_expr)) return refusal;
  return checkTarget(services, std::nullopt, std::string(service));
}

std::optional<Reply> checkCron(std::string_view cron_expr) {
  std::string why;
  if (!utils::cron::Cron::parse(cron_expr)) {
    why = utils::cron::Cron::explainError(cron_expr);
  } else if (!firstRun(cron_expr)) {
    // Stored, it would never run and be reported as unusable every minute.
    // Every day of every month falls on each weekday sooner or later, so
    // only the days of the month and the months can rule each other out.
    why = "it never matches: none of its days of the month occurs in its months";
  } else {
    return std::nullopt;
  }
  return badRequest("Invalid cron expression '" + std::string(cron_expr) + "': " + why);
}

utils::Result<std::optional<Reply>> storeNewSchedule(tasks::storage::WbStorage& store,
                                                     std::string_view name, std::string_view doc) {
  // Update, toggle and delete find a schedule by its name, so a second one
  // of the same name could never be reached. The lookup and the put run
  // under one lock, so two requests cannot both store the name.
  static std::mutex names;
  std::lock_guard lock(names);
  auto found = store.findByField(Store::schedules, "name", name);
  if (!found) return std::unexpected(found.error());
  if (*found) return answer("Schedule '" + std::string(name) + "' already exists");
  ORV_TRY(store.put(Store::schedules, doc));
  store.flush();
  return std::nullopt;
}

utils::Result<std::string> ScheduleListHandler::handle(const Request&) const {
  using model::responses::FailureResponse;
  model::responses::schedule::ListSchedulesResponse reply;
  auto store = services->storage();
  if (!store) return json::serialize(FailureResponse{api::services::recordsUnreadable(std::nullopt)});
  auto docs = store->list(Store::schedules);
  if (!docs) return json::serialize(FailureResponse{api::services::recordsUnreadable(docs.error())});
  for (const auto& d : *docs) {
    auto body = storedRecord(d);
    if (!body) continue;
    auto doc = bson::BsonDocument::init(*body);
    model::types::Schedule s;
    bool ok = true;
    auto text = [&](std::string_view name, std::string& dst) {
      auto v = doc->getString(name);
      if (!v) ok = false;
      else if (*v) dst = std::string(**v);
    };
    text("name", s.name);
    text("service", s.service);
    text("task_type", s.task_type);
    text("cron_expr", s.cron_expr);
    text("backup_path", s.backup_path);
    text("target_path", s.target_path);
    text("description", s.description);
    text("manifest", s.manifest);
    // Absent from records written before run outcomes were kept.
    text("last_run_status", s.last_run_status);
    text("last_run_error", s.last_run_error);
    if (auto en = doc->getBool("enabled"); !en) ok = false;
    else if (*en) s.enabled = **en;
    for (auto [name, dst] : {std::pair<std::string_view, int64_t*>{"created_at", &s.created_at},
                             {"last_run_at", &s.last_run_at},
                             {"next_run_at", &s.next_run_at}}) {
      auto v = doc->getField(name);
      if (!v) {
        ok = false;
      } else if (*v) {
        if (const auto* i = (*v)->getIf<int64_t>()) *dst = *i;
        else if (const auto* i32 = (*v)->getIf<int32_t>()) *dst = *i32;
        else if (const auto* d = (*v)->getIf<double>()) *dst = static_cast<int64_t>(*d);
        else if (const auto* t = (*v)->getIf<bson::types::DateTime>()) *dst = t->ms;
        else ok = false;
      }
    }
    if (ok) reply.schedules.push_back(std::move(s));
  }
  return json::serialize(reply);
}

namespace {

// The stored record `found` as the toggle or update `req` leaves it.
utils::Result<std::string> edited(const tasks::storage::Document& found,
                                  const ScheduleActionHandler::Request& req) {
  auto old = storedRecord(found);
  if (!old) return utils::fail(utils::Error::InvalidResponse);
  bool enabled = true;
  if (auto en = bson::BsonDocument::init(*old)->getBool("enabled"); en && *en) enabled = **en;
  const bool was_enabled = enabled;
  if (req.action == "toggle") {
    enabled = !enabled;
  } else if (req.enabled) {
    enabled = *req.enabled == "true";
  }
  // Only the fields given change; toggle changes `enabled` alone.
  ScheduleActionHandler::Request given;
  if (req.action == "update") given = req;
  return merge(*old, given, enabled, !was_enabled && enabled);
}

// Writes `record` over the schedule `key` and flushes; the success reply
// carries `notice` as its message.
utils::Result<Reply> write(tasks::storage::WbStorage& store, tasks::storage::Key key,
                           std::string_view record, std::optional<std::string> notice) {
  // Written over the stored record in one step: it never goes missing.
  if (auto updated = store.update(Store::schedules, key, record); !updated) {
    return unreadable(updated.error());
  }
  store.flush();
  return stored(std::move(notice));
}

utils::Result<Reply> update(tasks::services::AppServices& services,
                            const ScheduleActionHandler::Request& req,
                            tasks::storage::WbStorage& store) {
  // Checking a path asks the schedule's service, which may not answer for
  // long: that happens with no lock held, on the record as read. The write
  // then goes under the schedules' lock, merged into the record as it
  // stands there (a run that started or ended meanwhile keeps its mark),
  // provided it would store the paths that were checked; else it is read
  // and checked again, a few times at most.
  constexpr int kAttempts = 3;
  std::optional<std::string> checked;  // the path fields judged so far
  std::optional<std::string> notice;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto found = store.findByField(Store::schedules, "name", req.name);
    if (!found) return unreadable(found.error());
    if (!*found) return answer("Schedule not found");
    auto merged = edited(**found, req);
    if (!merged) return answer("Parse error");
    if (auto refusal = checkTaskFields(*merged)) return *refusal;
    // Paths stored before were judged then (or are judged at each run).
    auto before = storedRecord(**found);
    const std::string paths = pathFields(*merged);
    if (paths != pathFields(before.value_or("")) && paths != checked) {
      std::string unchecked;
      if (auto refusal = checkTaskPaths(services, *merged, &unchecked)) return *refusal;
      checked = paths;
      notice = unchecked.empty() ? std::nullopt : std::optional(unchecked);
    }
    auto held = store.lockSchedules();
    auto now = store.findByField(Store::schedules, "name", req.name);
    if (!now) return unreadable(now.error());
    if (!*now) return answer("Schedule not found");
    auto again = edited(**now, req);
    if (!again) return answer("Parse error");
    auto stored_before = storedRecord(**now);
    const std::string paths_now = pathFields(*again);
    if ((*now)->key != (*found)->key) continue;
    if (paths_now == checked) return write(store, (*now)->key, *again, notice);
    if (paths_now == pathFields(stored_before.value_or(""))) {
      return write(store, (*now)->key, *again, std::nullopt);
    }
  }
  return answer("Schedule '" + req.name + "' was changed by another request while its paths "
                "were checked; try again");
}

}  // namespace

utils::Result<Reply> ScheduleActionHandler::handle(const Request& req) const {
  const std::string_view action = req.action;
  if (action != "create" && action != "update" && action != "delete" && action != "toggle") {
    return answer("Unknown action");
  }
  if (action == "create" && (req.name.empty() || req.service.value_or("").empty())) {
    return answer("Name and service required");
  }
  // The scheduler logs a schedule's name at every run: no control bytes.
  if (action == "create" && utils::log::hasControlBytes(req.name)) {
    return answer("Invalid schedule name");
  }
  if (action == "create" || (action == "update" && req.cron_expr)) {
    if (auto refusal = checkCron(req.cron_expr.value_or(""))) return *refusal;
  }
  if (action == "create" || action == "update") {
    // A new schedule needs a task type; an update checks what it changes.
    const auto task_type = action == "create" ? std::optional(req.task_type.value_or(""))
                                              : req.task_type;
    if (auto refusal = checkTarget(*services, task_type, req.service)) return *refusal;
  }
  auto store = services->storage();
  if (!store) return answer(api::services::recordsUnreadable(std::nullopt));

  if (action == "create") {
    auto doc = bson::BsonDocument::empty();
    ORV_TRY(doc.putString("name", req.name));
    ORV_TRY(doc.putString("service", *req.service));
    ORV_TRY(doc.putString("task_type", req.task_type.value_or("")));
    ORV_TRY(doc.putString("cron_expr", *req.cron_expr));
    ORV_TRY(doc.putBool("enabled", req.enabled.value_or("true") == "true"));
    for (auto& [name, v] : textFields(req)) {
      if (name == "service" || name == "task_type" || name == "cron_expr") continue;
      if (v->has_value() && !(*v)->empty()) ORV_TRY(doc.putString(name, **v));
    }
    if (req.manifest && !req.manifest->empty()) ORV_TRY(doc.putString("manifest", *req.manifest));
    if (auto next = firstRun(*req.cron_expr)) ORV_TRY(doc.putInt64("next_run_at", *next));
    if (auto refusal = checkTaskFields(doc.data())) return *refusal;
    std::string unchecked;
    if (auto refusal = checkTaskPaths(*services, doc.data(), &unchecked)) return *refusal;
    auto refused = storeNewSchedule(*store, req.name, doc.data());
    if (!refused) return unreadable(refused.error());
    if (*refused) return **refused;
    return stored(unchecked.empty() ? std::nullopt : std::optional(unchecked));
  }

  if (action == "update") return update(*services, req, *store);
  // From the read to the write: a run that ends meanwhile writes nothing
  // over this change (nor brings back a deleted schedule).
  auto held = store->lockSchedules();
  auto found = store->findByField(Store::schedules, "name", req.name);
  // "Not found" only when the server answered that no schedule has the name.
  if (!found) return unreadable(found.error());
  // A name that is no schedule's (a typo) must not look deleted or changed.
  if (!*found) return answer("Schedule not found");
  if (action == "delete") {
    if (auto removed = store->remove(Store::schedules, (*found)->key); !removed) {
      return unreadable(removed.error());
    }
    store->flush();
    return answer(std::nullopt);
  }
  // A toggle changes `enabled` alone; an older record that lacks the
  // fields its task needs still toggles: it runs nothing.
  auto merged = edited(**found, req);
  if (!merged) return answer("Parse error");
  return write(*store, (*found)->key, *merged, std::nullopt);
}

}  // namespace api::schedule
