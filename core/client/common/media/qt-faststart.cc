/*
 * Copies an MP4 or QuickTime file to a new path with its trailing "moov" index moved to just after
 * "ftyp". listAtoms walks the top-level atom headers with pread to learn each atom's offset and
 * size. qtfaststart__run checks that layout and reads the whole index into memory. patchOffsets
 * then descends through its container atoms and raises every "stco" and "co64" chunk offset by the
 * index's size. The output is written as the ftyp atoms, then the patched index, then every other
 * atom except the last, all through one copy buffer, and Fd closes both descriptors on every
 * return path.
 */
#include "media/qt-faststart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/brlog.h"

namespace {

constexpr const char *kTag = "QTFS";
// Size of the single buffer copyRange reads through: 1 << 20 = 1048576 bytes.
constexpr size_t kCopyBuffer = 1 << 20;

// Atom sizes and chunk offsets are stored big-endian; for example, bytes 00 00 01 00 read as 256.
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// The high word comes first: be32(p) supplies bits 63..32 and be32(p + 4) bits 31..0.
uint64_t be64(const uint8_t *p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }
// Inverse of be32, storing the most significant byte first so patched offsets keep the file's byte
// order.
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void put64(uint8_t *p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}

// One top-level atom; type holds the four type bytes plus a NUL so it can be compared with strcmp,
// and size counts the header too.
struct Atom {
  char type[5] = {0};
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The top-level atoms of the file; false when their sizes do not add up.
bool listAtoms(int fd, uint64_t fileSize, std::vector<Atom> *atoms) {
  uint64_t at = 0;
  while (at < fileSize) {
    uint8_t head[16];
    // Every header needs at least the 8 bytes of size and type, so a file that ends inside one
    // fails the walk.
    if (fileSize - at < 8 || pread(fd, head, 8, static_cast<off_t>(at)) != 8) return false;
    Atom atom;
    memcpy(atom.type, head + 4, 4);
    atom.offset = at;
    atom.size = be32(head);
    // Size 1 means a 64-bit size follows the type, so the header is 16 bytes and the size must
    // cover at least that.
    if (atom.size == 1) {
      if (fileSize - at < 16 || pread(fd, head + 8, 8, static_cast<off_t>(at + 8)) != 8) {
        return false;
      }
      atom.size = be64(head + 8);
      if (atom.size < 16) return false;
    } else if (atom.size == 0) {
      // Size 0 means the atom runs to the end of the file.
      atom.size = fileSize - at;
    } else if (atom.size < 8) {
      return false;
    }
    // Along with the minimum sizes, this check makes `at` advance by at least 8 bytes each pass
    // and land exactly on fileSize.
    if (atom.size > fileSize - at) return false;
    atoms->push_back(atom);
    at += atom.size;
  }
  return true;
}

// Besides "moov" itself, these are the only types whose bodies patchOffsets descends into; all
// other atoms are stepped over whole.
bool isContainer(const uint8_t *type) {
  static const char *const kContainers[] = {"trak", "mdia", "minf", "stbl", "edts", "dinf"};
  for (const char *name : kContainers) {
    if (memcmp(type, name, 4) == 0) return true;
  }
  return false;
}

// Adds `shift` to every chunk offset below [begin, end). 0, -16 for a
// compressed index, -6 for sizes that do not add up, -28 when a 32-bit
// offset would overflow.
brerror_t patchOffsets(uint8_t *begin, uint8_t *end, uint64_t shift) {
  uint8_t *p = begin;
  // Walks the sibling atoms in [begin, end); a tail shorter than 8 bytes is left alone rather than
  // treated as an error.
  while (end - p >= 8) {
    uint64_t size = be32(p);
    size_t header = 8;
    if (size == 1) {
      if (end - p < 16) return BRERROR_INVALID_ARGUMENT;
      size = be64(p + 8);
      header = 16;
    } else if (size == 0) {
      // As in the file walk, size 0 stretches the atom to the end of the enclosing range.
      size = static_cast<uint64_t>(end - p);
    }
    // A size smaller than its own header or larger than the room left fails with -6 before
    // anything past `end` is touched.
    if (size < header || size > static_cast<uint64_t>(end - p)) return BRERROR_INVALID_ARGUMENT;
    uint8_t *type = p + 4;
    uint8_t *body = p + header;
    uint8_t *next = p + size;
    if (memcmp(type, "cmov", 4) == 0) {
      brlog(kTag, BRLOG_ERROR, "this utility does not support compressed moov atoms yet\n");
      return BRERROR_UNSUPPORTED;
    }
    bool stco = memcmp(type, "stco", 4) == 0;
    bool co64 = memcmp(type, "co64", 4) == 0;
    if (stco || co64) {
      if (next - body < 8) return BRERROR_INVALID_ARGUMENT;
      // The body starts with 4 bytes of version and flags, then the 32-bit entry count, then the
      // entries.
      uint64_t count = be32(body + 4);
      size_t width = stco ? 4 : 8;
      // Bounds the count by the room left; for example, an stco body of 24 bytes holds at most (24
      // - 8) / 4 = 4 entries.
      if (count > static_cast<uint64_t>(next - body - 8) / width) return BRERROR_INVALID_ARGUMENT;
      uint8_t *entry = body + 8;
      for (uint64_t i = 0; i < count; ++i, entry += width) {
        if (stco) {
          // Adds in 64 bits so that overflow can be detected; 0xFFFFFF00 + 0x200 exceeds
          // UINT32_MAX and gives -28.
          uint64_t moved = be32(entry) + shift;
          if (moved > UINT32_MAX) return BRERROR_NO_SPACE;
          put32(entry, static_cast<uint32_t>(moved));
        } else {
          put64(entry, be64(entry) + shift);
        }
      }
    } else if (memcmp(type, "moov", 4) == 0 || isContainer(type)) {
      // Containers are patched recursively, and the first error aborts the whole walk.
      brerror_t rc = patchOffsets(body, next, shift);
      if (rc < 0) return rc;
    }
    p = next;
  }
  return BRERROR_NONE;
}

// Repeats short writes until every byte is out and retries calls interrupted by a signal; a write
// of zero bytes counts as failure.
bool writeAll(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies in pieces of at most kCopyBuffer bytes using pread at explicit offsets, so the
// descriptor's file position is never used; reaching end of file early is a failure.
bool copyRange(int in, int out, uint64_t offset, uint64_t size, uint8_t *buffer) {
  while (size > 0) {
    size_t want = size < kCopyBuffer ? static_cast<size_t>(size) : kCopyBuffer;
    ssize_t n = pread(in, buffer, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !writeAll(out, buffer, static_cast<size_t>(n))) return false;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// Owns one descriptor and closes it on destruction when it is not negative, so the -1 from a
// failed open is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Returns 0 on success; the failure codes are described in the header.
brerror_t qtfaststart__run(const char *in, const char *out) {
  Fd source(open(in, O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return brposix__maperrno(errno);
  // Seeking to the end yields the file size that bounds the atom walk.
  off_t end = lseek(source.get(), 0, SEEK_END);
  if (end < 0) return brposix__maperrno(errno);
  std::vector<Atom> atoms;
  // An empty file yields no atoms and is rejected the same way as a broken one.
  if (!listAtoms(source.get(), static_cast<uint64_t>(end), &atoms) || atoms.empty()) {
    brlog(kTag, BRLOG_ERROR, "'%s' is not a QuickTime or MP4 file\n", in);
    return BRERROR_INVALID_ARGUMENT;
  }
  // Everything after "ftyp" moves down by the index's size, which is what
  // the offsets are patched by: "ftyp" must come first.
  if (strcmp(atoms.front().type, "ftyp") != 0) {
    brlog(kTag, BRLOG_ERROR, "first atom in file was not an ftyp atom\n");
    return BRERROR_INVALID_ARGUMENT;
  }
  // Only a file whose index is its last atom is rewritten.
  const Atom &moov = atoms.back();
  if (strcmp(moov.type, "moov") != 0) {
    brlog(kTag, BRLOG_ERROR, "last atom in file was not a moov atom\n");
    return BRERROR_INVALID_ARGUMENT;
  }
  if (moov.size > static_cast<uint64_t>(QTFS_MAX_MOOV)) {
    brlog(kTag, BRLOG_ERROR, "moov atom of %llu bytes is too large\n",
          static_cast<unsigned long long>(moov.size));
    return BRERROR_NO_SPACE;
  }
  // Allocated with nothrow so a failed allocation becomes -12 rather than an exception; `held`
  // frees it on every later return.
  auto *index = new (std::nothrow) uint8_t[moov.size];
  if (!index) return BRERROR_NO_MEMORY;
  std::unique_ptr<uint8_t[]> held(index);
  if (pread(source.get(), index, moov.size, static_cast<off_t>(moov.offset)) !=
      static_cast<ssize_t>(moov.size)) {
    return BRERROR_IO;
  }
  // Skips the index's own header, 16 bytes when it uses the 64-bit size form and 8 otherwise, so
  // the walk starts at its children.
  size_t header = be32(index) == 1 ? 16 : 8;
  // The shift is the index size: putting the index in front moves every data atom that follows
  // ftyp forward by exactly that many bytes.
  brerror_t rc = patchOffsets(index + header, index + moov.size, moov.size);
  if (rc < 0) return rc;

  Fd target(open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (target.get() < 0) return brposix__maperrno(errno);
  auto *buffer = new (std::nothrow) uint8_t[kCopyBuffer];
  if (!buffer) {
    // From here on, every failure removes the partly written output.
    unlink(out);
    return BRERROR_NO_MEMORY;
  }
  std::unique_ptr<uint8_t[]> copyBuffer(buffer);
  bool ok = true;
  // First pass: the ftyp atom or atoms go out ahead of the index.
  for (const Atom &atom : atoms) {
    if (strcmp(atom.type, "ftyp") == 0)
      ok = ok && copyRange(source.get(), target.get(), atom.offset, atom.size, buffer);
  }
  ok = ok && writeAll(target.get(), index, moov.size);
  // The bound `i + 1 < atoms.size()` leaves out the last atom, which is the index just written,
  // and ftyp atoms were already copied.
  for (size_t i = 0; ok && i + 1 < atoms.size(); ++i) {
    if (strcmp(atoms[i].type, "ftyp") == 0) continue;
    ok = copyRange(source.get(), target.get(), atoms[i].offset, atoms[i].size, buffer);
  }
  if (!ok) {
    unlink(out);
    return BRERROR_IO;
  }
  return BRERROR_NONE;
}
