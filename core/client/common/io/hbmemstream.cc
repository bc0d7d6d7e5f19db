/*
 * Implements a seekable stream over one memory block, with data appended at fill_ and read from
 * readPos_, both offsets into data_, whose size is capacity_. A writable stream reads only up to
 * fill_, while a read-only one reads its whole block. When a write needs more room, grow() adds
 * the initial capacity as a margin and copies a borrowed block into an owned one. With
 * HBMEMSTREAM_WRITETHROUGH and a downstream, writes collect in the block. flush() passes them on
 * when room runs out, on a zero-byte write, on sync() and on destruction, and writes larger than
 * the whole block go straight down.
 */
#include "io/hbmemstream.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/brlog.h"

// increment_ keeps the initial capacity as the growth margin for grow(). With HBMEMSTREAM_ALLOC
// and a nonzero capacity the given buffer is ignored and a zeroed block is allocated; if calloc
// fails, data_ stays null and valid() reports it.
HBMemStream::HBMemStream(uint32_t flags, void *buffer, uint32_t capacity, IHBStream *downstream)
    : flags_(flags),
      data_(static_cast<char *>(buffer)),
      capacity_(capacity),
      increment_(capacity),
      downstream_(downstream) {
  if (downstream_) downstream_->upref();
  if ((flags_ & HBMEMSTREAM_ALLOC) && capacity_ > 0) {
    data_ = static_cast<char *>(calloc(capacity_, 1));
    flags_ |= HBMEMSTREAM_OWNED;
    flags_ &= ~HBMEMSTREAM_BORROWED;
  }
}

// Buffered bytes are pushed downstream before the reference taken in the constructor is dropped;
// only an owned block is freed.
HBMemStream::~HBMemStream() {
  if (downstream_) {
    flush();
    downstream_->dnref();
  }
  if (flags_ & HBMEMSTREAM_OWNED) free(data_);
}

// Writable streams expose only the bytes written so far; a read-only stream exposes its whole
// block, so a 7-byte buffer reads as 7 bytes.
uint32_t HBMemStream::readLimit() const { return (flags_ & HBSTREAM_WRITE) ? fill_ : capacity_; }

// Writes the fill_ buffered bytes downstream, retrying on timeout or try-again and counting a
// zero-byte result as an I/O error. The accepted bytes are removed from the front and the rest
// moved down; e.g. 8 bytes with results 3, timeout, try-again, 2, then an error leave the last 3
// bytes at offset 0 and return the error.
brerror_t HBMemStream::flush() {
  if (!downstream_) return 0;
  uint32_t done = 0;
  brerror_t result = 0;
  while (done < fill_) {
    brerror_t put = downstream_->write(data_ + done, static_cast<int32_t>(fill_ - done));
    if (put == BRERROR_TIMED_OUT || put == BRERROR_TRY_AGAIN) continue;
    if (put <= 0) {
      result = put < 0 ? put : BRERROR_IO;
      break;
    }
    done += put;
  }
  if (done > 0) {
    memmove(data_, data_ + done, fill_ - done);
    fill_ -= done;
    // A read position inside the sent part clamps to 0.
    readPos_ = readPos_ > done ? readPos_ - done : 0;
  }
  return result;
}

// Succeeds at once if needed fits. Otherwise it asks for needed plus the initial capacity, e.g. 10
// needed with 8 initial gives 18, and falls back to exactly needed when that passes 32 bits. The
// new bytes are zeroed.
bool HBMemStream::grow(uint64_t needed) {
  if (needed <= capacity_) return true;
  if (!(flags_ & HBMEMSTREAM_GROW)) return false;
  uint64_t target = needed + increment_;
  if (target > UINT32_MAX) target = needed;
  if (target > UINT32_MAX) return false;
  char *bigger;
  if (flags_ & HBMEMSTREAM_OWNED) {
    bigger = static_cast<char *>(realloc(data_, target));
    if (!bigger) return false;
  } else {
    // Not ours to reallocate: the caller's buffer is copied once.
    bigger = static_cast<char *>(malloc(target));
    if (!bigger) return false;
    if (capacity_ > 0) memcpy(bigger, data_, capacity_);
    // From here the block is owned, so later growth reallocates it and destruction frees it.
    flags_ = (flags_ | HBMEMSTREAM_OWNED) & ~HBMEMSTREAM_BORROWED;
  }
  memset(bigger + capacity_, 0, target - capacity_);
  data_ = bigger;
  capacity_ = static_cast<uint32_t>(target);
  return true;
}

// Copies up to size bytes from readPos_ and advances it; a position at or past readLimit(), which
// seek can set, yields 0 as end of data.
brerror_t HBMemStream::read(void *buffer, int32_t size) {
  if (!(flags_ & HBSTREAM_READ)) return BRERROR_INVALID_ARGUMENT;
  if (size <= 0) return 0;
  const uint32_t limit = readLimit();
  if (readPos_ >= limit) return 0;
  uint32_t n = limit - readPos_;
  if (n > static_cast<uint32_t>(size)) n = size;
  memcpy(buffer, data_ + readPos_, n);
  readPos_ += n;
  return static_cast<brerror_t>(n);
}

// Without write-through, appends at fill_, growing where allowed, and returns how many bytes fit,
// which for a fixed block can be fewer than size (10 into 8 gives 8).
brerror_t HBMemStream::write(const void *data, int32_t size) {
  if (!(flags_ & HBSTREAM_WRITE)) return BRERROR_INVALID_ARGUMENT;
  if (size < 0) return BRERROR_INVALID_ARGUMENT;
  const uint32_t n = static_cast<uint32_t>(size);

  // A zero-byte write, or one too big for the free space, flushes first. A write larger than the
  // whole block then bypasses it, while a smaller one is buffered in the emptied block.
  if ((flags_ & HBMEMSTREAM_WRITETHROUGH) && downstream_) {
    if (n == 0 || capacity_ - fill_ < n) {
      brerror_t err = flush();
      if (err < 0) return err;
    }
    if (n > capacity_) {
      const char *from = static_cast<const char *>(data);
      uint32_t done = 0;
      while (done < n) {
        brerror_t put = downstream_->write(from + done, static_cast<int32_t>(n - done));
        if (put == BRERROR_TIMED_OUT || put == BRERROR_TRY_AGAIN) continue;
        if (put == 0) put = BRERROR_IO;
        // After a partial pass-through, the count already sent is returned instead of the error.
        if (put < 0) return done > 0 ? static_cast<brerror_t>(done) : put;
        done += put;
      }
      return size;
    }
  } else if (capacity_ - fill_ < n) {
    grow(static_cast<uint64_t>(fill_) + n);
  }

  // When growth was not allowed or failed, only the remaining room is filled.
  uint32_t room = capacity_ > fill_ ? capacity_ - fill_ : 0;
  uint32_t take = n < room ? n : room;
  if (take > 0) memcpy(data_ + fill_, data, take);
  fill_ += take;
  return static_cast<brerror_t>(take);
}

// HBSEEK_END counts from capacity_, not fill_. HBSEEK_CUR counts from fill_ on write-only streams
// and from readPos_ otherwise, and an unknown origin is logged and treated as HBSEEK_SET.
int64_t HBMemStream::seek(int64_t offset, int origin) {
  const bool writeOnly = (flags_ & (HBSTREAM_READ | HBSTREAM_WRITE)) == HBSTREAM_WRITE;
  int64_t base;
  switch (origin) {
    case HBSEEK_SET: base = 0; break;
    case HBSEEK_END: base = capacity_; break;
    case HBSEEK_CUR: base = writeOnly ? fill_ : readPos_; break;
    default:
      brlog("HBSTRM", BRLOG_WARNING, "Invalid whence: %d -- Setting to SEEK_SET\n", origin);
      base = 0;
      break;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > UINT32_MAX) return BRERROR_INVALID_ARGUMENT;

  // On write-only streams the position is the fill, so seeking back makes the next write
  // overwrite; e.g. with 6 written, seeking -2 from the current position gives 4.
  if (writeOnly) {
    // Positions past the buffer exist only where the buffer can grow.
    if (target > capacity_ && !grow(static_cast<uint64_t>(target))) return BRERROR_OUT_OF_RANGE;
    fill_ = static_cast<uint32_t>(target);
  } else {
    // Otherwise only readPos_ moves, possibly past readLimit(); fill_, and so where writes append,
    // is unaffected.
    if (flags_ & HBSTREAM_WRITE)
      brlog("HBSTRM", BRLOG_DEBUG,
            "Stream is read/write -- just seeking read pointer from %u to %lld at %d = %lld\n",
            readPos_, static_cast<long long>(offset), origin, static_cast<long long>(target));
    readPos_ = static_cast<uint32_t>(target);
  }
  return target;
}

// Works like read() at an explicit offset and leaves readPos_ untouched.
brerror_t HBMemStream::pread(void *buffer, int32_t size, int64_t offset) {
  if (!(flags_ & HBSTREAM_READ)) return BRERROR_INVALID_ARGUMENT;
  if (offset < 0 || size < 0) return BRERROR_INVALID_ARGUMENT;
  const uint32_t limit = readLimit();
  if (static_cast<uint64_t>(offset) >= limit) return 0;
  uint32_t n = limit - static_cast<uint32_t>(offset);
  if (n > static_cast<uint32_t>(size)) n = size;
  memcpy(buffer, data_ + offset, n);
  return static_cast<brerror_t>(n);
}

// Growth is attempted for offset+size; where it is not allowed the copy is cut at capacity_, and
// an offset past capacity_ fails. E.g. with capacity 8 and fill 6, 4 bytes at offset 10 grow the
// block to 22 and set fill_ to 14, with the gap zeroed by grow().
brerror_t HBMemStream::pwrite(const void *data, int32_t size, int64_t offset) {
  if (!(flags_ & HBSTREAM_WRITE)) return BRERROR_INVALID_ARGUMENT;
  if (flags_ & HBMEMSTREAM_WRITETHROUGH) return BRERROR_UNSUPPORTED;
  if (offset < 0 || size < 0 || offset > UINT32_MAX) return BRERROR_INVALID_ARGUMENT;
  const uint64_t end = static_cast<uint64_t>(offset) + size;
  if (end > capacity_) grow(end);
  if (static_cast<uint64_t>(offset) > capacity_) return BRERROR_OUT_OF_RANGE;
  uint32_t take = capacity_ - static_cast<uint32_t>(offset);
  if (take > static_cast<uint32_t>(size)) take = size;
  if (take > 0) memcpy(data_ + offset, data, take);
  // Bytes between the old fill and the offset become part of the data.
  if (offset + take > fill_) fill_ = static_cast<uint32_t>(offset + take);
  return static_cast<brerror_t>(take);
}

// Hands out the internal block without copying, with the same length readLimit() gives; the
// pointer changes whenever grow() moves the block.
brerror_t HBMemStream::getBuffer(void **data, uint32_t *length) {
  *data = data_;
  *length = (flags_ & HBSTREAM_WRITE) ? fill_ : capacity_;
  return 0;
}

// A null string is written as the text (null).
brerror_t HBMemStream::puts(const char *text) {
  if (!text) text = "(null)";
  return write(text, static_cast<int32_t>(strlen(text)));
}

// Numbers are written in decimal without a terminator, and each buffer fits the longest value of
// its type, e.g. 20 digits plus the terminator for uint64_t in 24 bytes.
brerror_t HBMemStream::puts(int32_t value) {
  char text[16];
  int n = snprintf(text, sizeof text, "%d", value);
  return write(text, n);
}

brerror_t HBMemStream::puts(uint32_t value) {
  char text[16];
  int n = snprintf(text, sizeof text, "%u", value);
  return write(text, n);
}

brerror_t HBMemStream::puts(int64_t value) {
  char text[24];
  int n = snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return write(text, n);
}

brerror_t HBMemStream::puts(uint64_t value) {
  char text[24];
  int n = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return write(text, n);
}

// A flush error returns before the downstream sync.
brerror_t HBMemStream::sync() {
  if (!downstream_) return 0;
  brerror_t err = flush();
  if (err < 0) return err;
  return downstream_->sync();
}

// Releases nothing: the block and the downstream go only with the last reference.
brerror_t HBMemStream::close() { return 0; }

// Delegates to the shared helper with this stream as the source, passing null for its last two
// arguments.
int64_t HBMemStream::sendTo(IHBStream *destination, int64_t count) {
  return HBStream__sendToHelper(this, destination, count, nullptr, nullptr);
}

// Needs read or write access, and a buffer whenever capacity is nonzero unless HBMEMSTREAM_ALLOC
// supplies one. If the allocation inside the constructor failed, the new reference is dropped and
// BRERROR_NO_MEMORY returned; *out is set only on success.
brerror_t HBMemStream__new(IHBMemStream **out, void *buffer, uint32_t capacity, uint32_t flags,
                           IHBStream *downstream) {
  if (!(flags & (HBSTREAM_READ | HBSTREAM_WRITE))) return BRERROR_INVALID_ARGUMENT;
  if (!buffer && capacity > 0 && !(flags & HBMEMSTREAM_ALLOC)) return BRERROR_INVALID_ARGUMENT;
  HBMemStream *stream = new (std::nothrow) HBMemStream(flags, buffer, capacity, downstream);
  if (!stream) return BRERROR_NO_MEMORY;
  if (!stream->valid()) {
    stream->dnref();
    return BRERROR_NO_MEMORY;
  }
  *out = stream;
  return 0;
}
