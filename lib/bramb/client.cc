/*
 * Sends one HTTP/1.1 request and reads its answer, timing the network steps in two ways.
 * Client::request() parses the URL, connects and, for https, handshakes on a non-blocking socket,
 * where waits are cut to a deadline. It then makes the socket blocking with a timeout per read and
 * write and hands a plain or TLS stream to doRequest(), which treats both alike. readResponse()
 * picks the body reader from the headers. Failures travel up as error values, while the socket and
 * TLS objects are freed by their owners on the way out. Calls share just the cached verifying
 * context, under its mutex.
 */
#include "lib/bramb/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "lib/bramb/http/ascii.h"
#include "lib/bramb/http/head_reader.h"
#include "lib/bramb/http/request.h"
#include "lib/bramb/log.h"
#include "lib/net/io.h"
#include "lib/net/socket.h"
#include "lib/net/tls.h"
#include "lib/utils/coding.h"
#include "lib/utils/sync.h"
#include "lib/utils/time.h"

namespace bramb::client {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

constexpr std::string_view kScope = "client";
constexpr size_t kHeadSize = 8192;
constexpr size_t kLineMax = 62;
// One below 24 hours in milliseconds: getSystemRootCa() tests with <=, so a context aged
// 86,399,999 ms is still used and one aged 86,400,000 ms is reloaded.
constexpr int64_t kCaCacheMillis = 86'399'999;
// Bodies grow as bytes arrive, so a declared length costs nothing until the
// bytes are really there.
constexpr size_t kBodyPiece = 65536;

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll(); -1 without a deadline.
int remaining(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  // poll() takes a negative timeout as no limit, so a deadline already passed must give 0;
  // returning, say, -5 would wait for ever instead of timing out.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Closes the descriptor when the scope ends. An owner that hands it on sets fd to -1 first; a copy
// of this struct would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// shared_ptr runs its deleter even on a null pointer, which is what newClientContext() holds when
// creation fails; both free functions accept null.
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The verifying client context, shared by all calls while it is fresh; a
// reload replaces it, and calls still using the old one keep it alive.
utils::sync::Mutex g_ca_mutex;
std::shared_ptr<SSL_CTX> g_ca_ctx GUARDED_BY(g_ca_mutex);
int64_t g_ca_loaded_ms GUARDED_BY(g_ca_mutex) = 0;

Result<std::shared_ptr<SSL_CTX>> newClientContext(bool verify) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SslDeleter{});
  if (!ctx) return fail(Error::OutOfMemory);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (verify) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      // OpenSSL keeps errors in a queue per thread, and SSL_get_error() looks at it; entries left
      // here could make a later TLS call on this thread appear to fail.
      ERR_clear_error();
      return fail(Error::IoError);
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

// The lock stays held during a load, so callers that arrive together wait for one load instead of
// each doing their own. A failed load changes neither the context nor its time, so the next call
// tries again.
Result<std::shared_ptr<SSL_CTX>> getSystemRootCa() {
  utils::sync::MutexLock lock(g_ca_mutex);
  int64_t now = utils::time::monotonicMillis();
  if (g_ca_ctx && now - g_ca_loaded_ms <= kCaCacheMillis) return g_ca_ctx;
  auto ctx = newClientContext(true);
  if (!ctx) return ctx;
  g_ca_ctx = *ctx;
  g_ca_loaded_ms = now;
  return g_ca_ctx;
}

// Connects with the deadline; the socket is left non-blocking.
Result<void> connectWithin(int fd, const sockaddr* sa, socklen_t len,
                           std::optional<Clock::time_point> deadline) {
  // The time left is worked out afresh per call, so addresses tried in turn share one budget: with
  // 3000 ms in all and 1000 ms spent on a refused address, the next gets 2000 ms.
  return net::socket::connectWithin(fd, sa, len, remaining(deadline));
}

std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
  return std::string("[") + buf + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Resolves the host and connects to the first address that accepts.
Result<int> openConnection(const ParsedUrl& url, std::optional<Clock::time_point> deadline) {
  sockaddr_in direct{};
  if (::inet_pton(AF_INET, url.host.c_str(), &direct.sin_addr) == 1) {
    direct.sin_family = AF_INET;
    direct.sin_port = htons(url.port);
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return fail(Error::IoError);
    ORV_TRY(connectWithin(s.fd, reinterpret_cast<sockaddr*>(&direct), sizeof(direct), deadline));
    int fd = s.fd;
    s.fd = -1;
    return fd;
  }
  if (!isValidHostName(url.host)) return fail(Error::InvalidHost);

  std::string port = std::to_string(url.port);
  log(LogLevel::debug, kScope, "dns lookup start: " + url.host + ":" + port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &res);
  if (gai == EAI_NONAME || gai == EAI_NODATA || (gai == 0 && res == nullptr)) {
    if (res != nullptr) ::freeaddrinfo(res);
    log(LogLevel::err, kScope, "DNS lookup for " + url.host + ": no addresses returned");
    return fail(Error::HostResolutionFailed);
  }
  if (gai != 0) {
    log(LogLevel::err, kScope,
        "DNS lookup failed for " + url.host + ": error.HostResolutionFailed");
    return fail(Error::HostResolutionFailed);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  // Returned as it stands when the list holds no IPv4 or IPv6 address; otherwise the error of the
  // last failed attempt replaces it.
  Error last = Error::ConnectionFailed;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    log(LogLevel::debug, kScope, "dns resolved: " + url.host + " -> " + addrText(ai->ai_addr));
    Fd s{::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return fail(Error::IoError);
    auto c = connectWithin(s.fd, ai->ai_addr, ai->ai_addrlen, deadline);
    if (c) {
      int fd = s.fd;
      s.fd = -1;
      return fd;
    }
    last = c.error();
    // The addresses share the deadline, so after a timeout the next one would have no time left.
    if (last == Error::Timeout) break;
  }
  return fail(last);
}

Result<void> handshake(SSL* ssl, int fd, std::optional<Clock::time_point> deadline) {
  while (true) {
    int r = SSL_connect(ssl);
    if (r == 1) return {};
    int e = SSL_get_error(ssl, r);
    // Cleared only after SSL_get_error(), which reads the queue to tell a real failure from a
    // wait; stale entries would spoil the next round.
    ERR_clear_error();
    short events;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return fail(Error::TlsHandshakeFailed);
    }
    // A handshake can need several waits; measuring what is left before each one bounds their sum.
    if (!net::socket::waitFor(fd, events, remaining(deadline))) return fail(Error::Timeout);
  }
}

// Blocking from here on; every read and write waits at most timeout_ms.
void setBlockingWithTimeouts(int fd, uint32_t timeout_ms) {
  net::socket::setBlocking(fd);
  net::socket::setReceiveTimeout(fd, timeout_ms);
  net::socket::setSendTimeout(fd, timeout_ms);
}

// A read failure before the answer is complete: a time-out keeps its name,
// everything else means the answer ended early.
Error readFailure(Error e) { return e == Error::ReadTimeout ? e : Error::ConnectionClosed; }

// One line up to CR LF, at most kLineMax bytes of content. Only an LF right
// after a CR ends it.
Result<std::string> readLine(net::io::BufReader& reader) {
  std::string line;
  while (true) {
    std::string_view avail = reader.buffered();
    if (avail.empty()) {
      auto more = reader.fill();
      if (!more) return fail(readFailure(more.error()));
      if (!*more) return fail(Error::ConnectionClosed);
      continue;
    }
    char c = avail[0];
    reader.consume(1);
    if (c == '\n' && line.size() > 0 && line.back() == '\r') {
      line.pop_back();
      return line;
    }
    // With kLineMax at 62, 62 bytes of content plus a CR make 63 and pass. A 63rd byte that is not
    // a CR fails, and so does a byte after that CR unless it is the LF handled above.
    line.push_back(c);
    // One byte of room for a CR whose LF is still to come.
    if (line.size() > kLineMax + 1 || (line.size() == kLineMax + 1 && line.back() != '\r')) {
      return fail(Error::ConnectionClosed);
    }
  }
}

// Appends exactly n bytes from the reader to `out`.
Result<void> readBody(net::io::BufReader& reader, uint64_t n, std::string& out) {
  // For n = 150,000 the pieces are 65,536, 65,536 and 18,928 bytes. The write position is kept as
  // an offset because resize() may move the string's storage.
  while (n > 0) {
    size_t piece = n < kBodyPiece ? static_cast<size_t>(n) : kBodyPiece;
    size_t at = out.size();
    out.resize(at + piece);
    auto r = reader.readExact(out.data() + at, piece);
    if (!r) return fail(readFailure(r.error()));
    n -= piece;
  }
  return {};
}


// Each round reads a size line, that many bytes and the line end after them, until a size of 0. A
// line such as 1a;x=1 is cut at the semicolon, and hex 1a asks for 26 bytes.
Result<void> readChunkedBody(net::io::BufReader& reader, std::string& out) {
  while (true) {
    auto line = readLine(reader);
    if (!line) return std::unexpected(line.error());
    std::string_view l = *line;
    l = l.substr(0, l.find(';'));
    auto size = utils::coding::parseHex<uint64_t>(http::trim(l, " \t\r"));
    if (!size) return fail(Error::InvalidResponse);
    if (*size == 0) {
      // Trailer lines up to the empty one; an answer cut short here is
      // still complete.
      while (true) {
        auto t = readLine(reader);
        if (!t || t->empty()) return {};
      }
    }
    ORV_TRY(readBody(reader, *size, out));
    // The data is followed by its own CR LF; left unread, it would come back from the next
    // readLine() as an empty line in place of a size.
    char crlf[2];
    auto r = reader.readExact(crlf, 2);
    if (!r) return fail(readFailure(r.error()));
  }
}

Result<ClientResponse> readResponse(net::io::BufReader& reader) {
  char head[kHeadSize];
  size_t len = 0;
  Error read_error = Error::ConnectionClosed;
  if (http::readHead(reader, head, kHeadSize, len, &read_error) == http::HeadResult::closed) {
    return fail(readFailure(read_error));
  }
  std::string_view h(head, len);
  size_t eol = h.find("\r\n");
  if (eol == std::string_view::npos) return fail(Error::InvalidResponse);
  std::string_view status_line = h.substr(0, eol);
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return fail(Error::InvalidResponse);
  std::string_view code = status_line.substr(sp + 1);
  // From HTTP/1.1 404 Not Found the first space leaves 404 Not Found and the second cuts it to
  // 404. Without a reason phrase find() gives npos and substr() keeps the whole rest.
  code = code.substr(0, code.find(' '));
  auto status = http::parseDecimalU64(code);
  // A larger number would lose its high bits in the cast to uint16_t: 65736 would turn into 200.
  if (!status || *status > 65535) return fail(Error::InvalidResponse);

  ClientResponse resp;
  resp.status = static_cast<uint16_t>(*status);
  size_t pos = eol + 2;
  while (pos < h.size()) {
    size_t end = h.find("\r\n", pos);
    if (end == std::string_view::npos) end = h.size();
    std::string_view line = h.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    resp.headers.push_back({std::string(line.substr(0, colon)),
                            std::string(http::trim(line.substr(colon + 1), " "))});
  }

  bool chunked = false;
  std::optional<uint64_t> length;
  for (const auto& hd : resp.headers) {
    if (http::equalsIgnoreCase(hd.name, "Transfer-Encoding") &&
        http::findIgnoreCase(hd.value, "chunked") != std::string_view::npos) {
      chunked = true;
    }
    if (http::equalsIgnoreCase(hd.name, "Content-Length")) {
      length = http::parseContentLength(hd.value);
    }
  }
  // Chunked wins when both headers are present, as HTTP/1.1 lays down: a length would not account
  // for the size lines between the data.
  if (chunked) {
    ORV_TRY(readChunkedBody(reader, resp.body));
  } else if (length && *length > 0) {
    ORV_TRY(readBody(reader, *length, resp.body));
  }
  return resp;
}

Result<ClientResponse> doRequest(net::io::Stream& stream, const ParsedUrl& url,
                                 const RequestOptions& opts) {
  std::string head;
  head.append(opts.method).append(" ").append(url.path).append(" HTTP/1.1\r\n");
  // A Host among the caller's headers replaces the URL's: a request with two
  // is malformed.
  const bool own_host = std::any_of(opts.headers.begin(), opts.headers.end(), [](const auto& h) {
    return http::equalsIgnoreCase(h.first, "Host");
  });
  if (!own_host) head.append("Host: ").append(url.host).append("\r\n");
  if (opts.body) head.append("Content-Length: ").append(std::to_string(opts.body->size())).append("\r\n");
  head.append("Connection: close\r\n");
  if (opts.request_id && !opts.request_id->empty()) {
    head.append("X-Request-Id: ").append(*opts.request_id).append("\r\n");
  }
  for (const auto& [name, value] : opts.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("\r\n");
  if (head.size() > kHeadSize) return fail(Error::NoSpaceLeft);

  bool tls = url.is_https;
  net::io::Writer writer(stream, tls ? net::tls::kWriteBufferSize : 4096);
  ORV_TRY(writer.write(head));
  if (opts.body && !opts.body->empty()) ORV_TRY(writer.write(*opts.body));
  // The writer may still hold buffered bytes; the server would then wait for the rest of the
  // request while this side waits for the answer.
  ORV_TRY(writer.flush());

  net::io::BufReader reader(stream, tls ? net::tls::kReadBufferSize : 4096);
  return readResponse(reader);
}

}  // namespace

bool isValidHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 255) return false;
  size_t start = 0;
  // The <= lets start equal the size once, after a dot at the end. From "a.." one dot is removed
  // above; "a." gives the label "a", then start 2 equals size 2 and the empty label is refused.
  // After a normal last label start is size + 1 and the loop ends.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

Result<ParsedUrl> parseUrl(std::string_view url) {
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.is_https = true;
    out.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    out.port = 80;
    rest = url.substr(7);
  } else {
    return fail(Error::InvalidUrl);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  size_t colon = authority.find(':');
  out.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view p = authority.substr(colon + 1);
    // Five digits at most keep v at 99999 or below, so it cannot overflow before the range test.
    if (p.empty() || p.size() > 5) return fail(Error::InvalidUrl);
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return fail(Error::InvalidUrl);
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return fail(Error::InvalidUrl);
    out.port = static_cast<uint16_t>(v);
  }
  return out;
}

Result<ClientResponse> Client::request(const RequestOptions& opts) {
  auto url = parseUrl(opts.url);
  if (!url) return std::unexpected(url.error());
  std::optional<Clock::time_point> connect_deadline;
  if (opts.timeout_ms != 0) connect_deadline = Clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  auto fd_or = openConnection(*url, connect_deadline);
  if (!fd_or) return std::unexpected(fd_or.error());
  // Declared before the TLS objects and so destroyed after them: the descriptor stays open until
  // the SSL that uses it is freed.
  Fd fd{*fd_or};
  net::socket::setNoDelay(fd.fd);

  if (!url->is_https) {
    setBlockingWithTimeouts(fd.fd, opts.timeout_ms);
    net::io::SocketStream stream(fd.fd);
    return doRequest(stream, *url, opts);
  }

  auto ctx = opts.insecure ? newClientContext(false) : getSystemRootCa();
  if (!ctx) return std::unexpected(ctx.error());
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx->get()));
  BIO* bio = ssl ? net::io::newSocketBio(fd.fd) : nullptr;
  if (!ssl || bio == nullptr) return fail(Error::OutOfMemory);
  // The SSL takes over the BIO, one reference for both directions, and frees it with itself.
  SSL_set_bio(ssl.get(), bio, bio);
  in6_addr ip6;
  in_addr ip4;
  bool is_ip = ::inet_pton(AF_INET, url->host.c_str(), &ip4) == 1 ||
               ::inet_pton(AF_INET6, url->host.c_str(), &ip6) == 1;
  if (!is_ip) SSL_set_tlsext_host_name(ssl.get(), url->host.c_str());
  if (!opts.insecure) {
    // The certificate must name the host we asked for.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str());
    } else {
      // Refuses a certificate wildcard that is only part of a label, such as w*.example.com;
      // *.example.com can still match.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, url->host.c_str(), 0);
    }
  }
  std::optional<Clock::time_point> hs_deadline;
  // The handshake starts a deadline of its own: with timeout_ms at 5000, time spent connecting
  // does not shorten its 5000 ms.
  if (opts.timeout_ms != 0) hs_deadline = Clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  ORV_TRY(handshake(ssl.get(), fd.fd, hs_deadline));
  setBlockingWithTimeouts(fd.fd, opts.timeout_ms);
  net::io::TlsStream stream(ssl.get());
  auto result = doRequest(stream, *url, opts);
  // Sends the closing alert without waiting for the server's. Its outcome is ignored because the
  // answer or error is already in result, and errors it queues are cleared for the next TLS call
  // on this thread.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return result;
}

}  // namespace bramb::client
