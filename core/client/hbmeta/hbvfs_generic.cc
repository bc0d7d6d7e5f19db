/*
 * Supplies HBVFSGeneric's shared IHBVFS behaviour: reference counting, interface lookup, deletion
 * handed to the file itself, and path forms of lookup, push and pull that pack their arguments
 * into an HBVFSContext and call the context forms. Push writes into the remote file's primary
 * stream, and pull reads through the subclass's openStream. Both copy the same way: an optional
 * seek, a bulk sendTo where allowed, then a buffered read/write loop that finishes whatever sendTo
 * left.
 */
#include "hbmeta/hbvfs_generic.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/brlog.h"

// The object deletes itself when the count reaches 0, so a caller must not touch it after that
// return.
int32_t HBVFSGeneric::dnref() {
  int32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

// Both ids yield the same IHBVFS pointer with a new reference for the caller; any other id leaves
// *out untouched.
brerror_t HBVFSGeneric::getifc(hbtype_t id, void **out) {
  if (id != HBTYPE_IID_IHBOBJ && id != HBTYPE_IID_IHBVFS) return BRERROR_NO_ENTRY;
  upref();
  *out = static_cast<IHBVFS *>(this);
  return BRERROR_NONE;
}

brerror_t HBVFSGeneric::lookupPath(const char *path, const char *name, uint32_t flags,
                                   IHBMetadataFile **outParent, IHBMetadataFile **outFile,
                                   char *buffer, int32_t bufferLength) {
  HBVFSContext context;
  context.path = path;
  context.name = name;
  brerror_t rc = lookupPath(&context, flags, buffer, bufferLength);
  // Each found object goes to the caller when an out-pointer is given and is released otherwise.
  // This happens even on error, because looking up a missing name can still find its parent.
  if (outParent) {
    *outParent = context.parent;
  } else if (context.parent) {
    context.parent->dnref();
  }
  if (outFile) {
    *outFile = context.file;
  } else if (context.file) {
    context.file->dnref();
  }
  return rc;
}

// Path and parent are ignored, and a null file is rejected before anything is called.
brerror_t HBVFSGeneric::deleteObject(const char *, IHBMetadataFile *, IHBMetadataFile *file,
                                     uint32_t flags) {
  if (!file) return BRERROR_INVALID_ARGUMENT;
  return file->deleteMetadata(flags);
}

brerror_t HBVFSGeneric::pushStream(const char *path, IHBMetadataFile *file, IHBStream *source,
                                   int64_t offset, int64_t size, uint32_t flags,
                                   IHBVFSTracker *tracker) {
  HBVFSContext context;
  context.path = path;
  context.file = file;
  return pushStream(&context, source, offset, size, flags, tracker);
}

brerror_t HBVFSGeneric::pullStream(const char *path, IHBMetadataFile *file, IHBStream *destination,
                                   int64_t offset, int64_t length, uint32_t flags) {
  HBVFSContext context;
  context.path = path;
  context.file = file;
  return pullStream(&context, destination, offset, length, flags);
}

namespace {

// The copy loops retry only these two codes; any other negative code ends the copy.
bool transient(brerror_t rc) { return rc == BRERROR_TRY_AGAIN || rc == BRERROR_TIMED_OUT; }

// A tracker without IHBVFSCancel, or no tracker at all, never cancels; the reference getifc adds
// is dropped right after the query.
bool cancelled(IHBVFSTracker *tracker) {
  if (!tracker) return false;
  void *ifc = nullptr;
  if (tracker->getifc(HBTYPE_IID_IHBVFSCANCEL, &ifc) < 0 || !ifc) return false;
  auto *cancel = static_cast<IHBVFSCancel *>(ifc);
  bool stop = cancel->isCancelled();
  cancel->dnref();
  return stop;
}

// A size of 10 gives 10-byte reads, while 200000, 0 or -1 give 131072-byte reads.
int32_t chunkFor(int64_t size) {
  return (size > 0 && size <= HBVFS_COPY_BUFFER) ? static_cast<int32_t>(size) : HBVFS_COPY_BUFFER;
}

// Writes all of `data`; 0, -2 and -11 are repeated. The tracker hears the
// running total after every write.
brerror_t writeAll(IHBStream *destination, const char *data, int32_t count, int64_t *total,
                   const char *fileID, int64_t size, IHBVFSTracker *tracker) {
  int32_t done = 0;
  while (done < count) {
    brerror_t rc = destination->write(data + done, count - done);
    // A zero-byte write is retried like a transient error, so the cancel check is the only way out
    // when a destination keeps answering this way.
    if (rc == 0 || transient(rc)) {
      if (cancelled(tracker)) return BRERROR_CANCELED;
      continue;
    }
    if (rc < 0) {
      __brlog("VFSGEN", 2, "  -- Failed writing to destination: %d\n", rc);
      return rc;
    }
    done += rc;
    *total += rc;
    if (tracker) tracker->trackProgress(fileID, *total, size);
  }
  return BRERROR_NONE;
}

}  // namespace

brerror_t HBVFSGeneric::pushStream(HBVFSContext *context, IHBStream *source, int64_t offset,
                                   int64_t size, uint32_t, IHBVFSTracker *tracker) {
  if (!context || !context->file || !source) return BRERROR_INVALID_ARGUMENT;
  IHBMetadataFile *file = context->file;
  const char *fileID = file->getID();
  char options[32] = "";
  // Only a positive size is announced, for example "fsize=200000"; an unknown size (-1) or 0
  // leaves the options empty.
  if (size >= 1) snprintf(options, sizeof options, "fsize=%" PRId64, size);
  // Offset -1 adds truncation for a whole-file replacement; 0 and every other offset open without
  // truncating.
  uint32_t openFlags = offset == -1 ? HBVFS_PUSH_OPEN_REPLACE : HBVFS_PUSH_OPEN;
  IHBStream *destination = nullptr;
  brerror_t rc = file->openMetadataFileStream(HBMETADATAFILE_STREAM_PRIMARY, openFlags,
                                              &destination, context->mimeType, options, nullptr);
  if (rc < 0) return rc;
  if (!destination) return BRERROR_FAULT;
  if (context->mimeType) file->setMimeType(context->mimeType);

  int64_t total = 0;
  rc = BRERROR_NONE;
  bool copied = false;
  // A failed seek keeps its error and marks the copy done, so both copy phases are skipped but the
  // stream is still closed.
  if (offset > 0) {
    __brlog("VFSGEN", 16, "  -- Attempting to seek to %lld...\n", static_cast<long long>(offset));
    int64_t at = destination->seek(offset, HBSEEK_SET);
    if (at < 0) {
      rc = static_cast<brerror_t>(at);
      copied = true;
    }
  }
  // Skipped when there is a tracker, because sendTo gives no running totals and no points at which
  // to cancel.
  if (!copied && !tracker) {
    int64_t sent = source->sendTo(destination, size);
    // sendTo stops early at a transient error and still reports the bytes
    // it moved: the loop below reads on to the size or the source's end.
    if (sent >= 0) {
      total = sent;
      // With size -1 or 0, copied stays false even after a full sendTo, so the loop runs on until
      // the source's first zero-length read.
      copied = size > 0 && sent >= size;
    }
  }
  if (!copied) {
    if (tracker) __brlog("VFSGEN", 16, "  -- SENDTO NOT USED -- PROGRESS TRACKER SPECIFIED...\n");
    char *buffer = static_cast<char *>(malloc(HBVFS_COPY_BUFFER));
    if (!buffer) {
      rc = BRERROR_NO_MEMORY;
    } else {
      int32_t chunk = chunkFor(size);
      for (;;) {
        // The limit counts bytes sendTo already moved. With size 200000 and nothing sent, the loop
        // reads 131072, then 68928, then stops.
        if (size > 0 && total >= size) break;
        int32_t want = chunk;
        if (size > 0 && size - total < want) want = static_cast<int32_t>(size - total);
        brerror_t got = source->read(buffer, want);
        if (got == 0) break;
        if (transient(got)) {
          if (cancelled(tracker)) {
            rc = BRERROR_CANCELED;
            break;
          }
          continue;
        }
        if (got < 0) {
          __brlog("VFSGEN", 2, "  -- Failed reading from source: %d\n", got);
          rc = got;
          break;
        }
        rc = writeAll(destination, buffer, got, &total, fileID, size, tracker);
        if (rc < 0) break;
        // Also checked after each chunk, so a cancel takes effect between reads even when the
        // source never stalls.
        if (cancelled(tracker)) {
          rc = BRERROR_CANCELED;
          break;
        }
      }
      free(buffer);
    }
  }
  __brlog("VFSGEN", 16, "  -- PUSH sent %lld of %lld bytes at %lld: %d\n",
          static_cast<long long>(total), static_cast<long long>(size),
          static_cast<long long>(offset), rc);
  // Reached on every path once the stream is open, including a failed seek and a cancellation.
  brerror_t closed = destination->close();
  destination->dnref();
  // An upload that the service refuses at its end must not count as sent.
  if (rc >= 0 && closed < 0) rc = closed;
  return rc < 0 ? rc : BRERROR_NONE;
}

brerror_t HBVFSGeneric::pullStream(HBVFSContext *context, IHBStream *destination, int64_t offset,
                                   int64_t length, uint32_t) {
  if (!context || !context->file || !destination) return BRERROR_INVALID_ARGUMENT;
  IHBStream *source = nullptr;
  // The source comes from this file system's openStream, not from the file's own
  // openMetadataFileStream.
  brerror_t rc = openStream(context->file, HBSTREAM_READ, &source);
  if (rc < 0) return rc;
  if (!source) return BRERROR_FAULT;
  rc = BRERROR_NONE;
  bool copied = false;
  if (offset > 0) {
    __brlog("VFSGEN", 19, "  -- Attempting to seek to %lld...\n", static_cast<long long>(offset));
    int64_t at = source->seek(offset, HBSEEK_SET);
    if (at < 0) {
      rc = static_cast<brerror_t>(at);
      copied = true;
    }
  }
  int64_t total = 0;
  if (!copied) {
    // Always tried first, since pull has no tracker; a negative result leaves total at 0, so the
    // loop copies everything.
    int64_t sent = source->sendTo(destination, length);
    // As in the push: a short sendTo is finished by the loop.
    if (sent >= 0) {
      total = sent;
      copied = length > 0 && sent >= length;
    } else {
      __brlog("VFSGEN", 19, "PULL -- SENDTO NOT SUPPORTED...\n");
    }
  }
  if (!copied) {
    char *buffer = static_cast<char *>(malloc(HBVFS_COPY_BUFFER));
    if (!buffer) {
      rc = BRERROR_NO_MEMORY;
    } else {
      int32_t chunk = chunkFor(length);
      for (;;) {
        if (length > 0 && total >= length) break;
        int32_t want = chunk;
        if (length > 0 && length - total < want) want = static_cast<int32_t>(length - total);
        brerror_t got = source->read(buffer, want);
        // Retried without a cancel check, since pull takes no tracker.
        if (transient(got)) continue;
        if (got == 0) break;
        if (got < 0) {
          __brlog("VFSGEN", 2, "  -- Failed reading from source: %d\n", got);
          rc = got;
          break;
        }
        rc = writeAll(destination, buffer, got, &total, context->file->getID(), length, nullptr);
        if (rc < 0) break;
      }
      free(buffer);
    }
  }
  // Unlike push, the close result is not checked, so only read and write errors fail a pull.
  source->close();
  source->dnref();
  return rc < 0 ? rc : BRERROR_NONE;
}
