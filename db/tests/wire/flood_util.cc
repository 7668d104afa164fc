#include "db/tests/wire/flood_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace wire_test {

namespace {

// A connection from `source` that has sent `greeting`, or -1. Bounded, so
// a full backlog does not stall the crowd.
int openFrom(uint16_t port, const std::string& source, const std::string& greeting) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  // A connection the server closed meanwhile fails here, and is reopened
  // like any other it closes.
  if (!greeting.empty() &&
      ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(greeting.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connection the server closes this soon after it was opened was
// refused, not displaced: the crowd's only clue which of the two it was.
constexpr int64_t kRefusedWithinMs = 100;

}  // namespace

std::string loopbackAddress(const std::string& first, int i) {
  unsigned a = 0, b = 0, c = 0;
  std::sscanf(first.c_str(), "127.%u.%u.%u", &a, &b, &c);
  const unsigned n = (a * 256 + b) * 254 + (c - 1) + static_cast<unsigned>(i);
  return "127." + std::to_string(n / 254 / 256) + "." + std::to_string(n / 254 % 256) + "." +
         std::to_string(n % 254 + 1);
}

BareFlood::BareFlood(uint16_t port, int addresses, int per_address, std::string first,
                     int refused_pause_ms, std::string greeting, int trickle_ms)
    : port_(port),
      refused_pause_ms_(refused_pause_ms),
      greeting_(std::move(greeting)),
      trickle_ms_(trickle_ms) {
  for (int a = 0; a < addresses; ++a) {
    const std::string source = loopbackAddress(first, a);
    for (int k = 0; k < per_address; ++k) sources_.push_back(source);
  }
  fds_.assign(sources_.size(), -1);
  opened_at_.assign(sources_.size(), 0);
  reopen_at_.assign(sources_.size(), 0);
}

BareFlood::~BareFlood() { stop(); }

void BareFlood::start() { thread_ = std::thread([this] { run(); }); }

void BareFlood::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void BareFlood::run() {
  for (size_t i = 0; i < fds_.size() && !stop_.load(); ++i) {
    fds_[i] = openFrom(port_, sources_[i], greeting_);
    opened_at_[i] = nowMs();
  }
  opened_.store(true);
  std::vector<pollfd> polled(fds_.size());
  int64_t trickled_at = nowMs();
  while (!stop_.load()) {
    const int64_t now = nowMs();
    if (trickle_ms_ > 0 && now - trickled_at >= trickle_ms_) {
      trickled_at = now;
      const char byte = 0;
      // A socket the server stopped reading just fills up: it is not waited for.
      for (const int fd : fds_) {
        if (fd >= 0) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] < 0 && !stop_.load() && now >= reopen_at_[i]) {
        fds_[i] = openFrom(port_, sources_[i], greeting_);
        opened_at_[i] = now;
        reopened_.fetch_add(1);
      }
      // A socket that could not be opened is tried again on the next turn.
      polled[i] = pollfd{fds_[i], POLLIN | POLLRDHUP, 0};
    }
    const int wait_ms = trickle_ms_ > 0 ? std::min(trickle_ms_, 10) : 10;
    if (::poll(polled.data(), polled.size(), wait_ms) <= 0) continue;
    for (size_t i = 0; i < fds_.size(); ++i) {
      // Nothing the crowd sends is answered: anything readable is the end.
      if (polled[i].fd >= 0 && polled[i].revents != 0) {
        ::close(fds_[i]);
        fds_[i] = -1;
        const int64_t closed_at = nowMs();
        if (closed_at - opened_at_[i] < kRefusedWithinMs) {
          refused_.fetch_add(1);
          reopen_at_[i] = closed_at + refused_pause_ms_;
        }
      }
    }
  }
}

}  // namespace wire_test
