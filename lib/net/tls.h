#pragma once
// The TLS set-up of every server in the system (the database server's wire
// port and the HTTP servers): one context recipe, so every port offers the
// same protocol version and cipher order, and the server side of a
// connection's handshake and close.
//
// Thread-safety: a context may serve connections on many threads at once
// once built; an SSL object belongs to its connection's thread.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/net/io.h"
#include "lib/utils/error.h"
#include "lib/utils/log.h"

namespace net::tls {

struct ContextDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Buffer sizes of the byte streams under and over a TLS connection. The
// reading side holds one whole record as it comes off the wire: the 5-byte
// record header, at most 2^14 bytes of data and at most 256 bytes that
// protection adds (RFC 8446, section 5.2).
inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxRecordData = size_t{1} << 14;
inline constexpr size_t kMaxRecordExpansion = 256;
inline constexpr size_t kReadBufferSize = kRecordHeaderSize + kMaxRecordData + kMaxRecordExpansion;
static_assert(kReadBufferSize == 16645);
// The writing side takes one whole outgoing record: header, 2^14 bytes of
// data, the inner content-type byte and a 16-byte AEAD tag, with room to
// spare.
inline constexpr size_t kWriteBufferSize = 16469;
static_assert(kWriteBufferSize >= kRecordHeaderSize + kMaxRecordData + 1 + 16);

// TLS 1.3 cipher suites in the server's order of preference.
inline constexpr const char* kServerCipherSuites =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

// Hears of each problem with the certificate or key file, as a line that
// names the file: at error level the one that makes loading fail, at
// warning level one that does not (a key file other users may read).
using Reporter = std::function<void(utils::log::Level level, const std::string& line)>;

// A server context speaking TLS 1.3 only, choosing the cipher suite by its
// own order (kServerCipherSuites), issuing no session tickets and asking no
// client certificate, with the PEM certificate chain `cert_file` and the PEM
// private key `key_file`. A key encrypted with a passphrase is refused, never
// prompted for (a server has nobody to ask). Fails, after telling `report`
// which file and why, with FileNotFound (a path that is empty or names
// nothing), IsDir, PermissionDenied or IoError (a file that cannot be
// opened), InvalidFormat (not a regular file, no PEM certificate or key in
// it, an encrypted key, a key that does not match the certificate), or
// OutOfMemory when OpenSSL cannot allocate. The context bounds KeyUpdate
// messages on connections made by acceptTls (kMaxKeyUpdatesWithoutData).
[[nodiscard]] utils::Result<ContextPtr> newServerContext(const std::string& cert_file,
                                                         const std::string& key_file,
                                                         const Reporter& report = {});

// Runs the server handshake on the connected socket `fd` (not owned; it must
// outlive the returned object). The handshake ends by `deadline_ms` (see
// net::io::setBioDeadline; kNoDeadline: only the socket's receive time-out
// bounds each wait), however the client trickles its messages, and so do
// later reads and writes until TlsStream::setDeadline changes it. Writes never
// raise SIGPIPE. Fails with Timeout when the deadline or the socket's
// time-out ends the handshake, TlsHandshakeFailed for every other failure,
// or OutOfMemory when OpenSSL cannot allocate.
[[nodiscard]] utils::Result<SslPtr> acceptTls(SSL_CTX* ctx, int fd, int64_t deadline_ms = io::kNoDeadline);

// The longest closeTls waits to send close_notify.
inline constexpr int64_t kCloseNotifyWaitMs = 250;

// Sends close_notify unless the peer already ended its side, waiting at
// most kCloseNotifyWaitMs on a socket BIO (newSocketBio): it is a courtesy,
// and a peer that reads nothing must not hold the connection open for a
// whole send time-out more. Clears the thread's OpenSSL error queue: a peer
// that is gone does not matter here.
void closeTls(SSL* ssl);

}  // namespace net::tls
