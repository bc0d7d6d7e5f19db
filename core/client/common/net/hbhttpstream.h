// hbhttpstream: a file on the service's file-data endpoint as a seekable
// stream. Reads become GETs with a Range header, writes become chunked PUTs
// with a Range header and "Expect: 100-Continue". One GET response and one
// PUT request are held open between calls, so that adjacent reads are served
// from one response and adjacent writes go into one upload.
//
// Writes that a held PUT has accepted are only confirmed by its final answer
// (sync, close, a non-adjacent write, or a full spool). Until then their
// bytes are kept in a bounded temporary spool file, so that a PUT that
// breaks is sent again as a whole from where it began; when that is not
// possible the loss is reported by the next sync or close, never dropped.
//
// Ownership: the stream holds one reference on the URL, the pool and the
// notification object, and owns copies of the extra headers. A connection
// taken for a GET or PUT is given back to the pool (or closed when there is
// no pool) when its request ends.
//
// Thread safety: one mutex guards the held requests, the spool, the flags
// and the position; a read or write holds it while it waits for the
// network. The retry waits of a write are made without it.
#pragma once

#include <cstdint>

#include "base/brthread.h"
#include "data/hbstream.h"
#include "net/brhttp.h"
#include "net/hbhttpconnpool.h"
#include "net/hburl.h"

// Hint flags. The owner passes LINEAR, or LINEAR | RETRY when it wants
// writes retried on transient network errors.
constexpr uint32_t HBHTTPSTREAM_HINT_LINEAR = 0x1;
constexpr uint32_t HBHTTPSTREAM_HINT_RETRY = 0x4;

// State flags (stateFlags()).
// The server answered a ranged GET with the whole file: uploads, which
// need ranges, are refused with BRERROR_UNSUPPORTED.
constexpr uint32_t HBHTTPSTREAM_STATE_NORANGE = 0x1;
// A PUT was not answered with 100: every later write fails.
constexpr uint32_t HBHTTPSTREAM_STATE_UPLOADS_REFUSED = 0x100;

// The result of every write once uploads were refused (a code the error
// table reserves; its text is "Unknown Error").
constexpr brerror_t HBHTTPSTREAM_ERROR_UPLOADS_REFUSED = -31;

// Writes retried with the RETRY hint: up to 10 more attempts, waiting 500 ms
// before the first and doubling the wait each time. The caller's operation
// bound (base/bropbound.h) ends the retries and their waits.
constexpr int32_t HBHTTPSTREAM_RETRIES = 10;
constexpr int64_t HBHTTPSTREAM_RETRY_FIRST_WAIT_MS = 500;

// Bytes of one held PUT kept for a resend; a PUT whose spool is full is
// completed and the next write starts a new one.
constexpr int64_t HBHTTPSTREAM_SPOOL_MAX = 64 * 1024 * 1024;
// The most a read may overtake the held GET and still have the bytes it
// skipped kept for the read behind it (allocated at the first overtaking).
constexpr int32_t HBHTTPSTREAM_STASH_MAX = 1024 * 1024;

// One extra request header; a null value is sent as an empty value.
struct HBHTTPHeader {
  const char *name;
  const char *value;
};

// Told about each new request before the extra headers are added, so that
// its owner can add headers of its own. Called with the stream's mutex held:
// it must not call back into the stream.
class IHBHTTPStreamNotify : public IHBObj {
 public:
  virtual void requestCreated(BRHTTPConnection *conn, BRHTTPRequest *req, const char *method,
                              const char *path, const char *protocol) = 0;
};

class IHBHTTPStream : public IHBSeekableStream {
 public:
  virtual uint32_t getHintFlags() = 0;
  virtual void setHintFlags(uint32_t flags) = 0;
};

// The pause between write retries; tests pass their own to record waits.
typedef void (*hbhttpstream_sleep_f)(int64_t ms, void *user);

struct HBHTTPStreamPriv;

// IHBHTTPStream over one remote file. Created by the factories below.
//   pread:  bytes read (fewer at the end of the file), 0 at or past the end,
//           or a negative error.
//   preadToPipe: the same into a pipe, spliced from a plain socket; -16
//           (nothing moved) for a TLS or chunked response, a read the
//           stash holds, or a stream without the LINEAR hint.
//   pwrite: bytes accepted, or a negative error.
//   seek:   HBSEEK_SET and HBSEEK_CUR (a negative result becomes 0);
//           HBSEEK_END fails with BRERROR_UNSUPPORTED, others with
//           BRERROR_INVALID_ARGUMENT.
//   sync:   completes the held PUT (sending again a broken one from the
//           spool) and returns its outcome, or the loss of accepted writes
//           not reported yet.
//   close:  sync, then ends the held GET; returns the outcome of sync.
class HBHTTPStream final : public HBObject<HBHTTPStream, IHBHTTPStream, IHBPipeReadable> {
 public:
  using Interfaces = HBIfcTable<
      HBIfc<IHBHTTPStream, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBSTREAM, HBTYPE_IID_IHBSEEKABLESTREAM>,
      HBIfc<IHBPipeReadable, HBTYPE_IID_IHBPIPEREADABLE>>;
  brerror_t read(void *buffer, int32_t size) override;
  brerror_t write(const void *data, int32_t size) override;
  int64_t seek(int64_t offset, int origin) override;
  brerror_t sync() override;
  brerror_t close() override;
  int64_t sendTo(IHBStream *destination, int64_t count) override;
  brerror_t pread(void *buffer, int32_t size, int64_t offset) override;
  brerror_t pwrite(const void *data, int32_t size, int64_t offset) override;
  uint32_t getHintFlags() override;
  void setHintFlags(uint32_t flags) override;
  brerror_t preadToPipe(int pipeFd, int32_t size, int64_t offset) override;

  // HBHTTPSTREAM_STATE_* bits.
  uint32_t stateFlags();
  // Replaces the pause between write retries (null restores the real one).
  void setSleepFunction(hbhttpstream_sleep_f sleep, void *user);
  // Bytes of a held PUT kept for a resend; 0 keeps none, so that a broken
  // PUT is reported by sync or close instead of sent again.
  void setSpoolLimit(int64_t bytes);

 private:
  friend struct HBHTTPStreamPriv;
  HBHTTPStream() = default;
  ~HBHTTPStream() override;

  HBHTTPStreamPriv *p_ = nullptr;
};

// `pool` may be null: connections are then opened with 30000 ms time-outs
// and closed after use. `openFlags` bit HBSTREAM_TRUNCATE makes the first
// write replace the remote file. `headers` (count entries) are copied; a
// name or value holding CR or LF is refused with BRERROR_INVALID_ARGUMENT.
brerror_t HBHTTPStream__new(IHBHTTPStream **out, IHBHTTPConnPool *pool, IHBURL *url,
                            uint32_t openFlags, uint32_t hintFlags, const HBHTTPHeader *headers,
                            int32_t count);
// The same with a URL text (-1 when it does not parse).
brerror_t HBHTTPStream__new(IHBHTTPStream **out, IHBHTTPConnPool *pool, const char *url,
                            uint32_t openFlags, uint32_t hintFlags, const HBHTTPHeader *headers,
                            int32_t count);
// The same with a notification object (may be null) instead of headers.
brerror_t HBHTTPStream__new(IHBHTTPStream **out, IHBHTTPConnPool *pool, IHBURL *url,
                            uint32_t openFlags, uint32_t hintFlags, IHBHTTPStreamNotify *notify);

// Parses a Content-Range value "bytes FIRST-LAST/TOTAL" (TOTAL may be "*",
// giving -1). 0, or BRERROR_INVALID_ARGUMENT for anything else, including
// LAST < FIRST, LAST >= TOTAL and numbers beyond 63 bits.
brerror_t HBHTTPStream__parseContentRange(const char *text, int64_t *first, int64_t *last,
                                          int64_t *total);
