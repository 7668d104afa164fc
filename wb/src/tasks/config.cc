/*
 * Turns the text of a simple "key: value" file into a WbConfig. Loading starts from a record of
 * defaults, then walks the content line by line, keeping the current section as its only state and
 * passing each pair to the function for that section or for the top level. Numbers go through one
 * bounded parser that falls back to the key's default, and unknown keys match nothing and are
 * ignored. The accessors at the end choose between configured values and those derived from the
 * home directory.
 */
#include "wb/src/tasks/config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/bramb/http/ascii.h"

namespace tasks::config {

namespace {

using bramb::http::trim;

enum class Section { none, query, system_db, logging };

// A rejected value stores the default rather than leaving the field alone: "listen_port: 8080"
// followed by "listen_port: 70000" ends at 2368, since 70000 is above 0xFFFF. The bound also makes
// the narrowing cast lossless.
void setNumber16(uint16_t& field, uint16_t def, std::string_view v) {
  auto n = parseConfigNumber(v, 0xFFFF);
  field = n ? static_cast<uint16_t>(*n) : def;
}

void setNumber32(uint32_t& field, uint32_t def, std::string_view v) {
  auto n = parseConfigNumber(v, 0xFFFFFFFFu);
  field = n ? static_cast<uint32_t>(*n) : def;
}

void setNumber64(uint64_t& field, uint64_t def, std::string_view v) {
  auto n = parseConfigNumber(v, UINT64_MAX);
  field = n ? *n : def;
}

void applyQuery(WbConfig& c, std::string_view key, std::string_view v) {
  // The first key line of the section creates the record, whatever its key.
  if (!c.query) c.query.emplace();
  if (key == "address") c.query->address = std::string(v);
  if (key == "port") setNumber16(c.query->port, QueryNodeConfig{}.port, v);
}

void applySystemDb(WbConfig& c, std::string_view key, std::string_view v) {
  // A fresh record supplies the defaults, so a bad number undoes an earlier good one instead of
  // keeping it.
  const SystemDbConfig def;
  if (key == "host") c.system_db.host = std::string(v);
  if (key == "port") setNumber16(c.system_db.port, def.port, v);
  if (key == "query_port") setNumber16(c.system_db.query_port, def.query_port, v);
  if (key == "command_dir") c.system_db.command_dir = std::string(v);
  if (key == "query_dir") c.system_db.query_dir = std::string(v);
}

void applyLogging(WbConfig& c, std::string_view key, std::string_view v) {
  const LoggingConfig def;
  if (key == "path") c.logging.path = std::string(v);
  if (key == "level") c.logging.level = std::string(v);
  if (key == "max_size_mb") setNumber32(c.logging.max_size_mb, def.max_size_mb, v);
  if (key == "max_files") setNumber32(c.logging.max_files, def.max_files, v);
}

// "a, b,c" as {"a", "b", "c"}; empty items are dropped.
std::vector<std::string> splitList(std::string_view v) {
  std::vector<std::string> out;
  size_t pos = 0;
  // With no comma left, the item runs to the end and pos becomes size + 1, which ends the loop; an
  // empty input makes one pass and yields nothing.
  while (pos <= v.size()) {
    size_t comma = v.find(',', pos);
    if (comma == std::string_view::npos) comma = v.size();
    const std::string_view item = trim(v.substr(pos, comma - pos), " \t\"");
    if (!item.empty()) out.emplace_back(item);
    pos = comma + 1;
  }
  return out;
}

void applyTopLevel(WbConfig& c, std::string_view key, std::string_view v) {
  if (key == "role") c.role = std::string(v);
  if (key == "data_dir") c.data_dir = std::string(v);
  if (key == "orvane_bin") c.orvane_bin = std::string(v);
  if (key == "listen_port") setNumber16(c.listen_port, kDefaultListenPort, v);
  if (key == "listen_host") c.listen_host = std::string(v);
  if (key == "allowed_hosts") c.allowed_hosts = splitList(v);
  if (key == "allowed_origins") c.allowed_origins = splitList(v);
  if (key == "max_body_bytes_in_flight") {
    setNumber64(c.max_body_bytes_in_flight, kDefaultBodyBytesInFlight, v);
  }
}

WbConfig defaults() {
  WbConfig c;
  // When no home directory is known, the member initializers "." and "orvane" stay in place.
  if (auto d = WbConfig::resolveHomePath("/.orvane/command")) c.resolved_dev_data_dir = *d;
  if (auto b = WbConfig::resolveHomePath("/.orvane/bin/orvane")) c.resolved_dev_bin = *b;
  return c;
}

void applyContent(WbConfig& c, std::string_view content) {
  Section section = Section::none;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    const std::string_view raw = content.substr(pos, nl - pos);
    pos = nl + 1;
    const std::string_view line = trim(raw, " \t\r");
    if (line.empty() || line.front() == '#') continue;
    // Headers are compared after trimming, so an indented "query:" opens its section too. They
    // must be tested before the split at the colon, where their empty value would get them
    // skipped.
    if (line == "query:") {
      section = Section::query;
      continue;
    }
    if (line == "system_db:") {
      section = Section::system_db;
      continue;
    }
    if (line == "logging:") {
      section = Section::logging;
      continue;
    }
    // Only the first colon separates, so "listen_host: ::1" gives the value "::1".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon), " \t");
    const std::string_view value = trim(line.substr(colon + 1), " \t\"");
    // A line without a value changes nothing, not even the section.
    if (value.empty()) continue;
    // Indentation has to be read from the raw line, because trimming has removed it from the other
    // view.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    if (indented) {
      switch (section) {
        case Section::none:
          break;
        case Section::query:
          applyQuery(c, key, value);
          break;
        case Section::system_db:
          applySystemDb(c, key, value);
          break;
        case Section::logging:
          applyLogging(c, key, value);
          break;
      }
      continue;
    }
    // An unindented pair ends the section, even with an unknown key; indented lines after it are
    // dropped until the next header.
    section = Section::none;
    applyTopLevel(c, key, value);
  }
}

}  // namespace

std::optional<uint64_t> parseConfigNumber(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '-') {
    auto n = bramb::http::parseDecimalU64(text.substr(1));
    // "-+0" is refused here, as the number parser would accept the "+" left after the minus is cut
    // off.
    if (text.size() > 1 && text[1] == '+') return std::nullopt;
    if (n && *n == 0) return 0;
    return std::nullopt;
  }
  auto n = bramb::http::parseDecimalU64(text);
  if (!n || *n > max) return std::nullopt;
  return n;
}

utils::Result<std::string> WbConfig::resolveHomePath(std::string_view suffix) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return utils::fail(utils::Error::NoHomeDir);
  return std::string(home) + std::string(suffix);
}

WbConfig WbConfig::parse(std::string_view content) {
  WbConfig c = defaults();
  applyContent(c, content);
  return c;
}

WbConfig WbConfig::loadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return defaults();
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file is not a read error: it parses as empty text and gives the defaults as well.
  if (in.bad()) return defaults();
  return parse(ss.str());
}

WbConfig WbConfig::load() { return loadFile("config.yaml"); }

const std::string& WbConfig::getDataDir() const {
  // Returns a reference into this record, so it must not outlive it.
  return data_dir.empty() ? resolved_dev_data_dir : data_dir;
}

const std::string& WbConfig::getOrvaneBin() const {
  return orvane_bin.empty() ? resolved_dev_bin : orvane_bin;
}

std::optional<std::string> WbConfig::getQueryNodeUrl() const {
  if (!query || query->address.empty()) return std::nullopt;
  return "http://" + query->address + ":" + std::to_string(query->port);
}

}  // namespace tasks::config
