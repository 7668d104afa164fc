#include "lib/net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/net/io.h"

namespace net::tls {

using utils::Error;
using utils::fail;
using utils::Result;
using utils::log::Level;

namespace {

void say(const Reporter& report, Level level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void say(const Reporter& report, Level level, const char* fmt, ...) {
  if (!report) return;
  va_list args, again;
  va_start(args, fmt);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // Paths may be long: the line is sized to what it holds.
  std::vsnprintf(line.data(), line.size() + 1, fmt, again);
  va_end(again);
  report(level, line);
}

// Stands in for OpenSSL's terminal prompt, which would leave a server
// started from a terminal waiting unseen: no passphrase is ever given.
// `asked`, when set, learns that the file wanted one.
int refusePassphrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return 0;
}

// Feeds every KeyUpdate a peer sends to the bound its socket BIO keeps.
void onMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE) io::noteKeyUpdate(SSL_get_rbio(ssl));
}

// Checks that `path`, the `what` file ("certificate" or "key"), names a
// regular file; `st` receives its status.
Result<void> checkFile(const char* what, const std::string& path, const Reporter& report,
                       struct stat* st) {
  if (path.empty()) {
    say(report, Level::error, "TLS %s file is not set", what);
    return fail(Error::FileNotFound);
  }
  if (::stat(path.c_str(), st) != 0) {
    const int e = errno;
    say(report, Level::error, "TLS %s file %s: %s", what, path.c_str(), std::strerror(e));
    return fail(utils::errorFromErrno(e, path));
  }
  if (S_ISDIR(st->st_mode)) {
    say(report, Level::error, "TLS %s file %s is a folder", what, path.c_str());
    return fail(Error::IsDir);
  }
  // A pipe or a device could keep start-up waiting for ever.
  if (!S_ISREG(st->st_mode)) {
    say(report, Level::error, "TLS %s file %s is not a regular file", what, path.c_str());
    return fail(Error::InvalidFormat);
  }
  return {};
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Reads the PEM private key in `path`, refusing an encrypted one.
Result<std::unique_ptr<EVP_PKEY, PkeyDeleter>> readKey(const std::string& path,
                                                       const Reporter& report) {
  errno = 0;
  std::unique_ptr<BIO, BioDeleter> in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    const int e = errno;
    ERR_clear_error();
    say(report, Level::error, "TLS key file %s cannot be opened: %s", path.c_str(),
        std::strerror(e));
    return fail(e == 0 ? Error::OutOfMemory : utils::errorFromErrno(e, path));
  }
  bool asked = false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, refusePassphrase, &asked));
  ERR_clear_error();
  if (key) return key;
  if (asked) {
    say(report, Level::error,
        "TLS key file %s is encrypted with a passphrase; the server needs the key without one",
        path.c_str());
  } else {
    say(report, Level::error, "TLS key file %s holds no PEM private key", path.c_str());
  }
  return fail(Error::InvalidFormat);
}

}  // namespace

Result<ContextPtr> newServerContext(const std::string& cert_file, const std::string& key_file,
                                    const Reporter& report) {
  struct stat cert_st, key_st;
  ORV_TRY(checkFile("certificate", cert_file, report, &cert_st));
  ORV_TRY(checkFile("key", key_file, report, &key_st));
  ContextPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    ERR_clear_error();
    return fail(Error::OutOfMemory);
  }
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_default_passwd_cb(c, refusePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(c, nullptr);
  const bool ok = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(c, kServerCipherSuites) == 1;
  ERR_clear_error();
  if (!ok) return fail(Error::OutOfMemory);
  if (SSL_CTX_use_certificate_chain_file(c, cert_file.c_str()) != 1) {
    ERR_clear_error();
    say(report, Level::error, "TLS certificate file %s holds no PEM certificate",
        cert_file.c_str());
    return fail(Error::InvalidFormat);
  }
  auto key = readKey(key_file, report);
  if (!key) return fail(key.error());
  if (SSL_CTX_use_PrivateKey(c, key->get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    say(report, Level::error, "TLS key file %s does not match the certificate in %s",
        key_file.c_str(), cert_file.c_str());
    return fail(Error::InvalidFormat);
  }
  if ((key_st.st_mode & S_IROTH) != 0) {
    say(report, Level::warning, "TLS key file %s is readable by other users (mode %04o)",
        key_file.c_str(), static_cast<unsigned>(key_st.st_mode & 07777));
  }
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_msg_callback(c, onMessage);
  // Idle connections give their TLS record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

Result<SslPtr> acceptTls(SSL_CTX* ctx, int fd, int64_t deadline_ms) {
  SslPtr ssl(SSL_new(ctx));
  BIO* bio = ssl ? io::newSocketBio(fd) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    return fail(Error::OutOfMemory);
  }
  io::setBioDeadline(bio, deadline_ms);
  SSL_set_bio(ssl.get(), bio, bio);
  const int r = SSL_accept(ssl.get());
  if (r != 1) {
    // A blocking socket asks for a retry only when its wait ran out.
    const int e = SSL_get_error(ssl.get(), r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return fail(Error::Timeout);
    return fail(Error::TlsHandshakeFailed);
  }
  return ssl;
}

void closeTls(SSL* ssl) {
  BIO* out = SSL_get_wbio(ssl);
  io::setBioWriteStallLimit(out, 0);
  io::setBioDeadline(out, io::monotonicMillis() + kCloseNotifyWaitMs);
  if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0) SSL_shutdown(ssl);
  ERR_clear_error();
}

}  // namespace net::tls
