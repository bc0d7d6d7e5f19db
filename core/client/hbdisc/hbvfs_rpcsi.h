// hbvfs_rpcsi: the service information cache. Per device id and service id
// (compared without regard to case) it keeps the service's record as the
// service directory returns it ("getService"): among other keys "apiurl",
// "fileurl" and "version". The RPC file systems ask it which endpoints to
// use; the daemon shares one cache among all of them.
//
// A record is refreshed lazily, by the first lookup 30 minutes or more
// after the last refresh (successful or not). Concurrent first lookups of
// one service make one call: the others wait for it (up to 2 s). A lookup
// never fails because the directory is unreachable: the entry comes back
// with its previous record, or none, and callers use their own endpoints.
//
// Thread-safe: one mutex guards the tree, the in-progress marks and the
// update times; the remote call is made without it.
#pragma once

#include <cstdint>

#include "base/brrbtree.h"
#include "base/brthread.h"
#include "data/hbmap.h"
#include "net/hbhttpconnpool.h"

constexpr int64_t HBVFSRPCSVCINFO_MAX_AGE_MS = 1800000;

class IHBVFSRPCSvcInfo : public IHBObj {
 public:
  // The held record's answers; without a record -15, null and -15.
  virtual brerror_t getAtKey(const char *key, hbtype_t *type, void **value) = 0;
  // Valid until the record is replaced twice (a refresh keeps the
  // previous record alive); copy what must live longer.
  virtual const char *getStringAtKey(const char *key) = 0;
  virtual brerror_t iterateKeys(IHBIter **out) = 0;
};

class IHBVFSRPCSvcInfoCache : public IHBObj {
 public:
  // A new reference, or null (a lookup that another thread kept busy).
  virtual IHBVFSRPCSvcInfo *getServiceInfo(const char *deviceID, const char *serviceID) = 0;
  // Seeds (or replaces) the record; it counts as fresh from now.
  virtual brerror_t updateServiceInfo(const char *deviceID, const char *serviceID, IHBMap *map) = 0;
  // Drops every entry.
  virtual brerror_t shutdown() = 0;
};

// The monotonic milliseconds the cache ages its records by.
typedef int64_t (*hbvfsrpcsi__clock_f)(void *user);

class HBVFSRPCSvcInfo;

class HBVFSRPCSvcInfoCache final : public IHBVFSRPCSvcInfoCache {
 public:
  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override;
  brerror_t getifc(hbtype_t id, void **out) override;

  IHBVFSRPCSvcInfo *getServiceInfo(const char *deviceID, const char *serviceID) override;
  brerror_t updateServiceInfo(const char *deviceID, const char *serviceID, IHBMap *map) override;
  brerror_t shutdown() override;

  // For tests: the clock (default brthread__getticks).
  void setClock(hbvfsrpcsi__clock_f clock, void *user);

 private:
  friend class HBVFSRPCSvcInfo;
  friend brerror_t HBVFSRPCSvcInfoCache__new(HBVFSRPCSvcInfoCache **, IHBHTTPConnPool *,
                                             const char *, const char *);
  HBVFSRPCSvcInfoCache() = default;
  ~HBVFSRPCSvcInfoCache() override;
  int64_t now();
  // Finds or creates the entry, under the mutex; logs which.
  HBVFSRPCSvcInfo *entryLocked(const char *deviceID, const char *serviceID);

  IHBHTTPConnPool *pool_ = nullptr;
  char *apiURL_ = nullptr;
  char *token_ = nullptr;
  HBRefCount refs_;
  brrbtree_t tree_{};
  brmutex_t mutex_ = nullptr;
  brcond_t updated_ = nullptr;
  hbvfsrpcsi__clock_f clock_ = nullptr;
  void *clockUser_ = nullptr;
};

// A missing pool is a programming error (the process ends). Copies both
// texts.
brerror_t HBVFSRPCSvcInfoCache__new(HBVFSRPCSvcInfoCache **out, IHBHTTPConnPool *pool,
                                    const char *apiURL, const char *token);
