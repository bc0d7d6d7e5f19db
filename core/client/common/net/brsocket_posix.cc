/*
 * Maps the framework's socket calls onto POSIX sockets, converting families, types, options, poll
 * events and errno values into framework codes. Address text goes through brsocket_parseipN, which
 * picks one of three forms: a local socket under kLocalDirectory when the host starts with
 * kLocalPrefix and the path exists, a strict dotted quad, or a name resolved to IPv4 through
 * getaddrinfo. toSystemAddress turns that brsockaddr_t back into a sockaddr for connect. The only
 * shared state is a relaxed counter of resolver calls.
 */
#include "net/brsocket_posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/brlog.h"
#include "base/bropbound.h"
#include "base/brthread.h"

namespace {

// Incremented before every getaddrinfo call and read by brsocket__resolverCalls. It is relaxed
// because it orders nothing else.
std::atomic<uint64_t> g_resolver_calls{0};

constexpr char kLocalPrefix[] = "vqzl";
// sizeof counts the terminating NUL, hence the minus one.
constexpr size_t kLocalPrefixLength = sizeof kLocalPrefix - 1;
constexpr char kLocalDirectory[] = "/tmp/";

// Linux has no SO_NOSIGPIPE; every send carries MSG_NOSIGNAL instead.
constexpr int kSendFlags = MSG_NOSIGNAL;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A null length pointer is allowed and simply not written.
void setLength(uint32_t *length) {
  if (length) *length = sizeof(brsockaddr_t);
}

// Strict dotted quad: four decimal parts of 0..255.
bool parseDottedQuad(const char *text, size_t length, uint32_t *address) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (pos >= length || text[pos] != '.') return false;
      pos++;
    }
    size_t start = pos;
    uint32_t octet = 0;
    while (pos < length && isDigit(text[pos]) && pos - start < 3) {
      octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
      pos++;
    }
    if (pos == start || octet > 255) return false;
    value = (value << 8) | octet;
  }
  if (pos != length) return false;
  *address = htonl(value);
  return true;
}

// ":<1..65535>" or empty; anything else is malformed.
brerror_t parsePort(const char *text, size_t length, uint16_t *port) {
  *port = 0;
  if (length == 0) return BRERROR_NONE;
  // The cap of six characters allows at most five digits. ":0" and ":65536" still fail the range
  // test below.
  if (text[0] != ':' || length < 2 || length > 6) return BRERROR_INVALID_ARGUMENT;
  uint32_t value = 0;
  for (size_t i = 1; i < length; i++) {
    if (!isDigit(text[i])) return BRERROR_INVALID_ARGUMENT;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value < 1 || value > UINT16_MAX) return BRERROR_INVALID_ARGUMENT;
  *port = htons(static_cast<uint16_t>(value));
  return BRERROR_NONE;
}

brerror_t mapResolverError(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    // EAI_NODATA is not defined on every libc, so it is mapped only where present.
    case EAI_NODATA:
#endif
    case EAI_ADDRFAMILY: return BRERROR_NO_ENTRY;
    case EAI_AGAIN: return BRERROR_TRY_AGAIN;
    case EAI_MEMORY: return BRERROR_NO_MEMORY;
    case EAI_FAIL: return BRERROR_IO;
    case EAI_SYSTEM: return brsocket__maperror(errno);
    default: return BRERROR_UNSPECIFIED;
  }
}

// Only IPv4 stream results are requested, and the first AF_INET entry wins. The port and family
// fields of `address` are left for the caller to fill.
brerror_t resolve(const char *host, brsockaddr_t *address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *result = nullptr;
  g_resolver_calls.fetch_add(1, std::memory_order_relaxed);
  int rc = getaddrinfo(host, nullptr, &hints, &result);
  if (rc != 0) {
    brlog("BRSOCK", BRLOG_ERROR, "Failed name lookup [%s]: %d: %s!\n", host, rc, gai_strerror(rc));
    return mapResolverError(rc);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> holder(result, freeaddrinfo);
  for (addrinfo *ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
      address->ipv4.address = in->sin_addr.s_addr;
      return BRERROR_NONE;
    }
  }
  return BRERROR_NO_ENTRY;
}

// A local name that does not exist: only names that look like a per-user
// suffix (".<digits>") or carry no dot at all are known to be local-only.
bool isLocalOnlyName(const char *name, size_t length) {
  // Examples: "sock" and "sock.12" are local-only, while "sock." and "sock.net" are not and may
  // still be network names.
  const void *dot = memrchr(name, '.', length);
  if (!dot) return true;
  size_t after = static_cast<size_t>(static_cast<const char *>(dot) - name) + 1;
  if (after == length) return false;
  for (size_t i = after; i < length; i++) {
    if (!isDigit(name[i])) return false;
  }
  return true;
}

brerror_t toSystemAddress(const brsockaddr_t *address, sockaddr_storage *storage,
                          socklen_t *length) {
  // Zeroing first leaves sun_path NUL-terminated after the copied name. IPv4 port and address are
  // already in network order and are copied as is.
  memset(storage, 0, sizeof *storage);
  if (address->family == BRSOCKET_FAMILY_IPV4) {
    auto *in = reinterpret_cast<sockaddr_in *>(storage);
    in->sin_family = AF_INET;
    in->sin_port = address->ipv4.port;
    in->sin_addr.s_addr = address->ipv4.address;
    *length = sizeof *in;
    return BRERROR_NONE;
  }
  if (address->family == BRSOCKET_FAMILY_LOCAL) {
    auto *un = reinterpret_cast<sockaddr_un *>(storage);
    un->sun_family = AF_UNIX;
    // Bounding strnlen at MAX+1 detects an overlong name without reading past it.
    size_t nameLength = strnlen(address->local, BRSOCKET_LOCAL_NAME_MAX + 1);
    if (nameLength > BRSOCKET_LOCAL_NAME_MAX) return BRERROR_NAME_TOO_LONG;
    memcpy(un->sun_path, kLocalDirectory, sizeof kLocalDirectory - 1);
    memcpy(un->sun_path + sizeof kLocalDirectory - 1, address->local, nameLength);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kLocalDirectory - 1 +
                                     nameLength + 1);
    return BRERROR_NONE;
  }
  return BRERROR_INVALID_ARGUMENT;
}

short toSystemEvents(int16_t events) {
  short out = 0;
  if (events & BRPOLL_IN) out |= POLLIN;
  if (events & BRPOLL_PRI) out |= POLLPRI;
  if (events & BRPOLL_OUT) out |= POLLOUT;
  if (events & BRPOLL_ERR) out |= POLLERR;
  if (events & BRPOLL_HUP) out |= POLLHUP;
  return out;
}

int16_t fromSystemEvents(short events) {
  int16_t out = 0;
  if (events & POLLIN) out |= BRPOLL_IN;
  if (events & POLLPRI) out |= BRPOLL_PRI;
  if (events & POLLOUT) out |= BRPOLL_OUT;
  if (events & POLLERR) out |= BRPOLL_ERR;
  if (events & POLLHUP) out |= BRPOLL_HUP;
  // POLLNVAL is only ever reported by the system, so it has no input counterpart.
  if (events & POLLNVAL) out |= BRPOLL_INVALID;
  return out;
}

brerror_t setNonBlocking(brsocket_t socket, bool on) {
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return brsocket__maperror(errno);
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL is skipped when the flag is already in the wanted state.
  if (wanted != flags && fcntl(socket, F_SETFL, wanted) < 0) return brsocket__maperror(errno);
  return BRERROR_NONE;
}

// The framework's option numbers and the system's equivalents.
struct OptionMapping {
  int level;
  int option;
  int systemLevel;
  int systemOption;
};

// brsocket_setsockopt searches this table linearly; a pair not listed here yields
// BRERROR_NO_ENTRY.
constexpr OptionMapping kOptions[] = {
    {BRSOCKET_SOL_SOCKET, BRSOCKET_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {BRSOCKET_SOL_SOCKET, BRSOCKET_SO_REUSEPORT, SOL_SOCKET, SO_REUSEPORT},
    {BRSOCKET_SOL_SOCKET, BRSOCKET_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF},
    {BRSOCKET_SOL_SOCKET, BRSOCKET_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF},
    {BRSOCKET_IPPROTO_TCP, BRSOCKET_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    {BRSOCKET_IPPROTO_IP, BRSOCKET_IP_MULTICAST_IF, IPPROTO_IP, IP_MULTICAST_IF},
    {BRSOCKET_IPPROTO_IP, BRSOCKET_IP_MULTICAST_TTL, IPPROTO_IP, IP_MULTICAST_TTL},
    {BRSOCKET_IPPROTO_IP, BRSOCKET_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP},
    {BRSOCKET_IPPROTO_IP, BRSOCKET_IP_ADD_MEMBERSHIP, IPPROTO_IP, IP_ADD_MEMBERSHIP},
    {BRSOCKET_IPPROTO_IP, BRSOCKET_IP_DROP_MEMBERSHIP, IPPROTO_IP, IP_DROP_MEMBERSHIP},
};

}  // namespace

brerror_t brsocket__maperror(int err) { return brposix__maperrno(err); }

uint64_t brsocket__resolverCalls() { return g_resolver_calls.load(std::memory_order_relaxed); }

brerror_t brsocket(int family, int type, int protocol) {
  int systemFamily;
  switch (family) {
    case BRSOCKET_FAMILY_LOCAL: systemFamily = AF_UNIX; break;
    case BRSOCKET_FAMILY_IPV4: systemFamily = AF_INET; break;
    default: return BRERROR_INVALID_ARGUMENT;
  }
  int systemType;
  switch (type) {
    case BRSOCKET_TYPE_STREAM: systemType = SOCK_STREAM; break;
    case BRSOCKET_TYPE_DGRAM: systemType = SOCK_DGRAM; break;
    default: return BRERROR_INVALID_ARGUMENT;
  }
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec. On success the descriptor
  // itself is the non-negative return value.
  int fd = ::socket(systemFamily, systemType | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    int err = errno;
    brlog("BRSOCK", BRLOG_ERROR, "Failed [%s]: %d: %s!\n", "socket", err, strerror(err));
    return brsocket__maperror(err);
  }
  return fd;
}

brerror_t brsocket_parseip(const char *text, brsockaddr_t *address, uint32_t *length) {
  // A null text is passed on with length 0, which yields a zeroed address.
  return brsocket_parseipN(text, text ? strlen(text) : 0, address, length);
}

brerror_t brsocket_parseipN(const char *text, size_t textLength, brsockaddr_t *address,
                            uint32_t *length) {
  BRASSERT(address);
  // The address is cleared first, so every failure below leaves no partial family behind.
  memset(address, 0, sizeof *address);
  if (!text || textLength == 0) {
    setLength(length);
    return BRERROR_NONE;
  }
  // An embedded NUL ends the text early.
  textLength = strnlen(text, textLength);
  const char *end = text + textLength;
  const char *host = text;
  const char *scheme = static_cast<const char *>(memmem(text, textLength, "://", 3));
  if (scheme) host = scheme + 3;
  const char *hostEnd = host;
  while (hostEnd < end && *hostEnd != ':' && *hostEnd != '/') hostEnd++;
  size_t hostLength = static_cast<size_t>(hostEnd - host);
  const char *portEnd = hostEnd;
  while (portEnd < end && *portEnd != '/') portEnd++;

  if (hostLength >= kLocalPrefixLength && memcmp(host, kLocalPrefix, kLocalPrefixLength) == 0) {
    const char *name = host + kLocalPrefixLength;
    size_t nameLength = hostLength - kLocalPrefixLength;
    if (nameLength > BRSOCKET_LOCAL_NAME_MAX) return BRERROR_NAME_TOO_LONG;
    // sizeof kLocalDirectory already includes a slot for the NUL, so the buffer fits the longest
    // name plus its terminator.
    char path[sizeof kLocalDirectory + BRSOCKET_LOCAL_NAME_MAX];
    memcpy(path, kLocalDirectory, sizeof kLocalDirectory - 1);
    memcpy(path + sizeof kLocalDirectory - 1, name, nameLength);
    path[sizeof kLocalDirectory - 1 + nameLength] = '\0';
    struct stat st;
    // An empty name after the prefix is never treated as local.
    if (nameLength > 0 && stat(path, &st) == 0) {
      address->family = BRSOCKET_FAMILY_LOCAL;
      memcpy(address->local, name, nameLength);
      address->local[nameLength] = '\0';
      setLength(length);
      return BRERROR_NONE;
    }
    // A missing socket whose name still looks like a network host falls through to the port,
    // dotted-quad and resolver steps below.
    if (isLocalOnlyName(name, nameLength)) return BRERROR_NO_ENTRY;
  }

  uint16_t port = 0;
  // The port is checked before any lookup, so a malformed port fails without touching the
  // resolver.
  brerror_t err = parsePort(hostEnd, static_cast<size_t>(portEnd - hostEnd), &port);
  if (err < 0) return err;

  // A host that starts with hex digits and a dot is meant as an address;
  // when it is not a valid one it may still be a name ("3com.example").
  size_t hex = 0;
  while (hex < hostLength && isHexDigit(host[hex])) hex++;
  if (hostLength > 0 && isDigit(host[0]) && hex < hostLength && host[hex] == '.' &&
      parseDottedQuad(host, hostLength, &address->ipv4.address)) {
    address->family = BRSOCKET_FAMILY_IPV4;
    address->ipv4.port = port;
    setLength(length);
    return BRERROR_NONE;
  }

  // Names over 255 characters are refused, which keeps the copy within the 256-byte buffer with
  // its NUL.
  if (hostLength == 0 || hostLength > 255) return BRERROR_NO_ENTRY;
  char name[256];
  memcpy(name, host, hostLength);
  name[hostLength] = '\0';
  err = resolve(name, address);
  if (err < 0) {
    // resolve may have written the address field before failing, so it is cleared again.
    memset(address, 0, sizeof *address);
    return err;
  }
  address->family = BRSOCKET_FAMILY_IPV4;
  address->ipv4.port = port;
  setLength(length);
  return BRERROR_NONE;
}

brerror_t brsocket_connect(brsocket_t socket, const brsockaddr_t *address) {
  sockaddr_storage storage;
  socklen_t length = 0;
  brerror_t err = toSystemAddress(address, &storage, &length);
  if (err < 0) return err;
  if (::connect(socket, reinterpret_cast<sockaddr *>(&storage), length) == 0) return BRERROR_NONE;
  // On a non-blocking socket EINPROGRESS counts as success; the outcome is then collected with
  // brsocket_connect_complete.
  if (errno == EINPROGRESS) return BRERROR_NONE;
  return brsocket__maperror(errno);
}

brerror_t brsocket_connect_complete(brsocket_t socket, int timeoutMs) {
  // A negative timeout skips the wait and reads the pending error at once.
  if (timeoutMs >= 0) {
    brpollfd_t entry = {socket, BRPOLL_OUT, 0};
    brerror_t ready = brsocket_poll(&entry, 1, timeoutMs);
    if (ready < 0) return ready;
    if (ready == 0) return BRERROR_TIMED_OUT;
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  // If getsockopt itself fails, its errno is treated as the connect error.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) < 0) pending = errno;
  if (pending != 0) {
    brlog("BRSOCK", BRLOG_ERROR, "Failed [%s]: %d: %s!\n", "connect_complete", pending,
          strerror(pending));
    // Every connect failure collapses to BRERROR_NO_CONNECTION; the specific errno is only logged.
    return BRERROR_NO_CONNECTION;
  }
  return BRERROR_NONE;
}

brerror_t brsocket_poll(brpollfd_t *entries, int count, int timeoutMs) {
  if (count < 0 || (count > 0 && !entries)) return BRERROR_INVALID_ARGUMENT;
  pollfd onStack[BRSOCKET_POLL_STACK_ENTRIES];
  std::unique_ptr<pollfd, decltype(&free)> onHeap(nullptr, free);
  pollfd *fds = onStack;
  // Up to BRSOCKET_POLL_STACK_ENTRIES entries use the stack array, and larger sets are allocated
  // and freed by the unique_ptr on every return.
  if (count > BRSOCKET_POLL_STACK_ENTRIES) {
    onHeap.reset(static_cast<pollfd *>(malloc(sizeof(pollfd) * static_cast<size_t>(count))));
    if (!onHeap) return BRERROR_NO_MEMORY;
    fds = onHeap.get();
  }
  for (int i = 0; i < count; i++) {
    fds[i].fd = entries[i].socket;
    fds[i].events = toSystemEvents(entries[i].events);
    fds[i].revents = 0;
    // Clearing revents up front means an error return leaves no stale events in the caller's
    // entries.
    entries[i].revents = 0;
  }
  // The calling thread's operation bound cuts the wait short, and a cancel
  // of it is seen between slices; an ended bound makes the poll look once.
  if (timeoutMs < -1) timeoutMs = -1;
  const int64_t start = brthread__getticks();
  int rc;
  for (;;) {
    int32_t left = timeoutMs;
    if (timeoutMs > 0) {
      int64_t elapsed = brthread__getticks() - start;
      // The remaining time is recomputed from `start` on each pass. Example: timeoutMs 1000 with
      // 400 ms elapsed gives left 600. A timeout of 0 or -1 is passed through unchanged.
      left = elapsed >= timeoutMs ? 0 : static_cast<int32_t>(timeoutMs - elapsed);
    }
    int32_t wait = brop__waitSlice(left);
    rc = ::poll(fds, static_cast<nfds_t>(count), wait);
    // The loop ends when poll reports events or fails, when the slice was not shortened, or when
    // the operation state is negative. In the last case rc stays 0 and the call looks like a
    // timeout.
    if (rc != 0 || wait == left || brop__state() < 0) break;
  }
  if (rc < 0) {
    int err = errno;
    // EINTR is returned as BRERROR_INTERRUPTED without logging, and revents stay cleared.
    if (err == EINTR) return BRERROR_INTERRUPTED;
    brlog("BRSOCK", BRLOG_ERROR, "Failed [%s]: %d: %s!\n", "poll", err, strerror(err));
    return brsocket__maperror(err);
  }
  for (int i = 0; i < count; i++) entries[i].revents = fromSystemEvents(fds[i].revents);
  return rc;
}

brerror_t brsocket_recv(brsocket_t socket, void *buffer, int32_t size, int flags) {
  if (size < 0) return BRERROR_INVALID_ARGUMENT;
  ssize_t n = ::recv(socket, buffer, static_cast<size_t>(size), flags);
  // The byte count, including 0, is returned directly as a non-negative brerror_t.
  return n < 0 ? brsocket__maperror(errno) : static_cast<brerror_t>(n);
}

brerror_t brsocket_send(brsocket_t socket, const void *data, int32_t size, int flags) {
  if (size < 0) return BRERROR_INVALID_ARGUMENT;
  // MSG_NOSIGNAL is always added, so writing to a closed peer returns an error instead of raising
  // SIGPIPE.
  ssize_t n = ::send(socket, data, static_cast<size_t>(size), flags | kSendFlags);
  return n < 0 ? brsocket__maperror(errno) : static_cast<brerror_t>(n);
}

brerror_t brsocket_writev(brsocket_t socket, const struct iovec *vectors, int count) {
  if (count < 0) return BRERROR_INVALID_ARGUMENT;
  msghdr message{};
  message.msg_iov = const_cast<struct iovec *>(vectors);
  message.msg_iovlen = static_cast<size_t>(count);
  // sendmsg is used with no destination address, which acts as writev with the same no-signal
  // flag.
  ssize_t n = ::sendmsg(socket, &message, kSendFlags);
  if (n < 0) return brsocket__maperror(errno);
  // The count is clamped to INT32_MAX so it fits the int32 result range.
  return n > INT32_MAX ? INT32_MAX : static_cast<brerror_t>(n);
}

brerror_t brsocket_spliceToPipe(brsocket_t socket, int pipeFd, int32_t size) {
  if (size < 0 || pipeFd < 0) return BRERROR_INVALID_ARGUMENT;
  // The splice never blocks. EINVAL is reported as BRERROR_UNSUPPORTED, and any other errno is
  // mapped.
  ssize_t n = ::splice(socket, nullptr, pipeFd, nullptr, static_cast<size_t>(size),
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n >= 0) return static_cast<brerror_t>(n);
  return errno == EINVAL ? BRERROR_UNSUPPORTED : brsocket__maperror(errno);
}

brerror_t brsocket_close(brsocket_t socket) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread has just been given.
  if (::close(socket) < 0 && errno != EINTR) return brsocket__maperror(errno);
  return BRERROR_NONE;
}

brerror_t brsocket_shutdown(brsocket_t socket, int how) {
  int systemHow;
  switch (how) {
    case BRSOCKET_SHUT_RD: systemHow = SHUT_RD; break;
    case BRSOCKET_SHUT_WR: systemHow = SHUT_WR; break;
    case BRSOCKET_SHUT_RDWR: systemHow = SHUT_RDWR; break;
    default: return BRERROR_INVALID_ARGUMENT;
  }
  // Unknown `how` values are rejected before any system call.
  return ::shutdown(socket, systemHow) < 0 ? brsocket__maperror(errno) : BRERROR_NONE;
}

brerror_t brsocket_setsockopt(brsocket_t socket, int level, int option, const void *value,
                              uint32_t length) {
  // Non-blocking mode is set through fcntl rather than setsockopt and needs exactly a 4-byte
  // int32; any nonzero value turns it on.
  if (level == BRSOCKET_SOL_SOCKET && option == BRSOCKET_SO_NONBLOCKING) {
    if (!value || length != 4) return BRERROR_INVALID_ARGUMENT;
    int32_t on;
    memcpy(&on, value, sizeof on);
    return setNonBlocking(socket, on != 0);
  }
  for (const OptionMapping &m : kOptions) {
    if (m.level == level && m.option == option) {
      // Value and length are passed to the system unchanged, so the caller must supply the
      // system's expected layout.
      if (setsockopt(socket, m.systemLevel, m.systemOption, value, length) < 0) {
        return brsocket__maperror(errno);
      }
      return BRERROR_NONE;
    }
  }
  return BRERROR_NO_ENTRY;
}
