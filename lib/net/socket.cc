/*
 * Wraps the kernel's socket calls and turns their errno values into the project's Error codes, so
 * callers need not look at errno. A listener goes through socket, options, bind and listen in that
 * order, and connections are then taken from it one at a time. The connecting side starts a
 * non-blocking connect, polls for its outcome and rejects a connection that met itself. Setting an
 * option is best effort: a refused setsockopt is ignored and the socket carries on without it.
 */
#include "lib/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>

namespace net::socket {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

Error listenError(int e) {
  switch (e) {
    case EADDRINUSE:
      return Error::AddressInUse;
    case EACCES:
    case EPERM:
      return Error::PermissionDenied;
    default:
      return Error::IoError;
  }
}

Error connectError(int e) {
  return e == ECONNREFUSED ? Error::ConnectionRefused : Error::ConnectionFailed;
}

// Splits `ms` into whole seconds and the rest in microseconds: 1500 becomes 1 s and 500000 us.
// Zero returns early because the kernel reads a zero timeval as "no time-out", which would clear
// one set before.
void setTimeout(int fd, int option, uint64_t ms) {
  if (ms == 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

void setFlag(int fd, int level, int option) {
  const int one = 1;
  (void)::setsockopt(fd, level, option, &one, sizeof(one));
}

}  // namespace

Result<uint32_t> parseIp4(std::string_view text) {
  uint8_t parts[4] = {0, 0, 0, 0};
  size_t index = 0;
  unsigned value = 0;
  bool saw_digit = false;
  for (char c : text) {
    if (c == '.') {
      if (!saw_digit) return fail(Error::InvalidCharacter);
      if (index == 3) return fail(Error::InvalidEnd);
      parts[index++] = static_cast<uint8_t>(value);
      value = 0;
      saw_digit = false;
    } else if (c >= '0' && c <= '9') {
      // A digit seen with the value still 0 means the part began with "0", so "01" and "00" fail
      // here while a lone "0" passes.
      if (saw_digit && value == 0) return fail(Error::NonCanonical);
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after every digit keeps `value` at 255 or less before the next multiplication, so
      // a long run of digits cannot wrap it.
      if (value > 255) return fail(Error::Overflow);
      saw_digit = true;
    } else {
      return fail(Error::InvalidCharacter);
    }
  }
  // The last part has no dot after it to store it, so it is checked here: "1.2.3." reaches index 3
  // but has no digit.
  if (index != 3 || !saw_digit) return fail(Error::Incomplete);
  parts[3] = static_cast<uint8_t>(value);
  uint32_t addr;
  // Copying the bytes in text order gives network byte order on any host, with no htonl.
  std::memcpy(&addr, parts, 4);
  return addr;
}

Result<int> listenIp4(uint32_t addr, uint16_t port, ListenOptions options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::IoError);
  // Both reuse options must be set before bind, which is where the kernel consults them.
  setFlag(fd, SOL_SOCKET, SO_REUSEADDR);
  if (options.reuse_port) setFlag(fd, SOL_SOCKET, SO_REUSEPORT);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(listenError(e));
  }
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::string peerAddress(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = nullptr;
  if (sa.ss_family == AF_INET) {
    addr = &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr;
  } else if (sa.ss_family == AF_INET6) {
    addr = &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
  } else {
    return {};
  }
  if (::inet_ntop(sa.ss_family, addr, text, sizeof(text)) == nullptr) return {};
  return text;
}

Result<int> acceptConnection(int listen_fd) {
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e == EMFILE || e == ENFILE) return fail(Error::TooManyOpenFiles);
    if (e == ENOBUFS || e == ENOMEM) return fail(Error::OutOfMemory);
    return fail(Error::IoError);
  }
}

bool waitFor(int fd, short events, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // Fixed once before the loop, so repeated signals cannot stretch the wait. A negative time-out
  // never uses it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  int wait = timeout_ms;
  while (true) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
    // Interrupted: wait only for what is left of the original time.
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // With 500 ms asked and a signal after 200, the next poll waits about 300; once nothing is
      // left, 0 makes a last check without blocking.
      wait = left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
    }
  }
}

namespace {

// A connect to a local port nobody listens on can be given that same port
// as its own (TCP's simultaneous open) and then "succeeds", talking to
// itself. It also holds the port, so the server meant to listen there
// cannot start until the connection ends. Such a connection is refused.
bool connectedToItself(int fd) {
  // Zeroed so that bytes the kernel leaves unwritten compare equal in memcmp.
  sockaddr_storage mine{}, peer{};
  socklen_t ml = sizeof(mine), pl = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &ml) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  return ml == pl && std::memcmp(&mine, &peer, ml) == 0;
}

}  // namespace

// On failure `fd` stays open and remains the caller's to close; after Timeout the connect may
// still be under way.
Result<void> connectWithin(int fd, const sockaddr* addr, socklen_t len, int timeout_ms) {
  if (::connect(fd, addr, len) != 0) {
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return fail(connectError(errno));
    if (!waitFor(fd, POLLOUT, timeout_ms)) return fail(Error::Timeout);
    int err = 0;
    socklen_t el = sizeof(err);
    // POLLOUT also wakes for a failed connect, so SO_ERROR tells the outcome; 0 means connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    if (err != 0) return fail(connectError(err));
  }
  if (connectedToItself(fd)) return fail(Error::ConnectionRefused);
  return {};
}

void setBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void setNoDelay(int fd) { setFlag(fd, IPPROTO_TCP, TCP_NODELAY); }

void setKeepAlive(int fd) { setFlag(fd, SOL_SOCKET, SO_KEEPALIVE); }

void setReceiveTimeout(int fd, uint64_t ms) { setTimeout(fd, SO_RCVTIMEO, ms); }

void setSendTimeout(int fd, uint64_t ms) { setTimeout(fd, SO_SNDTIMEO, ms); }

std::optional<uint32_t> silentMs(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  // A kernel fills what it knows of the structure and says how much
  // through `len`.
  constexpr size_t kFieldEnd = offsetof(tcp_info, tcpi_last_data_recv) + sizeof(uint32_t);
  // A kernel with a shorter tcp_info leaves `len` below the field's end, and the zero still there
  // must not pass for "just heard from".
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < kFieldEnd) {
    return std::nullopt;
  }
  return info.tcpi_last_data_recv;
}

bool hasUnreadBytes(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

uint64_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    const rlimit raised{lim.rlim_max, lim.rlim_max};
    // `lim` changes only if the raise succeeded, so the result is the limit really in force: soft
    // 1024 and hard 4096 give 4096, or 1024 if refused.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace net::socket
