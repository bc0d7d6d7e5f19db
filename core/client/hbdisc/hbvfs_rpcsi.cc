/*
 * Keeps one reference-counted entry per device id and service id in a red-black tree, and
 * refreshes each entry's record from the directory's "getService" call when it is first asked for
 * or has aged past HBVFSRPCSVCINFO_MAX_AGE_MS. getServiceInfo finds or creates the entry under the
 * cache mutex, then calls updateIfNeeded. That call marks the entry as updating, makes the remote
 * call without the mutex, and swaps the result in under the entry's own record lock. Threads that
 * find the mark set wait on the updated_ condition, which every finished refresh broadcasts.
 * updateServiceInfo seeds a record directly, and shutdown drops the tree's references to all
 * entries.
 */
#include "hbdisc/hbvfs_rpcsi.h"

#include <cstdlib>
#include <cstring>

#include "base/brlog.h"
#include "base/brstring.h"
#include "hbmeta/hbvfs_memmeta.h"
#include "rpc/hbrpcgeneric.h"

namespace {

// The tree's key: the ids of one entry.
struct SvcKey {
  const char *deviceID;
  const char *serviceID;
};

}  // namespace

// An entry keeps its own lock for the record so that it stays usable after
// the cache is gone; the cache is reached only from the cache's own calls
// (whose caller holds the cache), so the entry does not count it and the
// cache and its entries do not keep each other alive.
class HBVFSRPCSvcInfo final : public IHBVFSRPCSvcInfo {
 public:
  HBVFSRPCSvcInfo(HBVFSRPCSvcInfoCache *cache, const char *deviceID, const char *serviceID)
      : deviceID_(hbvfs__strdup(deviceID)), serviceID_(hbvfs__strdup(serviceID)), cache_(cache) {
    BRASSERT(cache != nullptr);
    BRASSERT(deviceID != nullptr);
    BRASSERT(serviceID != nullptr);
    // The key points at the entry's own copies, so it stays valid for as long as the entry lives,
    // whatever the caller later does with its strings.
    key_ = {deviceID_, serviceID_};
    // A failed lock leaves recordLock_ null, which ok() reports, so entryLocked discards the entry
    // instead of inserting it.
    if (brmutex__new_named(&recordLock_, BRMUTEX_HERE) < 0) recordLock_ = nullptr;
  }
  bool ok() const { return deviceID_ && serviceID_ && recordLock_; }

  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override {
    int32_t left = refs_.release();
    if (left == 0) delete this;
    return left;
  }
  brerror_t getifc(hbtype_t id, void **out) override {
    if (id != HBTYPE_IID_IHBOBJ) return BRERROR_NO_ENTRY;
    upref();
    *out = static_cast<IHBObj *>(this);
    return BRERROR_NONE;
  }

  brerror_t getAtKey(const char *key, hbtype_t *type, void **value) override {
    // copyRecord adds a reference so that a refresh running meanwhile cannot free the record under
    // this call; HBRef drops it on return.
    HBRef<IHBMap> record(copyRecord());
    if (!record) return BRERROR_FAULT;
    return record->getAtKey(key, type, value);
  }
  const char *getStringAtKey(const char *key) override {
    HBRef<IHBMap> record(copyRecord());
    if (!record) return nullptr;
    // The text belongs to the record, which record_ or retired_ keeps alive after HBRef lets go,
    // until two more replacements.
    return IHBMap__getStringAtKey(record.get(), key);
  }
  brerror_t iterateKeys(IHBIter **out) override {
    HBRef<IHBMap> record(copyRecord());
    if (!record) return BRERROR_FAULT;
    return record->iterateKeys(out);
  }

  // The record with a new reference, or null.
  IHBMap *copyRecord() {
    BRMutexLock lock(recordLock_);
    // Under recordLock_, so replaceRecord cannot drop the record between the read of record_ and
    // the new reference.
    if (record_) record_->upref();
    return record_;
  }

  // The superseded record stays alive until the next replacement so that
  // texts handed out just before a refresh stay valid.
  void replaceRecord(IHBMap *map) {
    BRMutexLock lock(recordLock_);
    // The new map gains its reference before retired_ loses one, so passing the map already held
    // as retired_ does not free it. A null map leaves the entry without a record.
    if (map) map->upref();
    if (retired_) retired_->dnref();
    retired_ = record_;
    record_ = map;
  }

  // 0, or -9 while another thread refreshes this entry.
  brerror_t updateIfNeeded(int64_t now);

  char *deviceID_;
  char *serviceID_;
  SvcKey key_;
  brmutex_t recordLock_ = nullptr;
  HBRefCount refs_;
  HBVFSRPCSvcInfoCache *cache_;
  bool updating_ = false;
  int64_t lastUpdate_ = 0;
  bool everUpdated_ = false;
  IHBMap *record_ = nullptr;
  IHBMap *retired_ = nullptr;

 private:
  ~HBVFSRPCSvcInfo() override {
    if (record_) record_->dnref();
    if (retired_) retired_->dnref();
    if (recordLock_) brmutex__destroy(recordLock_);
    free(deviceID_);
    free(serviceID_);
  }
};

brerror_t HBVFSRPCSvcInfo::updateIfNeeded(int64_t now) {
  brmutex__lock(cache_->mutex_);
  if (updating_) {
    brmutex__unlock(cache_->mutex_);
    return BRERROR_BUSY;
  }
  // Fresh while less than the maximum age has passed since the last attempt: with lastUpdate_ at
  // 1000, now 1800999 (a difference of 1799999) returns at once, while now 1801000 (a difference
  // of 1800000) refreshes. An entry never updated always refreshes.
  if (everUpdated_ && now - lastUpdate_ < HBVFSRPCSVCINFO_MAX_AGE_MS) {
    brmutex__unlock(cache_->mutex_);
    return BRERROR_NONE;
  }
  // The mark makes concurrent callers get BRERROR_BUSY instead of making a second call; the mutex
  // is released so the remote call does not hold up lookups of other services.
  updating_ = true;
  brmutex__unlock(cache_->mutex_);

  __brlog("VFSRPC", 16, "[%s][%s] Service updating...\n", deviceID_, serviceID_);
  __brlog("VFSRPC", 16, "GETSERVICE [%s][%s]\n", deviceID_, serviceID_);
  IHBMap *service = nullptr;
  // A new RPC object per refresh, sharing the cache's pool; if it cannot be made, the refresh
  // counts as failed.
  auto *rpc = new (std::nothrow) HBRPCGeneric(cache_->apiURL_, cache_->pool_);
  if (rpc) {
    if (rpc->syncOp("getService", "valtoken", cache_->token_, "deviceid", deviceID_, "serviceid",
                    serviceID_, nullptr) == 0) {
      // The map comes with a reference owned here: replaceRecord takes its own, and the dnref
      // below drops this one.
      service = rpc->getArgumentMap("service");
    }
    rpc->dnref();
  }

  // Without a map, the previous record, or none, stays.
  if (service) {
    replaceRecord(service);
    service->dnref();
  }
  brmutex__lock(cache_->mutex_);
  // A failed refresh is not retried before the record would age anyway:
  // an unreachable directory must not cost every lookup a call.
  lastUpdate_ = now;
  everUpdated_ = true;
  updating_ = false;
  // updating_ is cleared under this same mutex before the broadcast, so a woken waiter sees the
  // refresh as ended.
  brcond__broadcast(cache_->updated_);
  brmutex__unlock(cache_->mutex_);
  return BRERROR_NONE;
}

namespace {

// Orders by device id, then by service id, both without regard to case, so "KXCLOUD-DEV" and
// "kxcloud-dev" with the same service id find one entry.
int compareEntries(const void *a, const void *b) {
  auto *x = static_cast<const SvcKey *>(a);
  auto *y = static_cast<const SvcKey *>(b);
  int c = brstrcasecmp(x->deviceID, y->deviceID);
  return c ? c : brstrcasecmp(x->serviceID, y->serviceID);
}

int64_t defaultClock(void *) { return brthread__getticks(); }

}  // namespace

brerror_t HBVFSRPCSvcInfoCache__new(HBVFSRPCSvcInfoCache **out, IHBHTTPConnPool *pool,
                                    const char *apiURL, const char *token) {
  BRASSERT(pool != nullptr);
  auto *cache = new (std::nothrow) HBVFSRPCSvcInfoCache();
  if (!cache) return BRERROR_NO_MEMORY;
  cache->pool_ = pool;
  // The cache holds the pool until its destructor.
  pool->upref();
  // Null texts become empty copies, so apiURL_ and token_ are null only when a copy failed.
  cache->apiURL_ = hbvfs__strdup(apiURL ? apiURL : "");
  cache->token_ = hbvfs__strdup(token ? token : "");
  brrbtree__init(&cache->tree_, compareEntries, nullptr);
  cache->clock_ = defaultClock;
  brerror_t rc = BRERROR_NONE;
  if (!cache->apiURL_ || !cache->token_) rc = BRERROR_NO_MEMORY;
  if (rc == 0) rc = brmutex__new_named(&cache->mutex_, BRMUTEX_HERE);
  if (rc == 0) rc = brcond__new(&cache->updated_);
  // The destructor copes with a half-built cache: it checks each member before releasing it and
  // skips shutdown when the mutex was never made.
  if (rc < 0) {
    cache->dnref();
    return rc;
  }
  *out = cache;
  return BRERROR_NONE;
}

HBVFSRPCSvcInfoCache::~HBVFSRPCSvcInfoCache() {
  // Entries are dropped before the tree is torn down; without a mutex, nothing was ever inserted.
  if (mutex_) shutdown();
  brrbtree__deinit(&tree_);
  if (updated_) brcond__destroy(updated_);
  if (mutex_) brmutex__destroy(mutex_);
  if (pool_) pool_->dnref();
  free(apiURL_);
  free(token_);
}

int32_t HBVFSRPCSvcInfoCache::dnref() {
  int32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

brerror_t HBVFSRPCSvcInfoCache::getifc(hbtype_t id, void **out) {
  if (id != HBTYPE_IID_IHBOBJ) return BRERROR_NO_ENTRY;
  upref();
  *out = static_cast<IHBObj *>(this);
  return BRERROR_NONE;
}

void HBVFSRPCSvcInfoCache::setClock(hbvfsrpcsi__clock_f clock, void *user) {
  BRMutexLock lock(mutex_);
  // A null clock restores the default, so clock_ is never null.
  clock_ = clock ? clock : defaultClock;
  clockUser_ = user;
}

int64_t HBVFSRPCSvcInfoCache::now() {
  // Under the mutex, so a concurrent setClock cannot pair one clock with another's user pointer.
  BRMutexLock lock(mutex_);
  return clock_(clockUser_);
}

HBVFSRPCSvcInfo *HBVFSRPCSvcInfoCache::entryLocked(const char *deviceID, const char *serviceID) {
  SvcKey probe = {deviceID, serviceID};
  // The caller holds mutex_. A found entry comes back without a new reference; callers that keep
  // it add one themselves.
  brrbtree__node_s *node = brrbtree__findexact(&tree_, &probe);
  if (node) {
    __brlog("VFSRPC", 16, "[%s][%s] Found existing service\n", deviceID, serviceID);
    return static_cast<HBVFSRPCSvcInfo *>(node->data);
  }
  auto *entry = new (std::nothrow) HBVFSRPCSvcInfo(this, deviceID, serviceID);
  if (!entry) return nullptr;
  // The entry's creation reference is the one the tree keeps; on a failed check or insert,
  // dropping it deletes the entry.
  if (!entry->ok() || !brrbtree__insert(&tree_, &entry->key_, entry)) {
    entry->dnref();
    return nullptr;
  }
  __brlog("VFSRPC", 16, "[%s][%s] Created new service\n", deviceID, serviceID);
  return entry;
}

IHBVFSRPCSvcInfo *HBVFSRPCSvcInfoCache::getServiceInfo(const char *deviceID,
                                                       const char *serviceID) {
  BRASSERT(deviceID != nullptr);
  BRASSERT(serviceID != nullptr);
  __brlog("VFSRPC", 16, "[%s][%s] Looking up service\n", deviceID, serviceID);
  brmutex__lock(mutex_);
  HBVFSRPCSvcInfo *entry = entryLocked(deviceID, serviceID);
  // Referenced before the mutex is released, so a concurrent shutdown dropping the tree's
  // reference cannot delete the entry while this lookup uses it.
  if (entry) entry->upref();
  brmutex__unlock(mutex_);
  if (!entry) return nullptr;
  // Up to four turns; each busy answer waits at most 500 ms on updated_, the 2 s in all that the
  // header allows, before asking again.
  for (int attempt = 0; attempt < 4; attempt++) {
    if (entry->updateIfNeeded(now()) != BRERROR_BUSY) return entry;
    // Woken as soon as the other thread's refresh ends.
    brmutex__lock(mutex_);
    // updating_ is read under the mutex the refresher clears it under, so a refresh that ended
    // before this lock is not waited for and its broadcast cannot be missed.
    if (entry->updating_) brcond__timedwait(updated_, mutex_, 500);
    brmutex__unlock(mutex_);
  }
  __brlog("VFSRPC", 2, "[%s][%s] Service didn't update in time!\n", deviceID, serviceID);
  // Only this lookup's reference is dropped; the entry stays in the tree for later lookups.
  entry->dnref();
  return nullptr;
}

brerror_t HBVFSRPCSvcInfoCache::updateServiceInfo(const char *deviceID, const char *serviceID,
                                                  IHBMap *map) {
  BRASSERT(deviceID != nullptr);
  BRASSERT(serviceID != nullptr);
  // now() takes mutex_ itself, so the time is read before the lock below.
  int64_t at = now();
  BRMutexLock lock(mutex_);
  HBVFSRPCSvcInfo *entry = entryLocked(deviceID, serviceID);
  if (!entry) return BRERROR_NO_MEMORY;
  entry->replaceRecord(map);
  // The time and flag make the seeded record count as fresh for the full maximum age, so no lookup
  // calls the directory until then.
  entry->lastUpdate_ = at;
  entry->everUpdated_ = true;
  return BRERROR_NONE;
}

brerror_t HBVFSRPCSvcInfoCache::shutdown() {
  BRMutexLock lock(mutex_);
  for (brrbtree__node_s *node = brrbtree__first(&tree_); node;
       node = brrbtree__next(&tree_, node)) {
    // Drops the tree's reference only; entries that callers still hold keep their records usable.
    static_cast<HBVFSRPCSvcInfo *>(node->data)->dnref();
  }
  // Empties the tree without touching the entries, whose references were dropped above.
  brrbtree__removeall(&tree_);
  return BRERROR_NONE;
}
