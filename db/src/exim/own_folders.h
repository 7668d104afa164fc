#pragma once
// The folders the server keeps its own files in, which no export may
// write into.
//
// A manifest names its output folder and its files' names: an export into
// the index folder under the name "primary.idx" would replace the primary
// index, one into the data folder under "config.yaml" the configuration.
// Two kinds of folders are refused:
//   - whole trees, the folder and every folder below it: the index,
//     value-log and write-ahead-log folders (the latter holds the
//     checkpoint), the WebAssembly modules' folder, the backups' scratch
//     folder and the restore's stage in the data folder, the folders a
//     restore sets aside, and the log archive's destination;
//   - single folders, which hold the server's files directly but whose
//     other subfolders are free: the data folder (base_dir: the log,
//     sequences, admin addresses), the configuration's folder and the
//     folders of the TLS certificate and key.
// A folder is known by its device and inode, as the kernel resolves it:
// another spelling, "..", or a link leading into one of them is the same
// folder. The output folder's own parents are found through "..", so a
// folder reached by any path is judged by where it lies.
//
// The backup folder (backup_dir) is not among them: exports are told to go
// there, and what a backup writes are its own outputs, not files the
// server runs on.
//
// Exports, imports, backups and restores are moreover held inside the
// exchange folder (exchange_dir, ExchangeFolder below) when one is set.
//
// Thread-safety: const after it is made.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/src/common/config.h"
#include "lib/utils/error.h"

namespace exim {

// The folder the files of exports, imports, backups and restores are held
// to (exchange_dir), when the configuration names one: a server that hosts
// one service among others (as the workbench deploys them) reads and
// writes such files in its own folder only, never in the files of its
// neighbours or of the workbench. A folder is inside when it is that folder
// or lies below it as the kernel places it: a link or ".." that leads out
// is outside, whatever the spelling.
class ExchangeFolder {
 public:
  explicit ExchangeFolder(std::string dir) : dir_(std::move(dir)) {}

  bool confines() const { return !dir_.empty(); }

  // Makes the exchange folder (0700, with its parents) when it is missing,
  // so that the first export into it finds it; nothing without one.
  [[nodiscard]] utils::Result<void> make() const;

  // Why the open folder `fd`, described as `named` ("output folder
  // '/srv/x'"), may not be used; nothing when it may. The exchange folder is
  // made (0700, with its parents) when missing. Errors: those of making or
  // opening it and the folders above `fd`.
  [[nodiscard]] utils::Result<std::optional<std::string>> refusal(int fd,
                                                                  std::string_view named) const;
  // The same for the folder `path`, which need not exist yet: the part of
  // it that exists is judged as the kernel follows it, and the names below
  // that may not hold "..".
  [[nodiscard]] utils::Result<std::optional<std::string>> refusalOfFolder(
      std::string_view path, std::string_view named) const;
  // The same for the file `path`, judged by the folder it really lies in
  // (links followed), or by its folder when it does not exist.
  [[nodiscard]] utils::Result<std::optional<std::string>> refusalOfFile(
      std::string_view path, std::string_view named) const;

 private:
  // The exchange folder's status, made when missing.
  [[nodiscard]] utils::Result<struct stat> open() const;

  std::string dir_;
};

class OwnFolders {
 public:
  // The folders of `config`, and `config_dir`, the folder the server reads
  // its configuration from (empty: none besides base_dir). Folders that do
  // not exist are left out: an export cannot write into them either. The
  // configuration's exchange_dir, when set, holds every folder in.
  static OwnFolders of(const common::config::Config& config, std::string_view config_dir);

  // Why the open folder `fd`, shown as `shown`, may not hold an export's
  // files (`role` "output folder": "output folder '...' is the server's own
  // index folder (paths.index '...')") or an import's ("input folder"), or
  // lies outside the exchange folder; nothing when it may. Errors: those of
  // opening the folders above it.
  [[nodiscard]] utils::Result<std::optional<std::string>> refusal(
      int fd, std::string_view shown, std::string_view role = "output folder") const;
  // The exchange folder's ExchangeFolder::make().
  [[nodiscard]] utils::Result<void> makeExchangeFolder() const { return exchange_.make(); }

  // One of the server's folders as the configuration names it, whether it
  // exists or not.
  struct Named {
    std::string path;
    std::string what;  // "index folder"
    std::string key;   // "paths.index"; empty when no key names it alone
    bool whole_tree;
  };
  // The folders of() is made of, as named.
  static std::vector<Named> namedOf(const common::config::Config& config,
                                    std::string_view config_dir);

 private:
  struct Folder {
    dev_t dev;
    ino_t ino;
    std::string what;  // "index folder (paths.index '/srv/db/indexes')"
    bool whole_tree;
  };
  explicit OwnFolders(std::string exchange_dir) : exchange_(std::move(exchange_dir)) {}
  // Adds `path` if it is a folder, shown as "WHAT (KEY 'PATH')", or
  // "WHAT 'PATH'" without a key.
  void add(const std::string& path, std::string_view what, std::string_view key,
           bool whole_tree);

  std::vector<Folder> folders_;
  ExchangeFolder exchange_;
};

// Why `path` may not be the folder of static files of the module front
// (`wasm.http.static_dir`) of a server held to an exchange folder, whose
// every file the front serves to anyone: it must name an existing folder
// that lies below the data folder (base_dir) as the kernel places it
// (links and ".." followed), and be neither the data folder itself (it
// holds the configuration and its key), nor one of the server's own
// folders (OwnFolders, with `config_dir`) or inside one, nor the exchange
// or backup folder or inside them (their backups and exports hold every
// document); nor may any of those folders lie inside it, or come to once
// made where the configuration names it (judged by the part of its path
// that exists). The path must also be one only the server's user and root
// can redirect (no folder on the way others can write, no link of
// another user's: utils::trusted_path), so that the folder judged is the
// one loaded later, and no folder of it below the data folder may be
// hidden (a name starting with "."), as the front publishes no hidden
// name. Nothing when it may, or when `config` names no exchange folder.
// Errors: those of opening the folders on the way.
[[nodiscard]] utils::Result<std::optional<std::string>> staticFolderRefusal(
    const common::config::Config& config, std::string_view config_dir, std::string_view path);

}  // namespace exim
