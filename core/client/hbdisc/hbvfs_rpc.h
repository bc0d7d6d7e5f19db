// hbvfs_rpc: the file system of one cloud service (one service of one
// device of the signed-in user, or one shared album) over the service's
// RPC interface. Every operation is one RPC call with the session token,
// the device id and the service id; file contents travel over HTTP through
// the metadata objects' content streams.
//
// HBVFSRPC is shared by the FUSE worker threads: each call uses its own RPC
// client; the VFS mutex guards only the URLs and the metadata objects'
// open-stream lists and is never held across a remote call.
// HBVFSRPCMetadata is one remote file or folder built from the service's
// file map; HBVFSRPCStream its content stream over the random-access HTTP
// stream; HBVFSRPCIterator a folder's children, fetched 50 at a time.
//
// Names and ids from the service are checked before they are used: a file
// map without "fileid", or whose name holds "/", gives no metadata (-6);
// sizes and times that are not numbers count as unknown and now.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/brthread.h"
#include "hbdisc/hbvfs_rpcsi.h"
#include "hbmeta/hbvfs_generic.h"
#include "hbmeta/hbvfs_memmeta.h"
#include "net/hburl.h"
#include "rpc/hbrpcgeneric.h"

// Service fault 802 ("No such service") as getFileByID answers it.
constexpr brerror_t HBVFSRPC_ERROR_NO_SUCH_SERVICE = -802;

// Service error codes the client maps.
enum : int {
  HBVFSRPC_FAULT_LOGIN = 606,
  HBVFSRPC_FAULT_NO_SUCH_SERVICE = 802,
  HBVFSRPC_FAULT_FILE_EXISTS = 808,
  HBVFSRPC_FAULT_NAME_TOO_LONG = 812,
  HBVFSRPC_FAULT_NO_SPACE = 817,
  HBVFSRPC_FAULT_INVALID_NAME = 822,
};

// Children per "listFiles" page.
constexpr int HBVFSRPC_PAGE = 50;

class IHBVFSRPCAlbumInfo : public IHBObj {
 public:
  virtual bool isAlbumWritable() = 0;
};

class IHBVFSRPC : public IHBObj {
 public:
  virtual const char *getDeviceID() = 0;
  virtual const char *getServiceID() = 0;
  // Replaces each URL that differs from the stored one: 0 when one
  // changed, -25 when both were the same.
  virtual brerror_t updateURLs(IHBURL *apiURL, IHBURL *fileURL) = 0;
  // -6 (and a null result) for a map without "fileid".
  virtual brerror_t getFileByMap(IHBMap *map, IHBMetadataFile **out) = 0;
};

class IHBVFSRPCMetadata : public IHBObj {
 public:
  // The file's own ids, else the VFS's.
  virtual const char *getDeviceID() = 0;
  virtual const char *getServiceID() = 0;
  // Copies size, creation, modified and pending modified times.
  virtual brerror_t updateFromOtherMeta(IHBMetadataFile *other) = 0;
  virtual brerror_t setStoredTime(int64_t time) = 0;
  // Whether the service stores the name in another Unicode form (getFileName
  // gives the composed one): asked by that name, the service finds another
  // file or none.
  virtual bool isNameRecomposed() = 0;
};

enum : int {
  HBVFSRPC_CREDENTIALS_TOKEN = 1,
  HBVFSRPC_CREDENTIALS_PASSWORD = 2,
};

struct HBVFSRPC__credentials_t {
  int kind;
  const char *tokenOrUser;
  const char *password;
};

// The client type the daemon sends with uploads.
constexpr uint32_t HBVFSRPC_CLIENT_TYPE_DAEMON = 512;

class HBVFSRPCMetadata;

class HBVFSRPC final : public HBVFSGeneric, public IHBVFSRPC {
 public:
  int32_t upref() override { return HBVFSGeneric::upref(); }
  int32_t dnref() override { return HBVFSGeneric::dnref(); }
  // IHBOBJ, IHBVFS, IHBVFSRPC; asking for IHBMAP is a programming error.
  brerror_t getifc(hbtype_t id, void **out) override;

  const char *getVFSType() override { return "FS"; }
  const char *getVFSID() override { return serviceID_; }
  using HBVFSGeneric::lookupPath;
  brerror_t lookupPath(HBVFSContext *context, uint32_t flags, char *buffer,
                       int32_t bufferLength) override;
  brerror_t getFileByID(const char *vfsID, const char *fileID, uint32_t flags,
                        IHBMetadataFile **out) override;
  brerror_t createObject(const char *path, IHBMetadataFile *parent, const char *name, int32_t type,
                         uint32_t flags, IHBMap *properties, IHBMetadataFile **out) override;
  brerror_t deleteObject(const char *path, IHBMetadataFile *parent, IHBMetadataFile *file,
                         uint32_t flags) override;
  brerror_t copyObject(const char *path, IHBMetadataFile *file, IHBMetadataFile *destParent,
                       const char *name, uint32_t flags, IHBVFSTracker *tracker,
                       IHBMetadataFile **out) override;
  brerror_t moveObject(const char *path, IHBMetadataFile *file, IHBMetadataFile *destParent,
                       const char *name, uint32_t flags, IHBVFSTracker *tracker,
                       IHBMetadataFile **out) override;
  brerror_t openStream(IHBMetadataFile *file, uint32_t flags, IHBStream **out) override;
  brerror_t statFS(HBVFSStatFS *out) override;

  const char *getDeviceID() override { return deviceID_; }
  const char *getServiceID() override { return serviceID_; }
  brerror_t updateURLs(IHBURL *apiURL, IHBURL *fileURL) override;
  brerror_t getFileByMap(IHBMap *map, IHBMetadataFile **out) override;

  // The root folder (id "0"), with a new reference.
  HBVFSRPCMetadata *getRoot();

 private:
  friend class HBVFSRPCMetadata;
  friend class HBVFSRPCStream;
  friend class HBVFSRPCIterator;
  friend brerror_t HBVFSRPC__getBestRPC(HBVFSRPC *, IHBMetadataFile *, bool, HBRPCGeneric **);
  friend brerror_t HBVFSRPC__new(HBVFSRPC **, const HBVFSRPC__credentials_t *,
                                 IHBVFSRPCSvcInfoCache *, IHBMap *, const char *, const char *,
                                 IHBVFSRPCAlbumInfo *, IHBURL *, IHBURL *, IHBHTTPConnPool *,
                                 uint32_t);
  HBVFSRPC() = default;
  ~HBVFSRPC() override;
  brerror_t init(IHBVFSRPCSvcInfoCache *cache, IHBMap *rootMap, IHBURL *apiURL, IHBURL *fileURL,
                 IHBHTTPConnPool *pool, const char *token, const char *deviceID,
                 const char *serviceID, IHBVFSRPCAlbumInfo *album, uint32_t clientType);
  bool writable();
  // New references on the current URLs (under the mutex: updateURLs may
  // swap them from another thread).
  IHBURL *apiURL();
  IHBURL *fileURL();
  // The one-time service version check; the state afterwards.
  int checkServiceVersion();
  // A new metadata object from a file map; -6 for a map that names no file.
  brerror_t buildFile(IHBMap *map, IHBMetadataFile *parent, HBVFSRPCMetadata **out);
  void touchParent(IHBMetadataFile *parent);
  // Logs a failed call with its fault details; answers the fault code.
  int logFault(const char *what, HBRPCGeneric *rpc, brerror_t rc);

  HBVFSRPCMetadata *root_ = nullptr;
  IHBHTTPConnPool *pool_ = nullptr;
  IHBVFSRPCSvcInfoCache *cache_ = nullptr;
  bool ownsCache_ = false;
  IHBURL *apiURL_ = nullptr;
  IHBURL *fileURL_ = nullptr;
  char *token_ = nullptr;
  char *deviceID_ = nullptr;
  char *serviceID_ = nullptr;
  IHBVFSRPCAlbumInfo *album_ = nullptr;
  // -1 not checked yet, 0 current, 1 older (major version 2 or lower).
  std::atomic<int> versionState_{-1};
  uint32_t clientType_ = 0;
  brmutex_t mutex_ = nullptr;
};

// Parses both URL texts (a parse error is returned) and calls the next form.
brerror_t HBVFSRPC__new(HBVFSRPC **out, const HBVFSRPC__credentials_t *credentials,
                        IHBVFSRPCSvcInfoCache *cache, IHBMap *rootMap, const char *deviceID,
                        const char *serviceID, IHBVFSRPCAlbumInfo *album, const char *apiURL,
                        const char *fileURL, IHBHTTPConnPool *pool, uint32_t clientType);
// Signs in when given a user and password; without both ids and without
// album information, uses the first service "listServices" names. Without
// a pool, makes its own; without a cache, makes (and owns) one.
brerror_t HBVFSRPC__new(HBVFSRPC **out, const HBVFSRPC__credentials_t *credentials,
                        IHBVFSRPCSvcInfoCache *cache, IHBMap *rootMap, const char *deviceID,
                        const char *serviceID, IHBVFSRPCAlbumInfo *album, IHBURL *apiURL,
                        IHBURL *fileURL, IHBHTTPConnPool *pool, uint32_t clientType);

// The RPC client for a call about `file` (may be null): on the service's
// own "apiurl" when the cache knows one, else on the VFS's API URL. -17
// (no client) for a writing call on a read-only album.
brerror_t HBVFSRPC__getBestRPC(HBVFSRPC *vfs, IHBMetadataFile *file, bool forWriting,
                               HBRPCGeneric **out);

class HBVFSRPCMetadata final : public HBVFSMetadata, public IHBVFSRPCMetadata {
 public:
  int32_t upref() override { return HBVFSMetadata::upref(); }
  int32_t dnref() override { return HBVFSMetadata::dnref(); }
  brerror_t getifc(hbtype_t id, void **out) override;

  brerror_t commitChanges(uint32_t flags) override;
  brerror_t deleteMetadata(uint32_t flags) override;
  brerror_t iterateChildren(IHBIter **out, uint32_t flags, const char *sortCriteria,
                            const char *filter, int64_t offset, int64_t count) override;
  int64_t getModifiedTime() override;
  brerror_t setMimeType(const char *type) override { return storeMimeType(type); }
  brerror_t setFileSize(int64_t size) override;
  brerror_t setCreationTime(int64_t time) override;
  brerror_t setModifiedTime(int64_t time) override;
  brerror_t openMetadataFileStream(int32_t type, uint32_t flags, IHBStream **out,
                                   const char *mimeType, const char *options,
                                   IHBMap **outInfo) override;

  const char *getDeviceID() override;
  const char *getServiceID() override;
  brerror_t updateFromOtherMeta(IHBMetadataFile *other) override;
  brerror_t setStoredTime(int64_t) override { return BRERROR_NONE; }
  bool isNameRecomposed() override { return nameRecomposed_; }

  // Builds from a file map (see hbvfs_rpc.cc for the keys); -6 for a map
  // that names no usable file.
  static brerror_t fromMap(HBVFSRPC *vfs, IHBMap *map, IHBMetadataFile *parent,
                           HBVFSRPCMetadata **out);
  static brerror_t empty(HBVFSRPC *vfs, const char *id, HBVFSRPCMetadata **out);

 private:
  friend class HBVFSRPCStream;
  HBVFSRPCMetadata(HBVFSRPC *vfs, const char *id);
  ~HBVFSRPCMetadata() override;
  brerror_t updateFile(const char *key, int64_t value, HBRPCGeneric **rpcOut);
  void streamClosed(IHBSeekableStream *stream);
  brerror_t addStream(IHBSeekableStream *stream);
  void grewTo(int64_t size);

  IHBSeekableStream **streams_ = nullptr;
  int32_t streamCount_ = 0;
  int32_t streamCapacity_ = 0;
  HBVFSRPC *vfs_;
  char *deviceID_ = nullptr;
  char *serviceID_ = nullptr;
  std::atomic<int64_t> pendingMtime_{-1};
  bool nameRecomposed_ = false;  // set once while the object is built
};

class HBVFSRPCStream final : public IHBSeekableStream, public IHBPipeReadable {
 public:
  HBVFSRPCStream(HBVFSRPCMetadata *file, IHBSeekableStream *stream, int64_t position);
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
  // The content stream's own, when it offers it; else -16.
  brerror_t preadToPipe(int pipeFd, int32_t size, int64_t offset) override;

 private:
  ~HBVFSRPCStream() override;
  HBRefCount refs_;
  int64_t position_;
  HBVFSRPCMetadata *file_;
  IHBSeekableStream *stream_;
  bool closed_ = false;
};

class HBVFSRPCIterator final : public IHBIter {
 public:
  HBVFSRPCIterator(HBVFSRPC *vfs, HBVFSRPCMetadata *folder, const char *sortCriteria);
  bool ok() const { return ok_; }
  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override;
  brerror_t getifc(hbtype_t id, void **out) override;
  // A child as `*type` (HBTYPE_ANY: IHBMetadataFile). -7 after the last
  // child; -6 (and a null child) for an entry that names no usable file,
  // after which the listing goes on.
  brerror_t getNext(hbtype_t *type, void **out) override;
  brerror_t getManyNext(hbtype_t *types, void **outs, int count) override;

  // Pages fetched so far (for tests and the benchmark).
  int32_t pagesFetched() const { return pages_; }

 private:
  ~HBVFSRPCIterator() override;
  brerror_t fetchPage();

  HBRefCount refs_;
  HBVFSRPC *vfs_;
  HBVFSRPCMetadata *folder_;
  HBRPCGeneric *rpc_ = nullptr;
  IHBIter *page_ = nullptr;
  int64_t handedOut_ = 0;
  bool end_ = false;
  char *sortCriteria_ = nullptr;
  bool ok_ = true;
  int32_t pages_ = 0;
};
