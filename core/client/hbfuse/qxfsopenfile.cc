#include "hbfuse/qxfsopenfile.h"

#include <cstring>
#include <new>

#include "base/brlog.h"
#include "hbfuse/qxfsapp.h"
#include "io/hbmemstream.h"

namespace {

constexpr const char *kTag = "QXFSOF";
constexpr const char *kNodeTag = "QXFSNODE";

struct Lock {
  explicit Lock(brmutex_t m) : m_(m) { brmutex__lock(m_); }
  ~Lock() { brmutex__unlock(m_); }
  brmutex_t m_;
};

// The node's read/write lock for the life of one stream operation. The lock
// exists while any file of the node is open, and this file is.
class NodeLock {
 public:
  NodeLock(QXFSApp *app, QXFSNode *node, bool write) : node_(node), write_(write) {
    {
      Lock lock(app->openFileMutex());
      lock_ = node->rwlock_;
    }
    if (!lock_) return;
    unsigned long long id = node_->getNodeID();
    brlog(kNodeTag, 16, write_ ? "RWLOCK: {%llu} WRITE LOCK...\n" : "RWLOCK: {%llu} READ LOCK...\n",
          id);
    if (write_)
      brrwlock__wrlock(lock_);
    else
      brrwlock__rdlock(lock_);
    brlog(kNodeTag, 16, write_ ? "RWLOCK: {%llu} WRITE LOCKED\n" : "RWLOCK: {%llu} READ LOCKED\n",
          id);
  }
  ~NodeLock() {
    if (!lock_) return;
    unsigned long long id = node_->getNodeID();
    brlog(kNodeTag, 16,
          write_ ? "RWLOCK: {%llu} WRITE UNLOCK...\n" : "RWLOCK: {%llu} READ UNLOCK...\n", id);
    brrwlock__unlock(lock_);
    brlog(kNodeTag, 16,
          write_ ? "RWLOCK: {%llu} WRITE UNLOCKED\n" : "RWLOCK: {%llu} READ UNLOCKED\n", id);
  }

 private:
  QXFSNode *node_;
  bool write_;
  brrwlock_t lock_ = nullptr;
};

}  // namespace

QXFSOpenFile::QXFSOpenFile(QXFSApp *app, QXFSNode *node, uint64_t handle, uint32_t flags)
    : app_(app), handle_(handle), node_(node), flags_(flags) {
  node_->upref();
  brmutex__new_named(&mutex_, "qxfsopenfile.cc:file");
}

QXFSOpenFile *QXFSOpenFile::open(QXFSApp *app, QXFSNode *node, uint64_t handle, uint32_t flags,
                                 brerror_t *error) {
  *error = BRERROR_NONE;
  auto *file = new (std::nothrow) QXFSOpenFile(app, node, handle, flags);
  if (!file || !file->mutex_) {
    if (file) file->dnref();
    *error = BRERROR_NO_MEMORY;
    return nullptr;
  }
  brerror_t rc;
  {
    Lock lock(file->mutex_);
    rc = file->reopenStreamLocked();
  }
  char name[256];
  node->getName(name, sizeof name);
  if (rc < 0) {
    __brlog(kTag, 2, "OPEN failed for '%s': %d\n", name, rc);
    file->dnref();
    *error = rc;
    return nullptr;
  }
  brlog(kTag, 17, "OPEN stream for '%s'\n", name);
  {
    Lock lock(app->openFileMutex());
    if (!node->rwlock_) {
      if (brrwlock__new(&node->rwlock_) < 0) node->rwlock_ = nullptr;
      brlog(kNodeTag, 16, "RWLOCK: {%llu} NEW\n", (unsigned long long)node->getNodeID());
    }
    if (flags & QXFS_OPEN_READ) node->readers_++;
    if (flags & QXFS_OPEN_WRITE) node->writers_++;
    file->counted_ = true;
  }
  if (flags & QXFS_OPEN_WRITE) file->settleOtherWriters();
  if ((flags & (QXFS_OPEN_WRITE | QXFS_OPEN_TRUNCATE)) == (QXFS_OPEN_WRITE | QXFS_OPEN_TRUNCATE)) {
    file->flags_ &= ~QXFS_OPEN_TRUNCATE;
    brerror_t synced = file->sync();
    if (synced < 0) {
      file->close();
      file->dnref();
      *error = synced;
      return nullptr;
    }
  }
  return file;
}

QXFSOpenFile::~QXFSOpenFile() {
  if (stream_) {
    stream_->close();
    stream_->dnref();
  }
  if (mutex_) brmutex__destroy(mutex_);
  node_->dnref();
}

int32_t QXFSOpenFile::dnref() {
  int32_t left = refs_.release();
  if (left != 0) return left;
  closeStream();
  if (counted_) {
    Lock lock(app_->openFileMutex());
    if (flags_ & QXFS_OPEN_READ) node_->readers_--;
    if (flags_ & QXFS_OPEN_WRITE) node_->writers_--;
    if (node_->readers_ <= 0 && node_->writers_ <= 0 && node_->rwlock_) {
      brrwlock__destroy(node_->rwlock_);
      node_->rwlock_ = nullptr;
      brlog(kNodeTag, 16, "RWLOCK: {%llu} DESTROY\n", (unsigned long long)node_->getNodeID());
    }
  }
  // The last writer carries the pending modified time home.
  if ((flags_ & QXFS_OPEN_WRITE) && node_->isDynamic()) {
    HBRef<IHBMetadataFile> metadata(app_->lookupFLRUByNode(node_));
    if (metadata) {
      brerror_t rc = metadata->commitChanges(0);
      if (rc < 0) __brlog(kTag, 2, "RELEASE: commit failed: %d\n", rc);
    }
  }
  delete this;
  return 0;
}

brerror_t QXFSOpenFile::getifc(hbtype_t id, void **out) {
  if (!out) return BRERROR_INVALID_ARGUMENT;
  if (id == HBTYPE_IID_IHBOBJ || id == HBTYPE_IID_IHBSTREAM || id == HBTYPE_IID_IHBSEEKABLESTREAM) {
    upref();
    *out = static_cast<IHBSeekableStream *>(this);
    return BRERROR_NONE;
  }
  if (id == HBTYPE_IID_IHBPIPEREADABLE) {
    upref();
    *out = static_cast<IHBPipeReadable *>(this);
    return BRERROR_NONE;
  }
  return BRERROR_NO_ENTRY;
}

IQXFSNode *QXFSOpenFile::getFileNode() {
  node_->upref();
  return node_;
}

// The new stream is opened before the old one goes, so a failure leaves
// the file with the stream it had. Closing the old stream confirms its
// pending writes; a failure there is owed to this file's next sync or close.
brerror_t QXFSOpenFile::reopenStreamLocked() {
  int64_t position = stream_ ? stream_->seek(0, HBSEEK_CUR) : -1;
  IHBSeekableStream *fresh = nullptr;
  brerror_t rc = openStreamLocked(position, &fresh);
  if (rc < 0) return rc;
  IHBSeekableStream *old = stream_;
  stream_ = fresh;
  if (old) {
    oweLocked(old->close());
    old->dnref();
    char name[256];
    node_->getName(name, sizeof name);
    brlog(kTag, 17, "REOPEN stream for '%s'\n", name);
  }
  return BRERROR_NONE;
}

brerror_t QXFSOpenFile::openStreamLocked(int64_t position, IHBSeekableStream **out) {
  *out = nullptr;
  if (node_->getNodeID() == QXFS_NODE_DRIVE_INFO) {
    int32_t length = qxfs__driveInfoLength() + 1;
    IHBMemStream *memory = nullptr;
    brerror_t rc = HBMemStream__new(
        &memory, nullptr, length,
        HBSTREAM_READ | HBSTREAM_WRITE | HBMEMSTREAM_ALLOC | HBMEMSTREAM_OWNED | HBMEMSTREAM_GROW);
    if (rc < 0) return rc;
    auto *copy = new (std::nothrow) char[length];
    if (!copy) {
      memory->dnref();
      return BRERROR_NO_MEMORY;
    }
    int32_t n = qxfs__copyDriveInfo(copy, length);
    if (n > length - 1) n = length - 1;
    memory->write(copy, n);
    delete[] copy;
    memory->seek(position > 0 ? position : 0, HBSEEK_SET);
    *out = memory;
    return BRERROR_NONE;
  }
  HBRef<IHBMetadataFile> metadata(app_->lookupFLRUByNode(node_));
  if (!metadata) return BRERROR_NO_ENTRY;
  QXFSNodeService *service = node_->serviceNode();
  if (!service) return BRERROR_NO_ENTRY;
  HBRef<IHBStream> stream;
  brerror_t rc = service->vfs()->openStream(metadata.get(), flags_, stream.out());
  if (rc < 0) return rc;
  IHBSeekableStream *seekable = nullptr;
  if (stream->getifc(HBTYPE_IID_IHBSEEKABLESTREAM, reinterpret_cast<void **>(&seekable)) < 0 ||
      !seekable) {
    __brlog(kTag, 1, "OPEN: Substream not seekable!\n");
    stream->close();
    return BRERROR_UNSUPPORTED;
  }
  if (position > 0) {
    int64_t at = seekable->seek(position, HBSEEK_SET);
    if (at != position)
      __brlog(kTag, 2, "OPEN: Couldn't restore stream offset! %lld: %lld\n", (long long)position,
              (long long)at);
  }
  *out = seekable;
  return BRERROR_NONE;
}

void QXFSOpenFile::oweLocked(brerror_t error) {
  if (error < 0 && owed_ == BRERROR_NONE) owed_ = error;
}

brerror_t QXFSOpenFile::takeOwedLocked() {
  brerror_t owed = owed_;
  owed_ = BRERROR_NONE;
  return owed;
}

brerror_t QXFSOpenFile::settleLocked() {
  if (!stream_ || !(flags_ & QXFS_OPEN_WRITE)) return BRERROR_NONE;
  brerror_t rc = stream_->sync();
  oweLocked(rc);
  return rc;
}

brerror_t QXFSOpenFile::rebindLocked() {
  if (!stream_) return BRERROR_BAD_STATE;
  brerror_t rc = reopenStreamLocked();
  if (rc < 0) {
    char name[256];
    __brlog(kTag, 2, "MOVE: stream of '%s' not rebound: %d\n", node_->getName(name, sizeof name),
            rc);
    // Reads reopen it again before they serve anything.
    reopen_.store(true, std::memory_order_release);
  }
  return rc;
}

// What every read does first: confirm this file's own writes and take up
// what other files of the node wrote.
brerror_t QXFSOpenFile::readyToReadLocked() {
  if (stream_) {
    brerror_t synced = stream_->sync();
    if (synced < 0) return synced;
  }
  if (reopen_.exchange(false, std::memory_order_acq_rel)) {
    brerror_t rc = reopenStreamLocked();
    if (rc < 0) {
      reopen_.store(true, std::memory_order_release);
      return rc;
    }
  }
  return stream_ ? BRERROR_NONE : BRERROR_BAD_STATE;
}

brerror_t QXFSOpenFile::readLocked(void *buffer, int32_t size, int64_t offset, bool positional) {
  brerror_t rc = readyToReadLocked();
  if (rc < 0) return rc;
  NodeLock nodeLock(app_, node_, false);
  return positional ? stream_->pread(buffer, size, offset) : stream_->read(buffer, size);
}

brerror_t QXFSOpenFile::preadToPipe(int pipeFd, int32_t size, int64_t offset) {
  Lock lock(mutex_);
  brerror_t rc = readyToReadLocked();
  if (rc < 0) return rc;
  HBRef<IHBPipeReadable> pipeable;
  if (stream_->getifc(HBTYPE_IID_IHBPIPEREADABLE, reinterpret_cast<void **>(pipeable.out())) < 0)
    return BRERROR_UNSUPPORTED;
  NodeLock nodeLock(app_, node_, false);
  return pipeable->preadToPipe(pipeFd, size, offset);
}

brerror_t QXFSOpenFile::read(void *buffer, int32_t size) {
  Lock lock(mutex_);
  return readLocked(buffer, size, 0, false);
}

brerror_t QXFSOpenFile::pread(void *buffer, int32_t size, int64_t offset) {
  Lock lock(mutex_);
  return readLocked(buffer, size, offset, true);
}

int64_t QXFSOpenFile::sendTo(IHBStream *destination, int64_t count) {
  Lock lock(mutex_);
  if (reopen_.exchange(false, std::memory_order_acq_rel)) {
    brerror_t rc = reopenStreamLocked();
    if (rc < 0) {
      reopen_.store(true, std::memory_order_release);
      return rc;
    }
  }
  if (!stream_) return BRERROR_BAD_STATE;
  return stream_->sendTo(destination, count);
}

void QXFSOpenFile::notifyWroteSelfLocked() {
  int32_t count = 0;
  QXFSOpenFile **others = app_->collectOpenFiles(node_, &count, this);
  for (int32_t i = 0; i < count; i++) {
    others[i]->notifyWrote();
    others[i]->dnref();
  }
  delete[] others;
}

// The service lets one upload of a file run at a time, and holds the others
// until it ends: a held upload whose writer has nothing more to say would
// stop the other writers of the file (the kernel may even keep that writer
// from ever writing again while it waits for them). Once a second writer
// opens, the held uploads of the first are completed, and from then on
// every write completes its upload before it answers.
void QXFSOpenFile::settleOtherWriters() {
  int32_t count = 0;
  QXFSOpenFile **others = app_->collectOpenFiles(node_, &count, this);
  for (int32_t i = 0; i < count; i++) {
    if (others[i]->flags() & QXFS_OPEN_WRITE) {
      others[i]->lock();
      others[i]->settleLocked();
      others[i]->unlock();
    }
  }
  // Only with every mutex released: a last reference closes its file.
  for (int32_t i = 0; i < count; i++) others[i]->dnref();
  delete[] others;
}

bool QXFSOpenFile::othersWriting() {
  Lock lock(app_->openFileMutex());
  return node_->writers_ > ((flags_ & QXFS_OPEN_WRITE) ? 1 : 0);
}

// Under the node's write lock, so that the writes of the file's handles
// reach the service in the order they were made.
brerror_t QXFSOpenFile::completeIfSharedLocked(brerror_t written) {
  if (written < 0 || !othersWriting()) return written;
  brerror_t synced = stream_->sync();
  return synced < 0 ? synced : written;
}

brerror_t QXFSOpenFile::write(const void *data, int32_t size) {
  Lock lock(mutex_);
  if (!stream_) return BRERROR_BAD_STATE;
  brerror_t rc;
  {
    NodeLock nodeLock(app_, node_, true);
    rc = completeIfSharedLocked(stream_->write(data, size));
  }
  if (rc >= 0) notifyWroteSelfLocked();
  return rc;
}

brerror_t QXFSOpenFile::pwrite(const void *data, int32_t size, int64_t offset) {
  Lock lock(mutex_);
  if (!stream_) return BRERROR_BAD_STATE;
  brerror_t rc;
  {
    NodeLock nodeLock(app_, node_, true);
    rc = completeIfSharedLocked(stream_->pwrite(data, size, offset));
  }
  if (rc >= 0) notifyWroteSelfLocked();
  // The adapter repeats a write that met a dropped connection.
  if (rc == BRERROR_CONNECTION_RESET || rc == BRERROR_CONNECTION_ABORTED) rc = BRERROR_TRY_AGAIN;
  return rc;
}

int64_t QXFSOpenFile::seek(int64_t offset, int origin) {
  Lock lock(mutex_);
  if (!stream_) return BRERROR_BAD_STATE;
  return stream_->seek(offset, origin);
}

// A file between its close and its removal from the table has no stream:
// its close confirmed (or reported) its writes, and a truncation that meets
// it has nothing to wait for.
brerror_t QXFSOpenFile::syncUnlocked() {
  if (!stream_) return BRERROR_NONE;
  return stream_->sync();
}

brerror_t QXFSOpenFile::sync() {
  Lock lock(mutex_);
  if (!stream_) return BRERROR_BAD_STATE;
  brerror_t rc;
  if (flags_ & QXFS_OPEN_WRITE) {
    NodeLock nodeLock(app_, node_, true);
    rc = stream_->sync();
  } else {
    rc = stream_->sync();
  }
  brerror_t owed = takeOwedLocked();
  return owed < 0 ? owed : rc;
}

// A failed upload reaches the caller: the stream's sync or close result is
// the answer, never a quiet success.
brerror_t QXFSOpenFile::closeStream() {
  IHBSeekableStream *stream;
  brerror_t synced;
  {
    Lock lock(mutex_);
    if (!stream_) return BRERROR_BAD_STATE;
    synced = stream_->sync();
    brerror_t owed = takeOwedLocked();
    if (owed < 0) synced = owed;
    stream = stream_;
    stream_ = nullptr;
  }
  brerror_t closed = stream->close();
  stream->dnref();
  return synced < 0 ? synced : closed;
}

brerror_t QXFSOpenFile::close() {
  upref();  // the table's reference may be the last one
  brerror_t rc = closeStream();
  app_->removeOpenFile(handle_);
  dnref();
  return rc;
}
