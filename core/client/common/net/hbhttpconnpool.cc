/*
 * Keeps idle HTTP connections for reuse, grouped by endpoint: scheme, case-insensitive host and
 * port. Each idle entry sits in two red-black trees under one mutex, one ordered by endpoint for
 * lookups and one by release time for evicting the oldest. getHTTPConn removes matching entries,
 * throws away any connection that is closed or has pending events, and otherwise opens a new one.
 * releaseHTTPConn checks the connection, inserts it and evicts the oldest entries beyond maxIdle.
 * Connections are destroyed outside the lock. A process-wide reference-counted instance backs the
 * free functions, which connect or destroy directly when no instance is set.
 */
#include "net/hbhttpconnpool.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/brlog.h"
#include "base/brstring.h"
#include "base/brthread.h"

namespace {

const char kTag[] = "HTTPCP";
// Connect time-out for every new connection. It is also the I/O time-out when the pool is built
// with -1 or no instance exists.
constexpr int32_t kDefaultTimeoutMs = 30000;

const char *orEmpty(const char *text) { return text ? text : ""; }

int compareEndpoint(IHBURL *a, IHBURL *b) {
  int c = strcmp(orEmpty(a->getScheme()), orEmpty(b->getScheme()));
  if (c == 0) c = brstrcasecmp(orEmpty(a->getHostname()), orEmpty(b->getHostname()));
  if (c == 0 && a->getPort() != b->getPort()) c = a->getPort() < b->getPort() ? -1 : 1;
  return c;
}

// Alive means idle: no data, no hang-up, no error waiting on the socket.
bool isAlive(BRHTTPConnection *conn) {
  // A zero time-out makes this a non-blocking check. Any pending data, hang-up or error gives a
  // result of 1, and so does any poll failure other than an interrupt, so none of these count as
  // alive. Interrupts are retried.
  if (!BRHTTPConnection__isConnected(conn)) return false;
  brpollfd_t entry{conn->sock, BRPOLL_IN | BRPOLL_PRI | BRPOLL_ERR | BRPOLL_HUP, 0};
  brerror_t rc;
  do {
    rc = brsocket_poll(&entry, 1, 0);
  } while (rc == BRERROR_INTERRUPTED);
  return rc == 0;
}

void discard(BRHTTPConnection *conn) { BRHTTPConnection__destroy(conn); }

}  // namespace

// The same entry pointer is stored in both trees. Entries removed from the trees are released with
// freeEntry, which does not touch conn.
struct HBHTTPConnPool_Data {
  IHBURL *url;  // one reference
  BRHTTPConnection *conn;
  // Set from brthread__getticks at release. The reap log divides the age by 1000 to print seconds.
  int64_t releaseTicks;
};

namespace {

int compareByEndpoint(const void *a, const void *b) {
  return compareEndpoint(static_cast<const HBHTTPConnPool_Data *>(a)->url,
                         static_cast<const HBHTTPConnPool_Data *>(b)->url);
}

// Oldest first, so brrbtree__first on byTime_ gives the next entry to evict.
int compareByTime(const void *a, const void *b) {
  int64_t ta = static_cast<const HBHTTPConnPool_Data *>(a)->releaseTicks;
  int64_t tb = static_cast<const HBHTTPConnPool_Data *>(b)->releaseTicks;
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

// Drops the url reference taken in releaseHTTPConn. The caller must have already destroyed conn or
// handed it out.
void freeEntry(HBHTTPConnPool_Data *entry) {
  entry->url->dnref();
  delete entry;
}

}  // namespace

// An ioTimeoutMs of -1 selects 30000. A negative maxIdle acts as 0 when connections are released.
HBHTTPConnPool::HBHTTPConnPool(int32_t ioTimeoutMs, int32_t maxIdle)
    : ioTimeoutMs_(ioTimeoutMs == -1 ? kDefaultTimeoutMs : ioTimeoutMs), maxIdle_(maxIdle) {
  // Only a process out of memory fails here, and the constructor has no way
  // to report it.
  brerror_t err = brmutex__new_named(&mutex_, BRMUTEX_HERE);
  BRASSERT(err == 0);
  brrbtree__init(&byEndpoint_, compareByEndpoint, nullptr);
  brrbtree__init(&byTime_, compareByTime, nullptr);
}

HBHTTPConnPool::~HBHTTPConnPool() {
  // shutdown needs the trees and the mutex, so it runs before they are torn down.
  shutdown();
  brrbtree__deinit(&byEndpoint_);
  brrbtree__deinit(&byTime_);
  brmutex__destroy(mutex_);
}

uint32_t HBHTTPConnPool::idleCount() {
  BRMutexLock lock(mutex_);
  return brrbtree__size(&byTime_);
}

// The caller holds mutex_. Removing from both trees together keeps them holding the same entries.
void HBHTTPConnPool::removeLocked(HBHTTPConnPool_Data *entry) {
  brrbtree__removedata(&byEndpoint_, entry, entry);
  brrbtree__removedata(&byTime_, entry, entry);
}

// Takes one entry for the url's endpoint out of both trees, or returns nullptr. It also returns
// the tree sizes left afterwards, which are used only for logging.
HBHTTPConnPool_Data *HBHTTPConnPool::takeIdle(IHBURL *url, uint32_t *endpointLen,
                                              uint32_t *timeLen) {
  BRMutexLock lock(mutex_);
  HBHTTPConnPool_Data probe{url, nullptr, 0};
  brrbtree__node_s *node = brrbtree__find(&byEndpoint_, &probe);
  // Guards against a node returned for a different endpoint.
  if (!node || compareByEndpoint(node->key, &probe) != 0) return nullptr;
  auto *entry = static_cast<HBHTTPConnPool_Data *>(node->data);
  removeLocked(entry);
  *endpointLen = brrbtree__size(&byEndpoint_);
  *timeLen = brrbtree__size(&byTime_);
  return entry;
}

// A parse error is returned without writing *out.
brerror_t HBHTTPConnPool::getHTTPConn(const char *url, BRHTTPConnection **out) {
  IHBURL *parsed = nullptr;
  brerror_t err = HBURL__newFromString(&parsed, url);
  if (err < 0) return err;
  err = getHTTPConn(parsed, out);
  parsed->dnref();
  return err;
}

// Each entry taken is freed at once. Its connection is then either handed out, or destroyed so the
// next entry can be tried, and the lock is not held during these checks. When no idle connection
// survives, a new one opens with a 30000 ms connect time-out and ioTimeoutMs_ for both remaining
// time-outs.
brerror_t HBHTTPConnPool::getHTTPConn(IHBURL *url, BRHTTPConnection **out) {
  uint32_t endpointLen = 0;
  uint32_t timeLen = 0;
  while (HBHTTPConnPool_Data *entry = takeIdle(url, &endpointLen, &timeLen)) {
    BRHTTPConnection *conn = entry->conn;
    freeEntry(entry);
    if (!BRHTTPConnection__isConnected(conn)) {
      brlog(kTag, BRLOG_DEBUG, "Connection already closed...\n");
      discard(conn);
      continue;
    }
    if (!isAlive(conn)) {
      discard(conn);
      continue;
    }
    brlog(kTag, BRLOG_DEBUG, "Reusing Connection (TREE LEN: %d,%d)\n", endpointLen, timeLen);
    *out = conn;
    return 0;
  }
  const char *scheme = url->getScheme();
  const char *host = orEmpty(url->getHostname());
  brlog(kTag, BRLOG_DEBUG, ">>> [%s://%s:%u] New Connection Starting (%d,%d,%d)\n", scheme, host,
        url->getPort(), kDefaultTimeoutMs, ioTimeoutMs_, ioTimeoutMs_);
  brerror_t err = BRHTTPConnection__new(out, scheme, host, url->getPort(), 0, kDefaultTimeoutMs,
                                        ioTimeoutMs_, ioTimeoutMs_);
  if (err < 0) {
    brlog(kTag, BRLOG_ERROR, ">>> [%s://%s:%u] FAILED TO CONNECT: %d\n", scheme, host,
          url->getPort(), err);
  }
  return err;
}

// Releasing always takes ownership of conn, so conn is destroyed even when the url cannot be
// parsed.
brerror_t HBHTTPConnPool::releaseHTTPConn(const char *url, BRHTTPConnection *conn) {
  IHBURL *parsed = nullptr;
  brerror_t err = HBURL__newFromString(&parsed, url);
  if (err < 0) {
    discard(conn);
    return err;
  }
  err = releaseHTTPConn(parsed, conn);
  parsed->dnref();
  return err;
}

// conn is consumed on every path. A closed connection is dropped with a result of 0. One with
// pending data or events is dropped with BRERROR_INVALID_ARGUMENT, and a failed allocation gives
// BRERROR_NO_MEMORY.
brerror_t HBHTTPConnPool::releaseHTTPConn(IHBURL *url, BRHTTPConnection *conn) {
  if (!BRHTTPConnection__isConnected(conn)) {
    brlog(kTag, BRLOG_DEBUG, ">>> [%s://%s:%u] Dropping CLOSED Connection\n", url->getScheme(),
          orEmpty(url->getHostname()), url->getPort());
    discard(conn);
    return 0;
  }
  if (!isAlive(conn)) {
    discard(conn);
    return BRERROR_INVALID_ARGUMENT;
  }
  auto *entry = new (std::nothrow) HBHTTPConnPool_Data{url, conn, brthread__getticks()};
  if (!entry) {
    brlog(kTag, BRLOG_ERROR, "FAILED TO INSERT URL NODE\n");
    discard(conn);
    return BRERROR_NO_MEMORY;
  }
  // The entry keeps its own reference to url after the caller releases theirs.
  url->upref();
  std::vector<HBHTTPConnPool_Data *> reaped;
  {
    BRMutexLock lock(mutex_);
    brrbtree__node_s *a = brrbtree__insert(&byEndpoint_, entry, entry);
    // byTime_ is filled only if the endpoint insert succeeded. On failure the endpoint insert is
    // undone, so neither tree holds the entry.
    brrbtree__node_s *b = a ? brrbtree__insert(&byTime_, entry, entry) : nullptr;
    if (!b) {
      if (a) brrbtree__remove(&byEndpoint_, a);
      entry = nullptr;
    }
    // Evicts oldest first until at most maxIdle remain. With maxIdle 2 and a third release, the
    // oldest entry goes. With maxIdle 0 the entry just inserted is the only one and is evicted at
    // once, yet the call still returns 0.
    while (entry && brrbtree__size(&byTime_) > static_cast<uint32_t>(maxIdle_ < 0 ? 0 : maxIdle_)) {
      auto *oldest = static_cast<HBHTTPConnPool_Data *>(brrbtree__first(&byTime_)->data);
      removeLocked(oldest);
      reaped.push_back(oldest);
    }
  }
  // Undoes the url reference taken above and destroys conn.
  if (!entry) {
    brlog(kTag, BRLOG_ERROR, "FAILED TO INSERT URL NODE\n");
    url->dnref();
    discard(conn);
    return BRERROR_NO_MEMORY;
  }
  // Evicted connections are destroyed after the lock is released.
  int64_t now = brthread__getticks();
  for (HBHTTPConnPool_Data *old : reaped) {
    brlog(kTag, BRLOG_DEBUG, ">>> [%s://%s:%u] REAPING OLD HTTP CONN (%llds OLD)\n",
          old->url->getScheme(), orEmpty(old->url->getHostname()), old->url->getPort(),
          static_cast<long long>((now - old->releaseTicks) / 1000));
    discard(old->conn);
    freeEntry(old);
  }
  return 0;
}

// Empties both trees under the lock, then destroys every connection outside it. The pool stays
// usable, now empty.
brerror_t HBHTTPConnPool::shutdown() {
  std::vector<HBHTTPConnPool_Data *> all;
  {
    BRMutexLock lock(mutex_);
    for (brrbtree__node_s *n = brrbtree__first(&byTime_); n; n = brrbtree__next(&byTime_, n)) {
      all.push_back(static_cast<HBHTTPConnPool_Data *>(n->data));
    }
    brrbtree__removeall(&byEndpoint_);
    brrbtree__removeall(&byTime_);
  }
  brlog(kTag, BRLOG_DEBUG, "Destroying Connection Pool (Length: %d)\n",
        static_cast<int>(all.size()));
  for (HBHTTPConnPool_Data *entry : all) {
    discard(entry->conn);
    freeEntry(entry);
  }
  return 0;
}

namespace {

// Holds one reference to the pool.
IHBHTTPConnPool *g_instance;  // guarded by instanceMutex()

// Created once on first use; initialising a function-local static is thread-safe in C++11.
brmutex_t instanceMutex() {
  static brmutex_t mutex = [] {
    brmutex_t created = nullptr;
    brerror_t err = brmutex__new_named(&created, BRMUTEX_HERE);
    BRASSERT(err == 0);
    return created;
  }();
  return mutex;
}

}  // namespace

// The new pool is referenced before the swap, and the previous one is released outside the lock.
// Passing null clears the instance.
brerror_t HBHTTPConnPool__setInstance(IHBHTTPConnPool *pool) {
  if (pool) pool->upref();
  IHBHTTPConnPool *previous;
  {
    BRMutexLock lock(instanceMutex());
    previous = g_instance;
    g_instance = pool;
  }
  if (previous) previous->dnref();
  return 0;
}

// The caller receives a reference and must dnref it. BRERROR_NO_ENTRY means no instance is set.
brerror_t HBHTTPConnPool__getInstance(IHBHTTPConnPool **out) {
  BRMutexLock lock(instanceMutex());
  if (!g_instance) return BRERROR_NO_ENTRY;
  g_instance->upref();
  *out = g_instance;
  return 0;
}

brerror_t HBHTTPConnPool__getHTTPConn(const char *url, BRHTTPConnection **out) {
  IHBHTTPConnPool *pool = nullptr;
  if (HBHTTPConnPool__getInstance(&pool) == 0) {
    brerror_t err = pool->getHTTPConn(url, out);
    pool->dnref();
    return err;
  }
  // Without a pool, each call opens an unpooled connection with 30000 ms for all three time-outs.
  IHBURL *parsed = nullptr;
  brerror_t err = HBURL__newFromString(&parsed, url);
  if (err < 0) return err;
  err = BRHTTPConnection__new(out, parsed->getScheme(), orEmpty(parsed->getHostname()),
                              parsed->getPort(), 0, kDefaultTimeoutMs, kDefaultTimeoutMs,
                              kDefaultTimeoutMs);
  parsed->dnref();
  return err;
}

brerror_t HBHTTPConnPool__releaseHTTPConn(const char *url, BRHTTPConnection *conn) {
  IHBHTTPConnPool *pool = nullptr;
  if (HBHTTPConnPool__getInstance(&pool) == 0) {
    brerror_t err = pool->releaseHTTPConn(url, conn);
    pool->dnref();
    return err;
  }
  // Without a pool there is nothing to keep, so the connection is destroyed and the call returns
  // 0.
  BRHTTPConnection__destroy(conn);
  return 0;
}
