#include "lib/bramb/http/static_content.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "lib/bramb/http/ascii.h"

namespace bramb::http {

using utils::Error;
using utils::fail;

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

utils::Result<size_t> StaticContentStore::loadDirectory() {
  // The configured directory itself may be a symbolic link.
  int fd = ::open(static_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(utils::errorFromErrno(errno, static_dir_));
  size_t count = 0;
  // The bounds keep every allocation small; one that fails all the same
  // (a machine short of memory) fails the load rather than the thread.
  try {
    auto r = walkDirectory(fd, "", 0, count);  // takes ownership of fd
    if (!r) return std::unexpected(r.error());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return count;
}

void StaticContentStore::skip(const std::string& rel, std::string why) {
  ++skipped_count_;
  if (skipped_.size() < kMaxSkipsNoted) skipped_.push_back({rel, std::move(why)});
}

utils::Result<void> StaticContentStore::walkDirectory(int dir_fd, const std::string& rel,
                                                      uint32_t depth, size_t& count) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(dir_fd);
    return fail(utils::errorFromErrno(e, rel));
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};

  while (true) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return fail(utils::errorFromErrno(errno, rel));
      return {};
    }
    std::string_view name = ent->d_name;
    // "." and "..", and every hidden name: a folder's dotfiles (a key, a
    // password file, a VCS folder) are not what its owner publishes.
    if (name.empty() || name.front() == '.') continue;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not report the kind in the listing; ask without
      // following links so that a link is still recognised and skipped.
      struct stat st;
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(utils::errorFromErrno(errno, ent->d_name));
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    if (type == DT_REG) {
      ORV_ASSIGN_OR_RETURN(const bool loaded, loadFile(::dirfd(dir), name, child));
      if (loaded) ++count;
    } else if (type == DT_DIR) {
      // Each level holds a descriptor and a frame while it is walked.
      if (depth + 1 > limits_.max_depth) {
        skip(child, "a folder more than " + std::to_string(limits_.max_depth) +
                        " folders below the top");
        continue;
      }
      // O_NOFOLLOW: an entry swapped for a link after listing is not followed.
      int sub = ::openat(::dirfd(dir), ent->d_name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return fail(utils::errorFromErrno(errno, child));
      ORV_TRY(walkDirectory(sub, child, depth + 1, count));
    }
  }
}

utils::Result<bool> StaticContentStore::loadFile(int dir_fd, std::string_view name,
                                                 const std::string& rel) {
  std::string cname(name);
  // O_NONBLOCK: a pipe put in the file's place since listing does not hold
  // the load.
  int fd = ::openat(dir_fd, cname.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(utils::errorFromErrno(errno, rel));
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(utils::errorFromErrno(errno, rel));
  if (!S_ISREG(st.st_mode)) return false;  // replaced by something else since listing
  // Judged by the size the file claims, before anything is allocated: a
  // sparse file may claim far more than the disk or memory holds.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limits_.max_file_bytes) {
    skip(rel, std::to_string(size) + " bytes, over the bound of " +
                  std::to_string(limits_.max_file_bytes) + " bytes for one file");
    return false;
  }
  if (size > limits_.max_total_bytes - bytes_held_) {
    skip(rel, std::to_string(size) + " bytes, past the bound of " +
                  std::to_string(limits_.max_total_bytes) + " bytes for all files");
    return false;
  }
  if (files_.size() >= limits_.max_files) {
    skip(rel, "past the bound of " + std::to_string(limits_.max_files) + " files");
    return false;
  }
  StaticFile f;
  f.data.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < f.data.size()) {
    ssize_t n = ::read(fd, f.data.data() + got, f.data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(utils::errorFromErrno(errno, rel));
    }
    if (n == 0) return fail(Error::IncompleteRead);
    got += static_cast<size_t>(n);
  }
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
    f.mime = mimeFromExtension(name.substr(dot + 1));
  }
  char tag[24];
  int n = std::snprintf(tag, sizeof(tag), "\"%llx\"",
                        static_cast<unsigned long long>(fnv1a64(f.data)));
  f.etag.assign(tag, static_cast<size_t>(n));
  f.path = "/" + rel;
  std::string key = f.path;
  files_.insert_or_assign(std::move(key), std::move(f));
  bytes_held_ += size;
  return true;
}

const StaticFile* StaticContentStore::get(std::string_view url_path) const {
  std::string key = url_path == "/" ? std::string("/index.html") : std::string(url_path);
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

void serveStatic(const StaticContentStore* store, const Request& req, Response& res) {
  if (store == nullptr) return;
  if (req.path.find("..") != std::string_view::npos ||
      findIgnoreCase(req.path, "%2e%2e") != std::string_view::npos) {
    return;
  }
  const StaticFile* f = store->get(req.path);
  if (f == nullptr) return;
  auto inm = req.getHeader("If-None-Match");
  res.body.clear();
  res.headers.clear();
  // The headers below are fixed names with values made here (a quoted hex
  // tag, a known type), which setHeader cannot refuse.
  if (inm && *inm == f->etag) {
    res.status = Status::not_modified;
    (void)res.setHeader("ETag", f->etag);
    return;
  }
  res.status = Status::ok;
  (void)res.setHeader("Content-Type", f->mime ? mimeToHttpString(*f->mime)
                                              : std::string_view("application/octet-stream"));
  (void)res.setHeader("ETag", f->etag);
  (void)res.setHeader("Cache-Control", "public, max-age=60");
  res.body.append(f->data);
}

}  // namespace bramb::http
