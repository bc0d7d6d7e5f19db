// hbvfs: the virtual file system model. IHBVFS is a file system whose files
// live somewhere else (a cloud service); IHBMetadataFile is one of its files
// or folders, carrying identity, name, type, size, times and sub-resources,
// and opening the file's content streams. The drive daemon and the
// application's adapters reach remote files only through these two
// interfaces; the slot order of both is fixed.
//
// Objects are reference counted; whoever receives an object through an
// out-parameter owns one reference. Errors are brerror_t values. The model
// carries no locks; implementations shared between threads lock inside.
#pragma once

#include <cstdint>

#include "data/hbmap.h"
#include "data/hbobj.h"
#include "data/hbstream.h"

constexpr hbtype_t HBTYPE_IID_IHBVFSCANCEL = 0x10000056;

// Stream types of openMetadataFileStream and getStreamID.
enum HBMetadataFileStreamType_e : int32_t {
  HBMETADATAFILE_STREAM_PRIMARY = 0,
  HBMETADATAFILE_STREAM_THUMBNAIL = 1,
  HBMETADATAFILE_STREAM_PREVIEW = 2,
  HBMETADATAFILE_STREAM_STREAMING = 4,
};

// getFileType: the service's "type"; other values are kept as they are.
constexpr int32_t HBVFS_FILETYPE_FILE = 0;
constexpr int32_t HBVFS_FILETYPE_FOLDER = 1;

// Prefixes of the stream ids of the sub-resources (followed by the file id).
constexpr const char *HBVFS_STREAMID_THUMBNAIL = "VQZTN-";
constexpr const char *HBVFS_STREAMID_PREVIEW = "VQZPV-";
constexpr const char *HBVFS_STREAMID_STREAMING = "VQZST-";

// Flags of the operations.
constexpr uint32_t HBVFS_DELETE_RECURSE = 0x1000000;             // deleteMetadata
constexpr uint32_t HBVFS_CREATE_KEEP_PARENT_MTIME = 0x10000000;  // createObject
constexpr uint32_t HBVFS_COMMIT_FORCE = 0x20000000;              // commitChanges
constexpr uint32_t HBVFS_OPEN_LINEAR_RETRY = 0x8000;             // openMetadataFileStream

class IHBMetadataFile;

// The argument record of the context forms of lookup and copying. Lookup
// fills `parent` and `file` with new references that the caller releases.
struct HBVFSContext {
  const char *path = nullptr;
  const char *name = nullptr;
  IHBMetadataFile *parent = nullptr;
  IHBMetadataFile *file = nullptr;
  const char *mimeType = nullptr;
  void *reserved = nullptr;
};

struct HBVFSStatFS {
  uint32_t blockSize;
  uint32_t maxNameLength;
  uint64_t totalBlocks;
  uint64_t freeBlocks;
  uint64_t availableBlocks;
  uint64_t totalFiles;
  uint64_t freeFiles;
  uint64_t reserved;
  uint8_t uuid[16];
  char type[8];
};

// Told the running total of a copy.
class IHBVFSTracker : public IHBObj {
 public:
  // `total` -1: unknown.
  virtual void trackProgress(const char *fileID, int64_t done, int64_t total) = 0;
};

// Offered by a tracker (HBTYPE_IID_IHBVFSCANCEL) whose copy can be stopped.
class IHBVFSCancel : public IHBObj {
 public:
  virtual bool isCancelled() = 0;
};

class IHBMetadataFile : public IHBObj {
 public:
  virtual const char *getID() = 0;
  virtual brerror_t commitChanges(uint32_t flags) = 0;
  virtual brerror_t deleteMetadata(uint32_t flags) = 0;
  virtual brerror_t copyMetadata(IHBMetadataFile **out, IHBMetadataFile *destParent,
                                 const char *name, uint32_t flags) = 0;
  virtual brerror_t moveMetadata(IHBMetadataFile *destParent, const char *name, uint32_t flags) = 0;
  virtual brerror_t getProperty(const char *key, hbtype_t *type, void **value) = 0;
  virtual brerror_t setProperty(const char *key, hbtype_t type, const void *value) = 0;
  virtual brerror_t addChild(IHBMetadataFile *file, uint32_t flags) = 0;
  virtual brerror_t removeChild(IHBMetadataFile *file, uint32_t flags) = 0;
  virtual brerror_t iterateChildren(IHBIter **out, uint32_t flags, const char *sortCriteria,
                                    const char *filter, int64_t offset, int64_t count) = 0;
  virtual const char *getFileName() = 0;
  virtual const char *getParentID() = 0;
  virtual const char *getMimeType() = 0;
  virtual int32_t getFileType() = 0;
  // -1: unknown.
  virtual int64_t getFileSize() = 0;
  virtual brerror_t iteratePropKeys(IHBIter **out) = 0;
  // Milliseconds since the Unix epoch.
  virtual int64_t getCreationTime() = 0;
  virtual int64_t getModifiedTime() = 0;
  virtual brerror_t setParentID(const char *id) = 0;
  virtual brerror_t setMimeType(const char *type) = 0;
  virtual brerror_t setFileType(int32_t type) = 0;
  virtual brerror_t setFileSize(int64_t size) = 0;
  virtual brerror_t setCreationTime(int64_t time) = 0;
  virtual brerror_t setModifiedTime(int64_t time) = 0;
  // The stream id of `type` in `buffer`: its length, or -3 when the file
  // has no such stream.
  virtual brerror_t getStreamID(int32_t type, char *buffer, int32_t length) = 0;
  virtual brerror_t openMetadataFileStream(int32_t type, uint32_t flags, IHBStream **out,
                                           const char *mimeType, const char *options,
                                           IHBMap **outInfo) = 0;
};

class IHBVFS : public IHBObj {
 public:
  virtual const char *getVFSType() = 0;
  virtual const char *getVFSID() = 0;
  virtual brerror_t lookupPath(const char *path, const char *name, uint32_t flags,
                               IHBMetadataFile **outParent, IHBMetadataFile **outFile, char *buffer,
                               int32_t bufferLength) = 0;
  virtual brerror_t lookupPath(HBVFSContext *context, uint32_t flags, char *buffer,
                               int32_t bufferLength) = 0;
  virtual brerror_t getFileByID(const char *vfsID, const char *fileID, uint32_t flags,
                                IHBMetadataFile **out) = 0;
  virtual brerror_t createObject(const char *path, IHBMetadataFile *parent, const char *name,
                                 int32_t type, uint32_t flags, IHBMap *properties,
                                 IHBMetadataFile **out) = 0;
  virtual brerror_t deleteObject(const char *path, IHBMetadataFile *parent, IHBMetadataFile *file,
                                 uint32_t flags) = 0;
  virtual brerror_t pushStream(const char *path, IHBMetadataFile *file, IHBStream *source,
                               int64_t offset, int64_t size, uint32_t flags,
                               IHBVFSTracker *tracker) = 0;
  virtual brerror_t pushStream(HBVFSContext *context, IHBStream *source, int64_t offset,
                               int64_t size, uint32_t flags, IHBVFSTracker *tracker) = 0;
  virtual brerror_t pullStream(const char *path, IHBMetadataFile *file, IHBStream *destination,
                               int64_t offset, int64_t length, uint32_t flags) = 0;
  virtual brerror_t pullStream(HBVFSContext *context, IHBStream *destination, int64_t offset,
                               int64_t length, uint32_t flags) = 0;
  virtual brerror_t copyObject(const char *path, IHBMetadataFile *file, IHBMetadataFile *destParent,
                               const char *name, uint32_t flags, IHBVFSTracker *tracker,
                               IHBMetadataFile **out) = 0;
  virtual brerror_t moveObject(const char *path, IHBMetadataFile *file, IHBMetadataFile *destParent,
                               const char *name, uint32_t flags, IHBVFSTracker *tracker,
                               IHBMetadataFile **out) = 0;
  virtual brerror_t openStream(IHBMetadataFile *file, uint32_t flags, IHBStream **out) = 0;
  virtual brerror_t statFS(HBVFSStatFS *out) = 0;
  virtual IHBMap *getVFSProperties() = 0;
};
