#include "net/brhttp_ssl.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/brlog.h"
#include "base/brthread.h"
#include "data/hbproperties.h"
#include "net/brhttp.h"
#include "net/brsocket_posix.h"

namespace {

const char kTag[] = "BRSSL";
// Consecutive sends that would block although the socket was reported
// writable, before the write is given up.
constexpr int kSendRetries = 21;
// writev gathers small pieces into one buffer so that they leave in one
// record instead of one record each; one record holds at most 16 KiB.
constexpr size_t kGatherSize = 16384;
// Longest path taken from the "cafile" preference.
constexpr int32_t kPathMax = 4096;
// TCP_NODELAY at the TCP level, in the socket layer's numbering.
constexpr int kLevelTcp = 6;
constexpr int kTcpNoDelay = 0x01;

std::mutex g_lock;
SSL_CTX *g_ctx;  // guarded by g_lock; null while unregistered
std::atomic<int32_t> g_waitMs{BRHTTPSSL_WAIT_MS};

// The socket adapter's data: the socket it reads and writes, and what the
// library asks of it between calls.
struct BioState {
  brsocket_t sock = -1;
  bool closeFlag = false;
  bool eof = false;     // the peer closed its side (the library asks)
  int sendRetries = 0;  // consecutive sends that would block
};

// One connection's transport: the hook handed to brhttp, the context it was
// made from (one reference), and the TLS object while connected.
struct SSLConn {
  BRHTTPLowConnOps ops;
  SSL_CTX *ctx;
  SSL *ssl;
  // The library reported a fatal error: it must not send close_notify.
  bool fatal;
};

SSLConn *connOf(BRHTTPLowConnOps *ops) { return static_cast<SSLConn *>(ops->state); }

}  // namespace

// The socket I/O adapter. It never blocks: a send or receive that would
// block sets the retry flag, and the caller of the library call waits on
// the socket (runTls) with the time-out left.
static int BRHTTPSSL__bioWrite(BIO *bio, const char *data, int size) {
  auto *state = static_cast<BioState *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  brerror_t n = brsocket_send(state->sock, data, size, 0);
  if (n >= 0) {
    state->sendRetries = 0;
    return n;
  }
  if ((n == BRERROR_TIMED_OUT || n == BRERROR_TRY_AGAIN) && state->sendRetries < kSendRetries) {
    ++state->sendRetries;
    if (state->sendRetries > 1) {
      brlog(kTag, BRLOG_DEBUG, "LOWWRITE: send(%d) x %d timeout: %d (%d)\n", size,
            state->sendRetries, n, errno);
    }
    BIO_set_retry_write(bio);
    return -1;
  }
  brlog(kTag, BRLOG_ERROR, "LOWWRITE: send(%d) x %d failed: %d (%d)\n", size, state->sendRetries, n,
        errno);
  return -1;
}

static int BRHTTPSSL__bioRead(BIO *bio, char *buffer, int size) {
  auto *state = static_cast<BioState *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  brerror_t n = brsocket_recv(state->sock, buffer, size, 0);
  if (n > 0) return n;
  if (n == 0) {
    state->eof = true;
    return 0;
  }
  if (n == BRERROR_TIMED_OUT || n == BRERROR_TRY_AGAIN) {
    BIO_set_retry_read(bio);
    return -1;
  }
  brlog(kTag, BRLOG_ERROR, "LOWREAD_NF: recv(%d) failed: %d (%d)\n", size, n, errno);
  return -1;
}

static int BRHTTPSSL__bioPuts(BIO *bio, const char *text) {
  size_t length = strlen(text);
  return BRHTTPSSL__bioWrite(bio, text, length > INT_MAX ? INT_MAX : static_cast<int>(length));
}

static long BRHTTPSSL__bioCtrl(BIO *bio, int cmd, long num, void *ptr) {
  auto *state = static_cast<BioState *>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_GET_CLOSE: return state->closeFlag;
    case BIO_CTRL_SET_CLOSE: state->closeFlag = num != 0; return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP: return 1;
    case BIO_C_SET_FD:
      if (!ptr) return 0;
      state->sock = *static_cast<int *>(ptr);
      state->closeFlag = num != 0;
      state->eof = false;
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int *>(ptr) = state->sock;
      return state->sock;
    case BIO_CTRL_EOF:
      // Tells the library that a read of 0 was the peer's close, so that a
      // close without close_notify is reported as such.
      return state->eof;
    default: return 0;
  }
}

static int BRHTTPSSL__bioNew(BIO *bio) {
  auto *state = new (std::nothrow) BioState();
  if (!state) return 0;
  BIO_set_data(bio, state);
  BIO_set_init(bio, 0);
  return 1;
}

// The transport closes the socket itself; the adapter never does.
static int BRHTTPSSL__bioFree(BIO *bio) {
  delete static_cast<BioState *>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// Made once and kept for the process: adapters of connections that outlive
// an unregister still point at it.
static BIO_METHOD *BRHTTPSSL__methods() {
  static BIO_METHOD *methods = [] {
    int index = BIO_get_new_index();
    BIO_METHOD *m = index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "brsocket");
    if (!m) return m;
    BIO_meth_set_write(m, BRHTTPSSL__bioWrite);
    BIO_meth_set_read(m, BRHTTPSSL__bioRead);
    BIO_meth_set_puts(m, BRHTTPSSL__bioPuts);
    BIO_meth_set_ctrl(m, BRHTTPSSL__bioCtrl);
    BIO_meth_set_create(m, BRHTTPSSL__bioNew);
    BIO_meth_set_destroy(m, BRHTTPSSL__bioFree);
    return m;
  }();
  return methods;
}

// Logs each certificate of the peer's chain that failed verification and
// lets the failure stand, so that the handshake ends.
static int BRHTTPSSL__verify(int preverifyOk, X509_STORE_CTX *store) {
  brlog(kTag, BRLOG_DEBUG, "Verifying SSL certificate of peer...\n");
  if (preverifyOk) return 1;
  X509 *cert = X509_STORE_CTX_get_current_cert(store);
  int error = X509_STORE_CTX_get_error(store);
  // X509_NAME_oneline escapes control characters, so a hostile name cannot
  // forge log lines.
  char subject[256] = "(none)";
  char issuer[256] = "(none)";
  if (cert) {
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  }
  brlog(kTag, BRLOG_ERROR, "Error with certificate at depth: %i\n",
        X509_STORE_CTX_get_error_depth(store));
  brlog(kTag, BRLOG_ERROR, "    subject: %s\n", subject);
  brlog(kTag, BRLOG_ERROR, "    issuer:  %s\n", issuer);
  brlog(kTag, BRLOG_ERROR, "    error:   %i:%s\n", error, X509_verify_cert_error_string(error));
  return 0;
}

namespace {

// Logs the class of a failed library call and drains the library's error
// queue into the log.
void logFailure(int error) {
  switch (error) {
    case SSL_ERROR_NONE: brlog(kTag, BRLOG_ERROR, "No Error!\n"); break;
    case SSL_ERROR_WANT_READ: brlog(kTag, BRLOG_ERROR, "Want Read\n"); break;
    case SSL_ERROR_WANT_WRITE: brlog(kTag, BRLOG_ERROR, "Want Write\n"); break;
    case SSL_ERROR_WANT_X509_LOOKUP: brlog(kTag, BRLOG_ERROR, "Want X509 Lookup\n"); break;
    case SSL_ERROR_ZERO_RETURN: brlog(kTag, BRLOG_ERROR, "Zero Return\n"); break;
    case SSL_ERROR_WANT_CONNECT: brlog(kTag, BRLOG_ERROR, "Want Connect\n"); break;
    case SSL_ERROR_WANT_ACCEPT: brlog(kTag, BRLOG_ERROR, "Want Accept\n"); break;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
      brlog(kTag, BRLOG_ERROR, error == SSL_ERROR_SSL ? "SSL\n" : "Syscall\n");
      break;
    default: brlog(kTag, BRLOG_ERROR, "Something else?\n"); break;
  }
  const char *file = nullptr;
  int line = 0;
  unsigned long code;
  while ((code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    brlog(kTag, BRLOG_ERROR, "file: %s line: %d string: %s!\n", file ? file : "?", line, text);
  }
}

// Waits until the socket is ready for `events` or the deadline passes:
// > 0 ready (or in error, which the next call reports), 0 at the deadline,
// or the poll's error. Interrupted waits are repeated.
brerror_t waitSocket(brsocket_t sock, int16_t events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - brthread__getticks();
    if (left <= 0) return 0;
    brpollfd_t entry{sock, static_cast<int16_t>(events | BRPOLL_ERR | BRPOLL_HUP), 0};
    brerror_t rc = brsocket_poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (rc != BRERROR_INTERRUPTED) return rc;
  }
}

// Runs one library call until it completes or fails, waiting on the socket
// whenever the library asks to read or write; the call as a whole gets the
// adapter's wait. Returns the call's result; on failure *error is the
// library's error class and *timedOut tells whether the wait ran out.
template <typename Op>
int runTls(SSLConn *c, Op op, uint32_t *polls, int *error, bool *timedOut) {
  brsocket_t sock = c->ops.conn->sock;
  int64_t deadline = brthread__getticks() + g_waitMs.load(std::memory_order_relaxed);
  *timedOut = false;
  for (;;) {
    ERR_clear_error();
    int r = op();
    if (r > 0) {
      *error = SSL_ERROR_NONE;
      return r;
    }
    *error = SSL_get_error(c->ssl, r);
    if (*error != SSL_ERROR_WANT_READ && *error != SSL_ERROR_WANT_WRITE) return r;
    bool reading = *error == SSL_ERROR_WANT_READ;
    brerror_t rc = waitSocket(sock, reading ? BRPOLL_IN : BRPOLL_OUT, deadline);
    if (polls) ++*polls;
    if (rc > 0) continue;
    if (rc == 0) {
      *timedOut = true;
      if (reading) {
        brlog(kTag, BRLOG_WARNING, "LOWREAD_NF: Timeout waiting for data on connection...\n");
      } else {
        brlog(kTag, BRLOG_WARNING, "LOWWRITE: Timeout waiting to write on connection: %d\n", sock);
      }
    } else if (reading) {
      brlog(kTag, BRLOG_ERROR, "LOWREAD_NF: brsocket_poll failed: %d!\n", rc);
    } else {
      brlog(kTag, BRLOG_ERROR, "LOWWRITE: brsocket_poll failed: %d!\n", rc);
    }
    return -1;
  }
}

// Frees the TLS object and closes the socket. close_notify is sent only
// on a healthy, established session, and only as far as the socket takes
// it at once: closing never waits on the peer.
void dropConnection(SSLConn *c, bool notify) {
  BRHTTPConnection *conn = c->ops.conn;
  if (c->ssl) {
    if (notify && !c->fatal && conn->sock >= 0 && SSL_is_init_finished(c->ssl)) {
      ERR_clear_error();
      SSL_shutdown(c->ssl);
    }
    SSL_free(c->ssl);
    c->ssl = nullptr;
  }
  if (conn->sock >= 0) {
    brsocket_close(conn->sock);
    conn->sock = -1;
  }
  ERR_clear_error();
}

// The host name of the connection's host text ("name" or "name:port").
bool peerName(const char *host, char *out, size_t size) {
  size_t length = strlen(host);
  const char *colon = strrchr(host, ':');
  if (colon && colon[1] != '\0' && strspn(colon + 1, "0123456789") == strlen(colon + 1)) {
    length = static_cast<size_t>(colon - host);
  }
  if (length == 0 || length >= size) return false;
  memcpy(out, host, length);
  out[length] = '\0';
  return true;
}

bool isAddressLiteral(const char *name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

// Names the peer the certificate must match: an address literal is
// checked against the certificate's IP addresses and sent without SNI
// (which carries names only); a name is checked as a DNS name and sent as
// SNI.
bool setPeerName(SSL *ssl, const char *name) {
  if (isAddressLiteral(name)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
  }
  X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
}

void logEstablished(SSL *ssl) {
  brlog(kTag, BRLOG_DEBUG, "SSL Connection complete using cipher: %s\n", SSL_get_cipher_name(ssl));
  X509 *cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return;
  char subject[256];
  char issuer[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  brlog(kTag, BRLOG_DEBUG, "SSL Server certificate:\n");
  brlog(kTag, BRLOG_DEBUG, "    subject: %s\n", subject);
  brlog(kTag, BRLOG_DEBUG, "    issuer:  %s\n", issuer);
}

// Connects the socket within the connection's connect time-out (the
// adapter's wait when it has none).
brerror_t connectSocket(BRHTTPConnection *conn, const char *host) {
  if (conn->addr.family == 0) {
    brerror_t err = brsocket_parseip(host, &conn->addr, nullptr);
    if (err < 0) {
      brlog(kTag, BRLOG_ERROR, "Failed to parse or resolve host '%s'\n", host);
      conn->addr.family = 0;
      return err;
    }
    if (conn->addr.family != BRSOCKET_FAMILY_IPV4) {
      conn->addr.family = 0;
      return BRERROR_INVALID_ARGUMENT;
    }
    conn->addr.ipv4.port = htons(conn->port);
  }
  brerror_t sock = brsocket(BRSOCKET_FAMILY_IPV4, BRSOCKET_TYPE_STREAM, 0);
  if (sock < 0) return sock;
  int32_t on = 1;
  brsocket_setsockopt(sock, BRSOCKET_SOL_SOCKET, BRSOCKET_SO_NONBLOCKING, &on, sizeof on);
  brsocket_setsockopt(sock, kLevelTcp, kTcpNoDelay, &on, sizeof on);
  brerror_t err = brsocket_connect(sock, &conn->addr);
  if (err == 0) {
    int timeout = conn->connectMs >= 0 ? conn->connectMs : g_waitMs.load();
    err = brsocket_connect_complete(sock, timeout);
  }
  if (err < 0) {
    brsocket_close(sock);
    return err;
  }
  conn->sock = sock;
  conn->nonBlocking = true;
  return 0;
}

}  // namespace

static void BRHTTPSSL__destroy(BRHTTPLowConnOps *ops) {
  SSLConn *c = connOf(ops);
  dropConnection(c, false);
  SSL_CTX_free(c->ctx);
  delete c;
}

static brerror_t BRHTTPSSL__close(BRHTTPLowConnOps *ops, const char *reason) {
  SSLConn *c = connOf(ops);
  if (ops->conn->sock >= 0) {
    brlog(kTag, BRLOG_DEBUG, "[%s] closing: %s\n", ops->conn->host, reason ? reason : "");
  }
  dropConnection(c, true);
  return 0;
}

static brerror_t BRHTTPSSL__connect(BRHTTPLowConnOps *ops, const char *host) {
  SSLConn *c = connOf(ops);
  BRHTTPConnection *conn = ops->conn;
  dropConnection(c, true);
  char name[BRHTTP_HOST_MAX + 1];
  if (!peerName(host, name, sizeof name)) {
    brlog(kTag, BRLOG_ERROR, "No host name to verify in '%s'\n", host);
    return BRERROR_INVALID_ARGUMENT;
  }
  brerror_t err = connectSocket(conn, host);
  if (err < 0) return err;

  c->fatal = false;
  c->ssl = SSL_new(c->ctx);
  BIO *bio = c->ssl ? BIO_new(BRHTTPSSL__methods()) : nullptr;
  if (!bio) {
    brlog(kTag, BRLOG_ERROR, "Failed creating SSL object for connection '%s'\n", host);
    dropConnection(c, false);
    return BRERROR_FAULT;
  }
  BIO_set_fd(bio, conn->sock, BIO_NOCLOSE);
  SSL_set_bio(c->ssl, bio, bio);
  if (!setPeerName(c->ssl, name)) {
    brlog(kTag, BRLOG_ERROR, "Failed setting the peer name '%s'\n", name);
    dropConnection(c, false);
    return BRERROR_FAULT;
  }

  int error = SSL_ERROR_NONE;
  bool timedOut = false;
  int r = runTls(
      c, [c] { return SSL_connect(c->ssl); }, nullptr, &error, &timedOut);
  // Verification already ends the handshake; the checks after it make sure
  // that no path (an anonymous suite, a changed callback) lets an
  // unverified peer through.
  if (r == 1 && SSL_get_verify_result(c->ssl) == X509_V_OK && SSL_get0_peer_certificate(c->ssl)) {
    logEstablished(c->ssl);
    return 0;
  }
  logFailure(error);
  brlog(kTag, BRLOG_ERROR, "connect was controlledly shut down on socket[%lld]\n",
        static_cast<long long>(conn->sock));
  c->fatal = true;
  dropConnection(c, false);
  return timedOut ? BRERROR_TIMED_OUT : BRERROR_NO_CONNECTION;
}

static brerror_t BRHTTPSSL__recv(BRHTTPLowConnOps *ops, void *buffer, int32_t size) {
  SSLConn *c = connOf(ops);
  BRHTTPConnection *conn = ops->conn;
  if (!c->ssl || conn->sock < 0) return BRERROR_NO_CONNECTION;
  if (!buffer || size <= 0) return BRERROR_INVALID_ARGUMENT;
  int error = SSL_ERROR_NONE;
  bool timedOut = false;
  int r = runTls(
      c, [&] { return SSL_read(c->ssl, buffer, size); }, &conn->recvPolls, &error, &timedOut);
  conn->lastRecvTimedOut = timedOut;
  if (r > 0) return r;
  // A read that timed out can be repeated: the library keeps its state.
  if (timedOut) return BRERROR_TIMED_OUT;
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  c->fatal = true;
  if (error == SSL_ERROR_SSL &&
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // Without close_notify the end may have been forged by cutting the
    // connection; a body that runs to the end must not be taken as whole.
    brlog(kTag, BRLOG_WARNING, "[%s] peer closed without close_notify\n", conn->host);
    ERR_clear_error();
    return BRERROR_EOF;
  }
  logFailure(error);
  return BRERROR_IO;
}

static brerror_t BRHTTPSSL__send(BRHTTPLowConnOps *ops, const void *data, int32_t size) {
  SSLConn *c = connOf(ops);
  BRHTTPConnection *conn = ops->conn;
  if (!c->ssl || conn->sock < 0) return BRERROR_NO_CONNECTION;
  if (size <= 0) return 0;
  // Each call writes one record or a few (partial writes), each within
  // the adapter's wait, so that a slow but moving peer is not cut off.
  const char *bytes = static_cast<const char *>(data);
  int32_t done = 0;
  while (done < size) {
    int error = SSL_ERROR_NONE;
    bool timedOut = false;
    int r = runTls(
        c, [&] { return SSL_write(c->ssl, bytes + done, size - done); }, &conn->sendPolls, &error,
        &timedOut);
    if (r > 0) {
      done += r;
      continue;
    }
    c->fatal = true;
    if (!timedOut) logFailure(error);
    // The library insists that a write it began be repeated with the same
    // bytes; the HTTP layer cannot promise that, so the connection ends.
    dropConnection(c, false);
    return timedOut ? BRERROR_TIMED_OUT : BRERROR_IO;
  }
  return size;
}

static brerror_t BRHTTPSSL__writev(BRHTTPLowConnOps *ops, const struct iovec *vector, int count) {
  int64_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<int64_t>(vector[i].iov_len);
  if (count < 0 || total > INT32_MAX) return BRERROR_INVALID_ARGUMENT;
  char gather[kGatherSize];
  size_t fill = 0;
  auto flush = [&]() -> brerror_t {
    brerror_t n = fill > 0 ? BRHTTPSSL__send(ops, gather, static_cast<int32_t>(fill)) : 0;
    fill = 0;
    return n < 0 ? n : 0;
  };
  for (int i = 0; i < count; ++i) {
    const char *piece = static_cast<const char *>(vector[i].iov_base);
    size_t length = vector[i].iov_len;
    if (fill + length <= sizeof gather) {
      memcpy(gather + fill, piece, length);
      fill += length;
      continue;
    }
    brerror_t err = flush();
    if (err < 0) return err;
    if (length < sizeof gather) {
      memcpy(gather, piece, length);
      fill = length;
      continue;
    }
    err = BRHTTPSSL__send(ops, piece, static_cast<int32_t>(length));
    if (err < 0) return err;
  }
  brerror_t err = flush();
  return err < 0 ? err : static_cast<brerror_t>(total);
}

static bool BRHTTPSSLFactory__supports(BRHTTPLowConnFactory *, BRHTTPConnection *conn) {
  return conn->secure || strcmp(conn->scheme, "https") == 0;
}

static brerror_t BRHTTPSSLFactory__create(BRHTTPLowConnFactory *, BRHTTPConnection *conn,
                                          BRHTTPLowConnOps **out) {
  auto *c = new (std::nothrow) SSLConn();
  if (!c) return BRERROR_NO_MEMORY;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_ctx) {
      delete c;
      return BRERROR_NO_CONNECTION;
    }
    SSL_CTX_up_ref(g_ctx);
    c->ctx = g_ctx;
  }
  c->ops = {BRHTTPSSL__destroy,
            BRHTTPSSL__connect,
            BRHTTPSSL__close,
            BRHTTPSSL__recv,
            BRHTTPSSL__send,
            BRHTTPSSL__writev,
            conn,
            c};
  *out = &c->ops;
  return 0;
}

namespace {

BRHTTPLowConnFactory g_factory = {BRHTTPSSLFactory__supports, BRHTTPSSLFactory__create, nullptr};

// An extra trust file named by the user or a test: a file that cannot be
// loaded is an error in the log, and its roots are simply not trusted.
void loadExtraRoots(SSL_CTX *ctx, const char *path, const char *source) {
  if (SSL_CTX_load_verify_file(ctx, path) == 1) {
    brlog(kTag, BRLOG_DEBUG, "Trusting the roots in '%s' (%s)\n", path, source);
    return;
  }
  brlog(kTag, BRLOG_ERROR, "Failed loading CA file '%s' (%s)\n", path, source);
  ERR_clear_error();
}

void loadRoots(SSL_CTX *ctx, const char *caFile, const char *caDirectory) {
  if (caFile && *caFile) {
    if (access(caFile, R_OK) != 0) {
      brlog(kTag, BRLOG_DEBUG, "No CA file '%s'\n", caFile);
    } else if (SSL_CTX_load_verify_file(ctx, caFile) != 1) {
      brlog(kTag, BRLOG_ERROR, "Failed loading CA file '%s'\n", caFile);
    }
  }
  if (caDirectory && *caDirectory && SSL_CTX_load_verify_dir(ctx, caDirectory) != 1) {
    brlog(kTag, BRLOG_ERROR, "Failed loading CA directory '%s'\n", caDirectory);
  }
  char path[kPathMax];
  brerror_t length = HBProperites__getProperty("cafile", path, sizeof path);
  if (length >= static_cast<brerror_t>(sizeof path)) {
    brlog(kTag, BRLOG_ERROR, "The preference cafile is too long\n");
  } else if (length > 0) {
    loadExtraRoots(ctx, path, "cafile");
  }
  const char *env = getenv("KX_CA_FILE");
  if (env && *env) loadExtraRoots(ctx, env, "KX_CA_FILE");
  ERR_clear_error();
}

}  // namespace

brerror_t BRHTTPSSL__register(const char *caFile, const char *caDirectory) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_ctx) return 0;
  // OpenSSL 3 initialises itself, loads its error texts and guards its
  // shared state on its own: no locking callbacks are needed.
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    logFailure(SSL_ERROR_SSL);
    return BRERROR_NO_MEMORY;
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    logFailure(SSL_ERROR_SSL);
    SSL_CTX_free(ctx);
    return BRERROR_FAULT;
  }
  SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~SSL_OP_LEGACY_SERVER_CONNECT) | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, BRHTTPSSL__verify);
  loadRoots(ctx, caFile, caDirectory);
  if (!BRHTTPSSL__methods()) {
    SSL_CTX_free(ctx);
    return BRERROR_NO_MEMORY;
  }
  brerror_t err = BRHTTP__addLowConnFactory(&g_factory);
  if (err < 0) {
    SSL_CTX_free(ctx);
    return err;
  }
  g_ctx = ctx;
  return 0;
}

brerror_t BRHTTPSSL__unregister() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_ctx) return BRERROR_NO_ENTRY;
  BRHTTP__removeLowConnFactory(&g_factory);
  SSL_CTX_free(g_ctx);
  g_ctx = nullptr;
  return 0;
}

bool BRHTTPSSL__isRegistered() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_ctx != nullptr;
}

void BRHTTPSSL__setWaitMs(int32_t ms) {
  g_waitMs.store(ms > 0 ? ms : BRHTTPSSL_WAIT_MS, std::memory_order_relaxed);
}
