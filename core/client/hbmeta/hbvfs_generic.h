// hbvfs_generic: the base of file systems. HBVFSGeneric gives the defaults
// of IHBVFS: the path form of lookup over the context form, deletion through
// the file's own metadata, and the copy loops that move content between a
// local stream and a remote file (push) or back (pull).
//
// The copy loops run on the calling thread. They use the source's sendTo
// when it can move the bytes itself; otherwise one 128 KiB heap buffer per
// copy. Reads and writes that answer "try again" or "timed out" are
// repeated; a tracker that offers IHBVFSCancel can stop a push (-18).
#pragma once

#include "hbmeta/hbvfs.h"

constexpr int32_t HBVFS_COPY_BUFFER = 131072;

class HBVFSGeneric : public IHBVFS {
 public:
  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override;
  // IHBOBJ and IHBVFS.
  brerror_t getifc(hbtype_t id, void **out) override;

  const char *getVFSType() override { return "UNKNOWN"; }
  brerror_t lookupPath(const char *path, const char *name, uint32_t flags,
                       IHBMetadataFile **outParent, IHBMetadataFile **outFile, char *buffer,
                       int32_t bufferLength) override;
  brerror_t lookupPath(HBVFSContext *context, uint32_t flags, char *buffer,
                       int32_t bufferLength) override = 0;
  brerror_t deleteObject(const char *path, IHBMetadataFile *parent, IHBMetadataFile *file,
                         uint32_t flags) override;
  brerror_t pushStream(const char *path, IHBMetadataFile *file, IHBStream *source, int64_t offset,
                       int64_t size, uint32_t flags, IHBVFSTracker *tracker) override;
  brerror_t pushStream(HBVFSContext *context, IHBStream *source, int64_t offset, int64_t size,
                       uint32_t flags, IHBVFSTracker *tracker) override;
  brerror_t pullStream(const char *path, IHBMetadataFile *file, IHBStream *destination,
                       int64_t offset, int64_t length, uint32_t flags) override;
  brerror_t pullStream(HBVFSContext *context, IHBStream *destination, int64_t offset,
                       int64_t length, uint32_t flags) override;
  IHBMap *getVFSProperties() override { return nullptr; }

 protected:
  HBVFSGeneric() = default;
  ~HBVFSGeneric() override = default;

 private:
  HBRefCount refs_;
};

// Open flags of the push: create and write, and truncate for a whole-file
// replacement (offset -1).
constexpr uint32_t HBVFS_PUSH_OPEN = HBSTREAM_CREATE | HBSTREAM_WRITE;
constexpr uint32_t HBVFS_PUSH_OPEN_REPLACE = HBVFS_PUSH_OPEN | HBSTREAM_TRUNCATE;
