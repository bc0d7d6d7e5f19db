/*
 * Drive core behind the FUSE operations. It keeps several structures under one app mutex: a table
 * of nodes by numeric ID, a table keyed by device, service and file identity so each remote file
 * maps to one node, a sorted name cache of parent and name entries (including entries recording
 * absence), and a bounded metadata cache (FLRU) whose evictions also drop the names pointing at
 * the evicted file. A lookup tries the name cache first, then a fresh complete listing of the
 * parent, then the service, and records what it finds in those structures. Creates, moves and
 * deletes run against the service under a change mutex and then fix up the tables and caches under
 * the app mutex. start() launches a work thread that runs the tree update and storage figures on a
 * timer; shutdownNow() stops that thread, closes files still open and releases what every table
 * holds.
 */
#include "hbfuse/qxfsapp.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "base/brlog.h"
#include "base/bropbound.h"
#include "base/brunicode.h"
#include "base/platform_notify.h"
#include "hbfuse/qxfssvc.h"
#include "rpc/hbrpcgeneric.h"

namespace {

constexpr const char *kTag = "QXFSAPP";
// Bucket count for the open-file and open-directory tables, which stay small unlike the node-sized
// ones.
constexpr int32_t kOpenBuckets = 32;
// Event record capacity of the work thread's event manager.
constexpr int32_t kEventRecords = 4096;
// Room for a composed name: a Linux name has at most 255 bytes, and the
// service's longer names are never shown.
constexpr size_t kComposedNameMax = 1024;

// Holds the given mutex from construction until the end of the enclosing scope.
struct AppLock {
  explicit AppLock(brmutex_t m) : m_(m) { brmutex__lock(m_); }
  ~AppLock() { brmutex__unlock(m_); }
  brmutex_t m_;
};

// Copies with new[] so the destructor's delete[] matches. A null input gives an empty string, and
// the result is null only when allocation fails.
char *copyText(const char *text) {
  size_t n = text ? strlen(text) : 0;
  char *out = new (std::nothrow) char[n + 1];
  if (out) {
    if (n) memcpy(out, text, n);
    out[n] = 0;
  }
  return out;
}

// Orders name entries by parent, then case-insensitively over the first QXFS_NAME_KEY bytes. Names
// that differ only in case or beyond the key share one position, so callers must compare full
// names themselves.
int compareNames(const void *a, const void *b) {
  auto *x = static_cast<const QXFSNameCacheEntry_t *>(a);
  auto *y = static_cast<const QXFSNameCacheEntry_t *>(b);
  if (x->parentID != y->parentID) return x->parentID < y->parentID ? -1 : 1;
  return strncasecmp(x->name, y->name, QXFS_NAME_KEY);
}

// The name's first 32 characters, zero padded and not terminated when longer.
void copyNameKey(char *slot, const char *name) {
  // Zero fill keeps the bytes after a short name fixed, so two keys made from the same prefix
  // compare equal.
  memset(slot, 0, QXFS_NAME_KEY);
  if (name) memcpy(slot, name, strnlen(name, QXFS_NAME_KEY));
}

// Zeroing the whole entry also leaves fullName null and the IDs and times zero until the caller
// sets them.
void makeKey(QXFSNameCacheEntry_t *key, uint64_t parentID, const char *name) {
  memset(key, 0, sizeof *key);
  key->parentID = parentID;
  copyNameKey(key->name, name);
}

// A byte with the high bit set marks UTF-8 beyond ASCII; pure ASCII names have nothing to compose.
bool isASCII(const char *text) {
  for (; *text; text++)
    if (static_cast<unsigned char>(*text) & 0x80) return false;
  return true;
}

// Lookups arrive composed (the FUSE layer composes every name it is given),
// so a name the service stores decomposed is known by its composed form.
// Answers `name` itself when it is composed already or cannot be composed.
const char *composedName(const char *name, char *buffer, size_t size) {
  if (isASCII(name)) return name;
  // Passing size - 1 leaves room for the terminator: with a 1024-byte buffer at most 1023 bytes
  // are written.
  int n = brunicode_normalizec_utf8(name, static_cast<int>(strlen(name)), buffer, size - 1);
  // A composing error or a result that fills the buffer falls back to the name as given.
  if (n < 0 || static_cast<size_t>(n) >= size) return name;
  buffer[n] = 0;
  return buffer;
}

// Whether a name the service gave answers a lookup of `wanted` (composed):
// byte for byte, after composing.
bool answersLookup(const char *stored, const char *wanted) {
  // An ASCII stored name that failed the byte compare cannot compose into anything else, so it is
  // rejected without the buffer work.
  if (strcmp(stored, wanted) == 0) return true;
  if (isASCII(stored)) return false;
  char composed[kComposedNameMax];
  return strcmp(composedName(stored, composed, sizeof composed), wanted) == 0;
}

// The full name came from strdup and is freed with free(); the entry itself came from new.
void freeNameEntry(QXFSNameCacheEntry_t *entry) {
  if (!entry) return;
  free(entry->fullName);
  delete entry;
}

// Clock used when no test clock was set through setClock.
int64_t realTicks(void *) { return brthread__getticks(); }

}  // namespace

// strtoll with base 0 takes decimal, 0x hex and leading-0 octal: "0x1000" gives 4096 and "12abc"
// gives 12. Null, empty, non-numeric, zero, negative or above 2^26 values give
// QXFS_DEFAULT_NODE_CACHE.
int32_t qxfsapp__parseNodeCacheSize(const char *text) {
  if (!text || !*text) return QXFS_DEFAULT_NODE_CACHE;
  char *end = nullptr;
  long long value = strtoll(text, &end, 0);
  if (end == text || value <= 0 || value > (1LL << 26)) return QXFS_DEFAULT_NODE_CACHE;
  return static_cast<int32_t>(value);
}

// On an init failure the partly built app is shut down and released, and *out stays null.
brerror_t QXFSApp__newInternal(QXFSApp **out, const QXFSAppConfig *config) {
  if (!out || !config) return BRERROR_INVALID_ARGUMENT;
  *out = nullptr;
  auto *app = new (std::nothrow) QXFSApp();
  if (!app) return BRERROR_NO_MEMORY;
  brerror_t rc = app->init(config);
  if (rc < 0) {
    app->shutdownNow();
    app->dnref();
    return rc;
  }
  *out = app;
  return BRERROR_NONE;
}

// Returns at the first failure without undoing anything; QXFSApp__newInternal cleans up through
// shutdownNow and the destructor.
brerror_t QXFSApp::init(const QXFSAppConfig *config) {
  created_ = brthread__getnowtime();
  cacheSize_ = qxfsapp__parseNodeCacheSize(config->nodeCacheSize);
  __brlog(kTag, 8, "Node Cache Size: %d\n", cacheSize_);
  __brlog(kTag, 8, "File LRU Cache Size: %d\n", cacheSize_);
  justShares_ = config->justShares;
  token_ = copyText(config->token);
  if (!token_) return BRERROR_NO_MEMORY;
  if (brmutex__new_named(&mutex_, "qxfsapp.cc:app") < 0 ||
      brmutex__new_named(&ofMutex_, "qxfsapp.cc:openfiles") < 0 ||
      brmutex__new_named(&changeMutex_, "qxfsapp.cc:changes") < 0 || brcond__new(&cond_) < 0)
    return BRERROR_NO_MEMORY;
  // The parsed cache size sizes the identity table, the node table and the FLRU; the FLRU is given
  // onEvict with this app as its user.
  if (brht__new(&identity_, qxfsguid__hash, qxfsguid__compare, cacheSize_) < 0 ||
      brht__new(&nodes_, brht__pi64hash, brht__pi64cmp, cacheSize_) < 0 ||
      brht__new(&openFiles_, brht__pi64hash, brht__pi64cmp, kOpenBuckets) < 0 ||
      brht__new(&openDirs_, brht__pi64hash, brht__pi64cmp, kOpenBuckets) < 0 ||
      brcache__new(&flru_, qxfsguid__compare, cacheSize_, onEvict, this) < 0 ||
      brrbtree__new(&names_, compareNames) < 0)
    return BRERROR_NO_MEMORY;
  // Placeholder figures reported by statFS until the first update replaces them.
  figures_.blockSize = 4096;
  figures_.maxNameLength = 256;
  figures_.totalBlocks = 0x40000000;
  figures_.freeBlocks = 0x20000000;
  figures_.totalFiles = 1024000;
  figures_.freeFiles = 512000;
  if (config->pool) {
    pool_ = config->pool;
    pool_->upref();
  }
  apiURL_ = copyText(config->apiURL);
  fileURL_ = copyText(config->fileURL);
  if (!apiURL_ || !fileURL_) return BRERROR_NO_MEMORY;
  // The service-info cache is made only when both an API URL and a pool were given; otherwise
  // svcInfo_ stays null.
  if (config->apiURL && pool_) {
    brerror_t rc = HBVFSRPCSvcInfoCache__new(&svcInfo_, pool_, config->apiURL, token_);
    if (rc < 0) return rc;
  }
  // Default tree updater, replaceable through setTreeUpdater.
  update_ = qxfssvc__update;

  // Direct mode needs both a non-empty device ID and a non-empty service ID.
  bool direct = config->deviceID && *config->deviceID && config->serviceID && *config->serviceID;
  if (direct) {
    __brlog(kTag, 8, "Running in 'direct-to-service' mode\n");
    HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, token_, nullptr};
    HBVFSRPC *vfs = nullptr;
    brerror_t rc =
        HBVFSRPC__new(&vfs, &credentials, svcInfo_, nullptr, config->deviceID, config->serviceID,
                      nullptr, config->apiURL, config->fileURL, pool_, HBVFSRPC_CLIENT_TYPE_DAEMON);
    // If the connection cannot be made, init still succeeds with root_ null, and lookups of the
    // root then find nothing.
    if (rc >= 0) {
      auto *root = new (std::nothrow) QXFSNodeService(this, QXFS_NODE_ROOT, 0, vfs, "");
      vfs->dnref();
      if (!root) return BRERROR_NO_MEMORY;
      root_ = root;
    }
  } else {
    const char *name = "";
    char deviceName[QXFS_DISPLAY_NAME_MAX + 1] = "";
    // justShares takes precedence over a device ID; with neither set the app runs as a virtual
    // disk.
    if (config->justShares) {
      __brlog(kTag, 8, "Running in 'justshares' mode\n");
      name = "Kexaro Team Folders";
    } else if (config->deviceID && *config->deviceID) {
      __brlog(kTag, 8, "Running in 'single-device' mode\n");
      singleDevice_ = copyText(config->deviceID);
      if (!singleDevice_) return BRERROR_NO_MEMORY;
      name = deviceName;
      // Must run before the root is constructed, because the root is built with this buffer as its
      // name.
      fetchDeviceName(config->deviceID, deviceName, sizeof deviceName);
    } else {
      __brlog(kTag, 8, "Running in 'virtual disk' mode\n");
    }
    auto *root =
        new (std::nothrow) QXFSNodeStatic(this, QXFS_NODE_ROOT, 0, HBVFS_FILETYPE_FOLDER, name);
    if (!root) return BRERROR_NO_MEMORY;
    root_ = root;
    // The Team Folders entry exists only in virtual disk mode.
    if (!config->justShares && !(config->deviceID && *config->deviceID)) {
      auto *team = new (std::nothrow) QXFSNodeStatic(this, QXFS_NODE_TEAM_FOLDERS, QXFS_NODE_ROOT,
                                                     HBVFS_FILETYPE_FOLDER, "Team Folders");
      if (!team) return BRERROR_NO_MEMORY;
      // The node table now holds the team node; addChildNodeLocked requires the app mutex, taken
      // just for that call.
      addNodeCache(team, QXFS_NODE_ROOT, 0);
      {
        AppLock lock(mutex_);
        root->addChildNodeLocked(QXFS_NODE_TEAM_FOLDERS);
      }
      // Drops the creation reference; the node table's reference keeps the node alive.
      team->dnref();
    }
  }
  // Parent 0 keeps the root out of the name cache.
  if (root_) addNodeCache(root_, 0, 0);
  auto *info = new (std::nothrow) QXFSNodeStatic(this, QXFS_NODE_DRIVE_INFO, QXFS_NODE_ROOT,
                                                 HBVFS_FILETYPE_FILE, QXFS_DRIVEINFO_NAME);
  if (!info) return BRERROR_NO_MEMORY;
  // In the table and the name cache, but not a child of the root: never listed.
  addNodeCache(info, QXFS_NODE_ROOT, 0);
  info->dnref();
  return BRERROR_NONE;
}

// The root's name in single-device mode; empty when the service cannot say.
void QXFSApp::fetchDeviceName(const char *deviceID, char *out, int32_t size) {
  out[0] = 0;
  HBRef<HBRPCGeneric> rpc(new (std::nothrow) HBRPCGeneric(apiURL_, pool_));
  HBRef<IHBMap> device;
  if (rpc && rpc->syncOp("getDevice", "valtoken", token_, "deviceid", deviceID, nullptr) == 0)
    device.reset(rpc->getArgumentMap("device"));
  const char *name = device ? IHBMap__getStringAtKey(device.get(), "name") : nullptr;
  if (!name) {
    __brlog(kTag, 2, "getService RPC failed!  Make sure version up-to-date!\n");
    return;
  }
  snprintf(out, size, "%s", name);
}

// Caches and tables go first, then the condition variable and mutexes last.
QXFSApp::~QXFSApp() {
  if (root_) root_->dnref();
  if (flru_) brcache__destroy(flru_);
  if (names_) brrbtree__destroy(names_);
  if (identity_) brht__destroy(identity_);
  if (nodes_) brht__destroy(nodes_);
  if (openFiles_) brht__destroy(openFiles_);
  if (openDirs_) brht__destroy(openDirs_);
  if (svcInfo_) {
    svcInfo_->shutdown();
    svcInfo_->dnref();
  }
  if (pool_) pool_->dnref();
  for (int32_t i = 0; i < sinkCount_; i++) sinks_[i]->dnref();
  delete[] sinks_;
  delete[] token_;
  delete[] apiURL_;
  delete[] fileURL_;
  delete[] singleDevice_;
  if (cond_) brcond__destroy(cond_);
  if (mutex_) brmutex__destroy(mutex_);
  if (ofMutex_) brmutex__destroy(ofMutex_);
  if (changeMutex_) brmutex__destroy(changeMutex_);
}

// The test clock when one is set, otherwise the thread ticks.
int64_t QXFSApp::ticks() { return clock_ ? clock_(clockUser_) : realTicks(nullptr); }

void QXFSApp::setClock(qxfsapp__clock_f clock, void *user) {
  clock_ = clock;
  clockUser_ = user;
}

// The function runUpdate calls on the work thread, with its user pointer.
void QXFSApp::setTreeUpdater(qxfsapp__update_f update, void *user) {
  update_ = update;
  updateUser_ = user;
}

uint32_t QXFSApp::flruSize() {
  AppLock lock(mutex_);
  return brcache__size(flru_);
}

uint32_t QXFSApp::nodeCount() {
  AppLock lock(mutex_);
  return brht__size(nodes_);
}

int32_t QXFSApp::updatesRun() {
  AppLock lock(mutex_);
  return updates_;
}

// --- tables

QXFSNode *QXFSApp::nodeLocked(uint64_t id) {
  return static_cast<QXFSNode *>(brht__lookup(nodes_, &id));
}

// Returns the node with a reference the caller must drop.
IQXFSNode *QXFSApp::getNodeByID(uint64_t id) {
  AppLock lock(mutex_);
  QXFSNode *node = nodeLocked(id);
  if (node) node->upref();
  return node;
}

// Returns a referenced node only when the ID names a static node.
QXFSNode *QXFSApp::staticNode(uint64_t id) {
  AppLock lock(mutex_);
  QXFSNode *node = nodeLocked(id);
  if (!node || !node->isStatic()) return nullptr;
  node->upref();
  return node;
}

QXFSNode *QXFSApp::root() {
  if (root_) root_->upref();
  return root_;
}

// Non-null only when the root itself is a service, which happens only in direct mode.
QXFSNodeService *QXFSApp::rootService() {
  return root_ && root_->isService() ? static_cast<QXFSNodeService *>(root_) : nullptr;
}

// Fails with BRERROR_EXISTS if the ID is already in the table. The table takes its own reference.
// A name entry is made only for a nonzero parent and a non-empty name, and a time of 0 gives an
// entry that never expires, since the TTL check skips entries refreshed at 0.
brerror_t QXFSApp::addNodeCache(QXFSNode *node, uint64_t parentID, int64_t time) {
  if (!node) return BRERROR_INVALID_ARGUMENT;
  uint64_t id = node->getNodeID();
  {
    AppLock lock(mutex_);
    if (nodeLocked(id)) return BRERROR_EXISTS;
    // The table's key lives in the node itself.
    brerror_t rc = brht__set(nodes_, const_cast<uint64_t *>(&node->idRef()), node);
    if (rc < 0) return BRERROR_NO_MEMORY;
    node->upref();
  }
  if (parentID != 0) {
    char name[512];
    node->getName(name, sizeof name);
    if (name[0]) addNameCache(parentID, name, id, time);
  }
  return BRERROR_NONE;
}

// The new service node gets a fresh ID. On success *out receives the creation reference; otherwise
// that reference is dropped, and the node survives only if the table already took one.
brerror_t QXFSApp::addServiceNode(IHBVFS *vfs, const char *displayName, uint64_t parentID,
                                  QXFSNodeService **out) {
  if (out) *out = nullptr;
  auto *node = new (std::nothrow) QXFSNodeService(this, nextNodeID(), parentID, vfs, displayName);
  if (!node) return BRERROR_NO_MEMORY;
  brerror_t rc = attachStaticChild(node, parentID);
  if (rc >= 0 && out) {
    *out = node;
  } else {
    node->dnref();
  }
  return rc;
}

// The parent must be a static folder. The node enters the table and name cache before it is linked
// as a child.
brerror_t QXFSApp::attachStaticChild(QXFSNode *node, uint64_t parentID) {
  if (!node) return BRERROR_INVALID_ARGUMENT;
  HBRef<QXFSNode> parent(staticNode(parentID));
  if (!parent || parent->getNodeType() != HBVFS_FILETYPE_FOLDER) return BRERROR_INVALID_ARGUMENT;
  brerror_t rc = addNodeCache(node, parentID, 0);
  if (rc < 0) return rc;
  AppLock lock(mutex_);
  return static_cast<QXFSNodeStatic *>(parent.get())->addChildNodeLocked(node->getNodeID());
}

// Unlinks the child, removes its name entry, and drops the table entry only when the table still
// maps the ID to this same node.
brerror_t QXFSApp::detachStaticChild(QXFSNode *node, uint64_t parentID) {
  if (!node) return BRERROR_INVALID_ARGUMENT;
  char name[512];
  node->getName(name, sizeof name);
  uint64_t id = node->getNodeID();
  QXFSNode *stored = nullptr;
  brerror_t rc;
  {
    AppLock lock(mutex_);
    QXFSNode *parent = nodeLocked(parentID);
    rc = parent && parent->isStatic()
             ? static_cast<QXFSNodeStatic *>(parent)->removeChildNodeLocked(id)
             : BRERROR_NO_ENTRY;
    removeNameLocked(parentID, name, id);
    if (nodeLocked(id) == node)
      brht__remove(nodes_, &id, nullptr, reinterpret_cast<void **>(&stored));
  }
  // The last reference may go here: its destructor takes the names mutex.
  if (stored) stored->dnref();
  return rc;
}

// Finds or makes the node for one remote file. The identity comes from the metadata's own device
// and service when it has them, otherwise from the service node. An empty file ID is rejected.
brerror_t QXFSApp::addNodeCache(QXFSNode **out, IHBMetadataFile *metadata, uint64_t parentID,
                                int64_t now, QXFSNodeService *service) {
  if (!out || !metadata) return BRERROR_INVALID_ARGUMENT;
  *out = nullptr;
  QXFSGUID guid;
  const char *dev = nullptr, *svc = nullptr;
  HBRef<IHBVFSRPCMetadata> rpc;
  if (metadata->getifc(HBTYPE_IID_IHBVFSRPCMETADATA, reinterpret_cast<void **>(rpc.out())) >= 0 &&
      rpc) {
    dev = rpc->getDeviceID();
    svc = rpc->getServiceID();
  }
  if ((!dev || !*dev) && service) dev = service->getDeviceID();
  if ((!svc || !*svc) && service) svc = service->getServiceID();
  qxfsguid__set(&guid, dev, svc, metadata->getID());
  if (!guid.fileID[0]) return BRERROR_INVALID_ARGUMENT;
  guid.view = qxfsguid__viewOf(service);

  QXFSNode *node = nullptr;
  {
    AppLock lock(mutex_);
    node = static_cast<QXFSNode *>(brht__lookup(identity_, &guid));
    if (node) {
      // writers_ is read under the open-files mutex nested inside the app mutex, the same order
      // collectOpenFiles takes them.
      int32_t writers;
      {
        AppLock ofLock(ofMutex_);
        writers = node->writers_;
      }
      if (writers == 0) {
        // With no writer, newer metadata replaces the cached one; with writers (below) it is only
        // inserted if none is cached.
        checkFLRULocked(node, metadata, QXFS_FLRU_UPDATE);
        brlog(kTag, 17, "NODE UPDATE   %llu -- [%s] %llu\n", (unsigned long long)node->getNodeID(),
              metadata->getFileName(), (unsigned long long)parentID);
        if (parentID != node->getParentNodeID())
          __brlog(kTag, 2, "ACK! DIFFERENT PNODEID! %llu != %llu\n", (unsigned long long)parentID,
                  (unsigned long long)node->getParentNodeID());
      } else {
        // An upload in flight knows better than the listing.
        checkFLRULocked(node, metadata, 0);
        brlog(kTag, 17, "NODE UPD SKIP %llu -- [%s] %llu (%d WFDS)\n",
              (unsigned long long)node->getNodeID(), metadata->getFileName(),
              (unsigned long long)parentID, writers);
      }
      node->upref();
    }
  }
  // The new node is built outside the lock, so its construction does not block other callers, and
  // the identity table is checked again once the lock is retaken.
  if (!node) {
    QXFSNode *made = new (std::nothrow) QXFSNode(this, nextNodeID(), parentID, metadata, service);
    if (!made) return BRERROR_NO_MEMORY;
    AppLock lock(mutex_);
    // Another thread may have registered the same file meanwhile.
    node = static_cast<QXFSNode *>(brht__lookup(identity_, &made->guid_));
    if (node) {
      node->upref();
      made->dnref();
    } else if (brht__set(identity_, &made->guid_, made) < 0 ||
               brht__set(nodes_, const_cast<uint64_t *>(&made->idRef()), made) < 0) {
      // Undoes the identity insert when the node table refuses the node, so neither table holds a
      // half-registered node.
      brht__remove(identity_, &made->guid_, nullptr, nullptr);
      made->dnref();
      return BRERROR_NO_MEMORY;
    } else {
      // The table keeps the creation reference; the caller gets one more.
      node = made;
      node->upref();
    }
  }
  const char *name = metadata->getFileName();
  // Each find or make also records the node under its name in the parent.
  if (parentID != 0 && name && *name) addNameCache(parentID, name, node->getNodeID(), now);
  *out = node;
  return BRERROR_NONE;
}

// --- name cache

bool QXFSApp::currentNameLocked(QXFSNode *node, char *buffer, int32_t length) {
  buffer[0] = 0;
  // Service and album nodes are known by their display names.
  if (node->isDynamic() && !node->isService()) {
    brcache__node_s *entry = brcache__findexact(flru_, &node->guid_);
    if (!entry) return false;
    const char *name = static_cast<IHBMetadataFile *>(entry->value)->getFileName();
    snprintf(buffer, length, "%s", name ? name : "");
    return true;
  }
  node->getName(buffer, length);
  return true;
}

// Walks every entry sharing the key and returns 1 for a hit (with a reference in *out when given),
// -1 for a recorded absence of this exact name, and 0 otherwise. Expired and stale entries are
// removed as they are met.
int QXFSApp::checkNameCacheLocked(const QXFSNameCacheEntry_t *key, const char *name, QXFSNode **out,
                                  int64_t now, uint32_t flags) {
  if (out) *out = nullptr;
// After any removal the walk restarts from the tree, because `at` and the entry it held are gone.
again:
  brrbtree__node_s *at = brrbtree__findexact(names_, key);
  while (at) {
    auto *entry = static_cast<QXFSNameCacheEntry_t *>(at->data);
    brrbtree__node_s *next = brrbtree__next(names_, at);
    // `next` is taken before any removal and kept only while it still has the same key.
    if (next && compareNames(next->key, key) != 0) next = nullptr;
    // An entry refreshed at 0 never expires, and a REFRESH caller skips expiry altogether. With
    // refreshed at 1000000, the entry is dropped once `now` passes 1000000 plus QXFS_NAME_TTL_MS.
    if (!(flags & QXFS_NCACHE_REFRESH) && entry->refreshed != 0 &&
        now - entry->refreshed > QXFS_NAME_TTL_MS) {
      brlog(kTag, 16, "NCACHE EXPIRE %llu [%-.*s] -- [%lld]\n", (unsigned long long)entry->parentID,
            QXFS_NAME_KEY, entry->name, (long long)(now - entry->refreshed));
      brrbtree__remove(names_, at);
      freeNameEntry(entry);
      goto again;
    }
    if (entry->childID == 0) {
      // Absent names answer only for themselves.
      if (!entry->fullName || strcmp(entry->fullName, name) != 0) {
        at = next;
        continue;
      }
      // With REPLACE_NEGATIVE the absence entry is removed instead of answered, and the walk
      // starts over.
      if (!(flags & QXFS_NCACHE_REPLACE_NEGATIVE)) {
        brlog(kTag, 16, "NCACHE NEGHIT %llu [%-.*s] -- [%s]\n", (unsigned long long)entry->parentID,
              QXFS_NAME_KEY, entry->name, name);
        return -1;
      }
      brlog(kTag, 16, "NCACHE REPLAC %llu [%-.*s] %llu\n", (unsigned long long)entry->parentID,
            QXFS_NAME_KEY, entry->name, (unsigned long long)entry->childID);
      brrbtree__remove(names_, at);
      freeNameEntry(entry);
      goto again;
    }
    // An entry whose child has left the node table answers nothing and is dropped.
    QXFSNode *node = nodeLocked(entry->childID);
    if (!node) {
      brlog(kTag, 16, "NCACHE STALE  %llu [%-.*s]\n", (unsigned long long)entry->parentID,
            QXFS_NAME_KEY, entry->name);
      brrbtree__remove(names_, at);
      freeNameEntry(entry);
      goto again;
    }
    // The node's name now (a rename at the service changes it), else the
    // name it was entered under.
    char current[512];
    bool known = currentNameLocked(node, current, sizeof current);
    const char *shown = known ? current : entry->fullName ? entry->fullName : "";
    // Same key but a different full name (case or past the first QXFS_NAME_KEY bytes): the walk
    // moves on to the next entry.
    if (!answersLookup(shown, name)) {
      brlog(kTag, 19, "NCACHE HITPFX %llu [%-.*s] -- [%3lld] [%s] [%s]\n",
            (unsigned long long)entry->parentID, QXFS_NAME_KEY, entry->name,
            (long long)(entry->refreshed ? now - entry->refreshed : 0), shown, name);
      at = next;
      continue;
    }
    if (!(flags & QXFS_NCACHE_REMOVE)) {
      if (flags & QXFS_NCACHE_REFRESH) {
        // Refreshing leaves never-expiring entries at 0.
        if (entry->refreshed != 0) entry->refreshed = now;
        brlog(kTag, 16, "NCACHE HIT TU %llu [%-.*s] -- [  0] [%s]\n",
              (unsigned long long)entry->parentID, QXFS_NAME_KEY, entry->name, name);
      } else {
        brlog(kTag, 16, "NCACHE HIT    %llu [%-.*s] -- [%3lld] [%s]\n",
              (unsigned long long)entry->parentID, QXFS_NAME_KEY, entry->name,
              (long long)(entry->refreshed ? now - entry->refreshed : 0), name);
      }
      if (out) {
        node->upref();
        *out = node;
      }
      return 1;
    }
    brlog(kTag, 16, "NCACHE REMOVE %llu [%-.*s] -- [%s]\n", (unsigned long long)entry->parentID,
          QXFS_NAME_KEY, entry->name, name);
    brrbtree__remove(names_, at);
    freeNameEntry(entry);
    if (out) {
      node->upref();
      *out = node;
    }
    return 1;
  }
  return 0;
}

// The name is composed before the key is made, so decomposed and composed spellings find the same
// entries.
int QXFSApp::checkNameCache(uint64_t parentID, const char *name, QXFSNode **out, int64_t now,
                            uint32_t flags) {
  if (out) *out = nullptr;
  if (!name) return 0;
  char composed[kComposedNameMax];
  name = composedName(name, composed, sizeof composed);
  QXFSNameCacheEntry_t key;
  makeKey(&key, parentID, name);
  AppLock lock(mutex_);
  return checkNameCacheLocked(&key, name, out, now, flags);
}

// Removes every entry under the key whose child matches, not just the first one.
void QXFSApp::removeNameLocked(uint64_t parentID, const char *given, uint64_t childID) {
  char composed[kComposedNameMax];
  const char *name = composedName(given, composed, sizeof composed);
  QXFSNameCacheEntry_t key;
  makeKey(&key, parentID, name);
  brrbtree__node_s *at = brrbtree__findexact(names_, &key);
  while (at) {
    brrbtree__node_s *next = brrbtree__next(names_, at);
    if (next && compareNames(next->key, &key) != 0) next = nullptr;
    auto *entry = static_cast<QXFSNameCacheEntry_t *>(at->data);
    if (entry->childID == childID) {
      brlog(kTag, 16, "NCACHE REMOVE %llu [%-.*s] -- [%s]\n", (unsigned long long)parentID,
            QXFS_NAME_KEY, entry->name, name);
      brrbtree__remove(names_, at);
      freeNameEntry(entry);
    }
    at = next;
  }
}

void QXFSApp::removeNameCache(uint64_t parentID, const char *name, uint64_t childID) {
  if (!name) return;
  AppLock lock(mutex_);
  removeNameLocked(parentID, name, childID);
}

// Drops all entries of one folder, present and absent alike, stopping at the first entry of
// another parent.
void QXFSApp::removeNamesUnderLocked(uint64_t parentID) {
  QXFSNameCacheEntry_t key;
  makeKey(&key, parentID, "");
  brrbtree__node_s *at = brrbtree__find(names_, &key);
  while (at) {
    auto *entry = static_cast<QXFSNameCacheEntry_t *>(at->data);
    if (entry->parentID != parentID) break;
    brrbtree__node_s *next = brrbtree__next(names_, at);
    brlog(kTag, 16,
          entry->childID ? "NCACHE REMOVE %llu -- [%-.*s] %llu\n"
                         : "NCACHE NEGREM %llu -- [%-.*s] %llu\n",
          (unsigned long long)parentID, QXFS_NAME_KEY, entry->name,
          (unsigned long long)entry->childID);
    brrbtree__remove(names_, at);
    freeNameEntry(entry);
    at = next;
  }
}

// Everything is allocated before the lock is taken. An existing entry for the same child only
// refreshes the old one and returns BRERROR_BUSY; recording absence over a present name also
// returns BUSY. For example, a miss leaves (7, "a.txt", 0), and a later listing adding child 42
// removes that entry in the first check, finds nothing and inserts.
brerror_t QXFSApp::addNameCache(uint64_t parentID, const char *given, uint64_t childID,
                                int64_t now) {
  if (!given || !*given) return BRERROR_INVALID_ARGUMENT;
  char composed[kComposedNameMax];
  const char *name = composedName(given, composed, sizeof composed);
  auto *entry = new (std::nothrow) QXFSNameCacheEntry_t;
  if (!entry) return BRERROR_NO_MEMORY;
  makeKey(entry, parentID, name);
  entry->fullName = strdup(name);
  if (!entry->fullName) {
    delete entry;
    return BRERROR_NO_MEMORY;
  }
  entry->childID = childID;
  entry->created = now;
  entry->refreshed = now;
  AppLock lock(mutex_);
  QXFSNode *hit = nullptr;
  int found = checkNameCacheLocked(entry, name, &hit, now,
                                   QXFS_NCACHE_REPLACE_NEGATIVE | QXFS_NCACHE_REFRESH);
  if (found == 1) {
    bool same = hit && hit->getNodeID() == childID;
    if (hit) hit->dnref();
    if (same || childID == 0) {
      brlog(kTag, 20, "NCACHE BUSY   %llu [%-.*s] -- [%s] %llu\n", (unsigned long long)parentID,
            QXFS_NAME_KEY, entry->name, name, (unsigned long long)childID);
      freeNameEntry(entry);
      return BRERROR_BUSY;
    }
    // The name now belongs to another node (replaced remotely): the old
    // entry must go, or lookups would keep answering the old file.
    QXFSNode *drop = nullptr;
    // Second pass with REMOVE takes out the entry for the other node before the new one goes in.
    checkNameCacheLocked(entry, name, &drop, now, QXFS_NCACHE_REMOVE | QXFS_NCACHE_REFRESH);
    if (drop) drop->dnref();
  }
  // On insert failure the entry is freed here, since the tree never took it.
  if (!brrbtree__insert(names_, entry, entry)) {
    freeNameEntry(entry);
    return BRERROR_NO_MEMORY;
  }
  brlog(kTag, 16, "NCACHE ADD    %llu [%-.*s] -- [%s] %llu\n", (unsigned long long)parentID,
        QXFS_NAME_KEY, entry->name, name, (unsigned long long)childID);
  return BRERROR_NONE;
}

// --- FLRU

void QXFSApp::checkFLRULocked(QXFSNode *node, IHBMetadataFile *metadata, uint32_t flags) {
  const QXFSGUID &g = node->guid_;
  unsigned long long pid = node->getParentNodeID(), nid = node->getNodeID();
  brcache__node_s *entry = brcache__findexact(flru_, &g);
  if (entry) {
    if (flags & QXFS_FLRU_REMOVE) {
      if (brcache__removenode(flru_, entry) >= 0)
        brlog(kTag, 17, "FLRU REM       %s:%s:%s [%llu] %llu\n", g.deviceID, g.serviceID, g.fileID,
              pid, nid);
      else
        __brlog(kTag, 2, "FLRU REM FAIL  %s:%s:%s [%llu] %llu\n", g.deviceID, g.serviceID, g.fileID,
                pid, nid);
    } else if ((flags & QXFS_FLRU_UPDATE) && metadata && entry->value != metadata) {
      // The newer object takes the cached one's place rather than being
      // copied into it: getters read metadata outside the app mutex, so a
      // cached object is never written once handed out. Only done with no
      // writer open, when the cached object holds nothing pending.
      metadata->upref();
      static_cast<IHBMetadataFile *>(entry->value)->dnref();
      entry->value = metadata;
      brlog(kTag, 17, "FLRU UPD       %s:%s:%s [%llu] %llu\n", g.deviceID, g.serviceID, g.fileID,
            pid, nid);
    }
    return;
  }
  if (flags & QXFS_FLRU_REMOVE) {
    brlog(kTag, 17, "FLRU REM MISS  %s:%s:%s [%llu] %llu\n", g.deviceID, g.serviceID, g.fileID, pid,
          nid);
    return;
  }
  if (!metadata) return;
  // The cache gets its own copy of the identity as key, since the node's guid_ can be rewritten by
  // moveNode.
  auto *key = new (std::nothrow) QXFSGUID(g);
  if (!key || !brcache__insert(flru_, key, metadata)) {
    delete key;
    __brlog(kTag, 2, "FLRU PUT FAIL  %s:%s:%s [%llu] %llu\n", g.deviceID, g.serviceID, g.fileID,
            pid, nid);
    return;
  }
  // The cache's reference is taken only after the insert succeeded.
  metadata->upref();
  brlog(kTag, 17, "FLRU PUT       %s:%s:%s [%llu] %llu\n", g.deviceID, g.serviceID, g.fileID, pid,
        nid);
  brlog(kTag, 17, "FLRU SIZE      [%d]\n", (int)brcache__size(flru_));
}

// Cache callback that forwards to evicted() on the app passed at creation.
void QXFSApp::onEvict(brcache_t *, brcache__node_s *entry, void *user) {
  static_cast<QXFSApp *>(user)->evicted(entry);
}

// Under the app mutex. The node stays; only what points at its metadata goes.
void QXFSApp::evicted(brcache__node_s *entry) {
  auto *guid = static_cast<QXFSGUID *>(entry->key);
  auto *metadata = static_cast<IHBMetadataFile *>(entry->value);
  // Name entries for the file are removed from two places: under the parent the node records, and
  // under the node whose identity matches the metadata's parent ID.
  const char *stored = metadata->getFileName();
  char composed[kComposedNameMax];
  const char *name = stored ? composedName(stored, composed, sizeof composed) : nullptr;
  if (name && *name) {
    auto *node = static_cast<QXFSNode *>(brht__lookup(identity_, guid));
    QXFSNameCacheEntry_t key;
    if (node) {
      // The parent's complete listing no longer is complete in the cache:
      // without this, the evicted child would be answered as absent.
      QXFSNode *parentNode = nodeLocked(node->getParentNodeID());
      if (parentNode) parentNode->childEvicted();
      makeKey(&key, node->getParentNodeID(), name);
      QXFSNode *hit = nullptr;
      checkNameCacheLocked(&key, name, &hit, ticks(),
                           QXFS_NCACHE_REPLACE_NEGATIVE | QXFS_NCACHE_REMOVE);
      if (hit) hit->dnref();
    }
    // Same device, service and view as the file, with the metadata's parent ID as the file part.
    QXFSGUID parent = *guid;
    const char *parentFile = metadata->getParentID();
    snprintf(parent.fileID, sizeof parent.fileID, "%s", parentFile ? parentFile : "");
    auto *parentNode = static_cast<QXFSNode *>(brht__lookup(identity_, &parent));
    if (parentNode) {
      makeKey(&key, parentNode->getNodeID(), name);
      QXFSNode *hit = nullptr;
      checkNameCacheLocked(&key, name, &hit, ticks(),
                           QXFS_NCACHE_REPLACE_NEGATIVE | QXFS_NCACHE_REMOVE);
      if (hit) hit->dnref();
    }
  }
  metadata->dnref();
  delete guid;
}

// Returns referenced metadata, or null. On a miss it fetches from the service with no lock held,
// then checks the cache again before inserting.
IHBMetadataFile *QXFSApp::lookupFLRUByNode(QXFSNode *node) {
  if (!node || !node->isDynamic()) return nullptr;
  {
    AppLock lock(mutex_);
    brcache__node_s *entry = brcache__findexact(flru_, &node->guid_);
    if (entry) {
      auto *metadata = static_cast<IHBMetadataFile *>(entry->value);
      metadata->upref();
      brlog(kTag, 18, "FLRU HIT       %s:%s:%s [%llu] %llu\n", node->guid_.deviceID,
            node->guid_.serviceID, node->guid_.fileID, (unsigned long long)node->getParentNodeID(),
            (unsigned long long)node->getNodeID());
      return metadata;
    }
  }
  // Copied under the lock because moveNode rewrites guid_.fileID under the same mutex.
  QXFSGUID guid;
  {
    AppLock lock(mutex_);
    guid = node->guid_;
  }
  brlog(kTag, 17, "FLRU MISS-GET  %s:%s:%s [%llu] %llu\n", guid.deviceID, guid.serviceID,
        guid.fileID, (unsigned long long)node->getParentNodeID(),
        (unsigned long long)node->getNodeID());
  QXFSNodeService *service = node->serviceNode();
  IHBMetadataFile *metadata = nullptr;
  brerror_t rc = service ? service->vfs()->getFileByID(guid.serviceID, guid.fileID, 0, &metadata)
                         : BRERROR_NO_ENTRY;
  if (rc < 0 || !metadata) {
    __brlog(kTag, 2, "FLRU GET FAIL  %s:%s:%s [%llu] %llu\n", guid.deviceID, guid.serviceID,
            guid.fileID, (unsigned long long)node->getParentNodeID(),
            (unsigned long long)node->getNodeID());
    return nullptr;
  }
  AppLock lock(mutex_);
  brcache__node_s *entry = brcache__findexact(flru_, &node->guid_);
  if (entry) {
    // Another thread fetched it meanwhile: keep one copy.
    metadata->dnref();
    metadata = static_cast<IHBMetadataFile *>(entry->value);
  } else {
    // The insert takes the cache's own reference; the fetch reference is dropped and a fresh one
    // is taken below for the caller.
    checkFLRULocked(node, metadata, 0);
    metadata->dnref();
  }
  metadata->upref();
  return metadata;
}

// Caches metadata only if none is cached for the node yet.
void QXFSApp::putMetadata(QXFSNode *node, IHBMetadataFile *metadata) {
  AppLock lock(mutex_);
  checkFLRULocked(node, metadata, 0);
}

// --- lookups

IQXFSNode *QXFSApp::getNodeByPath(const char *path) {
  if (!path || !*path || strcmp(path, "/") == 0) return getNodeByID(QXFS_NODE_ROOT);
  while (*path == '/') path++;
  if (strcmp(path, QXFS_DRIVEINFO_NAME) == 0) return getNodeByID(QXFS_NODE_DRIVE_INFO);
  IQXFSNode *node = getNodeByID(QXFS_NODE_ROOT);
  while (node && *path) {
    char part[256];
    size_t n = strcspn(path, "/");
    // A component longer than 255 bytes is cut to 255 before lookup.
    size_t kept = n < sizeof part - 1 ? n : sizeof part - 1;
    memcpy(part, path, kept);
    part[kept] = 0;
    path += n;
    while (*path == '/') path++;
    brlog(kTag, 18, *path ? "NODEBYPATH -- INTR [%lld] '%s'\n" : "NODEBYPATH --     [%lld] '%s'\n",
          (long long)node->getNodeID(), part);
    IQXFSNode *child = lookupChild(node, part);
    // Each step drops the parent's reference once the child's is in hand.
    node->dnref();
    node = child;
  }
  return node;
}

IQXFSNode *QXFSApp::lookupChild(uint64_t parentID, const char *name) {
  return lookupChildCached(parentID, nullptr, name);
}

IQXFSNode *QXFSApp::lookupChild(IQXFSNode *parent, const char *name) {
  if (!parent) return nullptr;
  return lookupChildCached(parent->getNodeID(), static_cast<QXFSNode *>(parent), name);
}

// Returns a referenced child or null. The order is: name cache, a fresh complete listing of the
// parent (which means absent), then a lookup at the parent's service.
IQXFSNode *QXFSApp::lookupChildCached(uint64_t parentID, QXFSNode *given, const char *name) {
  if (!name || !*name) return nullptr;
  int64_t now = ticks();
  QXFSNode *hit = nullptr;
  int cached = checkNameCache(parentID, name, &hit, now, 0);
  if (cached == 1) return hit;
  if (cached < 0) return nullptr;
  HBRef<QXFSNode> parent;
  if (given) {
    given->upref();
    parent.reset(given);
  } else {
    parent.reset(static_cast<QXFSNode *>(getNodeByID(parentID)));
  }
  if (!parent) return nullptr;
  int64_t listed = parent->lastCompleteListing();
  // A parent listed completely less than QXFS_LISTING_TTL_MS ago would have entered the name, so
  // its absence is trusted.
  if (listed != 0 && now - listed < QXFS_LISTING_TTL_MS) {
    brlog(kTag, 16, "NCACHE NEGLST %llu [%-.*s] -- [%s]\n", (unsigned long long)parentID,
          QXFS_NAME_KEY, name, name);
    return nullptr;
  }
  QXFSNodeService *service = parent->serviceNode();
  if (!service) return nullptr;
  HBRef<IHBMetadataFile> parentMeta(lookupFLRUByNode(parent.get()));
  // A dynamic parent whose metadata cannot be had cannot be searched.
  if (parent->isDynamic() && !parentMeta) return nullptr;
  HBVFSContext context;
  context.name = name;
  context.parent = parentMeta.get();
  brerror_t rc = service->vfs()->lookupPath(&context, 0, nullptr, 0);
  HBRef<IHBMetadataFile> file(context.file);
  if (rc < 0 || !file) {
    // A name the service had no time to look up is unknown, not absent.
    if (brop__state() != BRERROR_NONE) return nullptr;
    // Non-ASCII names get a second chance through a full listing, which enters children under
    // their composed names.
    QXFSNode *listed = isASCII(name) ? nullptr : findByListing(parent.get(), name, now);
    if (listed) return listed;
    // Absence is recorded only when the operation still has no error state.
    if (brop__state() == BRERROR_NONE) addNameCache(parentID, name, 0, now);
    return nullptr;
  }
  QXFSNode *node = nullptr;
  if (addNodeCache(&node, file.get(), parentID, now, service) < 0) return nullptr;
  return node;
}

// The service looks names up byte for byte, so a name it stores decomposed
// is not found under the composed name every lookup uses; a listing enters
// every child under its composed name.
QXFSNode *QXFSApp::findByListing(QXFSNode *parent, const char *name, int64_t now) {
  HBRef<IQXFSOpenDirectory> listing(parent->openDirectory());
  if (!listing) return nullptr;
  for (;;) {
    IQXFSNode *child = nullptr;
    if (listing->getNextChildNode(&child) < 0 || !child) break;
    child->dnref();
  }
  QXFSNode *hit = nullptr;
  return checkNameCache(parent->getNodeID(), name, &hit, now, 0) == 1 ? hit : nullptr;
}

// Falls back to the node's service when the parent ID is not in the table.
QXFSNode *QXFSApp::getNodeParent(QXFSNode *node) {
  QXFSNode *parent = static_cast<QXFSNode *>(getNodeByID(node->getParentNodeID()));
  if (parent) return parent;
  QXFSNodeService *service = node->serviceNode();
  if (service) service->upref();
  return service;
}

// Walks parents up to the child directly under the service and answers whether its name is
// QXFS_PROTECTED_FOLDER. A service node itself answers false, and the walk stops after 4096 steps.
bool QXFSApp::isNodeLocatedAtPlover(QXFSNode *node) {
  if (!node) return false;
  node->upref();
  HBRef<QXFSNode> at(node);
  for (int depth = 0; at && depth < 4096; depth++) {
    QXFSNodeService *service = at->serviceNode();
    if (!service || at.get() == service) return false;
    if (at->getParentNodeID() == service->getNodeID()) {
      char name[512];
      at->getName(name, sizeof name);
      return strcmp(name, QXFS_PROTECTED_FOLDER) == 0;
    }
    at.reset(getNodeParent(at.get()));
  }
  return false;
}

// --- changes

IQXFSNode *QXFSApp::createChild(IQXFSNode *parentIfc, const char *name, int32_t type,
                                brerror_t *result) {
  brerror_t ignored;
  // Each early return below sets this result first, so the caller learns why no node came back.
  brerror_t &rc = result ? *result : ignored;
  rc = BRERROR_INVALID_ARGUMENT;
  auto *parent = static_cast<QXFSNode *>(parentIfc);
  if (!parent || !name || !*name) return nullptr;
  QXFSNodeService *service = parent->serviceNode();
  rc = BRERROR_NOT_AUTHORIZED;
  if (!service || isNodeLocatedAtPlover(parent)) return nullptr;
  // Directly under a service root the new entry itself may be the protected folder.
  if (parent == service && strcmp(name, QXFS_PROTECTED_FOLDER) == 0) return nullptr;
  HBRef<IHBMetadataFile> parentMeta;
  // The folder's metadata, needed as the parent argument of the service call.
  rc = parent->listingFolder(parentMeta.out());
  if (rc < 0 || !parentMeta) return nullptr;
  HBRef<IHBMetadataFile> made;
  // The change mutex stays held until return, so the node is registered before any other change
  // runs.
  AppLock change(changeMutex_);
  rc = service->vfs()->createObject(nullptr, parentMeta.get(), name,
                                    type == HBVFS_FILETYPE_FOLDER ? 1 : 0, 0, nullptr, made.out());
  if (rc < 0) return nullptr;
  if (!made) {
    rc = BRERROR_NO_ENTRY;
    return nullptr;
  }
  QXFSNode *node = nullptr;
  // *result carries the registration outcome; the node is null when registration fails.
  rc = addNodeCache(&node, made.get(), parent->getNodeID(), ticks(), service);
  return node;
}

// A rename is a move within the same parent.
brerror_t QXFSApp::renameNode(IQXFSNode *node, const char *name) {
  return moveNode(node, nullptr, name, false);
}

brerror_t QXFSApp::moveRemote(QXFSNode *node, IHBMetadataFile *metadata,
                              IHBMetadataFile *destination, const char *name,
                              IHBMetadataFile **out) {
  return node->serviceNode()->vfs()->moveObject(nullptr, metadata, destination, name, 0, nullptr,
                                                out);
}

// Moves the existing target aside under a hidden name, moves the source in,
// and only then deletes the old target; a failed move puts the target back,
// so a failing save never loses the file it was replacing.
brerror_t QXFSApp::replaceSafely(QXFSNode *node, IHBMetadataFile *metadata, QXFSNode *destination,
                                 IHBMetadataFile *destinationMeta, const char *name,
                                 IHBMetadataFile **out) {
  // Without an existing target, or when the target is the node itself, this is a plain move. The
  // aside name for node 17 with counter 3 is ".kxreplace-17-3".
  HBRef<QXFSNode> existing(static_cast<QXFSNode *>(lookupChild(destination, name)));
  if (!existing || existing.get() == node) {
    return moveRemote(node, metadata, destinationMeta, name, out);
  }
  HBRef<IHBMetadataFile> existingMeta(lookupFLRUByNode(existing.get()));
  // An existing target without metadata cannot be moved aside, so the replace is refused.
  if (!existingMeta) return BRERROR_NOT_AUTHORIZED;
  char aside[96];
  snprintf(aside, sizeof aside, ".kxreplace-%llu-%llu", (unsigned long long)node->getNodeID(),
           (unsigned long long)aside_.fetch_add(1));
  HBRef<IHBMetadataFile> asideMeta;
  brerror_t rc =
      moveRemote(existing.get(), existingMeta.get(), destinationMeta, aside, asideMeta.out());
  if (rc < 0) return rc;
  // When the service returned no new metadata for the moved-aside file, its old metadata
  // identifies it.
  IHBMetadataFile *asideFile = asideMeta ? asideMeta.get() : existingMeta.get();
  rc = moveRemote(node, metadata, destinationMeta, name, out);
  if (rc < 0) {
    brerror_t back = moveRemote(existing.get(), asideFile, destinationMeta, name, nullptr);
    if (back < 0)
      __brlog(kTag, 1, "REPLACE: could not restore '%s' from '%s': %d\n", name, aside, back);
    return rc;
  }
  {
    AppLock lock(mutex_);
    // The replaced file's metadata leaves the cache before its service object is deleted.
    checkFLRULocked(existing.get(), nullptr, QXFS_FLRU_REMOVE);
  }
  HBRef<IHBMetadataFile> destinationParent;
  brerror_t gone = node->serviceNode()->vfs()->deleteObject(nullptr, destinationMeta, asideFile, 0);
  if (gone < 0) __brlog(kTag, 2, "REPLACE: left '%s' behind: %d\n", aside, gone);
  AppLock lock(mutex_);
  // Table entries go only when the identity still maps to this node.
  QXFSNode *old = static_cast<QXFSNode *>(brht__lookup(identity_, &existing->guid_));
  if (old == existing.get()) {
    brht__remove(identity_, &existing->guid_, nullptr, nullptr);
    QXFSNode *stored = nullptr;
    uint64_t id = existing->getNodeID();
    if (brht__remove(nodes_, &id, nullptr, reinterpret_cast<void **>(&stored)) >= 0 && stored)
      stored->dnref();
  }
  return BRERROR_NONE;
}

namespace {

// The open files of a node being moved, each locked (in handle order, as
// setFileSize takes them) for the whole move: no stream operation runs
// against the old metadata while the node changes its place.
class MovingFiles {
 public:
  MovingFiles(QXFSOpenFile **files, int32_t count) : files_(files), count_(count) {
    // Ascending handle order gives every locker the same lock sequence.
    std::sort(files_, files_ + count_, [](QXFSOpenFile *a, QXFSOpenFile *b) {
      return a->getFileDescriptor() < b->getFileDescriptor();
    });
    for (int32_t i = 0; i < count_; i++) files_[i]->lock();
    // If this allocation fails, held() answers false for every handle.
    handles_ = count_ > 0 ? new (std::nothrow) uint64_t[count_] : nullptr;
    if (handles_) {
      for (int32_t i = 0; i < count_; i++) handles_[i] = files_[i]->getFileDescriptor();
      handleCount_ = count_;
    }
  }
  ~MovingFiles() {
    release();
    delete[] handles_;
  }
  // Handles are never reused: one seen at the start names the same file.
  bool held(uint64_t handle) const {
    for (int32_t i = 0; i < handleCount_; i++)
      if (handles_[i] == handle) return true;
    return false;
  }
  // Safe to call twice: the second call finds a count of 0.
  void release() {
    for (int32_t i = 0; i < count_; i++) files_[i]->unlock();
    // Only with every mutex released: a last reference closes its file.
    for (int32_t i = 0; i < count_; i++) files_[i]->dnref();
    delete[] files_;
    files_ = nullptr;
    count_ = 0;
  }
  MovingFiles(const MovingFiles &) = delete;
  MovingFiles &operator=(const MovingFiles &) = delete;
  bool writing() const {
    for (int32_t i = 0; i < count_; i++)
      if (files_[i]->flags() & QXFS_OPEN_WRITE) return true;
    return false;
  }
  void settle() {
    for (int32_t i = 0; i < count_; i++) files_[i]->settleLocked();
  }
  void rebind() {
    for (int32_t i = 0; i < count_; i++) files_[i]->rebindLocked();
  }

 private:
  QXFSOpenFile **files_;
  int32_t count_;
  uint64_t *handles_ = nullptr;
  int32_t handleCount_ = 0;
};

}  // namespace

// Checks, locks the node's open files, settles their uploads, moves at the service under the
// change mutex, fixes the caches and tables, then rebinds open files to the new metadata.
brerror_t QXFSApp::moveNode(IQXFSNode *nodeIfc, IQXFSNode *newParentIfc, const char *name,
                            bool replace) {
  auto *node = static_cast<QXFSNode *>(nodeIfc);
  auto *newParent = static_cast<QXFSNode *>(newParentIfc);
  if (!node) return BRERROR_INVALID_ARGUMENT;
  // An album's root has metadata, but it is the shared folder itself: it
  // is not the drive's to move, like any other service root.
  if (node->isService()) return BRERROR_NOT_AUTHORIZED;
  // Moves across services are refused.
  if (newParent && newParent->serviceNode() != node->serviceNode()) {
    __brlog(kTag, 1, " +++ CAN'T MOVE ACROSS SERVICES !!!\n");
    return BRERROR_UNSUPPORTED;
  }
  uint64_t oldParentID = node->getParentNodeID();
  char oldName[512];
  node->getName(oldName, sizeof oldName);
  // A null new parent means the node stays where it is.
  bool sameParent = !newParent || newParent->getNodeID() == oldParentID;
  bool sameName = !name || strcmp(name, oldName) == 0;
  if (sameParent && sameName) {
    brlog(kTag, 16, "NOOP: moveNode(): %llu [%s]\n", (unsigned long long)node->getNodeID(),
          oldName);
    return BRERROR_NONE;
  }
  // A move without a new name keeps the old one.
  if (!name) name = oldName;
  HBRef<IHBMetadataFile> metadata(lookupFLRUByNode(node));
  if (!metadata) return BRERROR_NOT_AUTHORIZED;
  HBRef<QXFSNode> destination;
  if (newParent) {
    newParent->upref();
    destination.reset(newParent);
  } else {
    destination.reset(getNodeParent(node));
  }
  if (!destination) return BRERROR_NOT_AUTHORIZED;
  // Nothing moves into or out of the protected folder, and nothing may be moved in under its name
  // directly below the service.
  if (isNodeLocatedAtPlover(node) || isNodeLocatedAtPlover(destination.get()) ||
      (destination.get() == node->serviceNode() && strcmp(name, QXFS_PROTECTED_FOLDER) == 0))
    return BRERROR_NOT_AUTHORIZED;
  HBRef<IHBMetadataFile> destinationMeta;
  brerror_t rc = destination->listingFolder(destinationMeta.out());
  if (rc < 0 || !destinationMeta) return BRERROR_NOT_AUTHORIZED;
  HBRef<IHBMetadataFile> moved;
  int32_t openCount = 0;
  // Open files are locked before the change mutex is taken.
  QXFSOpenFile **open = collectOpenFiles(node, &openCount, nullptr);
  MovingFiles moving(open, openCount);
  // Held uploads reach the service under the identity they were started
  // with, before the move may hand the file another one.
  moving.settle();
  // Held in an optional so it can be released before rebinding; on an early return it is destroyed
  // before `moving`, which was declared earlier.
  std::optional<AppLock> change;
  change.emplace(changeMutex_);
  if (replace) {
    rc = replaceSafely(node, metadata.get(), destination.get(), destinationMeta.get(), name,
                       moved.out());
  } else {
    rc = moveRemote(node, metadata.get(), destinationMeta.get(), name, moved.out());
  }
  if (rc < 0) return rc;
  // The service's answer may predate writes still on their way; with the
  // file open for writing the drive's own figures (size, times, a pending
  // modified time) stand, as they do against a listing.
  if (moved && moving.writing()) {
    HBRef<IHBVFSRPCMetadata> face;
    if (moved->getifc(HBTYPE_IID_IHBVFSRPCMETADATA, reinterpret_cast<void **>(face.out())) >= 0 &&
        face)
      face->updateFromOtherMeta(metadata.get());
  }
  uint64_t parentID = destination->getNodeID();
  {
    AppLock lock(mutex_);
    char composed[kComposedNameMax];
    const char *oldKey = composedName(oldName, composed, sizeof composed);
    QXFSNameCacheEntry_t key;
    makeKey(&key, oldParentID, oldKey);
    QXFSNode *hit = nullptr;
    checkNameCacheLocked(&key, oldKey, &hit, ticks(),
                         QXFS_NCACHE_REPLACE_NEGATIVE | QXFS_NCACHE_REMOVE);
    if (hit) hit->dnref();
    // A cached negative entry for the new name would hide the moved file.
    makeKey(&key, parentID, name);
    checkNameCacheLocked(&key, name, &hit, ticks(),
                         QXFS_NCACHE_REPLACE_NEGATIVE | QXFS_NCACHE_REMOVE);
    if (hit) hit->dnref();
    // Entries under a moved folder are dropped, so its children are looked up again.
    if (metadata->getFileType() == HBVFS_FILETYPE_FOLDER) removeNamesUnderLocked(node->getNodeID());
    checkFLRULocked(node, nullptr, QXFS_FLRU_REMOVE);
    if (moved) {
      const char *newID = moved->getID();
      // When the service gives the moved file a new ID, the node is rekeyed in the identity table.
      if (newID && strcmp(newID, node->guid_.fileID) != 0) {
        brht__remove(identity_, &node->guid_, nullptr, nullptr);
        snprintf(node->guid_.fileID, sizeof node->guid_.fileID, "%s", newID);
        brht__set(identity_, &node->guid_, node);
      }
      checkFLRULocked(node, moved.get(), 0);
    }
    // The parent changes under the same lock as the caches, so no one sees the new place with old
    // entries.
    node->setParentNodeID(parentID);
  }
  // Called outside the lock, since addNameCache takes the app mutex itself.
  addNameCache(parentID, name, node->getNodeID(), ticks());
  // The streams still report to the metadata the FLRU no longer holds.
  change.reset();
  moving.rebind();
  moving.release();
  // A file opened while the service moved may have bound to the old one.
  // Taken one at a time, with no other lock held: a rebind too many costs
  // only a reopen.
  int32_t lateCount = 0;
  QXFSOpenFile **late = collectOpenFiles(node, &lateCount, nullptr);
  for (int32_t i = 0; i < lateCount; i++) {
    // Files already rebound above are skipped.
    if (!moving.held(late[i]->getFileDescriptor())) {
      late[i]->lock();
      late[i]->rebindLocked();
      late[i]->unlock();
    }
    late[i]->dnref();
  }
  delete[] late;
  return BRERROR_NONE;
}

// The parent's metadata may stay null when no parent is found; the delete goes ahead with a null
// parent.
brerror_t QXFSApp::deleteNode(IQXFSNode *nodeIfc) {
  auto *node = static_cast<QXFSNode *>(nodeIfc);
  if (!node) return BRERROR_INVALID_ARGUMENT;
  if (node->isService()) return BRERROR_NOT_AUTHORIZED;
  HBRef<IHBMetadataFile> metadata(lookupFLRUByNode(node));
  if (!metadata) return BRERROR_NOT_AUTHORIZED;
  HBRef<IHBMetadataFile> parentMeta;
  HBRef<QXFSNode> parent(getNodeParent(node));
  if (parent) parent->listingFolder(parentMeta.out());
  if (isNodeLocatedAtPlover(node)) return BRERROR_NOT_AUTHORIZED;
  AppLock change(changeMutex_);
  brerror_t rc =
      node->serviceNode()->vfs()->deleteObject(nullptr, parentMeta.get(), metadata.get(), 0);
  if (rc < 0) return rc;
  AppLock lock(mutex_);
  if (brht__lookup(identity_, &node->guid_) == node)
    brht__remove(identity_, &node->guid_, nullptr, nullptr);
  checkFLRULocked(node, nullptr, QXFS_FLRU_REMOVE);
  uint64_t id = node->getNodeID();
  QXFSNode *stored = nullptr;
  // Drops the table's reference, which may be the node's last.
  if (brht__remove(nodes_, &id, nullptr, reinterpret_cast<void **>(&stored)) >= 0 && stored)
    stored->dnref();
  return BRERROR_NONE;
}

brerror_t QXFSApp::statFS(QXFSStatFS *out) {
  if (!out) return BRERROR_INVALID_ARGUMENT;
  AppLock lock(mutex_);
  *out = figures_;
  return BRERROR_NONE;
}

// Block size and name length are always reset; a total of 0 keeps the previous counts. That
// happens when no service was found to sum.
void QXFSApp::setFigures(uint64_t totalBlocks, uint64_t freeBlocks, uint64_t totalFiles,
                         uint64_t freeFiles) {
  AppLock lock(mutex_);
  figures_.blockSize = 4096;
  figures_.maxNameLength = 256;
  if (totalBlocks == 0) return;
  figures_.totalBlocks = totalBlocks;
  figures_.freeBlocks = freeBlocks;
  figures_.totalFiles = totalFiles;
  figures_.freeFiles = freeFiles;
}

// --- open files and directories

IQXFSOpenFile *QXFSApp::openFile(IQXFSNode *nodeIfc, uint32_t flags) {
  if (!nodeIfc) return nullptr;
  // The node is looked up again by ID, so a node no longer in the table cannot be opened.
  HBRef<IQXFSNode> node(getNodeByID(nodeIfc->getNodeID()));
  if (!node) return nullptr;
  IQXFSOpenFile *file = node->openFile(flags);
  if (!file) return nullptr;
  AppLock lock(mutex_);
  auto *key = new (std::nothrow) uint64_t(file->getFileDescriptor());
  if (!key || brht__set(openFiles_, key, file) < 0) {
    delete key;
    // close runs with the app mutex released, which is then retaken so AppLock's unlock still
    // pairs.
    brmutex__unlock(mutex_);
    file->close();
    file->dnref();
    brmutex__lock(mutex_);
    return nullptr;
  }
  // The table keeps one reference and the caller gets another.
  file->upref();
  return file;
}

IQXFSOpenFile *QXFSApp::getOpenFile(uint64_t handle) {
  AppLock lock(mutex_);
  auto *file = static_cast<IQXFSOpenFile *>(brht__lookup(openFiles_, &handle));
  if (file) file->upref();
  return file;
}

// The key and the reference are released outside the lock.
void QXFSApp::removeOpenFile(uint64_t handle) {
  void *key = nullptr;
  void *value = nullptr;
  {
    AppLock lock(mutex_);
    if (brht__remove(openFiles_, &handle, &key, &value) < 0) return;
  }
  delete static_cast<uint64_t *>(key);
  static_cast<IQXFSOpenFile *>(value)->dnref();
}

brerror_t QXFSApp::releaseOpenFile(uint64_t handle) {
  HBRef<IQXFSOpenFile> file(getOpenFile(handle));
  if (!file) return BRERROR_NO_ENTRY;
  return file->close();
}

// Takes the app mutex, then the open-files mutex. Returns a new[] array of referenced files; the
// caller drops each and deletes the array. If growing fails, later matches are skipped.
QXFSOpenFile **QXFSApp::collectOpenFiles(QXFSNode *node, int32_t *count, QXFSOpenFile *except) {
  *count = 0;
  struct Walk {
    QXFSNode *node;
    QXFSOpenFile *except;
    QXFSOpenFile **files;
    int32_t count;
    int32_t capacity;
  } walk = {node, except, nullptr, 0, 0};
  AppLock lock(mutex_);
  AppLock ofLock(ofMutex_);
  brht__foreach(
      openFiles_,
      [](void *, void *value, void *user) -> int {
        auto *w = static_cast<Walk *>(user);
        auto *file = static_cast<QXFSOpenFile *>(static_cast<IQXFSOpenFile *>(value));
        if (file->node() != w->node || file == w->except) return 0;
        if (w->count == w->capacity) {
          int32_t capacity = w->capacity ? w->capacity * 2 : 8;
          auto *grown = new (std::nothrow) QXFSOpenFile *[capacity];
          if (!grown) return 0;
          for (int32_t i = 0; i < w->count; i++) grown[i] = w->files[i];
          delete[] w->files;
          w->files = grown;
          w->capacity = capacity;
        }
        file->upref();
        w->files[w->count++] = file;
        return 0;
      },
      &walk);
  *count = walk.count;
  return walk.files;
}

// Runs only while the work thread is up and no timer is pending, and at most once per
// QXFS_UPDATE_AGAIN_MS (lastUpdate_ below 0 means never). It schedules an immediate update and
// waits until the counter moves or the thread is gone.
void QXFSApp::refreshTreeIfDue() {
  AppLock lock(mutex_);
  if (!em_ || timer_) return;
  int64_t now = ticks();
  if (lastUpdate_ >= 0 && now - lastUpdate_ < QXFS_UPDATE_AGAIN_MS) return;
  int32_t before = updates_;
  brevent_t *event = nullptr;
  if (brem__newEvent(em_, &event, "UPD-SVC", BREVENT_TYPE_TIMER, BREVENT_TIMEOUT, 0, -1, onTimer,
                     this) < 0)
    return;
  timer_ = event;
  while (updates_ == before && em_) brcond__wait(cond_, mutex_);
}

IQXFSOpenDirectory *QXFSApp::openDirectory(IQXFSNode *nodeIfc) {
  if (!nodeIfc) return nullptr;
  uint64_t id = nodeIfc->getNodeID();
  // Only the root and Team Folders trigger a tree refresh before listing.
  if (id == QXFS_NODE_ROOT || id == QXFS_NODE_TEAM_FOLDERS) refreshTreeIfDue();
  HBRef<IQXFSNode> node(getNodeByID(id));
  if (!node) return nullptr;
  IQXFSOpenDirectory *listing = node->openDirectory();
  if (!listing) return nullptr;
  AppLock lock(mutex_);
  auto *key = new (std::nothrow) uint64_t(listing->getDirectoryDescriptor());
  if (!key || brht__set(openDirs_, key, listing) < 0) {
    delete key;
    listing->dnref();
    return nullptr;
  }
  listing->upref();
  return listing;
}

IQXFSOpenDirectory *QXFSApp::getOpenDirectory(uint64_t handle) {
  AppLock lock(mutex_);
  auto *listing = static_cast<IQXFSOpenDirectory *>(brht__lookup(openDirs_, &handle));
  if (listing) listing->upref();
  return listing;
}

brerror_t QXFSApp::releaseOpenDirectory(uint64_t handle) {
  void *key = nullptr;
  void *value = nullptr;
  brerror_t rc;
  {
    AppLock lock(mutex_);
    rc = brht__remove(openDirs_, &handle, &key, &value);
  }
  if (rc < 0) return rc;
  delete static_cast<uint64_t *>(key);
  static_cast<IQXFSOpenDirectory *>(value)->dnref();
  return BRERROR_NONE;
}

// Uses the same freshness test lookupChildCached applies to complete listings.
bool QXFSApp::isListingFresh(uint64_t nodeID) {
  HBRef<QXFSNode> node(static_cast<QXFSNode *>(getNodeByID(nodeID)));
  if (!node) return false;
  int64_t listed = node->lastCompleteListing();
  return listed != 0 && ticks() - listed < QXFS_LISTING_TTL_MS;
}

// --- work thread

int QXFSApp::onTimer(brevent_t *event, int32_t, uint32_t, void *, const int64_t *) {
  static_cast<QXFSApp *>(brevent__getuser(event))->runUpdate();
  return 0;
}

// The updater and the figures run without the app mutex. Then the counter is raised, the pending
// timer removed, and a periodic timer rearmed only while sinks are registered. The broadcast wakes
// start() and refreshTreeIfDue().
void QXFSApp::runUpdate() {
  if (update_) update_(this, updateUser_);
  updateStatFS();
  AppLock lock(mutex_);
  updates_++;
  lastUpdate_ = ticks();
  if (timer_) {
    brem__removeEvent(timer_, 0);
    brevent__dnref(timer_);
    timer_ = nullptr;
  }
  if (sinkCount_ > 0 && em_) {
    brevent_t *event = nullptr;
    if (brem__newEvent(em_, &event, "UPD-SVC", BREVENT_TYPE_TIMER, BREVENT_TIMEOUT,
                       QXFS_UPDATE_PERIOD_MS, -1, onTimer, this) >= 0)
      timer_ = event;
    else
      __brlog(kTag, 1, "Failed to register timer to update services: %d!\n", -1);
  }
  brcond__broadcast(cond_);
}

// Figures come from one of three sources: fixed ones in justShares mode, the root service's space
// in direct mode, or a sum over the root's services. Two services with 8192000 bytes total and
// 4096000 free each give 4000 total blocks, 2000 free blocks and 2048000 files.
void QXFSApp::updateStatFS() {
  if (justShares_) {
    setFigures(0x40000000, 0x20000000, 1024000, 512000);
    return;
  }
  QXFSNodeService *service = rootService();
  if (service) {
    int64_t freeBytes = 0, totalBytes = 0;
    service->getSpace(&freeBytes, &totalBytes);
    setFigures(totalBytes / 4096, freeBytes / 4096, 1024000, 512000);
    return;
  }
  // A static root shows the sum of its services.
  int32_t count = 0;
  uint64_t *ids = nullptr;
  {
    AppLock lock(mutex_);
    if (root_ && root_->isStatic())
      ids = static_cast<QXFSNodeStatic *>(root_)->snapshotLocked(&count);
  }
  uint64_t total = 0, freeBlocks = 0, files = 0, freeFiles = 0;
  for (int32_t i = 0; i < count; i++) {
    // Team Folders has no space of its own and is not summed.
    if (ids[i] == QXFS_NODE_TEAM_FOLDERS) continue;
    HBRef<IQXFSNode> node(getNodeByID(ids[i]));
    if (!node || !static_cast<QXFSNode *>(node.get())->isService()) continue;
    int64_t freeBytes = 0, totalBytes = 0;
    static_cast<QXFSNodeService *>(node.get())->getSpace(&freeBytes, &totalBytes);
    total += totalBytes / 4096;
    freeBlocks += freeBytes / 4096;
    files += 1024000;
    freeFiles += 512000;
  }
  delete[] ids;
  setFigures(total, freeBlocks, files, freeFiles);
}

// Makes the event manager, arms an immediate update and loops. On exit it clears em_ and the timer
// and broadcasts so waiters stop, then drops the reference start() took.
void *QXFSApp::workThread(void *arg) {
  auto *app = static_cast<QXFSApp *>(arg);
  brem_t *em = nullptr;
  if (brem__new(&em, kEventRecords) < 0) {
    __brlog(kTag, 1, "ERROR: Can't create brevent manager!\n");
    brabort_f(__PRETTY_FUNCTION__, __LINE__);
  }
  {
    AppLock lock(app->mutex_);
    app->em_ = em;
    brevent_t *event = nullptr;
    brerror_t rc = brem__newEvent(em, &event, "UPD-SVC", BREVENT_TYPE_TIMER, BREVENT_TIMEOUT, 0, -1,
                                  onTimer, app);
    if (rc < 0) {
      __brlog(kTag, 1, "Failed to register timer to update services: %d!\n", rc);
      brabort_f(__PRETTY_FUNCTION__, __LINE__);
    }
    app->timer_ = event;
  }
  brem__loop(em);
  {
    AppLock lock(app->mutex_);
    app->em_ = nullptr;
    if (app->timer_) brevent__dnref(app->timer_);
    app->timer_ = nullptr;
    brcond__broadcast(app->cond_);
  }
  brem__destroy(em);
  app->dnref();
  return nullptr;
}

brerror_t QXFSApp::start() {
  // Taken before the lock so the thread owns a reference from its first moment; a second start
  // gives it back.
  upref();  // the work thread's
  AppLock lock(mutex_);
  if (started_) {
    dnref();
    return BRERROR_NONE;
  }
  int32_t before = updates_;
  brerror_t rc = brthread__new(&thread_, workThread, this, "QXFSBG");
  if (rc < 0) {
    __brlog(kTag, 1, "Failed to spawn work thread: %d\n", rc);
    brabort_f(__PRETTY_FUNCTION__, __LINE__);
  }
  started_ = true;
  while (updates_ == before) brcond__wait(cond_, mutex_);
  return BRERROR_NONE;
}

// The join happens outside the mutex because the exiting thread takes it. Open files are closed
// outside it too. Afterwards directories, names, metadata and nodes are released under the lock.
brerror_t QXFSApp::shutdownNow() {
  brthread_t thread = nullptr;
  {
    AppLock lock(mutex_);
    if (em_) brem__signalExit(em_, 0);
    thread = thread_;
    thread_ = nullptr;
  }
  if (thread) brthread__join(thread);
  // Files still open (the kernel released nothing, e.g. the daemon was
  // stopped with files open) are closed, so that their held uploads are
  // completed rather than dropped with the table; outside the app mutex,
  // since closing talks to the service.
  struct Taken {
    IQXFSOpenFile **files;
    uint32_t count, capacity;
  } taken = {nullptr, 0, 0};
  {
    AppLock lock(mutex_);
    taken.capacity = brht__size(openFiles_);
    // If this allocation fails, files are released without being closed.
    if (taken.capacity) taken.files = new (std::nothrow) IQXFSOpenFile *[taken.capacity];
    brht__foreach(
        openFiles_,
        [](void *key, void *value, void *user) -> int {
          delete static_cast<uint64_t *>(key);
          auto *t = static_cast<Taken *>(user);
          auto *file = static_cast<IQXFSOpenFile *>(value);
          if (t->files && t->count < t->capacity)
            t->files[t->count++] = file;
          else
            file->dnref();
          return 1;
        },
        &taken);
  }
  for (uint32_t i = 0; i < taken.count; i++) {
    brerror_t rc = taken.files[i]->close();
    if (rc < 0) __brlog(kTag, 1, "Closing an open file at shutdown failed: %d\n", rc);
    taken.files[i]->dnref();
  }
  delete[] taken.files;
  AppLock lock(mutex_);
  brht__foreach(
      openDirs_,
      [](void *key, void *value, void *) -> int {
        delete static_cast<uint64_t *>(key);
        static_cast<IQXFSOpenDirectory *>(value)->dnref();
        return 1;
      },
      nullptr);
  // Entries are freed before removeall, since the tree stores only pointers to them.
  for (brrbtree__node_s *at = brrbtree__first(names_); at; at = brrbtree__next(names_, at))
    freeNameEntry(static_cast<QXFSNameCacheEntry_t *>(at->data));
  brrbtree__removeall(names_);
  __brlog(kTag, 8, "Freeing FLRU: %d files\n", (int)brcache__size(flru_));
  brcache__removeall(flru_);
  brht__foreach(
      nodes_,
      [](void *, void *value, void *) -> int {
        static_cast<QXFSNode *>(value)->dnref();
        return 1;
      },
      nullptr);
  brht__removeall(identity_);
  return BRERROR_NONE;
}

brerror_t QXFSApp::addQXFSAppEventSink(IQXFSAppEventSink *sink) {
  if (!sink) return BRERROR_INVALID_ARGUMENT;
  AppLock lock(mutex_);
  if (sinkCount_ == sinkCapacity_) {
    // Capacity grows 4, 8, 16 and so on.
    int32_t capacity = sinkCapacity_ ? sinkCapacity_ * 2 : 4;
    auto *grown = new (std::nothrow) IQXFSAppEventSink *[capacity];
    if (!grown) return BRERROR_NO_MEMORY;
    for (int32_t i = 0; i < sinkCount_; i++) grown[i] = sinks_[i];
    delete[] sinks_;
    sinks_ = grown;
    sinkCapacity_ = capacity;
  }
  sink->upref();
  sinks_[sinkCount_++] = sink;
  return BRERROR_NONE;
}

brerror_t QXFSApp::removeQXFSAppEventSink(IQXFSAppEventSink *sink) {
  IQXFSAppEventSink *found = nullptr;
  {
    AppLock lock(mutex_);
    // Removes only the first match; shifting keeps the other sinks in order.
    for (int32_t i = 0; i < sinkCount_; i++) {
      if (sinks_[i] != sink) continue;
      found = sinks_[i];
      for (int32_t j = i + 1; j < sinkCount_; j++) sinks_[j - 1] = sinks_[j];
      sinkCount_--;
      break;
    }
  }
  if (!found) return BRERROR_NO_ENTRY;
  found->dnref();
  return BRERROR_NONE;
}

void QXFSApp::dispatchQXFSAppEvent(int32_t kind, hbtype_t type, void *data) {
  // Sinks are copied with references, so callbacks run without the mutex and a sink removed
  // meanwhile stays alive until its callback ends.
  IQXFSAppEventSink **copy = nullptr;
  int32_t count = 0;
  {
    AppLock lock(mutex_);
    if (sinkCount_ == 0) return;
    copy = new (std::nothrow) IQXFSAppEventSink *[sinkCount_];
    if (!copy) return;
    for (int32_t i = 0; i < sinkCount_; i++) {
      copy[i] = sinks_[i];
      copy[i]->upref();
    }
    count = sinkCount_;
  }
  brlog(kTag, 16, "+++ Dispaching QXFSAppEvent: 0x%x 0x%x %p\n", (unsigned)kind, (unsigned)type,
        data);
  for (int32_t i = 0; i < count; i++) {
    copy[i]->onQXFSAppEvent(kind, type, data);
    copy[i]->dnref();
  }
  delete[] copy;
}

// The desktop application listens for this; on Linux it is the log line the
// drive monitor watches until the notification channel exists.
brerror_t QXFSApp::notifyServiceNotAvailable() {
  // Always returns BRERROR_NONE; outside direct mode the notice goes out with empty names.
  QXFSNodeService *service = rootService();
  char name[256] = "";
  if (service) service->getName(name, sizeof name);
  const char *deviceID = service ? service->getDeviceID() : "";
  const char *serviceID = service ? service->getServiceID() : "";
  __brlog(kTag, 2, "com.zv.print.error-during-drive-update zx4417fs [%s][%s][%s]\n", name, deviceID,
          serviceID);
  // Nobody listening is the application's business, not a failure here.
  brerror_t rc =
      platform__sendDriveNotice(name, serviceID ? serviceID : "", deviceID ? deviceID : "");
  if (rc < 0) brlog(kTag, 16, "drive update notice not delivered: %d\n", rc);
  return BRERROR_NONE;
}
