/*
 * Decides whether a Host value names this machine or a configured host. allows() strips the port
 * with hostPart(), then parseAddr() splits the path: addresses are compared with loopback, the
 * fixed list and the machine's interfaces, other text with the names. Both sides go through the
 * same two helpers, so letter case and address spelling do not affect a match.
 */
#include "lib/bramb/http/host_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "lib/bramb/http/ascii.h"
#include "lib/utils/time.h"

namespace bramb::http {

namespace {

constexpr int64_t kInterfaceRefreshNanos = 1'000'000'000;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

}  // namespace

HostAllowList::HostAllowList(std::vector<std::string> names, std::string_view listen_host) {
  for (const std::string& n : names) {
    // Entries hostPart() rejects are skipped without an error, among them an IPv6 address written
    // without brackets.
    auto host = hostPart(n);
    if (!host) continue;
    if (auto a = parseAddr(*host)) {
      fixed_addrs_.push_back(*a);
    } else {
      names_.push_back(*host);
    }
  }
  names_.push_back("localhost");
  for (std::string_view loop : {"127.0.0.1", "::1"}) fixed_addrs_.push_back(*parseAddr(loop));
  if (auto a = parseAddr(listen_host)) fixed_addrs_.push_back(*a);
}

// Gives the lower-case host without brackets or port: "Example.com:8080" becomes "example.com" and
// "[::1]:443" becomes "::1". An empty port after the colon is accepted, an empty host is not.
std::optional<std::string> HostAllowList::hostPart(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // An unbracketed IPv6 literal is not a Host value; one colon splits.
    if (host.find(':') != colon) return std::nullopt;
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return lowerAscii(host);
}

std::optional<HostAllowList::Addr> HostAllowList::parseAddr(std::string_view text) {
  const std::string s(text);
  Addr a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = 0xff;
    a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

// Answers from a cached interface list and rereads it only on a miss, so a newly added address is
// found without a restart. The lock is held through the reread, since concurrent callers share the
// list and its time.
bool HostAllowList::isInterfaceAddress(const Addr& a) const {
  std::lock_guard lock(mu_);
  auto known = [&] {
    return std::find(interface_addrs_.begin(), interface_addrs_.end(), a) != interface_addrs_.end();
  };
  if (known()) return true;
  const int64_t now = utils::time::monotonicNanos();
  // Limits rereads to one a second, however many unknown addresses are asked for; a negative
  // refreshed_ns_ skips the wait.
  if (refreshed_ns_ >= 0 && now - refreshed_ns_ < kInterfaceRefreshNanos) return false;
  // Set before the read, so a failed getifaddrs() also waits out the interval, with the list left
  // empty.
  refreshed_ns_ = now;
  interface_addrs_.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    Addr x{};
    if (i->ifa_addr->sa_family == AF_INET) {
      x[10] = 0xff;
      x[11] = 0xff;
      std::memcpy(x.data() + 12, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(x.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    interface_addrs_.push_back(x);
  }
  ::freeifaddrs(list);
  return known();
}

bool HostAllowList::allows(std::string_view host) const {
  auto name = hostPart(host);
  if (!name) return false;
  // Text that parses as an address is settled in this branch and never looked up among the names.
  if (auto a = parseAddr(*name)) {
    // The whole of 127.0.0.0/8 is this machine.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a->data(), kMapped, 12) == 0 && (*a)[12] == 127) return true;
    if (std::find(fixed_addrs_.begin(), fixed_addrs_.end(), *a) != fixed_addrs_.end()) return true;
    return isInterfaceAddress(*a);
  }
  return std::find(names_.begin(), names_.end(), *name) != names_.end();
}

}  // namespace bramb::http
