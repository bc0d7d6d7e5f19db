// qxrpcftw: the remote folder walker, the cloud-side twin of brftw. It walks
// a file or a folder tree of a cloud service through "getFile" and paged
// "listFiles" calls, and hands each item's information map and kx URI to a
// callback. qxvfsftw__nftw is the walk through a per-service file system,
// which this client does not install.
//
// Reentrant; runs on the calling thread (the task queue's thread for the
// tasks) and makes its RPC calls there, one RPC object per folder being
// listed, so no reply is overwritten while its list is still being read.
// The maps and URIs handed to a callback are valid during that call; take a
// reference to keep them.
#pragma once

#include "data/hbmap.h"
#include "qximport/brftw.h"
#include "qximport/hbkxuri.h"

// Item types handed to the callback.
enum : int { QXRPCFTW_FILE = 0, QXRPCFTW_FOLDER = 1 };

// Children asked for per "listFiles" page; a page that comes back full
// means another may follow.
constexpr int QXRPCFTW_PAGE_SIZE = 500;
// Deepest level entered even for an unlimited walk: a service whose folders
// contain themselves must not exhaust the stack.
constexpr int QXRPCFTW_LEVEL_CAP = 256;

typedef int (*qxrpcftw_f)(const char *path, IHBMap *info, IHBKXURI *item, int type, brftw_s *state,
                          void *user);

// Walks `start` (device, service and file id). Files are reported with type
// 0; folders only with BRFTW_PREPOST (0x1000), once before their children
// (marked BRFTW_PREORDER_VISIT) and once after. The callback's results are
// brftw's. `maxLevel` -1 is unlimited, else folders below that level are
// listed. A service root ("0" named ".") at level 0 takes the service's name
// from the service cache. A failed listing ends that folder's listing only.
// Returns 0 once the walk ran (also when a callback stopped it), or the
// first "getFile" call's failure (a service error code negated).
brerror_t qxrpcftw__nftw(const char *valtoken, IHBKXURI *start, qxrpcftw_f callback, int maxLevel,
                         int flags, void *user);

// No service multiplexer is installed here: BRERROR_NO_ENTRY at once.
brerror_t qxvfsftw__nftw(const char *valtoken, IHBKXURI *start, qxrpcftw_f callback, int maxLevel,
                         int flags, void *user);
