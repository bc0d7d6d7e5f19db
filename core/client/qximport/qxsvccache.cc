/*
 * Keeps a process-wide cache of cloud services, keyed by device and service id, holding each
 * service's API URL, name, version and free space, together with the owner's token. A worker
 * thread, started by qxsvccache__init when asked, reads a message queue. It fetches a token when
 * none is known, runs full updates on request, and also runs them on idle timeouts once the last
 * one is old enough. A full update expires nodes not confirmed recently, then merges
 * "listServices" entries of plugfs type and "listAlbums" roots. RPCs run outside the lock; their
 * results are merged under it only while a token is still set, and nodes taken out of the map are
 * deleted after unlocking.
 */
#include "qximport/qxsvccache.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/brlog.h"
#include "base/brmsgqueue.h"
#include "base/brthread.h"
#include "data/hbmap.h"
#include "data/hbproperties.h"
#include "net/hbhttpconnpool.h"
#include "net/svcurl.h"
#include "rpc/hbrpcgeneric.h"

// When set, copies of this URL replace the built-in default API URL.
IHBURL *g_qximport__svcurl = nullptr;

namespace {

constexpr const char *kTag = "SVCCACHE";
constexpr int32_t kQueueCapacity = 20;
constexpr int32_t kWaitMs = 1000;
constexpr int64_t kUpdateEveryMs = 899999;   // more than this: 15 minutes
constexpr int64_t kExpireAfterMs = 2700001;  // this or more: 45 minutes
constexpr uint32_t kMsgExit = 0;
constexpr uint32_t kMsgUpdate = 1;
constexpr uint32_t kMsgFetchToken = 2;
constexpr int kFaultNoOwner = 801;

const HBSoapType_s kServiceTypes[] = {{"services", HBSOAP_TYPE_LIST}, {nullptr, 0}};
const HBSoapType_s kAlbumTypes[] = {{"albums", HBSOAP_TYPE_LIST}, {nullptr, 0}};

// One cached service. Nodes are owned by the tree; a node taken out of it
// is deleted outside the lock.
struct Node {
  std::string deviceid, serviceid;
  IHBURL *apiurl = nullptr;
  IHBStr *name = nullptr;
  IHBStr *version = nullptr;
  // -1 when the space text does not parse; QXSVCCACHE_UNLIMITED_SPACE when the service map has
  // none.
  int64_t space = -1;
  int64_t updated = 0;
  // Set by every merge of this key, album entries included; fullUpdate expires nodes by this
  // field.
  int64_t confirmed = 0;
  // Reported by "listServices" or "getService". An album root in one of
  // the user's own services is a folder there: its map has the folder's
  // name and no "space", which must not replace the service's own facts.
  bool service = false;
  ~Node() {
    if (apiurl) apiurl->dnref();
    if (name) name->dnref();
    if (version) version->dnref();
  }
};

using Key = std::pair<std::string, std::string>;

// lock and queue are created once by ensureState and never replaced. worker is set when init
// starts the thread and cleared by shutdown.
struct State {
  brmutex_t lock = nullptr;
  char *token = nullptr;        // guarded by lock
  std::map<Key, Node *> nodes;  // guarded by lock
  int64_t lastUpdate = 0;       // guarded by lock
  brmsgqueue_t queue = nullptr;
  brthread_t worker = nullptr;  // guarded by lock
  int64_t (*now)(void *) = nullptr;
  void *nowUser = nullptr;
};

State g_state;
// Created during static initialization, so that ensureState has a lock for the lazy creation of
// the shared lock and queue.
brmutex_t g_initLock = [] {
  brmutex_t m = nullptr;
  brmutex__new(&m);
  return m;
}();

// Returns the clock set by qxsvccache__setClock, or the thread tick counter otherwise; all node
// ages and the update timer are measured with it.
int64_t now() { return g_state.now ? g_state.now(g_state.nowUser) : brthread__getticks(); }

// The first 4 characters of a secret, then "…".
std::string masked(const char *secret) {
  if (!secret) return "(null)";
  // strnlen stops at 4 or at the terminator, so a shorter secret is shown whole.
  std::string out(secret, strnlen(secret, 4));
  return out + "\xe2\x80\xa6";
}

// Every public entry calls this first, so the first call from any thread creates the lock and the
// queue.
void ensureState() {
  BRMutexLock guard(g_initLock);
  if (!g_state.lock) brmutex__new_named(&g_state.lock, "qxsvccache");
  if (!g_state.queue) brmsgqueue__new(&g_state.queue, kQueueCapacity);
}

bool workerRunning() {
  BRMutexLock guard(g_state.lock);
  return g_state.worker != nullptr;
}

// Without a worker nobody empties the queue: posting must not wait then.
void post(uint32_t message) { brmsgqueue__put(g_state.queue, message, nullptr, workerRunning()); }

// The caller holds the lock; the nodes come back owned by the caller, which releases them after
// unlocking.
std::vector<Node *> takeAllLocked() {
  std::vector<Node *> out;
  for (auto &entry : g_state.nodes) out.push_back(entry.second);
  g_state.nodes.clear();
  return out;
}

void release(std::vector<Node *> &nodes) {
  for (Node *node : nodes) delete node;
  nodes.clear();
}

// Returns a new URL that the caller owns, or null if none could be built.
IHBURL *defaultURL() {
  IHBURL *copy = nullptr;
  if (g_qximport__svcurl) {
    HBURL__copy(&copy, g_qximport__svcurl);
    return copy;
  }
  HBURL__newFromString(&copy, SvcUrl::GetApiDefault());
  return copy;
}

// Returns null for null or empty text, or when the copy holds no string; otherwise the caller owns
// the single reference.
IHBStr *newText(const char *text) {
  if (!text || !*text) return nullptr;
  auto *str = new (std::nothrow) HBStrHeap(text);
  if (str && !str->getString()) {
    str->dnref();
    return nullptr;
  }
  return str;
}

// The facts of one service map, read outside the lock.
struct Facts {
  std::string deviceid, serviceid, type, spaceText;
  IHBURL *apiurl = nullptr;
  IHBStr *name = nullptr;
  IHBStr *version = nullptr;
  int64_t space = -1;
  ~Facts() {
    if (apiurl) apiurl->dnref();
    if (name) name->dnref();
    if (version) version->dnref();
  }
};

// Returns false, having set nothing, when either id is missing or empty, so collect skips that
// entry. A missing or unparsable "apiurl" falls back to the default URL.
bool readFacts(IHBMap *map, Facts *facts) {
  const char *device = map->getStringAtKey("deviceid");
  const char *service = map->getStringAtKey("serviceid");
  if (!device || !*device || !service || !*service) return false;
  facts->deviceid = device;
  facts->serviceid = service;
  const char *type = map->getStringAtKey("type");
  facts->type = type ? type : "";
  const char *api = map->getStringAtKey("apiurl");
  if (!api || !*api || HBURL__newFromString(&facts->apiurl, api) != BRERROR_NONE) {
    facts->apiurl = defaultURL();
  }
  facts->name = newText(map->getStringAtKey("name"));
  facts->version = newText(map->getStringAtKey("version"));
  const char *space = map->getStringAtKey("space");
  facts->spaceText = space ? space : "";
  facts->space = qxsvccache__parseSpace(space);
  return true;
}

std::string urlText(IHBURL *url) {
  if (!url) return "(null)";
  char buffer[512];
  url->toString(buffer, sizeof buffer);
  return buffer;
}

// Under the lock: updates the node of `facts` or creates it; the new
// node's log line names it with `what`.
void mergeLocked(Facts *facts, const char *what) {
  int64_t at = now();
  Key key(facts->deviceid, facts->serviceid);
  auto found = g_state.nodes.find(key);
  Node *node = found == g_state.nodes.end() ? nullptr : found->second;
  bool fresh = node == nullptr;
  if (fresh) {
    node = new (std::nothrow) Node;
    if (!node) return;
    node->deviceid = facts->deviceid;
    node->serviceid = facts->serviceid;
    g_state.nodes[key] = node;
  }
  // what is "service" for service entries; any other value counts as an album root.
  bool album = strcmp(what, "service") != 0;
  // An album entry for a key already held by a service only refreshes confirmed, keeping the
  // service's URL, name and space.
  if (album && node->service) {
    node->confirmed = at;
    return;
  }
  // A service entry takes over a node that an album created and marks it as a service, so later
  // album entries stop overwriting it.
  node->service = !album;
  if (node->apiurl) node->apiurl->dnref();
  // The URL and the space are always replaced, and the URL moves into the node so the Facts no
  // longer releases it. Name and version move only when present, so an entry without a name keeps
  // the node's old one.
  node->apiurl = std::exchange(facts->apiurl, nullptr);
  if (facts->name) {
    if (node->name) node->name->dnref();
    node->name = std::exchange(facts->name, nullptr);
  }
  if (facts->version) {
    if (node->version) node->version->dnref();
    node->version = std::exchange(facts->version, nullptr);
  }
  node->space = facts->space;
  node->updated = node->confirmed = at;
  if (!fresh) return;
  const char *name = node->name ? node->name->getString() : "";
  if (strcmp(what, "service") == 0) {
    brlog(kTag, BRLOG_INFO, "  -- NEW SERVICE: [%s:%s] [%s] '%s' @ %s [%s]\n",
          node->deviceid.c_str(), node->serviceid.c_str(), facts->type.c_str(), name,
          urlText(node->apiurl).c_str(), facts->spaceText.c_str());
  } else {
    brlog(kTag, BRLOG_INFO, "  -- NEW ALBUM ROOT: [%s:%s] '%s' @ %s [%s]\n", node->deviceid.c_str(),
          node->serviceid.c_str(), name, urlText(node->apiurl).c_str(), facts->spaceText.c_str());
  }
}

// This is a prefix test: rfind starting at 0 can match only at the start of type.
bool isPlugFS(const std::string &type) { return type.rfind("vqz:plugfs", 0) == 0; }

// A copy of the token, or empty when none is cached.
std::string tokenCopy() {
  BRMutexLock guard(g_state.lock);
  return g_state.token ? g_state.token : "";
}

// severity lets getService failures log at INFO while list failures log as errors.
void logFailure(HBRPCGeneric *rpc, brerror_t rc, const char *method, int severity) {
  if (rc == BRERROR_FAULT) {
    const char *description = rpc->getArgumentByName("errorDescription");
    brlog(kTag, severity, "FAILED %s RPC: %d %s\n", method, rpc->getLastErrorCode(),
          description ? description : "");
  } else {
    brlog(kTag, severity, "FAILED %s RPC Client Error: %d %s\n", method, rc, brerror_tostring(rc));
  }
}

// The caller sets a type list before each list call, because fullUpdate reuses one RPC for two
// differently typed replies.
HBRPCGeneric *newRPC(IHBURL *url) {
  IHBHTTPConnPool *pool = nullptr;
  HBHTTPConnPool__getInstance(&pool);
  auto *rpc = new (std::nothrow) HBRPCGeneric(url, pool);
  if (pool) pool->dnref();
  return rpc;
}

// Reads every map of the list `name` in the last reply into `out`.
void collect(HBRPCGeneric *rpc, const char *name, const char *inner, std::vector<Facts *> *out) {
  HBRef<IHBIter> list(rpc->getArgumentIterator(name));
  if (!list) return;
  for (;;) {
    IHBMap *element = nullptr;
    hbtype_t type = HBTYPE_IID_IHBMAP;
    brerror_t rc = list->getNext(&type, reinterpret_cast<void **>(&element));
    if (rc < 0) break;  // the end, or an element that is not a map
    if (!element) continue;
    HBRef<IHBMap> map(element);
    // For albums, each element carries the service facts in its inner map; elements without that
    // map are skipped.
    if (inner) {
      IHBMap *root = nullptr;
      if (element->getAtKey(inner, HBTYPE_IID_IHBMAP, reinterpret_cast<void **>(&root)) < 0 ||
          !root) {
        continue;
      }
      map.reset(root);
    }
    auto *facts = new (std::nothrow) Facts;
    // If allocation fails, the remaining elements are not read.
    if (!facts) break;
    if (!readFacts(map.get(), facts)) {
      delete facts;
      continue;
    }
    out->push_back(facts);
  }
}

// Facts are merged only while a token is still set, so a flush or a user change during the RPC
// discards them. servicesOnly keeps only plugfs-typed entries, markUpdate restarts the update
// timer, and every Facts is deleted afterwards whether merged or not.
void mergeAll(std::vector<Facts *> &facts, bool servicesOnly, const char *what, bool markUpdate) {
  {
    BRMutexLock guard(g_state.lock);
    if (g_state.token) {
      for (Facts *f : facts) {
        if (!servicesOnly || isPlugFS(f->type)) mergeLocked(f, what);
      }
      if (markUpdate) g_state.lastUpdate = now();
    }
  }
  for (Facts *f : facts) delete f;
  facts.clear();
}

brerror_t retrieveToken() {
  char text[512] = {0};
  // The address comes from "svcurlsecure" first, then "svcurl", then the built-in default.
  if (HBProperites__getProperty("svcurlsecure", text, sizeof text) < 0 || !*text) {
    if (HBProperites__getProperty("svcurl", text, sizeof text) < 0 || !*text) {
      snprintf(text, sizeof text, "%s", SvcUrl::GetApiDefault());
    }
  }
  IHBURL *url = nullptr;
  if (HBURL__newFromString(&url, text) != BRERROR_NONE) return BRERROR_INVALID_ARGUMENT;
  HBRef<IHBURL> held(url);
  // A plain http address is moved to https, and port 80 to 443; any other port stays as it is.
  if (strcmp(url->getScheme(), "http") == 0) {
    url->setScheme("https");
    if (url->getPort() == 80) url->setPort(443);
  }
  HBRef<HBRPCGeneric> rpc(newRPC(url));
  if (!rpc) return BRERROR_NO_MEMORY;
  brerror_t rc = rpc->syncOp("getOwnerAuth", nullptr);
  // No owner account behind this address: only a sign-in can bring a token.
  if (rc == BRERROR_FAULT && rpc->getLastErrorCode() == kFaultNoOwner) return BRERROR_TRY_AGAIN;
  if (rc < 0) return rc;
  const char *token = rpc->getArgumentByName("valtoken");
  if (token && *token) {
    // The token is a secret: only its first characters reach the log.
    brlog(kTag, BRLOG_INFO, "Retrieved valtoken from central service: %s\n", masked(token).c_str());
    BRMutexLock guard(g_state.lock);
    // A token stored in the meantime, for example by qxsvccache__init, is kept.
    if (!g_state.token) g_state.token = strdup(token);
  }
  // Success is reported even when the reply held no token; the worker then finds no token and logs
  // the failure.
  return BRERROR_NONE;
}

void *workerMain(void *) {
  brlog(kTag, BRLOG_INFO, "Thread Starting\n");
  // Once the service reports no owner, later fetch requests are ignored for the rest of this
  // thread's life.
  bool waitingForPlug = false;
  for (;;) {
    uint32_t message = 0;
    void *pointer = nullptr;
    brerror_t rc = brmsgqueue__get(g_state.queue, &message, &pointer, kWaitMs);
    // The one-second wait ended with no message. The periodic update runs when a token is set and
    // more than kUpdateEveryMs has passed since the last services merge; with lastUpdate 0 and now
    // 900000, it is due.
    if (rc == BRERROR_TIMED_OUT) {
      bool due = false;
      {
        BRMutexLock guard(g_state.lock);
        due = g_state.token && now() - g_state.lastUpdate > kUpdateEveryMs;
      }
      if (due) qxsvccache__fullUpdate();
      continue;
    }
    if (rc < 0) {
      brlog(kTag, BRLOG_ERROR, "Unexpected error: %d\n", rc);
      continue;
    }
    if (message == kMsgExit) break;
    if (message == kMsgUpdate) {
      if (!tokenCopy().empty()) qxsvccache__fullUpdate();
    } else if (message == kMsgFetchToken) {
      if (!tokenCopy().empty() || waitingForPlug) continue;
      brerror_t got = retrieveToken();
      if (got == BRERROR_TRY_AGAIN) {
        brlog(kTag, BRLOG_WARNING, "Waiting for plug to go online...\n");
        waitingForPlug = true;
      } else if (!tokenCopy().empty()) {
        qxsvccache__fullUpdate();
      } else {
        for (int i = 0; i < 3; ++i) {
          brlog(kTag, BRLOG_ERROR,
                "qxsvccache__retrieveValtoken() returned %d -- THIS WILL NEVER RECOVER!!!\n", got);
        }
      }
    } else {
      // The message number is printed through the pointer format.
      brlog(kTag, BRLOG_ERROR, "Unexpected message: %p\n",
            reinterpret_cast<void *>(static_cast<uintptr_t>(message)));
    }
  }
  brlog(kTag, BRLOG_INFO, "Thread Exiting\n");
  return nullptr;
}

}  // namespace

// "free/total" yields free, so "1024/4096" gives 1024. A null text gives
// QXSVCCACHE_UNLIMITED_SPACE, and text that does not parse gives -1.
int64_t qxsvccache__parseSpace(const char *text) {
  if (!text) return QXSVCCACHE_UNLIMITED_SPACE;
  long long free = 0, total = 0;
  if (sscanf(text, "%lld/%lld", &free, &total) != 2) return -1;
  return free;
}

// A null clock returns to the tick counter.
void qxsvccache__setClock(int64_t (*clock)(void *), void *user) {
  ensureState();
  BRMutexLock guard(g_state.lock);
  g_state.now = clock;
  g_state.nowUser = user;
}

// A null token clears a stored one and requests a fetch, and a different token drops every cached
// node first. The same token changes nothing. Without a stored token, a given one is stored;
// otherwise a fetch is requested.
void qxsvccache__init(const char *token, unsigned flags) {
  ensureState();
  std::vector<Node *> dropped;
  bool fetch = false;
  {
    BRMutexLock guard(g_state.lock);
    if (g_state.token && !token) {
      free(g_state.token);
      g_state.token = nullptr;
      fetch = true;
    } else if (g_state.token && strcmp(g_state.token, token) != 0) {
      brlog(kTag, BRLOG_WARNING, "USER CHANGE WITHOUT FLUSH!  Compensating\n");
      dropped = takeAllLocked();
      free(g_state.token);
      g_state.token = strdup(token);
    } else if (!g_state.token) {
      if (token) {
        g_state.token = strdup(token);
      } else {
        fetch = true;
      }
    }
  }
  release(dropped);
  if ((flags & QXSVCCACHE_START_WORKER) && !workerRunning()) {
    brthread_t thread = nullptr;
    if (brthread__new(&thread, workerMain, nullptr, kTag) == BRERROR_NONE) {
      BRMutexLock guard(g_state.lock);
      g_state.worker = thread;
    }
  }
  // The fetch request is queued before the update request, so the worker tries for a token first.
  // Without a worker, both messages stay in the queue and posting does not block.
  if (fetch) post(kMsgFetchToken);
  post(kMsgUpdate);
}

// A running worker keeps running; it skips update requests until a token is set again.
void qxsvccache__flush() {
  ensureState();
  brlog(kTag, BRLOG_INFO, "Flushing cache...\n");
  std::vector<Node *> dropped;
  {
    BRMutexLock guard(g_state.lock);
    dropped = takeAllLocked();
    free(g_state.token);
    g_state.token = nullptr;
  }
  release(dropped);
}

void qxsvccache__shutdown() {
  ensureState();
  brlog(kTag, BRLOG_INFO, "Shutting down...\n");
  // Nodes and token go first; then the worker is sent kMsgExit with waiting allowed, since it is
  // still emptying the queue, and joined.
  qxsvccache__flush();
  brthread_t worker = nullptr;
  {
    BRMutexLock guard(g_state.lock);
    worker = std::exchange(g_state.worker, nullptr);
  }
  if (worker) {
    brmsgqueue__put(g_state.queue, kMsgExit, nullptr, true);
    brthread__join(worker);
  }
  // Messages left for a worker that is gone would only confuse the next.
  uint32_t message;
  void *pointer;
  while (brmsgqueue__get(g_state.queue, &message, &pointer, 0) >= 0) {}
}

// Expiry runs before the token check, so stale nodes are dropped even when nobody is signed in; a
// node confirmed at 0 is dropped at 2700001.
void qxsvccache__fullUpdate() {
  ensureState();
  std::vector<Node *> expired;
  {
    BRMutexLock guard(g_state.lock);
    int64_t at = now();
    for (auto it = g_state.nodes.begin(); it != g_state.nodes.end();) {
      if (at - it->second->confirmed >= kExpireAfterMs) {
        brlog(kTag, BRLOG_INFO, "  -- EXPIRING STALE SERVICE: [%s:%s]\n",
              it->second->deviceid.c_str(), it->second->serviceid.c_str());
        expired.push_back(it->second);
        it = g_state.nodes.erase(it);
      } else {
        ++it;
      }
    }
  }
  release(expired);
  std::string token = tokenCopy();
  if (token.empty()) {
    brlog(kTag, BRLOG_DEBUG, "Skipping Update - Not logged in...\n");
    return;
  }
  brlog(kTag, BRLOG_INFO, "Updating Service Cache...\n");
  HBRef<IHBURL> url(defaultURL());
  if (!url) return;
  HBRef<HBRPCGeneric> rpc(newRPC(url.get()));
  if (!rpc) return;
  std::vector<Facts *> facts;
  rpc->useTypeList(kServiceTypes);
  brerror_t rc = rpc->syncOp("listServices", "valtoken", token.c_str(), nullptr);
  // A failed "listServices" still lets "listAlbums" run, but the update timer is not restarted.
  if (rc < 0) {
    logFailure(rpc.get(), rc, "listServices", BRLOG_ERROR);
  } else {
    collect(rpc.get(), "services", nullptr, &facts);
    mergeAll(facts, true, "service", true);
  }
  rpc->useTypeList(kAlbumTypes);
  rc = rpc->syncOp("listAlbums", "shared", "1", "valtoken", token.c_str(), nullptr);
  if (rc < 0) {
    logFailure(rpc.get(), rc, "listAlbums", BRLOG_ERROR);
    return;
  }
  collect(rpc.get(), "albums", "root", &facts);
  mergeAll(facts, false, "album", false);
}

// Refreshes a single service through "getService". Like full updates, it merges only plugfs
// services, and it leaves the update timer alone.
void qxsvccache__forceUpdate(const char *deviceid, const char *serviceid) {
  ensureState();
  std::string token = tokenCopy();
  if (token.empty()) {
    brlog(kTag, BRLOG_INFO, "Skipping Update - Not logged in...\n");
    return;
  }
  brlog(kTag, BRLOG_INFO, "Updating Service Cache...\n");
  HBRef<IHBURL> url(defaultURL());
  if (!url) return;
  HBRef<HBRPCGeneric> rpc(newRPC(url.get()));
  if (!rpc) return;
  brerror_t rc =
      rpc->syncOp("getService", "valtoken", token.c_str(), "deviceid", deviceid ? deviceid : "",
                  "serviceid", serviceid ? serviceid : "", nullptr);
  if (rc < 0) {
    logFailure(rpc.get(), rc, "getService", BRLOG_INFO);
    return;
  }
  HBRef<IHBMap> service(rpc->getArgumentMap("service"));
  if (!service) return;
  auto *facts = new (std::nothrow) Facts;
  if (!facts) return;
  std::vector<Facts *> all;
  if (readFacts(service.get(), facts)) {
    all.push_back(facts);
  } else {
    delete facts;
  }
  mergeAll(all, true, "service", false);
}

IHBURL *qxsvccache__getAPIURL(const char *deviceid, const char *serviceid) {
  ensureState();
  // Returns null for an uncached service, so callers choose their own fallback; a node without a
  // URL gives the default one. The result is a copy the caller owns.
  if (!deviceid || !serviceid) return nullptr;
  BRMutexLock guard(g_state.lock);
  auto found = g_state.nodes.find(Key(deviceid, serviceid));
  if (found == g_state.nodes.end()) return nullptr;
  if (!found->second->apiurl) return defaultURL();
  IHBURL *copy = nullptr;
  HBURL__copy(&copy, found->second->apiurl);
  return copy;
}

IHBURL *qxsvccache__getDefaultAPIURL() { return defaultURL(); }

IHBStr *qxsvccache__getServiceName(const char *deviceid, const char *serviceid) {
  ensureState();
  BRMutexLock guard(g_state.lock);
  Node *node = nullptr;
  // With both ids null, the first node in key order answers; with only one of them null, the
  // result is null. The returned string carries a new reference.
  if (!deviceid && !serviceid) {
    if (!g_state.nodes.empty()) node = g_state.nodes.begin()->second;
  } else if (deviceid && serviceid) {
    auto found = g_state.nodes.find(Key(deviceid, serviceid));
    if (found != g_state.nodes.end()) node = found->second;
  }
  if (!node || !node->name) return nullptr;
  node->name->upref();
  return node->name;
}

IHBStr *qxsvccache__getServiceVersion(const char *deviceid, const char *serviceid) {
  ensureState();
  if (!deviceid || !serviceid) return nullptr;
  BRMutexLock guard(g_state.lock);
  auto found = g_state.nodes.find(Key(deviceid, serviceid));
  if (found == g_state.nodes.end() || !found->second->version) return nullptr;
  found->second->version->upref();
  return found->second->version;
}

// The argument is ignored; the result is a new string holding the stored token.
IHBStr *qxsvccache__getOwnerCredentials(const char *) {
  ensureState();
  BRMutexLock guard(g_state.lock);
  return g_state.token ? newText(g_state.token) : nullptr;
}

int64_t qxsvccache__getFreeSpace(const char *deviceid, const char *serviceid) {
  ensureState();
  // Returns -1 for null ids or an unknown service.
  if (!deviceid || !serviceid) return -1;
  BRMutexLock guard(g_state.lock);
  auto found = g_state.nodes.find(Key(deviceid, serviceid));
  return found == g_state.nodes.end() ? -1 : found->second->space;
}

int64_t qxsvccache__consumeFreeSpace(const char *deviceid, const char *serviceid, unsigned amount) {
  ensureState();
  if (!deviceid || !serviceid) return -1;
  BRMutexLock guard(g_state.lock);
  auto found = g_state.nodes.find(Key(deviceid, serviceid));
  // Only a positive cached space is lowered, and never below 0: 100 less 150 gives 0.
  if (found != g_state.nodes.end() && found->second->space > 0) {
    Node *node = found->second;
    node->space = node->space > static_cast<int64_t>(amount) ? node->space - amount : 0;
  }
  return -1;
}
