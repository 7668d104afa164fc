#pragma once
// The layout of the workbench's data directory (DATA):
//
//   DATA/apps/APP/                    app directory
//   DATA/apps/APP/orvane-app-APP      the app's program
//   DATA/apps/APP/{pid,port,app.log,app-error.log,public/}
//   DATA/apps/APP/services/NAME/      service directory of an app's service
//   DATA/services/NAME/               service directory of a service without app
//   service dir/{config.yaml,tdb-NAME,pid,stdout.log,stderr.log,wasm/}
//   service dir/wasm/orvane.BASE.wasm the service's WebAssembly module
//   DATA/backups/NAME/                a service's backups, and the only folder
//                                     its exports, imports, backups and
//                                     restores may use (its exchange_dir);
//                                     the one an undeployed service left is
//                                     moved aside when the name is deployed
//                                     again, like its service directory
//
// App and service names come from API requests, so every builder checks the
// names it is given (checkName) before they become part of a path: a name
// holding "/", "..", a space or a shell character can never place a file
// outside the directory meant for it or reach a command line.
//
// Thread-safety: pure functions of their arguments.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace tasks::paths {

// Longest app or service name accepted.
inline constexpr size_t kMaxNameLength = 128;

// Succeeds when `name` is 1 to kMaxNameLength characters of [A-Za-z0-9._-]
// and is neither "." nor ".."; fails with InvalidName otherwise.
[[nodiscard]] utils::Result<void> checkName(std::string_view name);

// The part of `name` before the first ".db.", or the whole name when it
// holds none (a view into `name`).
std::string_view baseName(std::string_view name);

// Why `path` can never be used by a server whose files are held to the
// exchange folder `exchange`: "it lies outside the service's exchange
// folder 'EXCHANGE'". Nothing when it is that folder or lies below it, when
// `exchange` is empty, or when `path` is relative (its server places it).
// The part of either path that exists is placed as the kernel follows it
// (links, ".."), the rest as written. The workbench judges a path so only
// to refuse at once what its server would refuse at every use: the
// server's own judgement stands.
std::optional<std::string> outsideExchange(std::string_view path, std::string_view exchange);

// Path builders below the data directory. Each returns a new text, or
// InvalidName when a name fails checkName (an empty app is allowed where
// the layout has a form without app).
class Paths {
 public:
  // `data_dir` is borrowed and must outlive the builder.
  explicit Paths(std::string_view data_dir) : data_dir_(data_dir) {}

  std::string_view dataDir() const { return data_dir_; }

  // DATA + "/apps/" + app
  [[nodiscard]] utils::Result<std::string> appDir(std::string_view app) const;
  // appDir + "/public"
  [[nodiscard]] utils::Result<std::string> appPublic(std::string_view app) const;
  // appDir + "/services"
  [[nodiscard]] utils::Result<std::string> appServicesDir(std::string_view app) const;
  // DATA + "/apps/" + app + "/services/" + name, or DATA + "/services/" +
  // name when app is empty.
  [[nodiscard]] utils::Result<std::string> serviceDir(std::string_view app,
                                                      std::string_view name) const;
  // serviceDir + "/config.yaml"
  [[nodiscard]] utils::Result<std::string> serviceConfig(std::string_view app,
                                                         std::string_view name) const;
  // serviceDir + "/wasm"
  [[nodiscard]] utils::Result<std::string> serviceWasmDir(std::string_view app,
                                                          std::string_view name) const;
  // serviceDir + "/wasm/orvane." + baseName(name) + ".wasm"
  [[nodiscard]] utils::Result<std::string> serviceWasm(std::string_view app,
                                                       std::string_view name) const;
  // DATA + "/backups/" + name
  [[nodiscard]] utils::Result<std::string> serviceExchangeDir(std::string_view name) const;

 private:
  std::string_view data_dir_;
};

}  // namespace tasks::paths
