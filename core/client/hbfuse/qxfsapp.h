// qxfsapp: the drive's in-memory file system. It numbers every file and
// folder it meets with a 64-bit node id (the inode number), keeps nodes for
// the life of the process, keeps their remote metadata in a bounded LRU (the
// FLRU), caches name lookups (negative ones included) and holds the open
// files and open directories by handle. A work thread ("QXFSBG") with its own
// event manager runs the tree refresh ("UPD-SVC").
//
// Ownership: the node table holds one reference on every node; the FLRU one
// on every cached metadata object; the open tables one on every open object.
// Whatever an operation hands out carries a new reference.
//
// Locking: the app mutex guards the identity and node tables, the FLRU, the
// name cache, static child lists, the sinks and the timer state; it is never
// held across a remote call. The open-file mutex guards per-node open counts
// and read/write locks; it may be taken while the app mutex is held, never
// the other way round. Open files' mutexes and node read/write locks are
// taken outside both. Node ids and handles come from atomic counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/brcache.h"
#include "base/brevent.h"
#include "base/brhashtable.h"
#include "base/brrbtree.h"
#include "base/brthread.h"
#include "hbdisc/hbvfs_rpc.h"
#include "hbdisc/hbvfs_rpcsi.h"
#include "hbfuse/qxfsnode.h"
#include "hbfuse/qxfsopenfile.h"
#include "net/hbhttpconnpool.h"

constexpr int32_t QXFS_DEFAULT_NODE_CACHE = 16384;
constexpr uint64_t QXFS_FIRST_ID = 63;  // the first node and handle get 64
constexpr int64_t QXFS_NAME_TTL_MS = 60000;
constexpr int64_t QXFS_LISTING_TTL_MS = 30000;
constexpr int64_t QXFS_UPDATE_AGAIN_MS = 60000;
constexpr int32_t QXFS_UPDATE_PERIOD_MS = 180000;
constexpr const char *QXFS_DRIVEINFO_NAME = ".com.zv.ZX4417Drive";
constexpr const char *QXFS_PROTECTED_FOLDER = "Plover";

enum : uint32_t {
  QXFS_NCACHE_REPLACE_NEGATIVE = 1,
  QXFS_NCACHE_REMOVE = 2,
  QXFS_NCACHE_REFRESH = 4,
};
enum : uint32_t { QXFS_FLRU_UPDATE = 1, QXFS_FLRU_REMOVE = 2 };
enum : int32_t { QXFS_EVENT_SERVICE_ADDED = 1, QXFS_EVENT_USER = 4 };
constexpr hbtype_t QXFS_EVENT_TYPE_MAP = 0x10000001;

constexpr int QXFS_NAME_KEY = 32;

// A name cache entry. Entries are ordered by parent and by the name's first
// QXFS_NAME_KEY bytes without regard to ASCII case, so that a lookup finds
// every entry that could answer it in one run; whether an entry answers is
// decided on the whole name, byte for byte: `note.txt` and `NOTE.txt` are two
// files, and a missing name never hides another that shares its first bytes.
struct QXFSNameCacheEntry_t {
  uint64_t parentID;
  char name[QXFS_NAME_KEY];  // not necessarily terminated
  uint64_t childID;          // 0: the name is known to be absent
  int64_t created;
  int64_t refreshed;  // 0: never expires
  char *fullName;     // the whole name in composed form (owned); null in a search key
};

struct QXFSStatFS {
  uint64_t reserved0, reserved1;
  uint32_t reserved2, reserved3;
  uint32_t blockSize;
  uint32_t maxNameLength;
  uint64_t totalBlocks, freeBlocks, totalFiles, freeFiles;
};

class IQXFSAppEventSink : public IHBObj {
 public:
  virtual void onQXFSAppEvent(int32_t kind, hbtype_t type, void *data) = 0;
};

class IQXFSApp : public IHBObj {
 public:
  virtual IQXFSNode *getNodeByPath(const char *path) = 0;
  virtual IQXFSNode *getRootNode() = 0;
  virtual IQXFSNode *getNodeByID(uint64_t id) = 0;
  virtual IQXFSNode *lookupChild(uint64_t parentID, const char *name) = 0;
  virtual IQXFSNode *lookupChild(IQXFSNode *parent, const char *name) = 0;
  // The new node, or null with the reason in *result when given
  // (BRERROR_EXISTS: the service holds the name already).
  virtual IQXFSNode *createChild(IQXFSNode *parent, const char *name, int32_t type,
                                 brerror_t *result = nullptr) = 0;
  virtual brerror_t renameNode(IQXFSNode *node, const char *name) = 0;
  virtual brerror_t moveNode(IQXFSNode *node, IQXFSNode *newParent, const char *name,
                             bool replace) = 0;
  virtual brerror_t deleteNode(IQXFSNode *node) = 0;
  virtual brerror_t statFS(QXFSStatFS *out) = 0;
  virtual IQXFSOpenFile *openFile(IQXFSNode *node, uint32_t flags) = 0;
  virtual IQXFSOpenFile *getOpenFile(uint64_t handle) = 0;
  virtual brerror_t releaseOpenFile(uint64_t handle) = 0;
  virtual IQXFSOpenDirectory *openDirectory(IQXFSNode *node) = 0;
  virtual IQXFSOpenDirectory *getOpenDirectory(uint64_t handle) = 0;
  virtual brerror_t releaseOpenDirectory(uint64_t handle) = 0;
  // Whether the folder's last complete listing still stands: listed within
  // QXFS_LISTING_TTL_MS, no child's metadata evicted since. A listing kept
  // by the caller may then be shown again without asking the service.
  virtual bool isListingFresh(uint64_t nodeID) = 0;
  virtual brerror_t shutdownNow() = 0;
  virtual brerror_t start() = 0;
  virtual brerror_t addQXFSAppEventSink(IQXFSAppEventSink *sink) = 0;
  virtual brerror_t removeQXFSAppEventSink(IQXFSAppEventSink *sink) = 0;
  virtual const char *getValtoken() = 0;
  virtual brerror_t notifyServiceNotAvailable() = 0;
};

// How the app is made. Direct-to-service mode when both ids are given; else
// a static root (just shares, single device or virtual disk).
struct QXFSAppConfig {
  const char *token = nullptr;
  const char *deviceID = nullptr;
  const char *serviceID = nullptr;
  bool justShares = false;
  const char *apiURL = nullptr;
  const char *fileURL = nullptr;
  IHBHTTPConnPool *pool = nullptr;
  // The "nodecachesize" property text; absent, 0 or negative: 16384.
  const char *nodeCacheSize = nullptr;
};

typedef int64_t (*qxfsapp__clock_f)(void *user);
// The tree refresh run by the work thread (by default qxfssvc__update:
// services and albums); the app recomputes its figures afterwards.
typedef void (*qxfsapp__update_f)(QXFSApp *app, void *user);

class QXFSApp final : public HBObject<QXFSApp, IQXFSApp> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IQXFSApp, HBTYPE_IID_IHBOBJ>>;

  IQXFSNode *getNodeByPath(const char *path) override;
  IQXFSNode *getRootNode() override { return getNodeByID(QXFS_NODE_ROOT); }
  IQXFSNode *getNodeByID(uint64_t id) override;
  IQXFSNode *lookupChild(uint64_t parentID, const char *name) override;
  IQXFSNode *lookupChild(IQXFSNode *parent, const char *name) override;
  IQXFSNode *createChild(IQXFSNode *parent, const char *name, int32_t type,
                         brerror_t *result = nullptr) override;
  brerror_t renameNode(IQXFSNode *node, const char *name) override;
  brerror_t moveNode(IQXFSNode *node, IQXFSNode *newParent, const char *name,
                     bool replace) override;
  brerror_t deleteNode(IQXFSNode *node) override;
  brerror_t statFS(QXFSStatFS *out) override;
  IQXFSOpenFile *openFile(IQXFSNode *node, uint32_t flags) override;
  IQXFSOpenFile *getOpenFile(uint64_t handle) override;
  brerror_t releaseOpenFile(uint64_t handle) override;
  IQXFSOpenDirectory *openDirectory(IQXFSNode *node) override;
  IQXFSOpenDirectory *getOpenDirectory(uint64_t handle) override;
  brerror_t releaseOpenDirectory(uint64_t handle) override;
  bool isListingFresh(uint64_t nodeID) override;
  brerror_t shutdownNow() override;
  brerror_t start() override;
  brerror_t addQXFSAppEventSink(IQXFSAppEventSink *sink) override;
  brerror_t removeQXFSAppEventSink(IQXFSAppEventSink *sink) override;
  const char *getValtoken() override { return token_; }
  brerror_t notifyServiceNotAvailable() override;

  // --- for the nodes, the services tree and tests
  int64_t ticks();
  int64_t creationTime() const { return created_; }
  // Before start(): replaces the tick source of the caches and the refresh.
  void setClock(qxfsapp__clock_f clock, void *user);
  // Before start(); replaces the default refresh.
  void setTreeUpdater(qxfsapp__update_f update, void *user);
  int32_t nodeCacheSize() const { return cacheSize_; }
  uint32_t flruSize();
  uint32_t nodeCount();
  int32_t updatesRun();
  uint64_t generateFD() { return nextHandle_.fetch_add(1) + 1; }
  uint64_t nextNodeID() { return nextNodeID_.fetch_add(1) + 1; }

  // Registers a node built elsewhere (node table; a name entry when the
  // parent id is not 0). `time` 0 makes the name entry permanent.
  brerror_t addNodeCache(QXFSNode *node, uint64_t parentID, int64_t time);
  // Registers remote metadata: the known node for its GUID, else a new one.
  brerror_t addNodeCache(QXFSNode **out, IHBMetadataFile *metadata, uint64_t parentID, int64_t now,
                         QXFSNodeService *service);
  // Adds a service node under a static folder (node table, child list, name
  // cache with time 0); a new reference in *out when asked.
  brerror_t addServiceNode(IHBVFS *vfs, const char *displayName, uint64_t parentID,
                           QXFSNodeService **out);
  // Enters a node made elsewhere as a child of a static folder: node table,
  // the folder's child list and a permanent name entry.
  brerror_t attachStaticChild(QXFSNode *node, uint64_t parentID);
  // Takes a child out of a static folder: child list, its name entry, node
  // table (whose reference is released). Holders of the node keep it alive.
  brerror_t detachStaticChild(QXFSNode *node, uint64_t parentID);
  // Drops the name entries under `parentID` that lead to `childID`.
  void removeNameCache(uint64_t parentID, const char *name, uint64_t childID);
  brerror_t addNameCache(uint64_t parentID, const char *name, uint64_t childID, int64_t now);
  // 1 hit (node handed out), -1 known absent, 0 not cached.
  int checkNameCache(uint64_t parentID, const char *name, QXFSNode **out, int64_t now,
                     uint32_t flags);
  // The node's metadata (new reference), fetched again after an eviction.
  IHBMetadataFile *lookupFLRUByNode(QXFSNode *node);
  // Puts metadata into the FLRU for the node's GUID unless it is there.
  void putMetadata(QXFSNode *node, IHBMetadataFile *metadata);
  bool isNodeLocatedAtPlover(QXFSNode *node);
  QXFSNode *getNodeParent(QXFSNode *node);
  void dispatchQXFSAppEvent(int32_t kind, hbtype_t type, void *data);
  QXFSNode *nodeLocked(uint64_t id);
  QXFSNode *staticNode(uint64_t id);
  // Under the open-file mutex: every open file of the node, referenced.
  QXFSOpenFile **collectOpenFiles(QXFSNode *node, int32_t *count, QXFSOpenFile *except);
  void removeOpenFile(uint64_t handle);
  brmutex_t appMutex() const { return mutex_; }
  brmutex_t openFileMutex() const { return ofMutex_; }
  void setFigures(uint64_t totalBlocks, uint64_t freeBlocks, uint64_t totalFiles,
                  uint64_t freeFiles);
  QXFSNodeService *rootService();
  // The root (a new reference).
  QXFSNode *root();
  bool justShares() const { return justShares_; }
  const char *apiURL() const { return apiURL_; }
  const char *fileURL() const { return fileURL_; }
  IHBHTTPConnPool *pool() const { return pool_; }
  HBVFSRPCSvcInfoCache *svcInfo() const { return svcInfo_; }
  // The requested device in single-device mode, else null.
  const char *singleDeviceID() const { return singleDevice_; }
  // 0 the first time, then 1, 2, ...: "Unnamed", "Unnamed 1", ...
  int32_t nextUnnamed() { return unnamed_.fetch_add(1); }

  // --- the services and albums tree (qxfssvc.cc), on the work thread
  // "listServices": shown services updated, new ones added, gone ones
  // removed. A failed call leaves the tree as it was.
  brerror_t updateServices();
  // Direct mode: "getService" for the root service.
  brerror_t updateRootService();
  // "listAlbums" (shared) under a static folder; -15 without the folder.
  brerror_t updateAlbums(uint64_t parentID);
  brerror_t addServiceFromMap(IHBMap *service);
  brerror_t updateServiceFromMap(IHBMap *service, QXFSNodeService *node);
  brerror_t addAlbumFromMap(IHBMap *album, uint64_t parentID);
  // True for a service not to show: offline, skipped by device, or of
  // another device in single-device mode.
  bool shouldFilterService(IHBMap *service);
  // The volume's figures from the services shown (after each refresh).
  void updateStatFS();

 private:
  friend brerror_t QXFSApp__newInternal(QXFSApp **out, const QXFSAppConfig *config);
  QXFSApp() = default;
  ~QXFSApp();
  brerror_t init(const QXFSAppConfig *config);
  IQXFSNode *lookupChildCached(uint64_t parentID, QXFSNode *parent, const char *name);
  QXFSNode *findByListing(QXFSNode *parent, const char *name, int64_t now);
  int checkNameCacheLocked(const QXFSNameCacheEntry_t *key, const char *name, QXFSNode **out,
                           int64_t now, uint32_t flags);
  void removeNamesUnderLocked(uint64_t parentID);
  void removeNameLocked(uint64_t parentID, const char *name, uint64_t childID);
  void fetchDeviceName(const char *deviceID, char *out, int32_t size);
  void checkFLRULocked(QXFSNode *node, IHBMetadataFile *metadata, uint32_t flags);
  void evicted(brcache__node_s *entry);
  static void onEvict(brcache_t *cache, brcache__node_s *entry, void *user);
  bool currentNameLocked(QXFSNode *node, char *buffer, int32_t length);
  brerror_t moveRemote(QXFSNode *node, IHBMetadataFile *metadata, IHBMetadataFile *destination,
                       const char *name, IHBMetadataFile **out);
  brerror_t replaceSafely(QXFSNode *node, IHBMetadataFile *metadata, QXFSNode *destination,
                          IHBMetadataFile *destinationMeta, const char *name,
                          IHBMetadataFile **out);
  void refreshTreeIfDue();
  static void *workThread(void *self);
  static int onTimer(brevent_t *event, int32_t type, uint32_t conditions, void *reserved,
                     const int64_t *now);
  void runUpdate();

  brcond_t cond_ = nullptr;
  int64_t created_ = 0;
  brmutex_t mutex_ = nullptr;
  brht_t *identity_ = nullptr;
  char *token_ = nullptr;
  brmutex_t ofMutex_ = nullptr;
  // Serialises creates, moves and deletes: the remote file system updates
  // the cached parent folder's metadata without a lock of its own. Taken
  // with no other lock held; the app mutex may be taken inside.
  brmutex_t changeMutex_ = nullptr;
  std::atomic<uint64_t> nextNodeID_{QXFS_FIRST_ID};
  QXFSNode *root_ = nullptr;
  bool justShares_ = false;
  QXFSStatFS figures_{};
  brht_t *nodes_ = nullptr;
  brcache_t *flru_ = nullptr;
  brrbtree_t *names_ = nullptr;
  std::atomic<uint64_t> nextHandle_{QXFS_FIRST_ID};
  brht_t *openFiles_ = nullptr;
  brht_t *openDirs_ = nullptr;
  brthread_t thread_ = nullptr;
  brem_t *em_ = nullptr;  // app mutex; lives on the work thread
  int64_t lastUpdate_ = -1;
  brevent_t *timer_ = nullptr;
  int32_t updates_ = 0;
  bool started_ = false;
  HBVFSRPCSvcInfoCache *svcInfo_ = nullptr;
  IHBHTTPConnPool *pool_ = nullptr;
  IQXFSAppEventSink **sinks_ = nullptr;
  int32_t sinkCount_ = 0;
  int32_t sinkCapacity_ = 0;
  int32_t cacheSize_ = QXFS_DEFAULT_NODE_CACHE;
  char *apiURL_ = nullptr;
  char *fileURL_ = nullptr;
  char *singleDevice_ = nullptr;
  std::atomic<int32_t> unnamed_{0};
  std::atomic<uint64_t> aside_{0};
  qxfsapp__clock_f clock_ = nullptr;
  void *clockUser_ = nullptr;
  qxfsapp__update_f update_ = nullptr;
  void *updateUser_ = nullptr;
};

brerror_t QXFSApp__newInternal(QXFSApp **out, const QXFSAppConfig *config);
// "nodecachesize" parsed as an integer in any base; else 16384.
int32_t qxfsapp__parseNodeCacheSize(const char *text);
