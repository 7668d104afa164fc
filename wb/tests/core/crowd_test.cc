// End-to-end: a crowd of connections that send nothing, reopened as soon
// as they are closed, does not keep the owner from the workbench, however
// low the workbench's descriptor limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/bramb/client.h"
#include "lib/utils/tests/wait.h"
#include "wb/tests/core/harness_util.h"

namespace {

using wb_test::Workbench;

// Descriptors the workbench may hold in the test: far fewer than the
// crowd's connections.
constexpr rlim_t kLimit = 128;
constexpr size_t kCrowd = 160;
constexpr int kOwnerTries = 10;

// Keeps `size` connections to `port` open that never send a byte, opening
// a new one as soon as one is closed or refused, until it goes.
class IdleCrowd {
 public:
  IdleCrowd(uint16_t port, size_t size) : fds_(size, -1) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(port);
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { run(); });
  }
  ~IdleCrowd() {
    stop_.store(true);
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

  // Connections opened so far, reopenings included.
  uint64_t opened() const { return opened_.load(); }

 private:
  int open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A connection still being made is as good: the server takes it from
    // its queue, or the next look finds it refused.
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_));
    opened_.fetch_add(1);
    return fd;
  }

  void run() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_.load()) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) fds_[i] = open();
        polled[i] = pollfd{fds_[i], POLLIN, 0};
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        // Whatever the server did (closed it, refused it), it is gone.
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
  }

  sockaddr_in addr_{};
  std::vector<int> fds_;
  std::atomic<uint64_t> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The owner's requests are answered while the crowd holds more connections
// than the workbench has descriptors and reopens every one it loses.
TEST(WbCrowd, IdleConnectionsBeyondTheDescriptorLimitLeaveTheOwnerServed) {
  Workbench wb;
  wb.writeConfig(1);  // no system database: the status route still answers
  ASSERT_TRUE(wb.start());
  const rlimit low{kLimit, kLimit};
  ASSERT_EQ(::prlimit(wb.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  IdleCrowd crowd(wb.port(), kCrowd);
  // The crowd fills every place the workbench gives connections, and more
  // wait in its queue.
  ASSERT_TRUE(utils_test::waitFor([&] { return openDescriptors(wb.pid()) >= kLimit * 3 / 4; }))
      << openDescriptors(wb.pid());
  const uint64_t opened_before = crowd.opened();

  int answered = 0;
  std::string missed;  // why the others were not
  for (int i = 0; i < kOwnerTries; ++i) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(wb.port()) + "/api/system-db/status";
    bramb::client::RequestOptions opts;
    opts.url = url;
    opts.timeout_ms = 5000;
    auto reply = bramb::client::Client::request(opts);
    if (reply && reply->status == 200) {
      ++answered;
    } else {
      missed += reply ? std::to_string(reply->status) : std::string(utils::errorName(reply.error()));
      missed += " ";
    }
  }
  EXPECT_GE(answered, kOwnerTries - 1) << missed;
  // The crowd lost connections meanwhile and opened new ones: it kept up
  // its pressure throughout.
  EXPECT_GT(crowd.opened(), opened_before);
  EXPECT_EQ(wb.stderrText().find("No file descriptor free"), std::string::npos);
}

}  // namespace
