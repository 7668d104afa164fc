#pragma once
// A directory tree of static files held in memory, keyed by URL path, each
// with its content type and a quoted entity tag computed once at load time.
// Filled once before the server accepts connections, then only read: lookups
// from any number of threads need no lock. Changes on disk after loading are
// not seen. What it holds is bounded (StaticLimits): a file past a bound is
// left out and noted, never a reason for the load to fail or to allocate
// beyond the bounds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/bramb/http/mime.h"
#include "lib/bramb/http/request.h"
#include "lib/bramb/http/response.h"
#include "lib/utils/error.h"

namespace bramb::http {

struct StaticFile {
  std::string path;  // URL path: "/" + path relative to the directory
  std::string data;
  std::string etag;  // quoted: "\"<fnv1a64 hex>\""
  std::optional<Mime> mime;
};

// How much of a folder the store holds in memory. A file larger than
// `max_file_bytes`, one that would take the bytes held past
// `max_total_bytes`, or one past `max_files` files is not loaded (nor
// served); nor is anything in a folder more than `max_depth` folders below
// the top.
struct StaticLimits {
  uint64_t max_file_bytes = 16ULL << 20;
  uint64_t max_total_bytes = 128ULL << 20;
  uint32_t max_files = 10000;
  uint32_t max_depth = 32;

  bool operator==(const StaticLimits&) const = default;
};

// A file or folder the load left out, and why ("17179869184 bytes, over
// the bound of 16777216 bytes for one file").
struct StaticSkip {
  std::string path;  // relative to the static folder
  std::string why;
};

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(std::string_view bytes);

class StaticContentStore {
 public:
  explicit StaticContentStore(std::string static_dir, StaticLimits limits = {})
      : static_dir_(std::move(static_dir)), limits_(limits) {}

  // Loads every regular file below the directory (following a symbolic link
  // only for the directory itself; links inside it are skipped, as are
  // devices, pipes, sockets, and every file or folder whose name starts
  // with a dot), within the limits: what lies past them is left out and
  // noted in skipped(). Returns the number of files loaded. Fails with
  // FileNotFound when the directory does not exist, OutOfMemory when an
  // allocation fails, else with the first error of the walk
  // (PermissionDenied, IoError, IncompleteRead); files loaded before a
  // failure stay in the store. Throws nothing.
  [[nodiscard]] utils::Result<size_t> loadDirectory();

  // The first kMaxSkipsNoted files and folders the load left out, in the
  // order met, and how many it left out in all.
  static constexpr size_t kMaxSkipsNoted = 16;
  const std::vector<StaticSkip>& skipped() const { return skipped_; }
  size_t skippedCount() const { return skipped_count_; }
  // Bytes of file data held.
  uint64_t bytesHeld() const { return bytes_held_; }

  // The entry for a URL path ("/" is looked up as "/index.html"), or nullptr.
  const StaticFile* get(std::string_view url_path) const;

  const std::string& staticDir() const { return static_dir_; }

 private:
  utils::Result<void> walkDirectory(int dir_fd, const std::string& rel, uint32_t depth,
                                    size_t& count);
  // True when the file was loaded; false when it was left out.
  utils::Result<bool> loadFile(int dir_fd, std::string_view name, const std::string& rel);
  void skip(const std::string& rel, std::string why);

  std::string static_dir_;
  StaticLimits limits_;
  std::unordered_map<std::string, StaticFile> files_;
  uint64_t bytes_held_ = 0;
  std::vector<StaticSkip> skipped_;
  size_t skipped_count_ = 0;
};

// Answers a GET from the store: does nothing without a store, for a path with
// ".." or "%2e%2e" (any case) in it, or for a path not in the store. A
// matching If-None-Match (the exact quoted tag) gives 304 with only the ETag
// header; otherwise 200 with Content-Type, ETag, Cache-Control and the file.
// Headers already set on the response are dropped in both cases.
void serveStatic(const StaticContentStore* store, const Request& req, Response& res);

}  // namespace bramb::http
