/*
 * Reads the workbench's service list and app list and prints them as a fixed-width table with the
 * app names below. The reply text is parsed as JSON into rows, and a row is rendered by fitting
 * its fields to the column widths. Reading is strict: one malformed entry fails its whole list. A
 * bad service list ends the status command, while a bad app list becomes a line of its output. The
 * lookup for an unknown name uses the same parser and message.
 */
#include "ctl/src/deploy/status.h"

#include <charconv>
#include <cstdio>

#include "ctl/src/deploy/client.h"
#include "ctl/src/main/console.h"
#include "lib/utils/json.h"

namespace deploy::lifecycle {

namespace {

using utils::json::Value;

// The header, the rule and the rows share these widths, so a change here moves all three. 20 + 10
// + 10 + 4 * 8 plus six blanks makes a rule of 78 characters.
constexpr size_t kNameWidth = 20;
constexpr size_t kTextWidth = 10;
constexpr size_t kNumWidth = 8;

// Text longer than width comes back whole, so callers cut it first where the column must hold.
std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string_view truncate(std::string_view s, size_t max) { return s.substr(0, max); }

utils::Result<std::string> asText(const Value& v) {
  if (!v.isString()) return utils::fail(utils::Error::UnexpectedToken);
  return v.asString();
}

// Takes 8080 and "8080" alike. Text must be digits to its end, with at most a leading minus: "80a"
// stops early, "+80" and " 80" do not start, and a value beyond 64 bits is out of range, all
// InvalidCharacter.
utils::Result<int64_t> asInteger(const Value& v) {
  if (v.isInt()) return v.asInt();
  if (v.isString()) {
    const std::string& s = v.asString();
    int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
    return utils::fail(utils::Error::InvalidCharacter);
  }
  return utils::fail(utils::Error::UnexpectedToken);
}

utils::Result<double> asFloat(const Value& v) {
  if (v.isNumber()) return v.asDouble();
  if (v.isString()) {
    auto n = Value::numberFromText(v.asString());
    if (!n) return utils::fail(utils::Error::InvalidCharacter);
    return n->asDouble();
  }
  return utils::fail(utils::Error::UnexpectedToken);
}

// Keys not named here are skipped, and an absent key leaves its field as ServiceRow sets it up. A
// known key with a value of the wrong type, null included, fails the row.
utils::Result<ServiceRow> readRow(const Value& obj) {
  if (!obj.isObject()) return utils::fail(utils::Error::UnexpectedToken);
  ServiceRow r;
  for (const utils::json::Member& m : obj.members()) {
    auto text = [&](std::string* out) {
      auto t = asText(m.value);
      if (!t) return utils::Result<void>(utils::fail(t.error()));
      *out = std::move(*t);
      return utils::Result<void>();
    };
    if (m.key == "name") {
      ORV_TRY(text(&r.name));
    } else if (m.key == "app") {
      ORV_TRY(text(&r.app));
    } else if (m.key == "service_type") {
      ORV_TRY(text(&r.service_type));
    } else if (m.key == "status") {
      ORV_TRY(text(&r.status));
    } else if (m.key == "port" || m.key == "pid") {
      auto n = asInteger(m.value);
      if (!n) return utils::fail(n.error());
      (m.key == "port" ? r.port : r.pid) = *n;
    } else if (m.key == "cpu_percent" || m.key == "rss_mb") {
      auto d = asFloat(m.value);
      if (!d) return utils::fail(d.error());
      (m.key == "cpu_percent" ? r.cpu_percent : r.rss_mb) = *d;
    }
  }
  return r;
}

// A port or pid: its digits when above 0, "-" otherwise, and "?" when
// the digits would not fit the column's 16-byte text.
std::string idText(int64_t v) {
  if (v <= 0) return "-";
  std::string digits = std::to_string(v);
  return digits.size() > 16 ? std::string("?") : digits;
}

std::string fixed1(double v) {
  // snprintf cuts at 63 characters, so a huge value cannot overrun buf; 12.34 gives "12.3".
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f", v);
  return buf;
}

std::string unknownServiceText(std::string_view service, const std::vector<ServiceRow>& rows) {
  std::string known;
  for (const ServiceRow& r : rows) known += (known.empty() ? "" : ", ") + r.name;
  return "unknown service '" + std::string(service) +
         "': the workbench has no service of that name (" +
         (known.empty() ? std::string("it has none") : "it has: " + known) + ")";
}

}  // namespace

// Gives a message only when the list was read and lacks the name. A failed request, a refusal or
// an unreadable list gives nothing, the same as a name that was found, so an empty result does not
// prove that the service exists.
std::optional<std::string> unknownService(const client::DeployClient& c, std::string_view service) {
  auto body = c.listServices();
  if (!body || client::replyVerdict(*body) == false) return std::nullopt;
  auto rows = parseServices(*body);
  if (!rows) return std::nullopt;
  for (const ServiceRow& r : *rows) {
    if (r.name == service) return std::nullopt;
  }
  return unknownServiceText(service, *rows);
}

utils::Result<std::vector<ServiceRow>> parseServices(std::string_view body) {
  utils::json::ParseOptions po;
  // In readRow a repeated key would overwrite the earlier value; the parser is told to refuse it
  // instead.
  po.reject_duplicate_keys = true;
  auto doc = utils::json::parse(body, po);
  if (!doc) return utils::fail(doc.error());
  if (!doc->isArray()) return utils::fail(utils::Error::UnexpectedToken);
  std::vector<ServiceRow> rows;
  for (const Value& v : doc->items()) {
    auto row = readRow(v);
    if (!row) return utils::fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::string headerLine() {
  return pad("SERVICE", kNameWidth) + " " + pad("APP", kTextWidth) + " " + pad("STATE", kTextWidth) +
         " " + pad("PORT", kNumWidth) + " " + pad("PID", kNumWidth) + " " + pad("CPU%", kNumWidth) +
         " RSS(MB)";
}

std::string ruleLine() {
  return std::string(kNameWidth, '-') + " " + std::string(kTextWidth, '-') + " " +
         std::string(kTextWidth, '-') + " " + std::string(kNumWidth, '-') + " " +
         std::string(kNumWidth, '-') + " " + std::string(kNumWidth, '-') + " " +
         std::string(kNumWidth, '-');
}

// Text is cut before it is padded: a name of 25 bytes shows its first 20. Numbers are padded but
// not cut.
std::string rowLine(const ServiceRow& r) {
  return pad(truncate(r.name, kNameWidth), kNameWidth) + " " +
         pad(truncate(r.app, kTextWidth), kTextWidth) + " " +
         pad(truncate(r.status, kTextWidth), kTextWidth) + " " + pad(idText(r.port), kNumWidth) + " " +
         pad(idText(r.pid), kNumWidth) + " " + pad(fixed1(r.cpu_percent), kNumWidth) + " " +
         pad(fixed1(r.rss_mb), kNumWidth);
}

utils::Result<std::vector<std::string>> parseAppNames(std::string_view body) {
  utils::json::ParseOptions po;
  po.reject_duplicate_keys = true;
  auto doc = utils::json::parse(body, po);
  if (!doc) return utils::fail(doc.error());
  const Value* apps = doc->find("apps");
  if (apps == nullptr || !apps->isArray()) return utils::fail(utils::Error::UnexpectedToken);
  std::vector<std::string> names;
  for (const Value& app : apps->items()) {
    // An app's services have names too; only the app's own is listed.
    const Value* name = app.find("name");
    if (name == nullptr || !name->isString()) return utils::fail(utils::Error::UnexpectedToken);
    names.push_back(name->asString());
  }
  return names;
}

// Turns each outcome into text instead of an error, so the service table can still be printed. The
// verdict is checked before parsing, so a refusal shows the workbench's own reason and not a parse
// error.
std::string renderAppSummary(std::string_view body) {
  std::string out = "\nAPPS:\n";
  if (client::replyVerdict(body) == false) {
    return out + "  (the workbench could not list apps: " + client::refusalMessage(body) + ")\n";
  }
  auto names = parseAppNames(body);
  if (!names) {
    return out + "  (failed to read /api/apps: " + std::string(utils::errorName(names.error())) +
           ")\n";
  }
  if (names->empty()) return out + "  (none)\n";
  for (const std::string& name : *names) out += "  " + name + "\n";
  return out;
}

utils::Result<void> runStatus(const Target& target, const Options& opts) {
  using orvctl::writeStderr;
  auto cfg = config::resolve(opts.overrides);
  if (!cfg) return utils::fail(cfg.error());
  client::DeployClient c(cfg->server, opts.dry_run);
  ORV_TRY(client::logIn(c, *cfg, false));
  auto body = c.listServices();
  if (!body) return utils::fail(body.error());
  // The workbench could not read its records (its own login lost, say).
  if (client::replyVerdict(*body) == false) {
    writeStderr("Error: the workbench could not list services: " +
                client::refusalMessage(*body) + "\n");
    return utils::fail(utils::Error::InvalidResponse);
  }
  auto rows = parseServices(*body);
  if (!rows) {
    // The reply may carry services' admin keys; they never reach the screen.
    writeStderr("Error: failed to parse /api/services response: " +
                std::string(utils::errorName(rows.error())) + "\nRaw body: " +
                client::maskKeys(*body) + "\n");
    return utils::fail(utils::Error::InvalidResponse);
  }
  // Kind::app and Kind::all both print the full table and the app list.
  const bool one = target.kind == Target::Kind::service;
  // Collected as text and written at the end, so an unknown service prints its error without an
  // empty table before it.
  std::string table = std::string("\n") + headerLine() + "\n" + ruleLine() + "\n";
  size_t shown = 0;
  for (const ServiceRow& r : *rows) {
    // Compared with the full name, not the one cut to 20 bytes for display.
    if (one && r.name != target.service) continue;
    table += rowLine(r) + "\n";
    ++shown;
  }
  if (one) {
    if (shown == 0) {
      // A name the workbench does not know is a mistake, not an empty table.
      writeStderr("Error: " + unknownServiceText(target.service, *rows) + "\n");
      return utils::fail(utils::Error::ServiceNotFound);
    }
    writeStderr(table);
    return {};
  }
  // A failed fetch is noted under the table and the command still succeeds.
  auto apps = c.listApps();
  if (!apps) {
    table += "\n(failed to fetch /api/apps: " + std::string(utils::errorName(apps.error())) + ")\n";
  } else {
    table += renderAppSummary(*apps);
  }
  writeStderr(table);
  return {};
}

}  // namespace deploy::lifecycle
