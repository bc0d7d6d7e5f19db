// qxsvccache: the process-wide cache of the signed-in user's cloud services
// (API URL, display name, version, free space) and of the user's validation
// token, for the transfer code.
//
// A set of plain functions over module state, callable from any thread. One
// worker thread, "SVCCACHE", refreshes the cache from "listServices" and
// "listAlbums" when asked and every 15 minutes while a token is cached;
// services not confirmed for 45 minutes expire. The cache lock guards the
// token, the nodes and the update time; every getter copies or counts what
// it returns before the lock is released, and no lock is held during an RPC
// call. Results of an update are merged only while a token is still cached,
// so a sign-out during an update leaves the cache empty.
#pragma once

#include <cstdint>

#include "data/hbstr.h"
#include "net/hburl.h"

// The application's default service API URL, set by the application shell
// at start; the cache answers it for services without an API URL of their
// own, and runs its updates against it. Null means the built-in default.
extern IHBURL *g_qximport__svcurl;

// Free space of a service that reports none: no upload is refused for space.
constexpr int64_t QXSVCCACHE_UNLIMITED_SPACE = 1152921504606846975LL;  // 2^60 - 1
// flags of qxsvccache__init: start the worker thread when none runs.
constexpr unsigned QXSVCCACHE_START_WORKER = 0x1;

// Keeps a copy of `token` (null: asks the central service for the owner's
// token); signing in as another user without a flush empties the cache
// first. Then asks for a full update. Always succeeds.
void qxsvccache__init(const char *token, unsigned flags);
// Empties the cache and drops the token (sign-out).
void qxsvccache__flush();
// Flushes, stops the worker and waits for it.
void qxsvccache__shutdown();

// New references, or null when the service is not cached.
IHBURL *qxsvccache__getAPIURL(const char *deviceid, const char *serviceid);
// The default service API URL (g_qximport__svcurl, else the built-in one)
// as a new reference, for callers whose service is not cached.
IHBURL *qxsvccache__getDefaultAPIURL();
// Both null: the name of the first service by device and service id.
IHBStr *qxsvccache__getServiceName(const char *deviceid, const char *serviceid);
IHBStr *qxsvccache__getServiceVersion(const char *deviceid, const char *serviceid);
// The cached token as a new string, or null; `deviceid` has no effect.
IHBStr *qxsvccache__getOwnerCredentials(const char *deviceid);
// Bytes free; -1 when the service is not cached or reported no number.
int64_t qxsvccache__getFreeSpace(const char *deviceid, const char *serviceid);
// Subtracts `amount` from a positive free space, not below 0. Returns -1.
int64_t qxsvccache__consumeFreeSpace(const char *deviceid, const char *serviceid, unsigned amount);
// Refreshes one service now with "getService", on the caller's thread.
void qxsvccache__forceUpdate(const char *deviceid, const char *serviceid);

// For tests and the worker: one full update on the calling thread (expiry,
// "listServices", "listAlbums").
void qxsvccache__fullUpdate();
// For tests: the millisecond clock (brthread__getticks by default).
void qxsvccache__setClock(int64_t (*now)(void *), void *user);
// The free space of a "space" text ("free/total"): null gives the
// unlimited value, text that is not two numbers gives -1.
int64_t qxsvccache__parseSpace(const char *text);
