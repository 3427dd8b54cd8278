// TLS on OpenSSL for the IMAP server (imap_tls.h).
#include "internal/imap/imap_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace imap {
namespace {

// Runs the server side of TLS over a socket the caller has already accepted. Make loads the
// certificate and key into one OpenSSL context, accept wraps a descriptor in a stream, and the
// stream's handshake must return 0 before read or write is used. Calls that make no progress end
// in settle, which notes whether the socket must become readable or writable before the call is
// repeated.
std::string ssl_error() {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  // Drops later entries too: SSL_get_error looks at this thread's error queue, so a leftover would
  // spoil the verdict on another stream's call.
  ERR_clear_error();
  return buf;
}

class Stream : public TlsStream {
 public:
  Stream(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)) {
    if (ssl_) {
      // The descriptor stays the caller's to close; SSL_free doesn't close a socket set this way.
      SSL_set_fd(ssl_, fd);
      SSL_set_accept_state(ssl_);
    }
  }
  ~Stream() override {
    if (ssl_) SSL_free(ssl_);
  }
  int handshake() override {
    if (!ssl_) return -1;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return 0;
    return settle(rc) == kAgain ? kAgain : -1;
  }
  ssize_t read(void* buf, std::size_t n) override {
    int rc = SSL_read(ssl_, buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl_, rc);
    // The peer's close_notify is the orderly end; a connection cut without it comes out of settle
    // as -1.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    return settle(rc);
  }
  ssize_t write(const void* buf, std::size_t n) override {
    // Offers at most 1 MiB, and with partial writes on the count may be smaller still: the caller
    // goes on from there.
    int rc = SSL_write(ssl_, buf, static_cast<int>(n > 1 << 20 ? 1 << 20 : n));
    if (rc > 0) return rc;
    return settle(rc);
  }
  bool wantsRead() const override { return wantRead_; }
  bool wantsWrite() const override { return wantWrite_; }
  void shutdown() override {
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  ssize_t settle(int rc) {
    int err = SSL_get_error(ssl_, rc);
    wantRead_ = err == SSL_ERROR_WANT_READ;
    wantWrite_ = err == SSL_ERROR_WANT_WRITE;
    if (wantRead_ || wantWrite_) return kAgain;
    ERR_clear_error();
    return -1;
  }
  SSL* ssl_;
  bool wantRead_ = false, wantWrite_ = false;
};

class Context : public TlsContext {
 public:
  explicit Context(SSL_CTX* ctx) : ctx_(ctx) {}
  ~Context() override { SSL_CTX_free(ctx_); }
  std::unique_ptr<TlsStream> accept(int fd) override { return std::make_unique<Stream>(ctx_, fd); }

 private:
  SSL_CTX* ctx_;
};

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Make(const std::string& cert, const std::string& key,
                                             std::string* why) {
  if (cert.empty() || key.empty()) {
    *why = "TLS needs --tls-cert FILE and --tls-key FILE";
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *why = "can't set up TLS: " + ssl_error();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // A retried write may come from a buffer that has moved, as long as its bytes are the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    *why = "can't read the certificate " + cert + ": " + ssl_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // The certificate has to be loaded first, as the second check compares the key with it.
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *why = "can't use the key " + key + ": " + ssl_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return std::make_unique<Context>(ctx);
}

}  // namespace imap
