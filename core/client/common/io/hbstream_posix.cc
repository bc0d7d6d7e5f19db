/*
 * Wraps POSIX descriptors (opened paths, descriptors the caller already has, sockets and new
 * temporary files) in reference-counted HBStreamPosix objects. Their methods call the system
 * directly and turn errno into brerror_t codes through brposix__maperrno. The factories differ
 * only in how they get the descriptor: newRaw opens a path, newForFD and newForSocket adopt one,
 * and newTempStreamIn creates one with mkostemp. Each factory marks the descriptor close-on-exec
 * and gives it to a stream that closes it once. HBStreamPosixTemp also unlinks its file on close,
 * while mapFlags and the mmap pair serve callers working with raw descriptors.
 */
#include "io/hbstream_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "base/brlog.h"
#include "base/brstring.h"

namespace {

// Adds FD_CLOEXEC only when it is missing and keeps the other descriptor flags; an F_GETFD failure
// leaves the descriptor untouched and goes unreported.
void setCloseOnExec(int fd) {
  int current = fcntl(fd, F_GETFD);
  if (current >= 0 && !(current & FD_CLOEXEC)) fcntl(fd, F_SETFD, current | FD_CLOEXEC);
}

// True when at least one of the read and write bits is set; no other flag bit counts.
bool validAccess(uint32_t flags) { return (flags & (HBSTREAM_READ | HBSTREAM_WRITE)) != 0; }

// Flags are checked before anything else. On either error the fd stays open and belongs to the
// caller, and *out is untouched. On success the stream owns the fd and has no path.
brerror_t wrap(IHBStream **out, int fd, uint32_t flags, bool socket) {
  if (!validAccess(flags)) return BRERROR_INVALID_ARGUMENT;
  setCloseOnExec(fd);
  HBStreamPosix *stream = new (std::nothrow) HBStreamPosix(fd, flags, nullptr, socket);
  if (!stream) return BRERROR_NO_MEMORY;
  *out = stream;
  return 0;
}

}  // namespace

// A null path marks a wrapped descriptor: path_ is empty and hasPath_ is false, and getFilePath
// and offersInterface test hasPath_, not path_.
HBStreamPosix::HBStreamPosix(int fd, uint32_t flags, const char *path, bool socket)
    : fd_(fd), flags_(flags), path_(path ? path : ""), hasPath_(path != nullptr), socket_(socket) {}

// A qualified call. When a subclass destructor has already closed the stream, fd_ is -1 and this
// does nothing.
HBStreamPosix::~HBStreamPosix() { HBStreamPosix::close(); }

brerror_t HBStreamPosix::read(void *buffer, int32_t size) {
  if (size < 0) return BRERROR_INVALID_ARGUMENT;
  ssize_t got;
  do {
    got = ::read(fd_, buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got >= 0) return static_cast<brerror_t>(got);
  int err = errno;
  // EAGAIN and EWOULDBLOCK, which a non-blocking descriptor gives when no data is waiting, are
  // still returned as errors but are not logged.
  if (err != EAGAIN && err != EWOULDBLOCK)
    brlog("HBSTRM", BRLOG_ERROR, "READ(%d, %p, %d) FAILED [%d] %s\n", fd_, buffer, size, err,
          strerror(err));
  return brposix__maperrno(err);
}

brerror_t HBStreamPosix::write(const void *data, int32_t size) {
  // Write access comes from the stream's flags and is checked before any system call. A partial
  // write is returned as its count.
  if (!(flags_ & HBSTREAM_WRITE) || size < 0) return BRERROR_INVALID_ARGUMENT;
  ssize_t put;
  do {
    // A peer that went away must come back as an error, not as SIGPIPE.
    put = socket_ ? ::send(fd_, data, size, MSG_NOSIGNAL) : ::write(fd_, data, size);
  } while (put < 0 && errno == EINTR);
  if (put >= 0) return static_cast<brerror_t>(put);
  int err = errno;
  brlog("HBSTRM", BRLOG_ERROR, "WRITE(%d, %p, %d) FAILED [%d] %s\n", fd_, data, size, err,
        strerror(err));
  return brposix__maperrno(err);
}

// Returns the new absolute offset or a negative mapped error. An unknown origin is logged and
// treated as HBSEEK_SET, so seek(2, 99) lands at 2.
int64_t HBStreamPosix::seek(int64_t offset, int origin) {
  int whence;
  switch (origin) {
    case HBSEEK_SET: whence = SEEK_SET; break;
    case HBSEEK_CUR: whence = SEEK_CUR; break;
    case HBSEEK_END: whence = SEEK_END; break;
    default:
      brlog("HBSTRM", BRLOG_WARNING, "Invalid whence: %d -- Setting to SEEK_SET\n", origin);
      whence = SEEK_SET;
      break;
  }
  off_t at = lseek(fd_, offset, whence);
  if (at >= 0) return at;
  int err = errno;
  brlog("HBSTRM", BRLOG_ERROR, "SEEK(%d, %lld, %d) FAILED [%d] %s\n", fd_,
        static_cast<long long>(offset), origin, err, strerror(err));
  return brposix__maperrno(err);
}

// Always reports success: the fsync result is dropped, and a closed stream skips the call.
brerror_t HBStreamPosix::sync() {
  if (fd_ >= 0) fsync(fd_);
  return 0;
}

// Repeated calls are harmless: fd_ becomes -1 after the first call, so later calls and the
// destructor do nothing and still return 0.
brerror_t HBStreamPosix::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return 0;
}

int64_t HBStreamPosix::sendTo(IHBStream *destination, int64_t count) {
  return HBStream__sendToHelper(this, destination, count, nullptr, nullptr);
}

// Makes the file reach here + size bytes by writing at most 4 zero bytes that end at that offset,
// then restores the position. Example: position 4, size 1000 gives tail 4, zeros at 1000..1003, a
// 1004-byte file, and position 4 again. A size of 0 or less does nothing.
brerror_t HBStreamPosix::allocateSpace(int64_t size) {
  brlog("HBSTRM", BRLOG_TRACE, "ALLOCATING SPACE(%lld)\n", static_cast<long long>(size));
  if (size <= 0) return 0;
  // The current position is the base, so a stream that cannot seek fails here with BRERROR_IO.
  const off_t here = lseek(fd_, 0, SEEK_CUR);
  if (here < 0) {
    brlog("HBSTRM", BRLOG_ERROR, " -- Failed to set file pointer: %d\n", brposix__maperrno(errno));
    return BRERROR_IO;
  }
  const int64_t tail = size < 4 ? size : 4;
  const off_t end = here + size - tail;
  if (lseek(fd_, end, SEEK_SET) < 0) {
    brlog("HBSTRM", BRLOG_ERROR, " -- Failed to set file pointer: %d\n", brposix__maperrno(errno));
    // The position is restored on every failure after the first seek, as well as on success.
    lseek(fd_, here, SEEK_SET);
    return BRERROR_IO;
  }
  static const char zeros[4] = {0, 0, 0, 0};
  ssize_t put = ::write(fd_, zeros, tail);
  brerror_t result = 0;
  // A short write counts as failure. A positive short count is logged as BRERROR_IO because errno
  // only has meaning when write returned -1.
  if (put != tail) {
    brlog("HBSTRM", BRLOG_ERROR, " -- Failed to write at offset %lld: %d\n",
          static_cast<long long>(end), put < 0 ? brposix__maperrno(errno) : BRERROR_IO);
    result = BRERROR_IO;
  }
  lseek(fd_, here, SEEK_SET);
  return result;
}

// Returns the full path length whatever the buffer size, and the copy is cut to fit. A 5-byte
// buffer gets the first 4 characters and a terminator. With a null buffer or a non-positive size,
// only the length is returned.
brerror_t HBStreamPosix::getFilePath(char *buffer, int32_t size) {
  if (!hasPath_) return BRERROR_NO_ENTRY;
  if (buffer && size > 0) {
    buffer[0] = '\0';
    brstrcatn(buffer, path_.c_str(), static_cast<size_t>(size));
  }
  return static_cast<brerror_t>(path_.size());
}

// The descriptor is lent: the stream keeps ownership and still closes it.
int HBStreamPosix::getFileDescriptor() {
  brlog("HBSTRM", BRLOG_INFO, "GIVING SENDTO MY FD: %d\n", fd_);
  return fd_;
}

// Only logs; fd_ is neither changed nor closed.
void HBStreamPosix::returnFileDescriptor(int fd, int64_t bytes) {
  brlog("HBSTRM", BRLOG_INFO, "SENDTO GAVE MY FD BACK: %d %d (%lld bytes)\n", fd, fd_,
        static_cast<long long>(bytes));
}

// The path is stored twice: in path_ for getFilePath and in unlinkPath_ for deletion.
HBStreamPosixTemp::HBStreamPosixTemp(int fd, uint32_t flags, const char *path)
    : HBStreamPosix(fd, flags, path, false), unlinkPath_(path) {}

HBStreamPosixTemp::~HBStreamPosixTemp() { HBStreamPosixTemp::close(); }

// The descriptor is closed before the unlink. Clearing unlinkPath_ keeps a second close, or the
// destructor after close, from calling unlink again.
brerror_t HBStreamPosixTemp::close() {
  HBStreamPosix::close();
  if (!unlinkPath_.empty()) {
    brlog("TMPSTRM", BRLOG_INFO, "Unlinking Temporary Stream @ '%s'\n", unlinkPath_.c_str());
    unlink(unlinkPath_.c_str());
    unlinkPath_.clear();
  }
  return 0;
}

brerror_t HBStream__newForFD(IHBStream **out, int fd, uint32_t flags) {
  return wrap(out, fd, flags, false);
}

brerror_t HBStream__newForSocket(IHBStream **out, int socket, uint32_t flags) {
  return wrap(out, socket, flags, true);
}

// The two access bits select exactly one of O_RDONLY, O_WRONLY and O_RDWR. Neither bit set gives
// the negative BRERROR_INVALID_ARGUMENT, which is why callers test for < 0. O_CLOEXEC is left to
// the caller.
int HBStream__mapFlags(uint32_t flags) {
  int mapped;
  switch (flags & (HBSTREAM_READ | HBSTREAM_WRITE)) {
    case HBSTREAM_READ: mapped = O_RDONLY; break;
    case HBSTREAM_WRITE: mapped = O_WRONLY; break;
    case HBSTREAM_READ | HBSTREAM_WRITE: mapped = O_RDWR; break;
    default: return BRERROR_INVALID_ARGUMENT;
  }
  if (flags & HBSTREAM_CREATE) mapped |= O_CREAT;
  if (flags & HBSTREAM_TRUNCATE) mapped |= O_TRUNC;
  if (flags & HBSTREAM_EXCLUSIVE) mapped |= O_EXCL;
  return mapped;
}

brerror_t HBStream__newRaw(IHBStream **out, const char *path, uint32_t flags) {
  int mapped = HBStream__mapFlags(flags);
  if (mapped < 0) {
    brlog("HBSTREAM", BRLOG_WARNING,
          "  -- Aborting open file '%s' because flags couldn't be mapped: %d\n", path, flags);
    return BRERROR_INVALID_ARGUMENT;
  }
  // With HBSTREAM_MODE the permission bits come from bits 16 and up, masked to 0777, so
  // HBSTREAM_MODE | (0640 << 16) gives 0640. Otherwise the mode is 0666. The umask still applies,
  // and the mode only matters when open creates the file.
  mode_t mode = (flags & HBSTREAM_MODE) ? ((flags >> 16) & 0777) : 0666;
  int fd;
  do {
    // open sets O_CLOEXEC as part of the call, and EINTR is retried.
    fd = open(path, mapped | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    brlog("HBSTREAM", BRLOG_WARNING, "  -- Failed to open file '%s' (o%o): %d %s\n", path, mapped,
          err, strerror(err));
    return brposix__maperrno(err);
  }
  HBStreamPosix *stream = new (std::nothrow) HBStreamPosix(fd, flags, path, false);
  // The descriptor just opened is closed on allocation failure.
  if (!stream) {
    ::close(fd);
    return BRERROR_NO_MEMORY;
  }
  *out = stream;
  return 0;
}

// reserved is ignored. Errors from newRaw pass through unchanged, with an extra log line naming
// the last path component.
brerror_t HBStream__newFromPath(IHBStream **out, const char *path, const void *reserved,
                                uint32_t flags) {
  (void)reserved;
  brerror_t err = HBStream__newRaw(out, path, flags);
  if (err < 0) {
    const char *slash = strrchr(path, '/');
    brlog("HBFILE", BRLOG_WARNING, "  -- Failed to open file '%s' @ '%s' Error: %d\n",
          slash ? slash + 1 : path, path, err);
  }
  return err;
}

brerror_t HBStream__newTempStream(IHBStream **out, uint32_t flags, char *pathOut, int32_t size) {
  return HBStream__newTempStreamIn(out, flags, nullptr, pathOut, size);
}

brerror_t HBStream__newTempStreamIn(IHBStream **out, uint32_t flags, const char *directory,
                                    char *pathOut, int32_t size) {
  if (!directory) directory = "/tmp";
  const size_t dirlen = strlen(directory);
  // Allows for dirlen + 12 bytes: one added slash, the ten-character template and a terminator.
  // For example, "/tmp" needs 16 bytes for "/tmp/vqz_XXXXXX". The check runs before mkostemp, so a
  // refused call creates no file.
  if (pathOut && (size < 0 || static_cast<size_t>(size) < dirlen + 12)) return BRERROR_NO_SPACE;
  if (!validAccess(flags)) return BRERROR_INVALID_ARGUMENT;

  std::string name(directory);
  // A slash is added only when missing, so a directory ending in '/' gives a name one byte shorter
  // than the check allows for.
  if (name.empty() || name.back() != '/') name += '/';
  name += "vqz_XXXXXX";
  // mkostemp fills in the six X's inside name and creates the file exclusively.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    brlog("TMPSTRM", BRLOG_ERROR, "  -- Failed to create temp file '%s': %d %s\n", name.c_str(),
          err, strerror(err));
    return brposix__maperrno(err);
  }

  HBStreamPosix *stream;
  // With pathOut the caller learns the name, and a plain stream keeps the file after close.
  // Without it, HBStreamPosixTemp deletes the file on close.
  if (pathOut) {
    memcpy(pathOut, name.c_str(), name.size() + 1);
    stream = new (std::nothrow) HBStreamPosix(fd, flags, name.c_str(), false);
  } else {
    stream = new (std::nothrow) HBStreamPosixTemp(fd, flags, name.c_str());
  }
  // On allocation failure, both the descriptor and the new file are removed.
  if (!stream) {
    ::close(fd);
    unlink(name.c_str());
    return BRERROR_NO_MEMORY;
  }
  *out = stream;
  return 0;
}

// Flags with neither access bit give PROT_NONE. MAP_PRIVATE makes writes copy-on-write, so they
// never reach the file, which lets PROT_WRITE work on a read-only descriptor. *address is only a
// hint and is overwritten only on success.
brerror_t HBStream__mmap(int fd, void **address, int64_t offset, size_t length, uint32_t flags) {
  int prot = PROT_NONE;
  if (flags & HBSTREAM_READ) prot |= PROT_READ;
  if (flags & HBSTREAM_WRITE) prot |= PROT_WRITE;
  void *mapped = mmap(*address, length, prot, MAP_PRIVATE, fd, offset);
  if (mapped == MAP_FAILED) return brposix__maperrno(errno);
  *address = mapped;
  return 0;
}

brerror_t HBStream__munmap(void *address, size_t length) {
  if (munmap(address, length) != 0) return brposix__maperrno(errno);
  return 0;
}
