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
// Thread-safety: const after it is made.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/config.h"
#include "lib/utils/error.h"

namespace exim {

class OwnFolders {
 public:
  // The folders of `config`, and `config_dir`, the folder the server reads
  // its configuration from (empty: none besides base_dir). Folders that do
  // not exist are left out: an export cannot write into them either.
  static OwnFolders of(const common::config::Config& config, std::string_view config_dir);

  // Why the open folder `fd`, shown as `shown`, may not take an export's
  // files ("output folder '...' is the server's own index folder
  // (paths.index '...')"); nothing when it may. Errors: those of opening
  // the folders above it.
  [[nodiscard]] utils::Result<std::optional<std::string>> refusal(int fd,
                                                                  std::string_view shown) const;

 private:
  struct Folder {
    dev_t dev;
    ino_t ino;
    std::string what;  // "index folder (paths.index '/srv/db/indexes')"
    bool whole_tree;
  };
  // Adds `path` if it is a folder, shown as "WHAT (KEY 'PATH')", or
  // "WHAT 'PATH'" without a key.
  void add(const std::string& path, std::string_view what, std::string_view key,
           bool whole_tree);

  std::vector<Folder> folders_;
};

}  // namespace exim
