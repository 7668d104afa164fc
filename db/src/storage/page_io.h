#pragma once
// The file seam of the index files. The page file reads, writes and syncs
// through an Io so that tests can substitute a file system that fails on
// demand or forgets unsynced writes (a simulated power cut). The server uses
// defaultIo(), which goes through the engine's file layer
// (common::file_io), so a file system installed there serves the index
// files as well as the logs.
//
// Thread-safety: defaultIo() may be shared by any number of threads; each
// IoFile belongs to the one page file that opened it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lib/utils/error.h"

namespace storage::bptree {

class IoFile {
 public:
  virtual ~IoFile() = default;
  // Reads up to out.size() bytes at `offset`, repeating short reads; returns
  // the count read, fewer only at the end of the file.
  [[nodiscard]] virtual utils::Result<size_t> read(std::span<uint8_t> out, uint64_t offset) = 0;
  // Writes every byte at `offset`, repeating partial writes.
  [[nodiscard]] virtual utils::Result<void> writeAll(std::span<const uint8_t> bytes,
                                                     uint64_t offset) = 0;
  // Returns once everything written so far (and the file's size) is on
  // stable storage.
  [[nodiscard]] virtual utils::Result<void> sync() = 0;
  [[nodiscard]] virtual utils::Result<uint64_t> size() = 0;
};

class Io {
 public:
  struct Opened {
    std::unique_ptr<IoFile> file;
    // True when this call created the file, so its directory entry is not
    // yet durable.
    bool created = false;
  };

  virtual ~Io() = default;
  // Opens `path` for reading and writing, creating it (mode 0666 before the
  // umask, never truncated) when it does not exist.
  [[nodiscard]] virtual utils::Result<Opened> openOrCreate(const std::string& path) = 0;
  // Makes the entries of directory `dir` durable.
  [[nodiscard]] virtual utils::Result<void> syncDir(const std::string& dir) = 0;
};

// The file layer's current file system.
Io& defaultIo();

}  // namespace storage::bptree
