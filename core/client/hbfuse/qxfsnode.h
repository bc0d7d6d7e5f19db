// qxfsnode: the drive's nodes (dynamic remote files and folders, static
// folders and the drive information file, service and album roots) and its
// open directory listings.
//
// Ownership: a node holds a reference on the app and on its service node (a
// service node points to itself without one). A node's metadata is not held
// by the node: it lives in the app's FLRU and every getter takes it from
// there (fetching it again after an eviction), so a node stays valid for
// ever while its metadata comes and goes.
//
// Locking: the open counts and the read/write lock pointer are guarded by
// the app's open-file mutex; the read/write lock itself is taken by open
// files (readers: read, pread; writers: write, pwrite, sync of a writing
// file, setFileSize). Static child lists are guarded by the app mutex. The
// display name and space figures of a service node have their own leaf
// mutex, since refreshes write them while FUSE threads read them. The last
// complete listing time is atomic. The process-wide lists of display names
// (one for services, one for albums) have one mutex, taken before a node's
// field mutex and never while the app mutex is held.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/brthread.h"
#include "data/hblistiter.h"
#include "data/hbobj.h"
#include "hbdisc/hbvfs_rpc.h"
#include "hbmeta/hbvfs.h"

constexpr hbtype_t QXFS_TYPE_SERVICE_NODE = 0x30020000;

constexpr uint64_t QXFS_NODE_ROOT = 1;
constexpr uint64_t QXFS_NODE_TEAM_FOLDERS = 2;
constexpr uint64_t QXFS_NODE_DRIVE_INFO = 3;

// Open flags, the daemon's own encoding.
constexpr uint32_t QXFS_OPEN_READ = 1;
constexpr uint32_t QXFS_OPEN_WRITE = 2;
constexpr uint32_t QXFS_OPEN_CREATE = 0x1000;
constexpr uint32_t QXFS_OPEN_TRUNCATE = 0x2000;
constexpr uint32_t QXFS_OPEN_EXCLUSIVE = 0x4000;

constexpr int QXFS_GUID_PART = 33;
constexpr int32_t QXFS_DISPLAY_NAME_MAX = 255;

// A node's identity. A file reached through a shared album and through its
// own service is two nodes (`view` is the album's node id, 0 outside
// albums): the album's permissions hold on every path through it, whichever
// path met the file first.
struct QXFSGUID {
  char deviceID[QXFS_GUID_PART];
  char serviceID[QXFS_GUID_PART];
  char fileID[QXFS_GUID_PART];
  uint64_t view;
};
// Sets the three ids; `view` becomes 0.
void qxfsguid__set(QXFSGUID *guid, const char *deviceID, const char *serviceID, const char *fileID);
class QXFSNodeService;
// The view of the nodes reached through `service`: its node id for an
// album, else 0.
uint64_t qxfsguid__viewOf(QXFSNodeService *service);
uint32_t qxfsguid__hash(const void *guid);
int qxfsguid__compare(const void *a, const void *b);

class IQXFSOpenFile;
class IQXFSOpenDirectory;
class QXFSApp;
class QXFSOpenDirectory;

class IQXFSNode : public IHBObj {
 public:
  virtual uint64_t getNodeID() = 0;
  virtual uint64_t getParentNodeID() = 0;
  virtual int32_t getNodeType() = 0;
  // Copies the name into `buffer` (always terminated); answers `buffer`.
  virtual const char *getName(char *buffer, int32_t length) = 0;
  virtual const char *getMimeType(char *buffer, int32_t length) = 0;
  virtual int64_t getSize() = 0;
  virtual int64_t getCreationTime() = 0;
  virtual int64_t getModifiedTime() = 0;
  virtual brerror_t setFileSize(int64_t size) = 0;
  virtual brerror_t setMimeType(const char *type) = 0;
  virtual brerror_t setCreationTime(int64_t time) = 0;
  virtual brerror_t setModifiedTime(int64_t time) = 0;
  virtual brerror_t getAttribute(const char *key, hbtype_t type, void **out) = 0;
  virtual brerror_t setAttribute(const char *key, hbtype_t type, const void *value) = 0;
  virtual IHBMap *getAttributesAsMap() = 0;
  virtual IQXFSOpenFile *openFile(uint32_t flags) = 0;
  virtual IQXFSOpenDirectory *openDirectory() = 0;
  virtual brerror_t rewindOpenDirectory(IQXFSOpenDirectory *listing) = 0;
};

class IQXFSOpenDirectory : public IHBObj {
 public:
  virtual uint64_t getDirectoryDescriptor() = 0;
  virtual brerror_t getNextChildNode(IQXFSNode **out) = 0;
  virtual brerror_t getManyNextChildNodes(IQXFSNode **out, int32_t count) = 0;
  virtual IQXFSNode *getDirectoryNode() = 0;
  virtual brerror_t reputChildNode(IQXFSNode *node) = 0;
  virtual brerror_t rewind() = 0;
};

class QXFSNodeService;

class QXFSNode : public IQXFSNode {
 public:
  // `metadata` may be null (service roots); it goes into the FLRU.
  QXFSNode(QXFSApp *app, uint64_t id, uint64_t parentID, IHBMetadataFile *metadata,
           QXFSNodeService *service);

  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override;
  brerror_t getifc(hbtype_t id, void **out) override;

  uint64_t getNodeID() override { return id_; }
  uint64_t getParentNodeID() override { return parentID_.load(std::memory_order_acquire); }
  int32_t getNodeType() override;
  const char *getName(char *buffer, int32_t length) override;
  const char *getMimeType(char *buffer, int32_t length) override;
  int64_t getSize() override;
  int64_t getCreationTime() override;
  int64_t getModifiedTime() override;
  brerror_t setFileSize(int64_t size) override;
  brerror_t setMimeType(const char *type) override;
  brerror_t setCreationTime(int64_t time) override;
  brerror_t setModifiedTime(int64_t time) override;
  brerror_t getAttribute(const char *key, hbtype_t type, void **out) override;
  brerror_t setAttribute(const char *key, hbtype_t type, const void *value) override;
  IHBMap *getAttributesAsMap() override { return nullptr; }
  IQXFSOpenFile *openFile(uint32_t flags) override;
  IQXFSOpenDirectory *openDirectory() override;
  brerror_t rewindOpenDirectory(IQXFSOpenDirectory *listing) override;

  // Dynamic nodes carry a file id; the others have an empty GUID.
  bool isDynamic() const { return dynamic_; }
  virtual bool isStatic() const { return false; }
  virtual bool isService() const { return false; }
  QXFSNodeService *serviceNode() const { return service_; }
  QXFSApp *app() const { return app_; }
  const uint64_t &idRef() const { return id_; }
  void setParentNodeID(uint64_t id) { parentID_.store(id, std::memory_order_release); }
  int64_t lastCompleteListing() const { return lastListing_.load(std::memory_order_acquire); }
  void setLastCompleteListing(int64_t ticks) {
    lastListing_.store(ticks, std::memory_order_release);
  }
  // Counts the children whose metadata left the FLRU: a listing during which
  // one left is not complete in the cache.
  uint32_t childEvictions() const { return evictions_.load(std::memory_order_acquire); }
  void childEvicted() {
    evictions_.fetch_add(1, std::memory_order_acq_rel);
    setLastCompleteListing(0);
  }
  // The metadata a listing starts from: the node's own, or a service root's.
  brerror_t listingFolder(IHBMetadataFile **out);

  QXFSGUID guid_{};  // app mutex (re-keyed on moves)
  // Open-file mutex.
  int32_t writers_ = 0;
  int32_t readers_ = 0;
  brrwlock_t rwlock_ = nullptr;

 protected:
  ~QXFSNode() override;
  // Nodes made before the service node (service nodes themselves).
  QXFSNode(QXFSApp *app, uint64_t id, uint64_t parentID);

  HBRefCount refs_;
  QXFSApp *app_;
  uint64_t id_;
  std::atomic<uint64_t> parentID_;
  std::atomic<int64_t> lastListing_{0};
  std::atomic<uint32_t> evictions_{0};
  bool dynamic_ = false;  // set once by the constructors
  QXFSNodeService *service_ = nullptr;
};

class QXFSNodeStatic : public QXFSNode {
 public:
  QXFSNodeStatic(QXFSApp *app, uint64_t id, uint64_t parentID, int32_t type, const char *name);
  bool isStatic() const override { return true; }
  int32_t getNodeType() override { return type_; }
  const char *getName(char *buffer, int32_t length) override;
  const char *getMimeType(char *buffer, int32_t length) override;
  int64_t getSize() override;
  int64_t getCreationTime() override { return created_; }
  int64_t getModifiedTime() override { return modified_.load(std::memory_order_acquire); }
  brerror_t setFileSize(int64_t) override { return BRERROR_NOT_AUTHORIZED; }
  brerror_t setMimeType(const char *) override { return BRERROR_NOT_AUTHORIZED; }
  brerror_t setCreationTime(int64_t) override { return BRERROR_NOT_AUTHORIZED; }
  brerror_t setModifiedTime(int64_t time) override;
  brerror_t getAttribute(const char *, hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  brerror_t setAttribute(const char *, hbtype_t, const void *) override {
    return BRERROR_NOT_AUTHORIZED;
  }
  IQXFSOpenFile *openFile(uint32_t flags) override;
  IQXFSOpenDirectory *openDirectory() override;
  brerror_t rewindOpenDirectory(IQXFSOpenDirectory *listing) override;

  // Take the app mutex. -6 for a static file.
  brerror_t addChildNode(IQXFSNode *node);
  brerror_t removeChildNode(IQXFSNode *node);
  // App mutex held by the caller. -6 for a static file.
  brerror_t addChildNodeLocked(uint64_t id);
  brerror_t removeChildNodeLocked(uint64_t id);
  // App mutex held; a new array of the child ids (caller frees with delete[]).
  uint64_t *snapshotLocked(int32_t *count);

 protected:
  ~QXFSNodeStatic() override;

 private:
  int32_t type_;
  char *name_;
  int64_t created_;
  std::atomic<int64_t> modified_;
  uint64_t *children_ = nullptr;
  int32_t childCount_ = 0;
  int32_t childCapacity_ = 0;
};

class QXFSNodeService : public QXFSNode {
 public:
  // Takes a reference on `vfs`.
  QXFSNodeService(QXFSApp *app, uint64_t id, uint64_t parentID, IHBVFS *vfs,
                  const char *displayName, IHBMetadataFile *rootMetadata = nullptr);
  brerror_t getifc(hbtype_t id, void **out) override;
  bool isService() const override { return true; }
  const char *getName(char *buffer, int32_t length) override;
  brerror_t getAttribute(const char *key, hbtype_t type, void **out) override;

  IHBVFS *vfs() const { return vfs_; }
  const char *getDeviceID() const;
  const char *getServiceID() const;
  virtual bool isAlbum() const { return false; }
  // Sets the display name as is, outside the unique-name lists.
  void setDisplayName(const char *name);
  // With a suffix the display name is "name (suffix)" and no list is
  // touched. Otherwise the node's entry in its list (albums for album
  // nodes, else services) is replaced: the display name is the first of
  // `name`, "name 1" ... "name 1000" that no other entry shows (the last one
  // after that). Names are compared without regard to ASCII case, so that
  // two services are never told apart by case alone; "/" becomes ":" and names are cut
  // to QXFS_DISPLAY_NAME_MAX bytes on a character boundary.
  void setName(const char *name, const char *suffix = nullptr);
  // Whether the node's entry was made from this requested name.
  bool isNameEqual(const char *name);
  // Frees the node's display name for others (a node taken out of the
  // tree may live on in the hands of the kernel or an open file).
  void releaseName();
  void setSpace(int64_t freeBytes, int64_t totalBytes);
  void getSpace(int64_t *freeBytes, int64_t *totalBytes);

 protected:
  // Releases the node's entry in the unique-name lists.
  ~QXFSNodeService() override;

 private:
  IHBVFS *vfs_;
  IHBVFSRPC *rpc_ = nullptr;  // the same object's other face; no reference of its own
  brmutex_t fieldsMutex_ = nullptr;
  char displayName_[256] = {0};
  int64_t freeBytes_ = 0;
  int64_t totalBytes_ = 0;
  int32_t nameList_ = 0;  // names mutex; the list holding the node's entry, 0 none
};

class QXFSNodeServiceAlbum : public QXFSNodeService {
 public:
  // Takes references on `vfs` and `album`; `rootMetadata` goes to the FLRU.
  QXFSNodeServiceAlbum(QXFSApp *app, uint64_t id, uint64_t parentID, IHBVFS *vfs,
                       const char *albumID, const char *name, IHBVFSRPCAlbumInfo *album,
                       IHBMetadataFile *rootMetadata);
  // "perms" as text: "1" when writable, else "0" (a new HBStr reference).
  brerror_t getAttribute(const char *key, hbtype_t type, void **out) override;
  bool isAlbum() const override { return true; }
  const char *albumID() const { return albumID_; }
  IHBVFSRPCAlbumInfo *albumInfo() const { return album_; }

 protected:
  ~QXFSNodeServiceAlbum() override;

 private:
  char albumID_[256] = {0};
  IHBVFSRPCAlbumInfo *album_;
};

// A folder listing; its iterator fetches nothing until the first child.
class QXFSOpenDirectory : public HBObject<QXFSOpenDirectory, IQXFSOpenDirectory> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IQXFSOpenDirectory, HBTYPE_IID_IHBOBJ>>;
  // Takes references on `node` and `iter` (may be null).
  QXFSOpenDirectory(QXFSApp *app, uint64_t handle, QXFSNode *node, IHBIter *iter,
                    int64_t folderModified);
  uint64_t getDirectoryDescriptor() override { return handle_; }
  brerror_t getNextChildNode(IQXFSNode **out) override;
  brerror_t getManyNextChildNodes(IQXFSNode **out, int32_t count) override;
  IQXFSNode *getDirectoryNode() override;
  brerror_t reputChildNode(IQXFSNode *node) override;
  brerror_t rewind() override;

  // Starts over with a new iterator (a reference is taken).
  void reset(IHBIter *iter, int64_t folderModified);
  int64_t position();
  int64_t folderModified();

 protected:
  ~QXFSOpenDirectory() override;
  virtual brerror_t nextLocked(IQXFSNode **out);
  bool isListable(IHBMetadataFile *file, const char *name);

  QXFSApp *app_;
  uint64_t handle_;
  QXFSNode *node_;
  brmutex_t mutex_ = nullptr;  // one listing may be read by several FUSE threads
  IQXFSNode *putBack_ = nullptr;
  IHBIter *iter_ = nullptr;
  int64_t started_ = 0;
  int64_t position_ = 0;
  int64_t folderModified_ = 0;
  uint32_t evictions_ = 0;
};

class QXFSOpenDirectoryStatic : public QXFSOpenDirectory {
 public:
  // Takes the array.
  QXFSOpenDirectoryStatic(QXFSApp *app, uint64_t handle, QXFSNode *node, uint64_t *ids,
                          int32_t count);
  void resetSnapshot(uint64_t *ids, int32_t count);

 protected:
  ~QXFSOpenDirectoryStatic() override;
  brerror_t nextLocked(IQXFSNode **out) override;

 private:
  uint64_t *ids_;
  int32_t count_;
  int32_t cursor_ = 0;
};

// The drive information document shown as node 3 (a terminated text of at
// most QXFS_DRIVEINFO_SIZE - 1 bytes), guarded by its own lock.
constexpr int32_t QXFS_DRIVEINFO_SIZE = 16384;
void qxfs__setDriveInfo(const char *text);
// Copies the document into `buffer` (terminated); answers its length.
int32_t qxfs__copyDriveInfo(char *buffer, int32_t length);
int32_t qxfs__driveInfoLength();
