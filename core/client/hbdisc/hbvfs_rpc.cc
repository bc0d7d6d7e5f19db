/*
 * Mounts a file service reached through SOAP-style RPC calls as a VFS. HBVFSRPC__new signs in with
 * a password or takes a token, finds the device and service through listServices when they are not
 * given, and init copies the ids, sets up the service-info cache and builds the root folder. Each
 * operation asks HBVFSRPC__getBestRPC for a fresh call object aimed at the service's own API URL
 * when the cache knows one, and turns reply maps into HBVFSRPCMetadata through fromMap. Files open
 * HTTP streams wrapped in HBVFSRPCStream, which tracks position and growth and registers its inner
 * stream with the file under the VFS mutex so setFileSize can sync it; HBVFSRPCIterator lists a
 * folder one listFiles page at a time. The same mutex guards the API and file URLs that updateURLs
 * can replace.
 */
#include "hbdisc/hbvfs_rpc.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/brcrypto.h"
#include "base/brlog.h"
#include "base/brstring.h"
#include "base/brunicode.h"
#include "data/hbversion.h"
#include "net/hbhttpstream.h"

namespace {

constexpr const char *kTag = "VFSRPC";
// Replies decode these elements as lists even when they hold a single entry, so callers can ask
// for an iterator over files and services.
const HBSoapType_s kListTypes[] = {
    {"files", HBSOAP_TYPE_LIST}, {"services", HBSOAP_TYPE_LIST}, {nullptr, 0}};

// A strict unsigned decimal: digits only, no overflow. Service numbers
// that are not numbers must not become sizes or times.
bool parseDecimal(const char *text, int64_t *out) {
  if (!text || !*text) return false;
  int64_t value = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    int digit = *p - '0';
    // Overflow check before multiplying: with value 922337203685477580, digit 7 still fits and
    // gives INT64_MAX, while digit 8 lowers the bound to 922337203685477579 and the text is
    // refused.
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

bool parseInt32(const char *text, int32_t *out) {
  if (!text) return false;
  bool negative = *text == '-';
  int64_t value = 0;
  // A lone minus reaches parseDecimal as an empty text and fails; the magnitude is capped at
  // INT32_MAX, so -2147483647 is accepted but -2147483648 is refused.
  if (!parseDecimal(negative ? text + 1 : text, &value) || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

int64_t nowMs() { return brthread__getnowtime(); }

const char *idOf(IHBMetadataFile *file, const char *fallback) {
  // Used for log lines and call arguments: a null file, or one without an id or name, gives the
  // fallback.
  return file && file->getID() ? file->getID() : fallback;
}
const char *nameOf(IHBMetadataFile *file, const char *fallback) {
  return file && file->getFileName() ? file->getFileName() : fallback;
}

// The RPC face of a metadata object (a new reference), or null.
IHBVFSRPCMetadata *rpcFace(IHBMetadataFile *file) {
  void *ifc = nullptr;
  // The returned interface carries its own reference; callers hold it in an HBRef.
  if (!file || file->getifc(HBTYPE_IID_IHBVFSRPCMETADATA, &ifc) < 0) return nullptr;
  return static_cast<IHBVFSRPCMetadata *>(ifc);
}

// Percent-encodes one path segment: ids and tokens come from the service
// and the user and must neither leave their segment nor break the request
// line.
bool appendSegment(char *url, size_t size, const char *segment) {
  static const char kHex[] = "0123456789ABCDEF";
  // Appends at the current end; on false the caller treats the URL as too long and discards it.
  size_t at = strlen(url);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(segment); *p; p++) {
    bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                 *p == '-' || *p == '_' || *p == '.' || *p == '~';
    if (plain) {
      // A plain byte needs room for itself and the terminator, an escaped byte for three
      // characters and the terminator. A space becomes %20 and a slash %2F, so a segment can never
      // add a path level.
      if (at + 1 >= size) return false;
      url[at++] = static_cast<char>(*p);
    } else {
      if (at + 3 >= size) return false;
      url[at++] = '%';
      url[at++] = kHex[*p >> 4];
      url[at++] = kHex[*p & 15];
    }
  }
  url[at] = 0;
  return true;
}

bool appendText(char *out, size_t size, const char *text) {
  size_t at = strlen(out), length = strlen(text);
  // All or nothing: text that would not fit with its terminator leaves out unchanged.
  if (at + length >= size) return false;
  memcpy(out + at, text, length + 1);
  return true;
}

// A token fit for a cookie header: printable, without separators.
bool cookieSafe(const char *token) {
  for (const char *p = token; *p; p++) {
    // Control characters, space, DEL and the cookie separators end the check; an empty token is
    // refused by the final test.
    if (*p <= ' ' || *p >= 127 || *p == ';' || *p == ',' || *p == '"' || *p == '\\') return false;
  }
  return *token != 0;
}

bool isIPv4(const char *host) {
  struct in_addr address;
  // Only dotted IPv4 text passes; host names and IPv6 literals give false.
  return host && inet_pton(AF_INET, host, &address) == 1;
}

}  // namespace

// ---------------------------------------------------------------- HBVFSRPC

brerror_t HBVFSRPC__new(HBVFSRPC **out, const HBVFSRPC__credentials_t *credentials,
                        IHBVFSRPCSvcInfoCache *cache, IHBMap *rootMap, const char *deviceID,
                        const char *serviceID, IHBVFSRPCAlbumInfo *album, const char *apiURL,
                        const char *fileURL, IHBHTTPConnPool *pool, uint32_t clientType) {
  HBRef<IHBURL> api, files;
  // A null URL text is parsed as the empty string, and a parse failure is returned before any VFS
  // work. The local references are dropped on return, so the other overload must take its own.
  brerror_t rc = HBURL__newFromString(api.out(), apiURL ? apiURL : "");
  if (rc < 0) return rc;
  rc = HBURL__newFromString(files.out(), fileURL ? fileURL : "");
  if (rc < 0) return rc;
  return HBVFSRPC__new(out, credentials, cache, rootMap, deviceID, serviceID, album, api.get(),
                       files.get(), pool, clientType);
}

brerror_t HBVFSRPC__new(HBVFSRPC **out, const HBVFSRPC__credentials_t *credentials,
                        IHBVFSRPCSvcInfoCache *cache, IHBMap *rootMap, const char *deviceID,
                        const char *serviceID, IHBVFSRPCAlbumInfo *album, IHBURL *apiURL,
                        IHBURL *fileURL, IHBHTTPConnPool *pool, uint32_t clientType) {
  // fileURL may be null; the file endpoint then comes from the service cache or is missing.
  if (!out || !credentials || !apiURL) return BRERROR_INVALID_ARGUMENT;
  *out = nullptr;
  HBRef<IHBHTTPConnPool> ownPool;
  // Without a caller's pool a private one is made; ownPool keeps it alive until init has taken its
  // own reference.
  if (!pool) {
    ownPool.reset(new (std::nothrow) HBHTTPConnPool(-1, 64));
    if (!ownPool) return BRERROR_NO_MEMORY;
    pool = ownPool.get();
  }
  // The texts live in the RPC objects below until the VFS has copied them.
  HBRef<HBRPCGeneric> login, services;
  const char *token = nullptr;
  if (credentials->kind == HBVFSRPC_CREDENTIALS_PASSWORD) {
    login.reset(new (std::nothrow) HBRPCGeneric(apiURL, pool));
    if (!login) return BRERROR_NO_MEMORY;
    // Password sign-in: the token is read from the loginUser reply, so it points into login's
    // result.
    brerror_t rc = login->syncOp("loginUser", "email", credentials->tokenOrUser ?: "", "password",
                                 credentials->password ?: "", nullptr);
    if (rc < 0) return rc;
    token = login->getArgumentByName("valtoken");
    char masked[32];
    // The token reaches the log only in masked form.
    __brlog(kTag, 16, "Logged in as '%s' -> '%s'\n", credentials->tokenOrUser ?: "",
            HBRPCSerialize__loggedValue("valtoken", token, masked, sizeof masked));
  } else if (credentials->kind == HBVFSRPC_CREDENTIALS_TOKEN) {
    token = credentials->tokenOrUser;
  }
  // Any other credential kind, or an empty token, stops creation here.
  if (!token || !*token) return BRERROR_BAD_STATE;

  // The service is looked up only when no album is given and at least one of the two ids is
  // missing.
  if (!(deviceID && serviceID) && !album) {
    services.reset(new (std::nothrow) HBRPCGeneric(apiURL, pool));
    if (!services) return BRERROR_NO_MEMORY;
    services->useTypeList(kListTypes);
    brerror_t rc = services->syncOp("listServices", "valtoken", token, nullptr);
    if (rc < 0) return rc;
    // The services element may decode as a list, whose first entry is taken, or as a single map
    // holding a service entry.
    HBRef<IHBIter> list(services->getArgumentIterator("services"));
    HBRef<IHBMap> first;
    if (list) {
      void *item = nullptr;
      hbtype_t type = HBTYPE_IID_IHBMAP;
      // getNext hands over a reference to the map, which first adopts.
      if (list->getNext(&type, &item) >= 0) first.reset(static_cast<IHBMap *>(item));
    } else {
      HBRef<IHBMap> map(services->getArgumentMap("services"));
      if (map) {
        void *item = nullptr;
        if (map->getAtKey("service", HBTYPE_IID_IHBMAP, &item) == 0)
          first.reset(static_cast<IHBMap *>(item));
      }
    }
    if (!first) return BRERROR_NO_ENTRY;
    // The found ids replace the arguments and point into first's map.
    deviceID = IHBMap__getStringAtKey(first.get(), "deviceid");
    serviceID = IHBMap__getStringAtKey(first.get(), "serviceid");
    if (!deviceID || !serviceID) return BRERROR_NO_ENTRY;
    const char *name = IHBMap__getStringAtKey(first.get(), "name");
    __brlog(kTag, 16, "Using Service: [%s][%s] '%s'\n", deviceID, serviceID, name ? name : "");
    // `first` lives on in the RPC object's result until init has copied.
  }
  auto *vfs = new (std::nothrow) HBVFSRPC();
  if (!vfs) return BRERROR_NO_MEMORY;
  brerror_t rc = vfs->init(cache, rootMap, apiURL, fileURL, pool, token, deviceID, serviceID, album,
                           clientType);
  // On failure the half-built object is released; its destructor checks each member before
  // releasing it.
  if (rc < 0) {
    vfs->dnref();
    return rc;
  }
  *out = vfs;
  return BRERROR_NONE;
}

brerror_t HBVFSRPC::init(IHBVFSRPCSvcInfoCache *cache, IHBMap *rootMap, IHBURL *apiURL,
                         IHBURL *fileURL, IHBHTTPConnPool *pool, const char *token,
                         const char *deviceID, const char *serviceID, IHBVFSRPCAlbumInfo *album,
                         uint32_t clientType) {
  pool_ = pool;
  // The pool is shared, so init takes its own reference on it.
  pool_->upref();
  token_ = hbvfs__strdup(token);
  deviceID_ = hbvfs__strdup(deviceID);
  serviceID_ = hbvfs__strdup(serviceID);
  // A null deviceID or serviceID may stay null; only a failed copy of a given text is an error,
  // and the token is required.
  if (!token_ || (deviceID && !deviceID_) || (serviceID && !serviceID_)) return BRERROR_NO_MEMORY;
  album_ = album;
  if (album_) album_->upref();
  clientType_ = clientType;
  // The mutex must exist before updateURLs, which locks it.
  brerror_t rc = brmutex__new_named(&mutex_, BRMUTEX_HERE);
  if (rc < 0) {
    mutex_ = nullptr;
    return rc;
  }
  // Both members start null, so each given URL is stored with a reference; a null fileURL leaves
  // fileURL_ null.
  updateURLs(apiURL, fileURL);
  // A caller's cache is shared; otherwise one is built from the API URL text and the token, and
  // ownsCache_ makes the destructor shut it down.
  if (cache) {
    cache_ = cache;
    cache_->upref();
  } else {
    char api[2048] = "";
    apiURL->toString(api, sizeof api);
    HBVFSRPCSvcInfoCache *own = nullptr;
    rc = HBVFSRPCSvcInfoCache__new(&own, pool_, api, token_);
    if (rc < 0) return rc;
    cache_ = own;
    ownsCache_ = true;
  }

  // A root map given by the caller is used without a call; if it does not yield a file, the empty
  // root below is used instead.
  if (rootMap) {
    rc = HBVFSRPCMetadata::fromMap(this, rootMap, nullptr, &root_);
    if (rc >= 0) return BRERROR_NONE;
  } else {
    HBRef<HBRPCGeneric> rpc;
    // Otherwise the root is fetched as file id 0 with the VFS's own ids.
    if (HBVFSRPC__getBestRPC(this, nullptr, false, rpc.out()) == 0 &&
        rpc->syncOp("getFile", "valtoken", token_, "deviceid", deviceID_ ?: "", "serviceid",
                    serviceID_ ?: "", "fileid", "0", nullptr) == 0) {
      HBRef<IHBMap> file(rpc->getArgumentMap("file"));
      if (file && HBVFSRPCMetadata::fromMap(this, file.get(), nullptr, &root_) >= 0)
        return BRERROR_NONE;
    }
  }
  // An unreachable service still mounts: its root is filled on later calls.
  return HBVFSRPCMetadata::empty(this, "0", &root_);
}

HBVFSRPC::~HBVFSRPC() {
  // Each member is checked, so a VFS whose init stopped early is torn down too; only an owned
  // cache is shut down before its reference is dropped.
  if (root_) root_->dnref();
  if (cache_) {
    if (ownsCache_) cache_->shutdown();
    cache_->dnref();
  }
  if (pool_) pool_->dnref();
  if (apiURL_) apiURL_->dnref();
  if (fileURL_) fileURL_->dnref();
  if (album_) album_->dnref();
  free(token_);
  free(deviceID_);
  free(serviceID_);
  if (mutex_) brmutex__destroy(mutex_);
}

brerror_t HBVFSRPC::getifc(hbtype_t id, void **out) {
  if (id == HBTYPE_IID_IHBOBJ || id == HBTYPE_IID_IHBVFS) {
    *out = static_cast<IHBVFS *>(this);
  } else if (id == HBTYPE_IID_IHBVFSRPC) {
    *out = static_cast<IHBVFSRPC *>(this);
  } else if (id == HBTYPE_IID_IHBMAP) {
    // A request for IHBMAP stops the process instead of answering no entry.
    BRABORT();
  } else {
    return BRERROR_NO_ENTRY;
  }
  // Every interface handed out carries a new reference.
  upref();
  return BRERROR_NONE;
}

HBVFSRPCMetadata *HBVFSRPC::getRoot() {
  // The caller gets its own reference on the root.
  root_->upref();
  return root_;
}

IHBURL *HBVFSRPC::apiURL() {
  // Read under the mutex and returned with a reference, so a concurrent updateURLs that drops the
  // old URL cannot free it under the caller.
  BRMutexLock lock(mutex_);
  if (apiURL_) apiURL_->upref();
  return apiURL_;
}

IHBURL *HBVFSRPC::fileURL() {
  BRMutexLock lock(mutex_);
  if (fileURL_) fileURL_->upref();
  return fileURL_;
}

brerror_t HBVFSRPC::updateURLs(IHBURL *apiURL, IHBURL *fileURL) {
  bool changed = false;
  BRMutexLock lock(mutex_);
  // A null argument keeps the current URL and an equal one is left as is; the new URL is uprefed
  // before the old one is released.
  if (apiURL && (!apiURL_ || HBURL__compare(apiURL, apiURL_) != 0)) {
    apiURL->upref();
    if (apiURL_) apiURL_->dnref();
    apiURL_ = apiURL;
    changed = true;
  }
  if (fileURL && (!fileURL_ || HBURL__compare(fileURL, fileURL_) != 0)) {
    fileURL->upref();
    if (fileURL_) fileURL_->dnref();
    fileURL_ = fileURL;
    changed = true;
  }
  // BRERROR_ALREADY_HANDLED tells the caller that neither URL changed.
  return changed ? BRERROR_NONE : BRERROR_ALREADY_HANDLED;
}

bool HBVFSRPC::writable() {
  // Without an album every write is allowed; with one, its writable flag decides.
  if (album_ && !album_->isAlbumWritable()) {
    __brlog(kTag, 2, "  ALBUM not writable!\n");
    return false;
  }
  return true;
}

brerror_t HBVFSRPC__getBestRPC(HBVFSRPC *vfs, IHBMetadataFile *file, bool forWriting,
                               HBRPCGeneric **out) {
  *out = nullptr;
  // The write check comes before any call object is built.
  if (forWriting && !vfs->writable()) return BRERROR_NOT_AUTHORIZED;
  const char *deviceID = vfs->deviceID_;
  const char *serviceID = vfs->serviceID_;
  // A file with the RPC face names its own device and service, which may differ from the VFS's.
  HBRef<IHBVFSRPCMetadata> face(rpcFace(file));
  if (face) {
    deviceID = face->getDeviceID();
    serviceID = face->getServiceID();
  }
  HBRPCGeneric *rpc = nullptr;
  // The cache's apiurl for that service is preferred; without a cache, ids or that entry, the
  // VFS's current API URL is used.
  if (vfs->cache_ && deviceID && serviceID) {
    HBRef<IHBVFSRPCSvcInfo> info(vfs->cache_->getServiceInfo(deviceID, serviceID));
    const char *api = info ? info->getStringAtKey("apiurl") : nullptr;
    if (api && *api) rpc = new (std::nothrow) HBRPCGeneric(api, vfs->pool_);
  }
  if (!rpc) {
    HBRef<IHBURL> url(vfs->apiURL());
    rpc = new (std::nothrow) HBRPCGeneric(url.get(), vfs->pool_);
  }
  if (!rpc) return BRERROR_NO_MEMORY;
  // Each call object gets the list types so files and services decode as lists; the caller owns
  // the new object.
  rpc->useTypeList(kListTypes);
  *out = rpc;
  return BRERROR_NONE;
}

namespace {

// The ids every call names: the file's own, else the VFS's.
struct CallIDs {
  const char *deviceID;
  const char *serviceID;
};

CallIDs idsFor(HBVFSRPC *vfs, IHBMetadataFile *file) {
  // Unlike getBestRPC, missing ids become empty texts so every call carries all its id arguments;
  // a file's own getters already fall back to the VFS ids.
  CallIDs ids = {vfs->getDeviceID(), vfs->getServiceID()};
  HBRef<IHBVFSRPCMetadata> face(rpcFace(file));
  if (face) {
    ids.deviceID = face->getDeviceID();
    ids.serviceID = face->getServiceID();
  }
  if (!ids.deviceID) ids.deviceID = "";
  if (!ids.serviceID) ids.serviceID = "";
  return ids;
}

}  // namespace

int HBVFSRPC::logFault(const char *what, HBRPCGeneric *rpc, brerror_t rc) {
  // Returns the service's fault code for the caller to map; description and context are logged
  // only for a positive code.
  int code = rpc->getLastErrorCode();
  __brlog(kTag, 2, "RPC Error on %s(): %d\n", what, rc);
  __brlog(kTag, 2, "  Fault Code:  %d\n", code);
  if (code > 0) {
    const char *description = rpc->getArgumentByName("errorDescription");
    const char *context = rpc->getArgumentByName("errorContext");
    __brlog(kTag, 2, "  Description: %s\n", description ? description : "");
    __brlog(kTag, 2, "  Context:     %s\n", context ? context : "");
  }
  return code;
}

brerror_t HBVFSRPC::buildFile(IHBMap *map, IHBMetadataFile *parent, HBVFSRPCMetadata **out) {
  return HBVFSRPCMetadata::fromMap(this, map, parent, out);
}

void HBVFSRPC::touchParent(IHBMetadataFile *parent) {
  HBRef<IHBVFSRPCMetadata> face(rpcFace(parent));
  if (face) {
    // A parent with the RPC face is this class's metadata, so its modified time is set to now
    // locally; a null or foreign parent touches the root instead. No call is sent.
    static_cast<HBVFSRPCMetadata *>(parent)->storeModifiedTime(nowMs());
  } else {
    root_->storeModifiedTime(nowMs());
  }
}

brerror_t HBVFSRPC::lookupPath(HBVFSContext *context, uint32_t, char *, int32_t) {
  // A null parent means the root: parentid goes empty and the VFS's ids are used.
  if (!context || !context->name) return BRERROR_INVALID_ARGUMENT;
  const char *parentID = context->parent ? context->parent->getID() : nullptr;
  __brlog(kTag, 16, "LOOKUP PATH [%s] '%s'\n", parentID ? parentID : "0", context->name);
  HBRef<HBRPCGeneric> rpc;
  brerror_t rc = HBVFSRPC__getBestRPC(this, context->parent, false, rpc.out());
  if (rc < 0) return rc;
  CallIDs ids = idsFor(this, context->parent);
  rc = rpc->syncOp("getFile", "valtoken", token_, "deviceid", ids.deviceID, "serviceid",
                   ids.serviceID, "parentid", parentID ? parentID : "", "filename", context->name,
                   nullptr);
  if (rc < 0) return rc;
  // A successful call without a file element is reported as no entry.
  HBRef<IHBMap> map(rpc->getArgumentMap("file"));
  if (!map) {
    __brlog(kTag, 2, "GETFILE returned error!\n");
    return BRERROR_NO_ENTRY;
  }
  HBVFSRPCMetadata *file = nullptr;
  rc = buildFile(map.get(), context->parent, &file);
  if (rc < 0) {
    __brlog(kTag, 2, "GETFILE returned success but no fileid!\n");
    return rc;
  }
  // The result replaces any file already in the context, whose reference is dropped.
  if (context->file) context->file->dnref();
  context->file = file;
  return BRERROR_NONE;
}

brerror_t HBVFSRPC::getFileByID(const char *, const char *fileID, uint32_t, IHBMetadataFile **out) {
  if (!fileID || !out) return BRERROR_INVALID_ARGUMENT;
  *out = nullptr;
  __brlog(kTag, 16, "GET FILE (%s)\n", fileID);
  // File id 0 or the root's own id is answered from the root without a call.
  if (strcmp(fileID, root_->getID()) == 0 || strcmp(fileID, "0") == 0) {
    *out = getRoot();
    return BRERROR_NONE;
  }
  HBRef<HBRPCGeneric> rpc;
  brerror_t rc = HBVFSRPC__getBestRPC(this, nullptr, false, rpc.out());
  if (rc < 0) return rc;
  rc = rpc->syncOp("getFile", "valtoken", token_, "deviceid", deviceID_ ?: "", "serviceid",
                   serviceID_ ?: "", "fileid", fileID, nullptr);
  if (rc < 0) {
    // Two service faults become VFS errors; any other keeps the call's own result.
    int code = logFault("getFile", rpc.get(), rc);
    if (code == HBVFSRPC_FAULT_NO_SUCH_SERVICE) return HBVFSRPC_ERROR_NO_SUCH_SERVICE;
    if (code == HBVFSRPC_FAULT_LOGIN) return BRERROR_NOT_AUTHORIZED;
    return rc;
  }
  HBRef<IHBMap> map(rpc->getArgumentMap("file"));
  if (!map) {
    __brlog(kTag, 2, "GETFILE (%s) returned error!\n", fileID);
    return BRERROR_NO_ENTRY;
  }
  HBVFSRPCMetadata *file = nullptr;
  // Built without a parent, so the file's ids come from the reply or the VFS.
  rc = buildFile(map.get(), nullptr, &file);
  if (rc < 0) return rc;
  *out = file;
  return BRERROR_NONE;
}

brerror_t HBVFSRPC::createObject(const char *, IHBMetadataFile *parent, const char *name,
                                 int32_t type, uint32_t flags, IHBMap *properties,
                                 IHBMetadataFile **out) {
  if (!name) return BRERROR_INVALID_ARGUMENT;
  if (out) *out = nullptr;
  __brlog(kTag, 16, "CREATE OBJECT [%s][%s] '%s'\n", idOf(parent, "0"), nameOf(parent, "/"), name);
  HBRef<HBRPCGeneric> rpc;
  brerror_t rc = HBVFSRPC__getBestRPC(this, parent, true, rpc.out());
  if (rc < 0) return rc;
  CallIDs ids = idsFor(this, parent);
  char typeText[16], now[24];
  // Type and timestamps go as decimal text; both times start as the same now.
  snprintf(typeText, sizeof typeText, "%d", type);
  snprintf(now, sizeof now, "%" PRId64, nowMs());
  const char *parentID = idOf(parent, "0");
  if (!properties) {
    rc = rpc->syncOp("createFile", "valtoken", token_, "deviceid", ids.deviceID, "serviceid",
                     ids.serviceID, "parentid", parentID, "filename", name, "type", typeText,
                     "ctime", now, "mtime", now, nullptr);
  } else {
    // With properties, the fixed arguments go into the copy first and each property is added with
    // HBMAP_SET_NO_REPLACE, so a property cannot override valtoken, the ids, parentid, filename or
    // type.
    HBRef<HBMap> copy(new (std::nothrow) HBMap("propcopy", 256, 256, nullptr));
    if (!copy) return BRERROR_NO_MEMORY;
    const char *fixed[][2] = {{"valtoken", token_},         {"deviceid", ids.deviceID},
                              {"serviceid", ids.serviceID}, {"parentid", parentID},
                              {"filename", name},           {"type", typeText}};
    for (auto &entry : fixed) {
      rc = copy->setAtKey(entry[0], entry[1], 0);
      if (rc < 0) return rc;
    }
    HBRef<IHBIter> keys;
    if (properties->iterateKeys(keys.out()) < 0) return BRERROR_FAULT;
    hbtype_t keyType = HBTYPE_STRING;
    void *key = nullptr;
    // keyType is reset before each getNext so every key is asked for as text.
    while (keys->getNext(&keyType, &key) >= 0) {
      const char *k = static_cast<const char *>(key);
      keyType = HBTYPE_STRING;
      // fileid is the service's to assign and is never sent; values that are not text are skipped.
      if (strcmp(k, "fileid") == 0) continue;
      const char *value = IHBMap__getStringAtKey(properties, k);
      if (!value) continue;
      brerror_t set = copy->setAtKey(k, value, HBMAP_SET_NO_REPLACE);
      // BRERROR_EXISTS here only means a fixed argument already holds that key.
      if (set < 0 && set != BRERROR_EXISTS) return set;
    }
    // ctime and mtime default to now only when the properties lack them.
    if (!IHBMap__getStringAtKey(properties, "ctime")) copy->setAtKey("ctime", now, 0);
    if (!IHBMap__getStringAtKey(properties, "mtime")) copy->setAtKey("mtime", now, 0);
    // Arguments in the map's key order; only texts are sent.
    uint32_t count = copy->getMapSize();
    // The argument array borrows key and value texts from copy, which outlives syncOpN; count
    // bounds the loop even if the iterator yields more keys.
    auto *args = static_cast<HBSoapArg_s *>(calloc(count, sizeof(HBSoapArg_s)));
    if (!args) return BRERROR_NO_MEMORY;
    HBRef<IHBIter> all;
    int n = 0;
    if (copy->iterateKeys(all.out()) == 0) {
      keyType = HBTYPE_STRING;
      while (n < static_cast<int>(count) && all->getNext(&keyType, &key) >= 0) {
        keyType = HBTYPE_STRING;
        const char *k = static_cast<const char *>(key);
        const char *value = copy->getStringAtKey(k);
        if (value) args[n++] = {k, value, HBTYPE_STRING};
      }
    }
    rc = rpc->syncOpN("createFile", n, args);
    free(args);
  }
  if (rc < 0) {
    int code = rpc->getLastErrorCode();
    // Service faults on create map to VFS errors; any other failure keeps the call's result.
    if (code == HBVFSRPC_FAULT_INVALID_NAME) {
      __brlog(kTag, 2, "CREATEFILE invalid name! '%s'\n", name);
      return BRERROR_INVALID_ARGUMENT;
    }
    if (code == HBVFSRPC_FAULT_NAME_TOO_LONG) {
      __brlog(kTag, 2, "CREATEFILE name too long! '%s'\n", name);
      return BRERROR_NAME_TOO_LONG;
    }
    if (code == HBVFSRPC_FAULT_FILE_EXISTS) return BRERROR_EXISTS;
    if (code == HBVFSRPC_FAULT_NO_SPACE) return BRERROR_NO_SPACE;
    return rc;
  }
  HBRef<IHBMap> map(rpc->getArgumentMap("file"));
  if (!map) {
    __brlog(kTag, 2, "CREATEFILE returned error!\n");
    return BRERROR_NO_ENTRY;
  }
  HBVFSRPCMetadata *file = nullptr;
  rc = buildFile(map.get(), parent, &file);
  if (rc < 0) {
    __brlog(kTag, 2, "CREATEFILE returned success but no fileid!\n");
    return rc;
  }
  // The parent's modified time is set locally unless the caller asked to keep it.
  if (!(flags & HBVFS_CREATE_KEEP_PARENT_MTIME)) touchParent(parent);
  if (out) {
    *out = file;
  } else {
    // A caller that wants no file gets none, and the built one is released.
    file->dnref();
  }
  return BRERROR_NONE;
}

brerror_t HBVFSRPC::deleteObject(const char *, IHBMetadataFile *parent, IHBMetadataFile *file,
                                 uint32_t flags) {
  if (!file) return BRERROR_INVALID_ARGUMENT;
  // The file sends removeFile itself; the parent is touched only when that succeeded.
  brerror_t rc = file->deleteMetadata(flags);
  if (rc >= 0) touchParent(parent);
  return rc;
}

brerror_t HBVFSRPC::copyObject(const char *, IHBMetadataFile *, IHBMetadataFile *, const char *,
                               uint32_t, IHBVFSTracker *, IHBMetadataFile **) {
  return BRERROR_UNSUPPORTED;
}

brerror_t HBVFSRPC::moveObject(const char *, IHBMetadataFile *file, IHBMetadataFile *destParent,
                               const char *name, uint32_t, IHBVFSTracker *, IHBMetadataFile **out) {
  if (!file || !name) return BRERROR_INVALID_ARGUMENT;
  if (out) *out = nullptr;
  __brlog(kTag, 16, "MOVE OBJECT [%s] '%s' -> [%s] '%s' : '%s'\n", idOf(file, ""), nameOf(file, ""),
          idOf(destParent, "0"), nameOf(destParent, "/"), name);
  HBRef<HBRPCGeneric> rpc;
  // Write access and the choice of service come from the moved file; a null destParent means the
  // root.
  brerror_t rc = HBVFSRPC__getBestRPC(this, file, true, rpc.out());
  if (rc < 0) return rc;
  CallIDs ids = idsFor(this, file);
  rc = rpc->syncOp("moveFile", "valtoken", token_, "deviceid", ids.deviceID, "serviceid",
                   ids.serviceID, "fileid", file->getID(), "parentid", idOf(destParent, "0"),
                   "filename", name, nullptr);
  if (rc < 0) {
    if (rpc->getLastErrorCode() == HBVFSRPC_FAULT_FILE_EXISTS) {
      __brlog(kTag, 2, "MOVEFILE destination file exists!\n");
      return BRERROR_EXISTS;
    }
    return rc;
  }
  // The destination is touched before the reply is read, so a reply without a file still leaves it
  // updated.
  touchParent(destParent);
  // Without out the move is done; the reply's file is not built.
  if (!out) return BRERROR_NONE;
  HBRef<IHBMap> map(rpc->getArgumentMap("file"));
  if (!map) {
    __brlog(kTag, 2, "MOVEFILE returned no file!\n");
    return BRERROR_NO_ENTRY;
  }
  HBVFSRPCMetadata *moved = nullptr;
  rc = buildFile(map.get(), destParent, &moved);
  if (rc < 0) {
    __brlog(kTag, 2, "MOVEFILE returned success but no fileid!\n");
    return rc;
  }
  *out = moved;
  return BRERROR_NONE;
}

brerror_t HBVFSRPC::openStream(IHBMetadataFile *file, uint32_t flags, IHBStream **out) {
  HBRef<IHBVFSRPCMetadata> face(rpcFace(file));
  // Only this VFS's metadata can open a stream here.
  if (!face) return BRERROR_INVALID_ARGUMENT;
  return file->openMetadataFileStream(HBMETADATAFILE_STREAM_PRIMARY, flags, out, nullptr, nullptr,
                                      nullptr);
}

brerror_t HBVFSRPC::statFS(HBVFSStatFS *out) {
  if (!out) return BRERROR_INVALID_ARGUMENT;
  // Both ids are needed: the filesystem uuid comes from serviceID_.
  if (!deviceID_ || !serviceID_) return BRERROR_FAULT;
  memset(out, 0, sizeof *out);
  bruuid_from_string(serviceID_, out->uuid);
  // Copies the seven letters and their terminator.
  memcpy(out->type, "KXRPCFS", 8);
  HBRef<HBRPCGeneric> rpc;
  brerror_t rc = HBVFSRPC__getBestRPC(this, nullptr, false, rpc.out());
  if (rc < 0) return rc;
  rc = rpc->syncOp("statFS", "valtoken", token_, "deviceid", deviceID_, "serviceid", serviceID_,
                   nullptr);
  if (rc < 0) {
    __brlog(kTag, 2, "STATFS returned error: %d\n", rc);
    return rc;
  }
  // Counts are read from the reply as unsigned 32-bit values.
  out->blockSize = rpc->getArgumentUInt32("bsize");
  out->maxNameLength = rpc->getArgumentUInt32("namelen");
  out->totalBlocks = rpc->getArgumentUInt32("blocks");
  out->freeBlocks = rpc->getArgumentUInt32("bfree");
  out->totalFiles = rpc->getArgumentUInt32("files");
  out->freeFiles = rpc->getArgumentUInt32("ffree");
  return BRERROR_NONE;
}

brerror_t HBVFSRPC::getFileByMap(IHBMap *map, IHBMetadataFile **out) {
  if (!out) return BRERROR_INVALID_ARGUMENT;
  *out = nullptr;
  // out is cleared before map is checked, so a null map still leaves *out null.
  if (!map) return BRERROR_INVALID_ARGUMENT;
  HBVFSRPCMetadata *file = nullptr;
  brerror_t rc = buildFile(map, nullptr, &file);
  if (rc < 0) return rc;
  *out = file;
  return BRERROR_NONE;
}

int HBVFSRPC::checkServiceVersion() {
  // The outcome is worked out once, -1 meaning not yet; later calls return the stored 0 or 1, even
  // when the first had no cache entry to go on.
  if (versionState_ != -1) return versionState_;
  versionState_ = 0;
  if (!cache_ || !deviceID_ || !serviceID_) return versionState_;
  HBRef<IHBVFSRPCSvcInfo> info(cache_->getServiceInfo(deviceID_, serviceID_));
  const char *text = info ? info->getStringAtKey("version") : nullptr;
  if (!text || !*text) return versionState_;
  hbversion_t version = {};
  if (hbversion__parse(text, &version) < 0) {
    __brlog(kTag, 2, "Invalid version string '%s'\n", text);
    return versionState_;
  }
  __brlog(kTag, 8, "Verifying Service Version '%s': [%u.%u.%u.%u]\n", text, version.parts[0],
          version.parts[1], version.parts[2], version.parts[3]);
  if (version.parts[0] <= 2) {
    __brlog(kTag, 8, "  -- Older 2.x or 1.x firmware!\n");
    versionState_ = 1;
  } else if (version.parts[0] == 3 && version.parts[1] < 2) {
    __brlog(kTag, 8, "  -- Older 3.x firmware!\n");
  }
  return versionState_;
}

// --------------------------------------------------------- HBVFSRPCMetadata

HBVFSRPCMetadata::HBVFSRPCMetadata(HBVFSRPC *vfs, const char *id)
    : HBVFSMetadata(id, nullptr), vfs_(vfs) {}

HBVFSRPCMetadata::~HBVFSRPCMetadata() {
  // The stream list holds no references, so only the array is freed.
  free(streams_);
  free(deviceID_);
  free(serviceID_);
}

brerror_t HBVFSRPCMetadata::empty(HBVFSRPC *vfs, const char *id, HBVFSRPCMetadata **out) {
  auto *file = new (std::nothrow) HBVFSRPCMetadata(vfs, id);
  if (!file) return BRERROR_NO_MEMORY;
  if (!file->ok()) {
    file->dnref();
    return BRERROR_NO_MEMORY;
  }
  // An empty entry is a folder with no name, size or times.
  file->storeFileType(HBVFS_FILETYPE_FOLDER);
  *out = file;
  return BRERROR_NONE;
}

brerror_t HBVFSRPCMetadata::fromMap(HBVFSRPC *vfs, IHBMap *map, IHBMetadataFile *parent,
                                    HBVFSRPCMetadata **out) {
  *out = nullptr;
  const char *id = IHBMap__getStringAtKey(map, "fileid");
  // A map without a fileid is refused before anything is allocated.
  if (!id || !*id) return BRERROR_INVALID_ARGUMENT;
  const char *name = IHBMap__getStringAtKey(map, "filename");
  if (!name) name = IHBMap__getStringAtKey(map, "name");
  // A name that would be a path is not a file of this folder. The root
  // ("0") is the one file whose service name ("." or "/") is no name.
  if (name && strchr(name, '/') && strcmp(id, "0") != 0) {
    __brlog(kTag, 2, "File map [%s] with a name holding '/' refused\n", id);
    return BRERROR_INVALID_ARGUMENT;
  }
  int32_t type = HBVFS_FILETYPE_FILE;
  const char *typeText = IHBMap__getStringAtKey(map, "type");
  // A missing type means a plain file; a type that is present must parse strictly.
  if (typeText && !parseInt32(typeText, &type)) {
    // A folder misread as a file (or the reverse) would be a wrong file.
    __brlog(kTag, 2, "File map [%s] with type '%s' refused\n", id, typeText);
    return BRERROR_INVALID_ARGUMENT;
  }

  auto *file = new (std::nothrow) HBVFSRPCMetadata(vfs, id);
  if (!file) return BRERROR_NO_MEMORY;
  // hold releases the new file on each early return; release hands it over only at the end.
  HBRef<HBVFSRPCMetadata> hold(file);
  if (!file->ok()) return BRERROR_NO_MEMORY;
  const char *parentID = IHBMap__getStringAtKey(map, "parentid");
  if (parentID && file->storeParentID(parentID) < 0) return BRERROR_NO_MEMORY;
  if (name) {
    char composed[2048];
    // The name is normalized into composed; a result of 2,047 bytes or more is not used and the
    // name is stored as received. nameRecomposed_ records whether normalizing changed it.
    int length = brunicode_normalizec_utf8(name, -1, composed, sizeof composed - 1);
    brerror_t rc;
    if (length >= 0 && length < static_cast<int>(sizeof composed) - 1) {
      composed[length] = 0;
      file->nameRecomposed_ = strcmp(composed, name) != 0;
      rc = file->storeFileName(composed);
    } else {
      rc = file->storeFileName(name);
    }
    if (rc < 0) return rc;
  }
  file->storeFileType(type);
  int64_t number = 0;
  // A bad or missing size leaves the size unset; bad or missing times become now.
  if (parseDecimal(IHBMap__getStringAtKey(map, "size"), &number)) file->storeFileSize(number);
  int64_t now = nowMs();
  file->storeCreationTime(parseDecimal(IHBMap__getStringAtKey(map, "ctime"), &number) ? number
                                                                                      : now);
  file->storeModifiedTime(parseDecimal(IHBMap__getStringAtKey(map, "mtime"), &number) ? number
                                                                                      : now);
  const char *mime = IHBMap__getStringAtKey(map, "mimetype");
  // The MIME type may come under any of three keys, tried in order.
  if (!mime) mime = IHBMap__getStringAtKey(map, "mime");
  if (!mime) mime = IHBMap__getStringAtKey(map, "mtype");
  if (mime && file->storeMimeType(mime) < 0) return BRERROR_NO_MEMORY;

  const char *deviceID = IHBMap__getStringAtKey(map, "deviceid");
  const char *serviceID = IHBMap__getStringAtKey(map, "serviceid");
  HBRef<IHBVFSRPCMetadata> parentFace(rpcFace(parent));
  // Ids missing from the map are taken from an RPC parent; with neither, the getters fall back to
  // the VFS.
  if (!deviceID && parentFace) deviceID = parentFace->getDeviceID();
  if (!serviceID && parentFace) serviceID = parentFace->getServiceID();
  if (deviceID && !(file->deviceID_ = hbvfs__strdup(deviceID))) return BRERROR_NO_MEMORY;
  if (serviceID && !(file->serviceID_ = hbvfs__strdup(serviceID))) return BRERROR_NO_MEMORY;

  const struct {
    const char *key;
    HBVFSResourceSlot_e slot;
  } resources[] = {{"thumbnail", HBVFS_RESOURCE_THUMBNAIL},
                   {"preview", HBVFS_RESOURCE_PREVIEW},
                   {"stream", HBVFS_RESOURCE_STREAM}};
  // Each thumbnail, preview or stream key with a non-empty value gets an empty resource in its
  // slot; the reference from new is dropped once stored.
  for (const auto &r : resources) {
    const char *value = IHBMap__getStringAtKey(map, r.key);
    if (!value || !*value) continue;
    auto *resource = new (std::nothrow) HBVFSResource(nullptr, nullptr);
    if (!resource) return BRERROR_NO_MEMORY;
    file->storeResource(r.slot, resource);
    resource->dnref();
  }
  *out = hold.release();
  return BRERROR_NONE;
}

brerror_t HBVFSRPCMetadata::getifc(hbtype_t id, void **out) {
  if (id == HBTYPE_IID_IHBOBJ || id == HBTYPE_IID_IHBMETADATAFILE) {
    *out = static_cast<IHBMetadataFile *>(this);
  } else if (id == HBTYPE_IID_IHBRPCSERIALIZABLE) {
    *out = static_cast<IHBRPCSerializable *>(this);
  } else if (id == HBTYPE_IID_IHBVFSRPCMETADATA) {
    *out = static_cast<IHBVFSRPCMetadata *>(this);
  } else {
    // IHBMAP is refused like any unknown interface, but logged.
    if (id == HBTYPE_IID_IHBMAP)
      __brlog(kTag, 2, "HBVFSRPCMetadata::getifc(HBTYPE_IID_IHBMAP) newly unsupported!\n");
    return BRERROR_NO_ENTRY;
  }
  upref();
  return BRERROR_NONE;
}

const char *HBVFSRPCMetadata::getDeviceID() { return deviceID_ ? deviceID_ : vfs_->getDeviceID(); }

const char *HBVFSRPCMetadata::getServiceID() {
  return serviceID_ ? serviceID_ : vfs_->getServiceID();
}

// Size and creation time are copied through the getters. An RPC twin gives its stored and pending
// modified times separately, since getModifiedTime would merge them; a foreign file gives only its
// merged time and pendingMtime_ stays as it was.
brerror_t HBVFSRPCMetadata::updateFromOtherMeta(IHBMetadataFile *other) {
  if (!other) return BRERROR_INVALID_ARGUMENT;
  size_ = other->getFileSize();
  ctime_ = other->getCreationTime();
  HBRef<IHBVFSRPCMetadata> face(rpcFace(other));
  if (face) {
    auto *rpcOther = static_cast<HBVFSRPCMetadata *>(face.get());
    mtime_ = rpcOther->mtime_.load();
    pendingMtime_ = rpcOther->pendingMtime_.load();
  } else {
    mtime_ = other->getModifiedTime();
  }
  return BRERROR_NONE;
}

int64_t HBVFSRPCMetadata::getModifiedTime() {
  // -1 means no pending time; a time set by setModifiedTime wins until commitChanges has sent it.
  int64_t pending = pendingMtime_;
  return pending != -1 ? pending : mtime_.load();
}

brerror_t HBVFSRPCMetadata::setModifiedTime(int64_t time) {
  // Nothing is sent here; commitChanges, which a closing stream runs, sends it.
  pendingMtime_ = time;
  return BRERROR_NONE;
}

brerror_t HBVFSRPCMetadata::updateFile(const char *key, int64_t value, HBRPCGeneric **rpcOut) {
  // The call object is handed back so the caller can read the fault code.
  brerror_t rc = HBVFSRPC__getBestRPC(vfs_, this, true, rpcOut);
  if (rc < 0) return rc;
  char text[24];
  // The value goes as decimal text under the given key, such as mtime or fsize.
  snprintf(text, sizeof text, "%" PRId64, value);
  return (*rpcOut)->syncOp("updateFile", "valtoken", vfs_->token_, "deviceid", getDeviceID() ?: "",
                           "serviceid", getServiceID() ?: "", "fileid", id_, key, text, nullptr);
}

brerror_t HBVFSRPCMetadata::commitChanges(uint32_t flags) {
  // Nothing pending, or a pending time equal to the stored one, sends nothing unless
  // HBVFS_COMMIT_FORCE is set.
  if (pendingMtime_ == -1) return BRERROR_NONE;
  if (pendingMtime_ == mtime_ && !(flags & HBVFS_COMMIT_FORCE)) return BRERROR_NONE;
  __brlog(kTag, 16, "SET MTIME (COMMIT) [%s][%s][%lld] -> [%lld]\n", id_, name_ ? name_ : "",
          static_cast<long long>(size_), static_cast<long long>(pendingMtime_));
  if (!vfs_->writable()) return BRERROR_NOT_AUTHORIZED;
  // The pending time is read once so the value sent and the value stored agree even if it is set
  // again meanwhile.
  int64_t pending = pendingMtime_;
  HBRef<HBRPCGeneric> rpc;
  brerror_t rc = updateFile("mtime", pending, rpc.out());
  // Only a successful call moves the stored time; a failure is logged and the result is still
  // BRERROR_NONE.
  if (rc == 0) {
    mtime_ = pending;
  } else {
    __brlog(kTag, 2, "updateFile(mtime) failed: %d\n", rc);
  }
  return BRERROR_NONE;
}

brerror_t HBVFSRPCMetadata::deleteMetadata(uint32_t flags) {
  __brlog(kTag, 16, "DELETE OBJECT [%s][%s]\n", id_, name_ ? name_ : "");
  HBRef<HBRPCGeneric> rpc;
  brerror_t rc = HBVFSRPC__getBestRPC(vfs_, this, true, rpc.out());
  if (rc < 0) return rc;
  // recurse is sent as 1 or 0 from HBVFS_DELETE_RECURSE.
  return rpc->syncOp("removeFile", "valtoken", vfs_->token_, "deviceid", getDeviceID() ?: "",
                     "serviceid", getServiceID() ?: "", "fileid", id_, "recurse",
                     (flags & HBVFS_DELETE_RECURSE) ? "1" : "0", nullptr);
}

brerror_t HBVFSRPCMetadata::setFileSize(int64_t size) {
  // An equal size returns before the sign check, the log or any call.
  if (size == size_) return BRERROR_NONE;
  if (size < 0) return BRERROR_INVALID_ARGUMENT;
  __brlog(kTag, 16, "SET FSIZE [%s][%s][%lld] -> [%lld]\n", id_, name_ ? name_ : "",
          static_cast<long long>(size_), static_cast<long long>(size));
  if (!vfs_->writable()) return BRERROR_NOT_AUTHORIZED;
  // Buffered writes must reach the service before the size is cut. The
  // streams are synced outside the VFS mutex (a sync is network I/O, and
  // other threads open and close streams under it), each held by a
  // reference taken while the list was read.
  IHBSeekableStream *open[16];
  int32_t count = 0;
  bool more = true;
  // Batches of up to 16: with 20 open streams the first pass takes indexes 0 to 15 and sets more,
  // the second takes 16 to 19 and ends. With no streams there is one empty pass.
  for (int32_t from = 0; more; from += count) {
    {
      BRMutexLock lock(vfs_->mutex_);
      count = 0;
      for (int32_t i = from; i < streamCount_ && count < 16; i++) {
        open[count] = streams_[i];
        open[count++]->upref();
      }
      more = from + count < streamCount_;
    }
    for (int32_t i = 0; i < count; i++) {
      open[i]->sync();
      open[i]->dnref();
    }
  }
  HBRef<HBRPCGeneric> rpc;
  brerror_t rc = updateFile("fsize", size, rpc.out());
  if (rc == 0) {
    size_ = size;
    return BRERROR_NONE;
  }
  // A fault with the no-space code becomes BRERROR_NO_SPACE; other failures return the call's
  // result.
  if (rc == BRERROR_FAULT && rpc->getLastErrorCode() == HBVFSRPC_FAULT_NO_SPACE) {
    __brlog(kTag, 2, "updateFile(fsize) insufficient space / too big! '%s'\n", name_ ? name_ : "");
    return BRERROR_NO_SPACE;
  }
  __brlog(kTag, 2, "updateFile(fsize) failed: %d\n", rc);
  return rc;
}

brerror_t HBVFSRPCMetadata::setCreationTime(int64_t time) {
  if (time == ctime_) return BRERROR_NONE;
  __brlog(kTag, 16, "SET CTIME [%s][%s][%lld] -> [%lld]\n", id_, name_ ? name_ : "",
          static_cast<long long>(ctime_), static_cast<long long>(time));
  if (!vfs_->writable()) return BRERROR_NOT_AUTHORIZED;
  HBRef<HBRPCGeneric> rpc;
  brerror_t rc = updateFile("ctime", time, rpc.out());
  if (rc == 0) {
    ctime_ = time;
    return BRERROR_NONE;
  }
  __brlog(kTag, 2, "updateFile(ctime) failed: %d\n", rc);
  return rc;
}

brerror_t HBVFSRPCMetadata::iterateChildren(IHBIter **out, uint32_t, const char *sortCriteria,
                                            const char *, int64_t, int64_t) {
  if (!out) return BRERROR_INVALID_ARGUMENT;
  // The listing is lazy: no call is made until the first getNext.
  auto *iter = new (std::nothrow) HBVFSRPCIterator(vfs_, this, sortCriteria);
  if (!iter) return BRERROR_NO_MEMORY;
  // ok() is false only when a given sort criterion could not be copied.
  if (!iter->ok()) {
    iter->dnref();
    return BRERROR_NO_MEMORY;
  }
  *out = iter;
  return BRERROR_NONE;
}

brerror_t HBVFSRPCMetadata::addStream(IHBSeekableStream *stream) {
  // Held under the VFS mutex, which setFileSize's snapshot and streamClosed also take. Capacity
  // grows 4, 8, 16 and so on; the stream is stored without a reference.
  BRMutexLock lock(vfs_->mutex_);
  if (streamCount_ == streamCapacity_) {
    int32_t capacity = streamCapacity_ ? streamCapacity_ * 2 : 4;
    auto *grown = static_cast<IHBSeekableStream **>(
        realloc(streams_, static_cast<size_t>(capacity) * sizeof *streams_));
    if (!grown) return BRERROR_NO_MEMORY;
    streams_ = grown;
    streamCapacity_ = capacity;
  }
  streams_[streamCount_++] = stream;
  return BRERROR_NONE;
}

void HBVFSRPCMetadata::streamClosed(IHBSeekableStream *stream) {
  BRMutexLock lock(vfs_->mutex_);
  for (int32_t i = 0; i < streamCount_; i++) {
    if (streams_[i] == stream) {
      // The last entry moves into the gap, so order is not kept; a stream not in the list is
      // ignored.
      streams_[i] = streams_[--streamCount_];
      return;
    }
  }
}

void HBVFSRPCMetadata::grewTo(int64_t size) {
  // Only grows the local size; nothing is sent to the service.
  if (size > size_) size_ = size;
}

brerror_t HBVFSRPCMetadata::openMetadataFileStream(int32_t type, uint32_t flags, IHBStream **out,
                                                   const char *, const char *options, IHBMap **) {
  if (!out) return BRERROR_INVALID_ARGUMENT;
  *out = nullptr;
  // Write access is checked before any URL is built.
  if ((flags & HBSTREAM_WRITE) && !vfs_->writable()) return BRERROR_NOT_AUTHORIZED;

  // The service's own file endpoint, else the one the VFS was given.
  HBRef<IHBURL> base;
  const char *deviceID = getDeviceID();
  const char *serviceID = getServiceID();
  if (vfs_->cache_ && deviceID && serviceID) {
    HBRef<IHBVFSRPCSvcInfo> info(vfs_->cache_->getServiceInfo(deviceID, serviceID));
    const char *fileURL = info ? info->getStringAtKey("fileurl") : nullptr;
    const char *apiURL = info ? info->getStringAtKey("apiurl") : nullptr;
    // A cached fileurl wins. Otherwise an apiurl whose last segment is api, such as one ending in
    // /x/api/, loses its trailing slash and ends in /x/files instead; an /api right after the //
    // is the host and is left alone, and the +7 check keeps room for /files and its terminator.
    if (fileURL && *fileURL) {
      HBURL__newFromString(base.out(), fileURL);
    } else if (apiURL && *apiURL) {
      char derived[2048];
      snprintf(derived, sizeof derived, "%s", apiURL);
      size_t length = strlen(derived);
      if (length > 0 && derived[length - 1] == '/') derived[--length] = 0;
      char *slash = strrchr(derived, '/');
      if (slash && strcmp(slash, "/api") == 0 && slash - derived > 2 && slash[-1] != '/' &&
          static_cast<size_t>(slash - derived) + 7 < sizeof derived) {
        strcpy(slash, "/files");
        HBURL__newFromString(base.out(), derived);
      }
    }
  }
  // Any case above that gave no URL, including one that failed to parse, falls back to the VFS's
  // file URL; with neither, the stream is refused.
  if (!base) base.reset(vfs_->fileURL());
  if (!base) return BRERROR_NOT_AUTHORIZED;

  const char *subPath = nullptr;
  // Thumbnail, preview and streaming open sub-resources; the three listed types are refused and
  // any other type opens the primary data.
  if (type == HBMETADATAFILE_STREAM_THUMBNAIL) {
    subPath = "tn";
  } else if (type == HBMETADATAFILE_STREAM_PREVIEW) {
    subPath = "pv";
  } else if (type == HBMETADATAFILE_STREAM_STREAMING) {
    subPath = "st";
  } else if (type == -1 || type == 3 || type == 5) {
    __brlog(kTag, 2, "  -- HBVFSRPCMetadata::openMetadataFileStream(%d) not supported!\n", type);
    return BRERROR_UNSUPPORTED;
  }
  bool cookie = true;
  if (subPath) {
    // checkServiceVersion gives 1 for major version 2 or lower, which takes no sub-resources.
    if (vfs_->checkServiceVersion() == 1) {
      __brlog(kTag, 2,
              "  -- HBVFSRPCMetadata::openMetadataFileStream(%d) not supported (Service to old "
              "for sub-resource upload)!\n",
              type);
      return BRERROR_UNSUPPORTED;
    }
  } else if (isIPv4(base->getHostname()) && vfs_->checkServiceVersion() != 0) {
    // Only an older service reached by address takes the token in the path:
    // a current one must not get it there (where logs and proxies keep
    // paths) just because no sub-resource was opened before.
    __brlog(kTag, 16, "  -- Older firmware local(%s) -- no cookie\n", base->getHostname());
    // checkServiceVersion gives only 0 or 1, so this is the major-2-or-lower case; the token then
    // becomes the first path segment.
    cookie = false;
  }
  const char *token = vfs_->token_;
  // The check holds whether the token goes into the cookie or into the path.
  if (!cookieSafe(token)) {
    __brlog(kTag, 1, "Session token unfit for a request; stream refused\n");
    return BRERROR_INVALID_ARGUMENT;
  }

  char url[2048];
  const char *path = base->getPath() ? base->getPath() : "";
  int n = snprintf(url, sizeof url, "%s://%s:%u%s", base->getScheme(), base->getHostname(),
                   base->getPort(), path);
  if (n < 0 || n >= static_cast<int>(sizeof url)) return BRERROR_NAME_TOO_LONG;
  // A path not ending in a slash gets one so the segments follow it.
  if (n == 0 || url[n - 1] != '/') appendText(url, sizeof url, "/");
  // The same URL with the token masked, for the log.
  char shown[2048];
  // shown starts as the same prefix and differs only where the token would go.
  snprintf(shown, sizeof shown, "%s", url);
  bool fits = true;
  if (!cookie) {
    char masked[32];
    // Each append can fail on length; fits carries the first failure through the remaining steps.
    fits = appendSegment(url, sizeof url, token) && appendText(url, sizeof url, "/") &&
           appendText(shown, sizeof shown,
                      HBRPCSerialize__loggedValue("valtoken", token, masked, sizeof masked)) &&
           appendText(shown, sizeof shown, "/");
  }
  const char *segments[] = {deviceID ? deviceID : "", serviceID ? serviceID : "", id_};
  for (int i = 0; i < 3 && fits; i++) {
    if (i > 0) fits = appendText(url, sizeof url, "/") && appendText(shown, sizeof shown, "/");
    fits = fits && appendSegment(url, sizeof url, segments[i]) &&
           appendSegment(shown, sizeof shown, segments[i]);
  }
  if (fits && subPath) {
    fits = appendText(url, sizeof url, "/") && appendText(url, sizeof url, subPath) &&
           appendText(shown, sizeof shown, "/") && appendText(shown, sizeof shown, subPath);
  }
  if (!fits) return BRERROR_NAME_TOO_LONG;
  __brlog(kTag, 8, "Sending Stream '%s' to %s\n", subPath ? subPath : "(primary)", shown);

  HBHTTPHeader headers[4];
  int32_t count = 0;
  char agent[128], clientType[48], cookieText[160], length[24];
  // With purpose=import in options, the user agent (when known) and the client type with the
  // purpose are sent as headers.
  if (options && strstr(options, "purpose=import")) {
    BRHTTP__getUserAgent(agent, sizeof agent);
    if (agent[0]) headers[count++] = {"X-SQUser-Agent", agent};
    snprintf(clientType, sizeof clientType, "%d; purpose=import",
             static_cast<int>(vfs_->clientType_));
    headers[count++] = {"X-SQClientType", clientType};
  }
  if (cookie) {
    // The cookie text has 160 bytes; a token too long for it refuses the stream.
    int c = snprintf(cookieText, sizeof cookieText, "valtoken=%s;", token);
    if (c < 0 || c >= static_cast<int>(sizeof cookieText)) return BRERROR_NAME_TOO_LONG;
    headers[count++] = {"Cookie", cookieText};
  }
  const char *fsize = options ? strstr(options, "fsize=") : nullptr;
  if (fsize) {
    const char *end = nullptr;
    int64_t value = brstrtoll(fsize + 6, &end, 0);
    // A length that is no number or negative would corrupt the request.
    if (end != fsize + 6 && value >= 0) {
      // The length is written back as plain decimal, so text after the digits never reaches the
      // header.
      snprintf(length, sizeof length, "%" PRId64, value);
      headers[count++] = {"Content-Length", length};
    }
  }

  // Linear access is always hinted; HBVFS_OPEN_LINEAR_RETRY adds retry.
  uint32_t hints = (flags & HBVFS_OPEN_LINEAR_RETRY)
                       ? (HBHTTPSTREAM_HINT_LINEAR | HBHTTPSTREAM_HINT_RETRY)
                       : HBHTTPSTREAM_HINT_LINEAR;
  HBRef<IHBHTTPStream> http;
  // HBSTREAM_EXCLUSIVE is not passed to the HTTP stream.
  brerror_t rc = HBHTTPStream__new(http.out(), vfs_->pool_, url, flags & ~HBSTREAM_EXCLUSIVE, hints,
                                   headers, count);
  if (rc < 0) return rc;
  void *seekable = nullptr;
  rc = http->getifc(HBTYPE_IID_IHBSEEKABLESTREAM, &seekable);
  // The wrapper needs a seekable stream; without one the HTTP stream is closed.
  if (rc < 0 || !seekable) {
    __brlog(kTag, 1, "Stream not seekable!! 1\n");
    http->close();
    return rc < 0 ? rc : BRERROR_UNSUPPORTED;
  }
  auto *stream = static_cast<IHBSeekableStream *>(seekable);
  // The wrapper starts at the inner stream's current position, or 0 when that is unknown.
  int64_t position = stream->seek(0, HBSEEK_CUR);
  auto *wrapper = new (std::nothrow) HBVFSRPCStream(this, stream, position < 0 ? 0 : position);
  if (!wrapper) {
    stream->close();
    stream->dnref();
    return BRERROR_NO_MEMORY;
  }
  stream->dnref();  // the wrapper holds its own
  // Registration lets setFileSize sync this stream; on failure the wrapper's reference is dropped.
  rc = addStream(stream);
  if (rc < 0) {
    wrapper->dnref();
    return rc;
  }
  *out = wrapper;
  return BRERROR_NONE;
}

// ----------------------------------------------------------- HBVFSRPCStream

HBVFSRPCStream::HBVFSRPCStream(HBVFSRPCMetadata *file, IHBSeekableStream *stream, int64_t position)
    : position_(position), file_(file), stream_(stream) {
  // The wrapper keeps the file and the inner stream alive while it exists.
  file_->upref();
  stream_->upref();
}

HBVFSRPCStream::~HBVFSRPCStream() {
  // close does nothing when already closed, so an explicit close before the last dnref is not
  // repeated.
  close();
  stream_->dnref();
  file_->dnref();
}

int32_t HBVFSRPCStream::dnref() {
  // The object deletes itself when the last reference goes.
  int32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

brerror_t HBVFSRPCStream::getifc(hbtype_t id, void **out) {
  // Pipe reading is offered for every wrapper; preadToPipe reports BRERROR_UNSUPPORTED when the
  // inner stream lacks it.
  if (id == HBTYPE_IID_IHBPIPEREADABLE) {
    upref();
    *out = static_cast<IHBPipeReadable *>(this);
    return BRERROR_NONE;
  }
  if (id != HBTYPE_IID_IHBOBJ && id != HBTYPE_IID_IHBSTREAM && id != HBTYPE_IID_IHBSEEKABLESTREAM)
    return BRERROR_NO_ENTRY;
  upref();
  *out = static_cast<IHBSeekableStream *>(this);
  return BRERROR_NONE;
}

brerror_t HBVFSRPCStream::read(void *buffer, int32_t size) {
  brerror_t rc = stream_->read(buffer, size);
  // Only bytes actually read advance the position; errors and 0 leave it.
  if (rc > 0) position_ += rc;
  return rc;
}

brerror_t HBVFSRPCStream::pread(void *buffer, int32_t size, int64_t offset) {
  // Positional reads leave position_ alone.
  return stream_->pread(buffer, size, offset);
}

brerror_t HBVFSRPCStream::preadToPipe(int pipeFd, int32_t size, int64_t offset) {
  HBRef<IHBPipeReadable> pipeable;
  if (stream_->getifc(HBTYPE_IID_IHBPIPEREADABLE, reinterpret_cast<void **>(pipeable.out())) < 0)
    return BRERROR_UNSUPPORTED;
  return pipeable->preadToPipe(pipeFd, size, offset);
}

int64_t HBVFSRPCStream::sendTo(IHBStream *destination, int64_t count) {
  return stream_->sendTo(destination, count);
}

brerror_t HBVFSRPCStream::sync() { return stream_->sync(); }

brerror_t HBVFSRPCStream::write(const void *data, int32_t size) {
  brerror_t rc = stream_->write(data, size);
  if (rc > 0) {
    position_ += rc;
    // A write past the known end raises the file's local size.
    file_->grewTo(position_);
  }
  return rc;
}

brerror_t HBVFSRPCStream::pwrite(const void *data, int32_t size, int64_t offset) {
  brerror_t rc = stream_->pwrite(data, size, offset);
  // Writes at an offset raise the size to offset plus bytes written, so 100 bytes at 4,000 give at
  // least 4,100, and leave position_ alone.
  if (rc > 0) file_->grewTo(offset + rc);
  return rc;
}

int64_t HBVFSRPCStream::seek(int64_t offset, int origin) {
  int64_t rc = stream_->seek(offset, origin);
  // A failed seek keeps the old position.
  if (rc >= 0) position_ = rc;
  return rc;
}

brerror_t HBVFSRPCStream::close() {
  // Safe to call twice: the destructor calls close again.
  if (closed_) return BRERROR_NONE;
  closed_ = true;
  // Unregistered first so setFileSize stops syncing it, then closed, then the file's pending
  // modified time is committed.
  file_->streamClosed(stream_);
  brerror_t rc = stream_->close();
  file_->commitChanges(0);
  return rc;
}

// --------------------------------------------------------- HBVFSRPCIterator

HBVFSRPCIterator::HBVFSRPCIterator(HBVFSRPC *vfs, HBVFSRPCMetadata *folder,
                                   const char *sortCriteria)
    : vfs_(vfs), folder_(folder), sortCriteria_(hbvfs__strdup(sortCriteria)) {
  vfs_->upref();
  folder_->upref();
  // ok_ is false only when a sort criterion was given and its copy failed.
  ok_ = !sortCriteria || sortCriteria_;
}

HBVFSRPCIterator::~HBVFSRPCIterator() {
  if (page_) page_->dnref();
  if (rpc_) rpc_->dnref();
  folder_->dnref();
  vfs_->dnref();
  free(sortCriteria_);
}

int32_t HBVFSRPCIterator::dnref() {
  int32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

brerror_t HBVFSRPCIterator::getifc(hbtype_t id, void **out) {
  if (id != HBTYPE_IID_IHBOBJ && id != HBTYPE_IID_IHBITER) return BRERROR_NO_ENTRY;
  upref();
  *out = static_cast<IHBIter *>(this);
  return BRERROR_NONE;
}

brerror_t HBVFSRPCIterator::fetchPage() {
  // Once the end is known no further call is made.
  if (end_) return BRERROR_OUT_OF_RANGE;
  // The page was decoded from rpc_'s reply, so both are dropped and replaced together.
  if (page_) {
    page_->dnref();
    page_ = nullptr;
  }
  if (rpc_) {
    rpc_->dnref();
    rpc_ = nullptr;
  }
  brerror_t rc = HBVFSRPC__getBestRPC(vfs_, folder_, false, &rpc_);
  if (rc < 0) return rc;
  rpc_->useTypeList(kListTypes);
  char offset[24];
  // The offset is the count of entries handed out so far, so each page starts after the last entry
  // already taken.
  snprintf(offset, sizeof offset, "%" PRId64, handedOut_);
  char maxCount[8];
  snprintf(maxCount, sizeof maxCount, "%d", HBVFSRPC_PAGE);
  HBSoapArg_s args[10];
  // At most nine arguments are set, sortcrit only when given, in an array of ten.
  int n = 0;
  args[n++] = {"valtoken", vfs_->token_, HBTYPE_STRING};
  args[n++] = {"deviceid", folder_->getDeviceID() ?: "", HBTYPE_STRING};
  args[n++] = {"serviceid", folder_->getServiceID() ?: "", HBTYPE_STRING};
  args[n++] = {"parentid", folder_->getID(), HBTYPE_STRING};
  if (sortCriteria_) args[n++] = {"sortcrit", sortCriteria_, HBTYPE_STRING};
  args[n++] = {"offset", offset, HBTYPE_STRING};
  args[n++] = {"maxcount", maxCount, HBTYPE_STRING};
  args[n++] = {"showhidden", "1", HBTYPE_STRING};
  args[n++] = {"omitcount", "1", HBTYPE_STRING};
  rc = rpc_->syncOpN("listFiles", n, args);
  // Pages are counted even when the call fails.
  pages_++;
  if (rc < 0) return rc;
  const char *count = rpc_->getArgumentByName("count");
  // A count of 0 in the reply marks the last page.
  if (count && strcmp(count, "0") == 0) end_ = true;
  page_ = rpc_->getArgumentIterator("files");
  if (!page_) {
    // The last page of a listing may come without a list at all.
    if (end_) return BRERROR_OUT_OF_RANGE;
    return BRERROR_NO_ENTRY;
  }
  return BRERROR_NONE;
}

brerror_t HBVFSRPCIterator::getNext(hbtype_t *type, void **out) {
  if (out) *out = nullptr;
  hbtype_t itemType = HBTYPE_ANY;
  void *item = nullptr;
  bool fetchedEmpty = false;
  for (;;) {
    // A missing page is fetched; an exhausted page is dropped below and the next one fetched.
    if (!page_) {
      brerror_t rc = fetchPage();
      if (rc < 0) return rc;
    }
    itemType = HBTYPE_ANY;
    if (page_->getNext(&itemType, &item) >= 0) break;
    page_->dnref();
    page_ = nullptr;
    // A page without children ends the listing: asking again from the same
    // offset would get the same empty page forever.
    if (fetchedEmpty) {
      end_ = true;
      return BRERROR_OUT_OF_RANGE;
    }
    // After one exhausted page, the next fetch must yield an entry or the listing ends.
    fetchedEmpty = true;
  }
  // Counted before the entry is checked, so a refused entry is still included in the next page's
  // offset.
  handedOut_++;
  HBRef<IHBMap> map;
  if (!hbtype__isPlain(itemType) && item) {
    void *ifc = nullptr;
    if (static_cast<IHBObj *>(item)->getifc(HBTYPE_IID_IHBMAP, &ifc) == 0)
      map.reset(static_cast<IHBMap *>(ifc));
    // The entry's own reference is released once the map face is taken.
    static_cast<IHBObj *>(item)->dnref();
  }
  // An entry that is not a map fails this call only; the next getNext moves on.
  if (!map) return BRERROR_INVALID_ARGUMENT;
  HBVFSRPCMetadata *file = nullptr;
  brerror_t rc = HBVFSRPCMetadata::fromMap(vfs_, map.get(), folder_, &file);
  if (rc < 0) return rc;
  HBRef<HBVFSRPCMetadata> hold(file);
  // With no out the entry is consumed and its file discarded.
  if (!out) return BRERROR_NONE;
  // A null type or HBTYPE_ANY asks for the metadata file face; the caller gets a reference from
  // getifc while hold drops the builder's.
  hbtype_t wanted = (!type || *type == HBTYPE_ANY) ? HBTYPE_IID_IHBMETADATAFILE : *type;
  rc = file->getifc(wanted, out);
  if (rc < 0) return rc;
  if (type) *type = wanted;
  return BRERROR_NONE;
}

brerror_t HBVFSRPCIterator::getManyNext(hbtype_t *types, void **outs, int count) {
  int got = 0;
  for (int i = 0; i < count; i++) {
    brerror_t rc = getNext(types ? &types[i] : nullptr, outs ? &outs[i] : nullptr);
    // Returns how many entries were got; an error comes back only when the first entry fails.
    if (rc < 0) return got > 0 ? got : rc;
    got++;
  }
  return got;
}
