/*
 * Imports one local file into a remote file service. The path is stat'ed and the file filtered by
 * media type; metadata is parsed from it, and the service version decides whether older-service
 * handling applies. A "createFile" RPC (remote procedure call) then makes the remote record.
 * sendImage, sendVideo or a plain sendStream upload its content and derived streams by HTTP PUT.
 * Every step shares one qximport__args_t: it supplies the token, ids and flags, receives progress
 * and byte counts, and its cancel flag is polled during uploads and transcoding.
 * checkServiceVersion may set the older-service flag in it. If any upload fails, the remote record
 * is removed again.
 */
#include "qximport/qximport.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/brlog.h"
#include "base/brthread.h"
#include "data/hbmap.h"
#include "data/hbversion.h"
#include "io/hbfile.h"
#include "io/hbstream_posix.h"
#include "media/hbfmt.h"
#include "media/hbimg.h"
#include "media/hbtranscode.h"
#include "net/brhttp.h"
#include "net/hbhttpconnpool.h"
#include "net/hburl.h"
#include "qximport/qxsvccache.h"
#include "rpc/hbrpcgeneric.h"

namespace {

constexpr const char *kTag = "IMPORT";
// Cap on the RPC parameters of createFile; addMetadata stops adding entries once the list reaches
// it.
constexpr size_t kMaxParams = 64;
// Service fault codes that end a skip-existing check with their negated value.
constexpr int kFaultNoSuchFile = 802;
constexpr int kFaultNotAuthorized = 606;
constexpr int32_t kPreviewSize = 1024;
constexpr int32_t kThumbnailSize = 160;
constexpr int32_t kJpegQuality = 80;
constexpr uint32_t kPreviewDecodeFlags = 0x38;  // keep size, keep ICC, fit while decoding
constexpr int32_t kResponseReadMs = 120000;
constexpr int kClientTypeImport = 512;
constexpr size_t kFolderPathMax = 256;

using Params = std::vector<std::pair<std::string, std::string>>;

bool startsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The progress and cancel pointers are optional; each is used only when the caller set it.
void setProgress(qximport__args_t *args, int32_t state) {
  if (args->progressState) *args->progressState = state;
}

bool canceled(const qximport__args_t *args) { return args->cancel && *args->cancel != 0; }

// The API URL of every call: the override, the cached service's, the
// application's default.
IHBURL *apiURL(const qximport__args_t *args) {
  IHBURL *url = nullptr;
  // An override that does not parse falls through to the service cache and then to the default.
  // The returned URL is a new reference the caller must release.
  if (args->apiurl && *args->apiurl && HBURL__newFromString(&url, args->apiurl) == BRERROR_NONE) {
    return url;
  }
  url = qxsvccache__getAPIURL(args->deviceid, args->serviceid);
  if (url) return url;
  if (g_qximport__svcurl && HBURL__copy(&url, g_qximport__svcurl) == BRERROR_NONE) return url;
  return nullptr;
}

// One RPC call on the service's API URL with the parameters in order.
class Call {
 public:
  // Makes the whole synchronous call in the constructor. Every parameter is sent as a string in
  // the order given, and the argument list points into `params`, which outlives the call.
  Call(const qximport__args_t *args, const char *method, const Params &params,
       const HBSoapType_s *types = nullptr) {
    HBRef<IHBURL> url(apiURL(args));
    if (!url) {
      rc_ = BRERROR_INVALID_ARGUMENT;
      return;
    }
    IHBHTTPConnPool *pool = nullptr;
    HBHTTPConnPool__getInstance(&pool);
    rpc_.reset(new (std::nothrow) HBRPCGeneric(url.get(), pool));
    if (pool) pool->dnref();
    // A failed allocation or a missing URL leaves rpc_ empty with rc_ holding the local error, and
    // every accessor below checks for that.
    if (!rpc_) {
      rc_ = BRERROR_NO_MEMORY;
      return;
    }
    if (types) rpc_->useTypeList(types);
    std::vector<HBSoapArg_s> list;
    for (const auto &[name, value] : params) {
      list.push_back({name.c_str(), value.c_str(), HBTYPE_STRING});
    }
    rc_ = rpc_->syncOpN(method, static_cast<int>(list.size()), list.data());
  }
  brerror_t rc() const { return rc_; }
  bool ok() const { return rc_ >= 0; }
  // The service's error code of a fault, else 0.
  int serviceError() const { return rc_ == BRERROR_FAULT && rpc_ ? rpc_->getLastErrorCode() : 0; }
  // A fault as its negated service error code, any other error as it is.
  brerror_t error() const { return serviceError() > 0 ? -serviceError() : rc_; }
  // "fileid" of the reply's "file" map, or empty.
  std::string fileField(const char *key) const {
    if (!ok() || !rpc_) return "";
    HBRef<IHBMap> file(rpc_->getArgumentMap("file"));
    const char *value = file ? file->getStringAtKey(key) : nullptr;
    return value ? value : "";
  }
  void logError() const {
    if (rc_ == BRERROR_FAULT && rpc_) {
      char text[512] = {0};
      rpc_->produceFaultMessage(text, sizeof text, nullptr);
      brlog(kTag, BRLOG_ERROR, "   RPC Error Code: %d '%s'\n", rpc_->getLastErrorCode(), text);
    } else {
      brlog(kTag, BRLOG_ERROR, "   RPC Local Error: %d '%s'\n", rc_, brerror_tostring(rc_));
    }
  }

 private:
  HBRef<HBRPCGeneric> rpc_;
  // Stays unspecified only if the constructor returns before any of its assignments.
  brerror_t rc_ = BRERROR_UNSPECIFIED;
};

Params baseParams(const qximport__args_t *args) {
  return {{"valtoken", args->valtoken ? args->valtoken : ""},
          {"deviceid", args->deviceid ? args->deviceid : ""},
          {"serviceid", args->serviceid ? args->serviceid : ""}};
}

std::string safeName(const char *text) {
  // Sanitized names are limited to what fits this 256-byte buffer.
  char safe[256];
  HBFile__makeSafeFilename(text, safe, sizeof safe);
  return safe;
}

const char *metaText(IHBMap *meta, const char *key) {
  const char *value = meta ? meta->getStringAtKey(key) : nullptr;
  // Empty strings count as absent, so callers can fall through to the next key.
  return value && *value ? value : nullptr;
}

// The year and month folder of the first date of the metadata that is a
// non-zero decimal number of milliseconds, else of now.
std::string dateFolder(IHBMap *meta) {
  int64_t ms = 0;
  for (const char *key : {"EXIF-DateTimeOriginal", "origtime", "ctime", "mtime"}) {
    const char *value = metaText(meta, key);
    if (!value) continue;
    char *end = nullptr;
    long long parsed = strtoll(value, &end, 10);
    // Only a value that is wholly a non-zero decimal number is taken: "0", "12abc" and "" are all
    // skipped.
    if (end && *end == '\0' && parsed != 0) {
      ms = parsed;
      break;
    }
  }
  if (ms == 0) ms = brthread__getnowtime();
  // Milliseconds are turned into seconds and read in UTC, giving e.g. "2019/07/" with a four-digit
  // year and a two-digit month.
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char folder[32];
  snprintf(folder, sizeof folder, "%04d/%02d/", utc.tm_year + 1900, utc.tm_mon + 1);
  return folder;
}

// Audio goes under Music/artist/album/: with no albumArtist, artist "A" and album "B" give
// "Music/A/B/". Other types go under a type folder plus a date folder when metadata exists.
std::string folderPathFor(const char *mime, IHBMap *meta) {
  std::string path;
  if (startsWith(mime, "audio/")) {
    path = "Music/";
    const char *artist = metaText(meta, "albumArtist");
    if (!artist) artist = metaText(meta, "artist");
    if (artist) path += safeName(artist) + "/";
    if (const char *album = metaText(meta, "album")) path += safeName(album) + "/";
  } else {
    path = startsWith(mime, "video/")   ? "Videos/"
           : startsWith(mime, "image/") ? "Photos/"
                                        : "Documents/";
    if (meta) path += dateFolder(meta);
  }
  // The path is cut to at most 255 characters, possibly mid-name.
  if (path.size() >= kFolderPathMax) path.resize(kFolderPathMax - 1);
  return path;
}

// The folder of `path` below the caller's parent on an older service,
// looked up whole, else found or created one component at a time. Empty
// when it could not be had.
std::string makeFolderPath(const qximport__args_t *args, std::string path) {
  if (path.empty()) return "";
  // Drops the trailing slash so the whole-path lookup and the component walk see no empty last
  // part.
  if (path.back() == '/') path.pop_back();
  const std::string top = args->parentid && *args->parentid ? args->parentid : "0";
  brlog(kTag, BRLOG_INFO, "  -- Older firmware -- creating path ('%s')\n", path.c_str());
  brlog(kTag, BRLOG_INFO, "  -- Older firmware -- getFile(%s, '%s')\n", top.c_str(), path.c_str());
  Params whole = baseParams(args);
  whole.push_back({"parentid", top});
  whole.push_back({"filename", path});
  Call lookup(args, "getFile", whole);
  std::string id = lookup.fileField("fileid");
  if (id.empty()) {
    std::string parent = top;
    size_t from = 0;
    // Walks "Music/A/B" as "Music", "A", "B": each is looked up under the current parent and
    // created if missing. After the last component, from becomes size + 1 and the loop ends.
    while (from <= path.size()) {
      size_t end = path.find('/', from);
      if (end == std::string::npos) end = path.size();
      std::string component = path.substr(from, end - from);
      from = end + 1;
      // Doubled slashes give empty components, which are skipped rather than sent.
      if (component.empty()) continue;
      Params params = baseParams(args);
      params.push_back({"parentid", parent});
      params.push_back({"filename", component});
      params.push_back({"type", "1"});
      Call found(args, "getFile", params);
      std::string next = found.fileField("fileid");
      if (next.empty()) {
        brlog(kTag, BRLOG_INFO, "  -- Older firmware -- createDirectory(%s, '%s')\n",
              parent.c_str(), component.c_str());
        // Uses the same parameters as the lookup, so the new entry also gets type "1".
        Call made(args, "createFile", params);
        next = made.fileField("fileid");
        if (next.empty()) {
          if (!made.ok()) made.logError();
          // A failed creation empties the result, which tells the caller no folder could be had.
          parent.clear();
          break;
        }
      }
      parent = next;
    }
    id = parent;
  }
  brlog(kTag, BRLOG_INFO, "  -- Older firmware -- created parent id ('%s')\n", id.c_str());
  return id;
}

bool isNumericIPv4(const char *host) {
  in_addr addr;
  // inet_pton returns 1 only for a dotted-quad address, so host names never match.
  return host && inet_pton(AF_INET, host, &addr) == 1;
}

// Only the first characters of a token may be shown.
std::string maskToken(const std::string &text, const char *token) {
  // Only the first occurrence is replaced, keeping at most four leading characters of the token
  // followed by a marker.
  if (!token || !*token) return text;
  std::string out = text;
  size_t at = out.find(token);
  if (at != std::string::npos)
    out.replace(at, strlen(token), std::string(token, strnlen(token, 4)) + "\xe2\x80\xa6");
  return out;
}

struct SendProgress {
  qximport__args_t *args;
};

int sendProgress(int64_t total, void *user) {
  auto *progress = static_cast<SendProgress *>(user);
  // Called by the send helper with the running total; returning CANCELED stops the upload.
  if (progress->args->bytesSent) *progress->args->bytesSent = total;
  return canceled(progress->args) ? BRERROR_CANCELED : 0;
}

// Sends `stream` as the content (no tag) or the sub-resource `tag` of the
// remote file `fileid`.
brerror_t sendStream(qximport__args_t *args, const std::string &fileid, const char *tag,
                     IHBStream *stream) {
  if (canceled(args)) return BRERROR_CANCELED;
  const std::string token = args->valtoken ? args->valtoken : "";
  HBRef<IHBURL> url(apiURL(args));
  if (!url) return BRERROR_INVALID_ARGUMENT;
  bool cookie = true;
  // Older services reached at a numeric IPv4 host get no cookie, and the token goes into the path
  // instead.
  if ((args->flags & QXIMPORT_FLAG_OLDER_SERVICE) && isNumericIPv4(url->getHostname())) {
    brlog(kTag, BRLOG_INFO, "  -- Older firmware local(%s) -- no cookie\n", url->getHostname());
    cookie = false;
  }
  std::string path = qximport__streamPath(url->getPath(), args->deviceid, args->serviceid,
                                          fileid.c_str(), tag, cookie ? nullptr : token.c_str());
  if (url->setPath(path.c_str()) != BRERROR_NONE) return BRERROR_NO_MEMORY;
  // Without a cookie the token is part of the path: the log shows it masked.
  brlog(kTag, BRLOG_INFO, "Sending Stream '%s' to %s://%s:%u%s\n", tag ? tag : "", url->getScheme(),
        url->getHostname(), url->getPort(), maskToken(path, token.c_str()).c_str());

  char urlText[1024];
  url->toString(urlText, sizeof urlText);
  BRHTTPConnection *conn = nullptr;
  brerror_t rc = HBHTTPConnPool__getHTTPConn(urlText, &conn);
  if (rc < 0) return rc;
  BRHTTPRequest *req = nullptr;
  rc = BRHTTPConnection__newRequest(conn, &req, "PUT", path.c_str(), "HTTP/1.1");
  if (rc < 0) {
    HBHTTPConnPool__releaseHTTPConn(urlText, conn);
    return rc;
  }
  // Every exit after the request exists goes through here, so the request is destroyed and the
  // connection returned to the pool.
  auto finish = [&](brerror_t result) {
    BRHTTPRequest__destroy(req);
    HBHTTPConnPool__releaseHTTPConn(urlText, conn);
    return result;
  };

  // A negative seek result means the length is unknown, and the body is sent chunked.
  int64_t length = stream->seek(0, HBSEEK_END);
  if (length < 0) {
    BRHTTPRequest__addRequestHeader(req, "Transfer-Encoding", "chunked");
  } else {
    int64_t free = qxsvccache__getFreeSpace(args->deviceid, args->serviceid);
    // -1 means the free space is unknown. The cache is refreshed when it is unknown or looks too
    // small, and the send stops only when a known value is still below the length.
    if (free == -1 || free < length) {
      qxsvccache__forceUpdate(args->deviceid, args->serviceid);
      free = qxsvccache__getFreeSpace(args->deviceid, args->serviceid);
    }
    if (free != -1 && free < length) {
      brlog(kTag, BRLOG_INFO, "   -- BAIL -- Insufficient free space: %lld < %lld\n",
            static_cast<long long>(free), static_cast<long long>(length));
      return finish(BRERROR_NO_SPACE);
    }
    char text[32];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(length));
    BRHTTPRequest__addRequestHeader(req, "Content-Length", text);
    brlog(kTag, BRLOG_INFO, "   -- Stream Content-Length: %s\n", text);
    // The seek to the end moved the stream, so it must be rewound before sending.
    if (stream->seek(0, HBSEEK_SET) < 0) return finish(BRERROR_IO);
  }
  if (cookie) {
    std::string cookieText = "valtoken=" + token;
    BRHTTPRequest__addRequestHeader(req, "Cookie", cookieText.c_str());
    BRHTTPRequest__addRequestHeader(req, "X-QXVALTOKEN", token.c_str());
  }
  char agent[512] = {0};
  BRHTTP__getUserAgent(agent, sizeof agent);
  if (*agent) BRHTTPRequest__addRequestHeader(req, "X-SQUser-Agent", agent);
  char clientType[64];
  snprintf(clientType, sizeof clientType, "%d; purpose=import", kClientTypeImport);
  BRHTTPRequest__addRequestHeader(req, "X-SQClientType", clientType);

  if (args->bytesSent) *args->bytesSent = 0;
  auto *body = new (std::nothrow) HBBRHTTPReqStrm(req);
  if (!body) return finish(BRERROR_NO_MEMORY);
  SendProgress progress{args};
  int64_t sent =
      HBStream__sendToHelper(stream, body, length < 0 ? -1 : length, sendProgress, &progress);
  body->dnref();
  // Success needs either an unknown length or every byte sent; a chunked send is not checked
  // against a length.
  if (length < 0 || sent == length) {
    if (sent > 0) {
      // Counts the bytes against the cached free space, clamped to fit the unsigned argument.
      qxsvccache__consumeFreeSpace(args->deviceid, args->serviceid,
                                   sent > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(sent));
    }
    int32_t connectMs = 0, readMs = 0, writeMs = 0;
    BRHTTPConnection__getTimeouts(conn, &connectMs, &readMs, &writeMs);
    // The read timeout is raised while the service finishes the upload and answers, then restored,
    // because the connection goes back to the pool.
    BRHTTPConnection__setTimeouts(conn, connectMs, kResponseReadMs, writeMs);
    char proto[16] = {0}, reason[128] = {0};
    brerror_t status =
        BRHTTPRequest__receiveResponseHeader(req, proto, sizeof proto, reason, sizeof reason);
    BRHTTPConnection__setTimeouts(conn, connectMs, readMs, writeMs);
    if (status >= 200 && status <= 299) {
      brlog(kTag, BRLOG_INFO, "   -- Stream Response: %d %s\n", status, reason);
      // A 2xx answer still reports a negative send result, which can only occur on a chunked send.
      return finish(sent < 0 ? static_cast<brerror_t>(sent) : BRERROR_NONE);
    }
    brlog(kTag, BRLOG_WARNING, "   -- Stream Response: %d %s\n", status, reason);
    return finish(status < 0 ? status : BRERROR_FAULT);
  }
  int64_t free = qxsvccache__getFreeSpace(args->deviceid, args->serviceid);
  brlog(kTag, BRLOG_WARNING,
        "   -- Short send - we may have timed out or run out of space: [%lld/%lld - %lld free]\n",
        static_cast<long long>(sent), static_cast<long long>(length), static_cast<long long>(free));
  if (free == -1) return finish(BRERROR_IO);
  // Decides whether the service had room for what was left. With length 1000 and 400 sent, 600
  // bytes are owed: free space 700 gives TIMED_OUT, free space 500 gives NO_SPACE.
  int64_t owed = length - (sent > 0 ? sent : 0);
  return finish(owed <= free ? BRERROR_TIMED_OUT : BRERROR_NO_SPACE);
}

brerror_t sendJpeg(qximport__args_t *args, const std::string &fileid, const char *tag,
                   HBImg *image) {
  // The JPEG is encoded into a temporary read-write stream, so its length is known and sendStream
  // can set Content-Length.
  IHBStream *raw = nullptr;
  brerror_t rc = HBStream__newTempStream(&raw, HBSTREAM_READ | HBSTREAM_WRITE, nullptr, 0);
  if (rc < 0) return rc;
  HBRef<IHBStream> temp(raw);
  rc = HBImg__encodeToStreamJPEG(image, temp.get(), kJpegQuality);
  if (rc < 0) return rc;
  if (temp->seek(0, HBSEEK_SET) < 0) return BRERROR_IO;
  setProgress(args, QXCLIENTTASK_PROGRESS_SENDING_TRANSCODE);
  rc = sendStream(args, fileid, tag, temp.get());
  temp->close();
  return rc;
}

// The streams of a picture: a reduced picture (the content, or "pv" beside
// the original), a thumbnail, and the original when asked for.
brerror_t sendImage(qximport__args_t *args, const std::string &fileid, IHBStream *file) {
  const bool older = args->flags & QXIMPORT_FLAG_OLDER_SERVICE;
  const bool originals = args->flags & QXIMPORT_FLAG_ORIGINALS;
  // An older service that receives originals gets only the original, with no derived pictures.
  if (older && originals) {
    brlog(kTag, BRLOG_INFO, "  -- Older firmware -- skipping transcode...\n");
  } else {
    setProgress(args, QXCLIENTTASK_PROGRESS_TRANSCODING);
    HBImg *decoded = nullptr;
    brerror_t rc =
        HBImg__newFromStreamScaled(&decoded, file, kPreviewSize, kPreviewSize, kPreviewDecodeFlags);
    if (rc < 0) {
      // A picture that cannot be decoded fails the file only when the original is not being sent
      // anyway.
      if (!originals) return rc;
    } else {
      HBRef<HBImg> image(decoded);
      // Without originals the reduced picture becomes the file's content; with originals it goes
      // beside them as "pv".
      rc = sendJpeg(args, fileid, originals ? "pv" : nullptr, image.get());
      if (rc < 0) return rc;
      if (older) {
        brlog(kTag, BRLOG_INFO, "  -- Older firmware -- skipping thumbnail...\n");
      } else {
        setProgress(args, QXCLIENTTASK_PROGRESS_TRANSCODING);
        HBImg *small = nullptr;
        rc =
            HBImg__copyScaled(&small, image.get(), kThumbnailSize, kThumbnailSize, HBIMG_FLAG_CROP);
        if (rc < 0) return rc;
        HBRef<HBImg> thumbnail(small);
        rc = sendJpeg(args, fileid, "tn", thumbnail.get());
        if (rc < 0) return rc;
      }
    }
  }
  if (!originals) return BRERROR_NONE;
  // The decoder read the file, so it is rewound before the original is sent.
  if (file->seek(0, HBSEEK_SET) < 0) return BRERROR_IO;
  setProgress(args, QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL);
  return sendStream(args, fileid, nullptr, file);
}

// Follows a transcoder run: logs its progress and stops it when the task
// is cancelled.
class QXIXCodeEvtSink final : public IHBTranscodeEventSink {
 public:
  explicit QXIXCodeEvtSink(const qximport__args_t *args) : args_(args) {}
  void notifyTranscodeStart() override {}
  // Returning CANCELED here is the only way a cancellation reaches a running transcode.
  brerror_t notifyTranscodeProgress(const HBTranscodeProgress *progress) override {
    brlog(kTag, BRLOG_INFO, "%d of %d\n", static_cast<int>(progress->position),
          static_cast<int>(progress->duration));
    return canceled(args_) ? BRERROR_CANCELED : BRERROR_NONE;
  }
  void notifyTranscodeSuccess() override {}
  void notifyTranscodeFail(brerror_t) override {}

 private:
  const qximport__args_t *args_;
};

// The picture embedded in the file's tags as "pv" and "tn". Never fails
// the file: false only when there is no picture.
bool sendEmbeddedThumbnail(qximport__args_t *args, const std::string &fileid, IHBMap *meta,
                           uint32_t thumbnailFlags) {
  IHBStream *raw = nullptr;
  if (!meta ||
      meta->getAtKey("vqz-tn", HBTYPE_IID_IHBSTREAM, reinterpret_cast<void **>(&raw)) < 0 || !raw) {
    return false;
  }
  HBRef<IHBStream> picture(raw);
  brerror_t rc = picture->seek(0, HBSEEK_SET) < 0 ? BRERROR_IO : BRERROR_NONE;
  HBImg *decoded = nullptr;
  if (rc == BRERROR_NONE) {
    setProgress(args, QXCLIENTTASK_PROGRESS_TRANSCODING);
    rc = HBImg__newFromStreamScaled(&decoded, picture.get(), kPreviewSize, kPreviewSize,
                                    kPreviewDecodeFlags);
  }
  // The holder owns the decoded picture only when decoding succeeded; otherwise it stays empty.
  HBRef<HBImg> image(rc == BRERROR_NONE ? decoded : nullptr);
  if (rc == BRERROR_NONE) rc = sendJpeg(args, fileid, "pv", image.get());
  if (rc == BRERROR_NONE) {
    HBImg *small = nullptr;
    // Video passes flags 0 and audio passes HBIMG_FLAG_CROP.
    rc = HBImg__copyScaled(&small, image.get(), kThumbnailSize, kThumbnailSize, thumbnailFlags);
    HBRef<HBImg> thumbnail(rc == BRERROR_NONE ? small : nullptr);
    if (rc == BRERROR_NONE) rc = sendJpeg(args, fileid, "tn", thumbnail.get());
  }
  // Once a picture was found the result is true whatever happened; the error is only logged.
  if (rc < 0) {
    brlog(kTag, BRLOG_WARNING, "Failed to import embedded thumbnail, ignoring: %d\n", rc);
  }
  return true;
}

// One derived file of the video made by the transcoder and sent with `tag`.
// *transcoderFailed tells a transcoder failure from a failed send.
brerror_t sendTranscoded(qximport__args_t *args, const std::string &fileid, const char *path,
                         const char *mime, int32_t size, int32_t crop, const char *tag,
                         bool *transcoderFailed) {
  // The transcoder reads the file by its path; `size` serves as both width and height, with `crop`
  // passed through.
  HBXCodeFFMPEGParams_s params{mime, size, size, crop, "medium", path, nullptr, nullptr};
  IHBTranscode *raw = nullptr;
  setProgress(args, QXCLIENTTASK_PROGRESS_TRANSCODING);
  brerror_t rc = hbtranscode__osCreateTranscodeFFMPEG(&raw, &params, nullptr);
  HBRef<IHBTranscode> transcode(rc == BRERROR_NONE ? raw : nullptr);
  if (rc == BRERROR_NONE) {
    QXIXCodeEvtSink sink(args);
    rc = transcode->doTranscode(&sink, nullptr);
  }
  // Only failures of creating or running the transcoder set the flag; a failed send leaves it
  // unchanged.
  if (rc < 0) {
    *transcoderFailed = true;
    if (transcode) transcode->close();
    return rc;
  }
  setProgress(args, QXCLIENTTASK_PROGRESS_SENDING_TRANSCODE);
  // The transcoder object itself is the stream that is uploaded.
  rc = sendStream(args, fileid, tag, transcode.get());
  transcode->close();
  return rc;
}

// The streams of a video: a thumbnail (embedded or cut by the transcoder),
// a streaming copy (the content, or "st" beside the original), and the
// original when asked for.
brerror_t sendVideo(qximport__args_t *args, const std::string &fileid, IHBStream *file,
                    const char *path, IHBMap *meta) {
  const bool older = args->flags & QXIMPORT_FLAG_OLDER_SERVICE;
  const bool originals = args->flags & QXIMPORT_FLAG_ORIGINALS;
  if (older && originals) {
    brlog(kTag, BRLOG_INFO, "  -- Older firmware -- skipping transcode...\n");
  } else {
    bool transcoderFailed = false;
    brerror_t rc = BRERROR_NONE;
    if (older) {
      brlog(kTag, BRLOG_INFO, "  -- Older firmware -- skipping thumbnail...\n");
    } else if (!sendEmbeddedThumbnail(args, fileid, meta, 0)) {
      rc = sendTranscoded(args, fileid, path, "image/jpeg", kThumbnailSize, 1, "tn",
                          &transcoderFailed);
    }
    // A failed thumbnail leaves rc negative, so the streaming copy is not attempted.
    if (rc == BRERROR_NONE) {
      // A 480-pixel MP4 streaming copy is the content without originals, or "st" beside them.
      rc = sendTranscoded(args, fileid, path, "video/mp4", 480, 0, originals ? "st" : nullptr,
                          &transcoderFailed);
    }
    // Without derived files the original still goes up when it was asked
    // for; otherwise the transcoder's error ends the file.
    if (rc < 0 && !(transcoderFailed && originals)) return rc;
  }
  if (!originals) return BRERROR_NONE;
  if (file->seek(0, HBSEEK_SET) < 0) return BRERROR_IO;
  setProgress(args, QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL);
  return sendStream(args, fileid, nullptr, file);
}

void checkServiceVersion(qximport__args_t *args) {
  HBRef<IHBStr> text(qxsvccache__getServiceVersion(args->deviceid, args->serviceid));
  if (!text || !text->getString()) return;
  hbversion_t version{};
  // Parts that cannot be parsed stay 0 because the version is zero-initialized.
  hbversion__parse(text->getString(), &version);
  brlog(kTag, BRLOG_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n", text->getString(),
        version.parts[0], version.parts[1], version.parts[2], version.parts[3]);
  // Marks major versions below 3, and 3.x below 3.2: "3.1" is older, "3.2" is not. The flag is
  // only ever set, never cleared, on the shared args.
  if (version.parts[0] < 3) {
    brlog(kTag, BRLOG_INFO, "  -- Older 2.x or 1.x firmware!\n");
    args->flags |= QXIMPORT_FLAG_OLDER_SERVICE;
  } else if (version.parts[0] == 3 && version.parts[1] < 2) {
    brlog(kTag, BRLOG_INFO, "  -- Older 3.x firmware!\n");
    args->flags |= QXIMPORT_FLAG_OLDER_SERVICE;
  }
}

// Adds every text entry of the metadata map while there is room.
void addMetadata(Params *params, IHBMap *meta) {
  IHBIter *raw = nullptr;
  if (meta->iterateKeys(&raw) < 0) return;
  HBRef<IHBIter> keys(raw);
  for (;;) {
    hbtype_t type = HBTYPE_STRING;
    void *key = nullptr;
    if (keys->getNext(&type, &key) < 0) break;
    if (!key) continue;
    const char *name = static_cast<const char *>(key);
    const char *value = meta->getStringAtKey(name);
    if (!value) continue;
    // The base parameters count toward the cap. Entries beyond it are logged and dropped, but
    // iteration continues so each one is logged.
    if (params->size() >= kMaxParams) {
      brlog(kTag, BRLOG_WARNING, "          TOO-MANY '%s' -> '%s'\n", name, value);
      continue;
    }
    params->push_back({name, value});
  }
}

brerror_t performFile(qximport__args_t *args, const char *path, const HBFileStat &st) {
  const char *mime = HBFile__mimeForFileName(path);
  const uint32_t filter = args->flags & QXIMPORT_FLAG_MEDIA_FILTER;
  const bool image = startsWith(mime, "image/");
  const bool video = startsWith(mime, "video/");
  const bool audio = startsWith(mime, "audio/");
  // A zero filter lets every file through. Otherwise the file must be an image, video or audio
  // file whose category is enabled; documents are always skipped.
  if (filter && !((filter & QXIMPORT_FLAG_IMAGES) && image) &&
      !((filter & QXIMPORT_FLAG_VIDEOS) && video) && !((filter & QXIMPORT_FLAG_AUDIO) && audio)) {
    brlog(kTag, BRLOG_INFO, "Skipping '%s' file: '%s'\n", mime, path);
    return BRERROR_NONE;
  }
  checkServiceVersion(args);
  const bool older = args->flags & QXIMPORT_FLAG_OLDER_SERVICE;

  char size[32], ctime[32], mtime[32];
  snprintf(size, sizeof size, "%lld", static_cast<long long>(st.size));
  snprintf(ctime, sizeof ctime, "%lld", static_cast<long long>(st.ctime));
  snprintf(mtime, sizeof mtime, "%lld", static_cast<long long>(st.mtime));
  IHBStream *rawFile = nullptr;
  if (HBStream__newRaw(&rawFile, path, HBSTREAM_READ) < 0) {
    brlog(kTag, BRLOG_ERROR, "Failed to open file for reading: '%s'\n", path);
    return BRERROR_NO_SUCH_FILE;
  }
  HBRef<IHBStream> file(rawFile);
  const char *slash = strrchr(path, '/');
  const std::string name = safeName(slash ? slash + 1 : path);

  brlog(kTag, BRLOG_INFO, "        Parsing file: '%s'\n", path);
  HBRef<IHBMap> meta;
  IHBFormatParser *parser = nullptr;
  if (HBFmtParser__new(file.get(), nullptr, &parser) >= 0 && parser) {
    parser->doFPFinishParse();
    IHBMap *map = nullptr;
    if (parser->getFPResultMap(&map) >= 0) meta.reset(map);
    parser->releaseStream();
    parser->close();
    parser->dnref();
  }
  // The parser read from the stream, so the file is rewound before any upload.
  if (file->seek(0, HBSEEK_SET) < 0) return BRERROR_IO;

  std::string parent;
  bool hasParent = false;
  // An explicit parent wins. Older services get a folder tree built from the type and metadata,
  // possibly an empty id if it failed. Newer services get no parentid.
  if ((args->flags & QXIMPORT_FLAG_PARENTID) && args->parentid && *args->parentid) {
    parent = args->parentid;
    hasParent = true;
  } else if (older) {
    parent = makeFolderPath(args, folderPathFor(mime, meta.get()));
    hasParent = true;
  }
  Params params = baseParams(args);
  if (hasParent) params.push_back({"parentid", parent});
  params.push_back({"filename", name});

  if (args->flags & QXIMPORT_FLAG_SKIP_EXISTING) {
    Call check(args, "getFile", params);
    if (check.ok()) {
      std::string id = check.fileField("fileid");
      // An exact match compares the service's mtime and size as decimal text with this file's
      // values.
      if (!id.empty() && check.fileField("mtime") == mtime && check.fileField("size") == size) {
        brlog(kTag, BRLOG_DEBUG1, "Exact match: '%s' --> %s (%llub, %llu)\n", path, id.c_str(),
              static_cast<unsigned long long>(st.mtime), static_cast<unsigned long long>(st.size));
        return BRERROR_EXISTS;
      }
    } else {
      check.logError();
      int code = check.serviceError();
      // Those two faults end the import with their negated code; any other failure falls through
      // to creating the file.
      if (code == kFaultNoSuchFile || code == kFaultNotAuthorized) return -code;
    }
  }

  char origin[64] = {0};
  brthread__getcomputername(origin, sizeof origin);
  params.push_back({"origin", origin});
  params.push_back({"type", "0"});
  // The size is sent only when the original is uploaded or nothing is derived; otherwise the
  // content is a reduced copy of a different size.
  if ((args->flags & QXIMPORT_FLAG_ORIGINALS) || (!image && !video)) {
    params.push_back({"size", size});
  }
  params.push_back({"ctime", ctime});
  params.push_back({"mtime", mtime});
  params.push_back({"mimetype", mime});
  if (video) params.push_back({"streamtype", "full"});
  if (meta) {
    addMetadata(&params, meta.get());
    // The service dates a file by these; without them the file's own time.
    if (!meta->getStringAtKey("ctime")) params.push_back({"ctime", mtime});
    if (!meta->getStringAtKey("origtime")) params.push_back({"origtime", mtime});
  }

  Call create(args, "createFile", params);
  if (!create.ok()) {
    brlog(kTag, BRLOG_ERROR, "Failed to create file via RPC: '%s'\n", path);
    create.logError();
    // A fault comes back as its negated service code, e.g. -606, and a local error unchanged.
    return create.error();
  }
  const std::string fileid = create.fileField("fileid");
  if (fileid.empty()) return BRERROR_NO_ENTRY;

  brerror_t rc;
  if (image) {
    rc = sendImage(args, fileid, file.get());
  } else if (video) {
    rc = sendVideo(args, fileid, file.get(), path, meta.get());
  } else {
    // Music first sends the cover of its tags; everything else is its file.
    if (audio) sendEmbeddedThumbnail(args, fileid, meta.get(), HBIMG_FLAG_CROP);
    if (file->seek(0, HBSEEK_SET) < 0) {
      rc = BRERROR_IO;
    } else {
      setProgress(args, QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL);
      rc = sendStream(args, fileid, nullptr, file.get());
    }
  }
  // A failed upload removes the remote record, so no half-sent file is left; a failure to remove
  // is only logged.
  if (rc < 0) {
    brlog(kTag, BRLOG_ERROR, "Failed to send some data to file %s (%d), deleting it...\n",
          fileid.c_str(), rc);
    Params remove = baseParams(args);
    remove.push_back({"fileid", fileid});
    Call removed(args, "removeFile", remove);
    if (!removed.ok()) removed.logError();
  }
  file->close();
  return rc < 0 ? rc : BRERROR_NONE;
}

}  // namespace

std::string qximport__streamPath(const char *apiPath, const char *deviceid, const char *serviceid,
                                 const char *fileid, const char *tag, const char *tokenInPath) {
  std::string path = apiPath ? apiPath : "";
  // The API path is cut to 256 characters before "/api..." is replaced by "/files". For example,
  // "/svc/api/v1" gives "/svc/files".
  if (path.size() > 256) path.resize(256);
  size_t api = path.find("/api");
  if (api != std::string::npos) path = path.substr(0, api) + "/files";
  std::string ids = std::string("/") + deviceid + "/" + serviceid + "/" + fileid;
  // A tag builds "/svc/files/D/S/F/tn" and takes precedence over a token. A token without a tag
  // builds "/svc/files/T/D/S/F".
  if (tag) return path + ids + "/" + tag;
  if (tokenInPath) return path + "/" + tokenInPath + ids;
  return path + ids;
}

brerror_t qximport__perform(qximport__args_t *args, const char *path) {
  if (!args || !path) return BRERROR_INVALID_ARGUMENT;
  std::string local = path;
  if (startsWith(path, "file://")) {
    IHBURL *url = nullptr;
    if (HBURL__newFileURL(&url, path) != BRERROR_NONE) return BRERROR_INVALID_ARGUMENT;
    local = url->getPath() ? url->getPath() : "";
    url->dnref();
  }
  HBFileStat st{};
  brerror_t rc = HBFile__stat_fixed(local.c_str(), &st);
  if (rc < 0) {
    brlog(kTag, BRLOG_ERROR, "Failed to stat file: '%s'\n", local.c_str());
    return rc;
  }
  // Only single files are handled here; a directory aborts the process.
  if (st.isDirectory) {
    brlog(kTag, BRLOG_ERROR, "Directories are traversed above this layer!\n");
    BRABORT();
  }
  return performFile(args, local.c_str(), st);
}
