// httpd.h - the HTTP/1.1 server under every endpoint: cpp-httplib's request
// parsing and routing over connections this module owns.
//
// The module owns the connection loop so that it can (a) serve plain TCP, TLS
// (OpenSSL) and local stream sockets the same way, (b) accept "Expect" values
// in any letter case (the client sends "100-Continue"), (c) leave `Range`
// headers to the handlers, which implement the service's own range rules, (d)
// apply the fault switches that tests use, and (e) hold hostile clients to
// limits before any handler runs.
//
// Connections are accepted by one front thread per listener, which reads
// request heads for every connection at once (epoll, non-blocking, TLS
// handshakes included): a head must arrive whole within `head_timeout_ms` and
// fit `kMaxHeadBytes` / `kMaxHeaderFields` (else 408 / 431). Only a complete
// head takes a worker from an elastic pool; the worker checks the body's
// framing (plain decimal `Content-Length`, or chunked, not both: else 400),
// reads bodies of everything but file uploads itself, bounded in size
// (`kMaxRpcBody`, else 413) and time, then runs the request through
// cpp-httplib. File uploads stream through the handler's content reader;
// their body may pause up to `kBodyIdleMs` between bytes. After the response
// a kept-alive connection goes back to the front, so idle or slow clients hold
// no worker. Stopping closes every connection without waiting for clients.
//
// Thread-safety: configure before `run`; `stop_all` may be called from any
// thread. The per-connection helpers below act on the connection of the
// calling request handler.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kxcloud {

// Switches that make the service misbehave on purpose, for tests.
struct Faults {
  int latency_ms = 0;         // added before every request is handled
  bool ignore_range = false;  // GET answers 200 with the whole file
  int refuse_uploads = 0;     // PUT answers this status instead of 100
  int64_t drop_after = -1;    // close a connection after this many bytes of a response
  std::string fail_method;    // fail the next `fail_count` calls of this method
  std::atomic<int> fail_count{0};
  int fail_code = 0;                // ... with this service error code
  std::string version = "4.0.0.0";  // the service version reported
};

// Limits on what a client may send.
constexpr size_t kMaxHeadBytes = 64 * 1024;  // request line and header fields
constexpr size_t kMaxHeaderFields = 100;
constexpr size_t kMaxRpcBody = 1024 * 1024;   // every body but file uploads
constexpr int kDefaultHeadTimeoutMs = 10000;  // a whole head, from its first byte
constexpr int kRpcBodyTimeoutMs = 30000;      // a whole non-upload body
constexpr int kBodyIdleMs = 300000;           // an upload body between bytes
constexpr int kKeepAliveMs = 30000;           // an idle kept-alive connection
constexpr int kListenBacklog = 512;

// A decimal number as HTTP writes them (1*DIGIT: no sign, no blanks; leading
// zeros allowed); false for anything else or a value over 2^63-1.
bool parse_decimal(const std::string &text, int64_t *value);

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(const Faults *faults);
  ~HttpServer() override;

  // Serve HTTPS with this certificate chain and key.
  bool use_tls(const std::string &cert, const std::string &key, std::string *error);
  bool tls() const { return ctx_ != nullptr; }
  void set_head_timeout_ms(int ms) { head_timeout_ms_ = ms; }

  // Binds a TCP address; port 0 picks a free port. Returns the port or -1.
  int bind_tcp(const std::string &host, int port);
  // Serves connections accepted on the TCP socket until `stop_all`.
  bool run();
  // Binds the local stream socket `path` (mode 0600), then serves it until `stop_all`.
  bool bind_unix(const std::string &path, std::string *error);
  void run_unix();
  void stop_all();

  // Makes the calling handler's connection close once its response is written.
  static void close_after_response();
  // Whether the calling handler's peer is a process of this service's own
  // user on this machine: the local socket's peer credentials, or the owner
  // of the peer's end of a loopback TCP connection.
  static bool caller_is_own_user();
  // The calling handler's peer address ("127.0.0.1"), or "" outside a handler.
  static std::string caller_address();

  // Used by the connection machinery (httpd.cc).
  struct Conn;
  void serve_conn(Conn *c);

 private:
  class Front;
  bool serve(int listen_fd, bool tls);

  const Faults *faults_;
  SSL_CTX *ctx_ = nullptr;
  int head_timeout_ms_ = kDefaultHeadTimeoutMs;
  std::atomic<bool> stopping_{false};
  std::mutex front_mu_;
  Front *front_ = nullptr;
  int tcp_fd_ = -1;
  int unix_fd_ = -1;
  std::string unix_path_;
};

}  // namespace kxcloud
