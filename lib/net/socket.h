#pragma once
// TCP socket helpers shared by the HTTP framework, the database server and
// the clients: IPv4 address text, listening, accepting, connecting within a
// time limit, and the per-socket options each of them sets. Every function
// works on a descriptor the caller owns; none keeps state, so all may be
// called from any thread.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace net::socket {

// Pending connections the kernel queues for a listener.
inline constexpr int kBacklog = 128;

// Parses a dotted-decimal IPv4 address into network byte order. Fails with
// InvalidCharacter, Overflow (a part above 255), NonCanonical (a leading
// zero), InvalidEnd (a fifth part) or Incomplete (fewer than four parts).
[[nodiscard]] utils::Result<uint32_t> parseIp4(std::string_view text);

struct ListenOptions {
  // Lets several listeners share the port (SO_REUSEPORT).
  bool reuse_port = false;
};

// A listening IPv4 socket (close-on-exec, SO_REUSEADDR) bound to `addr`
// (network byte order) and `port` (0: the system picks one; see
// localPort). The caller owns the descriptor. Fails with AddressInUse,
// PermissionDenied or IoError; nothing stays open then.
[[nodiscard]] utils::Result<int> listenIp4(uint32_t addr, uint16_t port,
                                           ListenOptions options = {});

// The local port `fd` is bound to; 0 when it cannot be read.
uint16_t localPort(int fd);

// Waits for the next connection on `listen_fd` and returns its descriptor
// (close-on-exec, owned by the caller); interrupted calls and connections
// aborted before they were taken are retried. Fails with TooManyOpenFiles
// when the process or the system has no descriptor free, OutOfMemory when
// kernel memory is exhausted (for both a caller should pause before trying
// again: see accept_backoff.h), IoError otherwise, which includes a listener
// shut down to stop the loop.
[[nodiscard]] utils::Result<int> acceptConnection(int listen_fd);

// The address of the connected peer of `fd` as text ("127.0.0.1", or an
// IPv6 text); empty when it cannot be read.
std::string peerAddress(int fd);

// Waits up to `timeout_ms` (negative: without limit) for `events` on `fd`,
// through interruptions. False when the time ran out; true when the events
// arrived or poll failed (the next I/O call then reports the failure).
bool waitFor(int fd, short events, int timeout_ms);

// Connects the non-blocking socket `fd` to `addr` within `timeout_ms`
// (negative: without limit); the socket stays non-blocking. Fails with
// ConnectionRefused, Timeout, or ConnectionFailed for every other failure.
[[nodiscard]] utils::Result<void> connectWithin(int fd, const sockaddr* addr, socklen_t len,
                                                int timeout_ms);

// Makes `fd` blocking again (after connectWithin).
void setBlocking(int fd);
// Sends small writes at once instead of waiting to fill a segment.
void setNoDelay(int fd);
// Lets the kernel notice peers that vanished without closing.
void setKeepAlive(int fd);
// A read (or write) that waits longer than `ms` fails with ReadTimeout (or
// WriteTimeout) instead of blocking for ever; 0 leaves the socket as it is.
void setReceiveTimeout(int fd, uint64_t ms);
void setSendTimeout(int fd, uint64_t ms);

// Milliseconds since the last byte from the peer arrived on the TCP socket
// `fd` (since the connection was set up, when none has), by the kernel's
// clock, read or not; nullopt where the kernel cannot tell (not a TCP
// socket).
std::optional<uint32_t> silentMs(int fd);
// True when bytes from the peer wait to be read on `fd`.
bool hasUnreadBytes(int fd);
// Raises the process's soft limit of open descriptors to its hard limit,
// so that a server's connections are bounded by its own caps rather than
// by a login shell's default (often 1,024). Returns the soft limit in
// force afterwards; 0 when it cannot be read. Meant for a program's start.
uint64_t raiseDescriptorLimit();

}  // namespace net::socket
