#pragma once
// A directory tree of static files held in memory, keyed by URL path, each
// with its content type and a quoted entity tag computed once at load time.
// Filled once before the server accepts connections, then only read: lookups
// from any number of threads need no lock. Changes on disk after loading are
// not seen.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(std::string_view bytes);

class StaticContentStore {
 public:
  explicit StaticContentStore(std::string static_dir) : static_dir_(std::move(static_dir)) {}

  // Loads every regular file below the directory (following a symbolic link
  // only for the directory itself; links inside it are skipped, as are
  // devices, pipes, sockets, and every file or folder whose name starts
  // with a dot). Returns the number of files loaded. Fails with
  // FileNotFound when the directory does not exist, else with the first error
  // of the walk (PermissionDenied, IoError, IncompleteRead); files loaded
  // before a failure stay in the store.
  [[nodiscard]] utils::Result<size_t> loadDirectory();

  // The entry for a URL path ("/" is looked up as "/index.html"), or nullptr.
  const StaticFile* get(std::string_view url_path) const;

  const std::string& staticDir() const { return static_dir_; }

 private:
  utils::Result<void> walkDirectory(int dir_fd, const std::string& rel, size_t& count);
  utils::Result<void> loadFile(int dir_fd, std::string_view name, const std::string& rel);

  std::string static_dir_;
  std::unordered_map<std::string, StaticFile> files_;
};

// Answers a GET from the store: does nothing without a store, for a path with
// ".." or "%2e%2e" (any case) in it, or for a path not in the store. A
// matching If-None-Match (the exact quoted tag) gives 304 with only the ETag
// header; otherwise 200 with Content-Type, ETag, Cache-Control and the file.
// Headers already set on the response are dropped in both cases.
void serveStatic(const StaticContentStore* store, const Request& req, Response& res);

}  // namespace bramb::http
