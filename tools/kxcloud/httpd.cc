#include "httpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "errors.h"

namespace kxcloud {
namespace {

constexpr int kWriteTimeoutMs = 60000;
constexpr int kSliceMs = 200;  // waits are cut into slices so that a stop is seen soon
constexpr size_t kMaxWorkers = 1024;
constexpr size_t kMaxConnections = 16384;
constexpr size_t kMaxChunkedRaw = 4 * kMaxRpcBody;  // chunk framing around kMaxRpcBody
constexpr int kLingerMs = 1000;                     // a closing connection is drained this long
constexpr size_t kMaxDrain = 16 * 1024 * 1024;
constexpr char kRangeCarrier[] = "X-Kxcloud-Range";
constexpr int kNextRequestWaitMs = 10;  // a worker waits this long for a next request

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Grows a thread per waiting job up to a limit; idle workers are reused.
class ElasticPool {
 public:
  void enqueue(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu_);
    jobs_.push_back(std::move(fn));
    // A thread counts as idle from its creation, so that a burst of jobs
    // does not start more threads than there are jobs.
    if (jobs_.size() > idle_ && threads_.size() < kMaxWorkers) {
      ++idle_;
      threads_.emplace_back([this] { work(); });
    }
    cv_.notify_one();
  }
  void shutdown() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_) t.join();
    threads_.clear();
  }
  ~ElasticPool() {
    if (!threads_.empty()) shutdown();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return done_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      fn();
      l.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool done_ = false;
};

void set_nonblocking(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

// Waits for `events` on `fd` up to `timeout_ms`, in slices that end early
// once `stop` is set.
bool wait_fd(int fd, short events, int timeout_ms, const std::atomic<bool> *stop) {
  int64_t end = mono_ms() + timeout_ms;
  for (;;) {
    if (stop && *stop) return false;
    int64_t left = end - mono_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Where a request head ends ("\r\n\r\n", or bare line feeds), or npos.
size_t head_end(const std::string &b, size_t from) {
  for (size_t i = from; i < b.size(); ++i) {
    if (b[i] != '\n') continue;
    if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
    if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

std::string status_response(int status, const char *reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

// One client connection: the socket, its TLS state and the bytes read ahead.
struct HttpServer::Conn {
  int fd = -1;
  SSL *ssl = nullptr;
  bool handshaking = false;
  bool want_write = false;  // TLS wants the socket writable to go on
  std::string in;           // bytes read and not yet consumed
  int64_t deadline = 0;     // monotonic ms: the head (or the idle wait) must end by then
  bool head_started = false;
  // Answered and closing: what the client still sends is read and dropped
  // for a moment, so that the answer reaches it instead of a reset.
  bool closing = false;
  size_t drained = 0;

  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

namespace {

// The worker's view of a connection: reads come from the bytes the front
// read ahead, then from the socket; writes apply the fault switches.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(HttpServer::Conn *c, const std::atomic<bool> *stop) : c_(c), stop_(stop) {}

  bool buffered() const { return off_ < c_->in.size() || (c_->ssl && SSL_pending(c_->ssl) > 0); }
  bool is_readable() const override {
    return buffered() || wait_fd(c_->fd, POLLIN, kBodyIdleMs, stop_);
  }
  bool is_writable() const override { return wait_fd(c_->fd, POLLOUT, kWriteTimeoutMs, stop_); }

  ssize_t read(char *ptr, size_t size) override {
    if (off_ < c_->in.size()) return take(ptr, size);
    compact();
    if (!is_readable()) return -1;
    return raw_read(ptr, size);
  }

  ssize_t write(const char *ptr, size_t size) override {
    size_t want = size;
    bool drop = false;
    if (drop_after >= 0 && sent + static_cast<int64_t>(size) > drop_after) {
      want = static_cast<size_t>(drop_after - sent);
      drop = true;
    }
    if (!write_raw(ptr, want)) return -1;
    sent += static_cast<int64_t>(want);
    if (drop) {
      dropped = true;
      ::shutdown(c_->fd, SHUT_RDWR);
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  bool write_raw(const char *ptr, size_t want) {
    size_t done = 0;
    while (done < want) {
      ssize_t n;
      if (c_->ssl) {
        n = SSL_write(c_->ssl, ptr + done, static_cast<int>(want - done));
      } else {
        n = ::send(c_->fd, ptr + done, want - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!is_writable()) return false;
          continue;
        }
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    if (getpeername(c_->fd, reinterpret_cast<sockaddr *>(&a), &l) == 0) describe(a, ip, port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    if (getsockname(c_->fd, reinterpret_cast<sockaddr *>(&a), &l) == 0) describe(a, ip, port);
  }
  socket_t socket() const override { return c_->fd; }

  // The unconsumed bytes read ahead.
  std::string &in() { return c_->in; }
  size_t off() const { return off_; }
  void compact() {
    c_->in.erase(0, off_);
    off_ = 0;
  }
  // Reads more bytes into the read-ahead buffer, waiting until `deadline`.
  bool fill(int64_t deadline) {
    if (!(c_->ssl && SSL_pending(c_->ssl) > 0)) {
      int64_t left = deadline - mono_ms();
      if (left <= 0 || !wait_fd(c_->fd, POLLIN, static_cast<int>(left), stop_)) return false;
    }
    char buf[16 * 1024];
    ssize_t n = raw_read(buf, sizeof buf);
    if (n <= 0) return false;
    c_->in.append(buf, static_cast<size_t>(n));
    return true;
  }

  int64_t sent = 0;
  int64_t drop_after = -1;
  bool dropped = false;
  bool close_after = false;

 private:
  static void describe(const sockaddr_storage &a, std::string &ip, int &port) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      auto *in = reinterpret_cast<const sockaddr_in *>(&a);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto *in = reinterpret_cast<const sockaddr_in6 *>(&a);
      inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
      port = ntohs(in->sin6_port);
    } else {
      port = 0;
    }
    ip = buf;
  }
  ssize_t take(char *ptr, size_t size) {
    size_t n = std::min(size, c_->in.size() - off_);
    std::memcpy(ptr, c_->in.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t raw_read(char *ptr, size_t size) {
    if (c_->ssl) {
      int n = SSL_read(c_->ssl, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      return n > 0 ? n : (SSL_get_error(c_->ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    ssize_t n;
    do {
      n = ::recv(c_->fd, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  HttpServer::Conn *c_;
  const std::atomic<bool> *stop_;
  size_t off_ = 0;
};

thread_local ConnStream *tl_conn = nullptr;

// A request head as far as framing goes.
struct Head {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> fields;  // name as sent, value trimmed
  size_t length = 0;                                        // bytes, terminator included
};

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool parse_head(const std::string &buf, size_t length, Head *h) {
  h->length = length;
  size_t pos = 0;
  bool first = true;
  while (pos < length) {
    size_t nl = buf.find('\n', pos);
    if (nl == std::string::npos || nl >= length) return false;
    std::string line = buf.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.find('\0') != std::string::npos || line.find('\r') != std::string::npos) return false;
    if (first) {
      size_t s1 = line.find(' '), s2 = line.rfind(' ');
      if (s1 == std::string::npos || s1 == s2) return false;
      h->method = line.substr(0, s1);
      std::string target = line.substr(s1 + 1, s2 - s1 - 1);
      h->path = target.substr(0, target.find('?'));
      first = false;
      continue;
    }
    // Folded lines and fields without a name are refused, as HTTP allows.
    size_t colon = line.find(':');
    if (line[0] == ' ' || line[0] == '\t' || colon == std::string::npos || colon == 0) return false;
    std::string name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) return false;
    h->fields.emplace_back(name, trim(line.substr(colon + 1)));
  }
  return !first;
}

}  // namespace

bool parse_decimal(const std::string &v, int64_t *out) {
  if (v.empty() || v.size() > 64) return false;
  int64_t r = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    if (r > (INT64_MAX - (c - '0')) / 10) return false;
    r = r * 10 + (c - '0');
  }
  *out = r;
  return true;
}

namespace {

// Decodes a chunked body that starts at `pos` of `in`; false while more
// bytes are needed (`*error` stays 0) or on a framing error (`*error` = 400)
// or when it outgrows `kMaxRpcBody` (413). On success `*end` is where the
// body (with its trailer) ends.
bool dechunk(const std::string &in, size_t pos, std::string *body, size_t *end, int *error) {
  body->clear();
  for (;;) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string::npos) {
      if (in.size() - pos > 1024) *error = http::kBadRequest;
      return false;
    }
    std::string line = trim(in.substr(pos, nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim(line.substr(0, line.find(';')));
    if (line.empty() || line.size() > 15 ||
        line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      *error = http::kBadRequest;
      return false;
    }
    size_t n = std::stoul(line, nullptr, 16);
    pos = nl + 1;
    if (n == 0) {
      // Trailer fields up to an empty line.
      for (;;) {
        size_t t = in.find('\n', pos);
        if (t == std::string::npos) {
          if (in.size() - pos > 8192) *error = http::kBadRequest;
          return false;
        }
        bool empty = t == pos || (t == pos + 1 && in[pos] == '\r');
        pos = t + 1;
        if (empty) {
          *end = pos;
          return true;
        }
      }
    }
    if (body->size() + n > kMaxRpcBody) {
      *error = http::kPayloadTooLarge;
      return false;
    }
    if (in.size() < pos + n + 1) return false;
    body->append(in, pos, n);
    pos += n;
    if (in[pos] == '\r') {
      if (in.size() < pos + 2) return false;
      ++pos;
    }
    if (in[pos] != '\n') {
      *error = http::kBadRequest;
      return false;
    }
    ++pos;
  }
}

bool has_token(const std::string &value, const char *token) {
  return strcasecmp(trim(value).c_str(), token) == 0;
}

}  // namespace

// The accepting side of one listener: one thread reading request heads of
// every connection without blocking, handing complete heads to workers.
class HttpServer::Front {
 public:
  Front(HttpServer *srv, int listen_fd, SSL_CTX *ctx)
      : srv_(srv), listen_fd_(listen_fd), ctx_(ctx) {}

  ~Front() {
    for (auto &kv : conns_) delete kv.second;
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }

  bool run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep_ < 0 || wake_ < 0) return false;
    set_nonblocking(listen_fd_, true);
    add(listen_fd_, EPOLLIN);
    add(wake_, EPOLLIN);
    std::vector<epoll_event> events(256);
    int64_t next_sweep = mono_ms() + kSliceMs;
    while (!srv_->stopping_) {
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), kSliceMs);
      for (int i = 0; i < n && !srv_->stopping_; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          accept_all();
        } else if (fd == wake_) {
          uint64_t v;
          while (::read(wake_, &v, sizeof v) > 0) {}
          take_returned();
        } else {
          auto it = conns_.find(fd);
          if (it != conns_.end()) progress(it->second);
        }
      }
      if (mono_ms() >= next_sweep) {
        sweep();
        next_sweep = mono_ms() + kSliceMs;
      }
    }
    // Stopping: nobody waits for clients; workers see `stopping_` within a slice.
    for (auto &kv : conns_) delete kv.second;
    conns_.clear();
    pool_.shutdown();
    take_returned();
    return true;
  }

  // A worker hands back a kept-alive connection.
  void give_back(Conn *c) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) {
        delete c;
        return;
      }
      returned_.push_back(c);
    }
    uint64_t one = 1;
    ssize_t w = ::write(wake_, &one, sizeof one);
    (void)w;
  }

 private:
  void add(int fd, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void watch(Conn *c) {
    epoll_event e{};
    e.events = c->want_write ? EPOLLOUT : EPOLLIN;
    e.data.fd = c->fd;
    if (epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &e) != 0) epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &e);
  }
  void drop(Conn *c) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
    conns_.erase(c->fd);
    delete c;
  }
  // Answers a status on a connection that holds no worker, then closes it.
  void refuse(Conn *c, int status, const char *reason) {
    if (c->ssl) return drop(c);
    std::string r = status_response(status, reason);
    ssize_t w = ::send(c->fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)w;
    linger(c);
  }
  void linger(Conn *c) {
    c->closing = true;
    c->in.clear();
    c->in.shrink_to_fit();
    c->want_write = false;
    c->deadline = mono_ms() + kLingerMs;
    ::shutdown(c->fd, SHUT_WR);
    watch(c);
  }
  void drain(Conn *c) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0 || (c->drained += static_cast<size_t>(n)) > kMaxDrain) return drop(c);
    }
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: stop listening until the next sweep rather
          // than spin on a listener that stays readable.
          epoll_ctl(ep_, EPOLL_CTL_DEL, listen_fd_, nullptr);
          accept_paused_ = true;
        }
        return;
      }
      if (conns_.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto *c = new Conn;
      c->fd = fd;
      c->deadline = mono_ms() + srv_->head_timeout_ms_;
      c->head_started = true;  // a new connection owes its first head in time
      if (ctx_) {
        c->ssl = SSL_new(ctx_);
        if (!c->ssl) {
          delete c;
          continue;
        }
        SSL_set_fd(c->ssl, fd);
        SSL_set_accept_state(c->ssl);
        c->handshaking = true;
      }
      conns_[fd] = c;
      add(fd, EPOLLIN);
      progress(c);
    }
  }

  void take_returned() {
    std::deque<Conn *> back;
    {
      std::lock_guard<std::mutex> l(mu_);
      back.swap(returned_);
      if (srv_->stopping_) closed_ = true;
    }
    for (Conn *c : back) {
      if (srv_->stopping_) {
        delete c;
        continue;
      }
      set_nonblocking(c->fd, true);
      conns_[c->fd] = c;
      if (c->closing) {
        if (c->ssl) {
          drop(c);
        } else {
          c->closing = false;
          linger(c);
        }
        continue;
      }
      c->head_started = !c->in.empty();
      c->deadline = mono_ms() + (c->head_started ? srv_->head_timeout_ms_ : kKeepAliveMs);
      watch(c);
      // TLS may hold decrypted bytes that no socket event will announce.
      progress(c);
    }
  }

  // Reads what is there; hands the connection on once its head is complete.
  void progress(Conn *c) {
    if (c->closing) return drain(c);
    if (c->handshaking) {
      int r = SSL_do_handshake(c->ssl);
      if (r != 1) {
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          c->want_write = e == SSL_ERROR_WANT_WRITE;
          watch(c);
        } else {
          ERR_clear_error();
          drop(c);
        }
        return;
      }
      c->handshaking = false;
      c->want_write = false;
      watch(c);
    }
    size_t scanned = c->in.size() >= 3 ? c->in.size() - 3 : 0;
    for (;;) {
      // Leading empty lines before a request line are skipped, as HTTP allows.
      while (!c->in.empty() && (c->in[0] == '\r' || c->in[0] == '\n')) {
        c->in.erase(0, 1);
        scanned = 0;
      }
      size_t end = head_end(c->in, scanned);
      if (end != std::string::npos) {
        if (count_lines(c->in, end) > kMaxHeaderFields + 2)
          return refuse(c, http::kHeaderFieldsTooLarge, "Request Header Fields Too Large");
        epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
        conns_.erase(c->fd);
        set_nonblocking(c->fd, false);
        if (c->ssl) {
          // A TLS read waits for a whole record; a client stalling inside
          // one is cut off after this long instead of holding the worker.
          timeval tv{kRpcBodyTimeoutMs / 1000, 0};
          setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        HttpServer *srv = srv_;
        pool_.enqueue([srv, c] { srv->serve_conn(c); });
        return;
      }
      if (c->in.size() > kMaxHeadBytes)
        return refuse(c, http::kHeaderFieldsTooLarge, "Request Header Fields Too Large");
      scanned = c->in.size() >= 3 ? c->in.size() - 3 : 0;
      char buf[8192];
      ssize_t n;
      if (c->ssl) {
        int r = SSL_read(c->ssl, buf, sizeof buf);
        if (r <= 0) {
          int e = SSL_get_error(c->ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            bool ww = e == SSL_ERROR_WANT_WRITE;
            if (ww != c->want_write) {
              c->want_write = ww;
              watch(c);
            }
            return;
          }
          ERR_clear_error();
          return drop(c);
        }
        n = r;
      } else {
        n = ::recv(c->fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(c);
      }
      if (!c->head_started) {
        c->head_started = true;
        c->deadline = mono_ms() + srv_->head_timeout_ms_;
      }
      c->in.append(buf, static_cast<size_t>(n));
    }
  }

  static size_t count_lines(const std::string &b, size_t end) {
    size_t n = 0;
    for (size_t i = 0; i < end; ++i) n += b[i] == '\n';
    return n;
  }

  void sweep() {
    int64_t now = mono_ms();
    if (accept_paused_) {
      accept_paused_ = false;
      add(listen_fd_, EPOLLIN);
    }
    std::vector<Conn *> late;
    for (auto &kv : conns_)
      if (kv.second->deadline <= now) late.push_back(kv.second);
    for (Conn *c : late) {
      if (c->closing)
        drop(c);
      else if (c->head_started && !c->handshaking && !c->in.empty())
        refuse(c, http::kRequestTimeout, "Request Timeout");
      else
        drop(c);
    }
  }

  HttpServer *srv_;
  int listen_fd_;
  SSL_CTX *ctx_;
  int ep_ = -1, wake_ = -1;
  std::unordered_map<int, Conn *> conns_;
  ElasticPool pool_;
  std::mutex mu_;
  std::deque<Conn *> returned_;
  bool closed_ = false;
  bool accept_paused_ = false;
};

HttpServer::HttpServer(const Faults *faults) : faults_(faults) {
  set_keep_alive_timeout(kKeepAliveMs / 1000);
  set_keep_alive_max_count(SIZE_MAX);
}

HttpServer::~HttpServer() {
  if (ctx_) SSL_CTX_free(ctx_);
  if (tcp_fd_ >= 0) ::close(tcp_fd_);
}

bool HttpServer::use_tls(const std::string &cert, const std::string &key, std::string *error) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    *error = std::string("TLS setup failed: ") + buf;
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

int HttpServer::bind_tcp(const std::string &host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0)
    return -1;
  int fd = -1;
  for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return -1;
  sockaddr_storage a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
  tcp_fd_ = fd;
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

bool HttpServer::run() { return tcp_fd_ >= 0 && serve(tcp_fd_, ctx_ != nullptr); }

bool HttpServer::bind_unix(const std::string &path, std::string *error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) {
    *error = "cannot create the local socket " + path;
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // A socket file left by an earlier run is replaced; anything else is not.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // Only the service's own user may connect (the agent hands out the owner token).
  mode_t old = umask(0177);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  umask(old);
  if (!bound || ::listen(fd, kListenBacklog) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  unix_fd_ = fd;
  unix_path_ = path;
  return true;
}

void HttpServer::run_unix() {
  serve(unix_fd_, false);
  ::close(unix_fd_);
  ::unlink(unix_path_.c_str());
}

bool HttpServer::serve(int listen_fd, bool tls) {
  Front front(this, listen_fd, tls ? ctx_ : nullptr);
  {
    std::lock_guard<std::mutex> l(front_mu_);
    if (stopping_) return true;
    front_ = &front;
    // The library streams responses only while it believes it is listening.
    svr_sock_ = listen_fd;
  }
  bool ok = front.run();
  std::lock_guard<std::mutex> l(front_mu_);
  front_ = nullptr;
  return ok;
}

void HttpServer::stop_all() {
  stopping_ = true;
  // Responses being streamed stop at their next piece.
  svr_sock_ = INVALID_SOCKET;
}

void HttpServer::close_after_response() {
  if (tl_conn) tl_conn->close_after = true;
}

namespace {

// The uid that owns the local end `want_local` -> `want_remote` of a TCP
// connection, from /proc/net/tcp or tcp6 ("ADDR:PORT" in the kernel's hex).
bool proc_tcp_uid(const char *table, const std::string &local, const std::string &remote,
                  uid_t *uid) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    char l[64], r[64];
    unsigned st;
    unsigned long u;
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %lu", l, r, &st, &u) != 4)
      continue;
    if (strcasecmp(l, local.c_str()) == 0 && strcasecmp(r, remote.c_str()) == 0) {
      *uid = static_cast<uid_t>(u);
      return true;
    }
  }
  return false;
}

std::string proc_addr(const sockaddr_storage &a) {
  char buf[64];
  if (a.ss_family == AF_INET) {
    auto *in = reinterpret_cast<const sockaddr_in *>(&a);
    std::snprintf(buf, sizeof buf, "%08X:%04X", in->sin_addr.s_addr, ntohs(in->sin_port));
  } else {
    auto *in = reinterpret_cast<const sockaddr_in6 *>(&a);
    uint32_t w[4];
    std::memcpy(w, &in->sin6_addr, sizeof w);
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3],
                  ntohs(in->sin6_port));
  }
  return buf;
}

bool loopback(const sockaddr_storage &a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in *>(&a)->sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    const in6_addr &in = reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in) && in.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

bool HttpServer::caller_is_own_user() {
  if (!tl_conn) return false;
  int fd = tl_conn->socket();
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0) return false;
  if (local.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t cl = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && cred.uid == geteuid();
  }
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 || !loopback(peer))
    return false;
  uid_t uid;
  const char *table = peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  return proc_tcp_uid(table, proc_addr(peer), proc_addr(local), &uid) && uid == geteuid();
}

std::string HttpServer::caller_address() {
  std::string ip;
  int port = 0;
  if (tl_conn) tl_conn->get_remote_ip_and_port(ip, port);
  return ip;
}

void HttpServer::serve_conn(Conn *c) {
  ConnStream strm(c, &stopping_);
  tl_conn = &strm;
  auto setup = [this, &strm](httplib::Request &req) {
    strm.sent = 0;
    strm.drop_after = faults_->drop_after;
    if (faults_->latency_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(faults_->latency_ms));
    // Expectations are case-insensitive tokens; the library only knows the
    // lower-case spelling.
    auto e = req.headers.find("Expect");
    if (e != req.headers.end() && strcasecmp(e->second.c_str(), "100-continue") == 0)
      e->second = "100-continue";
    // Ranges are answered by the handlers, which read the Range header and
    // ignore one they cannot parse; the library would refuse it (416), so
    // it travels under another name until here.
    req.ranges.clear();
    auto r = req.headers.find(kRangeCarrier);
    if (r != req.headers.end()) {
      req.headers.emplace("Range", r->second);
      req.headers.erase(r);
    }
  };
  bool answered_close = false;
  auto fail = [&](int status, const char *reason) {
    std::string r = status_response(status, reason);
    answered_close = strm.write_raw(r.data(), r.size());
    return false;
  };

  // One request: check and normalise its framing, then let the library run it.
  auto one = [&]() -> bool {
    strm.compact();
    std::string &in = strm.in();
    size_t end = head_end(in, 0);
    Head h;
    if (end == std::string::npos || !parse_head(in, end, &h))
      return fail(http::kBadRequest, "Bad Request");
    int64_t length = -1;
    bool chunked = false, expect = false, range = false;
    std::string rebuilt, framing;
    for (auto &f : h.fields) {
      if (strcasecmp(f.first.c_str(), kRangeCarrier) == 0) continue;  // ours only
      if (strcasecmp(f.first.c_str(), "Range") == 0) {
        rebuilt += std::string(kRangeCarrier) + ": " + f.second + "\r\n";
        range = true;
        continue;
      }
      if (strcasecmp(f.first.c_str(), "Content-Length") == 0 ||
          strcasecmp(f.first.c_str(), "Transfer-Encoding") == 0 ||
          strcasecmp(f.first.c_str(), "Expect") == 0)
        framing += f.first + ": " + f.second + "\r\n";
      if (strcasecmp(f.first.c_str(), "Content-Length") == 0) {
        int64_t v;
        if (!parse_decimal(f.second, &v) || (length >= 0 && v != length))
          return fail(http::kBadRequest, "Bad Request");
        length = v;
        continue;
      }
      if (strcasecmp(f.first.c_str(), "Transfer-Encoding") == 0) {
        if (!has_token(f.second, "chunked") || chunked)
          return fail(http::kNotImplemented, "Not Implemented");
        chunked = true;
        continue;
      }
      if (strcasecmp(f.first.c_str(), "Expect") == 0) {
        if (!has_token(f.second, "100-continue"))
          return fail(http::kExpectationFailed, "Expectation Failed");
        expect = true;
        continue;
      }
      rebuilt += f.first + ": " + f.second + "\r\n";
    }
    // A body framed two ways is how requests get smuggled.
    if (chunked && length >= 0) return fail(http::kBadRequest, "Bad Request");
    const std::string &m = h.method;
    bool has_body_method = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
    if (!has_body_method && (chunked || length > 0)) return fail(http::kBadRequest, "Bad Request");
    bool upload = m == "PUT" && h.path.compare(0, 11, "/svc/files/") == 0;
    size_t line_end = in.find('\n');
    std::string request_line = in.substr(0, line_end + 1);
    if (upload || !has_body_method) {
      // The library reads the body as sent.
      if (range) in.replace(0, end, request_line + rebuilt + framing + "\r\n");
      return true;
    }

    // Every other body is small: read here, whole, in bounded time and size.
    if (length > static_cast<int64_t>(kMaxRpcBody))
      return fail(http::kPayloadTooLarge, "Payload Too Large");
    if (expect && (chunked || length > 0) && in.size() == end) {
      static const char kContinueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!strm.write_raw(kContinueLine, sizeof kContinueLine - 1)) return false;
    }
    int64_t deadline = mono_ms() + kRpcBodyTimeoutMs;
    std::string body;
    size_t consumed = end;
    if (chunked) {
      for (;;) {
        int error = 0;
        size_t body_end = 0;
        if (dechunk(in, end, &body, &body_end, &error)) {
          consumed = body_end;
          break;
        }
        if (error == http::kPayloadTooLarge) return fail(error, "Payload Too Large");
        if (error) return fail(error, "Bad Request");
        if (in.size() - end > kMaxChunkedRaw)
          return fail(http::kPayloadTooLarge, "Payload Too Large");
        if (!strm.fill(deadline)) return fail(http::kRequestTimeout, "Request Timeout");
      }
    } else {
      size_t want = static_cast<size_t>(std::max<int64_t>(length, 0));
      while (in.size() - end < want)
        if (!strm.fill(deadline)) return fail(http::kRequestTimeout, "Request Timeout");
      body = in.substr(end, want);
      consumed = end + want;
    }
    std::string head =
        request_line + rebuilt + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    in.replace(0, consumed, head + body);
    return true;
  };

  bool keep = false;
  while (!stopping_) {
    keep = false;
    if (!one()) break;
    bool closed = false;
    strm.close_after = false;
    bool ok = process_request(strm, false, closed, setup);
    if (strm.close_after && ok && !strm.dropped) answered_close = true;
    if (!ok || closed || strm.close_after || strm.dropped) break;
    strm.compact();
    keep = true;
    // Pipelined requests, and a next request that follows at once (as
    // busy clients send them), go on here: handing a connection to the
    // front and back costs more than this short wait. Anything else waits
    // in the front.
    if (head_end(strm.in(), 0) == std::string::npos &&
        (strm.in().size() > 0 || c->ssl || !strm.fill(mono_ms() + kNextRequestWaitMs) ||
         head_end(strm.in(), 0) == std::string::npos))
      break;
    keep = false;
  }
  tl_conn = nullptr;
  if (answered_close && !c->ssl) {
    // Refused with a body unread: the front drains it briefly so the
    // answer is not lost to a reset.
    c->closing = true;
    keep = true;
  }
  if (keep && !stopping_) {
    std::lock_guard<std::mutex> l(front_mu_);
    if (front_) {
      front_->give_back(c);
      return;
    }
  }
  if (c->ssl && !strm.dropped) SSL_shutdown(c->ssl);
  delete c;
}

}  // namespace kxcloud
