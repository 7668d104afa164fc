#include "lib/net/tls.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include "lib/net/io.h"

namespace net::tls {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<ContextPtr> newServerContext(const std::string& cert_file, const std::string& key_file) {
  if (!fileExists(cert_file) || !fileExists(key_file)) return fail(Error::FileNotFound);
  ContextPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    ERR_clear_error();
    return fail(Error::OutOfMemory);
  }
  SSL_CTX* c = ctx.get();
  const bool ok = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(c, kServerCipherSuites) == 1 &&
                  SSL_CTX_use_certificate_chain_file(c, cert_file.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(c, key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_check_private_key(c) == 1;
  ERR_clear_error();
  if (!ok) return fail(Error::InvalidFormat);
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // Idle connections give their TLS record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

Result<SslPtr> acceptTls(SSL_CTX* ctx, int fd) {
  SslPtr ssl(SSL_new(ctx));
  BIO* bio = ssl ? io::newSocketBio(fd) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    return fail(Error::OutOfMemory);
  }
  SSL_set_bio(ssl.get(), bio, bio);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return fail(Error::TlsHandshakeFailed);
  }
  return ssl;
}

void closeTls(SSL* ssl) {
  if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0) SSL_shutdown(ssl);
  ERR_clear_error();
}

}  // namespace net::tls
