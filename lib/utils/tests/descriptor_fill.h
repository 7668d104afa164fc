#pragma once
// Takes every file descriptor the process may still open, so that the next
// open, socket or accept fails with EMFILE, and gives them back (and the
// old limit) when it goes. The soft limit is lowered first, so filling
// takes a few hundred descriptors however high the limit was.
//
// Thread-safety: the limit is the whole process's; other threads cannot
// open anything while one lives.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace utils_test {

class DescriptorFill {
 public:
  DescriptorFill() {
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ok_ = base >= 0 && ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
    if (base >= 0) taken_.push_back(base);
    if (!ok_) return;
    rlimit low = old_;
    if (low.rlim_cur > kLowLimit) low.rlim_cur = kLowLimit;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    if (!ok_) return;
    for (int fd; (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorFill() { release(); }
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;

  // True when every descriptor is taken.
  bool ok() const { return ok_ && taken_.size() > 1; }
  // Gives the descriptors and the old limit back (once).
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (ok_) (void)::setrlimit(RLIMIT_NOFILE, &old_);
    ok_ = false;
  }

 private:
  static constexpr rlim_t kLowLimit = 256;
  rlimit old_{};
  bool ok_ = false;
  std::vector<int> taken_;
};

}  // namespace utils_test
