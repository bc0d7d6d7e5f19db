/*
 * Generic helpers that work on any IHBStream. sendToHelper pumps bytes through one 128 KiB heap
 * buffer: it reads a chunk, then writes until the destination has taken all of it, and an optional
 * progress callback can stop it. writevHelper emulates a vectored write, either gathering into one
 * stack buffer or writing the pieces in turn. readLines splits a stream into lines inside a 4 KiB
 * buffer, compacting the unfinished tail after each read. The XML adapters cast their context back
 * to a stream, and the writer loops until every byte is accepted.
 */
#include "data/hbstream.h"

#include <cstring>
#include <memory>

#include "base/brlog.h"
#include "base/brthread.h"

namespace {

// Each read asks for at most this much, and a single write is never offered more.
constexpr int32_t kCopyChunk = 131072;
// A vector totalling up to this many bytes is gathered into one stack buffer.
constexpr size_t kGatherLimit = 4096;
// The longest line kept is 4,095 bytes, leaving one byte for the NUL.
constexpr int32_t kLineBuffer = 4096;
// Minimum gap, in clock milliseconds, between progress callbacks made on timeouts.
constexpr int64_t kProgressInterval = 1000;
// A destination that keeps accepting nothing would spin the copy loop
// forever; after this many empty writes in a row it counts as failed.
constexpr int kMaxEmptyWrites = 64;

}  // namespace

int64_t HBStream__sendTo(IHBStream *source, IHBStream *destination, int64_t count) {
  return HBStream__sendToHelper(source, destination, count, nullptr, nullptr);
}

int64_t HBStream__sendToHelper(IHBStream *source, IHBStream *destination, int64_t count,
                               hbstream_progress_f progress, void *user) {
  // Returns before allocating or reading anything.
  if (count == 0) return 0;
  brlog("SENDTO", BRLOG_DEBUG, "USING read/write loop to send %lld bytes\n",
        static_cast<long long>(count));
  // nothrow turns a failed allocation into BRERROR_NO_MEMORY instead of an exception.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunk]);
  if (!buffer) return BRERROR_NO_MEMORY;

  const int64_t start = brthread__getticks();
  int64_t readMs = 0, writeMs = 0, totRead = 0, totWrite = 0;
  int nreads = 0, nwrites = 0;
  brerror_t failure = 0;
  bool done = false;

  while (!done) {
    int32_t want = kCopyChunk;
    // With a count, the last read asks only for what remains. Count 2 against a source holding abc
    // reads 2 bytes, and the loop ends once those 2 are written.
    if (count > 0 && count - totRead < want) want = static_cast<int32_t>(count - totRead);
    int64_t t0 = brthread__getticks();
    brerror_t got = source->read(buffer.get(), want);
    readMs += brthread__getticks() - t0;
    // End of source ends the copy, so a count larger than the source (5 for abc) still returns 3.
    if (got == 0) break;
    if (got < 0) {
      brlog("SENDTO", BRLOG_ERROR, "Failed to read src @ %lld in %lldms: %d %s\n",
            static_cast<long long>(totRead), static_cast<long long>(brthread__getticks() - start),
            got, brerror_tostring(got));
      // The error is returned only if nothing was written; otherwise the bytes already written are
      // returned.
      failure = got;
      break;
    }
    ++nreads;
    totRead += got;

    int32_t offset = 0;
    int empties = 0;
    while (offset < got) {
      t0 = brthread__getticks();
      brerror_t put = destination->write(buffer.get() + offset, got - offset);
      writeMs += brthread__getticks() - t0;
      // A zero write is retried up to 63 times in a row, and the 64th becomes BRERROR_IO. empties
      // resets after each accepted write, so scattered zeros never add up.
      if (put == 0 && ++empties < kMaxEmptyWrites) continue;
      if (put <= 0) {
        if (put == 0) put = BRERROR_IO;
        brlog("SENDTO", BRLOG_ERROR, "Failed to write dst @ %lld in %lldms: %d %s\n",
              static_cast<long long>(totWrite),
              static_cast<long long>(brthread__getticks() - start), put, brerror_tostring(put));
        failure = put;
        done = true;
        break;
      }
      empties = 0;
      ++nwrites;
      offset += put;
      totWrite += put;
      // Runs after each accepted write with the running total. Stopping returns what was written:
      // with 1000-byte writes and a callback that stops at 3000, the result is 3000.
      if (progress && progress(totWrite, user) != 0) {
        brlog("SENDTO", BRLOG_WARNING, "read/write loop break!\n");
        done = true;
        break;
      }
    }
    // Checked once per chunk, after the whole chunk has been written.
    if (count > 0 && totWrite >= count) break;
  }

  brlog("SENDTO", BRLOG_DEBUG,
        "read/write loop sent %lld bytes in %lldms (%lldms reading, %lldms writing)\n",
        static_cast<long long>(totWrite), static_cast<long long>(brthread__getticks() - start),
        static_cast<long long>(readMs), static_cast<long long>(writeMs));
  brlog("SENDTO", BRLOG_DEBUG, "    nreads:    %d\n", nreads);
  brlog("SENDTO", BRLOG_DEBUG, "    nwrites:   %d\n", nwrites);
  brlog("SENDTO", BRLOG_DEBUG, "    totread:   %lld\n", static_cast<long long>(totRead));
  brlog("SENDTO", BRLOG_DEBUG, "    totwrite:  %lld\n", static_cast<long long>(totWrite));
  brlog("SENDTO", BRLOG_DEBUG, "    avgreads:  %lld\n",
        static_cast<long long>(nreads ? totRead / nreads : 0));
  brlog("SENDTO", BRLOG_DEBUG, "    avgwrites: %lld\n",
        static_cast<long long>(nwrites ? totWrite / nwrites : 0));

  // An error is returned only when no byte reached the destination.
  if (totWrite == 0 && failure < 0) return failure;
  return totWrite;
}

brerror_t HBStream__writevHelper(IHBStream *stream, const struct iovec *vector, int count) {
  size_t total = 0;
  // The sum picks the path: 27 bytes of header lines are gathered into one write, while 5110 bytes
  // are written piece by piece.
  for (int i = 0; i < count; ++i) total += vector[i].iov_len;

  if (total > kGatherLimit) {
    int32_t written = 0;
    for (int i = 0; i < count; ++i) {
      const int32_t length = static_cast<int32_t>(vector[i].iov_len);
      if (length == 0) continue;
      brerror_t put = stream->write(vector[i].iov_base, length);
      if (put < 0) {
        brlog("BRSOCK", BRLOG_ERROR, "Stream write failed: %d!\n", put);
        // An error on the first write is returned as is. A later error returns the bytes already
        // written, e.g. 100 after a 100-byte head.
        return written == 0 ? put : written;
      }
      written += put;
      // A short write stops the loop so no later vector is written after a gap. A 100-byte head
      // followed by 300 bytes of a 5000-byte body returns 400.
      if (put != length) {
        brlog("BRSOCK", BRLOG_DEBUG, "Short write in simulated writev (%d): %d != %d\n", i, put,
              length);
        return written;
      }
    }
    return written;
  }

  // total is at most 4,096 here, so every copy fits.
  char gathered[kGatherLimit];
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (vector[i].iov_len == 0) continue;
    memcpy(gathered + at, vector[i].iov_base, vector[i].iov_len);
    at += vector[i].iov_len;
  }
  // The single write's result is returned as is, even when short; there is no retry.
  brerror_t put = stream->write(gathered, static_cast<int32_t>(at));
  if (put < 0) brlog("BRSOCK", BRLOG_ERROR, "Stream write failed: %d!\n", put);
  return put;
}

brerror_t HBStream__readLines(IHBStream *stream, int severity, hbstream_line_f callback, void *user,
                              hbstream_clock_f clock) {
  // Defaults to brthread__getticks; tests inject a fake clock.
  if (!clock) clock = brthread__getticks;
  char buffer[kLineBuffer];
  int32_t fill = 0;
  int64_t lastCallback = clock();

  for (;;) {
    // A full buffer without a line end holds more than 4,095 bytes of one
    // line; the end of a 4,095-byte line takes the last byte and becomes its
    // NUL.
    if (fill >= kLineBuffer) {
      brlog("HBSTRM", BRLOG_ERROR, "Line longer than %d bytes -- giving up\n", kLineBuffer - 1);
      return BRERROR_NO_SPACE;
    }
    // Reads into the free tail. fill is below 4,096 here, so buffer[fill] in both NUL writes below
    // is in range.
    brerror_t got = stream->read(buffer + fill, kLineBuffer - fill);
    if (got == BRERROR_TIMED_OUT) {
      brlog("HBSTRM", BRLOG_DEBUG1, "READ TIMED OUT\n");
      const int64_t now = clock();
      // The partial line is reported only if 1000 ms have passed since the last callback of either
      // kind. The callback sees the bytes after the last line end, which may be empty.
      if (now - lastCallback >= kProgressInterval) {
        lastCallback = now;
        buffer[fill] = '\0';
        int stop = callback(stream, buffer, user);
        if (stop != 0) return stop;
      }
      continue;
    }
    if (got <= 0) {
      // The last line of a source that does not end in a line end is still
      // a line.
      if (got == 0 && fill > 0) {
        buffer[fill] = '\0';
        brlog("HBSTRM", severity, "LINE: '%s'\n", buffer);
        int stop = callback(stream, buffer, user);
        if (stop != 0) return stop;
      }
      // Returns 0 at end of data or the read error; on an error, the unfinished line is not
      // reported.
      return got;
    }
    fill += got;

    int32_t start = 0;
    for (int32_t i = 0; i < fill; ++i) {
      // Each \r and each \n ends a line on its own, so \r\n produces an extra empty line.
      if (buffer[i] != '\r' && buffer[i] != '\n') continue;
      buffer[i] = '\0';
      brlog("HBSTRM", severity, "LINE: '%s'\n", buffer + start);
      // A line callback also restarts the timeout interval.
      lastCallback = clock();
      int stop = callback(stream, buffer + start, user);
      if (stop != 0) return stop;
      start = i + 1;
    }
    // Unfinished bytes move to the front so the next read appends to them.
    if (start > 0) {
      memmove(buffer, buffer + start, fill - start);
      fill -= start;
    }
  }
}

brerror_t HBStream__xmlReader(void *ctx, void *buf, int32_t size) {
  return static_cast<IHBStream *>(ctx)->read(buf, size);
}

// Loops over partial writes: with 3-byte writes, 8 bytes take writes of 3, 3 and 2. Here a zero
// write is an error, not retried.
brerror_t HBStream__xmlWriter(void *ctx, void *buf, int32_t size) {
  IHBStream *stream = static_cast<IHBStream *>(ctx);
  const char *data = static_cast<const char *>(buf);
  int32_t done = 0;
  while (done < size) {
    brerror_t put = stream->write(data + done, size - done);
    if (put < 0) return put;
    if (put == 0) return BRERROR_IO;
    done += put;
  }
  return size;
}
