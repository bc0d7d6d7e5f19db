/*
 * Implements the drive's nodes and open folder listings declared in the header, plus the shared
 * drive information text and the GUID helpers. Dynamic nodes keep no metadata of their own: each
 * getter and setter fetches it from the app's FLRU by node, and setters commit the change back.
 * Static nodes hold their name, times and a list of child ids, which is guarded by the app mutex.
 * Service and album nodes add a display name that is kept unique through two process-wide name
 * lists under one names mutex. An open listing walks either a metadata iterator, turning each
 * accepted child into a cached node, or a snapshot of static child ids, and a rewind restarts it
 * only when needed.
 */
#include "hbfuse/qxfsnode.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "data/hbstr.h"
#include "hbfuse/qxfsapp.h"
#include "hbfuse/qxfsopenfile.h"

namespace {

constexpr const char *kTag = "QXFSNODE";
constexpr const char *kOpenTag = "QXFSOF";
// A listing that ends within this many ticks of its start, with no child evicted meanwhile, is
// recorded as complete.
constexpr int64_t kListingCompleteMs = 29999;
// How many malformed entries one call of nextLocked steps over before the iterator's error is
// returned instead.
constexpr int32_t kRefusedInARow = 10000;
// The longest name a Linux directory entry holds, in bytes.
constexpr size_t kLinuxNameMax = 255;

// Scoped lock: holds the mutex from construction to the end of the enclosing block, so every early
// return unlocks.
struct Lock {
  explicit Lock(brmutex_t m) : m_(m) { brmutex__lock(m_); }
  ~Lock() { brmutex__unlock(m_); }
  brmutex_t m_;
};

// Copies text into a caller buffer, always terminated and cut to length - 1 bytes; null text
// copies as empty, and a null buffer or a non-positive length leaves it untouched.
void copyOut(char *buffer, int32_t length, const char *text) {
  if (!buffer || length <= 0) return;
  snprintf(buffer, length, "%s", text ? text : "");
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
size_t boundedLength(const char *text, size_t limit) {
  // Reading at most limit + 1 bytes tells "fits" from "too long" without scanning a long string to
  // its end. Example with limit 4 and "abc" followed by the two bytes of é and then "d": strnlen
  // gives 5, so n starts at 4 on é's continuation byte, steps back to 3, and the result keeps
  // "abc".
  size_t n = strnlen(text, limit + 1);
  if (n <= limit) return n;
  n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return n;
}

// The requested form of a display name: bounded, and without "/", which no
// directory entry may hold.
void requestedName(char *out, const char *name) {
  // An absent or empty name becomes "Unnamed", so a display name is never empty; out must hold
  // QXFS_DISPLAY_NAME_MAX + 1 bytes.
  if (!name || !*name) name = "Unnamed";
  size_t n = boundedLength(name, QXFS_DISPLAY_NAME_MAX);
  for (size_t i = 0; i < n; i++) out[i] = name[i] == '/' ? ':' : name[i];
  out[n] = 0;
}

// One display name in use: whose it is, what was asked for, what is shown.
struct NameEntry {
  char deviceID[QXFS_DISPLAY_NAME_MAX + 1];
  char serviceID[QXFS_DISPLAY_NAME_MAX + 1];
  char requested[QXFS_DISPLAY_NAME_MAX + 1];
  char display[QXFS_DISPLAY_NAME_MAX + 1];
};

// An entry keeps ids cut to the bound; longer ids compare by that part.
bool sameID(const char *kept, const char *id) {
  return strncmp(kept, id, QXFS_DISPLAY_NAME_MAX) == 0;
}

// A growable array of name entries that does no locking of its own; every caller in this file
// holds the names mutex.
struct NameList {
  NameEntry *entries = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  // Compares without regard to ASCII case, so "Photos" and "photos" count as the same shown name.
  bool shows(const char *display) const {
    for (int32_t i = 0; i < count; i++)
      if (strcasecmp(entries[i].display, display) == 0) return true;
    return false;
  }
  // An entry is found by its owner's ids and its shown name, compared exactly, since the shown
  // name is what the owner can read back from itself.
  int32_t find(const char *dev, const char *svc, const char *display) const {
    for (int32_t i = 0; i < count; i++) {
      const NameEntry &e = entries[i];
      if (sameID(e.deviceID, dev) && sameID(e.serviceID, svc) && strcmp(e.display, display) == 0)
        return i;
    }
    return -1;
  }
  // Keeps the entries in order by shifting the tail down one slot.
  void removeAt(int32_t i) {
    memmove(entries + i, entries + i + 1, (count - i - 1) * sizeof *entries);
    count--;
  }
  // Capacity grows 16, 32, 64 and so on; if allocation fails, it answers null and the list keeps
  // its old storage. The returned slot is already counted and must be filled by the caller.
  NameEntry *append() {
    if (count == capacity) {
      int32_t grown = capacity ? capacity * 2 : 16;
      auto *bigger = new (std::nothrow) NameEntry[grown];
      if (!bigger) return nullptr;
      if (count) memcpy(bigger, entries, count * sizeof *entries);
      delete[] entries;
      entries = bigger;
      capacity = grown;
    }
    return &entries[count++];
  }
};

// These are the values stored in a service node's nameList_; kNoList means the node holds no
// entry.
enum : int32_t { kNoList = 0, kServiceNames = 1, kAlbumNames = 2 };
NameList g_serviceNames;
NameList g_albumNames;

// Made on its first call rather than at load time, and C++ makes that initialisation thread-safe.
brmutex_t namesMutex() {
  static brmutex_t m = [] {
    brmutex_t made = nullptr;
    brmutex__new_named(&made, "qxfsnode.cc:names");
    return made;
  }();
  return m;
}

// Maps kAlbumNames and kServiceNames to their list; any other value, kNoList included, gives null.
NameList *nameList(int32_t which) {
  return which == kAlbumNames ? &g_albumNames : which == kServiceNames ? &g_serviceNames : nullptr;
}

brmutex_t g_driveInfoLock = [] {
  brmutex_t m = nullptr;
  brmutex__new_named(&m, "qxfsnode.cc:driveinfo");
  return m;
}();
char g_driveInfo[QXFS_DRIVEINFO_SIZE];

}  // namespace

// Replaces the whole document; text longer than QXFS_DRIVEINFO_SIZE - 1 bytes is cut, and null
// clears it.
void qxfs__setDriveInfo(const char *text) {
  Lock lock(g_driveInfoLock);
  snprintf(g_driveInfo, sizeof g_driveInfo, "%s", text ? text : "");
}

int32_t qxfs__copyDriveInfo(char *buffer, int32_t length) {
  Lock lock(g_driveInfoLock);
  int32_t n = static_cast<int32_t>(strlen(g_driveInfo));
  if (buffer && length > 0) {
    // The full length is returned even when the buffer is smaller, like snprintf: with 20 bytes
    // stored and length 10, 9 bytes and a terminator are copied and 20 is returned.
    int32_t kept = n < length - 1 ? n : length - 1;
    memcpy(buffer, g_driveInfo, kept);
    buffer[kept] = 0;
  }
  return n;
}

// Serves as the size that getSize reports for the drive information node.
int32_t qxfs__driveInfoLength() {
  Lock lock(g_driveInfoLock);
  return static_cast<int32_t>(strlen(g_driveInfo));
}

void qxfsguid__set(QXFSGUID *guid, const char *deviceID, const char *serviceID,
                   const char *fileID) {
  // Zeroing first also clears view to 0; ids longer than QXFS_GUID_PART - 1 bytes are cut.
  memset(guid, 0, sizeof *guid);
  snprintf(guid->deviceID, sizeof guid->deviceID, "%s", deviceID ? deviceID : "");
  snprintf(guid->serviceID, sizeof guid->serviceID, "%s", serviceID ? serviceID : "");
  snprintf(guid->fileID, sizeof guid->fileID, "%s", fileID ? fileID : "");
}

uint64_t qxfsguid__viewOf(QXFSNodeService *service) {
  return service && service->isAlbum() ? service->getNodeID() : 0;
}

// Sums the hashes of the non-empty ids and adds the view, so two GUIDs that qxfsguid__compare
// finds equal always hash alike.
uint32_t qxfsguid__hash(const void *key) {
  auto *g = static_cast<const QXFSGUID *>(key);
  uint32_t hash = 0;
  if (g->deviceID[0]) hash += brht__strhash(g->deviceID);
  if (g->serviceID[0]) hash += brht__strhash(g->serviceID);
  if (g->fileID[0]) hash += brht__strhash(g->fileID);
  return hash + static_cast<uint32_t>(g->view);
}

int qxfsguid__compare(const void *a, const void *b) {
  auto *x = static_cast<const QXFSGUID *>(a);
  auto *y = static_cast<const QXFSGUID *>(b);
  // Orders by device, then service, then file id, then view; the result is 0 only when all four
  // match.
  int c = strcmp(x->deviceID, y->deviceID);
  if (c == 0) c = strcmp(x->serviceID, y->serviceID);
  if (c == 0) c = strcmp(x->fileID, y->fileID);
  if (c == 0 && x->view != y->view) c = x->view < y->view ? -1 : 1;
  return c;
}

// --- dynamic nodes

QXFSNode::QXFSNode(QXFSApp *app, uint64_t id, uint64_t parentID)
    : app_(app), id_(id), parentID_(parentID) {}

QXFSNode::QXFSNode(QXFSApp *app, uint64_t id, uint64_t parentID, IHBMetadataFile *metadata,
                   QXFSNodeService *service)
    : app_(app), id_(id), parentID_(parentID), service_(service) {
  // The node holds a reference on its service for its whole life, which the destructor drops.
  if (service_) service_->upref();
  if (!metadata) return;
  const char *dev = nullptr, *svc = nullptr;
  HBRef<IHBVFSRPCMetadata> rpc;
  // Ids carried by the file's own RPC metadata win; the service's ids fill in only what is missing
  // or empty.
  if (metadata->getifc(HBTYPE_IID_IHBVFSRPCMETADATA, reinterpret_cast<void **>(rpc.out())) >= 0 &&
      rpc) {
    dev = rpc->getDeviceID();
    svc = rpc->getServiceID();
  }
  if ((!dev || !*dev) && service_) dev = service_->getDeviceID();
  if ((!svc || !*svc) && service_) svc = service_->getServiceID();
  qxfsguid__set(&guid_, dev, svc, metadata->getID());
  // Inside an album, the view is the album's node id, so one file reached through the album and
  // through its service gets two GUIDs.
  guid_.view = qxfsguid__viewOf(service_);
  // Only a node with a file id counts as dynamic, and listingFolder looks in the FLRU only for
  // dynamic nodes.
  dynamic_ = guid_.fileID[0] != 0;
  // The metadata is handed to the FLRU rather than kept by the node; the getters fetch it back
  // from there.
  app_->putMetadata(this, metadata);
}

QXFSNode::~QXFSNode() {
  if (rwlock_) brrwlock__destroy(rwlock_);
  // A service node points service_ at itself without a reference, so it must not drop one here.
  if (service_ && service_ != this) service_->dnref();
}

int32_t QXFSNode::dnref() {
  // Deletes itself when the last reference goes; the count returned was read before deletion, so
  // no member is touched afterwards.
  int32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

brerror_t QXFSNode::getifc(hbtype_t id, void **out) {
  // Only the plain object interface is offered, with a reference that the caller must drop.
  if (id != HBTYPE_IID_IHBOBJ || !out) return BRERROR_NO_ENTRY;
  upref();
  *out = static_cast<IHBObj *>(this);
  return BRERROR_NONE;
}

int32_t QXFSNode::getNodeType() {
  // When no metadata is found, the node reports itself as a folder.
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  return m ? m->getFileType() : HBVFS_FILETYPE_FOLDER;
}

const char *QXFSNode::getName(char *buffer, int32_t length) {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  copyOut(buffer, length, m ? m->getFileName() : "Kexaro");
  return buffer;
}

const char *QXFSNode::getMimeType(char *buffer, int32_t length) {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  copyOut(buffer, length, m ? m->getMimeType() : "");
  return buffer;
}

int64_t QXFSNode::getSize() {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  if (!m) return 0;
  // Folders report 4096 bytes whatever the service says; files report their stored size, and a
  // node without metadata reports 0.
  return m->getFileType() == HBVFS_FILETYPE_FOLDER ? 4096 : m->getFileSize();
}

int64_t QXFSNode::getCreationTime() {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  return m ? m->getCreationTime() : app_->creationTime();
}

int64_t QXFSNode::getModifiedTime() {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  return m ? m->getModifiedTime() : app_->creationTime();
}

// Open uploads are flushed before the size goes out, so the service never
// sees a size that a buffered write would undo.
brerror_t QXFSNode::setFileSize(int64_t size) {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  if (!m) return BRERROR_BAD_STATE;
  int32_t count = 0;
  // Each collected file is dropped with dnref below, and delete[] on the array runs whether or not
  // any file was found.
  QXFSOpenFile **files = app_->collectOpenFiles(this, &count, nullptr);
  brrwlock_t rwlock = nullptr;
  brerror_t flushed = BRERROR_NONE;
  if (count > 0) {
    // One global order (by handle) for taking several files' mutexes, so
    // two truncations of the same file cannot deadlock each other.
    std::sort(files, files + count, [](QXFSOpenFile *a, QXFSOpenFile *b) {
      return a->getFileDescriptor() < b->getFileDescriptor();
    });
    for (int32_t i = 0; i < count; i++) files[i]->lock();
    {
      // rwlock_ is guarded by the open-file mutex, so it is read under that mutex and the local
      // copy is used from here on.
      Lock lock(app_->openFileMutex());
      rwlock = rwlock_;
    }
    // The write lock keeps other handles' reads and writes out while buffers are flushed and the
    // size changes.
    if (rwlock) brrwlock__wrlock(rwlock);
    for (int32_t i = 0; i < count; i++) {
      // Only handles opened for writing have buffered data to flush.
      if (!(files[i]->flags() & QXFS_OPEN_WRITE)) continue;
      brerror_t rc = files[i]->syncUnlocked();
      // The first flush error is kept, and the remaining flushes still run.
      if (rc < 0 && flushed == BRERROR_NONE) flushed = rc;
    }
  }
  // A failed flush skips the size change, and the flush error is returned instead.
  brerror_t rc = flushed < 0 ? flushed : m->setFileSize(size);
  if (rc >= 0) {
    brerror_t committed = m->commitChanges(0);
    // A failed commit is only logged; the caller still gets the result of the size change.
    if (committed < 0) __brlog(kTag, 2, "SETSIZE: commit failed: %d\n", committed);
  }
  if (count > 0) {
    // The write lock is released before the file mutexes, the reverse of the order in which they
    // were taken.
    if (rwlock) brrwlock__unlock(rwlock);
    for (int32_t i = 0; i < count; i++) {
      files[i]->notifyWrote();
      files[i]->unlock();
    }
    // Only with every mutex released: a last reference closes its file.
    for (int32_t i = 0; i < count; i++) files[i]->dnref();
  }
  delete[] files;
  return rc;
}

brerror_t QXFSNode::setMimeType(const char *type) {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  if (!m) return BRERROR_BAD_STATE;
  brerror_t rc = m->setMimeType(type);
  if (rc >= 0) m->commitChanges(0);
  return rc;
}

brerror_t QXFSNode::setCreationTime(int64_t time) {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  if (!m) return BRERROR_BAD_STATE;
  brerror_t rc = m->setCreationTime(time);
  if (rc >= 0) {
    brerror_t committed = m->commitChanges(0);
    if (committed < 0) __brlog(kTag, 2, "SETCTIME: commit failed: %d\n", committed);
  }
  return rc;
}

brerror_t QXFSNode::setModifiedTime(int64_t time) {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  if (!m) return BRERROR_BAD_STATE;
  brerror_t rc = m->setModifiedTime(time);
  int32_t writers;
  {
    // writers_ is guarded by the open-file mutex, so it is read under that mutex.
    Lock lock(app_->openFileMutex());
    writers = writers_;
  }
  // With writers open the last one's release commits.
  if (rc >= 0 && writers == 0) {
    brerror_t committed = m->commitChanges(0);
    if (committed < 0) __brlog(kTag, 2, "SETMTIME: commit failed: %d\n", committed);
  }
  return rc;
}

brerror_t QXFSNode::getAttribute(const char *key, hbtype_t type, void **out) {
  // Only "perms" is looked up, and only on the service. A service node's service_ is itself, so
  // that case returns BRERROR_BAD_STATE instead of recursing.
  if (key && strcmp(key, "perms") == 0 && service_ && service_ != this)
    return service_->getAttribute(key, type, out);
  return BRERROR_BAD_STATE;
}

brerror_t QXFSNode::setAttribute(const char *key, hbtype_t type, const void *value) {
  HBRef<IHBMetadataFile> m(app_->lookupFLRUByNode(this));
  if (!m) return BRERROR_BAD_STATE;
  brerror_t rc = m->setProperty(key, type, value);
  if (rc >= 0) m->commitChanges(0);
  return rc;
}

IQXFSOpenFile *QXFSNode::openFile(uint32_t flags) {
  // Only regular files open; folders and other types return null.
  if (getNodeType() != HBVFS_FILETYPE_FILE) return nullptr;
  brerror_t rc = BRERROR_NONE;
  // The error code filled in by QXFSOpenFile::open is not passed on, so a failure shows only as a
  // null result.
  return QXFSOpenFile::open(app_, this, app_->generateFD(), flags, &rc);
}

brerror_t QXFSNode::listingFolder(IHBMetadataFile **out) {
  *out = nullptr;
  if (isDynamic()) {
    *out = app_->lookupFLRUByNode(this);
    return *out ? BRERROR_NONE : BRERROR_NO_ENTRY;
  }
  // A service root without its own metadata lists whatever its vfs returns for the id "0".
  if (service_ && service_ == this) return service_->vfs()->getFileByID(nullptr, "0", 0, out);
  return BRERROR_NO_ENTRY;
}

IQXFSOpenDirectory *QXFSNode::openDirectory() {
  HBRef<IHBMetadataFile> folder;
  // Answers null when the folder metadata is missing or is not a folder.
  if (listingFolder(folder.out()) < 0 || !folder) return nullptr;
  if (folder->getFileType() != HBVFS_FILETYPE_FOLDER) return nullptr;
  HBRef<IHBIter> iter;
  if (folder->iterateChildren(iter.out(), 0, nullptr, nullptr, 0, -1) < 0) return nullptr;
  // The folder's modified time is recorded so that a later rewind can tell whether the listing
  // went stale.
  return new (std::nothrow)
      QXFSOpenDirectory(app_, app_->generateFD(), this, iter.get(), folder->getModifiedTime());
}

brerror_t QXFSNode::rewindOpenDirectory(IQXFSOpenDirectory *listingIfc) {
  auto *listing = static_cast<QXFSOpenDirectory *>(listingIfc);
  if (!listing) return BRERROR_INVALID_ARGUMENT;
  HBRef<IHBMetadataFile> folder;
  if (listingFolder(folder.out()) < 0 || !folder) return BRERROR_INVALID_ARGUMENT;
  if (folder->getFileType() != HBVFS_FILETYPE_FOLDER) return BRERROR_INVALID_ARGUMENT;
  // There are three cases. A listing already read from restarts. An unread one restarts only if
  // the folder changed since it was opened, for example recorded 100 and now 120. An unread,
  // unchanged one keeps its iterator and returns at once.
  int64_t position = listing->position();
  int64_t modified = folder->getModifiedTime();
  if (position != 0) {
    brlog(kTag, 16, "REWIND OPEN DIR [%llu] at %lld\n", (unsigned long long)id_,
          (long long)position);
  } else if (modified > listing->folderModified()) {
    brlog(kTag, 16, "REWIND (STALE) OPEN DIR [%llu]\n", (unsigned long long)id_);
  } else {
    return BRERROR_NONE;
  }
  HBRef<IHBIter> iter;
  brerror_t rc = folder->iterateChildren(iter.out(), 0, nullptr, nullptr, 0, -1);
  if (rc < 0) return rc;
  // reset swaps in the new iterator and zeroes the position under the listing's mutex.
  listing->reset(iter.get(), modified);
  return BRERROR_NONE;
}

// --- static nodes

QXFSNodeStatic::QXFSNodeStatic(QXFSApp *app, uint64_t id, uint64_t parentID, int32_t type,
                               const char *name)
    : QXFSNode(app, id, parentID),
      type_(type),
      name_(nullptr),
      created_(app->creationTime()),
      modified_(app->creationTime()) {
  // A null name becomes empty; if the copy cannot be allocated, name_ stays null and getName shows
  // an empty name.
  size_t n = name ? strlen(name) : 0;
  name_ = new (std::nothrow) char[n + 1];
  if (name_) {
    if (n) memcpy(name_, name, n);
    name_[n] = 0;
  }
}

QXFSNodeStatic::~QXFSNodeStatic() {
  delete[] name_;
  delete[] children_;
}

const char *QXFSNodeStatic::getName(char *buffer, int32_t length) {
  copyOut(buffer, length, name_);
  return buffer;
}

const char *QXFSNodeStatic::getMimeType(char *buffer, int32_t length) {
  copyOut(buffer, length, "");
  return buffer;
}

int64_t QXFSNodeStatic::getSize() {
  // The drive information node reports the current length of its text; other static nodes report
  // 4096 for folders and 0 otherwise.
  if (id_ == QXFS_NODE_DRIVE_INFO) return qxfs__driveInfoLength();
  return type_ == HBVFS_FILETYPE_FOLDER ? 4096 : 0;
}

brerror_t QXFSNodeStatic::setModifiedTime(int64_t time) {
  // The time is kept in memory only; nothing is committed anywhere.
  modified_.store(time, std::memory_order_release);
  brlog(kTag, 20, "Set modified time --> %lld\n", (long long)time);
  return BRERROR_NONE;
}

IQXFSOpenFile *QXFSNodeStatic::openFile(uint32_t flags) {
  // The drive information node is the only static node that opens as a file.
  if (id_ != QXFS_NODE_DRIVE_INFO) return nullptr;
  brerror_t rc = BRERROR_NONE;
  return QXFSOpenFile::open(app_, this, app_->generateFD(), flags, &rc);
}

// These variants take the app mutex themselves, for callers that do not already hold it.
brerror_t QXFSNodeStatic::addChildNode(IQXFSNode *node) {
  if (!node) return BRERROR_INVALID_ARGUMENT;
  Lock lock(app_->appMutex());
  return addChildNodeLocked(node->getNodeID());
}

brerror_t QXFSNodeStatic::removeChildNode(IQXFSNode *node) {
  if (!node) return BRERROR_INVALID_ARGUMENT;
  Lock lock(app_->appMutex());
  return removeChildNodeLocked(node->getNodeID());
}

brerror_t QXFSNodeStatic::addChildNodeLocked(uint64_t id) {
  // Static files have no child list.
  if (type_ != HBVFS_FILETYPE_FOLDER) return BRERROR_INVALID_ARGUMENT;
  if (childCount_ == childCapacity_) {
    // Capacity grows 8, 16, 32 and so on; a failed allocation leaves the list as it was and
    // returns BRERROR_NO_MEMORY.
    int32_t capacity = childCapacity_ ? childCapacity_ * 2 : 8;
    auto *grown = new (std::nothrow) uint64_t[capacity];
    if (!grown) return BRERROR_NO_MEMORY;
    if (childCount_) memcpy(grown, children_, childCount_ * sizeof *grown);
    delete[] children_;
    children_ = grown;
    childCapacity_ = capacity;
  }
  // Ids are not checked for duplicates, so an id added twice is listed twice.
  children_[childCount_++] = id;
  return BRERROR_NONE;
}

brerror_t QXFSNodeStatic::removeChildNodeLocked(uint64_t id) {
  if (type_ != HBVFS_FILETYPE_FOLDER) return BRERROR_INVALID_ARGUMENT;
  // Removes only the first matching id and keeps the rest in order.
  for (int32_t i = 0; i < childCount_; i++) {
    if (children_[i] != id) continue;
    memmove(children_ + i, children_ + i + 1, (childCount_ - i - 1) * sizeof *children_);
    childCount_--;
    return BRERROR_NONE;
  }
  return BRERROR_NO_ENTRY;
}

uint64_t *QXFSNodeStatic::snapshotLocked(int32_t *count) {
  *count = 0;
  // At least one slot is allocated so that an empty folder still gets a non-null array; null is
  // kept to mean out of memory.
  auto *ids = new (std::nothrow) uint64_t[childCount_ ? childCount_ : 1];
  if (!ids) return nullptr;
  if (childCount_) memcpy(ids, children_, childCount_ * sizeof *ids);
  *count = childCount_;
  return ids;
}

IQXFSOpenDirectory *QXFSNodeStatic::openDirectory() {
  if (type_ != HBVFS_FILETYPE_FOLDER) return nullptr;
  int32_t count = 0;
  uint64_t *ids;
  {
    Lock lock(app_->appMutex());
    // The snapshot is taken under the app mutex; the listing then reads its own copy without
    // locking the node.
    ids = snapshotLocked(&count);
  }
  if (!ids) return nullptr;
  auto *listing =
      new (std::nothrow) QXFSOpenDirectoryStatic(app_, app_->generateFD(), this, ids, count);
  // The listing takes ownership of the array; the array is freed here only when the listing could
  // not be made.
  if (!listing) delete[] ids;
  return listing;
}

brerror_t QXFSNodeStatic::rewindOpenDirectory(IQXFSOpenDirectory *listingIfc) {
  if (type_ != HBVFS_FILETYPE_FOLDER) return BRERROR_INVALID_ARGUMENT;
  auto *listing = static_cast<QXFSOpenDirectoryStatic *>(listingIfc);
  // A listing not yet read from needs no new snapshot.
  if (!listing || listing->position() == 0) return BRERROR_NONE;
  brlog(kTag, 16, "REWIND (STATIC) OPEN DIR [%llu]\n", (unsigned long long)id_);
  int32_t count = 0;
  uint64_t *ids;
  {
    Lock lock(app_->appMutex());
    ids = snapshotLocked(&count);
  }
  if (!ids) return BRERROR_NO_MEMORY;
  listing->resetSnapshot(ids, count);
  return BRERROR_NONE;
}

// --- service and album nodes

QXFSNodeService::QXFSNodeService(QXFSApp *app, uint64_t id, uint64_t parentID, IHBVFS *vfs,
                                 const char *displayName, IHBMetadataFile *)
    : QXFSNode(app, id, parentID), vfs_(vfs) {
  // The node is its own service without holding a reference on itself; the destructor skips the
  // dnref in that case.
  service_ = this;
  vfs_->upref();
  IHBVFSRPC *rpc = nullptr;
  if (vfs_->getifc(HBTYPE_IID_IHBVFSRPC, reinterpret_cast<void **>(&rpc)) >= 0 && rpc) {
    rpc_ = rpc;
    // rpc_ borrows the interface: the reference from getifc is dropped at once, since vfs_ keeps
    // the object alive.
    rpc->dnref();  // the same object as vfs_, which holds it
  }
  brmutex__new_named(&fieldsMutex_, "qxfsnode.cc:service");
  copyOut(displayName_, sizeof displayName_, displayName);
}

QXFSNodeService::~QXFSNodeService() {
  // The name entry is released before vfs_, because releaseName reads the ids through rpc_, which
  // belongs to the vfs object.
  releaseName();
  vfs_->dnref();
  if (fieldsMutex_) brmutex__destroy(fieldsMutex_);
}

brerror_t QXFSNodeService::getifc(hbtype_t id, void **out) {
  // Asking for QXFS_TYPE_SERVICE_NODE yields the concrete service node with a reference; other ids
  // go to QXFSNode.
  if (id == QXFS_TYPE_SERVICE_NODE && out) {
    upref();
    *out = this;
    return BRERROR_NONE;
  }
  return QXFSNode::getifc(id, out);
}

// A root-less album's file system has no ids.
const char *QXFSNodeService::getDeviceID() const {
  const char *id = rpc_ ? rpc_->getDeviceID() : nullptr;
  return id ? id : "";
}

const char *QXFSNodeService::getServiceID() const {
  const char *id = rpc_ ? rpc_->getServiceID() : nullptr;
  return id ? id : "";
}

// Albums too show their display name, not their root folder's name.
const char *QXFSNodeService::getName(char *buffer, int32_t length) {
  Lock lock(fieldsMutex_);
  copyOut(buffer, length, displayName_);
  return buffer;
}

void QXFSNodeService::setDisplayName(const char *name) {
  Lock lock(fieldsMutex_);
  copyOut(displayName_, sizeof displayName_, name);
}

void QXFSNodeService::setName(const char *name, const char *suffix) {
  char requested[QXFS_DISPLAY_NAME_MAX + 1];
  requestedName(requested, name);
  char display[QXFS_DISPLAY_NAME_MAX + 1];
  // With a suffix, the name becomes "requested (suffix)", cut on a character boundary and set
  // directly; the node's entry in the lists is left as it was.
  if (suffix) {
    char joined[2 * QXFS_DISPLAY_NAME_MAX + 8];
    snprintf(joined, sizeof joined, "%s (%.*s)", requested, QXFS_DISPLAY_NAME_MAX, suffix);
    size_t n = boundedLength(joined, QXFS_DISPLAY_NAME_MAX);
    memcpy(display, joined, n);
    display[n] = 0;
    setDisplayName(display);
    return;
  }
  // The names mutex comes first, because getName and setDisplayName below take the node's field
  // mutex inside it, which is the order the header sets.
  Lock names(namesMutex());
  int32_t which = isAlbum() ? kAlbumNames : kServiceNames;
  const char *dev = getDeviceID(), *svc = getServiceID();
  // The old entry is removed first, so the node does not collide with its own current name and may
  // get that name back.
  if (nameList_ != kNoList) {
    char current[QXFS_DISPLAY_NAME_MAX + 1];
    getName(current, sizeof current);
    NameList *previous = nameList(nameList_);
    // The entry is found by the name currently shown, which is what the entry's display field
    // holds.
    int32_t at = previous->find(dev, svc, current);
    if (at >= 0) previous->removeAt(at);
    nameList_ = kNoList;
  }
  NameList *list = nameList(which);
  // Tries the requested name, then "requested 1" up to "requested 1000"; if all of them are shown,
  // the last one tried is used anyway.
  for (int32_t n = 0; n <= 1000; n++) {
    if (n == 0) {
      snprintf(display, sizeof display, "%s", requested);
    } else {
      // The number always shows: the name gives way to it.
      char number[16];
      int32_t digits = snprintf(number, sizeof number, " %d", n);
      // Example: a 255-byte name with n = 1 gives digits 2 for " 1", keeps 253 bytes of the name,
      // and shows 255 bytes in all.
      size_t keep = boundedLength(requested, QXFS_DISPLAY_NAME_MAX - digits);
      snprintf(display, sizeof display, "%.*s%s", static_cast<int>(keep), requested, number);
    }
    if (!list->shows(display)) break;
  }
  // If the entry cannot be allocated, the name is still shown, but the node holds no entry, so
  // other nodes may take the same name.
  NameEntry *entry = list->append();
  if (entry) {
    snprintf(entry->deviceID, sizeof entry->deviceID, "%s", dev);
    snprintf(entry->serviceID, sizeof entry->serviceID, "%s", svc);
    snprintf(entry->requested, sizeof entry->requested, "%s", requested);
    snprintf(entry->display, sizeof entry->display, "%s", display);
    nameList_ = which;
  }
  setDisplayName(display);
}

void QXFSNodeService::releaseName() {
  Lock names(namesMutex());
  // There is nothing to do for a node with no entry, as after a failed append or a second call.
  NameList *list = nameList(nameList_);
  if (!list) return;
  char current[QXFS_DISPLAY_NAME_MAX + 1];
  getName(current, sizeof current);
  int32_t at = list->find(getDeviceID(), getServiceID(), current);
  if (at >= 0) list->removeAt(at);
  nameList_ = kNoList;
}

bool QXFSNodeService::isNameEqual(const char *name) {
  char requested[QXFS_DISPLAY_NAME_MAX + 1];
  requestedName(requested, name);
  Lock names(namesMutex());
  NameList *list = nameList(nameList_);
  // Answers false when the node holds no entry.
  if (!list) return false;
  const char *dev = getDeviceID(), *svc = getServiceID();
  for (int32_t i = 0; i < list->count; i++) {
    const NameEntry &e = list->entries[i];
    // Compares the requested form, exactly and with case, against every entry in the node's own
    // list that has the same ids, so an entry of another node with those ids also matches.
    if (sameID(e.deviceID, dev) && sameID(e.serviceID, svc) && strcmp(e.requested, requested) == 0)
      return true;
  }
  return false;
}

void QXFSNodeService::setSpace(int64_t freeBytes, int64_t totalBytes) {
  // Both figures share the field mutex, so getSpace always reads them as a pair.
  Lock lock(fieldsMutex_);
  freeBytes_ = freeBytes;
  totalBytes_ = totalBytes;
}

void QXFSNodeService::getSpace(int64_t *freeBytes, int64_t *totalBytes) {
  Lock lock(fieldsMutex_);
  *freeBytes = freeBytes_;
  *totalBytes = totalBytes_;
}

brerror_t QXFSNodeService::getAttribute(const char *, hbtype_t, void **) {
  // Service roots expose no attributes; albums override this.
  return BRERROR_NO_ENTRY;
}

QXFSNodeServiceAlbum::QXFSNodeServiceAlbum(QXFSApp *app, uint64_t id, uint64_t parentID,
                                           IHBVFS *vfs, const char *albumID, const char *name,
                                           IHBVFSRPCAlbumInfo *album, IHBMetadataFile *rootMetadata)
    : QXFSNodeService(app, id, parentID, vfs, name), album_(album) {
  if (album_) album_->upref();
  copyOut(albumID_, sizeof albumID_, albumID);
  if (rootMetadata) {
    // The root takes the service's ids with the root file's id and its own node id as view,
    // matching what qxfsguid__viewOf gives the nodes beneath it.
    qxfsguid__set(&guid_, getDeviceID(), getServiceID(), rootMetadata->getID());
    guid_.view = id;
    dynamic_ = guid_.fileID[0] != 0;
    app_->putMetadata(this, rootMetadata);
  }
}

QXFSNodeServiceAlbum::~QXFSNodeServiceAlbum() {
  if (album_) album_->dnref();
}

brerror_t QXFSNodeServiceAlbum::getAttribute(const char *key, hbtype_t type, void **out) {
  // Only "perms" as an IHBStr is answered; any other request gets BRERROR_NO_ENTRY.
  if (!key || strcmp(key, "perms") != 0 || type != HBTYPE_IID_IHBSTR || !out)
    return BRERROR_NO_ENTRY;
  // Two shared strings, built on the first call, answer every album.
  static HBStrStatic writable("1");
  static HBStrStatic readOnly("0");
  *out = static_cast<IHBStr *>(album_ && album_->isAlbumWritable() ? &writable : &readOnly);
  return BRERROR_NONE;
}

// --- open directories

QXFSOpenDirectory::QXFSOpenDirectory(QXFSApp *app, uint64_t handle, QXFSNode *node, IHBIter *iter,
                                     int64_t folderModified)
    : app_(app), handle_(handle), node_(node), iter_(iter), folderModified_(folderModified) {
  // The references on the node and the iterator are held until the destructor.
  node_->upref();
  if (iter_) iter_->upref();
  // The start time and eviction count are compared in nextLocked when the iterator ends, to judge
  // whether the listing was complete.
  started_ = app_->ticks();
  evictions_ = node_->childEvictions();
  brmutex__new_named(&mutex_, "qxfsnode.cc:opendir");
}

QXFSOpenDirectory::~QXFSOpenDirectory() {
  // A node still put back holds a reference, which is dropped here.
  if (putBack_) putBack_->dnref();
  if (iter_) iter_->dnref();
  node_->dnref();
  if (mutex_) brmutex__destroy(mutex_);
}

IQXFSNode *QXFSOpenDirectory::getDirectoryNode() {
  // The caller receives a reference of its own.
  node_->upref();
  return node_;
}

void QXFSOpenDirectory::reset(IHBIter *iter, int64_t folderModified) {
  Lock lock(mutex_);
  if (putBack_) putBack_->dnref();
  putBack_ = nullptr;
  // The new iterator is referenced before the old one is dropped, so passing the current iterator
  // again keeps it alive.
  if (iter) iter->upref();
  if (iter_) iter_->dnref();
  iter_ = iter;
  started_ = app_->ticks();
  evictions_ = node_->childEvictions();
  position_ = 0;
  folderModified_ = folderModified;
}

int64_t QXFSOpenDirectory::position() {
  Lock lock(mutex_);
  return position_;
}

int64_t QXFSOpenDirectory::folderModified() {
  Lock lock(mutex_);
  return folderModified_;
}

brerror_t QXFSOpenDirectory::getNextChildNode(IQXFSNode **out) {
  if (!out) return BRERROR_INVALID_ARGUMENT;
  *out = nullptr;
  Lock lock(mutex_);
  // A put-back node is returned first, and its reference passes to the caller.
  if (putBack_) {
    *out = putBack_;
    putBack_ = nullptr;
    return BRERROR_NONE;
  }
  return nextLocked(out);
}

brerror_t QXFSOpenDirectory::nextLocked(IQXFSNode **out) {
  // A listing made without an iterator has nothing to walk; the static listing overrides this
  // method.
  if (!iter_) return BRERROR_OUT_OF_RANGE;
  // refused counts malformed entries within this call; once it reaches kRefusedInARow, the error
  // itself is returned.
  for (int32_t refused = 0;;) {
    hbtype_t type = HBTYPE_IID_IHBMETADATAFILE;
    IHBMetadataFile *child = nullptr;
    brerror_t rc = iter_->getNext(&type, reinterpret_cast<void **>(&child));
    // An entry the listing refused as malformed (a nameless one among them)
    // has been stepped over; the rest of the folder still lists.
    if (rc == BRERROR_INVALID_ARGUMENT && ++refused < kRefusedInARow) {
      __brlog(kOpenTag, 2, "ITER: Skipping nameless file %s:%s:%s:%s\n", node_->guid_.deviceID,
              node_->guid_.serviceID, node_->guid_.fileID, "?");
      continue;
    }
    if (rc < 0) {
      // A listing counts as complete only when it reached its end within kListingCompleteMs ticks
      // of its start and no child was evicted meanwhile. A stored 0 means no complete listing, so
      // a tick count of 0 is stored as 1.
      int64_t now = app_->ticks();
      // Only a listing that reached its end knows every name; one the service
      // did not finish must not make the rest look absent.
      if (rc == BRERROR_OUT_OF_RANGE && now - started_ <= kListingCompleteMs &&
          node_->childEvictions() == evictions_)
        node_->setLastCompleteListing(now ? now : 1);
      return rc;
    }
    HBRef<IHBMetadataFile> file(child);
    // A null child is stepped over, and the iteration goes on.
    if (!file) continue;
    const char *name = file->getFileName();
    if (!name || !*name) {
      __brlog(kOpenTag, 2, "ITER: Skipping nameless file %s:%s:%s:%s\n", node_->guid_.deviceID,
              node_->guid_.serviceID, node_->guid_.fileID, file->getID() ? file->getID() : "");
      continue;
    }
    if (!isListable(file.get(), name)) continue;
    QXFSNode *node = nullptr;
    // The child becomes a node under this listing's node and service, stamped with the current
    // ticks; an error ends this call.
    rc = app_->addNodeCache(&node, file.get(), node_->getNodeID(), app_->ticks(),
                            node_->serviceNode());
    if (rc < 0) return rc;
    // position_ counts only the nodes handed out, which is how rewind tells a listing that has not
    // been read yet.
    position_++;
    *out = node;
    return BRERROR_NONE;
  }
}

// Whether a child the service listed can be shown. "." and ".." are the
// folder's own entries; a name longer than a Linux name may be could never be
// opened. Names arrive composed: a file the service stores under a decomposed
// name whose composed twin also exists would show twice, and every lookup
// opens the composed twin, so the twin is shown and this one is not.
bool QXFSOpenDirectory::isListable(IHBMetadataFile *file, const char *name) {
  const char *id = file->getID() ? file->getID() : "";
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    __brlog(kOpenTag, BRLOG_WARNING, "ITER: Skipping file named '%s' (%s) in %s:%s:%s\n", name, id,
            node_->guid_.deviceID, node_->guid_.serviceID, node_->guid_.fileID);
    return false;
  }
  size_t length = strlen(name);
  // The length is counted in bytes.
  if (length > kLinuxNameMax) {
    __brlog(kOpenTag, BRLOG_WARNING,
            "ITER: Skipping file %s with a name of %zu bytes: '%.64s...'\n", id, length, name);
    return false;
  }
  HBRef<IHBVFSRPCMetadata> rpc;
  // Only names that the service marks as recomposed need the twin check; any other file is listed.
  if (file->getifc(HBTYPE_IID_IHBVFSRPCMETADATA, reinterpret_cast<void **>(rpc.out())) < 0 ||
      !rpc || !rpc->isNameRecomposed())
    return true;
  HBRef<IHBMetadataFile> folder;
  QXFSNodeService *service = node_->serviceNode();
  // Without a service or a folder to look in, the file is shown rather than hidden.
  if (!service || node_->listingFolder(folder.out()) < 0 || !folder) return true;
  HBVFSContext context;
  context.name = name;
  context.parent = folder.get();
  brerror_t rc = service->vfs()->lookupPath(&context, 0, nullptr, 0);
  HBRef<IHBMetadataFile> twin(context.file);
  // The file is listed when the lookup fails, finds nothing, or finds this same file; only a
  // different file holding the composed name hides it.
  if (rc < 0 || !twin || (twin->getID() && strcmp(twin->getID(), id) == 0)) return true;
  __brlog(kOpenTag, BRLOG_WARNING,
          "ITER: Hiding file %s: the service stores its name '%s' decomposed, and file %s holds "
          "the composed name, which is shown\n",
          id, name, twin->getID() ? twin->getID() : "");
  return false;
}

// Returns how many nodes were stored; an error is returned only when the first read fails.
// Example: with count 3 and the second read failing, it returns 1 and out[1] is left null.
brerror_t QXFSOpenDirectory::getManyNextChildNodes(IQXFSNode **out, int32_t count) {
  if (!out || count <= 0) return BRERROR_INVALID_ARGUMENT;
  int32_t got = 0;
  while (got < count) {
    brerror_t rc = getNextChildNode(&out[got]);
    if (rc < 0) return got > 0 ? got : rc;
    got++;
  }
  return got;
}

brerror_t QXFSOpenDirectory::reputChildNode(IQXFSNode *node) {
  if (!node) return BRERROR_INVALID_ARGUMENT;
  Lock lock(mutex_);
  // Only one node can be put back; a second one before the first is read again returns
  // BRERROR_BUSY.
  if (putBack_) {
    __brlog(kOpenTag, 2, "Putting a second node while we still had one not Supported\n");
    return BRERROR_BUSY;
  }
  // The listing keeps its own reference until the node is read again or the listing resets.
  node->upref();
  putBack_ = node;
  return BRERROR_NONE;
}

// Rewinding is left to the node, which decides whether to take a fresh iterator or a fresh
// snapshot.
brerror_t QXFSOpenDirectory::rewind() { return node_->rewindOpenDirectory(this); }

QXFSOpenDirectoryStatic::QXFSOpenDirectoryStatic(QXFSApp *app, uint64_t handle, QXFSNode *node,
                                                 uint64_t *ids, int32_t count)
    : QXFSOpenDirectory(app, handle, node, nullptr, 0), ids_(ids), count_(count) {}

QXFSOpenDirectoryStatic::~QXFSOpenDirectoryStatic() { delete[] ids_; }

// Takes ownership of the new array, frees the old one, and starts over, dropping any put-back
// node.
void QXFSOpenDirectoryStatic::resetSnapshot(uint64_t *ids, int32_t count) {
  Lock lock(mutex_);
  delete[] ids_;
  ids_ = ids;
  count_ = count;
  cursor_ = 0;
  position_ = 0;
  if (putBack_) putBack_->dnref();
  putBack_ = nullptr;
}

brerror_t QXFSOpenDirectoryStatic::nextLocked(IQXFSNode **out) {
  // Ids whose node no longer exists are skipped, so the listing shows only nodes still present.
  while (cursor_ < count_) {
    IQXFSNode *node = app_->getNodeByID(ids_[cursor_++]);
    if (!node) continue;
    position_++;
    *out = node;
    return BRERROR_NONE;
  }
  return BRERROR_OUT_OF_RANGE;
}
