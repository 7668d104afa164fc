/*
 * Answers the monitoring requests by joining what a running service reports over a leased admin
 * connection with samples read from the store. The monitor and stats replies share one path for
 * samples: storedStats fetches the raw documents, and newestSamples filters, orders and trims them
 * before sampleData turns the kept ones into JSON. Garbage collection reads no samples; it
 * switches the service offline, collects and switches it online on one lease. Each handler returns
 * its failures as JSON text inside a successful Result, so a caller must look at the body.
 */
#include "wb/src/api/monitor.h"

#include <algorithm>
#include <expected>

#include "lib/bson/document.h"
#include "lib/bson/json_interop.h"
#include "wb/src/api/json.h"
#include "wb/src/api/ops_common.h"
#include "wb/src/api/services_status.h"
#include "wb/src/model/responses.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/service_manager.h"
#include "wb/src/tasks/storage.h"

namespace api::monitor {

using model::types::StatsSnapshot;

namespace {

// Samples the monitor view shows: the newest six hours of the scheduler's
// once-a-minute samples.
constexpr size_t kMonitorHistory = 360;
// Stands in for a limit that does not parse, an empty one included; an explicit 0 or negative
// number does not fall back to it.
constexpr int64_t kDefaultStatsLimit = 60;

// The time of a stored sample of `service`: its "ts" (an int64 or a
// datetime; 0 for another type or none). nullopt for a malformed document
// or one of another service.
std::optional<int64_t> sampleTime(const bson::BsonDocument& doc, std::string_view service) {
  // The result wraps an optional, so a failed read and an absent field are both ruled out before
  // the text is compared.
  auto name = doc.getString("service");
  if (!name || !*name || **name != service) return std::nullopt;
  if (auto ts = doc.getField("ts"); ts && *ts) {
    if (const auto* i = (*ts)->getIf<int64_t>()) return *i;
    if (const auto* t = (*ts)->getIf<bson::types::DateTime>()) return t->ms;
  }
  // A sample without a usable time is kept, but sorts before those with positive times and so is
  // trimmed ahead of them.
  return 0;
}

// The statistics of a sample as JSON text; "{}" when it has none.
std::string sampleData(const bson::BsonDocument& doc) {
  if (auto data = doc.getField("data"); data && *data) {
    if (const auto* b = (*data)->getIf<bson::types::Binary>()) {
      // Data that does not convert falls through to the "{}" below, so the caller always gets JSON
      // text.
      if (auto text = bson::json_interop::toJson(b->data)) return std::move(*text);
    }
  }
  return "{}";
}

// Every stored sample of the service (the server picks them), or the
// reason they could not be read.
std::expected<std::vector<std::string>, std::string> storedStats(
    tasks::services::AppServices& services, std::string_view service) {
  std::vector<std::string> out;
  auto store = services.storage();
  if (!store) return std::unexpected(api::services::recordsUnreadable(std::nullopt));
  auto docs = store->listWhere(tasks::storage::Store::stats, "service", service);
  if (!docs) return std::unexpected(api::services::recordsUnreadable(docs.error()));
  for (auto& d : *docs) out.push_back(std::move(d.value));
  return out;
}

std::string failure(std::string why) {
  return json::serialize(model::responses::FailureResponse{std::move(why)});
}

// Unlike the full reply, this one has no "current", "vlogs" or "process_history" member.
std::string fixedReply() {
  std::string out;
  json::ObjectWriter o(out);
  o.boolean("success", true);
  o.key("history") += "[]";
  o.fixed2("cpu_percent", 0).fixed2("rss_mb", 0).uinteger("cpu_time_us", 0);
  o.end();
  return out;
}

}  // namespace

std::vector<StatsSnapshot> newestSamples(const std::vector<std::string>& docs,
                                         std::string_view service, size_t limit) {
  struct Found {
    int64_t ts;
    size_t at;  // position in `docs`
  };
  std::vector<Found> found;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto doc = bson::BsonDocument::init(docs[i]);
    if (!doc) continue;
    if (auto ts = sampleTime(*doc, service)) found.push_back(Found{*ts, i});
  }
  // Samples of one time keep the order they were read in. Sorting on (time,
  // position) gives that without std::stable_sort, whose libstdc++ 12 buffer
  // clang reports as deprecated from inside the library header.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Times 20, 10, 20 at positions 0, 1, 2 sort to positions 1, 0, 2.
    return a.ts != b.ts ? a.ts < b.ts : a.at < b.at;
  });
  // The oldest are at the front: with limit 2, five samples lose their first three. The size check
  // keeps the subtraction from reaching before begin().
  if (found.size() > limit) found.erase(found.begin(), found.end() - static_cast<ptrdiff_t>(limit));
  // Only the samples kept are turned into JSON.
  std::vector<StatsSnapshot> out;
  out.reserve(found.size());
  for (const Found& f : found) {
    StatsSnapshot s;
    s.ts = f.ts;
    // Dereferenced unchecked because the same unchanged text already passed init in the first
    // loop.
    s.data = sampleData(*bson::BsonDocument::init(docs[f.at]));
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> parseVlogIds(std::string_view text) {
  std::string ids;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    // Without this, trailing separators as in "1," would yield an empty token and refuse the whole
    // text.
    if (i >= text.size()) break;
    size_t end = i;
    while (end < text.size() && text[end] != ',' && text[end] != ' ') ++end;
    // One bad token refuses the whole list. parseDecimal also takes a sign and single underscores
    // between digits, so "1_0" is 10, while "256" is out of range.
    auto id = ops_common::parseDecimal(text.substr(i, end - i), 0, 255);
    if (!id) return std::nullopt;
    // Ids above 127 keep their bit pattern: 200 becomes the byte 0xC8.
    ids.push_back(static_cast<char>(*id));
    i = end;
  }
  // Text of separators alone counts as invalid, so an empty list never reaches collect.
  if (ids.empty()) return std::nullopt;
  return ids;
}

utils::Result<std::string> MonitorApiHandler::handle(const Request& req) const {
  std::string service;
  if (req.service) {
    service = *req.service;
  } else {
    for (const auto& e : *services->databases()) {
      if (e.name != "systemdb") {
        service = e.name;
        break;
      }
    }
    if (service.empty()) return fixedReply();
  }
  // Checked before acquire, so no connection is taken while the flag is set.
  if (services->deploying.load()) return fixedReply();
  auto lease = services->pool().acquire(service);
  if (!lease) return failure(api::services::serviceUnreachable(service, lease.error()));

  // Holds the first error of the two calls below; either one turns the whole reply into a failure.
  std::optional<utils::Error> broken;
  std::optional<std::string> current;
  if (auto stats = lease->admin().stats()) {
    // Statistics that arrive but do not convert are no failure: the reply then shows null.
    if (auto text = bson::json_interop::toJson(*stats)) current = std::move(*text);
  } else {
    broken = stats.error();
  }
  std::optional<std::string> vlogs;
  if (auto listing = lease->admin().listVlogs()) {
    if (auto text = bson::json_interop::toJsonArray(*listing)) vlogs = std::move(*text);
  } else if (!broken) {
    broken = listing.error();
  }
  // Given back before the store and process figures are read; true marks the connection as not fit
  // for reuse.
  lease->release(broken.has_value());
  if (broken) return failure(api::services::serviceUnreachable(service, *broken));

  const auto stored = storedStats(*services, service);
  if (!stored) return failure(stored.error());
  const auto history = newestSamples(*stored, service, kMonitorHistory);

  double cpu_percent = 0;
  double rss_mb = 0;
  uint64_t cpu_time_us = 0;
  if (auto* manager = services->serviceManager()) {
    auto st = manager->status(ops_common::appOf(*services, service), service);
    // Without a known pid the figures stay 0 unless the scheduler supplies them.
    if (st && st->pid) {
      const auto m = tasks::service_manager::getProcessMetrics(*st->pid);
      rss_mb = static_cast<double>(m.rss_bytes) / 1048576.0;
      cpu_time_us = m.cpu_time_us;
    }
  }
  if (auto* sched = services->scheduler()) {
    if (auto m = sched->getServiceMetrics(service)) {
      // A zero here does not replace the memory figure read from the process, whereas both CPU
      // figures are always taken from the scheduler.
      if (m->rss_bytes != 0) rss_mb = static_cast<double>(m->rss_bytes) / 1048576.0;
      cpu_percent = m->cpu_percent;
      cpu_time_us = m->prev_cpu_time_us;
    }
  }

  std::string out;
  json::ObjectWriter o(out);
  o.boolean("success", true);
  json::writeValue(o.key("history"), history);
  // Already JSON text, so it is appended raw rather than written as a string.
  o.key("current") += current ? *current : "null";
  o.key("vlogs") += vlogs ? *vlogs : "[]";
  o.fixed2("cpu_percent", cpu_percent).fixed2("rss_mb", rss_mb).uinteger("cpu_time_us",
                                                                          cpu_time_us);
  o.key("process_history") += "[]";
  o.end();
  return out;
}

utils::Result<std::string> StatsApiHandler::handle(const Request& req) const {
  model::responses::monitor::StatsResponse reply;
  // Text outside the 32-bit range, such as "3000000000", is refused by parseDecimal and becomes
  // 60.
  const int64_t limit = ops_common::parseDecimal(req.limit, INT32_MIN, INT32_MAX)
                            .value_or(kDefaultStatsLimit);
  // Zero or less skips the store entirely, and a negative value never reaches the cast to size_t,
  // where it would become huge.
  if (limit > 0) {
    const auto stored = storedStats(*services, req.service);
    if (!stored) return failure(stored.error());
    reply.snapshots = newestSamples(*stored, req.service, static_cast<size_t>(limit));
  }
  return json::serialize(reply);
}

utils::Result<std::string> GcApiHandler::handle(const Request& req) const {
  using model::responses::schedule::ScheduleActionResponse;
  ScheduleActionResponse r;
  // Success is derived from the absence of an error, so the two members cannot disagree.
  auto answer = [&r](std::optional<std::string> error) {
    r.success = !error;
    r.error = std::move(error);
    return json::serialize(r);
  };
  if (!req.service) return answer("Service is required");
  if (req.vlogs.empty()) return answer("Vlog IDs required");
  auto ids = parseVlogIds(req.vlogs);
  if (!ids) return answer("Invalid vlog IDs: give value-log numbers 0-255 separated by commas");
  auto lease = services->pool().acquire(*req.service);
  if (!lease) return answer("Not connected");
  // The server collects only while offline; it is always set online again.
  bool collected = false;
  if (lease->admin().setMode(false)) collected = lease->admin().collect(*ids).has_value();
  // Runs whether or not the steps before it succeeded; its result also decides whether the
  // connection can be reused.
  const bool online = lease->admin().setMode(true).has_value();
  lease->release(!online);
  if (!collected) return answer("GC failed");
  if (!online) return answer("GC done, but the service could not be set online again");
  return answer(std::nullopt);
}

}  // namespace api::monitor
