// qxfsopenfile: one open file of the drive: the content stream of a remote
// file (or a memory copy of the drive information document, node 3).
//
// Ownership: the open file holds its node and its stream; the app's
// open-file table holds one reference from open to close.
//
// Locking, from outermost: the file's mutex (every stream operation), then
// the node's read/write lock, then the app's open-file mutex (walks that mark
// the other files of the node). The app mutex is never held across the
// stream's network calls. The reopen-needed flag is atomic: other files of
// the node set it after they wrote, and the next read reopens the stream at
// the same position, so it never serves stale bytes.
//
// Concurrent writers: a file keeps its upload open between writes only
// while it is the node's one writer. A second writer completes the first's
// upload when it opens, and while several are open each write completes its
// upload before it answers, so that no writer waits on another's upload
// for longer than the service takes to answer one write.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/brthread.h"
#include "data/hbstream.h"
#include "hbfuse/qxfsnode.h"

class IQXFSOpenFile : public IHBSeekableStream {
 public:
  virtual uint64_t getFileDescriptor() = 0;
  virtual IQXFSNode *getFileNode() = 0;
};

class QXFSOpenFile final : public IQXFSOpenFile, public IHBPipeReadable {
 public:
  // Opens the stream; null (with *error set) when it cannot be opened.
  static QXFSOpenFile *open(QXFSApp *app, QXFSNode *node, uint64_t handle, uint32_t flags,
                            brerror_t *error);

  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override;
  brerror_t getifc(hbtype_t id, void **out) override;
  brerror_t read(void *buffer, int32_t size) override;
  brerror_t write(const void *data, int32_t size) override;
  int64_t seek(int64_t offset, int origin) override;
  brerror_t sync() override;
  brerror_t close() override;
  int64_t sendTo(IHBStream *destination, int64_t count) override;
  brerror_t pread(void *buffer, int32_t size, int64_t offset) override;
  brerror_t pwrite(const void *data, int32_t size, int64_t offset) override;
  // pread's locking and checks, the bytes spliced into a pipe where the
  // content stream can; -16 where it cannot (pread serves those).
  brerror_t preadToPipe(int pipeFd, int32_t size, int64_t offset) override;
  uint64_t getFileDescriptor() override { return handle_; }
  IQXFSNode *getFileNode() override;

  void notifyWrote() { reopen_.store(true, std::memory_order_release); }
  QXFSNode *node() const { return node_; }
  uint32_t flags() const { return flags_; }
  // For setFileSize: the caller holds the file's mutex and the node's lock.
  void lock() { brmutex__lock(mutex_); }
  void unlock() { brmutex__unlock(mutex_); }
  brerror_t syncUnlocked();
  // For a move of the node, under the file's mutex: settle confirms what
  // this file wrote while the file still has its old identity; rebind then
  // moves the stream to the node's metadata as the move left it, so the
  // size and later writes land where the drive looks.
  brerror_t settleLocked();
  brerror_t rebindLocked();

 private:
  QXFSOpenFile(QXFSApp *app, QXFSNode *node, uint64_t handle, uint32_t flags);
  ~QXFSOpenFile() override;
  brerror_t reopenStreamLocked();
  brerror_t openStreamLocked(int64_t position, IHBSeekableStream **out);
  void oweLocked(brerror_t error);
  brerror_t takeOwedLocked();
  brerror_t closeStream();
  void notifyWroteSelfLocked();
  brerror_t readyToReadLocked();
  brerror_t readLocked(void *buffer, int32_t size, int64_t offset, bool positional);
  void settleOtherWriters();
  bool othersWriting();
  brerror_t completeIfSharedLocked(brerror_t written);

  HBRefCount refs_;
  QXFSApp *app_;
  uint64_t handle_;
  QXFSNode *node_;
  IHBSeekableStream *stream_ = nullptr;
  uint32_t flags_;
  std::atomic<bool> reopen_{false};
  brmutex_t mutex_ = nullptr;
  bool counted_ = false;
  // A failed upload of a stream this file no longer has (replaced on a
  // reopen), owed to the next sync or close.
  brerror_t owed_ = BRERROR_NONE;
};
