/*
 * Builds the paths of the data directory out of checked names, and tells whether a given path
 * leaves a service's exchange folder. The longer builders start from the shorter ones and pass
 * their error on, so a bad name ends the chain. Builders only join text and do not look at the
 * disk; outsideExchange does, through placed, because links decide where a path really leads.
 */
#include "wb/src/tasks/paths.h"

#include <filesystem>

namespace tasks::paths {

using utils::Error;

namespace {

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

std::string join(std::string_view a, std::string_view b, std::string_view c = {},
                 std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

// `path` as the kernel places the part of it that exists, the rest
// lexically normal, without a trailing "/"; nothing when it cannot be
// placed.
std::optional<std::string> placed(std::string_view path) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  // A trailing "/" can survive normalisation; it is cut off so that outsideExchange compares both
  // paths in one form, with "/" itself kept whole.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> outsideExchange(std::string_view path, std::string_view exchange) {
  if (exchange.empty() || path.empty() || path.front() != '/') return std::nullopt;
  const auto folder = placed(exchange);
  const auto p = placed(path);
  // A path that cannot be placed gives no objection, which leaves the judgement to the server.
  if (!folder || !p) return std::nullopt;
  // A shared prefix is not enough: below "/d/backups/a" lies "/d/backups/a/x" but not
  // "/d/backups/ab", whose next character is no "/". The root needs its own case because its slash
  // is already part of the prefix. Equality is tested first, so the index stays within the longer
  // path.
  const bool inside = *p == *folder || (p->starts_with(*folder) &&
                                        (*folder == "/" || (*p)[folder->size()] == '/'));
  if (inside) return std::nullopt;
  return "it lies outside the service's exchange folder '" + std::string(exchange) + "'";
}

utils::Result<void> checkName(std::string_view name) {
  // "." and ".." consist of permitted characters, so the loop below would let them through.
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") {
    return utils::fail(Error::InvalidName);
  }
  for (char c : name) {
    if (!nameChar(c)) return utils::fail(Error::InvalidName);
  }
  return {};
}

std::string_view baseName(std::string_view name) {
  // The dot after "db" is required: "orders.db.eu" gives "orders", while "orders.db" stays whole.
  const size_t at = name.find(".db.");
  return at == std::string_view::npos ? name : name.substr(0, at);
}

utils::Result<std::string> Paths::appDir(std::string_view app) const {
  ORV_TRY(checkName(app));
  return join(data_dir_, "/apps/", app);
}

utils::Result<std::string> Paths::appPublic(std::string_view app) const {
  auto dir = appDir(app);
  if (!dir) return dir;
  return *dir + "/public";
}

utils::Result<std::string> Paths::appServicesDir(std::string_view app) const {
  auto dir = appDir(app);
  if (!dir) return dir;
  return *dir + "/services";
}

utils::Result<std::string> Paths::serviceDir(std::string_view app, std::string_view name) const {
  ORV_TRY(checkName(name));
  // Decided before the app is checked, since checkName refuses an empty name.
  if (app.empty()) return join(data_dir_, "/services/", name);
  ORV_TRY(checkName(app));
  return join(data_dir_, "/apps/", app, "/services/") + std::string(name);
}

utils::Result<std::string> Paths::serviceExchangeDir(std::string_view name) const {
  ORV_TRY(checkName(name));
  return join(data_dir_, "/backups/", name);
}

utils::Result<std::string> Paths::serviceConfig(std::string_view app,
                                                std::string_view name) const {
  auto dir = serviceDir(app, name);
  if (!dir) return dir;
  return *dir + "/config.yaml";
}

utils::Result<std::string> Paths::serviceWasmDir(std::string_view app,
                                                 std::string_view name) const {
  auto dir = serviceDir(app, name);
  if (!dir) return dir;
  return *dir + "/wasm";
}

utils::Result<std::string> Paths::serviceWasm(std::string_view app, std::string_view name) const {
  auto dir = serviceDir(app, name);
  if (!dir) return dir;
  // The folder carries the full name and the file only its base: service "orders.db.eu" has its
  // module at "orders.db.eu/wasm/orvane.orders.wasm".
  return join(*dir, "/wasm/orvane.", baseName(name), ".wasm");
}

}  // namespace tasks::paths
