/*
 * Encodes a command's data as form or multipart bodies, sends them to the workbench and reads the
 * verdict out of the reply text. Form calls run through formBody, postForm and post to
 * httpRequest, while raw file uploads render a Multipart and enter at post. deployBinary and
 * deployWasm judge their reply here; calls that return the reply text leave that to the caller,
 * for which judgeReply and isSuccess serve. In dry-run mode post and get hand back a fixed reply
 * instead of sending, and it passes through the same judging. Calls share no state beyond the URL
 * prefix and the dry-run switch.
 */
#include "ctl/src/deploy/client.h"

#include <cctype>

#include "ctl/src/deploy/content_coding.h"
#include "ctl/src/main/console.h"
#include "lib/bramb/client.h"
#include "lib/bramb/http/ascii.h"
#include "lib/bson/json_interop.h"
#include "lib/utils/json.h"

namespace deploy::client {

namespace {

constexpr std::string_view kBoundary = "----OrvctlDeployBoundary";
// Counts redirects followed, not requests: a bodiless request may be sent four times in all, the
// first plus three hops.
constexpr int kMaxRedirects = 3;

// Matches the last three letters only, so "monkey" counts too; maskKeys would rather hide too much
// than too little. The casts matter because tolower() is undefined for a negative char.
bool endsWithKey(std::string_view name) {
  if (name.size() < 3) return false;
  std::string_view tail = name.substr(name.size() - 3);
  return std::tolower(static_cast<unsigned char>(tail[0])) == 'k' &&
         std::tolower(static_cast<unsigned char>(tail[1])) == 'e' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'y';
}

// End of the JSON-like string that opens at text[open] (a '"'): the index
// of its closing quote, or npos.
size_t stringEnd(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    // An escaped character can't close the string, so it is stepped over: in "a\"b" the middle
    // quote is skipped. A backslash as the very last byte moves i past the end, and the result is
    // npos.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

size_t skipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  return i;
}

// A header parameter value as browsers write it in multipart bodies.
std::string quoteParam(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // A raw quote would end the parameter early, and a raw CR or LF would end the header line, so
    // a file name holding them could break the part's headers.
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The reply's body with its content codings undone; several
// Content-Encoding lines count as one list.
utils::Result<std::string> decodedBody(bramb::client::ClientResponse resp) {
  // Lines are joined in the order they arrived, because codings are listed in the order they were
  // applied: "gzip" followed by "zstd" gives "gzip,zstd".
  std::string codings;
  for (const auto& h : resp.headers) {
    if (!bramb::http::equalsIgnoreCase(h.name, "Content-Encoding")) continue;
    if (!codings.empty()) codings += ",";
    codings += h.value;
  }
  return content_coding::decode(codings, std::move(resp.body));
}

// Only these statuses lead on to another URL; any other 3xx, such as 304, is handed back as an
// ordinary reply.
bool isRedirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a redirect: an absolute URL as it stands, a path joined
// to the scheme and authority of `from`.
std::string redirectTarget(const std::string& from, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) {
    return std::string(location);
  }
  size_t scheme = from.find("://");
  size_t path = from.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string base = from.substr(0, path);
  if (!location.starts_with("/")) base += '/';
  return base + std::string(location);
}

}  // namespace

namespace {

// The member `key` of the reply's object, when the body is one JSON object
// naming each key once: a reply that names a key twice is not guessed at.
std::optional<utils::json::Value> replyMember(std::string_view body, std::string_view key) {
  utils::json::ParseOptions po;
  po.reject_duplicate_keys = true;
  auto v = utils::json::parse(body, po);
  if (!v || !v->isObject()) return std::nullopt;
  const utils::json::Value* m = v->find(key);
  if (m == nullptr) return std::nullopt;
  // m points into v, which ends with this function, so the member is returned as a copy.
  return *m;
}

}  // namespace

// Strict about the type: a "success" of 1 or "true" is no verdict and gives nullopt, just like a
// body that is not JSON.
std::optional<bool> replyVerdict(std::string_view body) {
  auto v = replyMember(body, "success");
  if (!v || !v->isBool()) return std::nullopt;
  return v->asBool();
}

// Comparing an empty optional with true gives false, so a reply without a verdict counts as a
// refusal, never as a success.
bool isSuccess(std::string_view body) { return replyVerdict(body) == true; }

// An empty "error" text comes back as an empty string, not as nullopt, and the verdict is not
// consulted. Callers that want something to show must test for both, as refusalMessage does.
std::optional<std::string> replyError(std::string_view body) {
  auto e = replyMember(body, "error");
  if (!e || !e->isString()) return std::nullopt;
  return e->asString();
}

// Does not check the verdict itself, so a refusal that carries a "message" yields that text too;
// test isSuccess first.
std::optional<std::string> replyNote(std::string_view body) {
  auto m = replyMember(body, "message");
  if (!m || !m->isString() || m->asString().empty()) return std::nullopt;
  return m->asString();
}

std::string refusalMessage(std::string_view body) {
  auto e = replyError(body);
  if (e && !e->empty()) return *e;
  if (body.empty()) return "(empty reply)";
  // Reached for JSON without a usable "error" as well as for bodies that are not JSON at all,
  // which is why the masking works on plain text instead of a parsed value.
  return maskKeys(body);
}

// Copies the text in one pass and treats each quoted string as a possible member name; it is one
// only if a colon follows. {"admin_key": "abc", "n": 1} becomes {"admin_key": "***", "n": 1}.
// Nesting needs no special care, since braces and brackets are copied like any other character.
std::string maskKeys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t close = stringEnd(text, i);
    // A string that never closes can't be a member name, so the rest is copied as it stands and
    // the scan ends.
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view name = text.substr(i + 1, close - i - 1);
    out.append(text.substr(i, close + 1 - i));
    i = close + 1;
    size_t colon = skipBlanks(text, i);
    // No colon means this string was a value or an array element. i still stands right after its
    // closing quote, so the blanks skipped here are copied by the main loop.
    if (colon >= text.size() || text[colon] != ':') continue;
    size_t value = skipBlanks(text, colon + 1);
    // When nothing is to be masked, i stays before the colon, and a string value is then scanned
    // as a possible name in its own right. Values that are not strings, such as numbers, are left
    // unchanged.
    if (value >= text.size() || text[value] != '"' || !endsWithKey(name)) continue;
    size_t value_end = stringEnd(text, value);
    // Keeps the colon and the blanks around it, so the layout of the text survives the masking.
    out.append(text.substr(i, value - i));
    out += "\"***\"";
    // A key value cut off before its closing quote is dropped up to the end of the text, so a
    // truncated body does not show part of a key.
    if (value_end == std::string_view::npos) return out;
    i = value_end + 1;
  }
  return out;
}

std::string formEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes must be unsigned: with a signed char, a byte above 127 would give a negative index
  // into kHex and an invalid argument to isalnum().
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first: "/" is 0x2F, so it becomes "%2F", and "a b/c" becomes "a+b%2Fc".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string formBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    // Names are written without encoding, so they must be plain literals free of "&", "=", "%" and
    // blanks. Only values may hold arbitrary bytes.
    body += name;
    body += '=';
    body += formEncode(value);
  }
  return body;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes make 2 groups and so 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, which are then read as four 6-bit indexes; "Man" gives
    // "TWFu". Without the uint8_t casts a negative char would spill ones into the bits of its
    // neighbours.
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may be left over. They are padded with zero bits to a group of four: "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void Multipart::addField(std::string_view name, std::string_view value) {
  // The missing file name is what marks a plain field: render() then writes neither a filename nor
  // a Content-Type for the part.
  parts_.push_back({std::string(name), std::nullopt, std::string(value)});
}

void Multipart::addFile(std::string_view name, std::string_view filename, std::string_view data) {
  parts_.push_back({std::string(name), std::string(filename), std::string(data)});
}

Multipart::Rendered Multipart::render() const {
  // The fixed boundary serves unless some part holds it; then a suffix
  // that none holds is added, so no upload is ever cut short.
  std::string boundary(kBoundary);
  // The first pass tests the plain boundary; each clash moves on to "-1", "-2" and so on, and the
  // new candidate is tested against all parts again. The parts are finite, so a free suffix is
  // found.
  for (unsigned n = 1;; ++n) {
    bool clash = false;
    for (const Part& p : parts_) {
      if (p.data.find(boundary) != std::string::npos) clash = true;
    }
    if (!clash) break;
    boundary = std::string(kBoundary) + "-" + std::to_string(n);
  }
  Rendered r;
  for (const Part& p : parts_) {
    r.body += "--" + boundary + "\r\n";
    r.body += "Content-Disposition: form-data; name=" + quoteParam(p.name);
    if (p.filename) {
      r.body += "; filename=" + quoteParam(*p.filename) + "\r\n";
      r.body += "Content-Type: application/octet-stream";
    }
    r.body += "\r\n\r\n";
    r.body += p.data;
    // This line break belongs to the delimiter that follows, not to the data, so a receiver gets
    // the uploaded bytes without an extra CRLF.
    r.body += "\r\n";
  }
  r.body += "--" + boundary + "--\r\n";
  // The boundary may carry a suffix, so the body must be sent with this content type and not with
  // a fixed one.
  r.content_type = "multipart/form-data; boundary=" + boundary;
  return r;
}

utils::Result<std::string> DeployClient::httpRequest(
    std::string_view method, const std::string& url, std::optional<std::string_view> body,
    std::optional<std::string_view> content_type) const {
  std::string target = url;
  for (int hops = 0;; ++hops) {
    bramb::client::RequestOptions opts;
    opts.method = method;
    opts.url = target;
    opts.body = body;
    if (content_type) opts.headers.emplace_back("Content-Type", std::string(*content_type));
    auto resp = bramb::client::Client::request(opts);
    if (!resp) return utils::fail(resp.error());
    // A request with a body is never sent a second time; its redirect reply is returned like any
    // other and left for the caller to judge.
    if (body || !isRedirect(resp->status)) return decodedBody(std::move(*resp));
    const std::string* location = nullptr;
    for (const auto& h : resp->headers) {
      // Points into resp, so it may be used only until resp is moved from or the next round
      // begins. If the header occurs more than once, the last one counts.
      if (bramb::http::equalsIgnoreCase(h.name, "location")) location = &h.value;
    }
    if (location == nullptr) return decodedBody(std::move(*resp));
    if (hops == kMaxRedirects) return utils::fail(utils::Error::InvalidResponse);
    // Resolved against the URL just requested, not the first one, so a path given after a change
    // of host stays on the new host.
    target = redirectTarget(target, *location);
  }
}

utils::Result<std::string> DeployClient::post(std::string_view path, std::string_view body,
                                              std::string_view content_type) const {
  if (dry_run_) {
    // Prints the size in place of the body, because forms can carry the user's key.
    orvctl::writeStderr("  [dry-run] POST " + server_url_ + std::string(path) + " (" +
                        std::to_string(body.size()) + " bytes, " + std::string(content_type) + ")\n");
    // The reply says success, so the command walks through its remaining steps as it would after a
    // real agreement.
    return std::string(kDryRunReply);
  }
  auto r = httpRequest("POST", server_url_ + std::string(path), body, content_type);
  // The precise cause is dropped here: a certificate error, too many redirects and a body that
  // does not decode all reach the caller as ConnectionFailed.
  if (!r) return utils::fail(utils::Error::ConnectionFailed);
  return r;
}

utils::Result<std::string> DeployClient::get(std::string_view path) const {
  if (dry_run_) {
    orvctl::writeStderr("  [dry-run] GET " + server_url_ + std::string(path) + "\n");
    return std::string(kDryRunReply);
  }
  auto r = httpRequest("GET", server_url_ + std::string(path), std::nullopt, std::nullopt);
  if (!r) return utils::fail(utils::Error::ConnectionFailed);
  return r;
}

utils::Result<std::string> DeployClient::postForm(
    std::string_view path,
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const {
  return post(path, formBody(fields), kFormType);
}

utils::Result<std::optional<std::string>> DeployClient::authenticate(std::string_view uid,
                                                                    std::string_view key) const {
  auto reply = postForm("/api/system-db/connect", {{"uid", uid}, {"key", key}});
  if (!reply) return utils::fail(reply.error());
  // This nullopt is a successful Result meaning "no refusal"; a request that failed has already
  // returned as an error above.
  if (isSuccess(*reply)) return std::nullopt;
  return refusalMessage(*reply);
}

std::string keyRefusal(const config::DeployConfig& cfg, std::string_view reason) {
  // Which key, so that a stale one can be found and replaced; never the
  // key itself.
  return "the workbench refused the key of '" + cfg.uid + "' from " + cfg.key_source +
         " (fingerprint " + config::keyFingerprint(cfg.key) + "): " + std::string(reason);
}

utils::Result<std::string> DeployClient::ensureApp(std::string_view name,
                                                   std::string_view description) const {
  return postForm("/api/apps", {{"action", "create"}, {"name", name}, {"description", description}});
}

utils::Result<void> DeployClient::deployBinary(std::string_view app, std::string_view program) const {
  Multipart m;
  m.addField("action", "deploy-binary");
  m.addField("name", app);
  // The file name is fixed, as the app is identified by the "name" field. addFile and render each
  // copy the program, so memory for several copies is needed while this runs.
  m.addFile("binary", "app.bin", program);
  Multipart::Rendered r = m.render();
  auto reply = post("/api/deploy-app", r.body, r.content_type);
  if (!reply) return utils::fail(reply.error());
  if (!isSuccess(*reply)) {
    orvctl::logLine(orvctl::LogLevel::err, "deploy_client", "deploy-binary failed: " + maskKeys(*reply));
    return utils::fail(utils::Error::DeployFailed);
  }
  return {};
}

utils::Result<std::string> DeployClient::deployFile(std::string_view app, std::string_view rel_path,
                                                    std::string_view data) const {
  Multipart m;
  // Shares its route with deployBinary; the "action" field tells the two apart.
  m.addField("action", "deploy-file");
  m.addField("name", app);
  m.addField("path", rel_path);
  m.addFile("file", rel_path, data);
  Multipart::Rendered r = m.render();
  return post("/api/deploy-app", r.body, r.content_type);
}

utils::Result<std::string> DeployClient::deployService(std::string_view app, std::string_view service,
                                                       std::string_view config_yaml,
                                                       std::string_view uid,
                                                       std::string_view key) const {
  return postForm("/api/deploy", {{"action", "deploy"},
                                  {"app", app},
                                  {"name", service},
                                  {"admin_uid", uid},
                                  {"admin_key", key},
                                  {"config_yaml", config_yaml}});
}

utils::Result<void> DeployClient::deployWasm(std::string_view service, std::string_view app,
                                             std::string_view module) const {
  const std::string file = wasmFileName(service);
  // Base64 keeps the module free of raw bytes, and formEncode still has to escape its "+", "/" and
  // "=": a bare "+" would be read back as a blank. The field list holds only views, so file and
  // data must live until postForm returns.
  const std::string data = base64Encode(module);
  auto reply = postForm("/api/deploy", {{"action", "update-wasm"},
                                        {"name", service},
                                        {"app", app},
                                        {"wasm_filename", file},
                                        {"wasm_data", data}});
  if (!reply) return utils::fail(reply.error());
  if (!isSuccess(*reply)) {
    orvctl::logLine(orvctl::LogLevel::err, "deploy_client", "deploy-wasm failed: " + maskKeys(*reply));
    return utils::fail(utils::Error::DeployFailed);
  }
  return {};
}

utils::Result<std::string> DeployClient::setServiceConfig(std::string_view service,
                                                          std::string_view settings) const {
  auto json = bson::json_interop::toJson(settings);
  // A document that can't be converted fails here, before anything is sent.
  if (!json) return utils::fail(json.error());
  return postForm("/api/admin", {{"action", "set-config"}, {"service", service}, {"config", *json}});
}

utils::Result<std::string> DeployClient::appLifecycle(std::string_view app,
                                                      std::string_view verb) const {
  return postForm("/api/app-lifecycle", {{"action", verb}, {"app", app}});
}

utils::Result<std::string> DeployClient::serviceLifecycle(std::string_view service,
                                                          std::string_view verb) const {
  // The verb itself becomes the "action" on the deploy route, whereas apps have a route of their
  // own. It is passed on unchecked.
  return postForm("/api/deploy", {{"action", verb}, {"name", service}});
}

utils::Result<std::string> DeployClient::undeployService(std::string_view app,
                                                         std::string_view service) const {
  return postForm("/api/deploy", {{"action", "undeploy"}, {"app", app}, {"name", service}});
}

utils::Result<std::string> DeployClient::deleteApp(std::string_view app) const {
  return postForm("/api/apps", {{"action", "delete"}, {"name", app}});
}

// In dry-run mode the reply is kDryRunReply, which contains no list, so callers must cope with its
// absence.
utils::Result<std::string> DeployClient::listServices() const { return get("/api/services"); }

utils::Result<std::string> DeployClient::listApps() const { return get("/api/apps"); }

utils::Result<bool> judgeReply(utils::Result<std::string> reply, std::string_view scope,
                               std::string_view what) {
  if (!reply) return utils::fail(reply.error());
  if (isSuccess(*reply)) return true;
  orvctl::logLine(orvctl::LogLevel::warn, scope, std::string(what) + " response: " + maskKeys(*reply));
  return false;
}

utils::Result<void> logIn(const DeployClient& c, const config::DeployConfig& cfg, bool announce) {
  if (announce) orvctl::writeStderr("  Authenticating with " + cfg.server + "...\n");
  auto refused = c.authenticate(cfg.uid, cfg.key);
  if (!refused) return utils::fail(refused.error());
  // Three outcomes are packed in one value: a failed Result is a failed request, an empty optional
  // is an accepted log-in, and a string is the reason for a refusal.
  if (*refused) {
    orvctl::writeStderr("Error: Authentication failed\n  " + keyRefusal(cfg, **refused) + "\n");
    return utils::fail(utils::Error::AuthFailed);
  }
  return {};
}

utils::Result<void> ensureAppExists(const DeployClient& c, const app_meta::AppMeta& meta) {
  orvctl::writeStderr("  Ensuring app '" + meta.name + "' exists...\n");
  auto created = c.ensureApp(meta.name, meta.description);
  if (!created) return utils::fail(created.error());
  // The match is on the exact text, so any other wording for an existing app would end the
  // command. A refusal without an "error" member compares unequal as well and is treated as a real
  // failure.
  if (!isSuccess(*created) && replyError(*created) != "App already exists") {
    orvctl::writeStderr("Error: could not create app '" + meta.name + "': " +
                        refusalMessage(*created) + "\n");
    return utils::fail(utils::Error::DeployFailed);
  }
  return {};
}

std::string wasmFileName(std::string_view service) {
  // "orders.db.main" is cut at 6 and gives "orvane.orders.wasm". Without ".db." find() returns
  // npos and the whole name is kept.
  size_t cut = service.find(".db.");
  return "orvane." + std::string(service.substr(0, cut)) + ".wasm";
}

}  // namespace deploy::client
