#include "hbfuse/hbfuse_ll.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/brlog.h"
#include "base/bropbound.h"
#include "base/brunicode.h"
#include "data/hbstr.h"

bool g_noTrashes = false;
int32_t g_opBoundMs = HBFUSE_OP_BOUND_MS;
char *g_volicon = nullptr;
struct stat g_voliconstat = {};
std::atomic<bool> g_needSendNotification{false};

namespace {

constexpr const char *kTag = "HBFUSE";
constexpr const char *kCRSpelling = "vqz_0x0d";
constexpr size_t kCRSpellingLength = 8;
constexpr size_t kStackReply = 4096;
constexpr uint32_t kGenerationOne = 1;
// The kernel reads ahead one whole request at a time.
constexpr uint32_t kMaxReadahead = HBFUSE_MAX_READ;
constexpr size_t kPage = 4096;
// A read's pipe holds one whole request: 1 MiB, the most a user's pipe may
// hold.
constexpr int kSplicePipeBytes = 1024 * 1024;
static_assert(HBFUSE_MAX_READ <= (uint32_t)kSplicePipeBytes);
constexpr gid_t kReadOnlyGroup = 80;
constexpr mode_t kFolderMode = S_IFDIR | 0775;
constexpr mode_t kFileMode = S_IFREG | 0664;
constexpr mode_t kReadOnlyMask = ~(mode_t)0222;
constexpr uint32_t kFsBlock = 4096;
constexpr unsigned long kFsNameMax = 256;
constexpr useconds_t kFirstRetryWaitUs = 10000;
constexpr uint32_t kAppleDoubleSize = 4096;
constexpr uint16_t kFinderHasCustomIcon = 0x0400;
// Below two pages libfuse copies a piped reply into memory anyway.
constexpr size_t kSpliceMinimum = 2 * kPage;
// Reads in file order: the longest a read waits for reads of the same file
// at lower offsets, and the tables that spread the files' reads.
constexpr std::chrono::milliseconds kReadOrderWait{50};
constexpr size_t kReadOrderStripes = 16;

// Set at INIT when the kernel takes replies spliced from a pipe.
std::atomic<bool> g_spliceReplies{false};

// --- the AppleDouble companion of the root folder

constexpr void put32(std::array<uint8_t, kAppleDoubleSize> &b, size_t at, uint32_t v) {
  b[at] = (uint8_t)(v >> 24);
  b[at + 1] = (uint8_t)(v >> 16);
  b[at + 2] = (uint8_t)(v >> 8);
  b[at + 3] = (uint8_t)v;
}
constexpr void put16(std::array<uint8_t, kAppleDoubleSize> &b, size_t at, uint16_t v) {
  b[at] = (uint8_t)(v >> 8);
  b[at + 1] = (uint8_t)v;
}

constexpr std::array<uint8_t, kAppleDoubleSize> makeRootXattr() {
  std::array<uint8_t, kAppleDoubleSize> b{};
  constexpr uint32_t kMagic = 0x00051607, kVersion = 0x00020000;
  constexpr uint32_t kFinderInfoEntry = 9, kResourceForkEntry = 2;
  constexpr uint32_t kEntriesAt = 26, kFinderInfoAt = 50, kResourceAt = 0xEE2;
  constexpr uint32_t kResourceLength = kAppleDoubleSize - kResourceAt;  // 286
  put32(b, 0, kMagic);
  put32(b, 4, kVersion);
  const char filler[] = "Mac OS X        ";
  for (size_t i = 0; i < 16; i++) b[8 + i] = (uint8_t)filler[i];
  put16(b, 24, 2);
  put32(b, kEntriesAt, kFinderInfoEntry);
  put32(b, kEntriesAt + 4, kFinderInfoAt);
  put32(b, kEntriesAt + 8, kResourceAt - kFinderInfoAt);
  put32(b, kEntriesAt + 12, kResourceForkEntry);
  put32(b, kEntriesAt + 16, kResourceAt);
  put32(b, kEntriesAt + 20, kResourceLength);
  // Folder information: the Finder flags follow the 8-byte window rectangle.
  put16(b, kFinderInfoAt + 8, kFinderHasCustomIcon);
  // The extended-attribute header after the 32 bytes of Finder information
  // and two bytes of padding: no attributes.
  constexpr uint32_t kAttrAt = kFinderInfoAt + 32 + 2, kAttrHeader = 36;
  put32(b, kAttrAt, 0x41545452);  // "ATTR"
  put32(b, kAttrAt + 8, kResourceAt);
  put32(b, kAttrAt + 12, kAttrAt + kAttrHeader);
  // The empty resource fork: header, blank 256-byte header block, map.
  constexpr uint32_t kForkHeader = 0x100, kMapLength = 0x1E;
  put32(b, kResourceAt, kForkHeader);
  put32(b, kResourceAt + 4, kForkHeader);
  put32(b, kResourceAt + 8, 0);
  put32(b, kResourceAt + 12, kMapLength);
  const char blank[] = "This resource fork intentionally left blank   ";
  for (size_t i = 0; i + 1 < sizeof blank; i++) b[kResourceAt + 16 + i] = (uint8_t)blank[i];
  constexpr uint32_t kMap = kResourceAt + kForkHeader;
  put32(b, kMap, kForkHeader);
  put32(b, kMap + 4, kForkHeader);
  put32(b, kMap + 8, 0);
  put32(b, kMap + 12, kMapLength);
  put16(b, kMap + 24, 0x1C);  // type list offset
  put16(b, kMap + 26, kMapLength);
  put16(b, kMap + 28, 0xFFFF);  // no types
  return b;
}

constexpr std::array<uint8_t, kAppleDoubleSize> kRootXattr = makeRootXattr();

// --- helpers

struct Ref {
  IHBObj *p;
  explicit Ref(IHBObj *o) : p(o) {}
  ~Ref() {
    if (p) p->dnref();
  }
};

IQXFSApp *appOf(fuse_req_t req) { return static_cast<IQXFSApp *>(fuse_req_userdata(req)); }

bool haveIcon() { return g_volicon != nullptr; }
bool isFaked(fuse_ino_t ino) {
  return haveIcon() && (ino == HBFUSE_INO_VOLICON || ino == HBFUSE_INO_APPLEDOUBLE);
}

// A failure of an operation whose bound ran out is the service's silence,
// whatever step noticed it; one the kernel interrupted answers EINTR.
void fail(fuse_req_t req, int error) {
  brerror_t bound = error != 0 ? brop__state() : BRERROR_NONE;
  if (bound == BRERROR_CANCELED)
    error = EINTR;
  else if (bound == BRERROR_TIMED_OUT)
    error = EIO;
  fuse_reply_err(req, error);
}

#define HBFUSE_FAIL(req, error, format, ...)                                                   \
  do {                                                                                         \
    int e_ = (error);                                                                          \
    __brlog(kTag, BRLOG_WARNING, format " Failed %d '%s'\n", ##__VA_ARGS__, e_, strerror(e_)); \
    fail(req, e_);                                                                             \
  } while (0)

// The errno for a change the core refused.
int changeErrno(brerror_t rc, int otherwise) {
  switch (rc) {
    case BRERROR_EXISTS: return EEXIST;
    case BRERROR_NOT_AUTHORIZED: return EACCES;
    case BRERROR_NAME_TOO_LONG: return ENAMETOOLONG;
    case BRERROR_NO_SPACE: return ENOSPC;
    case BRERROR_NOT_EMPTY: return ENOTEMPTY;
    default: return otherwise;
  }
}

// Changes through a read-only album are refused here, whatever the caller:
// the kernel's mode check does not stop root, and the service would take them
// from the album's owner.
bool refusedReadOnly(fuse_req_t req, IQXFSNode *node, const char *op) {
  if (!node || !HBFUSE__isReadOnly(node)) return false;
  HBFUSE_FAIL(req, EACCES, "%s [%llu] read-only", op, (unsigned long long)node->getNodeID());
  return true;
}

void entryOf(fuse_entry_param *e, IQXFSNode *node) {
  memset(e, 0, sizeof *e);
  e->ino = node->getNodeID();
  e->generation = kGenerationOne;
  e->attr_timeout = HBFUSE_TIMEOUT;
  e->entry_timeout = HBFUSE_TIMEOUT;
  HBFUSE__mapOutAttributes(&e->attr, node);
}

void splitMillis(int64_t ms, struct timespec *ts) {
  int64_t sec = ms / 1000, rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    sec--;
  }
  ts->tv_sec = (time_t)sec;
  ts->tv_nsec = (long)(rest * 1000000);
}

int64_t toMillis(const struct timespec &ts) {
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void reportUnavailable(IQXFSApp *app) {
  if (!g_needSendNotification.exchange(true)) app->notifyServiceNotAvailable();
}

// A reply buffer: on the stack up to 4096 bytes, else on the heap.
class ReplyBuffer {
 public:
  explicit ReplyBuffer(size_t size) : size_(size) {
    data_ = size <= kStackReply ? stack_ : new (std::nothrow) char[size];
  }
  ~ReplyBuffer() {
    if (data_ != stack_) delete[] data_;
  }
  char *data() { return data_; }
  size_t size() const { return size_; }

 private:
  char stack_[kStackReply];
  size_t size_;
  char *data_;
};

// A read's bytes on their way from the service's socket to the kernel
// without passing through this process's memory: spliced into this pipe,
// then handed to the kernel from it. One per thread, made at its first
// read; gone with the thread.
class SplicePipe {
 public:
  SplicePipe() = default;
  SplicePipe(const SplicePipe &) = delete;
  SplicePipe &operator=(const SplicePipe &) = delete;
  ~SplicePipe() { drop(); }
  // Whether the pipe exists and can hold `size` bytes.
  bool ready(size_t size) {
    if (fds_[0] < 0) make();
    return fds_[0] >= 0 && size <= capacity_;
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  bool empty() const {
    int queued = 0;
    return ioctl(fds_[0], FIONREAD, &queued) == 0 && queued == 0;
  }
  // Forgets what the pipe holds (the next read makes a new one).
  void drop() {
    for (int &fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    capacity_ = 0;
  }

 private:
  void make() {
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    // Past the user's pipe allowance the kernel refuses to grow it; reads
    // larger than it then take the copying path.
    int size = fcntl(fds_[0], F_SETPIPE_SZ, kSplicePipeBytes);
    if (size < 0) size = fcntl(fds_[0], F_GETPIPE_SZ);
    capacity_ = size > 0 ? (size_t)size : 0;
  }
  int fds_[2] = {-1, -1};
  size_t capacity_ = 0;
};
thread_local SplicePipe t_splicePipe;

// The kernel reads ahead with several requests at once, which the loop's
// threads may take up in any order, while a file's stream serves them
// fastest in file order from its one held response: a read ahead of the
// held position makes the stream keep the bytes between in memory, one
// further ahead drops the response and starts another. So a read waits
// while a read of the same open file at a lower offset is in flight (they
// would take turns at the stream anyway), for a bounded time so that a
// reader far behind cannot hold up another for long.
class ReadTurn {
 public:
  ReadTurn(uint64_t handle, off_t off) : stripe_(stripes_[handle % kReadOrderStripes]) {
    std::unique_lock<std::mutex> lock(stripe_.mutex);
    try {
      entry_ = stripe_.inFlight.emplace(handle, off);
    } catch (const std::bad_alloc &) {
      return;  // out of turn, which costs time and nothing else
    }
    placed_ = true;
    stripe_.done.wait_for(lock, kReadOrderWait, [&] {
      return stripe_.inFlight.lower_bound({handle, std::numeric_limits<off_t>::min()})->second >=
             off;
    });
  }
  ~ReadTurn() { end(); }
  // The read has its bytes: the next may go to the stream while this one
  // replies.
  void end() {
    if (!placed_) return;
    placed_ = false;
    {
      std::lock_guard<std::mutex> lock(stripe_.mutex);
      stripe_.inFlight.erase(entry_);
    }
    stripe_.done.notify_all();
  }
  ReadTurn(const ReadTurn &) = delete;
  ReadTurn &operator=(const ReadTurn &) = delete;

 private:
  struct Stripe {
    std::mutex mutex;
    std::condition_variable done;
    std::multiset<std::pair<uint64_t, off_t>> inFlight;  // (handle, offset)
  };
  static Stripe stripes_[kReadOrderStripes];
  Stripe &stripe_;
  std::multiset<std::pair<uint64_t, off_t>>::iterator entry_;
  bool placed_ = false;
};
ReadTurn::Stripe ReadTurn::stripes_[kReadOrderStripes];

// --- listings: what each open directory handed out, so that a request at an
// offset the kernel kept (it drops the entries that did not fit the
// caller's buffer) is served again from there.

struct ListedEntry {
  uint64_t ino;
  uint64_t off;
  uint32_t type;
  std::string name;
};
struct Listing {
  std::mutex mutex;
  std::vector<ListedEntry> entries;
  uint64_t end = 0;  // the offset a fresh request starts at
};
std::mutex g_listingsMutex;
std::map<uint64_t, std::shared_ptr<Listing>> g_listings;

std::shared_ptr<Listing> listingFor(uint64_t handle) {
  std::lock_guard<std::mutex> lock(g_listingsMutex);
  std::shared_ptr<Listing> &slot = g_listings[handle];
  if (!slot) slot = std::make_shared<Listing>();
  return slot;
}
void forgetListing(uint64_t handle) {
  std::lock_guard<std::mutex> lock(g_listingsMutex);
  g_listings.erase(handle);
}

// --- the operations

void opInit(void *, struct fuse_conn_info *conn) {
  conn->max_write = HBFUSE_MAX_WRITE;
  conn->max_readahead = kMaxReadahead;
  conn->max_read = HBFUSE_MAX_READ;
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
  // Reads reach the kernel from a pipe the socket's bytes were spliced
  // into, a copy fewer than through a buffer of this process.
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
  g_spliceReplies.store((conn->want & FUSE_CAP_SPLICE_WRITE) != 0);
  // With atomic O_TRUNC the kernel hands the flag to open, where the stream
  // only truncates at its first write: an open for truncation closed without
  // writing would keep the old content. Without it the kernel sends the size
  // change first, as the designed platform does.
  conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
  __brlog(kTag, BRLOG_INFO, "INIT max_write %u max_readahead %u spliced reads %s\n",
          conn->max_write, conn->max_readahead, g_spliceReplies.load() ? "yes" : "no");
  __brlog(kTag, BRLOG_INFO, "INIT volume rename and extended times: no Linux capability\n");
}

void opDestroy(void *) {}

void lookupFaked(fuse_req_t req, fuse_ino_t ino) {
  fuse_entry_param e = {};
  e.ino = ino;
  e.generation = kGenerationOne;
  e.attr_timeout = e.entry_timeout = HBFUSE_TIMEOUT;
  HBFUSE__fakedAttributes(&e.attr, ino);
  fuse_reply_entry(req, &e);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *rawName) {
  char name[HBFUSE_NAME_MAX];
  HBFUSE__fixAppleName(rawName, name, sizeof name);
  brlog(kTag, BRLOG_DEBUG, "    -- LOOKUP [%llu:'%s']\n", (unsigned long long)parent, name);
  if (parent == QXFS_NODE_ROOT) {
    if (g_noTrashes && strcmp(name, ".Trashes") == 0) {
      HBFUSE_FAIL(req, EACCES, "LOOKUP [%llu:'%s']", (unsigned long long)parent, name);
      return;
    }
    static const char *const kRefused[] = {".MobileBackups.trash", ".hidden", ".MobileBackups",
                                           ".fseventsd"};
    for (const char *refused : kRefused) {
      if (strcmp(name, refused) == 0) {
        HBFUSE_FAIL(req, ENOENT, "LOOKUP [%llu:'%s']", (unsigned long long)parent, name);
        return;
      }
    }
    if (haveIcon() && strcmp(name, ".VolumeIcon.icns") == 0)
      return lookupFaked(req, HBFUSE_INO_VOLICON);
    if (haveIcon() && strcmp(name, "._.") == 0) return lookupFaked(req, HBFUSE_INO_APPLEDOUBLE);
  }
  IQXFSNode *node = appOf(req)->lookupChild((uint64_t)parent, name);
  Ref hold(node);
  fuse_entry_param e = {};
  if (node) {
    entryOf(&e, node);
  } else if (brop__state() < 0) {
    // The service did not answer: the name is unknown, not absent.
    HBFUSE_FAIL(req, EIO, "LOOKUP [%llu:'%s']", (unsigned long long)parent, name);
    return;
  } else {
    // A negative entry: the kernel keeps the absence for the time-out.
    e.ino = 0;
    e.entry_timeout = HBFUSE_TIMEOUT;
  }
  fuse_reply_entry(req, &e);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  brlog(kTag, BRLOG_DEBUG, "    -- FORGET nodeid: %lu nlookup: %lu\n", (unsigned long)ino,
        (unsigned long)nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *) {
  struct stat st;
  if (isFaked(ino)) {
    HBFUSE__fakedAttributes(&st, ino);
    fuse_reply_attr(req, &st, HBFUSE_TIMEOUT);
    return;
  }
  IQXFSNode *node = appOf(req)->getNodeByID(ino);
  Ref hold(node);
  if (!node) {
    __brlog(kTag, BRLOG_WARNING, "    -- GETATTR unknown node id: %llu\n", (unsigned long long)ino);
    HBFUSE_FAIL(req, ENOENT, "GETATTR");
    return;
  }
  HBFUSE__mapOutAttributes(&st, node);
  fuse_reply_attr(req, &st, HBFUSE_TIMEOUT);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet,
               struct fuse_file_info *) {
  IQXFSNode *node = appOf(req)->getNodeByID(ino);
  Ref hold(node);
  if (!node) {
    HBFUSE_FAIL(req, ENOENT, "SETATTR");
    return;
  }
  if ((toSet & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) &&
      refusedReadOnly(req, node, "SETATTR"))
    return;
  if (toSet & FUSE_SET_ATTR_MODE)
    brlog(kTag, BRLOG_DEBUG, "    -- SETATTR %llu mode 0%o ignored\n", (unsigned long long)ino,
          (unsigned)attr->st_mode);
  if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))
    brlog(kTag, BRLOG_DEBUG, "    -- SETATTR %llu owner %u:%u ignored\n", (unsigned long long)ino,
          (unsigned)attr->st_uid, (unsigned)attr->st_gid);
  if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW))
    brlog(kTag, BRLOG_DEBUG, "    -- SETATTR %llu access time ignored\n", (unsigned long long)ino);
  if (toSet & FUSE_SET_ATTR_SIZE) {
    brerror_t rc = node->setFileSize((int64_t)attr->st_size);
    if (rc < 0) {
      __brlog(kTag, BRLOG_WARNING, "    -- SETATTR %llu size %lld: %d\n", (unsigned long long)ino,
              (long long)attr->st_size, rc);
      HBFUSE_FAIL(req, EIO, "SETATTR");
      return;
    }
  }
  if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
    struct timespec when = attr->st_mtim;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) clock_gettime(CLOCK_REALTIME, &when);
    brerror_t rc = node->setModifiedTime(toMillis(when));
    // A time the service did not take is not worth failing the call (tools
    // such as cp -p would stop); the next attributes show the real time.
    if (rc < 0)
      __brlog(kTag, BRLOG_WARNING, "    -- SETATTR %llu modified time not set: %d\n",
              (unsigned long long)ino, rc);
  }
  struct stat st;
  HBFUSE__mapOutAttributes(&st, node);
  fuse_reply_attr(req, &st, HBFUSE_TIMEOUT);
}

void opReadlink(fuse_req_t req, fuse_ino_t) { fail(req, ENOSYS); }
void opSymlink(fuse_req_t req, const char *, fuse_ino_t, const char *) { fail(req, ENOSYS); }
void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *) { fail(req, ENOSYS); }

// Creates `rawName` under the parent; the new node (a new reference), or
// null once the failure has been replied (`failure` when the core refuses).
// `name` receives the name as the service stores it.
IQXFSNode *createNamed(fuse_req_t req, fuse_ino_t parentIno, const char *rawName, int32_t type,
                       int failure, const char *op, char (&name)[HBFUSE_NAME_MAX]) {
  HBFUSE__fixAppleName(rawName, name, sizeof name);
  IQXFSApp *app = appOf(req);
  IQXFSNode *parent = app->getNodeByID(parentIno);
  Ref holdParent(parent);
  if (!parent) {
    HBFUSE_FAIL(req, ENOENT, "%s [%llu:'%s']", op, (unsigned long long)parentIno, name);
    return nullptr;
  }
  if (refusedReadOnly(req, parent, op)) return nullptr;
  brerror_t rc = BRERROR_NONE;
  IQXFSNode *node = app->createChild(parent, name, type, &rc);
  if (!node)
    HBFUSE_FAIL(req, changeErrno(rc, failure), "%s [%llu:'%s']", op, (unsigned long long)parentIno,
                name);
  return node;
}

void makeChild(fuse_req_t req, fuse_ino_t parentIno, const char *rawName, int32_t type, int failure,
               const char *op) {
  char name[HBFUSE_NAME_MAX];
  IQXFSNode *node = createNamed(req, parentIno, rawName, type, failure, op, name);
  Ref hold(node);
  if (!node) return;
  fuse_entry_param e;
  entryOf(&e, node);
  fuse_reply_entry(req, &e);
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) {
    HBFUSE_FAIL(req, ENOSYS, "MKNOD");
    return;
  }
  makeChild(req, parent, name, HBVFS_FILETYPE_FILE, EIO, "MKNOD");
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t) {
  makeChild(req, parent, name, HBVFS_FILETYPE_FOLDER, EACCES, "MKDIR");
}

void removeChild(fuse_req_t req, fuse_ino_t parentIno, const char *rawName, const char *op) {
  char name[HBFUSE_NAME_MAX];
  HBFUSE__fixAppleName(rawName, name, sizeof name);
  IQXFSApp *app = appOf(req);
  IQXFSNode *parent = app->getNodeByID(parentIno);
  Ref holdParent(parent);
  IQXFSNode *node = parent ? app->lookupChild(parent, name) : nullptr;
  Ref hold(node);
  if (!parent || !node) {
    if (strcmp(op, "UNLINK") == 0)
      __brlog(kTag, BRLOG_WARNING, "UNLINK [%llu:'%s'] -- Parent: %p Node: %p\n",
              (unsigned long long)parentIno, name, (void *)parent, (void *)node);
    HBFUSE_FAIL(req, ENOENT, "%s [%llu:'%s']", op, (unsigned long long)parentIno, name);
    return;
  }
  if (refusedReadOnly(req, parent, op)) return;
  brerror_t rc = app->deleteNode(node);
  if (rc < 0) {
    HBFUSE_FAIL(req, rc == BRERROR_NOT_EMPTY ? ENOTEMPTY : EIO, "%s [%llu:'%s']", op,
                (unsigned long long)parentIno, name);
    return;
  }
  fail(req, 0);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
  removeChild(req, parent, name, "UNLINK");
}
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
  removeChild(req, parent, name, "RMDIR");
}

void opRename(fuse_req_t req, fuse_ino_t parentIno, const char *rawName, fuse_ino_t newParentIno,
              const char *rawNewName, unsigned int flags) {
  if (flags & ~(unsigned)RENAME_NOREPLACE) {
    // Swapping two names cannot be done safely with the service's moves.
    HBFUSE_FAIL(req, EINVAL, "RENAME");
    return;
  }
  char name[HBFUSE_NAME_MAX], newName[HBFUSE_NAME_MAX];
  HBFUSE__fixAppleName(rawName, name, sizeof name);
  HBFUSE__fixAppleName(rawNewName, newName, sizeof newName);
  IQXFSApp *app = appOf(req);
  IQXFSNode *parent = app->getNodeByID(parentIno);
  Ref holdParent(parent);
  IQXFSNode *node = parent ? app->lookupChild(parent, name) : nullptr;
  Ref hold(node);
  IQXFSNode *newParent = app->getNodeByID(newParentIno);
  Ref holdNewParent(newParent);
  if (!parent || !node || !newParent) {
    HBFUSE_FAIL(req, ENOENT, "RENAME");
    return;
  }
  if (refusedReadOnly(req, parent, "RENAME") || refusedReadOnly(req, newParent, "RENAME")) return;
  IQXFSNode *existing = app->lookupChild(newParent, newName);
  Ref holdExisting(existing);
  if (existing && (flags & RENAME_NOREPLACE)) {
    HBFUSE_FAIL(req, EEXIST, "RENAME");
    return;
  }
  if (existing && existing != node)
    brlog(kTag, BRLOG_DEBUG, "    -- UNLINK existing id: %llu\n",
          (unsigned long long)existing->getNodeID());
  // The core replaces the existing name only once the move succeeded, so a
  // failed move leaves both files where they were.
  brerror_t rc = app->moveNode(node, newParent, newName, existing != nullptr);
  if (rc < 0) {
    // Between two services the service cannot move: EXDEV has mv and file
    // managers copy and delete, as between two disks.
    HBFUSE_FAIL(req, rc == BRERROR_UNSUPPORTED ? EXDEV : EIO, "RENAME");
    return;
  }
  fail(req, 0);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  if (isFaked(ino)) {
    brlog(kTag, BRLOG_DEBUG, "    -- OPEN faked node: %llu\n", (unsigned long long)ino);
    fi->fh = ino;
    fuse_reply_open(req, fi);
    return;
  }
  IQXFSApp *app = appOf(req);
  IQXFSNode *node = app->getNodeByID(ino);
  Ref hold(node);
  if (!node) {
    HBFUSE_FAIL(req, ENOENT, "OPEN");
    return;
  }
  uint32_t flags = HBFUSE__openFlags(fi->flags);
  if ((flags & (QXFS_OPEN_WRITE | QXFS_OPEN_TRUNCATE)) && refusedReadOnly(req, node, "OPEN"))
    return;
  IQXFSOpenFile *file = app->openFile(node, flags);
  Ref holdFile(file);
  if (!file) {
    HBFUSE_FAIL(req, ENOMEM, "OPEN");
    return;
  }
  fi->fh = file->getFileDescriptor();
  fuse_reply_open(req, fi);
}

void readFaked(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
  g_needSendNotification.store(false);
  if (ino == HBFUSE_INO_APPLEDOUBLE) {
    if (off < 0 || (uint64_t)off >= g_rootXattr_size) {
      fuse_reply_buf(req, nullptr, 0);
      return;
    }
    size_t n = std::min(size, (size_t)(g_rootXattr_size - (uint64_t)off));
    fuse_reply_buf(req, reinterpret_cast<const char *>(g_rootXattr) + off, n);
    return;
  }
  ReplyBuffer buffer(size);
  if (!buffer.data()) {
    fail(req, ENOMEM);
    return;
  }
  ssize_t n = 0;
  int fd = open(g_volicon, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = pread(fd, buffer.data(), size, off);
    close(fd);
  }
  fuse_reply_buf(req, buffer.data(), n > 0 ? (size_t)n : 0);
}

// A reply vector of two buffers: libfuse's vector declares one and reads
// `count` of them from there on.
struct TwoPartReply {
  fuse_bufvec vector;
  fuse_buf copiedPart;
};
static_assert(offsetof(TwoPartReply, copiedPart) == offsetof(TwoPartReply, vector.buf[1]),
              "the second buffer follows the vector's first");

// The pipe a read of `size` bytes of `file` is spliced into, or null when
// it is copied (small, no splice from the kernel or the stream, no pipe).
SplicePipe *splicePipeFor(IQXFSOpenFile *file, size_t size, HBRef<IHBPipeReadable> *source) {
  if (size < kSpliceMinimum || !g_spliceReplies.load(std::memory_order_relaxed)) return nullptr;
  if (file->getifc(HBTYPE_IID_IHBPIPEREADABLE, reinterpret_cast<void **>(source->out())) < 0)
    return nullptr;
  return t_splicePipe.ready(size) ? &t_splicePipe : nullptr;
}

// Reads [off + *got, off + size) into `sink` (a buffer, or the pipe when
// `pipe` is set) until the end, an error, or (spliced) -16 or -12: bytes
// the stream cannot splice or the pipe cannot take.
brerror_t readPart(IQXFSOpenFile *file, IHBPipeReadable *pipe, int pipeFd, char *buffer,
                   size_t size, off_t off, size_t *got) {
  brerror_t rc = BRERROR_NONE;
  while (*got < size) {
    int32_t want = (int32_t)std::min(size - *got, (size_t)INT32_MAX);
    off_t at = off + (off_t)*got;
    rc = pipe ? pipe->preadToPipe(pipeFd, want, at) : file->pread(buffer + *got, want, at);
    if (rc <= 0) break;
    *got += (size_t)rc;
  }
  return rc;
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi) {
  if (isFaked(ino) && fi->fh == ino) return readFaked(req, ino, size, off);
  IQXFSApp *app = appOf(req);
  IQXFSOpenFile *file = app->getOpenFile(fi->fh);
  Ref hold(file);
  if (!file) {
    HBFUSE_FAIL(req, EBADF, "READ");
    return;
  }
  ReadTurn turn(fi->fh, off);
  // The bytes spliced into the pipe first; what it cannot take is copied
  // behind them, and both go out as one reply.
  HBRef<IHBPipeReadable> source;
  SplicePipe *pipe = splicePipeFor(file, size, &source);
  size_t spliced = 0, copied = 0;
  brerror_t rc = BRERROR_NONE;
  if (pipe) rc = readPart(file, source.get(), pipe->writeEnd(), nullptr, size, off, &spliced);
  bool copy = !pipe || rc == BRERROR_UNSUPPORTED || rc == BRERROR_NO_SPACE;
  ReplyBuffer buffer(copy ? size - spliced : 0);
  if (copy && !buffer.data()) {
    if (pipe) pipe->drop();
    HBFUSE_FAIL(req, ENOMEM, "READ");
    return;
  }
  if (copy)
    rc = readPart(file, nullptr, -1, buffer.data(), size - spliced, off + (off_t)spliced, &copied);
  // A failure after some bytes: a direct read answers them and meets the
  // error at its next call; to the page cache a short answer would mean the
  // end of the file, so it gets the error.
  turn.end();
  size_t got = spliced + copied;
  if (rc < 0 && (got == 0 || !(fi->flags & O_DIRECT))) {
    if (pipe) pipe->drop();
    reportUnavailable(app);
    __brlog(kTag, BRLOG_WARNING, "    -- READ %llu at %lld after %zu bytes: %d\n",
            (unsigned long long)ino, (long long)off, got, rc);
    HBFUSE_FAIL(req, EIO, "READ");
    return;
  }
  g_needSendNotification.store(false);
  if (spliced == 0) {
    fuse_reply_buf(req, buffer.data(), copied);
    return;
  }
  TwoPartReply reply = {FUSE_BUFVEC_INIT(spliced), {}};
  reply.vector.buf[0].flags = FUSE_BUF_IS_FD;
  reply.vector.buf[0].fd = pipe->readEnd();
  if (copied > 0) {
    reply.vector.count = 2;
    reply.copiedPart.size = copied;
    reply.copiedPart.mem = buffer.data();
  }
  // A reply that did not go out leaves its bytes behind in the pipe.
  if (fuse_reply_data(req, &reply.vector, FUSE_BUF_SPLICE_MOVE) != 0 || !pipe->empty())
    pipe->drop();
}

void opWrite(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t off,
             struct fuse_file_info *fi) {
  IQXFSApp *app = appOf(req);
  IQXFSOpenFile *file = app->getOpenFile(fi->fh);
  Ref hold(file);
  if (!file) {
    HBFUSE_FAIL(req, EBADF, "WRITE");
    return;
  }
  size_t written = 0;
  int retries = 0;
  useconds_t wait = kFirstRetryWaitUs;
  while (written < size) {
    size_t want = std::min(size - written, (size_t)INT32_MAX);
    brerror_t rc = file->pwrite(data + written, (int32_t)want, off + (off_t)written);
    if (rc == BRERROR_TRY_AGAIN || rc == BRERROR_TIMED_OUT) {
      // Transient: a short growing pause, a bounded number of times.
      if (++retries > HBFUSE_WRITE_RETRIES || brop__state() < 0) {
        __brlog(kTag, BRLOG_ERROR, "    -- WRITE underlying stream returned %d...\n", rc);
        break;
      }
      usleep(wait);
      wait *= 2;
      continue;
    }
    if (rc <= 0) {
      __brlog(kTag, BRLOG_ERROR, "    -- WRITE underlying stream returned %d...\n", rc);
      break;
    }
    written += (size_t)rc;
    retries = 0;
    wait = kFirstRetryWaitUs;
  }
  if (written == 0) {
    HBFUSE_FAIL(req, EIO, "WRITE");
    return;
  }
  fuse_reply_write(req, written);
}

// Completes the file's pending upload: a close that cannot report must not
// be the first to learn that the data did not arrive.
void syncFile(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, const char *op) {
  if (isFaked(ino) && fi->fh == ino) {
    fail(req, 0);
    return;
  }
  IQXFSOpenFile *file = appOf(req)->getOpenFile(fi->fh);
  Ref hold(file);
  if (!file) {
    HBFUSE_FAIL(req, EBADF, "%s", op);
    return;
  }
  brerror_t rc = file->sync();
  if (rc < 0) {
    __brlog(kTag, BRLOG_WARNING, "    -- %s %llu: sync %d\n", op, (unsigned long long)ino, rc);
    HBFUSE_FAIL(req, EIO, "%s", op);
    return;
  }
  fail(req, 0);
}

void opFlush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  syncFile(req, ino, fi, "FLUSH");
}
void opFsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info *fi) {
  syncFile(req, ino, fi, "FSYNC");
}

void opRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  if (isFaked(ino) && fi->fh == ino) {
    brlog(kTag, BRLOG_DEBUG, "    -- RELEASE faked node: %llu\n", (unsigned long long)ino);
  } else {
    brerror_t rc = appOf(req)->releaseOpenFile(fi->fh);
    if (rc < 0)
      __brlog(kTag, BRLOG_WARNING, "    -- RELEASE %llu fh %llu: %d\n", (unsigned long long)ino,
              (unsigned long long)fi->fh, rc);
  }
  fail(req, 0);
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  IQXFSApp *app = appOf(req);
  IQXFSNode *node = app->getNodeByID(ino);
  Ref hold(node);
  if (!node) {
    HBFUSE_FAIL(req, ENOENT, "OPENDIR");
    return;
  }
  IQXFSOpenDirectory *dir = app->openDirectory(node);
  Ref holdDir(dir);
  if (!dir) {
    HBFUSE_FAIL(req, ENOMEM, "OPENDIR");
    return;
  }
  fi->fh = dir->getDirectoryDescriptor();
  // The kernel keeps what it was given, and forgets it itself on a change
  // made through the mount; a change made at the service is seen once the
  // core's listing is no longer fresh, when the open drops the kernel's copy.
  fi->cache_readdir = 1;
  fi->keep_cache = app->isListingFresh(ino) ? 1 : 0;
  fuse_reply_open(req, fi);
}

// Packs an entry and records it; false when it did not fit.
bool packFresh(Listing *listing, char *buffer, size_t size, size_t *cursor, size_t *last,
               const char *name, uint64_t ino, uint32_t type) {
  uint64_t off = listing->end + HBFUSE__direntSize(strlen(name));
  size_t before = *last;
  if (HBFUSE__direntAdd(buffer, size, cursor, name, ino, off, type, last) == 0) {
    if (before != SIZE_MAX && !listing->entries.empty()) {
      // The last entry took the unused space into its offset.
      uint64_t fixed;
      memcpy(&fixed, buffer + before + sizeof(uint64_t), sizeof fixed);
      listing->entries.back().off = fixed;
      listing->end = fixed;
    }
    return false;
  }
  listing->entries.push_back(ListedEntry{ino, off, type, name});
  listing->end = off;
  return true;
}

void readdirLocked(fuse_req_t req, IQXFSApp *app, IQXFSOpenDirectory *dir, Listing *listing,
                   fuse_ino_t ino, size_t size, off_t offArg) {
  ReplyBuffer buffer(size);
  if (!buffer.data()) {
    HBFUSE_FAIL(req, ENOMEM, "READDIR");
    return;
  }
  char *out = buffer.data();
  size_t cursor = 0, last = SIZE_MAX;
  uint64_t off = (uint64_t)offArg;
  if (off == 0) {
    dir->rewind();
    listing->entries.clear();
    listing->end = 0;
    // Ask for the first child before "." and "..": a folder that cannot be
    // listed at all is an error, not an empty folder.
    IQXFSNode *first = nullptr;
    brerror_t rc = dir->getNextChildNode(&first);
    Ref holdFirst(first);
    if (rc < 0 && rc != BRERROR_OUT_OF_RANGE) {
      __brlog(kTag, BRLOG_WARNING, "    -- READDIR %llu listing failed: %d\n",
              (unsigned long long)ino, rc);
      if (rc == BRERROR_FAULT) reportUnavailable(app);
      HBFUSE_FAIL(req, EIO, "READDIR");
      return;
    }
    if (first) dir->reputChildNode(first);
    IQXFSNode *self = dir->getDirectoryNode();
    Ref holdSelf(self);
    uint64_t parentID = self ? self->getParentNodeID() : 0;
    if (!packFresh(listing, out, size, &cursor, &last, ".", ino, DT_DIR) ||
        !packFresh(listing, out, size, &cursor, &last, "..", parentID ? parentID : QXFS_NODE_ROOT,
                   DT_DIR)) {
      fuse_reply_buf(req, out, cursor);
      return;
    }
  } else if (off != listing->end) {
    // The kernel kept fewer entries than it was given: replay from there.
    for (const ListedEntry &e : listing->entries) {
      if (e.off <= off) continue;
      if (HBFUSE__direntAdd(out, size, &cursor, e.name.c_str(), e.ino, e.off, e.type, &last) == 0) {
        fuse_reply_buf(req, out, cursor);
        return;
      }
    }
  }
  bool packedAny = cursor > 0;
  for (;;) {
    IQXFSNode *child = nullptr;
    brerror_t rc = dir->getNextChildNode(&child);
    Ref hold(child);
    if (rc < 0 || !child) {
      if (rc == BRERROR_OUT_OF_RANGE || rc >= 0) {
        g_needSendNotification.store(false);
        break;
      }
      __brlog(kTag, BRLOG_WARNING, "    -- READDIR %llu listing failed: %d\n",
              (unsigned long long)ino, rc);
      if (rc == BRERROR_FAULT) reportUnavailable(app);
      if (!packedAny) {
        HBFUSE_FAIL(req, EIO, "READDIR");
        return;
      }
      break;
    }
    char raw[HBFUSE_NAME_MAX], name[HBFUSE_NAME_MAX];
    child->getName(raw, sizeof raw);
    HBFUSE__unfixAppleName(raw, name, sizeof name);
    uint32_t type = child->getNodeType() == HBVFS_FILETYPE_FOLDER ? DT_DIR : DT_REG;
    if (!packFresh(listing, out, size, &cursor, &last, name, child->getNodeID(), type)) {
      dir->reputChildNode(child);
      g_needSendNotification.store(false);
      break;
    }
    packedAny = true;
  }
  fuse_reply_buf(req, out, cursor);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi) {
  IQXFSApp *app = appOf(req);
  IQXFSOpenDirectory *dir = app->getOpenDirectory(fi->fh);
  Ref hold(dir);
  if (!dir) {
    HBFUSE_FAIL(req, EBADF, "READDIR");
    return;
  }
  try {
    std::shared_ptr<Listing> listing = listingFor(fi->fh);
    std::lock_guard<std::mutex> lock(listing->mutex);
    readdirLocked(req, app, dir, listing.get(), ino, size, off);
  } catch (const std::bad_alloc &) {
    HBFUSE_FAIL(req, ENOMEM, "READDIR");
  }
}

void opReleasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) {
  appOf(req)->releaseOpenDirectory(fi->fh);
  forgetListing(fi->fh);
  fail(req, 0);
}

void opFsyncdir(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *) { fail(req, 0); }

void opStatfs(fuse_req_t req, fuse_ino_t) {
  QXFSStatFS figures = {};
  if (appOf(req)->statFS(&figures) < 0) {
    HBFUSE_FAIL(req, ENOSYS, "STATFS");
    return;
  }
  struct statvfs st = {};
  st.f_bsize = kFsBlock;
  st.f_frsize = kFsBlock;
  st.f_blocks = figures.totalBlocks;
  st.f_bfree = figures.freeBlocks;
  st.f_bavail = figures.freeBlocks;
  st.f_files = figures.totalFiles;
  st.f_ffree = figures.freeFiles;
  st.f_favail = 0;
  st.f_namemax = kFsNameMax;
  fuse_reply_statfs(req, &st);
}

void opAccess(fuse_req_t req, fuse_ino_t ino, int mask) {
  if (isFaked(ino)) {
    fail(req, 0);
    return;
  }
  IQXFSNode *node = appOf(req)->getNodeByID(ino);
  Ref hold(node);
  if (!node) {
    HBFUSE_FAIL(req, ENOENT, "ACCESS");
    return;
  }
  if ((mask & W_OK) && HBFUSE__isReadOnly(node)) {
    char name[256];
    __brlog(kTag, BRLOG_INFO, "ACCESS %llu [%s] -- DENYING WRITE ACCESS\n", (unsigned long long)ino,
            node->getName(name, sizeof name));
    HBFUSE_FAIL(req, EACCES, "ACCESS");
    return;
  }
  fail(req, 0);
}

void opCreate(fuse_req_t req, fuse_ino_t parentIno, const char *rawName, mode_t,
              struct fuse_file_info *fi) {
  char name[HBFUSE_NAME_MAX];
  IQXFSNode *node =
      createNamed(req, parentIno, rawName, HBVFS_FILETYPE_FILE, EACCES, "CREATE", name);
  Ref hold(node);
  if (!node) return;
  IQXFSApp *app = appOf(req);
  IQXFSOpenFile *file = app->openFile(node, HBFUSE__openFlags(fi->flags));
  Ref holdFile(file);
  if (!file) {
    HBFUSE_FAIL(req, ENOMEM, "CREATE [%llu:'%s']", (unsigned long long)parentIno, name);
    return;
  }
  fi->fh = file->getFileDescriptor();
  brlog(kTag, BRLOG_DEBUG, "    -- CREATED fh: %llu\n", (unsigned long long)fi->fh);
  fuse_entry_param e;
  entryOf(&e, node);
  if (fuse_reply_create(req, &e, fi) != 0) app->releaseOpenFile(fi->fh);
}

void opGetlk(fuse_req_t req, fuse_ino_t, struct fuse_file_info *, struct flock *) {
  fail(req, ENOSYS);
}
void opSetlk(fuse_req_t req, fuse_ino_t, struct fuse_file_info *, struct flock *, int) {
  fail(req, ENOSYS);
}

// --- the operation bound: each operation runs under one (base/bropbound.h),
// so that however many calls it makes on the service it answers within
// g_opBoundMs, and at once when the kernel interrupts it (the caller got a
// signal while it waited).

void cancelOnInterrupt(fuse_req_t, void *bound) {
  brop__cancel(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bound)));
}

template <auto Op>
struct Bounded;
template <typename... Args, void (*Op)(fuse_req_t, Args...)>
struct Bounded<Op> {
  static void run(fuse_req_t req, Args... args) {
    BROpBound bound(g_opBoundMs);
    // The bound's id, not its address: libfuse may call this after the
    // reply, when the bound is gone; a cancel of a closed bound does nothing.
    fuse_req_interrupt_func(req, cancelOnInterrupt,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(bound.id())));
    Op(req, args...);
  }
};

struct fuse_lowlevel_ops makeOperations() {
  struct fuse_lowlevel_ops ops = {};
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.lookup = Bounded<opLookup>::run;
  ops.forget = opForget;
  ops.getattr = Bounded<opGetattr>::run;
  ops.setattr = Bounded<opSetattr>::run;
  ops.readlink = opReadlink;
  ops.mknod = Bounded<opMknod>::run;
  ops.mkdir = Bounded<opMkdir>::run;
  ops.unlink = Bounded<opUnlink>::run;
  ops.rmdir = Bounded<opRmdir>::run;
  ops.symlink = opSymlink;
  ops.rename = Bounded<opRename>::run;
  ops.link = opLink;
  ops.open = Bounded<opOpen>::run;
  ops.read = Bounded<opRead>::run;
  ops.write = Bounded<opWrite>::run;
  ops.flush = Bounded<opFlush>::run;
  ops.release = Bounded<opRelease>::run;
  ops.fsync = Bounded<opFsync>::run;
  ops.opendir = Bounded<opOpendir>::run;
  ops.readdir = Bounded<opReaddir>::run;
  ops.releasedir = Bounded<opReleasedir>::run;
  ops.fsyncdir = opFsyncdir;
  ops.statfs = Bounded<opStatfs>::run;
  ops.access = Bounded<opAccess>::run;
  ops.create = Bounded<opCreate>::run;
  ops.getlk = opGetlk;
  ops.setlk = opSetlk;
  return ops;
}

const struct fuse_lowlevel_ops kOperations = makeOperations();

}  // namespace

const uint8_t *const g_rootXattr = kRootXattr.data();
const uint32_t g_rootXattr_size = kAppleDoubleSize;

void HBFUSE__setOperationBound(int32_t ms) { g_opBoundMs = ms; }

void HBFUSE__configure(const char *voliconPath, bool noTrashes) {
  g_noTrashes = noTrashes;
  free(g_volicon);
  g_volicon = nullptr;
  memset(&g_voliconstat, 0, sizeof g_voliconstat);
  struct stat st;
  if (voliconPath && stat(voliconPath, &st) == 0 && S_ISREG(st.st_mode)) {
    g_volicon = strdup(voliconPath);
    if (g_volicon) g_voliconstat = st;
  }
}

const char *HBFUSE__fixAppleName(const char *name, char *out, size_t size) {
  if (!out || size == 0) return out;
  out[0] = 0;
  if (!name) return out;
  char composed[HBFUSE_NAME_MAX];
  size_t inLength = strlen(name);
  const char *source = name;
  int n = brunicode_normalizec_utf8(name, (int)inLength, composed, sizeof composed - 1);
  if (n >= 0 && (size_t)n < sizeof composed) {
    composed[n] = 0;
    if ((size_t)n != inLength)
      __brlog(kTag, BRLOG_INFO, "    -- APPLE %s:%d -- UTF-8 Renormalized '%s' -> '%s'\n", __FILE__,
              __LINE__, name, composed);
    source = composed;
  }
  size_t limit = std::min(size, HBFUSE_NAME_MAX) - 1;
  size_t at = 0;
  bool fixed = false;
  for (const char *p = source; *p && at < limit; p++) {
    if (*p == '\r') {
      fixed = true;
      size_t take = std::min(kCRSpellingLength, limit - at);
      memcpy(out + at, kCRSpelling, take);
      at += take;
    } else {
      out[at++] = *p;
    }
  }
  out[at] = 0;
  if (fixed)
    __brlog(kTag, BRLOG_INFO, "    -- APPLE %s:%d -- UTF-8 Fixed '%s' -> '%s'\n", __FILE__,
            __LINE__, source, out);
  return out;
}

const char *HBFUSE__unfixAppleName(const char *name, char *out, size_t size) {
  if (!out || size == 0) return out;
  out[0] = 0;
  if (!name) return out;
  size_t limit = std::min(size, HBFUSE_NAME_MAX) - 1;
  size_t at = 0;
  bool changed = false;
  for (const char *p = name; *p && at < limit;) {
    if (strncmp(p, kCRSpelling, kCRSpellingLength) == 0) {
      out[at++] = '\r';
      p += kCRSpellingLength;
      changed = true;
    } else {
      out[at++] = *p++;
    }
  }
  out[at] = 0;
  if (changed)
    brlog(kTag, BRLOG_DEBUG, "    -- APPLE %s:%d -- UTF-8 Unfixed '%s' -> '%s'\n", __FILE__,
          __LINE__, name, out);
  return out;
}

size_t HBFUSE__direntSize(size_t nameLength) {
  constexpr size_t kHeader = 24, kAlign = 8;
  return (kHeader + nameLength + kAlign - 1) & ~(kAlign - 1);
}

size_t HBFUSE__direntAdd(char *buffer, size_t size, size_t *cursor, const char *name, uint64_t ino,
                         uint64_t offset, uint32_t type, size_t *last) {
  size_t nameLength = strlen(name);
  size_t entry = HBFUSE__direntSize(nameLength);
  size_t room = *cursor <= size ? size - *cursor : 0;
  if (entry > room) {
    brlog(kTag, BRLOG_DEBUG1, "    -- READDIR NO ROOM [%u < %u] {%4lu} '%.*s'\n", (unsigned)room,
          (unsigned)entry, (unsigned long)offset, (int)nameLength, name);
    if (*last != SIZE_MAX && room > 0) {
      char *previous = buffer + *last;
      uint64_t off;
      memcpy(&off, previous + 8, sizeof off);
      uint32_t previousLength;
      memcpy(&previousLength, previous + 16, sizeof previousLength);
      brlog(kTag, BRLOG_DEBUG1,
            "    -- READDIR UPDATE OFF OF LAST [0x%04llx 0x%04x]: {%4llu} '%.*s'\n",
            (unsigned long long)off, (unsigned)room, (unsigned long long)(off + room),
            (int)previousLength, previous + 24);
      off += room;
      memcpy(previous + 8, &off, sizeof off);
    }
    return 0;
  }
  char *p = buffer + *cursor;
  uint32_t length32 = (uint32_t)nameLength;
  memcpy(p, &ino, 8);
  memcpy(p + 8, &offset, 8);
  memcpy(p + 16, &length32, 4);
  memcpy(p + 20, &type, 4);
  memcpy(p + 24, name, nameLength);
  memset(p + 24 + nameLength, 0, entry - 24 - nameLength);
  *last = *cursor;
  *cursor += entry;
  return entry;
}

bool HBFUSE__isReadOnly(IQXFSNode *node) {
  IHBStr *perms = nullptr;
  if (node->getAttribute("perms", HBTYPE_IID_IHBSTR, reinterpret_cast<void **>(&perms)) < 0 ||
      !perms)
    return false;
  const char *text = perms->getString();
  bool readOnly = text && text[0] == '0';
  perms->dnref();
  return readOnly;
}

void HBFUSE__mapOutAttributes(struct stat *st, IQXFSNode *node) {
  memset(st, 0, sizeof *st);
  st->st_ino = node->getNodeID();
  int64_t size = node->getSize();
  if (size < 0) size = 0;
  st->st_size = size;
  st->st_blocks = (size + 4095) / 512;
  st->st_blksize = kFsBlock;
  splitMillis(node->getModifiedTime(), &st->st_mtim);
  st->st_atim = st->st_mtim;
  st->st_ctim = st->st_mtim;
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (node->getNodeType() == HBVFS_FILETYPE_FOLDER) {
    st->st_mode = kFolderMode;
    st->st_nlink = 3;
  } else {
    st->st_mode = kFileMode;
    st->st_nlink = 1;
  }
  if (HBFUSE__isReadOnly(node)) {
    st->st_uid = 0;
    st->st_gid = kReadOnlyGroup;
    st->st_mode &= kReadOnlyMask;
  }
  if (brlog_getverbosity() >= BRLOG_DEBUG2) {
    char name[256];
    __brlog(kTag, BRLOG_DEBUG2, "ATTRIBUTES of %llu [%s]\n", (unsigned long long)st->st_ino,
            node->getName(name, sizeof name));
    __brlog(kTag, BRLOG_DEBUG2, "  size: %lld blocks: %lld mode: 0%o links: %u\n",
            (long long)st->st_size, (long long)st->st_blocks, (unsigned)st->st_mode,
            (unsigned)st->st_nlink);
    __brlog(kTag, BRLOG_DEBUG2, "  uid: %u gid: %u mtime: %lld created: %lld\n",
            (unsigned)st->st_uid, (unsigned)st->st_gid, (long long)st->st_mtim.tv_sec,
            (long long)(node->getCreationTime() / 1000));
  }
}

void HBFUSE__fakedAttributes(struct stat *st, fuse_ino_t ino) {
  *st = g_voliconstat;
  st->st_ino = ino;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_mode = kFileMode;
  st->st_nlink = 1;
  if (ino == HBFUSE_INO_APPLEDOUBLE) {
    st->st_size = g_rootXattr_size;
    st->st_blocks = (g_rootXattr_size + 511) / 512;
  }
}

uint32_t HBFUSE__openFlags(int flags) {
  uint32_t out = 0;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: out = QXFS_OPEN_READ; break;
    case O_WRONLY: out = QXFS_OPEN_WRITE; break;
    case O_RDWR: out = QXFS_OPEN_READ | QXFS_OPEN_WRITE; break;
    default: out = 0; break;
  }
  if (flags & O_CREAT) out |= QXFS_OPEN_CREATE;
  if (flags & O_TRUNC) out |= QXFS_OPEN_TRUNCATE;
  if (flags & O_EXCL) out |= QXFS_OPEN_EXCLUSIVE;
  return out;
}

const struct fuse_lowlevel_ops *HBFUSE__operations() { return &kOperations; }

int HBFUSE__translateOptions(const char *options, char *out, size_t size) {
  if (!out || size == 0) return BRERROR_INVALID_ARGUMENT;
  out[0] = 0;
  size_t at = 0;
  auto append = [&](const char *text, size_t length) {
    if (at + (at ? 1 : 0) + length >= size) return false;
    if (at) out[at++] = ',';
    memcpy(out + at, text, length);
    at += length;
    out[at] = 0;
    return true;
  };
  const char *p = options ? options : "";
  while (*p) {
    const char *end = strchr(p, ',');
    size_t length = end ? (size_t)(end - p) : strlen(p);
    std::string option(p, length);
    p += length;
    if (*p == ',') p++;
    if (option.empty()) continue;
    if (option == "local" || option == "auto_xattr" || option == "noapplequarantine" ||
        option.rfind("daemon_timeout=", 0) == 0) {
      __brlog(kTag, BRLOG_INFO, "FUSE option '%s' has no Linux equivalent: dropped\n",
              option.c_str());
      continue;
    }
    if (option.rfind("volname=", 0) == 0) {
      std::string fsname = "fsname=" + option.substr(8);
      __brlog(kTag, BRLOG_INFO, "FUSE option '%s' becomes '%s,subtype=kexarofs'\n", option.c_str(),
              fsname.c_str());
      if (!append(fsname.c_str(), fsname.size()) || !append("subtype=kexarofs", 16))
        return BRERROR_NAME_TOO_LONG;
      continue;
    }
    if (!append(option.c_str(), option.size())) return BRERROR_NAME_TOO_LONG;
  }
  return (int)at;
}

// --- the macOS-only operations

int HBFUSE__setvolname(IQXFSApp *, const char *) { return ENOSYS; }

int HBFUSE__exchange(IQXFSApp *, uint64_t, const char *, uint64_t, const char *, unsigned long) {
  return ENOSYS;
}

int HBFUSE__getxtimes(IQXFSApp *app, uint64_t ino, HBFUSEXTimes *out) {
  memset(out, 0, sizeof *out);
  if (isFaked(ino)) return 0;
  IQXFSNode *node = app->getNodeByID(ino);
  Ref hold(node);
  if (!node) {
    __brlog(kTag, BRLOG_WARNING, "    -- GETXTIMES unknown node id: %u\n", (unsigned)ino);
    __brlog(kTag, BRLOG_WARNING, "GETXTIMES Failed %d '%s'\n", ENOENT, strerror(ENOENT));
    return ENOENT;
  }
  splitMillis(node->getCreationTime(), &out->creation);
  return 0;
}

int HBFUSE__setattrX(IQXFSApp *app, uint64_t ino, const HBFUSESetattrX *a, struct stat *out) {
  IQXFSNode *node = app->getNodeByID(ino);
  Ref hold(node);
  if (!node) {
    __brlog(kTag, BRLOG_WARNING, "SETATTR_X Failed %d '%s'\n", ENOENT, strerror(ENOENT));
    return ENOENT;
  }
  if (a->valid & (HBFUSE_SETATTRX_MODE | HBFUSE_SETATTRX_UID | HBFUSE_SETATTRX_GID |
                  HBFUSE_SETATTRX_ACCESSTIME | HBFUSE_SETATTRX_FLAGS))
    brlog(kTag, BRLOG_DEBUG, "    -- SETATTR_X %llu mode/owner/access time/flags ignored\n",
          (unsigned long long)ino);
  if (a->valid & HBFUSE_SETATTRX_SIZE) {
    brerror_t rc = node->setFileSize(a->size);
    if (rc < 0) {
      __brlog(kTag, BRLOG_WARNING, "SETATTR_X Failed %d '%s'\n", EIO, strerror(EIO));
      return EIO;
    }
  }
  if ((a->valid & HBFUSE_SETATTRX_MODIFIEDTIME) &&
      node->setModifiedTime(toMillis(a->modifiedTime)) < 0)
    __brlog(kTag, BRLOG_WARNING, "    -- SETATTR_X %llu modified time not set\n",
            (unsigned long long)ino);
  if ((a->valid & HBFUSE_SETATTRX_CREATIONTIME) &&
      node->setCreationTime(toMillis(a->creationTime)) < 0)
    __brlog(kTag, BRLOG_WARNING, "    -- SETATTR_X %llu creation time not set\n",
            (unsigned long long)ino);
  HBFUSE__mapOutAttributes(out, node);
  return 0;
}

// --- the mount

bool HBFUSE__mountDevice(const char *mountinfo, const char *mountpoint, char *out, size_t size) {
  if (!mountinfo || !mountpoint || !out) return false;
  bool found = false;
  try {
    for (const char *line = mountinfo; line && *line;) {
      const char *end = strchr(line, '\n');
      size_t length = end ? (size_t)(end - line) : strlen(line);
      std::string text(line, length);
      line = end ? end + 1 : nullptr;
      // id parent major:minor root mountpoint options ... - type source ...
      char device[64], point[4096], type[64];
      const char *dash = strstr(text.c_str(), " - ");
      if (!dash || sscanf(text.c_str(), "%*s %*s %63s %*s %4095s", device, point) != 2 ||
          sscanf(dash + 3, "%63s", type) != 1)
        continue;
      if (strncmp(type, "fuse", 4) != 0) continue;
      // The kernel writes a space, tab, newline or backslash as \ooo.
      std::string unescaped;
      for (const char *c = point; *c; c++) {
        if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' &&
            c[3] >= '0' && c[3] <= '7') {
          unescaped += (char)((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
          c += 3;
        } else {
          unescaped += *c;
        }
      }
      if (unescaped != mountpoint || strlen(device) >= size) continue;
      snprintf(out, size, "%s", device);
      found = true;
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  return found;
}

bool HBFUSE__raiseReadahead(const char *mountpoint) {
  if (!mountpoint) return false;
  char device[64];
  FILE *f = fopen("/proc/self/mountinfo", "re");
  if (!f) return false;
  bool found = false;
  try {
    std::string mountinfo;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) mountinfo.append(chunk, n);
    found = HBFUSE__mountDevice(mountinfo.c_str(), mountpoint, device, sizeof device);
  } catch (const std::bad_alloc &) {}
  fclose(f);
  if (!found) return false;
  char path[128];
  snprintf(path, sizeof path, "/sys/class/bdi/%s/read_ahead_kb", device);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  bool set = false;
  if (fd >= 0) {
    char value[32];
    int length = snprintf(value, sizeof value, "%u", kMaxReadahead / 1024);
    set = write(fd, value, (size_t)length) == length;
    close(fd);
  }
  __brlog(kTag, BRLOG_INFO, "Read-ahead of %s %s\n", device,
          set ? "raised to one request" : "left as the kernel set it");
  return set;
}

namespace {

struct fuse_session *newSession(IQXFSApp *app, const char *argv0, const char *fuseopts) {
  char options[4096];
  if (HBFUSE__translateOptions(fuseopts, options, sizeof options) < 0) {
    __brlog(kTag, BRLOG_WARNING, "FUSE options too long\n");
    return nullptr;
  }
  char maxRead[32];
  snprintf(maxRead, sizeof maxRead, "max_read=%u", HBFUSE_MAX_READ);
  const char *argv[6] = {argv0 ? argv0 : "kexarofs", "-o", maxRead, nullptr, nullptr, nullptr};
  int argc = 3;
  if (options[0]) {
    argv[argc++] = "-o";
    argv[argc++] = options;
  }
  struct fuse_args args = FUSE_ARGS_INIT(argc, const_cast<char **>(argv));
  struct fuse_session *se = fuse_session_new(&args, &kOperations, sizeof kOperations, app);
  fuse_opt_free_args(&args);
  return se;
}

int runLoop(struct fuse_session *se) {
  struct fuse_loop_config config = {};
  config.clone_fd = 0;
  config.max_idle_threads = 10;
  return fuse_session_loop_mt(se, &config);
}

}  // namespace

int HBFUSE__serve(IQXFSApp *app, const char *argv0, const char *mountpoint, const char *fuseopts) {
  struct fuse_session *se = newSession(app, argv0, fuseopts);
  if (!se) {
    __brlog(kTag, BRLOG_WARNING, "Failed to create low level!\n");
    return 1;
  }
  if (fuse_set_signal_handlers(se) != 0) {
    __brlog(kTag, BRLOG_WARNING, "Failed to set signal handlers!\n");
    fuse_session_destroy(se);
    return 1;
  }
  // Resolved before the mount: afterwards a look at the mount point would
  // wait for this very loop.
  char *real = realpath(mountpoint, nullptr);
  if (fuse_session_mount(se, mountpoint) != 0) {
    __brlog(kTag, BRLOG_WARNING, "Mount failed!\n");
    free(real);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return 1;
  }
  HBFUSE__raiseReadahead(real);
  free(real);
  int rc = runLoop(se);
  __brlog(kTag, BRLOG_INFO, "Fuse loop exited: %d\n", rc);
  fuse_remove_signal_handlers(se);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  return rc < 0 ? 1 : 0;
}

brerror_t HBFUSEServer::start(IQXFSApp *app, const char *mountpoint, const char *fuseopts) {
  stop();
  session_ = newSession(app, "kexarofs", fuseopts);
  if (!session_) {
    __brlog(kTag, BRLOG_WARNING, "Failed to create low level!\n");
    return BRERROR_UNSPECIFIED;
  }
  char *real = realpath(mountpoint, nullptr);
  if (fuse_session_mount(session_, mountpoint) != 0) {
    __brlog(kTag, BRLOG_WARNING, "Mount failed!\n");
    free(real);
    fuse_session_destroy(session_);
    session_ = nullptr;
    return BRERROR_IO;
  }
  HBFUSE__raiseReadahead(real);
  free(real);
  mountpoint_ = strdup(mountpoint);
  if (!mountpoint_ || pthread_create(&thread_, nullptr, run, this) != 0) {
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
    free(mountpoint_);
    mountpoint_ = nullptr;
    return BRERROR_NO_MEMORY;
  }
  threadStarted_ = true;
  struct stat st;
  if (stat(mountpoint_, &st) == 0) device_ = st.st_dev;
  return BRERROR_NONE;
}

void *HBFUSEServer::run(void *self) {
  auto *server = static_cast<HBFUSEServer *>(self);
  server->loopResult_ = runLoop(server->session_);
  __brlog(kTag, BRLOG_INFO, "Fuse loop exited: %d\n", server->loopResult_);
  return nullptr;
}

void HBFUSEServer::stop() {
  if (!session_) return;
  fuse_session_exit(session_);
  if (threadStarted_) {
    // A lazy unmount ends the connection, which wakes the loop's readers.
    if (umount2(mountpoint_, MNT_DETACH) != 0) {
      pid_t pid = fork();
      if (pid == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", mountpoint_, (char *)nullptr);
        _exit(127);
      }
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
    // A file still open on the detached volume would keep the connection,
    // and the loop, alive: end the connection itself.
    if (device_) {
      char abort[96];
      snprintf(abort, sizeof abort, "/sys/fs/fuse/connections/%u/abort", (unsigned)minor(device_));
      int fd = open(abort, O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (write(fd, "1", 1) != 1)
          __brlog(kTag, BRLOG_WARNING, "Could not end the FUSE connection: %s\n", strerror(errno));
        close(fd);
      }
      device_ = 0;
    }
    pthread_join(thread_, nullptr);
    threadStarted_ = false;
  }
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
  free(mountpoint_);
  mountpoint_ = nullptr;
}
