#pragma once
// Which Host header values name this server. A page served from a name the
// attacker controls can make that name resolve to 127.0.0.1 (DNS
// rebinding); the browser then treats the server as the page's own origin
// and sends the attacker's name as Host. Answering only the names and
// addresses that belong to this server closes that door: loopback
// ("localhost", 127.0.0.0/8, ::1), the address it listens on, the addresses
// of the machine's own interfaces, and names a host program lists.
//
// An IP-literal Host is compared as an address (so "[::1]" and
// "[0:0::1]" are the same); a name is compared without regard to case. The
// port of a Host value is not compared: every port on an allowed name is
// the same machine.
//
// Thread-safety: allows() may be called from every connection thread at
// once; the interface addresses are cached behind a mutex and read again,
// at most once per second, when an address literal is not among them (an
// address added after start-up is then known at the next request).

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bramb::http {

class HostAllowList {
 public:
  // `names`: extra host names or addresses that name this server.
  // `listen_host`: the address the server binds ("0.0.0.0" or empty adds
  // nothing: the interfaces' addresses are allowed anyway).
  HostAllowList(std::vector<std::string> names, std::string_view listen_host);

  // True when the Host header value `host` ("name", "name:port",
  // "1.2.3.4:port", "[v6]:port") names this server. False for an empty or
  // malformed value.
  bool allows(std::string_view host) const;

  // The name or address of a Host value, without port and brackets, in
  // lower case; nullopt when the value is malformed (empty name, a port that
  // is not digits, an unclosed bracket).
  static std::optional<std::string> hostPart(std::string_view value);

 private:
  // A 16-byte address: IPv4 as its IPv4-mapped IPv6 form.
  using Addr = std::array<uint8_t, 16>;
  static std::optional<Addr> parseAddr(std::string_view text);
  bool isInterfaceAddress(const Addr& a) const;

  std::vector<std::string> names_;  // lower case
  std::vector<Addr> fixed_addrs_;   // listed addresses and the listen address

  mutable std::mutex mu_;
  mutable std::vector<Addr> interface_addrs_;  // guarded by mu_
  mutable int64_t refreshed_ns_ = -1;          // guarded by mu_; -1: never
};

}  // namespace bramb::http
