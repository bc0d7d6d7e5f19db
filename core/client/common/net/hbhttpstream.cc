#include "net/hbhttpstream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "base/bropbound.h"
#include "io/hbstream_posix.h"

namespace {

constexpr const char *kTag = "HSTREAM";
constexpr int32_t kTimeoutMs = 30000;
// Piece size for resending the spool and for discarding a body up to an
// offset when the caller's buffer is small.
constexpr int32_t kCopyBlock = 128 * 1024;
constexpr int32_t kPathMax = 4096;

bool isRetryable(brerror_t err) {
  return err == BRERROR_NO_CONNECTION || err == BRERROR_TIMED_OUT ||
         err == BRERROR_CONNECTION_RESET || err == BRERROR_CONNECTION_ABORTED;
}

// A pause never outlasts the operation it serves.
void realSleep(int64_t ms, void *) { brop__sleep(ms); }

bool hasLineBreak(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

char *copyText(const char *text) {
  size_t len = text ? strlen(text) : 0;
  char *copy = new (std::nothrow) char[len + 1];
  if (copy) {
    if (len) memcpy(copy, text, len);
    copy[len] = '\0';
  }
  return copy;
}

// The request target for a decoded URL path: bytes that may not stand in a
// request line (controls, blanks, non-ASCII, '%' and the unsafe marks) are
// percent-encoded again, so a path can never split the request line.
bool encodeTarget(const char *path, char *out, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  if (!path || !*path) path = "/";
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(path); *c; ++c) {
    bool plain = *c > 0x20 && *c < 0x7f && !strchr("%\"<>\\^`{|}#", *c);
    if (n + (plain ? 1 : 3) >= size) return false;
    if (plain) {
      out[n++] = static_cast<char>(*c);
    } else {
      out[n++] = '%';
      out[n++] = kHex[*c >> 4];
      out[n++] = kHex[*c & 0xf];
    }
  }
  out[n] = '\0';
  return true;
}

// Reads a decimal number of at most 63 bits; advances *text past it.
bool parseNumber(const char **text, int64_t *out) {
  const char *c = *text;
  if (*c < '0' || *c > '9') return false;
  int64_t value = 0;
  for (; *c >= '0' && *c <= '9'; ++c) {
    int digit = *c - '0';
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *text = c;
  *out = value;
  return true;
}

}  // namespace

brerror_t HBHTTPStream__parseContentRange(const char *text, int64_t *first, int64_t *last,
                                          int64_t *total) {
  if (!text) return BRERROR_INVALID_ARGUMENT;
  while (*text == ' ' || *text == '\t') ++text;
  if (strncasecmp(text, "bytes", 5) != 0) return BRERROR_INVALID_ARGUMENT;
  text += 5;
  if (*text != ' ' && *text != '\t') return BRERROR_INVALID_ARGUMENT;
  while (*text == ' ' || *text == '\t') ++text;
  int64_t a, b, t = -1;
  if (!parseNumber(&text, &a) || *text++ != '-' || !parseNumber(&text, &b) || *text++ != '/') {
    return BRERROR_INVALID_ARGUMENT;
  }
  if (*text == '*') {
    ++text;
  } else if (!parseNumber(&text, &t)) {
    return BRERROR_INVALID_ARGUMENT;
  }
  while (*text == ' ' || *text == '\t') ++text;
  if (*text || b < a || (t >= 0 && b >= t)) return BRERROR_INVALID_ARGUMENT;
  *first = a;
  *last = b;
  *total = t;
  return 0;
}

// Everything behind the mutex. Functions named *Locked expect it held.
struct HBHTTPStreamPriv {
  HBHTTPStream *self = nullptr;
  IHBHTTPConnPool *pool = nullptr;
  IHBURL *url = nullptr;
  IHBHTTPStreamNotify *notify = nullptr;
  char *target = nullptr;  // the encoded request target
  char **headerNames = nullptr;
  char **headerValues = nullptr;
  int32_t headerCount = 0;
  bool hasContentLength = false;

  brmutex_t mutex = nullptr;
  uint32_t openFlags = 0;
  uint32_t hintFlags = 0;
  uint32_t state = 0;
  int64_t pos = 0;
  // The end of the furthest write, so that a read at the end of a held
  // GET's body looks again for data this stream wrote after it began.
  int64_t writtenEnd = 0;

  BRHTTPConnection *getConn = nullptr;
  BRHTTPRequest *getReq = nullptr;
  int64_t getOffset = 0;
  // Bytes a held GET delivered ahead of a read that overtook an earlier
  // one (parallel readers, a kernel's read-ahead), kept for that earlier
  // read: [stashOffset, stashOffset + stashLen). Without it the earlier
  // read would end the GET and a new one would start behind it.
  char *stash = nullptr;
  int64_t stashOffset = 0;
  int32_t stashLen = 0;

  BRHTTPConnection *putConn = nullptr;
  BRHTTPRequest *putReq = nullptr;
  int64_t putNext = 0;

  // Writes accepted but not yet confirmed by a PUT's final answer: the
  // range [pendStart, pendStart + pendLen). While spoolOk, its bytes are in
  // the spool file (from its start) and can be sent again; pendTruncate
  // tells that they replace the whole remote file.
  IHBStream *spool = nullptr;
  int64_t pendStart = 0;
  int64_t pendLen = 0;
  bool pendTruncate = false;
  bool spoolOk = true;
  int64_t spoolLimit = HBHTTPSTREAM_SPOOL_MAX;
  // Accepted writes that were lost without being reported yet: the next
  // sync or close answers this error.
  brerror_t lost = 0;

  hbhttpstream_sleep_f sleep = realSleep;
  void *sleepUser = nullptr;

  ~HBHTTPStreamPriv() {
    for (int32_t i = 0; i < headerCount; ++i) {
      delete[] headerNames[i];
      delete[] headerValues[i];
    }
    delete[] headerNames;
    delete[] headerValues;
    delete[] target;
    delete[] stash;
    if (spool) spool->dnref();
    if (notify) notify->dnref();
    if (url) url->dnref();
    if (pool) pool->dnref();
    if (mutex) brmutex__destroy(mutex);
  }

  // Binds a new stream to its state; null when out of memory.
  static HBHTTPStream *attach(HBHTTPStreamPriv *p) {
    auto *stream = new (std::nothrow) HBHTTPStream;
    if (stream) {
      stream->p_ = p;
      p->self = stream;
    }
    return stream;
  }

  const char *scheme() { return url->getScheme(); }
  // The target as logs show it: an older service carries the user's token
  // in the path, so only the last segment (the file) is shown.
  const char *logTarget() {
    const char *slash = target ? strrchr(target, '/') : nullptr;
    if (!slash || slash == target) return target ? target : "";
    logTarget_ = std::string("/\xe2\x80\xa6") + slash;
    return logTarget_.c_str();
  }
  std::string logTarget_;
  const char *host() { return url->getHostname() ? url->getHostname() : ""; }
  unsigned port() { return url->getPort(); }

  // Connections.
  brerror_t takeConn(BRHTTPConnection **out) {
    if (pool) return pool->getHTTPConn(url, out);
    uint16_t p = url->getPort();
    return BRHTTPConnection__new(out, scheme(), host(), p, 0, kTimeoutMs, kTimeoutMs, kTimeoutMs);
  }
  void giveConn(BRHTTPConnection *conn) {
    if (!conn) return;
    if (pool) {
      pool->releaseHTTPConn(url, conn);
    } else {
      BRHTTPConnection__destroy(conn);
    }
  }
  void endRequest(BRHTTPConnection **conn, BRHTTPRequest **req) {
    if (*req) BRHTTPRequest__destroy(*req);
    giveConn(*conn);
    *req = nullptr;
    *conn = nullptr;
  }
  void endGet() { endRequest(&getConn, &getReq); }
  void dropStash() { stashLen = 0; }

  brerror_t newRequest(const char *method, BRHTTPConnection **connOut, BRHTTPRequest **reqOut) {
    BRHTTPConnection *conn = nullptr;
    brerror_t err = takeConn(&conn);
    if (err < 0) return err;
    BRHTTPRequest *req = nullptr;
    err = BRHTTPConnection__newRequest(conn, &req, method, target, "HTTP/1.1");
    if (err < 0) {
      giveConn(conn);
      return err;
    }
    if (notify) notify->requestCreated(conn, req, method, target, "HTTP/1.1");
    for (int32_t i = 0; i < headerCount; ++i) {
      BRHTTPRequest__addRequestHeader(req, headerNames[i], headerValues[i]);
    }
    *connOut = conn;
    *reqOut = req;
    return 0;
  }

  // Reading. A read puts its bytes into the caller's memory, or (no
  // buffer) splices them into a pipe.
  struct Sink {
    char *buffer;
    int pipeFd;
  };
  brerror_t receiveLocked(const Sink &sink, int32_t at, int32_t size);
  brerror_t readHeldLocked(const Sink &sink, int32_t size, bool *ended);
  brerror_t openGetLocked(char *buffer, int32_t size, int64_t offset, bool *held);
  brerror_t preadLocked(const Sink &sink, int32_t size, int64_t offset);
  void stashSkippedLocked(int64_t offset);

  // Writing.
  brerror_t sendBodyLocked(const char *data, int32_t size, int32_t *taken);
  brerror_t startPutLocked(int64_t offset, bool truncate);
  brerror_t finishPutLocked();
  brerror_t spoolAppendLocked(const char *data, int32_t size);
  brerror_t resendLocked();
  void dropPendingLocked(brerror_t why);
  void putBrokenLocked(brerror_t why);
  brerror_t flushLocked();
  brerror_t pwriteAttemptLocked(const char *data, int32_t size, int64_t offset);
};

// ---- Reading ----------------------------------------------------------------

brerror_t HBHTTPStreamPriv::receiveLocked(const Sink &sink, int32_t at, int32_t size) {
  if (sink.buffer) return BRHTTPRequest__receiveResponseBody(getReq, sink.buffer + at, size);
  return BRHTTPRequest__spliceResponseBody(getReq, sink.pipeFd, size);
}

// Reads from the held GET until `size` bytes or the end of its body. *ended
// tells that the body ended before anything was read.
brerror_t HBHTTPStreamPriv::readHeldLocked(const Sink &sink, int32_t size, bool *ended) {
  *ended = false;
  int32_t got = 0;
  while (got < size) {
    brerror_t n = receiveLocked(sink, got, size - got);
    if (n == BRERROR_TRY_AGAIN) continue;
    if (!sink.buffer && (n == BRERROR_UNSUPPORTED || n == BRERROR_NO_SPACE)) {
      // Nothing was consumed: the response stays held for a copying read.
      if (got == 0) return n;
      break;
    }
    if (n < 0) {
      // A response that failed cannot be read on.
      endGet();
      if (got == 0) return n;
      break;
    }
    if (n == 0) {
      endGet();
      if (got == 0) *ended = true;
      break;
    }
    got += n;
  }
  getOffset += got;
  return got;
}

// Sends a GET for `offset` and acts on the answer. *held tells that the
// response is now held at `offset` and the caller reads from it; otherwise
// the result is final.
brerror_t HBHTTPStreamPriv::openGetLocked(char *buffer, int32_t size, int64_t offset, bool *held) {
  *held = false;
  BRHTTPConnection *conn = nullptr;
  BRHTTPRequest *req = nullptr;
  brerror_t err = newRequest("GET", &conn, &req);
  if (err < 0) return err;
  const bool linear = (hintFlags & HBHTTPSTREAM_HINT_LINEAR) != 0;
  char range[64];
  if (linear) {
    if (offset > 0) {
      snprintf(range, sizeof range, "bytes=%lld-", static_cast<long long>(offset));
      BRHTTPRequest__addRequestHeader(req, "Range", range);
    }
  } else {
    snprintf(range, sizeof range, "bytes=%lld-%lld", static_cast<long long>(offset),
             static_cast<long long>(offset + size - 1));
    BRHTTPRequest__addRequestHeader(req, "Range", range);
  }
  brerror_t status = BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0);
  if (status == 206) {
    if (state & HBHTTPSTREAM_STATE_NORANGE) {
      brlog(kTag, BRLOG_INFO, "GET [%s://%s:%u%s] Supports Range\n", scheme(), host(), port(),
            logTarget());
      state &= ~HBHTTPSTREAM_STATE_NORANGE;
    }
    // A range other than the one asked for would hand out the wrong bytes.
    const char *cr = BRHTTPRequest__getResponseHeader(req, "Content-Range");
    int64_t first, last, total;
    if (cr && (HBHTTPStream__parseContentRange(cr, &first, &last, &total) < 0 || first != offset ||
               (!linear && last > offset + size - 1))) {
      brlog(kTag, BRLOG_ERROR, "GET [%s://%s:%u%s] Unexpected Content-Range '%s' for %lld\n",
            scheme(), host(), port(), logTarget(), cr, static_cast<long long>(offset));
      endRequest(&conn, &req);
      return BRERROR_IO;
    }
    if (!linear) {
      int32_t got = 0;
      brerror_t n = 0;
      while (got < size) {
        n = BRHTTPRequest__receiveResponseBody(req, buffer + got, size - got);
        if (n == BRERROR_TRY_AGAIN) continue;
        if (n <= 0) break;
        got += n;
      }
      endRequest(&conn, &req);
      return got > 0 ? got : n;
    }
    getConn = conn;
    getReq = req;
    getOffset = offset;
    *held = true;
    return 0;
  }
  if (status == 200) {
    if (linear) {
      brlog(kTag, BRLOG_DEBUG, "GET [%s://%s:%u%s] Preferring Linear -- May support Range\n",
            scheme(), host(), port(), logTarget());
    } else {
      brlog(kTag, BRLOG_INFO, "GET [%s://%s:%u%s] Doesn't support Range\n", scheme(), host(),
            port(), logTarget());
      state |= HBHTTPSTREAM_STATE_NORANGE;
    }
    int64_t at = 0;
    brerror_t n = 0;
    // The caller's buffer serves as scratch when it is large enough;
    // otherwise the request discards 4,096 bytes a call.
    const int32_t scratch = size >= BRHTTP_HEAD_SIZE ? size : BRHTTP_HEAD_SIZE;
    while (at < offset) {
      int64_t want = offset - at;
      if (want > scratch) want = scratch;
      n = BRHTTPRequest__receiveResponseBody(req, size >= BRHTTP_HEAD_SIZE ? buffer : nullptr,
                                             static_cast<int32_t>(want));
      if (n == BRERROR_TRY_AGAIN) continue;
      if (n <= 0) break;
      brlog(kTag, BRLOG_TRACE, "@@@ %p [%s://%s:%u%s] PREAD-DISCARD %u @ %lld/%lld\n",
            static_cast<void *>(self), scheme(), host(), port(), logTarget(),
            static_cast<unsigned>(n), static_cast<long long>(at), static_cast<long long>(offset));
      at += n;
    }
    if (at < offset) {
      endRequest(&conn, &req);
      return n;
    }
    getConn = conn;
    getReq = req;
    getOffset = offset;
    *held = true;
    return 0;
  }
  if (status == 416) {
    endRequest(&conn, &req);
    return 0;
  }
  brlog(kTag, BRLOG_WARNING, "GET [%s://%s:%u%s] Returned %d result! %d\n", scheme(), host(),
        port(), logTarget(), status, status < 0 ? status : BRERROR_IO);
  endRequest(&conn, &req);
  return status < 0 ? status : BRERROR_IO;
}

brerror_t HBHTTPStreamPriv::preadLocked(const Sink &sink, int32_t size, int64_t offset) {
  if (size < 0 || offset < 0 || (size > 0 && !sink.buffer && sink.pipeFd < 0)) {
    return BRERROR_INVALID_ARGUMENT;
  }
  if (size == 0) return 0;
  // A read must see what this stream wrote: writes not yet confirmed
  // reach the file only once their PUT completes.
  if ((putReq || pendLen > 0) && (pendTruncate || offset + size > pendStart)) {
    brerror_t err = flushLocked();
    if (err < 0) return err;
  }
  if (stashLen > 0 && offset >= stashOffset && offset < stashOffset + stashLen) {
    // The stash is memory already: a copying read serves it.
    if (!sink.buffer) return BRERROR_UNSUPPORTED;
    int64_t avail = stashOffset + stashLen - offset;
    int32_t n = avail < size ? static_cast<int32_t>(avail) : size;
    memcpy(sink.buffer, stash + (offset - stashOffset), static_cast<size_t>(n));
    return n;
  }
  if (getReq && offset > getOffset && offset - getOffset <= HBHTTPSTREAM_STASH_MAX)
    stashSkippedLocked(offset);
  if (getReq && offset == getOffset) {
    bool ended = false;
    brerror_t n = readHeldLocked(sink, size, &ended);
    if (!ended) return n;
    if (writtenEnd <= offset) return 0;
  }
  endGet();
  dropStash();
  bool held = false;
  brerror_t n = openGetLocked(sink.buffer, size, offset, &held);
  if (!held) return n;
  // A fresh response that ends at once: the end of the file.
  bool ended = false;
  n = readHeldLocked(sink, size, &ended);
  return ended ? 0 : n;
}

// Reads the held GET up to `offset` into the stash, which then holds what
// was skipped (all of it unless the response failed or ended early).
void HBHTTPStreamPriv::stashSkippedLocked(int64_t offset) {
  if (!stash) {
    stash = new (std::nothrow) char[HBHTTPSTREAM_STASH_MAX];
    if (!stash) return;
  }
  stashOffset = getOffset;
  stashLen = 0;
  bool ended = false;
  brerror_t n = readHeldLocked({stash, -1}, static_cast<int32_t>(offset - getOffset), &ended);
  if (n > 0) stashLen = n;
}

// ---- Writing ----------------------------------------------------------------

// Sends all of `data` as body of the held PUT. *taken counts the bytes the
// request took before an error.
brerror_t HBHTTPStreamPriv::sendBodyLocked(const char *data, int32_t size, int32_t *taken) {
  *taken = 0;
  while (*taken < size) {
    brerror_t n = BRHTTPRequest__writeRequestBody(putReq, data + *taken, size - *taken);
    if (n == BRERROR_TRY_AGAIN) continue;
    if (n < 0) return n;
    *taken += n;
  }
  return 0;
}

brerror_t HBHTTPStreamPriv::startPutLocked(int64_t offset, bool truncate) {
  BRHTTPConnection *conn = nullptr;
  BRHTTPRequest *req = nullptr;
  brerror_t err = newRequest("PUT", &conn, &req);
  if (err < 0) return err;
  if (!truncate) {
    char range[64];
    snprintf(range, sizeof range, "bytes=%lld-", static_cast<long long>(offset));
    BRHTTPRequest__addRequestHeader(req, "Range", range);
  }
  BRHTTPRequest__addRequestHeader(req, "Expect", "100-Continue");
  if (!hasContentLength) BRHTTPRequest__addRequestHeader(req, "Transfer-Encoding", "chunked");
  brerror_t status = BRHTTPRequest__receive100ResponseHeader(req);
  if (status == 100) {
    putConn = conn;
    putReq = req;
    putNext = offset;
    return 0;
  }
  endRequest(&conn, &req);
  if (status < 0) {
    brlog(kTag, BRLOG_WARNING, "PUT [%s://%s:%u%s] Failed: %d!\n", scheme(), host(), port(),
          logTarget(), status);
    return status;
  }
  brlog(kTag, BRLOG_WARNING, "PUT [%s://%s:%u%s] Returned %d result!\n", scheme(), host(), port(),
        logTarget(), status);
  state |= HBHTTPSTREAM_STATE_UPLOADS_REFUSED;
  return BRERROR_UNSUPPORTED;
}

// Ends the held PUT and reads its final answer. Success confirms the
// pending writes; a refusal loses them (-8); a transport error leaves them
// pending for a resend when the spool has them all.
brerror_t HBHTTPStreamPriv::finishPutLocked() {
  brerror_t status = BRHTTPRequest__receiveResponseHeader(putReq, nullptr, 0, nullptr, 0);
  endRequest(&putConn, &putReq);
  if (status >= 0 && status < 400) {
    pendLen = 0;
    pendTruncate = false;
    spoolOk = true;
    return 0;
  }
  if (status >= 400) {
    brlog(kTag, BRLOG_WARNING, "PUT [%s://%s:%u%s] Returned %d result!\n", scheme(), host(), port(),
          logTarget(), status);
    dropPendingLocked(BRERROR_IO);
    return BRERROR_IO;
  }
  brlog(kTag, BRLOG_WARNING, "PUT [%s://%s:%u%s] Failed: %d!\n", scheme(), host(), port(),
        logTarget(), status);
  putBrokenLocked(status);
  return status;
}

// Forgets the pending writes; when there were any, their loss is owed to
// the next sync or close.
void HBHTTPStreamPriv::dropPendingLocked(brerror_t why) {
  if (pendLen > 0 && lost == 0) lost = why;
  pendLen = 0;
  pendTruncate = false;
  spoolOk = true;
}

// The held PUT is gone without a final answer: its writes stay pending when
// the spool can send them again, else they are lost.
void HBHTTPStreamPriv::putBrokenLocked(brerror_t why) {
  if (putReq) endRequest(&putConn, &putReq);
  if (!spoolOk) dropPendingLocked(why);
  if (pendLen > 0) {
    brlog(kTag, BRLOG_WARNING, "@@@ [%s://%s:%u%s] PUT broken (%d): %lld bytes @ %lld pending\n",
          scheme(), host(), port(), logTarget(), why, static_cast<long long>(pendLen),
          static_cast<long long>(pendStart));
  }
}

brerror_t HBHTTPStreamPriv::spoolAppendLocked(const char *data, int32_t size) {
  if (!spoolOk) return 0;
  if (pendLen + size > spoolLimit) {
    spoolOk = false;
    return 0;
  }
  if (!spool) {
    brerror_t err = HBStream__newTempStream(&spool, HBSTREAM_READ | HBSTREAM_WRITE, nullptr, 0);
    if (err < 0) {
      spool = nullptr;
      spoolOk = false;
      return 0;
    }
  }
  if (pendLen == 0 && spool->seek(0, HBSEEK_SET) != 0) {
    spoolOk = false;
    return 0;
  }
  int32_t done = 0;
  while (done < size) {
    brerror_t n = spool->write(data + done, size - done);
    if (n <= 0) {
      spoolOk = false;
      return 0;
    }
    done += n;
  }
  return 0;
}

// Sends the pending writes again as one new PUT, held open afterwards.
brerror_t HBHTTPStreamPriv::resendLocked() {
  brlog(kTag, BRLOG_INFO, "@@@ [%s://%s:%u%s] RESEND %lld @ %lld\n", scheme(), host(), port(),
        logTarget(), static_cast<long long>(pendLen), static_cast<long long>(pendStart));
  brerror_t err = startPutLocked(pendStart, pendTruncate);
  if (err < 0) {
    if (err == BRERROR_UNSUPPORTED) dropPendingLocked(err);
    return err;
  }
  if (spool->seek(0, HBSEEK_SET) != 0) {
    putBrokenLocked(BRERROR_IO);
    dropPendingLocked(BRERROR_IO);
    return BRERROR_IO;
  }
  char *block = new (std::nothrow) char[kCopyBlock];
  if (!block) {
    endRequest(&putConn, &putReq);
    return BRERROR_NO_MEMORY;
  }
  int64_t sent = 0;
  while (sent < pendLen) {
    int64_t want = pendLen - sent;
    if (want > kCopyBlock) want = kCopyBlock;
    brerror_t n = spool->read(block, static_cast<int32_t>(want));
    if (n <= 0) {
      err = BRERROR_IO;
      break;
    }
    int32_t taken = 0;
    err = sendBodyLocked(block, n, &taken);
    if (err < 0) break;
    sent += n;
  }
  delete[] block;
  if (err < 0) {
    putBrokenLocked(err);
    if (err == BRERROR_IO) dropPendingLocked(BRERROR_IO);
    return err;
  }
  putNext = pendStart + pendLen;
  return 0;
}

// Completes the held PUT, or sends the pending writes again and completes
// them.
brerror_t HBHTTPStreamPriv::flushLocked() {
  if (!putReq && pendLen > 0) {
    brerror_t err = resendLocked();
    if (err < 0) return err;
  }
  if (!putReq) return 0;
  return finishPutLocked();
}

brerror_t HBHTTPStreamPriv::pwriteAttemptLocked(const char *data, int32_t size, int64_t offset) {
  if (state & HBHTTPSTREAM_STATE_UPLOADS_REFUSED) return HBHTTPSTREAM_ERROR_UPLOADS_REFUSED;
  dropStash();
  // Bytes a held GET has not delivered yet may be older than this write.
  if (getReq && offset + size > getOffset) endGet();
  // Pending writes of a broken PUT go first, so that nothing accepted is
  // skipped.
  if (!putReq && pendLen > 0) {
    brerror_t err = resendLocked();
    if (err < 0) return err;
  }
  // A spool that could not take this write is confirmed first, so that it
  // always holds every pending byte.
  if (putReq && offset == putNext && spoolLimit > 0 && pendLen > 0 && pendLen + size > spoolLimit) {
    brerror_t err = finishPutLocked();
    if (err < 0) return err;
  }
  if (putReq && offset != putNext) {
    brlog(kTag, BRLOG_DEBUG, "@@@ [%s://%s:%u%s] PWRITE %u @ %lld != %lld\n", scheme(), host(),
          port(), logTarget(), static_cast<unsigned>(size), static_cast<long long>(offset),
          static_cast<long long>(putNext));
    brerror_t err = finishPutLocked();
    if (err < 0) return err;
  }
  if (!putReq) {
    if (state & HBHTTPSTREAM_STATE_NORANGE) {
      brlog(kTag, BRLOG_WARNING,
            "@@@ [%s://%s:%u%s] PWRITE %u @ %lld : %d ((( LINEAR MODE "
            "UNSUPPORTED )))\n",
            scheme(), host(), port(), logTarget(), static_cast<unsigned>(size),
            static_cast<long long>(offset), BRERROR_UNSUPPORTED);
      return BRERROR_UNSUPPORTED;
    }
    bool truncate = (openFlags & HBSTREAM_TRUNCATE) != 0;
    if (truncate && offset > 0) {
      brlog(kTag, BRLOG_DEBUG, "@@@     -- TRUNCATING NOW\n");
      brerror_t err = startPutLocked(0, true);
      if (err < 0) return err;
      err = finishPutLocked();
      if (err < 0) return err;
      openFlags &= ~HBSTREAM_TRUNCATE;
      truncate = false;
    }
    brerror_t err = startPutLocked(offset, truncate);
    if (err < 0) return err;
    if (truncate) openFlags &= ~HBSTREAM_TRUNCATE;
    pendStart = offset;
    pendLen = 0;
    pendTruncate = truncate;
    spoolOk = true;
  }
  int32_t taken = 0;
  brerror_t err = sendBodyLocked(data, size, &taken);
  if (err == BRERROR_TIMED_OUT && taken == 0) return err;
  if (err < 0 && taken == 0) {
    // The request may still carry the server's own answer (a refusal);
    // otherwise the writes it took stay pending for a resend.
    finishPutLocked();
    return err;
  }
  // What the request took is accepted, even when it stopped short.
  spoolAppendLocked(data, taken);
  pendLen += taken;
  putNext += taken;
  if (putNext > writtenEnd) writtenEnd = putNext;
  if (err < 0 && err != BRERROR_TIMED_OUT) putBrokenLocked(err);
  return taken;
}

// ---- The stream ---------------------------------------------------------------

HBHTTPStream::~HBHTTPStream() {
  brlog(kTag, BRLOG_DEBUG, "@@@@ FREEING HTTP STREAM %p\n", static_cast<void *>(this));
  close();
  delete p_;
}

brerror_t HBHTTPStream::pread(void *buffer, int32_t size, int64_t offset) {
  BRMutexLock lock(p_->mutex);
  brerror_t n = p_->preadLocked({static_cast<char *>(buffer), -1}, size, offset);
  brlog(kTag, BRLOG_DEBUG, "@@@ %p [%s://%s:%u%s] PREAD %u @ %lld: %d\n", static_cast<void *>(this),
        p_->scheme(), p_->host(), p_->port(), p_->logTarget(), static_cast<unsigned>(size),
        static_cast<long long>(offset), n);
  return n;
}

brerror_t HBHTTPStream::preadToPipe(int pipeFd, int32_t size, int64_t offset) {
  if (pipeFd < 0) return BRERROR_INVALID_ARGUMENT;
  BRMutexLock lock(p_->mutex);
  // Without the linear hint a GET asks for exactly one read's range and
  // lands in memory.
  if (!(p_->hintFlags & HBHTTPSTREAM_HINT_LINEAR)) return BRERROR_UNSUPPORTED;
  brerror_t n = p_->preadLocked({nullptr, pipeFd}, size, offset);
  brlog(kTag, BRLOG_DEBUG, "@@@ %p [%s://%s:%u%s] PREAD-PIPE %u @ %lld: %d\n",
        static_cast<void *>(this), p_->scheme(), p_->host(), p_->port(), p_->logTarget(),
        static_cast<unsigned>(size), static_cast<long long>(offset), n);
  return n;
}

brerror_t HBHTTPStream::pwrite(const void *data, int32_t size, int64_t offset) {
  if (size < 0 || offset < 0 || (size > 0 && !data)) return BRERROR_INVALID_ARGUMENT;
  if (size == 0) return 0;
  for (int32_t attempt = 0;; ++attempt) {
    brerror_t n;
    uint32_t hints;
    hbhttpstream_sleep_f sleep;
    void *sleepUser;
    {
      BRMutexLock lock(p_->mutex);
      n = p_->pwriteAttemptLocked(static_cast<const char *>(data), size, offset);
      hints = p_->hintFlags;
      sleep = p_->sleep;
      sleepUser = p_->sleepUser;
    }
    int severity = n < 0 ? BRLOG_WARNING : BRLOG_DEBUG;
    brlog(kTag, severity, "@@@ [%s://%s:%u%s] PWRITE %u @ %lld : %d\n", p_->scheme(), p_->host(),
          p_->port(), p_->logTarget(), static_cast<unsigned>(size), static_cast<long long>(offset),
          n);
    if (n >= 0 || !isRetryable(n) || !(hints & HBHTTPSTREAM_HINT_RETRY) ||
        attempt >= HBHTTPSTREAM_RETRIES || brop__state() < 0) {
      return n;
    }
    int64_t wait = HBHTTPSTREAM_RETRY_FIRST_WAIT_MS << attempt;
    brlog(kTag, BRLOG_WARNING, "@@@ Retry [%d/%d] pwrite in %lldms: %d %s\n", attempt + 1,
          HBHTTPSTREAM_RETRIES, static_cast<long long>(wait), n, brerror_tostring(n));
    sleep(wait, sleepUser);
  }
}

brerror_t HBHTTPStream::read(void *buffer, int32_t size) {
  BRMutexLock lock(p_->mutex);
  brerror_t n = p_->preadLocked({static_cast<char *>(buffer), -1}, size, p_->pos);
  if (n > 0) p_->pos += n;
  return n;
}

brerror_t HBHTTPStream::write(const void *data, int32_t size) {
  int64_t at;
  {
    BRMutexLock lock(p_->mutex);
    at = p_->pos;
  }
  brerror_t n = pwrite(data, size, at);
  if (n > 0) {
    BRMutexLock lock(p_->mutex);
    p_->pos = at + n;
  }
  return n;
}

int64_t HBHTTPStream::seek(int64_t offset, int origin) {
  BRMutexLock lock(p_->mutex);
  switch (origin) {
    case HBSEEK_SET: p_->pos = offset; break;
    case HBSEEK_CUR: p_->pos += offset; break;
    case HBSEEK_END:
      brlog(kTag, BRLOG_WARNING, "Can't seek from the end!\n");
      return BRERROR_UNSUPPORTED;
    default: return BRERROR_INVALID_ARGUMENT;
  }
  if (p_->pos < 0) p_->pos = 0;
  return p_->pos;
}

brerror_t HBHTTPStream::sync() {
  for (int32_t attempt = 0;; ++attempt) {
    brerror_t err;
    uint32_t hints;
    hbhttpstream_sleep_f sleep;
    void *sleepUser;
    {
      BRMutexLock lock(p_->mutex);
      err = p_->flushLocked();
      if (err >= 0 || !isRetryable(err) || p_->pendLen == 0) {
        // Writes lost earlier are owed to this caller once.
        if (err >= 0 && p_->lost < 0) err = p_->lost;
        p_->lost = 0;
        return err;
      }
      hints = p_->hintFlags;
      sleep = p_->sleep;
      sleepUser = p_->sleepUser;
    }
    if (!(hints & HBHTTPSTREAM_HINT_RETRY) || attempt >= HBHTTPSTREAM_RETRIES || brop__state() < 0)
      return err;
    int64_t wait = HBHTTPSTREAM_RETRY_FIRST_WAIT_MS << attempt;
    brlog(kTag, BRLOG_WARNING, "@@@ Retry [%d/%d] sync in %lldms: %d %s\n", attempt + 1,
          HBHTTPSTREAM_RETRIES, static_cast<long long>(wait), err, brerror_tostring(err));
    sleep(wait, sleepUser);
  }
}

brerror_t HBHTTPStream::close() {
  brerror_t err = sync();
  BRMutexLock lock(p_->mutex);
  if (p_->putReq) p_->endRequest(&p_->putConn, &p_->putReq);
  // Whatever sync could not deliver has been reported by it.
  p_->pendLen = 0;
  p_->pendTruncate = false;
  p_->spoolOk = true;
  p_->lost = 0;
  p_->endGet();
  p_->dropStash();
  if (p_->spool) {
    p_->spool->close();
    p_->spool->dnref();
    p_->spool = nullptr;
  }
  return err;
}

int64_t HBHTTPStream::sendTo(IHBStream *destination, int64_t count) {
  return HBStream__sendToHelper(this, destination, count, nullptr, nullptr);
}

uint32_t HBHTTPStream::getHintFlags() {
  BRMutexLock lock(p_->mutex);
  return p_->hintFlags;
}

void HBHTTPStream::setHintFlags(uint32_t flags) {
  BRMutexLock lock(p_->mutex);
  p_->hintFlags = flags;
}

uint32_t HBHTTPStream::stateFlags() {
  BRMutexLock lock(p_->mutex);
  return p_->state;
}

void HBHTTPStream::setSleepFunction(hbhttpstream_sleep_f sleep, void *user) {
  BRMutexLock lock(p_->mutex);
  p_->sleep = sleep ? sleep : realSleep;
  p_->sleepUser = sleep ? user : nullptr;
}

void HBHTTPStream::setSpoolLimit(int64_t bytes) {
  BRMutexLock lock(p_->mutex);
  p_->spoolLimit = bytes < 0 ? 0 : bytes;
}

// ---- Factories ------------------------------------------------------------------

namespace {

brerror_t create(IHBHTTPStream **out, IHBHTTPConnPool *pool, IHBURL *url, uint32_t openFlags,
                 uint32_t hintFlags, const HBHTTPHeader *headers, int32_t count,
                 IHBHTTPStreamNotify *notify) {
  if (!out || !url || !url->getScheme() || count < 0 || (count > 0 && !headers)) {
    return BRERROR_INVALID_ARGUMENT;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (!headers[i].name || !*headers[i].name || hasLineBreak(headers[i].name) ||
        hasLineBreak(headers[i].value)) {
      return BRERROR_INVALID_ARGUMENT;
    }
  }
  auto *p = new (std::nothrow) HBHTTPStreamPriv;
  if (!p) return BRERROR_NO_MEMORY;
  brerror_t err = brmutex__new(&p->mutex);
  if (err < 0) {
    p->mutex = nullptr;
    delete p;
    return err;
  }
  url->upref();
  p->url = url;
  if (pool) pool->upref();
  p->pool = pool;
  if (notify) notify->upref();
  p->notify = notify;
  p->openFlags = openFlags;
  p->hintFlags = hintFlags;
  p->target = new (std::nothrow) char[kPathMax];
  if (!p->target) {
    delete p;
    return BRERROR_NO_MEMORY;
  }
  if (!encodeTarget(url->getPath(), p->target, kPathMax)) {
    delete p;
    return BRERROR_INVALID_ARGUMENT;
  }
  if (count > 0) {
    p->headerNames = new (std::nothrow) char *[count]();
    p->headerValues = new (std::nothrow) char *[count]();
    if (!p->headerNames || !p->headerValues) {
      delete p;
      return BRERROR_NO_MEMORY;
    }
    for (int32_t i = 0; i < count; ++i) {
      p->headerNames[i] = copyText(headers[i].name);
      p->headerValues[i] = copyText(headers[i].value);
      p->headerCount = i + 1;
      if (!p->headerNames[i] || !p->headerValues[i]) {
        delete p;
        return BRERROR_NO_MEMORY;
      }
      if (strcasecmp(headers[i].name, "Content-Length") == 0) p->hasContentLength = true;
    }
  }
  HBHTTPStream *stream = HBHTTPStreamPriv::attach(p);
  if (!stream) {
    delete p;
    return BRERROR_NO_MEMORY;
  }
  *out = stream;
  return 0;
}

}  // namespace

brerror_t HBHTTPStream__new(IHBHTTPStream **out, IHBHTTPConnPool *pool, IHBURL *url,
                            uint32_t openFlags, uint32_t hintFlags, const HBHTTPHeader *headers,
                            int32_t count) {
  return create(out, pool, url, openFlags, hintFlags, headers, count, nullptr);
}

brerror_t HBHTTPStream__new(IHBHTTPStream **out, IHBHTTPConnPool *pool, const char *url,
                            uint32_t openFlags, uint32_t hintFlags, const HBHTTPHeader *headers,
                            int32_t count) {
  IHBURL *parsed = nullptr;
  brerror_t err = HBURL__newFromString(&parsed, url);
  if (err < 0) return err;
  err = create(out, pool, parsed, openFlags, hintFlags, headers, count, nullptr);
  parsed->dnref();
  return err;
}

brerror_t HBHTTPStream__new(IHBHTTPStream **out, IHBHTTPConnPool *pool, IHBURL *url,
                            uint32_t openFlags, uint32_t hintFlags, IHBHTTPStreamNotify *notify) {
  return create(out, pool, url, openFlags, hintFlags, nullptr, 0, notify);
}
