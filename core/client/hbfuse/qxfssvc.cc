/*
 * Builds and refreshes the drive's top-level nodes from RPC replies. A listing is unpacked by
 * qxfssvc__listItems and walked by forEachMap into an id-sorted Items table. That table is paired
 * against a snapshot of the folder's children taken by Children: unpaired children are detached,
 * unpaired entries become new nodes, and paired ones are updated in place. Services go under the
 * root and shared albums under a chosen static folder, each album carrying a QXFSVFSRPCAlbumInfo
 * record that its file system asks about writes. A lock-guarded array of shown services is
 * rewritten into the drive information document after each add, rename or remove, every field
 * passed through qxfs__xmlEscape.
 */
#include "hbfuse/qxfssvc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "data/hblistiter.h"
#include "data/hbproperties.h"
#include "hbfuse/qxfsapp.h"
#include "net/hburl.h"
#include "rpc/hbrpcgeneric.h"

// Owned copy made by replaceText; an empty or null setting is stored as null, so the strstr filter
// below is skipped rather than matched against an empty string.
char *g_skipDeviceIDs = nullptr;
int g_skipLocal = 0;
// Set or cleared only by updateLocalDevice; shouldFilterService reads it only while g_skipLocal is
// nonzero.
char *g_localDeviceID = nullptr;

namespace {

constexpr const char *kTag = "QXFSAPP";
constexpr const char *kPlugFS = "vqz:plugfs";
// More entries than any account has; a reply beyond this is not believed.
constexpr int32_t kMaxItems = 65536;
// Size of the buffer a file URL is derived into; an apiurl too long to fit leaves the buffer
// empty, and the app's own file URL is used instead.
constexpr int32_t kURLMax = 2048;

// Scoped guard: locks on construction and unlocks when the enclosing block ends, so every early
// return releases the mutex.
struct Lock {
  explicit Lock(brmutex_t m) : m_(m) { brmutex__lock(m_); }
  ~Lock() { brmutex__unlock(m_); }
  brmutex_t m_;
};

// Null means QXFSSVC_DEFAULT_AGENT_URL is used when the agent is contacted.
char *g_agentURL = nullptr;

// Replaces a setting's copy; false when out of memory (the old one stays).
bool replaceText(char **slot, const char *text) {
  // A null text stores null; the old copy is freed only after the new one exists, so a failed
  // allocation changes nothing.
  char *copy = nullptr;
  if (text) {
    size_t n = strlen(text);
    copy = new (std::nothrow) char[n + 1];
    if (!copy) return false;
    memcpy(copy, text, n + 1);
  }
  delete[] * slot;
  *slot = copy;
  return true;
}

// Never returns null: a missing map or key reads as "", so callers may test `*value` directly.
const char *text(IHBMap *map, const char *key) {
  const char *value = map ? IHBMap__getStringAtKey(map, key) : nullptr;
  return value ? value : "";
}

int64_t nowMs() { return brthread__getnowtime(); }

// "free/total" as two positive decimals; anything else is no figure.
bool parseSpace(const char *space, int64_t *freeBytes, int64_t *totalBytes) {
  // Example: "100/200" gives free 100 and total 200; "0/200", "100/", "100/200x" and "-1/5" all
  // return false without writing the outputs.
  int64_t values[2] = {0, 0};
  const char *p = space;
  for (int i = 0; i < 2; i++) {
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      // Rejects before multiplying, so a run of digits too long for int64_t fails instead of
      // wrapping.
      if (v > (INT64_MAX - (*p - '0')) / 10) return false;
      v = v * 10 + (*p - '0');
    }
    values[i] = v;
    // Only the first number must be followed by '/'; the second must be followed by the
    // terminator, checked below.
    if (i == 0 && *p++ != '/') return false;
  }
  if (*p || values[0] == 0 || values[1] == 0) return false;
  *freeBytes = values[0];
  *totalBytes = values[1];
  return true;
}

}  // namespace

brerror_t qxfssvc__listItems(IHBMap *result, const char *listName, const char *itemName,
                             IHBIter **out) {
  // `*out` is cleared before any other check, so every failure leaves the caller with no iterator.
  if (!out) return BRERROR_INVALID_ARGUMENT;
  *out = nullptr;
  hbtype_t type = HBTYPE_ANY;
  // Asked with a null destination, getAtKey only reports the stored type.
  if (!result || result->getAtKey(listName, &type, nullptr) < 0) return BRERROR_NO_ENTRY;
  if (type == HBTYPE_IID_IHBITER)
    return result->getAtKey(listName, HBTYPE_IID_IHBITER, reinterpret_cast<void **>(out));
  if (type == HBTYPE_STRING) {
    const char *value = result->getStringAtKey(listName);
    // An empty string is how an empty element decodes and means no entries; a non-empty string is
    // an unexpected shape.
    if (value && *value) return BRERROR_FAULT;
    return HBObjIter__new(out, HBTYPE_IID_IHBMAP, nullptr, 0);
  }
  HBRef<IHBMap> inner;
  // The list is itself a map: either its item entry is already an iterator, or a lone item was
  // decoded as a single map and is wrapped below into a one-element iterator.
  if (type != HBTYPE_IID_IHBMAP ||
      result->getAtKey(listName, HBTYPE_IID_IHBMAP, reinterpret_cast<void **>(inner.out())) < 0 ||
      !inner)
    return BRERROR_FAULT;
  type = HBTYPE_ANY;
  if (inner->getAtKey(itemName, &type, nullptr) < 0) return BRERROR_FAULT;
  if (type == HBTYPE_IID_IHBITER)
    return inner->getAtKey(itemName, HBTYPE_IID_IHBITER, reinterpret_cast<void **>(out));
  HBRef<IHBMap> one;
  if (type != HBTYPE_IID_IHBMAP ||
      inner->getAtKey(itemName, HBTYPE_IID_IHBMAP, reinterpret_cast<void **>(one.out())) < 0 ||
      !one)
    return BRERROR_FAULT;
  return HBObjIter__newWithValue(out, HBTYPE_IID_IHBMAP, one.get(), 0);
}

namespace {

// Calls `each` with every map among the items; other elements are stepped
// over. Any error ends the walk, so a misbehaving iterator cannot loop.
template <class Each>
void forEachMap(IHBIter *items, Each each) {
  // Bounded by kMaxItems, so even an iterator that never reports its end stops after 65536
  // elements.
  for (int32_t n = 0; n < kMaxItems; n++) {
    hbtype_t type = HBTYPE_ANY;
    void *value = nullptr;
    if (items->getNext(&type, &value) < 0) return;
    // Plain values (strings, numbers) and null objects cannot be maps and are skipped.
    if (!value || hbtype__isPlain(type)) continue;
    HBRef<IHBObj> object(static_cast<IHBObj *>(value));
    HBRef<IHBMap> map;
    if (object->getifc(HBTYPE_IID_IHBMAP, reinterpret_cast<void **>(map.out())) < 0 || !map)
      continue;
    each(map.get());
  }
}

// Listed entries by id (byte order; the first of equal ids wins), each
// with the node it was paired with.
class Items {
 public:
  // Each stored map and paired node holds a reference taken in add or by the caller, released
  // here.
  ~Items() {
    for (int32_t i = 0; i < count_; i++) {
      items_[i].map->dnref();
      if (items_[i].node) items_[i].node->dnref();
    }
    delete[] items_;
  }
  struct Item {
    // Borrowed from the map's string; stays valid because the map is referenced for the Item's
    // lifetime.
    const char *id;  // lives in the map
    IHBMap *map;
    // Null until the caller pairs an existing node with this entry; the caller sets it and takes
    // the reference.
    QXFSNodeService *node;
  };
  // False when out of memory or past kMaxItems.
  bool add(const char *id, IHBMap *map) {
    // Sorted insertion keeps the binary search in find valid. A duplicate id returns true without
    // storing, so the first entry with that id wins.
    int32_t at = lowerBound(id);
    if (at < count_ && strcmp(items_[at].id, id) == 0) return true;
    if (count_ == capacity_) {
      // Capacities run 32, 64, ... 65536; the next doubling exceeds kMaxItems and add fails
      // instead of growing further.
      int32_t capacity = capacity_ ? capacity_ * 2 : 32;
      if (capacity > kMaxItems) return false;
      auto *grown = new (std::nothrow) Item[capacity];
      if (!grown) return false;
      // Item is plain data (two pointers and a borrowed string), so a byte copy moves it.
      if (count_) memcpy(grown, items_, count_ * sizeof *items_);
      delete[] items_;
      items_ = grown;
      capacity_ = capacity;
    }
    // Shifts the tail up one slot to open position `at`; with at == count_ nothing moves.
    memmove(items_ + at + 1, items_ + at, (count_ - at) * sizeof *items_);
    map->upref();
    items_[at] = {id, map, nullptr};
    count_++;
    return true;
  }
  Item *find(const char *id) {
    int32_t at = lowerBound(id);
    return at < count_ && strcmp(items_[at].id, id) == 0 ? &items_[at] : nullptr;
  }
  int32_t count() const { return count_; }
  Item &operator[](int32_t i) { return items_[i]; }

 private:
  // Index of the first id not less than `id`. Example: ids {"a","c"} and "b" give 1; "d" gives 2,
  // so callers check `at < count_` before comparing.
  int32_t lowerBound(const char *id) const {
    int32_t lo = 0, hi = count_;
    while (lo < hi) {
      int32_t mid = lo + (hi - lo) / 2;
      if (strcmp(items_[mid].id, id) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
  Item *items_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
};

// A static folder's children, each with a reference.
class Children {
 public:
  // Only the child ids are copied while the app mutex is held; nodes are looked up after it is
  // released. A child that vanished in between is left out, and one that is present is held until
  // the destructor.
  Children(QXFSApp *app, uint64_t parentID) {
    int32_t count = 0;
    uint64_t *ids = nullptr;
    {
      Lock lock(app->appMutex());
      QXFSNode *parent = app->nodeLocked(parentID);
      if (parent && parent->isStatic())
        ids = static_cast<QXFSNodeStatic *>(parent)->snapshotLocked(&count);
    }
    if (!ids) return;
    // At least one slot is allocated, so a static folder with no children still reports ok.
    nodes_ = new (std::nothrow) QXFSNode *[count ? count : 1];
    for (int32_t i = 0; nodes_ && i < count; i++) {
      auto *node = static_cast<QXFSNode *>(app->getNodeByID(ids[i]));
      if (node) nodes_[count_++] = node;
    }
    delete[] ids;
    // False also when the parent is missing or not static, because ids then stays null and the
    // early return leaves ok_ false.
    ok_ = nodes_ != nullptr;
  }
  // False when the children could not be had: pairing would then add
  // every listed entry a second time.
  bool ok() const { return ok_; }
  ~Children() {
    for (int32_t i = 0; i < count_; i++) nodes_[i]->dnref();
    delete[] nodes_;
  }
  int32_t count() const { return count_; }
  QXFSNode *operator[](int32_t i) const { return nodes_[i]; }

 private:
  QXFSNode **nodes_ = nullptr;
  int32_t count_ = 0;
  bool ok_ = false;
};

const char *albumIDOf(IHBMap *album) {
  // Shared albums may carry only "shareid"; "albumid" takes precedence when both are present.
  const char *id = text(album, "albumid");
  return *id ? id : text(album, "shareid");
}

// A service's requested display name; "." and ".." name no entry.
bool usableName(const char *name) {
  return *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool allowRootlessAlbums() {
  // Only an explicit property value of "0" allows albums without a root; a missing or unreadable
  // property keeps them ignored.
  char value[16];
  return HBProperites__getProperty("ignoreweirdalbums", value, sizeof value) >= 0 &&
         strcmp(value, "0") == 0;
}

// "--skip-local": the local agent's device id, kept when the agent cannot
// be asked.
void updateLocalDevice() {
  HBRef<HBRPCGeneric> agent(new (std::nothrow) HBRPCGeneric(
      g_agentURL ? g_agentURL : QXFSSVC_DEFAULT_AGENT_URL, nullptr));
  // Allocation failure leaves the previous local id as it was.
  if (!agent) return;
  brerror_t rc = agent->syncOp("getStatus", nullptr);
  if (rc < 0) {
    __brlog(kTag, 2, "getStatus on the local device agent failed: %d\n", rc);
    return;
  }
  HBRef<HBMap> result(agent->getAllOutputArgs());
  const char *device =
      result && result->getMapSize() > 0 ? agent->getArgumentByName("deviceid") : nullptr;
  // A successful reply without a device id clears the stored id, so nothing is skipped as local
  // until a later reply names one.
  replaceText(&g_localDeviceID, device && *device ? device : nullptr);
  if (g_localDeviceID) brlog(kTag, 17, "Skipping Local Device: [%s]...\n", g_localDeviceID);
}

}  // namespace

void qxfssvc__setSkip(const char *skipDeviceIDs, int skipLocal) {
  // An empty list is stored as null, so no device id is skipped.
  replaceText(&g_skipDeviceIDs, skipDeviceIDs && *skipDeviceIDs ? skipDeviceIDs : nullptr);
  g_skipLocal = skipLocal;
}

void qxfssvc__setAgentURL(const char *url) { replaceText(&g_agentURL, url); }

bool qxfssvc__isOnline(IHBMap *service) {
  const char *online = service ? IHBMap__getStringAtKey(service, "online") : nullptr;
  // Only the first character is tested: "1", "true" and "TRUE" are online; "0", "false", "" and a
  // missing key are not.
  return online && (online[0] == '1' || online[0] == 'T' || online[0] == 't');
}

bool qxfssvc__deriveFileURL(const char *apiURL, char *out, int32_t size) {
  // Terminated as early as possible so the caller sees an empty string on every false return where
  // a buffer exists.
  if (size > 0) out[0] = 0;
  if (!apiURL || size <= 0) return false;
  size_t n = strlen(apiURL);
  // One trailing '/' is dropped, so "…/api" and "…/api/" are treated alike.
  if (n > 0 && apiURL[n - 1] == '/') n--;
  // Only a segment of the path counts, never the host.
  const char *scheme = strstr(apiURL, "://");
  const char *path = scheme ? strchr(scheme + 3, '/') : nullptr;
  if (!path || static_cast<size_t>(path - apiURL) >= n) return false;
  size_t segment = n;
  while (segment > 0 && apiURL[segment - 1] != '/') segment--;
  if (n - segment != 3 || strncmp(apiURL + segment, "api", 3) != 0) return false;
  int written = snprintf(out, size, "%.*sfiles", static_cast<int>(segment), apiURL);
  if (written < 0 || written >= size) {
    out[0] = 0;
    return false;
  }
  return true;
}

// Work-thread entry point; the unnamed argument is the user pointer qxfssvc__update is registered
// with and is not used.
void qxfssvc__update(QXFSApp *app, void *) {
  HBRef<QXFSNode> root(app->root());
  // Direct mode whose service could not be reached: nothing to refresh.
  if (!root) return;
  if (app->rootService()) {
    app->updateRootService();
    return;
  }
  // In just-shares mode there is no service list, and albums sit at the root instead of under Team
  // Folders.
  if (!app->justShares()) app->updateServices();
  app->updateAlbums(app->justShares() ? QXFS_NODE_ROOT : QXFS_NODE_TEAM_FOLDERS);
}

// --- services

bool QXFSApp::shouldFilterService(IHBMap *service) {
  // Offline services are always filtered, whatever their device.
  if (!qxfssvc__isOnline(service)) return true;
  const char *device = text(service, "deviceid");
  // A service with no device id cannot match any device filter.
  if (!*device) return false;
  // Matches by substring in either direction's text, so a device id contained in the skip text is
  // skipped.
  if (g_skipDeviceIDs && strstr(g_skipDeviceIDs, device)) return true;
  if (g_skipLocal && g_localDeviceID && strstr(g_localDeviceID, device)) return true;
  // With a single device chosen, every other device's services are dropped.
  if (singleDevice_) return strcmp(device, singleDevice_) != 0;
  return false;
}

brerror_t QXFSApp::updateServices() {
  HBRef<HBRPCGeneric> rpc(new (std::nothrow) HBRPCGeneric(apiURL_, pool_));
  if (!rpc) return BRERROR_NO_MEMORY;
  brerror_t rc = rpc->syncOp("listServices", "valtoken", token_, nullptr);
  HBRef<HBMap> result;
  HBRef<IHBIter> list;
  if (rc >= 0) {
    result.reset(rpc->getAllOutputArgs());
    // A list of the wrong shape fails here and returns before any node is touched.
    rc = qxfssvc__listItems(result.get(), "services", "service", list.out());
  }
  if (rc < 0) {
    __brlog(kTag, 2, "listServices failed: %d; the services stay as they are\n", rc);
    return rc;
  }
  // Refreshed before filtering, so the filter compares against the agent's current answer.
  if (g_skipLocal) updateLocalDevice();

  Items items;
  bool complete = true;
  forEachMap(list.get(), [&](IHBMap *service) {
    const char *id = text(service, "serviceid");
    if (shouldFilterService(service)) {
      brlog(kTag, 17, "Skipping Service: [%s][%s] '%s'\n", text(service, "deviceid"), id,
            text(service, "name"));
      return;
    }
    // Entries without a service id cannot be paired or added and are dropped.
    if (*id && !items.add(id, service)) complete = false;
  });
  // With part of the list missing, shown services would be taken away.
  if (!complete) return BRERROR_NO_MEMORY;

  Children children(this, QXFS_NODE_ROOT);
  if (!children.ok()) return BRERROR_NO_MEMORY;
  for (int32_t i = 0; i < children.count(); i++) {
    QXFSNode *child = children[i];
    // Only service nodes are paired or removed; other root children are left as they are.
    if (!child->isService()) continue;
    auto *node = static_cast<QXFSNodeService *>(child);
    Items::Item *item = items.find(node->getServiceID());
    // A second node with an id already paired is treated as a duplicate and removed below.
    if (item && !item->node) {
      node->upref();
      item->node = node;
      continue;
    }
    char name[QXFS_DISPLAY_NAME_MAX + 1];
    node->getName(name, sizeof name);
    __brlog(kTag, 8, "Removing Service: [%s][%s] '%s'\n", node->getDeviceID(), node->getServiceID(),
            name);
    // Detached before the name is released and the drive information entry removed, so the node is
    // out of the tree before its name goes.
    detachStaticChild(node, QXFS_NODE_ROOT);
    node->releaseName();
    if (*node->getDeviceID() && *node->getServiceID())
      qxfs__driveInfoRemoveService(node->getDeviceID(), node->getServiceID());
  }
  // New services are added in id order because Items is sorted by id.
  for (int32_t i = 0; i < items.count(); i++) {
    if (items[i].node)
      updateServiceFromMap(items[i].map, items[i].node);
    else
      addServiceFromMap(items[i].map);
  }
  return BRERROR_NONE;
}

brerror_t QXFSApp::addServiceFromMap(IHBMap *service) {
  const char *name = text(service, "name");
  if (!qxfssvc__isOnline(service) ||
      strncmp(text(service, "type"), kPlugFS, strlen(kPlugFS)) != 0) {
    brlog(kTag, 16, "Skipping Offline Service: '%s'\n", name);
    return BRERROR_INVALID_ARGUMENT;
  }
  const char *device = text(service, "deviceid");
  const char *id = text(service, "serviceid");
  const char *api = text(service, "apiurl");
  const char *files = text(service, "fileurl");
  brlog(kTag, 16, "Adding Service: [%s][%s] '%s'\n", device, id, name);
  char derived[kURLMax] = "";
  if (!*files && *api) qxfssvc__deriveFileURL(api, derived, sizeof derived);
  // When neither a file URL nor a derivable one exists, files becomes "" and the app's own file
  // URL is passed below.
  if (!*files) files = derived;

  // Empty ids rather than none: without ids the file system would adopt
  // the account's first service.
  HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, token_, nullptr};
  HBRef<HBVFSRPC> vfs;
  // Per-service URLs take precedence; the app-wide URLs fill in when the service gives none.
  brerror_t rc = HBVFSRPC__new(vfs.out(), &credentials, svcInfo_, service, device, id, nullptr,
                               *api ? api : apiURL_, *files ? files : fileURL_, pool_,
                               HBVFSRPC_CLIENT_TYPE_DAEMON);
  if (rc < 0) {
    __brlog(kTag, 2, "Service [%s][%s] not shown: %d\n", device, id, rc);
    return rc;
  }
  char requested[QXFS_DISPLAY_NAME_MAX + 1];
  if (usableName(name)) {
    snprintf(requested, sizeof requested, "%s", name);
  } else {
    // Services with no usable name get "Unnamed", then "Unnamed 1", "Unnamed 2" and so on, as
    // nextUnnamed counts.
    int32_t n = nextUnnamed();
    if (n == 0)
      snprintf(requested, sizeof requested, "Unnamed");
    else
      snprintf(requested, sizeof requested, "Unnamed %d", n);
  }
  HBRef<QXFSNodeService> node(
      new (std::nothrow) QXFSNodeService(this, nextNodeID(), QXFS_NODE_ROOT, vfs.get(), ""));
  if (!node) return BRERROR_NO_MEMORY;
  node->setName(requested);
  // If attaching fails, the node is released on return and no drive information entry or event is
  // produced.
  rc = attachStaticChild(node.get(), QXFS_NODE_ROOT);
  if (rc < 0) return rc;
  int64_t freeBytes = 0, totalBytes = 0;
  if (parseSpace(text(service, "space"), &freeBytes, &totalBytes))
    node->setSpace(freeBytes, totalBytes);
  if (*device && *id) {
    char display[QXFS_DISPLAY_NAME_MAX + 1];
    // The entry records the name the node reports after setName, not the requested text.
    qxfs__driveInfoAddService(device, id, node->getName(display, sizeof display));
  }
  root_->setModifiedTime(nowMs());
  dispatchQXFSAppEvent(QXFS_EVENT_SERVICE_ADDED, QXFS_EVENT_TYPE_MAP, service);
  return BRERROR_NONE;
}

brerror_t QXFSApp::updateServiceFromMap(IHBMap *service, QXFSNodeService *node) {
  const char *device = text(service, "deviceid");
  const char *id = text(service, "serviceid");
  const char *api = text(service, "apiurl");
  const char *files = text(service, "fileurl");
  const char *name = text(service, "name");
  brlog(kTag, 16, "Updating Service: [%s][%s] '%s'\n", device, id, name);
  char derived[kURLMax] = "";
  if (!*files && *api) qxfssvc__deriveFileURL(api, derived, sizeof derived);
  if (!*files) files = derived;

  bool changed = false;
  HBRef<IHBVFSRPC> rpc;
  HBRef<IHBURL> apiURL, fileURL;
  // Each step runs only if the previous one succeeded; the rename and space updates below are
  // applied whatever rc is.
  brerror_t rc = node->vfs()->getifc(HBTYPE_IID_IHBVFSRPC, reinterpret_cast<void **>(rpc.out()));
  if (rc >= 0) rc = HBURL__newFromString(apiURL.out(), *api ? api : apiURL_);
  if (rc >= 0) rc = HBURL__newFromString(fileURL.out(), *files ? files : fileURL_);
  if (rc >= 0) {
    rc = rpc->updateURLs(apiURL.get(), fileURL.get());
    if (rc == BRERROR_NONE) changed = true;
    // The same URLs as before: nothing to do, which is no failure.
    if (rc == BRERROR_ALREADY_HANDLED) rc = BRERROR_NONE;
  }

  uint64_t nodeID = node->getNodeID();
  // An unusable name (empty, "." or "..") never replaces the current one.
  if (usableName(name) && !node->isNameEqual(name)) {
    uint64_t parentID = node->getParentNodeID();
    char old[QXFS_DISPLAY_NAME_MAX + 1];
    node->getName(old, sizeof old);
    // The root has no parent entry in the name cache; in direct mode the service node is the root,
    // so both cache steps are skipped for it.
    if (nodeID != QXFS_NODE_ROOT && *old) removeNameCache(parentID, old, nodeID);
    node->setName(name);
    char display[QXFS_DISPLAY_NAME_MAX + 1];
    node->getName(display, sizeof display);
    if (nodeID != QXFS_NODE_ROOT) addNameCache(parentID, display, nodeID, 0);
    // The drive information names services as they are shown.
    if (*node->getDeviceID() && *node->getServiceID())
      qxfs__driveInfoRenameService(node->getDeviceID(), node->getServiceID(), display);
    changed = true;
  }
  int64_t freeBytes = 0, totalBytes = 0;
  // Space is compared before setting, so an unchanged figure does not count as a change.
  if (parseSpace(text(service, "space"), &freeBytes, &totalBytes)) {
    int64_t oldFree = 0, oldTotal = 0;
    node->getSpace(&oldFree, &oldTotal);
    if (oldFree != freeBytes || oldTotal != totalBytes) {
      node->setSpace(freeBytes, totalBytes);
      changed = true;
    }
  }
  // In direct mode the root is the service node itself, which is not static, so no time is set.
  if (changed && root_ && root_->isStatic()) root_->setModifiedTime(nowMs());
  // Reports the URL step's result only; a failed URL update still leaves the rename and space
  // changes applied.
  return rc;
}

brerror_t QXFSApp::updateRootService() {
  QXFSNodeService *service = rootService();
  // Direct mode only: no root service means there is nothing to ask for.
  if (!service) return BRERROR_BAD_STATE;
  HBRef<HBRPCGeneric> rpc(new (std::nothrow) HBRPCGeneric(apiURL_, pool_));
  if (!rpc) return BRERROR_NO_MEMORY;
  brerror_t rc = rpc->syncOp("getService", "valtoken", token_, "deviceid", service->getDeviceID(),
                             "serviceid", service->getServiceID(), nullptr);
  HBRef<IHBMap> map;
  if (rc >= 0) map.reset(rpc->getArgumentMap("service"));
  // A failed call and a reply without a "service" map both land here; the latter returns
  // BRERROR_NO_ENTRY.
  if (!map) {
    __brlog(kTag, 2, "getService RPC failed!  Make sure version up-to-date!\n");
    return rc < 0 ? rc : BRERROR_NO_ENTRY;
  }
  return updateServiceFromMap(map.get(), service);
}

// --- albums

brerror_t QXFSApp::updateAlbums(uint64_t parentID) {
  // Asked first, so that a mode without the folder makes no call.
  HBRef<QXFSNode> parent(staticNode(parentID));
  // Fails when the folder does not exist or is not static, as staticNode reports it.
  if (!parent) return BRERROR_FAULT;
  HBRef<HBRPCGeneric> rpc(new (std::nothrow) HBRPCGeneric(apiURL_, pool_));
  if (!rpc) return BRERROR_NO_MEMORY;
  brerror_t rc = rpc->syncOp("listAlbums", "shared", "1", "valtoken", token_, nullptr);
  HBRef<HBMap> result;
  HBRef<IHBIter> list;
  if (rc >= 0) {
    result.reset(rpc->getAllOutputArgs());
    rc = qxfssvc__listItems(result.get(), "albums", "album", list.out());
  }
  if (rc < 0) {
    __brlog(kTag, 2, "listAlbums failed: %d; the albums stay as they are\n", rc);
    return rc;
  }
  Items items;
  bool complete = true;
  forEachMap(list.get(), [&](IHBMap *album) {
    const char *id = albumIDOf(album);
    // Entries with neither "albumid" nor "shareid" are dropped.
    if (*id && !items.add(id, album)) complete = false;
  });
  if (!complete) return BRERROR_NO_MEMORY;

  char parentName[QXFS_DISPLAY_NAME_MAX + 1];
  parent->getName(parentName, sizeof parentName);
  Children children(this, parentID);
  if (!children.ok()) return BRERROR_NO_MEMORY;
  for (int32_t i = 0; i < children.count(); i++) {
    QXFSNode *child = children[i];
    QXFSNodeServiceAlbum *node = nullptr;
    // Unlike the service refresh, every child that is not a matched album node is removed, because
    // the folder holds only albums.
    if (child->isService() && static_cast<QXFSNodeService *>(child)->isAlbum())
      node = static_cast<QXFSNodeServiceAlbum *>(child);
    Items::Item *item = node ? items.find(node->albumID()) : nullptr;
    if (item && !item->node) {
      node->upref();
      item->node = node;
      continue;
    }
    char name[QXFS_DISPLAY_NAME_MAX + 1];
    child->getName(name, sizeof name);
    __brlog(kTag, 8, "Removing Album From '%s': [%s] '%s'\n", parentName,
            node ? node->albumID() : "", name);
    detachStaticChild(child, parentID);
    // Only album nodes release their name; other removed children are just detached.
    if (node) node->releaseName();
  }
  int64_t now = nowMs();
  for (int32_t i = 0; i < items.count(); i++) {
    if (!items[i].node) {
      addAlbumFromMap(items[i].map, parentID);
      continue;
    }
    auto *node = static_cast<QXFSNodeServiceAlbum *>(items[i].node);
    HBRef<QXFSVFSRPCAlbumInfo> info;
    if (node->albumInfo() &&
        node->albumInfo()->getifc(QXFS_TYPE_ALBUM_INFO, reinterpret_cast<void **>(info.out())) >= 0)
      info->updateFromMap(items[i].map);
    // Set for every paired album, whether or not its record changed.
    parent->setModifiedTime(now);
  }
  return BRERROR_NONE;
}

brerror_t QXFSApp::addAlbumFromMap(IHBMap *album, uint64_t parentID) {
  HBRef<QXFSNode> parent(staticNode(parentID));
  if (!parent) return BRERROR_FAULT;
  char parentName[QXFS_DISPLAY_NAME_MAX + 1];
  parent->getName(parentName, sizeof parentName);
  const char *id = albumIDOf(album);
  const char *name = text(album, "name");
  HBRef<IHBMap> root;
  if (album->getAtKey("root", HBTYPE_IID_IHBMAP, reinterpret_cast<void **>(root.out())) < 0)
    root.reset();
  if (!root && !allowRootlessAlbums()) {
    __brlog(kTag, 8, "Ignoring album without root file: [%s] '%s'\n", id, name);
    return BRERROR_INVALID_ARGUMENT;
  }
  const char *device = nullptr, *service = nullptr;
  if (root) {
    device = text(root.get(), "deviceid");
    service = text(root.get(), "serviceid");
    brlog(kTag, 16, "Adding Album To '%s': [%s] [%s][%s] '%s'\n", parentName, id, device, service,
          name);
    // Gives the service information table the device and service named by the album's root before
    // the album's file system is made.
    if (svcInfo_ && *device && *service) svcInfo_->updateServiceInfo(device, service, root.get());
  } else {
    __brlog(kTag, 2, "Adding Root-less Album To '%s': [%s] '%s'\n", parentName, id, name);
  }
  int64_t now = nowMs();
  HBRef<QXFSVFSRPCAlbumInfo> info;
  HBRef<HBVFSRPC> vfs;
  HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, token_, nullptr};
  if (QXFSVFSRPCAlbumInfo__new(info.out(), album) < 0 ||
      HBVFSRPC__new(vfs.out(), &credentials, svcInfo_, root.get(), device, service, info.get(),
                    apiURL_, fileURL_, pool_, HBVFSRPC_CLIENT_TYPE_DAEMON) < 0) {
    // The folder time is bumped even though no node is added.
    parent->setModifiedTime(now);
    return BRERROR_INVALID_ARGUMENT;
  }
  HBRef<IHBMetadataFile> rootMeta;
  // A rootless album uses its own map; the node is still created when this lookup fails, with a
  // null root file, and rc is returned afterwards.
  brerror_t rc = vfs->getFileByMap(root ? root.get() : album, rootMeta.out());
  HBRef<QXFSNodeServiceAlbum> node(new (std::nothrow) QXFSNodeServiceAlbum(
      this, nextNodeID(), parentID, vfs.get(), id, *name ? name : id, info.get(), rootMeta.get()));
  if (!node) return BRERROR_NO_MEMORY;
  node->setName(*name ? name : id);
  brerror_t attached = attachStaticChild(node.get(), parentID);
  parent->setModifiedTime(now);
  // An attach failure takes precedence over the earlier lookup's result.
  return attached < 0 ? attached : rc;
}

// --- album information

brerror_t QXFSVFSRPCAlbumInfo__new(QXFSVFSRPCAlbumInfo **out, IHBMap *album) {
  if (!out) return BRERROR_INVALID_ARGUMENT;
  *out = nullptr;
  auto *info = new (std::nothrow) QXFSVFSRPCAlbumInfo();
  if (!info) return BRERROR_NO_MEMORY;
  if (brmutex__new_named(&info->mutex_, "qxfssvc.cc:album") < 0) {
    // Cleared so the destructor does not destroy a mutex that was never made.
    info->mutex_ = nullptr;
    info->dnref();
    return BRERROR_NO_MEMORY;
  }
  // The record is filled before the object is handed out, so callers never see an empty album.
  info->updateFromMap(album);
  *out = info;
  return BRERROR_NONE;
}

QXFSVFSRPCAlbumInfo::~QXFSVFSRPCAlbumInfo() {
  if (album_) album_->dnref();
  if (mutex_) brmutex__destroy(mutex_);
}

bool QXFSVFSRPCAlbumInfo::isAlbumWritable() {
  Lock lock(mutex_);
  const char *perms = album_ ? IHBMap__getStringAtKey(album_, "perms") : nullptr;
  // No record or no "perms" means writable; "0" and "01" are read-only, "1" is writable.
  return !(perms && perms[0] == '0');
}

void QXFSVFSRPCAlbumInfo::updateFromMap(IHBMap *album) {
  // The new reference is taken before the swap and the old one dropped after the lock is released,
  // so releasing the map never runs under the mutex.
  if (album) album->upref();
  IHBMap *old;
  {
    Lock lock(mutex_);
    old = album_;
    album_ = album;
  }
  if (old) old->dnref();
}

// --- the drive information document

namespace {

struct DriveInfoService {
  char deviceID[QXFS_DISPLAY_NAME_MAX + 1];
  char serviceID[QXFS_DISPLAY_NAME_MAX + 1];
  char name[QXFS_DISPLAY_NAME_MAX + 1];
};

brmutex_t driveInfoLock() {
  // Made once on first use; function-local static initialisation is thread-safe in C++11 and
  // later, so concurrent first calls share one mutex.
  static brmutex_t m = [] {
    brmutex_t made = nullptr;
    brmutex__new_named(&made, "qxfssvc.cc:g_kxdriveInfoLock");
    return made;
  }();
  return m;
}

// g_kxdriveInfoLock: the services listed, in the order they were added.
DriveInfoService *g_kxdriveInfoSvcs = nullptr;
// Reset to zero by qxfs__driveInfoBegin without freeing the array, so its capacity is reused.
int32_t g_kxdriveInfoCount = 0;
int32_t g_kxdriveInfoCapacity = 0;

constexpr const char *kHeader = "<ZX4417Drive>\n  <version>%s</version>\n";
constexpr const char *kClose = "</ZX4417Drive>\n";
// An escaped field: every byte may become a six-byte entity.
constexpr int32_t kEscapedField = QXFS_DISPLAY_NAME_MAX * 6 + 1;

// Linear search over at most QXFS_DRIVEINFO_MAX_SERVICES entries; both ids must match.
int32_t findService(const char *deviceID, const char *serviceID) {
  for (int32_t i = 0; i < g_kxdriveInfoCount; i++) {
    const DriveInfoService &s = g_kxdriveInfoSvcs[i];
    if (strcmp(s.deviceID, deviceID) == 0 && strcmp(s.serviceID, serviceID) == 0) return i;
  }
  return -1;
}

void copyField(char *out, const char *text) {
  // Longer text is cut to QXFS_DISPLAY_NAME_MAX bytes; null stores an empty field.
  snprintf(out, QXFS_DISPLAY_NAME_MAX + 1, "%s", text ? text : "");
}

// Under the lock: the multiservice form with every entry that fits whole.
void rewriteLocked() {
  // Heap buffers keep the large escaped fields off the stack; if any allocation fails the document
  // is left as it was.
  char *doc = new (std::nothrow) char[QXFS_DRIVEINFO_SIZE];
  char *dev = new (std::nothrow) char[kEscapedField];
  char *svc = new (std::nothrow) char[kEscapedField];
  char *name = new (std::nothrow) char[kEscapedField];
  char *piece = new (std::nothrow) char[kEscapedField * 3 + 256];
  if (doc && dev && svc && name && piece) {
    const char *tail = "  </multiservice>\n</ZX4417Drive>\n";
    // Room for entries is the document size less the terminator and the closing tail, so the tail
    // always fits after the last whole entry.
    int32_t room = QXFS_DRIVEINFO_SIZE - 1 - static_cast<int32_t>(strlen(tail));
    int32_t used = snprintf(doc, QXFS_DRIVEINFO_SIZE, kHeader, g_swVersionNum);
    used += snprintf(doc + used, QXFS_DRIVEINFO_SIZE - used, "  <multiservice>\n");
    int32_t listed = 0;
    for (; listed < g_kxdriveInfoCount; listed++) {
      const DriveInfoService &s = g_kxdriveInfoSvcs[listed];
      qxfs__xmlEscape(s.deviceID, dev, kEscapedField);
      qxfs__xmlEscape(s.serviceID, svc, kEscapedField);
      qxfs__xmlEscape(s.name, name, kEscapedField);
      int32_t n =
          snprintf(piece, kEscapedField * 3 + 256,
                   "  <service>\n    <deviceid>%s</deviceid>\n    <serviceid>%s</serviceid>\n"
                   "    <name>%s</name>\n  </service>\n",
                   dev, svc, name);
      // Entries past the first one that does not fit are left out, so the document never holds
      // half an entry.
      if (used + n > room) break;
      memcpy(doc + used, piece, n + 1);
      used += n;
    }
    if (listed < g_kxdriveInfoCount)
      __brlog(kTag, 2, "Drive information full: %d of %d services listed\n", listed,
              g_kxdriveInfoCount);
    snprintf(doc + used, QXFS_DRIVEINFO_SIZE - used, "%s", tail);
    qxfs__setDriveInfo(doc);
  }
  delete[] doc;
  delete[] dev;
  delete[] svc;
  delete[] name;
  delete[] piece;
}

}  // namespace

void qxfs__driveInfoBegin(const char *deviceID, const char *serviceID, bool token,
                          bool justShares) {
  char dev[kEscapedField], svc[kEscapedField];
  qxfs__xmlEscape(deviceID ? deviceID : "", dev, sizeof dev);
  qxfs__xmlEscape(serviceID ? serviceID : "", svc, sizeof svc);
  bool hasDevice = deviceID && *deviceID;
  // Sized for both escaped ids plus the fixed markup, so every mode line fits.
  char doc[sizeof dev + sizeof svc + 256];
  int32_t used = snprintf(doc, sizeof doc, kHeader, g_swVersionNum);
  // Mode lines are chosen in order: device and service, then device alone only when signed in with
  // a token, then shared, then an empty multiservice list.
  if (hasDevice && serviceID && *serviceID)
    snprintf(doc + used, sizeof doc - used,
             "  <deviceid>%s</deviceid>\n  <serviceid>%s</serviceid>\n", dev, svc);
  else if (hasDevice && token)
    snprintf(doc + used, sizeof doc - used, "  <deviceid>%s</deviceid>\n", dev);
  else if (justShares)
    snprintf(doc + used, sizeof doc - used, "  <shared>1</shared>\n");
  else
    snprintf(doc + used, sizeof doc - used, "  <multiservice></multiservice>\n");
  Lock lock(driveInfoLock());
  // The list is forgotten under the same lock that guards the document, so a concurrent add cannot
  // mix old entries into the new form.
  g_kxdriveInfoCount = 0;
  qxfs__setDriveInfo(doc);
}

void qxfs__driveInfoEnd() {
  Lock lock(driveInfoLock());
  char *doc = new (std::nothrow) char[QXFS_DRIVEINFO_SIZE];
  if (!doc) return;
  // Appends the closing tag to the current text only when it fits with its terminator; otherwise
  // the document is left unclosed as it was.
  int32_t used = qxfs__copyDriveInfo(doc, QXFS_DRIVEINFO_SIZE);
  int32_t closing = static_cast<int32_t>(strlen(kClose));
  if (used + closing < QXFS_DRIVEINFO_SIZE) {
    memcpy(doc + used, kClose, closing + 1);
    qxfs__setDriveInfo(doc);
  }
  delete[] doc;
}

brerror_t qxfs__driveInfoAddService(const char *deviceID, const char *serviceID, const char *name) {
  if (!deviceID || !serviceID) return BRERROR_INVALID_ARGUMENT;
  Lock lock(driveInfoLock());
  int32_t at = findService(deviceID, serviceID);
  if (at < 0) {
    // The limit is checked before growing, so capacity stops at the first doubling that reaches
    // it.
    if (g_kxdriveInfoCount == QXFS_DRIVEINFO_MAX_SERVICES) return BRERROR_TOO_MANY;
    if (g_kxdriveInfoCount == g_kxdriveInfoCapacity) {
      int32_t capacity = g_kxdriveInfoCapacity ? g_kxdriveInfoCapacity * 2 : 16;
      auto *grown = new (std::nothrow) DriveInfoService[capacity];
      if (!grown) return BRERROR_NO_MEMORY;
      if (g_kxdriveInfoCount) memcpy(grown, g_kxdriveInfoSvcs, g_kxdriveInfoCount * sizeof *grown);
      delete[] g_kxdriveInfoSvcs;
      g_kxdriveInfoSvcs = grown;
      g_kxdriveInfoCapacity = capacity;
    }
    at = g_kxdriveInfoCount++;
    // Ids are written only for a new entry; an existing one keeps its ids and only its name
    // changes.
    copyField(g_kxdriveInfoSvcs[at].deviceID, deviceID);
    copyField(g_kxdriveInfoSvcs[at].serviceID, serviceID);
  }
  copyField(g_kxdriveInfoSvcs[at].name, name);
  rewriteLocked();
  return BRERROR_NONE;
}

brerror_t qxfs__driveInfoRenameService(const char *deviceID, const char *serviceID,
                                       const char *name) {
  if (!deviceID || !serviceID) return BRERROR_INVALID_ARGUMENT;
  Lock lock(driveInfoLock());
  int32_t at = findService(deviceID, serviceID);
  if (at < 0) return BRERROR_NO_ENTRY;
  copyField(g_kxdriveInfoSvcs[at].name, name);
  rewriteLocked();
  return BRERROR_NONE;
}

brerror_t qxfs__driveInfoRemoveService(const char *deviceID, const char *serviceID) {
  if (!deviceID || !serviceID) return BRERROR_INVALID_ARGUMENT;
  Lock lock(driveInfoLock());
  int32_t at = findService(deviceID, serviceID);
  if (at < 0) return BRERROR_NO_ENTRY;
  // Shifts the later entries down one slot to keep the order of addition; removing the last entry
  // moves nothing.
  memmove(g_kxdriveInfoSvcs + at, g_kxdriveInfoSvcs + at + 1,
          (g_kxdriveInfoCount - at - 1) * sizeof *g_kxdriveInfoSvcs);
  g_kxdriveInfoCount--;
  rewriteLocked();
  return BRERROR_NONE;
}

namespace {

// The length of the UTF-8 character at `p`, or 0 when the bytes there are
// not one (overlong forms and surrogates included).
int32_t utf8Length(const unsigned char *p) {
  unsigned char c = p[0];
  // Example: 0x41 is one byte; 0xC3 0xA9 is two; 0xE0 0x80 0x80 returns 0 because 0xE0 needs a
  // second byte of at least 0xA0.
  if (c < 0x80) return 1;
  int32_t n;
  unsigned char low = 0x80, high = 0xBF;
  // 0xC0 and 0xC1 lead only overlong two-byte forms and fall to the final else, as do lone
  // continuation bytes and leads above 0xF4.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    // Leads 0xED and 0xF4 have narrowed second-byte ranges: 0xED excludes the surrogate range,
    // 0xF4 stops at the highest code point.
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A terminator fails this or the next check before any later byte is read, so a cut sequence at
  // the end of the text never reads past it.
  if (p[1] < low || p[1] > high) return 0;
  for (int32_t i = 2; i < n; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

}  // namespace

int32_t qxfs__xmlEscape(const char *text, char *out, int32_t size) {
  // A null or zero-sized buffer gets nothing, not even a terminator; null text is escaped as "".
  if (!out || size <= 0) return 0;
  int32_t used = 0;
  auto *p = reinterpret_cast<const unsigned char *>(text ? text : "");
  while (*p) {
    const char *piece;
    char single[5];
    int32_t n;
    switch (*p) {
      case '&':
        piece = "&amp;";
        n = 5;
        p++;
        break;
      case '<':
        piece = "&lt;";
        n = 4;
        p++;
        break;
      case '>':
        piece = "&gt;";
        n = 4;
        p++;
        break;
      case '"':
        piece = "&quot;";
        n = 6;
        p++;
        break;
      case '\'':
        piece = "&apos;";
        n = 6;
        p++;
        break;
      default: {
        // Tab, newline and carriage return pass through; other bytes below 0x20 and invalid UTF-8
        // become one "?" and consume one byte.
        n = (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') ? 0 : utf8Length(p);
        if (n == 0) {
          single[0] = '?';
          n = 1;
          p++;
        } else {
          memcpy(single, p, n);
          p += n;
        }
        piece = single;
      }
    }
    // `>=` keeps one byte for the terminator. Example: size 5 and text "&" gives n 5, so nothing
    // is copied and the result is "" with length 0.
    if (used + n >= size) break;
    memcpy(out + used, piece, n);
    used += n;
  }
  out[used] = 0;
  return used;
}
