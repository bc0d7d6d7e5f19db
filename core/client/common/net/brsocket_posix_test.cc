/*
 * Tests the socket layer against real kernel sockets. They cover resolving host texts to IPv4 and
 * "vqzl" local names, creating sockets, translating options and errors, connecting over loopback
 * and local stream sockets, and polling. Local socket files go in /tmp under per-process names,
 * which TmpName removes when it goes out of scope. Loopback servers bind to ephemeral ports so
 * that tests do not collide. Most connect tests switch the socket to non-blocking, call
 * brsocket_connect and then brsocket_connect_complete, because a connect that is still in progress
 * counts as success.
 */
#include "net/brsocket_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/brlog_testing.h"

namespace {

// A unique name in /tmp for a local socket, removed at the end.
class TmpName {
 public:
  // Each name combines the process id with a per-process counter, so several TmpName objects in
  // one test never share a file.
  TmpName() {
    char buf[64];
    snprintf(buf, sizeof buf, "kxsock%d.%d", getpid(), counter_++);
    name_ = buf;
  }
  // Unlinking a path that is already gone just fails, so a test may remove the file itself first.
  ~TmpName() { unlink(path().c_str()); }
  const std::string &name() const { return name_; }
  std::string path() const { return "/tmp/" + name_; }

 private:
  static inline int counter_ = 0;
  std::string name_;
};

// A loopback TCP socket, bound to an ephemeral port, optionally listening.
class LoopbackPort {
 public:
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. A
  // negative backlog leaves the socket bound but not listening, so connects to it are refused.
  explicit LoopbackPort(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
    if (backlog >= 0) {
      EXPECT_EQ(listen(fd_, backlog), 0);
    }
  }
  ~LoopbackPort() { close(fd_); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The non-blocking switch takes a 4-byte value; NonBlockingSwitch shows that a 2-byte value is
// refused.
brsocket_t nonBlockingStream(int family) {
  brsocket_t s = brsocket(family, BRSOCKET_TYPE_STREAM, 0);
  int32_t on = 1;
  EXPECT_EQ(brsocket_setsockopt(s, BRSOCKET_SOL_SOCKET, BRSOCKET_SO_NONBLOCKING, &on, 4), 0);
  return s;
}

}  // namespace

// The name resolves as soon as a file exists at its /tmp path; here the file is a plain file, not
// a socket. Scheme, port and path are stripped in each of the three texts, and length comes back
// as the whole brsockaddr_t.
TEST(BrSocketResolve, LocalNameResolvesToTmpSocketWhenFileExists) {
  TmpName tmp;
  FILE *f = fopen(tmp.path().c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  for (const std::string &text :
       {"vqzl" + tmp.name(), "http://vqzl" + tmp.name() + ":80/path", "vqzl" + tmp.name() + "/x"}) {
    brsockaddr_t address;
    uint32_t length = 0;
    ASSERT_EQ(brsocket_parseip(text.c_str(), &address, &length), 0) << text;
    EXPECT_EQ(address.family, BRSOCKET_FAMILY_LOCAL);
    EXPECT_STREQ(address.local, tmp.name().c_str());
    EXPECT_EQ(length, sizeof address);
  }
}

// "vqzl" names with no file behind them must fail with BRERROR_NO_ENTRY, and the unchanged
// resolver counter shows that the system resolver was never asked.
TEST(BrSocketResolve, MissingLocalOnlyNamesFailWithoutAskingResolver) {
  uint64_t before = brsocket__resolverCalls();
  for (const char *text :
       {"vqzlkxnosuchagent.501", "vqzlkxnosuchagent", "http://vqzlnothere.0:9/"}) {
    brsockaddr_t address;
    EXPECT_EQ(brsocket_parseip(text, &address, nullptr), BRERROR_NO_ENTRY) << text;
  }
  EXPECT_EQ(brsocket__resolverCalls(), before);
}

// 62 characters is one more than BRSOCKET_LOCAL_NAME_MAX, which is 61.
TEST(BrSocketResolve, LocalNameOverSixtyOneCharactersIsRefused) {
  std::string text = "vqzl" + std::string(62, 'a');
  brsockaddr_t address;
  EXPECT_EQ(brsocket_parseip(text.c_str(), &address, nullptr), BRERROR_NAME_TOO_LONG);
}

// A missing port gives 0. Ports must be 1 to 65535 and all digits, so ":0", ":65536" and ":8x" are
// BRERROR_INVALID_ARGUMENT. Both address and port are checked in network order.
TEST(BrSocketResolve, AddressesAndPorts) {
  struct Case {
    const char *text;
    brerror_t result;
    int family;
    const char *address;
    uint16_t port;
  } cases[] = {
      {"", 0, 0, "0.0.0.0", 0},
      {"10.1.2.3", 0, BRSOCKET_FAMILY_IPV4, "10.1.2.3", 0},
      {"127.0.0.1:8080", 0, BRSOCKET_FAMILY_IPV4, "127.0.0.1", 8080},
      {"https://192.168.0.20:443/soap", 0, BRSOCKET_FAMILY_IPV4, "192.168.0.20", 443},
      {"localhost:65535", 0, BRSOCKET_FAMILY_IPV4, "127.0.0.1", 65535},
      {"http://localhost/x", 0, BRSOCKET_FAMILY_IPV4, "127.0.0.1", 0},
      {"127.0.0.1:0", BRERROR_INVALID_ARGUMENT, 0, nullptr, 0},
      {"127.0.0.1:65536", BRERROR_INVALID_ARGUMENT, 0, nullptr, 0},
      {"127.0.0.1:8x", BRERROR_INVALID_ARGUMENT, 0, nullptr, 0},
  };
  for (const Case &c : cases) {
    brsockaddr_t address;
    ASSERT_EQ(brsocket_parseip(c.text, &address, nullptr), c.result) << c.text;
    // Failed cases leave the address undefined, so only successes are inspected.
    if (c.result < 0) continue;
    EXPECT_EQ(address.family, c.family) << c.text;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.ipv4.address, text, sizeof text);
    EXPECT_STREQ(text, c.address) << c.text;
    EXPECT_EQ(ntohs(address.ipv4.port), c.port) << c.text;
  }
}

TEST(BrSocketResolve, ParseipNStopsAtGivenLength) {
  brsockaddr_t address;
  ASSERT_EQ(brsocket_parseipN("127.0.0.1:81garbage", 12, &address, nullptr), 0);
  EXPECT_EQ(ntohs(address.ipv4.port), 81);
}

// A host name costs one resolver call, while a dotted IPv4 literal is parsed without one; the
// counter therefore rises by exactly 1 across both calls.
TEST(BrSocketResolve, ResolverCallsAreCounted) {
  uint64_t before = brsocket__resolverCalls();
  brsockaddr_t address;
  ASSERT_EQ(brsocket_parseip("localhost", &address, nullptr), 0);
  EXPECT_EQ(brsocket__resolverCalls(), before + 1);
  ASSERT_EQ(brsocket_parseip("127.0.0.2", &address, nullptr), 0);
  EXPECT_EQ(brsocket__resolverCalls(), before + 1);
}

TEST(BrSocket, UnknownFamilyOrTypeIsInvalid) {
  EXPECT_EQ(brsocket(3, BRSOCKET_TYPE_STREAM, 0), BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(brsocket(BRSOCKET_FAMILY_IPV4, 3, 0), BRERROR_INVALID_ARGUMENT);
}

TEST(BrSocket, SocketIsCloseOnExec) {
  brsocket_t s = brsocket(BRSOCKET_FAMILY_IPV4, BRSOCKET_TYPE_STREAM, 0);
  ASSERT_GE(s, 0);
  // A socket opened without close-on-exec would leak into child processes started with exec.
  EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
  brsocket_close(s);
}

TEST(BrSocket, RefusalToCreateIsAnError) {
  // An unsupported protocol makes the system refuse the socket.
  EXPECT_LT(brsocket(BRSOCKET_FAMILY_IPV4, BRSOCKET_TYPE_STREAM, IPPROTO_UDP), 0);
}

// The switch works in both directions, which the test confirms by reading O_NONBLOCK back with
// fcntl.
TEST(BrSocket, NonBlockingSwitch) {
  brsocket_t s = brsocket(BRSOCKET_FAMILY_IPV4, BRSOCKET_TYPE_STREAM, 0);
  ASSERT_GE(s, 0);
  int32_t on = 1, off = 0;
  ASSERT_EQ(brsocket_setsockopt(s, BRSOCKET_SOL_SOCKET, BRSOCKET_SO_NONBLOCKING, &on, 4), 0);
  EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(brsocket_setsockopt(s, BRSOCKET_SOL_SOCKET, BRSOCKET_SO_NONBLOCKING, &off, 4), 0);
  EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(brsocket_setsockopt(s, BRSOCKET_SOL_SOCKET, BRSOCKET_SO_NONBLOCKING, &on, 2),
            BRERROR_INVALID_ARGUMENT);
  brsocket_close(s);
}

// Framework option numbers must reach the system's TCP_NODELAY and SO_REUSEADDR. An unknown name,
// or a level outside the framework numbering such as the system IPPROTO_IPV6, gives
// BRERROR_NO_ENTRY.
TEST(BrSocket, OptionsTranslateOrAreUnknown) {
  brsocket_t s = brsocket(BRSOCKET_FAMILY_IPV4, BRSOCKET_TYPE_STREAM, 0);
  ASSERT_GE(s, 0);
  int32_t one = 1;
  EXPECT_EQ(brsocket_setsockopt(s, BRSOCKET_IPPROTO_TCP, BRSOCKET_TCP_NODELAY, &one, 4), 0);
  int value = 0;
  socklen_t n = sizeof value;
  getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, &n);
  EXPECT_NE(value, 0);
  EXPECT_EQ(brsocket_setsockopt(s, BRSOCKET_SOL_SOCKET, BRSOCKET_SO_REUSEADDR, &one, 4), 0);
  getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, &n);
  EXPECT_NE(value, 0);
  EXPECT_EQ(brsocket_setsockopt(s, BRSOCKET_SOL_SOCKET, 0x7777, &one, 4), BRERROR_NO_ENTRY);
  EXPECT_EQ(brsocket_setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, 4), BRERROR_NO_ENTRY);
  brsocket_close(s);
}

TEST(BrSocket, ErrorMapping) {
  struct {
    int err;
    brerror_t expected;
  } cases[] = {
      {EINTR, BRERROR_INTERRUPTED},
      {ENOENT, BRERROR_NO_ENTRY},
      {EIO, BRERROR_IO},
      {ENOMEM, BRERROR_NO_MEMORY},
      {EACCES, BRERROR_NOT_AUTHORIZED},
      {EFAULT, BRERROR_FAULT},
      {EEXIST, BRERROR_EXISTS},
      {ENOTDIR, BRERROR_INVALID_ARGUMENT},
      {EFBIG, BRERROR_NO_SPACE},
      {ENOSPC, BRERROR_NO_SPACE},
      {EPIPE, BRERROR_NO_CONNECTION},
      {EAGAIN, BRERROR_TIMED_OUT},
      {ECONNABORTED, BRERROR_CONNECTION_ABORTED},
      {ECONNRESET, BRERROR_CONNECTION_RESET},
      {ENAMETOOLONG, BRERROR_NAME_TOO_LONG},
      {ENOTEMPTY, BRERROR_NOT_EMPTY},
      {ECONNREFUSED, BRERROR_UNSPECIFIED},
  };
  // Any errno not listed in the mapping, ECONNREFUSED among them, falls back to
  // BRERROR_UNSPECIFIED.
  for (const auto &c : cases) EXPECT_EQ(brsocket__maperror(c.err), c.expected) << c.err;
}

TEST(BrSocketConnect, LoopbackRoundTripWithoutSigpipe) {
  LoopbackPort server(4);
  brsockaddr_t address;
  ASSERT_EQ(brsocket_parseip(server.host().c_str(), &address, nullptr), 0);
  brsocket_t s = nonBlockingStream(BRSOCKET_FAMILY_IPV4);
  ASSERT_EQ(brsocket_connect(s, &address), 0);
  ASSERT_EQ(brsocket_connect_complete(s, 5000), 0);
  int peer = accept(server.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);

  iovec parts[2] = {{const_cast<char *>("he"), 2}, {const_cast<char *>("llo"), 3}};
  // writev must deliver both parts in order, 2 + 3 = 5 bytes, which the peer reads back as
  // "hello".
  ASSERT_EQ(brsocket_writev(s, parts, 2), 5);
  char buf[8] = {};
  ASSERT_EQ(recv(peer, buf, 5, MSG_WAITALL), 5);
  EXPECT_STREQ(buf, "hello");

  // After the peer is gone a send fails instead of killing the process.
  close(peer);
  brpollfd_t entry = {s, BRPOLL_IN, 0};
  // Once the peer closes, the socket becomes readable at end of stream, so the poll returns 1
  // without waiting for the whole 5000 ms.
  ASSERT_EQ(brsocket_poll(&entry, 1, 5000), 1);
  brerror_t sent = 0;
  // The first sends after the peer closes can still succeed until its reset arrives, so the test
  // sends up to 100 bytes and stops at the first error. It reaches this check only because sends
  // never raise SIGPIPE.
  for (int i = 0; i < 100 && sent >= 0; i++) sent = brsocket_send(s, "x", 1, 0);
  EXPECT_TRUE(sent == BRERROR_NO_CONNECTION || sent == BRERROR_CONNECTION_RESET) << sent;
  brsocket_close(s);
}

TEST(BrSocketConnect, FullBacklogTimesOut) {
  // With a backlog of 0 the kernel queues one connection and drops the
  // handshakes of the others, so their connects stay in progress.
  LoopbackPort server(0);
  brsockaddr_t address;
  ASSERT_EQ(brsocket_parseip(server.host().c_str(), &address, nullptr), 0);
  std::vector<brsocket_t> sockets;
  brerror_t result = 0;
  // Each connect gets 100 ms; the loop stops at the first one that does not finish in time, after
  // at most 8 sockets.
  for (int i = 0; i < 8 && result == 0; i++) {
    brsocket_t s = nonBlockingStream(BRSOCKET_FAMILY_IPV4);
    sockets.push_back(s);
    ASSERT_EQ(brsocket_connect(s, &address), 0);
    result = brsocket_connect_complete(s, 100);
  }
  EXPECT_EQ(result, BRERROR_TIMED_OUT);
  for (brsocket_t s : sockets) brsocket_close(s);
}

// Non-blocking, the refusal shows up at connect_complete and is logged with the system error
// number. Blocking, brsocket_connect reports it directly as BRERROR_UNSPECIFIED, the mapping for
// ECONNREFUSED.
TEST(BrSocketConnect, RefusedConnections) {
  LoopbackPort notListening(-1);
  brsockaddr_t address;
  ASSERT_EQ(brsocket_parseip(notListening.host().c_str(), &address, nullptr), 0);

  BRLogCapture log;
  brsocket_t s = nonBlockingStream(BRSOCKET_FAMILY_IPV4);
  ASSERT_EQ(brsocket_connect(s, &address), 0);
  EXPECT_EQ(brsocket_connect_complete(s, 5000), BRERROR_NO_CONNECTION);
  EXPECT_TRUE(log.contains("BRSOCK|1|Failed [connect_complete]: 111:"));
  brsocket_close(s);

  s = brsocket(BRSOCKET_FAMILY_IPV4, BRSOCKET_TYPE_STREAM, 0);
  EXPECT_EQ(brsocket_connect(s, &address), BRERROR_UNSPECIFIED);
  brsocket_close(s);
}

// The "vqzl" name resolves to the listener's /tmp path. The client uses a blocking local stream
// socket, so the connect finishes before accept.
TEST(BrSocketConnect, LocalSocketConnectsAndRefuses) {
  TmpName tmp;
  int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof un.sun_path, "%s", tmp.path().c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
  ASSERT_EQ(listen(server, 4), 0);

  brsockaddr_t address;
  ASSERT_EQ(brsocket_parseip(("vqzl" + tmp.name()).c_str(), &address, nullptr), 0);
  brsocket_t s = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  ASSERT_EQ(brsocket_connect(s, &address), 0);
  int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(brsocket_send(s, "ping", 4, 0), 4);
  char buf[4];
  ASSERT_EQ(recv(peer, buf, 4, MSG_WAITALL), 4);
  ASSERT_EQ(send(peer, "pong", 4, 0), 4);
  // flags pass straight through, so MSG_WAITALL waits for all 4 bytes.
  ASSERT_EQ(brsocket_recv(s, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  close(peer);
  brsocket_close(s);

  // The listener is gone but its file stays: the name still resolves and
  // the connect is refused; without the file it is no entry.
  close(server);
  s = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  EXPECT_EQ(brsocket_connect(s, &address), BRERROR_UNSPECIFIED);
  unlink(tmp.path().c_str());
  EXPECT_EQ(brsocket_connect(s, &address), BRERROR_NO_ENTRY);
  brsocket_close(s);
}

// Tests 1, exactly 512 and 600 entries, which covers both the stack array and the allocated path.
// The first entry is -1 and is ignored, the middle ones read pair[0] which holds "x", and the last
// writes pair[1]. So 600 entries report 599 ready, and a single entry reports 1.
TEST(BrSocketPoll, ManyEntriesBeyondTheStackArray) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  for (int count : {1, BRSOCKET_POLL_STACK_ENTRIES, BRSOCKET_POLL_STACK_ENTRIES + 88}) {
    std::vector<brpollfd_t> entries(static_cast<size_t>(count), brpollfd_t{pair[0], BRPOLL_IN, 0});
    entries.back() = {pair[1], BRPOLL_OUT, 0};
    if (count > 1) entries[0] = {-1, BRPOLL_IN, 0};
    brerror_t ready = brsocket_poll(entries.data(), count, 0);
    EXPECT_EQ(ready, count == 1 ? 1 : count - 1) << count;
    EXPECT_EQ(entries.back().revents, BRPOLL_OUT);
    if (count > 1) {
      EXPECT_EQ(entries[0].revents, 0);
      EXPECT_EQ(entries[1].revents, BRPOLL_IN);
    }
  }
  close(pair[0]);
  close(pair[1]);
}

// A descriptor closed before polling comes back as BRPOLL_INVALID alone and still counts as one
// ready entry.
TEST(BrSocketPoll, ClosedDescriptorIsReportedInvalid) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(pair[1]);
  int closed = pair[1];
  brpollfd_t entry = {closed, BRPOLL_IN, 0};
  ASSERT_EQ(brsocket_poll(&entry, 1, 0), 1);
  EXPECT_EQ(entry.revents, BRPOLL_INVALID);
  close(pair[0]);
}
