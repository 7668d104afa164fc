#pragma once
// Shared fixtures of the index-file tests: a temporary directory, a file
// system in memory that can fail writes or lose everything not yet synced
// (a simulated power cut), and a capture of the log lines written to
// standard error.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/src/storage/bptree.h"
#include "db/src/storage/page_io.h"

namespace bptree_test {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads and writes whole files (test set-up and tampering).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
uint64_t fileSize(const std::string& path);

// An in-memory file system. Each file keeps the bytes written so far and the
// bytes that were on stable storage at its last sync; a new file exists on
// stable storage only once its directory has been synced.
class MemIo : public storage::bptree::Io {
 public:
  struct FileState {
    std::vector<uint8_t> data;
    std::vector<uint8_t> durable;
    bool durable_entry = false;
    int syncs = 0;
  };

  utils::Result<Opened> openOrCreate(const std::string& path) override;
  utils::Result<void> syncDir(const std::string& dir) override;

  // Forgets every write that was not synced, and every file whose
  // directory entry was not synced.
  void powerCut();
  // While set, every write fails with IoError.
  bool fail_writes = false;

  std::map<std::string, std::shared_ptr<FileState>> files;
};

// Collects the log lines written to standard error while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;

 private:
  std::string path_;
  int fd_ = -1;
};

// Walks the whole tree and checks its shape: every page's header, strictly
// ascending keys inside the bounds its ancestors' separators set, parent
// links, all leaves at one depth, and a leaf chain that visits the leaves in
// key order. Returns the number of entries, or a description of the first
// violation in `problem`.
struct TreeShape {
  uint64_t entries = 0;
  int depth = 0;  // internal levels above the leaves
  uint64_t pages = 0;
  uint64_t leaves = 0;
  std::string problem;
};
TreeShape checkTree(storage::bptree::BPlusTree& tree);

// Rewrites the stored checksum of page `page_id` in the file at `path`, so a
// test can change a page's contents and still get past verification.
void resealPage(const std::string& path, uint64_t page_id);

}  // namespace bptree_test
