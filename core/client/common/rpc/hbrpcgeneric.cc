/*
 * Runs a remote call over HTTP and decodes its reply into a map. HBRPCGeneric owns the URL, an
 * optional connection pool, the result map and an HBSoap, which it also registers as its own
 * completion listener. Each sync operation clears the result and goes through HBSoap::call, which
 * uses the packet exchange when the path contains "/pktm/" and the SOAP exchange otherwise. Both
 * exchanges connect, send, read the status, decode 2xx and 5xx bodies into the result, drain other
 * bodies and release the connection. perform then turns an errorCode entry or a non-2xx status
 * into fault state, which the error and argument getters read.
 */
#include "rpc/hbrpcgeneric.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "data/hbmap.h"
#include "rpc/hbpkt.h"
#include "rpc/hbpktconv.h"

namespace {

// Matches the segment anywhere in the path, so "/api/pktm/v1" takes the packet exchange.
bool isPacketPath(const char *path) { return path && strstr(path, "/pktm/") != nullptr; }

// Reads and drops what is left of a response body, so that the connection
// can serve the next request.
void drain(BRHTTPRequest *req) {
  // Stops at the end of the body (0) or at a read error (negative).
  while (BRHTTPRequest__receiveResponseBody(req, nullptr, HBSOAP_WINDOW) > 0) {}
}

}  // namespace

// --- HBSoap

HBSoap::HBSoap(IHBURL *url, IHBHTTPConnPool *pool, IHBSoapComplete *complete)
    : url_(url), pool_(pool), complete_(complete) {
  // Takes its own references to the URL and the pool; the completion listener is stored without
  // one.
  if (url_) url_->upref();
  if (pool_) pool_->upref();
}

HBSoap::~HBSoap() {
  // A connection is still held here only when there is no pool, because release keeps it between
  // calls in that case.
  if (conn_) BRHTTPConnection__destroy(conn_);
  if (pool_) pool_->dnref();
  if (url_) url_->dnref();
}

// Reuses a connection that is already held. Otherwise it takes one from the pool, or opens one
// with the stored connect, read and write timeouts. On failure `conn_` is cleared so that the next
// call tries again.
brerror_t HBSoap::connect() {
  if (conn_) return BRERROR_NONE;
  const char *host = url_->getHostname() ? url_->getHostname() : "";
  brlog("HBSOAP", BRLOG_DEBUG, "Connecting to '%s://%s:%u'...\n", url_->getScheme(), host,
        url_->getPort());
  brerror_t rc;
  if (pool_) {
    rc = pool_->getHTTPConn(url_, &conn_);
  } else {
    rc = BRHTTPConnection__new(&conn_, url_->getScheme(), host, url_->getPort(), 0, connectMs_,
                               readMs_, writeMs_);
  }
  if (rc < 0) {
    conn_ = nullptr;
    brlog("HBSOAP", BRLOG_ERROR, "Connection failed: %d\n", rc);
  }
  return rc;
}

void HBSoap::release() {
  // Without a pool the connection stays for the next call; the HTTP client
  // reconnects it if the server has closed it meanwhile.
  if (!pool_ || !conn_) return;
  pool_->releaseHTTPConn(url_, conn_);
  // Cleared after handing it back so that the destructor never destroys a pooled connection.
  conn_ = nullptr;
}

// The method name is copied into a fixed buffer and truncated by snprintf if it is too long, and
// `fill_` is reset so the decoder starts with an empty window. The listener is told the same code
// the caller gets, on every path.
brerror_t HBSoap::call(const char *method, const HBSoapArg_s *args, int count, va_list *pairs,
                       HBMap *result) {
  snprintf(method_, sizeof method_, "%s", method ? method : "");
  fill_ = 0;
  const char *path = url_->getPath() ? url_->getPath() : "/";
  brerror_t rc = isPacketPath(path) ? packetExchange(path, args, count, pairs, result)
                                    : soapExchange(path, args, count, pairs, result);
  if (complete_) complete_->notifySoapComplete(rc);
  return rc;
}

// Reads the body into `window_` behind any bytes the parser has not consumed yet. parseBuffer
// takes what it can and sets `fill_` to the number of bytes left over, so with 10 left over the
// next read fills from window_ + 10 with HBSOAP_WINDOW - 10 bytes of room. The end of the body (0)
// finishes the parse, and cleanupParser runs on every path.
brerror_t HBSoap::decodeBody(BRHTTPRequest *req, HBMap *result) {
  brerror_t rc = decoder_.initParser(method_, result, types_);
  while (rc == 0) {
    brerror_t n = BRHTTPRequest__receiveResponseBody(req, window_ + fill_, HBSOAP_WINDOW - fill_);
    if (n < 0) {
      brlog("SOAP-A", BRLOG_ERROR, "  [%s] Request Read Fail: (%d: %s)\n", conn_->host, n,
            brerror_tostring(n));
      brlog("SOAP-S", BRLOG_ERROR, "asyncRead returned (%d)!\n", n);
      rc = n;
      break;
    }
    if (n == 0) {
      rc = decoder_.finishParser();
      break;
    }
    fill_ += n;
    rc = decoder_.parseBuffer(window_, &fill_);
    // A window still full after parsing means the parser cannot progress, so the rest of the body
    // is discarded and the call fails.
    if (rc == 0 && fill_ == HBSOAP_WINDOW) {
      brlog("SOAP", BRLOG_ERROR, "+++ No Space to put data -- Throwing it away!\n");
      drain(req);
      rc = BRERROR_NO_SPACE;
    }
  }
  decoder_.cleanupParser();
  return rc;
}

void HBSoap::logBody(BRHTTPRequest *req, int status) {
  brlog("SOAP", BRLOG_WARNING, "  -- [%s] Client level error [%d] -- Likely just a 404...\n",
        conn_->host, status);
  // The first window of the body is enough to tell what went wrong.
  int32_t got = 0;
  // Reads at most HBSOAP_WINDOW - 1 bytes; the log prints them with an explicit length, so no
  // terminator is needed. The remainder is drained afterwards.
  while (got < HBSOAP_WINDOW - 1) {
    brerror_t n = BRHTTPRequest__receiveResponseBody(req, window_ + got, HBSOAP_WINDOW - 1 - got);
    if (n <= 0) break;
    got += n;
  }
  brlog("SOAP", BRLOG_WARNING, "%.*s\n", got, window_);
  drain(req);
}

brerror_t HBSoap::soapExchange(const char *path, const HBSoapArg_s *args, int count, va_list *pairs,
                               HBMap *result) {
  brerror_t rc = connect();
  if (rc < 0) return rc;
  BRHTTPRequest *req = nullptr;
  rc = BRHTTPConnection__newRequest(conn_, &req, "POST", path, "HTTP/1.1");
  if (rc < 0) {
    release();
    return rc;
  }
  brlog("SOAP", BRLOG_DEBUG, ">>> SOAP-METHOD (%s)\n", method_);
  for (const HBSoapHeader_s *h = HBSoap__requestHeaders; h->name; h++) {
    // A header entry with a null value carries the method name.
    BRHTTPRequest__addRequestHeader(req, h->name, h->value ? h->value : method_);
  }
  auto *body = new (std::nothrow) HBBRHTTPReqStrm(req);
  if (!body) {
    rc = BRERROR_NO_MEMORY;
  } else {
    rc = HBSoap__writeRequestBody(body, method_, args, count, pairs);
    body->dnref();
  }
  // On success `rc` becomes the HTTP status itself, which perform inspects; a negative value is a
  // send or header error.
  int status = rc;
  if (rc >= 0) status = BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0);
  rc = status;
  if (status >= 0) {
    // 5xx bodies are decoded too, so that a fault reply reaches the result map. A decoding failure
    // fails the call only for a 2xx status.
    if ((status >= 200 && status < 300) || (status >= 500 && status < 600)) {
      brerror_t decoded = decodeBody(req, result);
      // A success whose reply did not arrive whole is no success.
      if (decoded < 0 && status < 300) rc = decoded;
    } else if (status >= 400 && status < 500) {
      logBody(req, status);
    } else {
      brlog("SOAP", BRLOG_WARNING, "  -- [%s] Unhandled Response [%d]... What to do?\n",
            conn_->host, status);
    }
  }
  // The request is destroyed and the connection released on every path after the request was
  // created.
  BRHTTPRequest__destroy(req);
  release();
  return rc;
}

// Appends the method to the base path, adding a slash only when the base lacks one, so "/x/pktm"
// and "Login" give "/x/pktm/Login". A path that does not fit fails before any connection is made.
// The message is built and measured before connecting, so an encoding error never opens a request.
// The reply is parsed from the same stream object the request was written to.
brerror_t HBSoap::packetExchange(const char *basePath, const HBSoapArg_s *args, int count,
                                 va_list *pairs, HBMap *result) {
  char path[HBSOAP_METHOD_MAX + 1];
  size_t baseLength = strlen(basePath);
  bool slash = baseLength > 0 && basePath[baseLength - 1] == '/';
  int n = snprintf(path, sizeof path, "%s%s%s", basePath, slash ? "" : "/", method_);
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    brlog("PKT-S", BRLOG_ERROR, "Trying to connect to path: %s%s%s too long!\n", basePath,
          slash ? "" : "/", method_);
    return BRERROR_NO_SPACE;
  }
  HBRef<HBPKTMessage> request;
  brerror_t rc = HBPKTMessage::createEmpty(request.out(), nullptr);
  if (rc == 0) rc = HBPKTConv__soapArgsToMessage(args, count, request.get());
  if (rc == 0 && pairs) rc = HBPKTConv__valistToMessage(*pairs, request.get());
  if (rc < 0) return rc;
  request->dumpLog("PKT-S", BRLOG_DEBUG1);
  int64_t size = request->serializeStream(nullptr);
  if (size < 0) return static_cast<brerror_t>(size);

  rc = connect();
  if (rc < 0) return rc;
  BRHTTPRequest *req = nullptr;
  rc = BRHTTPConnection__newRequest(conn_, &req, "POST", path, "HTTP/1.1");
  if (rc < 0) {
    release();
    return rc;
  }
  BRHTTPRequest__addRequestHeader(req, "Content-Type", "application/octet-stream");
  auto *stream = new (std::nothrow) HBBRHTTPReqStrm(req);
  if (!stream) {
    rc = BRERROR_NO_MEMORY;
  } else if (size == 0) {
    BRHTTPRequest__addRequestHeader(req, "Content-Length", "0");
    rc = BRHTTPRequest__sendRequest(req);
  } else {
    BRHTTPRequest__addRequestHeader(req, "Transfer-Encoding", "chunked");
    int64_t written = request->serializeStream(stream);
    rc = written < 0 ? static_cast<brerror_t>(written) : 0;
  }
  int status = rc;
  if (rc >= 0) status = BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0);
  rc = status;
  if (status >= 0) {
    bool decodable = (status >= 200 && status < 300) || (status >= 500 && status < 600);
    brerror_t decoded = BRERROR_UNSPECIFIED;
    if (decodable) {
      HBRef<HBPKTMessage> reply;
      decoded = HBPKTMessage::createEmpty(reply.out(), nullptr);
      if (decoded == 0) {
        int64_t read = reply->parseStream(stream, 0);
        decoded = read < 0 ? BRERROR_UNSPECIFIED : 0;
        if (decoded == 0) {
          reply->dumpLog("PKT-R", BRLOG_DEBUG1);
          decoded = HBPKTConv__messageToHBMap(reply.get(), result) < 0 ? BRERROR_UNSPECIFIED : 0;
        }
      }
    } else {
      drain(req);
    }
    if (decoded < 0) {
      brlog("PKT-S", BRLOG_ERROR, "Some kind of IO or data format error!\n");
      // Flushed so that entries from a partly decoded reply are not seen by the caller.
      result->flush();
      if (status >= 200 && status < 300) rc = decoded;
    }
  }
  if (stream) stream->dnref();
  BRHTTPRequest__destroy(req);
  release();
  return rc;
}

// --- HBRPCGeneric

HBRPCGeneric::HBRPCGeneric(IHBURL *url, IHBHTTPConnPool *pool) { init(url, pool); }

HBRPCGeneric::HBRPCGeneric(const char *url, IHBHTTPConnPool *pool) {
  HBRef<IHBURL> parsed;
  // With an unusable URL `parsed` stays null, and init then creates no HBSoap, so every call fails
  // in perform with BRERROR_INVALID_ARGUMENT.
  if (!url || HBURL__newFromString(parsed.out(), url) < 0) {
    brlog("HBRPC", BRLOG_ERROR, "Unusable RPC endpoint '%s'\n", url ? url : "(null)");
  }
  init(parsed.get(), pool);
}

// The result map is always created and the pool is referenced even without a URL; the HBSoap is
// created only when a URL is given.
void HBRPCGeneric::init(IHBURL *url, IHBHTTPConnPool *pool) {
  result_ = new (std::nothrow) HBMap(nullptr, 4096, 4096, nullptr);
  if (pool) {
    pool_ = pool;
    pool_->upref();
  }
  if (!url) return;
  url_ = url;
  url_->upref();
  soap_ = new (std::nothrow) HBSoap(url_, pool_, this);
}

HBRPCGeneric::~HBRPCGeneric() {
  if (soap_) soap_->dnref();
  if (result_) result_->dnref();
  if (pool_) pool_->dnref();
  if (url_) url_->dnref();
}

brerror_t HBRPCGeneric::syncOp(const char *method, ...) {
  va_list list;
  va_start(list, method);
  brerror_t rc = perform(method, 0, nullptr, &list);
  va_end(list);
  return rc;
}

brerror_t HBRPCGeneric::syncOpN(const char *method, int count, const HBSoapArg_s *args) {
  return perform(method, count, args, nullptr);
}

brerror_t HBRPCGeneric::syncOpVN(const char *method, int count, const HBSoapArg_s *args,
                                 va_list list) {
  va_list copy;
  // Copied so that the conversion advances only the copy, leaving the caller's list unconsumed.
  va_copy(copy, list);
  brerror_t rc = perform(method, count, args, &copy);
  va_end(copy);
  return rc;
}

// Resets the fault state and flushes the previous reply before each call. A negative transport
// result is returned as is, with no fault set. An errorCode entry makes a fault whatever the HTTP
// status; otherwise only 2xx succeeds, and any other status, such as 404 or a 500 without
// errorCode, is a fault.
brerror_t HBRPCGeneric::perform(const char *method, int count, const HBSoapArg_s *args,
                                va_list *pairs) {
  fault_ = false;
  lastResult_ = 0;
  transportResult_ = 0;
  if (!soap_ || !result_ || !method) return lastResult_ = BRERROR_INVALID_ARGUMENT;
  result_->flush();
  brerror_t status = soap_->call(method, args, count, pairs, result_);
  if (status < 0) return lastResult_ = status;

  const char *host = url_->getHostname() ? url_->getHostname() : "";
  const char *path = url_->getPath() ? url_->getPath() : "/";
  if (result_->getAtKey("errorCode")) {
    fault_ = true;
    const char *code = result_->getStringAtKey("errorCode");
    const char *description = result_->getStringAtKey("errorDescription");
    const char *context = result_->getStringAtKey("errorContext");
    brlog("HBRPC", BRLOG_WARNING, "Soap Fault on '%s':\n", method);
    brlog("HBRPC", BRLOG_WARNING, "   errorCode:        %s\n", code ? code : "");
    brlog("HBRPC", BRLOG_WARNING, "   errorDescription: %s\n", description ? description : "");
    brlog("HBRPC", BRLOG_WARNING, "   errorContext: %s\n", context ? context : "");
    brlog("HBRPC", BRLOG_WARNING, "   URL: %s://%s:%u%s\n", url_->getScheme(), host,
          url_->getPort(), path);
    return lastResult_ = BRERROR_FAULT;
  }
  if (status >= 200 && status < 300) return lastResult_ = BRERROR_NONE;
  fault_ = true;
  brlog("HBRPC", BRLOG_WARNING, "Soap Fault on '%s':\n", method);
  brlog("HBRPC", BRLOG_WARNING, "   URL: %s://%s:%u%s\n", url_->getScheme(), host, url_->getPort(),
        path);
  return lastResult_ = BRERROR_FAULT;
}

// An absent entry gives null silently; an entry that is not a string is logged with its type
// before null is returned.
const char *HBRPCGeneric::getArgumentByName(const char *name) {
  HBMapEntry *entry = result_ ? result_->getAtKey(name) : nullptr;
  if (!entry) return nullptr;
  const char *text = result_->getStringAtKey(name);
  if (!text) {
    brlog("HBRPC", BRLOG_WARNING, "RPC::getArgmentByName('%s') wasn't a string: 0x%x!\n", name,
          entry->type);
  }
  return text;
}

uint32_t HBRPCGeneric::getArgumentUInt32(const char *name) {
  const char *text = getArgumentByName(name);
  // Base 0 accepts "0x10" as 16 and "010" as 8; an absent entry gives 0, and the cast keeps only
  // the low 32 bits.
  return text ? static_cast<uint32_t>(strtoul(text, nullptr, 0)) : 0;
}

IHBMap *HBRPCGeneric::getArgumentMap(const char *name) {
  HBMapEntry *entry = result_ ? result_->getAtKey(name) : nullptr;
  void *out = nullptr;
  // The entry's stored type is checked first, so only a real map is fetched; the caller receives
  // whatever getAtKey yields for the map type.
  if (!entry || entry->type != HBTYPE_IID_IHBMAP ||
      result_->getAtKey(name, HBTYPE_IID_IHBMAP, &out) < 0) {
    brlog("HBRPC", BRLOG_WARNING, "RPC::getArgmentMap('%s') wasn't a map: 0x%x!\n", name,
          entry ? entry->type : 0);
    return nullptr;
  }
  return static_cast<IHBMap *>(out);
}

IHBIter *HBRPCGeneric::getArgumentIterator(const char *name) {
  HBMapEntry *entry = result_ ? result_->getAtKey(name) : nullptr;
  void *out = nullptr;
  if (!entry || entry->type != HBTYPE_IID_IHBITER ||
      result_->getAtKey(name, HBTYPE_IID_IHBITER, &out) < 0) {
    brlog("HBRPC", BRLOG_WARNING, "RPC::getArgmentIterator('%s') wasn't an iterator: 0x%x!\n", name,
          entry ? entry->type : 0);
    return nullptr;
  }
  return static_cast<IHBIter *>(out);
}

HBMap *HBRPCGeneric::getAllOutputArgs() {
  // Adds a reference for the caller; the map's contents are flushed and replaced by the next call.
  if (result_) result_->upref();
  return result_;
}

int HBRPCGeneric::getLastErrorCode() {
  // -1 without a fault; a fault set only by the HTTP status has no errorCode and reports
  // HBERRCODE_CLIENT_ERROR.
  if (!fault_) return -1;
  const char *code = result_->getStringAtKey("errorCode");
  if (!code) return HBERRCODE_CLIENT_ERROR;
  return static_cast<int>(strtol(code, nullptr, 0));
}

brerror_t HBRPCGeneric::produceFaultMessage(char *buffer, int32_t size, const char *extra) {
  if (!fault_) return BRERROR_UNSPECIFIED;
  return HBCommandParser__faultText(buffer, size, getLastErrorCode(),
                                    result_->getStringAtKey("errorDescription"),
                                    result_->getStringAtKey("errorContext"), extra);
}

void HBRPCGeneric::useTypeList(const HBSoapType_s *types) {
  // The type list goes to the SOAP decoder's parser on later calls; without an HBSoap it is
  // ignored.
  if (soap_) soap_->setTypeList(types);
}

brerror_t HBHTTPConnPool__getRPC(const char *url, HBRPCGeneric **out) {
  IHBHTTPConnPool *pool = nullptr;
  // Without a registered pool the object opens its own connections.
  if (HBHTTPConnPool__getInstance(&pool) < 0) {
    brlog("HBRPC", BRLOG_WARNING, "No Connection Pool Implementation Registered!\n");
  }
  auto *rpc = new (std::nothrow) HBRPCGeneric(url, pool);
  // The constructor took its own reference to the pool, so this one is dropped. `*out` is written
  // only on success, even when the URL was unusable.
  if (pool) pool->dnref();
  if (!rpc) return BRERROR_NO_MEMORY;
  *out = rpc;
  return BRERROR_NONE;
}
