#pragma once
// Helpers shared by the security tests: a settable clock and a capture of
// the log lines written while a test runs.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "db/src/security/security.h"
#include "lib/utils/log.h"

namespace security::security::testing {

// A wall clock that moves only when the test moves it.
class FakeClock {
 public:
  explicit FakeClock(int64_t start_ms = 1'700'000'000'000)
      : now_(std::make_shared<int64_t>(start_ms)) {}
  Clock clock() const {
    return [now = now_] { return *now; };
  }
  int64_t now() const { return *now_; }
  void set(int64_t ms) { *now_ = ms; }
  void advance(int64_t ms) { *now_ += ms; }

 private:
  std::shared_ptr<int64_t> now_;
};

// Sends the log lines written during its lifetime to a temporary file
// (the log writes to standard error until a log file is opened).
class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/security_log_XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    utils::log::setStderrFdForTesting(fd_);
  }
  ~LogCapture() {
    utils::log::setStderrFdForTesting(-1);
    close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

 private:
  int fd_ = -1;
};

// The key whose decoded bytes are all 'k': a valid 44-character key that is
// not the built-in one.
inline constexpr std::string_view kSomeKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";

}  // namespace security::security::testing
