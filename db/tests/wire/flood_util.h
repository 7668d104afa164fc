#pragma once
// Test and benchmark helper: a crowd of bare connections that never log in,
// from many loopback addresses, each reopened as soon as the server closes
// it (a refused connection included, unless the crowd is paced), as an
// outsider with many addresses would hold them. A crowd may send a few
// bytes on each connection it opens (never a whole request), so that its
// sockets are not bare, and then trickle a byte now and then, so that none
// ever looks silent for long.
//
// Thread-safety: start() and stop() from one thread; the crowd runs on a
// thread of its own in between.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace wire_test {

class BareFlood {
 public:
  // `addresses` loopback addresses (127.x.y.z from `first`), `per_address`
  // connections each, to 127.0.0.1:`port`. A paced crowd (`refused_pause_ms`
  // above 0) reopens a connection closed as soon as it was opened (refused)
  // only after that pause, and one closed later (displaced, or timed out)
  // at once. Each connection sends `greeting` once it is open (none when
  // empty): bytes that the server answers with nothing but its end; then,
  // when `trickle_ms` is above 0, a zero byte every `trickle_ms`.
  BareFlood(uint16_t port, int addresses, int per_address, std::string first = "127.1.0.1",
            int refused_pause_ms = 0, std::string greeting = {}, int trickle_ms = 0);
  // Stops the crowd and closes its sockets.
  ~BareFlood();
  BareFlood(const BareFlood&) = delete;
  BareFlood& operator=(const BareFlood&) = delete;

  // Opens every connection, then keeps reopening those the server closes
  // until stop().
  void start();
  void stop();
  // Connections reopened so far.
  uint64_t reopened() const { return reopened_.load(); }
  // Connections closed as soon as they were opened (refused) so far.
  uint64_t refused() const { return refused_.load(); }
  // True once every connection has been opened once.
  bool opened() const { return opened_.load(); }

 private:
  void run();

  const uint16_t port_;
  std::vector<std::string> sources_;  // one per connection
  std::vector<int> fds_;
  const int refused_pause_ms_;
  const std::string greeting_;
  const int trickle_ms_;
  // When each connection was opened, and when it may be reopened (steady
  // clock milliseconds).
  std::vector<int64_t> opened_at_;
  std::vector<int64_t> reopen_at_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::atomic<uint64_t> reopened_{0};
  std::atomic<uint64_t> refused_{0};
};

// The i-th loopback address counted from `first` ("127.A.B.C"), skipping
// host numbers 0 and 255.
std::string loopbackAddress(const std::string& first, int i);

}  // namespace wire_test
