#pragma once
// What another local user can plant where the programs write or read
// copies of data: links of theirs, folders of theirs, folders everybody may
// write. Shared by the tests of every such writer, which must refuse each
// case, name the path, and write nothing where it leads.
//
// Handing a file or a link to another user (nobody, uid 65534) needs root:
// possible() is false otherwise, and the tests skip with kSkipReason.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace planted_test {

inline constexpr uid_t kOtherUid = 65534;  // nobody
inline constexpr const char* kSkipReason =
    "handing links and folders to another user (nobody) needs root";

inline bool possible() { return ::geteuid() == 0; }

// The names in `dir` (empty when it cannot be listed).
inline std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// One planted case: a writer is handed `path` and must refuse it, logging
// "<where> <why>"; `lands_in` is the existing folder `path` leads to, which
// must keep exactly the names it had.
struct Case {
  std::string name;
  std::string path;
  std::string where;
  std::string why;
  std::string lands_in;
};

// A playground below /tmp: `shared()` is root-owned with mode 1777, as /tmp
// itself; `own()` is the test's own folder (0700); `target()` a folder of
// the test's own user that the planted links lead to. Removed when dropped.
class Playground {
 public:
  Playground() {
    char tmpl[] = "/tmp/orv-planted-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) base_ = tmpl;
    ok_ = !base_.empty() && ::chmod(base_.c_str(), 0700) == 0 &&
          makeDir(shared(), 01777) && makeDir(own(), 0700) && makeDir(target(), 0700) &&
          makeDir(target() + "/deeper", 0700);
  }
  ~Playground() {
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  Playground(const Playground&) = delete;
  Playground& operator=(const Playground&) = delete;

  bool ok() const { return ok_; }
  std::string shared() const { return base_ + "/shared"; }
  std::string own() const { return base_ + "/own"; }
  std::string target() const { return base_ + "/target"; }

  // Plants every case (once) and returns them. REQUIRES: possible().
  std::vector<Case> plant() {
    const std::string link = shared() + "/bk";
    const std::string mid = own() + "/mid";
    const std::string theirs = shared() + "/theirs";
    const std::string open = shared() + "/open";
    const std::string link_why = "is a link that belongs to another user";
    ok_ = ok_ && ::symlink(target().c_str(), link.c_str()) == 0 &&
          ::lchown(link.c_str(), kOtherUid, kOtherUid) == 0 && makeDir(mid, 0700) &&
          ::symlink(target().c_str(), (mid + "/link").c_str()) == 0 &&
          ::lchown((mid + "/link").c_str(), kOtherUid, kOtherUid) == 0 && makeDir(theirs, 0755) &&
          ::chown(theirs.c_str(), kOtherUid, kOtherUid) == 0 && makeDir(open, 0777);
    return {
        {"their link", link, link, link_why, target()},
        {"their link, deeper", link + "/deeper", link, link_why, target() + "/deeper"},
        {"their link mid-way", mid + "/link/deeper", mid + "/link", link_why,
         target() + "/deeper"},
        {"their folder", theirs, theirs, "belongs to another user", theirs},
        {"a folder all may write", open, open, "is writable by group or others", open},
    };
  }

  // A file of the other user's (0666) at `path`, as planted ahead of a
  // writer that will use that name.
  bool plantFile(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return ::chmod(path.c_str(), 0666) == 0 && ::chown(path.c_str(), kOtherUid, kOtherUid) == 0;
  }

 private:
  static bool makeDir(const std::string& path, mode_t mode) {
    return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0;
  }

  std::string base_;
  bool ok_ = false;
};

}  // namespace planted_test
