/*
 * Walks one remote file, or a whole folder tree, through RPC calls. qxrpcftw__nftw fetches the
 * start item with "getFile" and passes it to visitFile or visitFolder. visitFolder pages through
 * "listFiles" in listChildren, and visitChild sends each child back to visitFile or visitFolder
 * according to its "type" string. A single Walk record carries the walk's inputs along with its
 * mutable path and level; each visit appends a name and truncates the path back, and visitChild
 * restores the level, so siblings see their parent's state. Callback results climb the recursion:
 * BRFTW_STOP ends the walk, BRFTW_SKIP_SIBLINGS ends one listing and BRFTW_SKIP_SUBTREE skips one
 * folder.
 */
#include "qximport/qxrpcftw.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/brlog.h"
#include "net/hbhttpconnpool.h"
#include "qximport/qxsvccache.h"
#include "rpc/hbrpcgeneric.h"

namespace {

constexpr const char *kTag = "RPCFTW";
constexpr const char *kWalkTag = "FTW";
const HBSoapType_s kListTypes[] = {{"files", HBSOAP_TYPE_LIST}, {nullptr, 0}};

// State shared by every step of one walk. api is borrowed from qxrpcftw__nftw, which holds it
// until the walk returns. path is the slash-joined chain of names from the start item down, and
// level is the depth, with 0 for the start item itself.
struct Walk {
  const char *valtoken;
  IHBKXURI *start;
  IHBURL *api;
  qxrpcftw_f callback;
  int maxLevel;
  int flags;
  void *user;
  std::string path;
  int32_t level;
};

// Returns null when the RPC cannot be allocated; the pool reference taken from getInstance is
// dropped once the RPC has been built.
HBRPCGeneric *newRPC(IHBURL *api) {
  IHBHTTPConnPool *pool = nullptr;
  HBHTTPConnPool__getInstance(&pool);
  auto *rpc = new (std::nothrow) HBRPCGeneric(api, pool);
  if (pool) pool->dnref();
  if (rpc) rpc->useTypeList(kListTypes);
  return rpc;
}

void logRPCError(HBRPCGeneric *rpc, brerror_t rc) {
  if (rc == BRERROR_FAULT) {
    const char *description = rpc->getArgumentByName("errorDescription");
    __brlog(kTag, BRLOG_ERROR, "   RPC Error Code: %d '%s'\n", rpc->getLastErrorCode(),
            description ? description : "");
  } else {
    __brlog(kTag, BRLOG_ERROR, "   RPC Local Error: %d '%s'\n", rc, brerror_tostring(rc));
  }
}

std::string startText(IHBKXURI *start) {
  HBRef<IHBStr> text(start->toString());
  return text && text->getString() ? text->getString() : "";
}

const char *nameOf(IHBMap *info) {
  const char *name = info->getStringAtKey("name");
  if (!name) name = info->getStringAtKey("filename");
  return name ? name : "";
}

// base is the offset of the last name in the path: "big/f001199" has its last slash at 3, so base
// is 4, and a path without a slash gives 0. The caller's flags pass through unchanged except for
// the preorder bit, which is set to match this visit.
int call(Walk *w, IHBMap *info, IHBKXURI *item, int type, bool preorder) {
  brftw_s state;
  size_t slash = w->path.rfind('/');
  state.base = slash == std::string::npos ? 0 : static_cast<int32_t>(slash + 1);
  state.level = w->level;
  state.flags = (w->flags & ~BRFTW_PREORDER_VISIT) | (preorder ? BRFTW_PREORDER_VISIT : 0);
  return w->callback(w->path.c_str(), info, item, type, &state, w->user);
}

// Appends `name` to the path; the caller restores the length.
void enter(Walk *w, const char *name) {
  if (!w->path.empty()) w->path += '/';
  w->path += name;
}

// Files are reported whatever the flags are. The callback's result is returned as it stands, so a
// BRFTW_STOP or BRFTW_SKIP_SIBLINGS from a file reaches the listing loop.
int visitFile(Walk *w, IHBMap *info) {
  const size_t saved = w->path.size();
  enter(w, nameOf(info));
  IHBKXURI *item = nullptr;
  HBKXURI__newRelativeFile(&item, w->start, info->getStringAtKey("fileid"));
  HBRef<IHBKXURI> held(item);
  int r = call(w, info, item, QXRPCFTW_FILE, false);
  w->path.resize(saved);
  return r;
}

int visitFolder(Walk *w, IHBMap *info);

// One child of a listing; -1 for an entry that was skipped.
int visitChild(Walk *w, IHBMap *child) {
  const char *type = child->getStringAtKey("type");
  const char *id = child->getStringAtKey("fileid");
  if (!type || !*type) {
    __brlog(kTag, BRLOG_WARNING, "Missing file type: '%s'\n", id ? id : "");
    return -1;
  }
  // The child sits one level below its parent, so a child of the start item is at level 1; the old
  // level is put back whichever branch runs.
  const int32_t level = w->level;
  w->level++;
  int r;
  if (strcmp(type, "0") == 0) {
    brlog(kTag, BRLOG_DEBUG2, "  -- FILE: [%s] '%s' %s\n", id ? id : "", nameOf(child),
          child->getStringAtKey("size") ? child->getStringAtKey("size") : "");
    r = visitFile(w, child);
  } else {
    // Any type other than "0", including "1", is walked as a folder; only the log level differs.
    if (strcmp(type, "1") == 0) {
      brlog(kTag, BRLOG_DEBUG2, "  --  DIR: [%s] '%s'\n", id ? id : "", nameOf(child));
    } else {
      brlog(kTag, BRLOG_INFO, "  --  UNKNOWN COLLECTION: [%s] '%s'\n", id ? id : "", nameOf(child));
    }
    r = visitFolder(w, child);
  }
  w->level = level;
  return r;
}

// Lists the folder page by page; BRFTW_STOP when a callback stopped the walk.
int listChildren(Walk *w, IHBMap *info) {
  const char *id = info->getStringAtKey("fileid");
  HBRef<HBRPCGeneric> rpc(newRPC(w->api));
  if (!rpc) return BRFTW_CONTINUE;
  char maxcount[16];
  snprintf(maxcount, sizeof maxcount, "%d", QXRPCFTW_PAGE_SIZE);
  // pageoffset is the page index, not an item offset. For 1200 children at 500 per page, the pages
  // asked for are 0, 1 and 2, and the third reply, with a count of 200, ends the loop.
  for (int page = 0;; page++) {
    char offset[16];
    snprintf(offset, sizeof offset, "%d", page);
    brerror_t rc =
        rpc->syncOp("listFiles", "valtoken", w->valtoken ? w->valtoken : "", "deviceid",
                    w->start->getDeviceid(), "serviceid", w->start->getServiceid(), "parentid",
                    id ? id : "", "maxcount", maxcount, "pageoffset", offset, nullptr);
    // A failed page ends this folder's listing only; returning BRFTW_CONTINUE lets the folder's
    // post visit and its siblings still run.
    if (rc < 0) {
      __brlog(kTag, BRLOG_ERROR, "Failed to list files via RPC: '%s'\n", id ? id : "");
      logRPCError(rpc.get(), rc);
      return BRFTW_CONTINUE;
    }
    HBRef<IHBIter> files(rpc->getArgumentIterator("files"));
    const char *count = rpc->getArgumentByName("count");
    const bool more = count && strtol(count, nullptr, 10) >= QXRPCFTW_PAGE_SIZE;
    int seen = 0;
    for (;;) {
      void *value = nullptr;
      hbtype_t type = HBTYPE_IID_IHBMAP;
      brerror_t got = files ? files->getNext(&type, &value) : BRERROR_OUT_OF_RANGE;
      if (got == BRERROR_OUT_OF_RANGE) break;
      seen++;
      // An element that is not a map is no file record.
      if (got < 0 || !value) continue;
      HBRef<IHBMap> child(static_cast<IHBMap *>(value));
      int r = visitChild(w, child.get());
      // BRFTW_SKIP_SIBLINGS ends the listing of this folder but is not passed on, so the parent's
      // listing continues.
      if (r == BRFTW_STOP) return BRFTW_STOP;
      if (r == BRFTW_SKIP_SIBLINGS) return BRFTW_CONTINUE;
    }
    // A page without children cannot be followed by one with some: a
    // service that claims more forever ends here.
    if (!more || seen == 0) return BRFTW_CONTINUE;
  }
}

int visitFolder(Walk *w, IHBMap *info) {
  const size_t saved = w->path.size();
  const char *name = nameOf(info);
  const char *id = info->getStringAtKey("fileid");
  HBRef<IHBStr> serviceName;
  // Only the start item can be renamed this way, when it is a service root. If the cache has no
  // name for the service, "." stays.
  if (w->level == 0 && id && strcmp(id, "0") == 0 && strcmp(name, ".") == 0) {
    serviceName.reset(
        qxsvccache__getServiceName(w->start->getDeviceid(), w->start->getServiceid()));
    if (serviceName && serviceName->getString()) name = serviceName->getString();
  }
  enter(w, name);
  IHBKXURI *item = nullptr;
  HBKXURI__newRelativeFile(&item, w->start, id);
  HBRef<IHBKXURI> held(item);
  int result = BRFTW_CONTINUE;
  bool listed = true;
  if (w->flags & BRFTW_PREPOST) {
    int r = call(w, info, item, QXRPCFTW_FOLDER, true);
    // A pre visit that answers BRFTW_STOP or BRFTW_SKIP_SUBTREE skips both the listing and the
    // post visit; only BRFTW_STOP is passed up.
    if (r == BRFTW_STOP || r == BRFTW_SKIP_SUBTREE) {
      listed = false;
      result = r == BRFTW_STOP ? BRFTW_STOP : BRFTW_CONTINUE;
    }
  }
  if (listed) {
    // Folders below the limit are listed. With maxLevel 1, the start folder at level 0 is listed,
    // while its child folders at level 1 are reported but not listed.
    int limit = w->maxLevel < 0 ? QXRPCFTW_LEVEL_CAP : w->maxLevel;
    if (w->level < limit) {
      if (listChildren(w, info) == BRFTW_STOP) {
        // A stop from a descendant restores the path and returns at once, with no post visit for
        // this folder.
        w->path.resize(saved);
        return BRFTW_STOP;
      }
    } else {
      brlog(kWalkTag, BRLOG_DEBUG,
            "%2d +++ DEPTH SPECIFIED BY MAXDEPTH EXCEEDED - NOT RECURSING (%s)!\n", w->level,
            w->path.c_str());
    }
    if (w->flags & BRFTW_PREPOST) {
      int r = call(w, info, item, QXRPCFTW_FOLDER, false);
      // BRFTW_STOP and BRFTW_SKIP_SIBLINGS from the post visit pass up to the parent's listing.
      result = r == BRFTW_SKIP_SUBTREE ? BRFTW_CONTINUE : r;
    }
  }
  w->path.resize(saved);
  return result;
}

}  // namespace

brerror_t qxrpcftw__nftw(const char *valtoken, IHBKXURI *start, qxrpcftw_f callback, int maxLevel,
                         int flags, void *user) {
  BRASSERT(start && callback);
  // An uncached service is still asked at the default API address.
  HBRef<IHBURL> api(qxsvccache__getAPIURL(start->getDeviceid(), start->getServiceid()));
  if (!api) api.reset(qxsvccache__getDefaultAPIURL());
  if (!api) return BRERROR_INVALID_ARGUMENT;
  HBRef<HBRPCGeneric> rpc(newRPC(api.get()));
  if (!rpc) return BRERROR_NO_MEMORY;
  const char *device = start->getDeviceid(), *service = start->getServiceid();
  const char *file = start->getFileid();
  brerror_t rc =
      rpc->syncOp("getFile", "valtoken", valtoken ? valtoken : "", "deviceid", device ? device : "",
                  "serviceid", service ? service : "", "fileid", file ? file : "", nullptr);
  if (rc < 0) {
    __brlog(kTag, BRLOG_ERROR, "Failed to get file via RPC: '%s'\n", startText(start).c_str());
    logRPCError(rpc.get(), rc);
    // A service fault with a positive code is returned negated, so a missing file gives
    // -HBERRCODE_NO_SUCH_FILE; local failures are returned as they are.
    if (rc == BRERROR_FAULT && rpc->getLastErrorCode() > 0) return -rpc->getLastErrorCode();
    return rc;
  }
  HBRef<IHBMap> info(rpc->getArgumentMap("file"));
  const char *type = info ? info->getStringAtKey("type") : nullptr;
  // A reply without a file map or a type ends the walk with no callback at all, and still reports
  // success.
  if (!type) {
    __brlog(kTag, BRLOG_WARNING, "Missing file type: '%s'\n", startText(start).c_str());
    return BRERROR_NONE;
  }
  // With an empty path at level 0, the start item's own name becomes the first path component.
  Walk w{valtoken, start, api.get(), callback, maxLevel, flags, user, std::string(), 0};
  if (strcmp(type, "0") == 0) {
    visitFile(&w, info.get());
  } else {
    visitFolder(&w, info.get());
  }
  return BRERROR_NONE;
}

brerror_t qxvfsftw__nftw(const char *, IHBKXURI *, qxrpcftw_f, int, int, void *) {
  return BRERROR_NO_ENTRY;
}
