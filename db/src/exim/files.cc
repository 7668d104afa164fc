#include "db/src/exim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "db/src/common/file_io.h"
#include "lib/utils/file_read.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"
#include "lib/utils/trusted_path.h"

namespace exim {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

constexpr std::string_view kScope = "exim";

// The folder that holds the last part of `name` below `dir`, reached part
// by part without following links, and that last part.
struct InsideFolder {
  Fd folder;
  std::string leaf;
};

Result<InsideFolder> folderOf(std::string_view dir, std::string_view name,
                              std::string_view purpose, const FolderCheck& check = {}) {
  ORV_TRY(checkFileName(name));
  // Exports copy whole stores and imports load whatever the files hold: a
  // folder another user controls, or a link of theirs on the way, is
  // refused.
  auto folder = utils::trusted_path::openFolder(dir, {.scope = kScope, .purpose = purpose});
  if (!folder) return fail(folder.error());
  Fd current(folder->release());
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string part(name.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      if (check) {
        const size_t last = name.rfind('/');
        ORV_TRY(check(current.get(), last == std::string_view::npos
                                         ? std::string(dir)
                                         : utils::path::join(dir, name.substr(0, last))));
      }
      return InsideFolder{std::move(current), part};
    }
    int next = ::openat(current.get(), part.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      // With O_DIRECTORY a link to a folder reads as "not a folder".
      struct stat st {};
      if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return fail(Error::UnsafePath);
      }
      return fail(utils::errorFromErrno(err, part));
    }
    current = Fd(next);
    // A folder the name passes through holds the file as much as the
    // manifest's folder does: the same rule holds for it, judged on the
    // folder opened, so that it cannot be swapped after the check.
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) return fail(utils::errorFromErrno(errno, part));
    if (const char* why = utils::trusted_path::untrustedFolderBecause(st)) {
      const std::string shown = utils::path::join(dir, name.substr(0, slash));
      utils::log::error(kScope, "refusing the %.*s folder %s: %s %s",
                        static_cast<int>(purpose.size()), purpose.data(), shown.c_str(),
                        shown.c_str(), why);
      return fail(Error::UnsafePath);
    }
    start = slash + 1;
  }
}

// Hidden files of one process never share a name.
std::atomic<uint64_t> g_part_counter{0};
// Room left for ".part-PID-N" within the file-name limit of 255 bytes.
constexpr size_t kPartStemMax = 200;

}  // namespace

OutputFile::OutputFile(OutputFile&& o) noexcept
    : dir_(std::move(o.dir_)), file_(std::move(o.file_)), temp_(std::move(o.temp_)),
      name_(std::move(o.name_)), committed_(o.committed_) {
  o.committed_ = true;  // the moved-from handle owns no file
}

OutputFile::~OutputFile() {
  if (committed_ || dir_.get() < 0) return;
  (void)file_.close();  // the export failed already; its error is the one told
  ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

Result<void> OutputFile::commit() {
  auto fail_with = [this](Error e) -> Result<void> {
    (void)file_.close();  // the first error is the one told
    ::unlinkat(dir_.get(), temp_.c_str(), 0);
    committed_ = true;
    return fail(e);
  };
  // The data reaches the disk before the name does, so a crash never leaves
  // a short file under the name.
  if (::fdatasync(file_.get()) != 0) return fail_with(utils::errorFromErrno(errno, temp_));
  if (auto closed = file_.close(); !closed) return fail_with(closed.error());
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
    return fail_with(utils::errorFromErrno(errno, name_));
  }
  committed_ = true;
  if (::fsync(dir_.get()) != 0) return fail(utils::errorFromErrno(errno, name_));
  return {};
}

Result<OutputFile> createOutputFile(std::string_view dir, std::string_view name,
                                    const FolderCheck& check) {
  auto inside = folderOf(dir, name, "export", check);
  if (!inside) return fail(inside.error());
  const int at = inside->folder.get();
  const std::string& leaf = inside->leaf;
  // Only a regular file is replaced; a link is never written through nor
  // swapped for a file.
  struct stat st {};
  if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(Error::UnsafePath);
    if (!S_ISREG(st.st_mode)) return fail(Error::PathAlreadyExists);
  } else if (errno != ENOENT) {
    return fail(utils::errorFromErrno(errno, name));
  }
  // Appended piece by piece: g++ 12 misreads `"." + std::string` at -O2 as
  // an overlapping copy (-Wrestrict).
  std::string stem = ".";
  stem.append(leaf, 0, kPartStemMax);
  stem += ".part-";
  stem += std::to_string(::getpid());
  stem += '-';
  while (true) {
    std::string temp = stem + std::to_string(g_part_counter.fetch_add(1));
    // Exports copy whole stores (the workbench's hold service keys): the
    // owner's alone.
    int fd = ::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd >= 0) {
      return OutputFile(std::move(inside->folder), Fd(fd), std::move(temp), leaf);
    }
    // A leftover of an earlier process with the same id: take the next.
    if (errno != EEXIST) return fail(utils::errorFromErrno(errno, name));
  }
}

Result<Fd> openOutputFolder(std::string_view dir, std::string_view name) {
  auto inside = folderOf(dir, name, "export");
  if (!inside) return fail(inside.error());
  return std::move(inside->folder);
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return fail(utils::errorFromErrno(errno, "exchange file"));
  return {};
}

Result<void> checkFileName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return fail(Error::UnsafePath);
  }
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return fail(Error::UnsafePath);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<Fd> openInputFile(std::string_view dir, std::string_view name,
                         const FolderCheck& check) {
  auto inside = folderOf(dir, name, "import", check);
  if (!inside) return fail(inside.error());
  // Another local user may plant a FIFO under the name in a shared folder:
  // it is refused at once instead of holding the import for good.
  const std::string shown = utils::path::join(dir, name);
  auto fd = utils::file_read::openRegular(
      inside->folder.get(), inside->leaf, {.flags = O_RDONLY | O_NOFOLLOW, .shown_as = shown});
  if (!fd) return fail(fd.error());
  return Fd(*fd);
}

// ---- FileWriter ----------------------------------------------------------------

Result<void> FileWriter::flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::pwrite(file_.fd(), buf_.data() + done, buf_.size() - done,
                               static_cast<off_t>(offset_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(utils::errorFromErrno(errno, "export file"));
    }
    done += static_cast<size_t>(n);
  }
  offset_ += buf_.size();
  buf_.clear();
  return {};
}

Result<void> FileWriter::close() {
  ORV_TRY(flush());
  buf_.clear();
  buf_.shrink_to_fit();
  return file_.commit();
}

// ---- FileReader ----------------------------------------------------------------

Result<bool> FileReader::fill() {
  // Keep the pending bytes at the front so a chunk never grows without end.
  buf_.erase(0, pos_);
  pos_ = 0;
  const size_t old = buf_.size();
  // The bytes are read straight into the spare room: nothing is zeroed
  // first, and the room stays for the next fill.
  const size_t want = next_read_;
  std::optional<Error> failed;
  buf_.resize_and_overwrite(old + want, [&](char* p, size_t) {
    while (true) {
      const ssize_t n = ::pread(fd_.get(), p + old, want, static_cast<off_t>(file_pos_));
      if (n >= 0) return old + static_cast<size_t>(n);
      if (errno == EINTR) continue;
      failed = utils::errorFromErrno(errno, "import file");
      return old;
    }
  });
  if (failed) return fail(*failed);
  const size_t got = buf_.size() - old;
  file_pos_ += got;
  // A read that comes back full doubles the next, up to kChunk.
  if (got == want) next_read_ = std::min(2 * next_read_, kChunk);
  return got > 0;
}

Result<size_t> FileReader::readSomeAt(uint64_t offset, char* out, size_t n) const {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_.get(), out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(utils::errorFromErrno(errno, "import file"));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<void> FileReader::readAt(uint64_t offset, size_t n, std::string& out) const {
  out.resize(n);
  auto got = readSomeAt(offset, out.data(), n);
  if (!got) return fail(got.error());
  if (*got != n) return fail(Error::UnexpectedEof);
  return {};
}

}  // namespace exim
