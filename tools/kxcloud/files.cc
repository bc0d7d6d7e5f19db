/*
 * Keeps file contents as blob files under the data folder and serves them over HTTP GET and PUT on
 * "/svc/files/...". Every request first passes `resolve`, which finds the token, user, service,
 * file record and part from the path. GET streams the blob, or one byte range of it, through a
 * content provider that reads with pread. PUT either writes in place at a Range offset or writes a
 * temp file that is renamed over the blob, batching the body and checking quota through the store.
 * `precheck` applies the same checks before "100 Continue" is sent, and `Content::Lock` makes
 * writers of one file take turns through a counted per-file mutex map.
 */
#include "files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "errors.h"

namespace kxcloud {
namespace {

// The body is gathered into batches of this size, so the store is asked about quota and size once
// per MiB rather than once per read.
constexpr size_t kUploadBuffer = 1 << 20;
constexpr size_t kReadChunk = 256 * 1024;

// The HTTP status that answers a service error on the file endpoint.
int http_status(int code) {
  // Codes not listed here, such as SVC_SERVER_ERROR or SVC_FILE_EXISTS, answer 500.
  switch (code) {
    case SVC_NOT_AUTHORIZED: return http::kUnauthorized;
    case SVC_NO_SUCH_DEVICE:
    case SVC_NO_SUCH_SERVICE:
    case SVC_NO_SUCH_FILE:
    case SVC_NAMED_FILE_MISSING: return http::kNotFound;
    case SVC_PERMISSION_DENIED: return http::kForbidden;
    case SVC_STORAGE_OFFLINE: return http::kServiceUnavailable;
    case SVC_INVALID_ARGUMENT: return http::kBadRequest;
    case SVC_NO_SPACE: return http::kInsufficientStorage;
    default: return http::kInternalServerError;
  }
}

// Accepts only plain decimal digits and refuses overflow, so "-5", " 5" and "" all fail.
bool parse_i64(const std::string &s, int64_t *v) { return parse_decimal(s, v); }

// Cookie items are split on ';' and leading spaces are skipped, and the first "valtoken=" item
// wins: "a=1; valtoken=xyz" gives "xyz". Without one, the header's value is used, which is empty
// when the header is absent.
std::string token_of(const httplib::Request &req) {
  std::string cookie = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < cookie.size()) {
    size_t end = cookie.find(';', pos);
    if (end == std::string::npos) end = cookie.size();
    std::string item = cookie.substr(pos, end - pos);
    size_t b = item.find_first_not_of(' ');
    if (b != std::string::npos && item.compare(b, 9, "valtoken=") == 0) return item.substr(b + 9);
    pos = end + 1;
  }
  return req.get_header_value("X-QXVALTOKEN");
}

// pwrite leaves the descriptor's offset alone; EINTR is retried, while a zero or other failed
// write ends with false.
bool write_all(int fd, const char *p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return true;
}

// Closes on scope exit; `get` shares one through shared_ptr so the descriptor outlives the handler
// and stays open for the content provider.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// "bytes=A-B", "bytes=A-", "bytes=-N". False when the header is not one
// well-formed range; such headers are ignored as HTTP allows, and leave the
// outputs untouched.
bool parse_range(const std::string &h, int64_t *first, int64_t *last, bool *suffix) {
  // Traces: "bytes=10-" gives first 10, last -1 and no suffix; "bytes=-500" gives last 500 with
  // suffix; "bytes=9-3" fails because last < first; any comma fails.
  if (h.compare(0, 6, "bytes=") != 0 || h.find(',') != std::string::npos) return false;
  std::string spec = h.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return false;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  int64_t f = 0, l = -1;
  if (a.empty()) {
    if (!parse_i64(b, &l)) return false;
  } else if (!parse_i64(a, &f) || (!b.empty() && (!parse_i64(b, &l) || l < f))) {
    return false;
  }
  *suffix = a.empty();
  *first = f;
  *last = l;
  return true;
}

}  // namespace

namespace {

// Removes every entry of `dir` for which `match` holds (files only).
void remove_matching(const std::string &dir, const std::function<bool(const char *)> &match) {
  DIR *d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = ::readdir(d))
    if (e->d_name[0] != '.' && match(e->d_name)) ::unlink((dir + "/" + e->d_name).c_str());
  ::closedir(d);
}

}  // namespace

// Both folders are created with mkdir results ignored, so a failure shows up only when a later
// open fails.
Content::Content(const std::string &data_dir)
    : dir_(data_dir + "/blobs"), tmp_dir_(data_dir + "/blobs/tmp") {
  ::mkdir(dir_.c_str(), 0700);
  ::mkdir(tmp_dir_.c_str(), 0700);
  // Uploads that a killed service left half-written are of no use to anyone.
  remove_matching(tmp_dir_, [](const char *) { return true; });
  // ... nor are those of older versions, which kept them beside the content.
  DIR *d = ::opendir(dir_.c_str());
  if (d) {
    while (dirent *e = ::readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
        remove_matching(dir_ + "/" + e->d_name,
                        [](const char *n) { return std::strstr(n, ".upload.") != nullptr; });
    ::closedir(d);
  }
}

// Example name: svc 7, id 42, part index 1, pid 900, third upload gives "tmp/7-42-1.900.3".
std::string Content::temp_path(int64_t svc, int64_t id, Part part) {
  // The process id keeps two runs apart; the serial, two uploads of one run.
  static std::atomic<uint64_t> serial{0};
  return tmp_dir_ + "/" + std::to_string(svc) + "-" + std::to_string(id) + "-" +
         std::to_string(static_cast<int>(part)) + "." + std::to_string(::getpid()) + "." +
         std::to_string(++serial);
}

std::string Content::path(int64_t svc, int64_t id, Part part) const {
  // The part's integer value indexes this table, so it must stay within these four entries.
  static const char *suffix[] = {"", ".tn", ".pv", ".st"};
  // Creating the service folder here means even a read path makes the folder; the mkdir failure is
  // ignored.
  std::string d = dir_ + "/" + std::to_string(svc);
  ::mkdir(d.c_str(), 0700);
  return d + "/" + std::to_string(id) + suffix[static_cast<int>(part)];
}

// The entry is found or made and its user count raised under `mu_` before this holder waits on it,
// so a leaving holder cannot erase an entry someone is about to lock; the wait itself happens
// outside `mu_` so other files' locks are not held up.
Content::Lock::Lock(Content &c, int64_t svc, int64_t id) : c_(c), key_(svc, id) {
  Entry *e;
  {
    std::lock_guard<std::mutex> l(c_.mu_);
    auto &slot = c_.locks_[key_];
    if (!slot) slot = std::make_unique<Entry>();
    e = slot.get();
    ++e->users;
  }
  e->mu.lock();
}

// The last user erases the entry; entries live behind unique_ptr, so their address stays fixed
// while the map changes.
Content::Lock::~Lock() {
  std::lock_guard<std::mutex> l(c_.mu_);
  auto it = c_.locks_.find(key_);
  it->second->mu.unlock();
  if (--it->second->users == 0) c_.locks_.erase(it);
}

// Without O_TRUNC the existing bytes are kept; ftruncate then cuts them or pads them with zeros.
// No Content::Lock is taken here.
int Content::truncate(int64_t svc, int64_t id, int64_t size) {
  std::string p = path(svc, id, Part::Content);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SVC_SERVER_ERROR;
  int rc = ::ftruncate(fd, size) == 0 ? SVC_OK : SVC_SERVER_ERROR;
  ::close(fd);
  return rc;
}

// O_TRUNC makes a shorter part replace a longer one whole; the bytes go straight to the final
// path, with no temp file.
int Content::put(int64_t svc, int64_t id, Part part, const std::string &bytes) {
  std::string p = path(svc, id, part);
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return fd.fd >= 0 && write_all(fd.fd, bytes.data(), bytes.size(), 0) ? SVC_OK : SVC_SERVER_ERROR;
}

// Unlink errors are ignored, since most files have no sub-parts on disk.
void Content::remove(int64_t svc, int64_t id) {
  for (Part p : {Part::Content, Part::Thumbnail, Part::Preview, Part::Stream})
    ::unlink(path(svc, id, p).c_str());
}

struct FileEndpoint::Target {
  Service service;
  FileRec file;
  Part part = Part::Content;
};

// Empty segments are dropped. Trace: "/svc/files/TOK/dev/svc/42/tn" splits into five segments,
// "tn" selects the thumbnail and is popped, and four are left, so "TOK" becomes the token and
// "dev", "svc", "42" remain.
int FileEndpoint::resolve(const httplib::Request &req, Target *t) {
  static const std::string prefix = "/svc/files/";
  if (req.path.compare(0, prefix.size(), prefix) != 0) return SVC_NO_SUCH_FILE;
  std::vector<std::string> segs;
  std::string rest = req.path.substr(prefix.size());
  for (size_t pos = 0; pos <= rest.size();) {
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    if (end > pos) segs.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  // A path of three segments ends in the file id, so the part suffix is looked for only when there
  // are more.
  if (segs.size() >= 4) {
    const std::string &last = segs.back();
    if (last == "tn")
      t->part = Part::Thumbnail;
    else if (last == "pv")
      t->part = Part::Preview;
    else if (last == "st")
      t->part = Part::Stream;
    if (t->part != Part::Content) segs.pop_back();
  }
  std::string token = token_of(req);
  if (segs.size() == 4) {  // the older form: token first
    token = segs[0];
    segs.erase(segs.begin());
  }
  if (segs.size() != 3) return SVC_NO_SUCH_FILE;
  User user;
  int rc = store_.user_for_token(token, &user);
  if (rc) return rc;
  if ((rc = store_.get_service(user.id, segs[0], segs[1], &t->service))) return rc;
  // An offline service is refused before its file is looked up.
  if (!t->service.online) return SVC_STORAGE_OFFLINE;
  int64_t id;
  if (!parse_i64(segs[2], &id)) return SVC_NO_SUCH_FILE;
  if ((rc = store_.get_file(t->service.svc, id, &t->file))) return rc;
  // A record whose type is not 0 is refused as an invalid argument (400).
  return t->file.type == 0 ? SVC_OK : SVC_INVALID_ARGUMENT;
}

void FileEndpoint::install(HttpServer &server) {
  server.Get(R"(/svc/files/.*)",
             [this](const httplib::Request &req, httplib::Response &res) { get(req, res); });
  server.Put(R"(/svc/files/.*)",
             [this](const httplib::Request &req, httplib::Response &res,
                    const httplib::ContentReader &reader) { put(req, res, reader); });
}

void FileEndpoint::get(const httplib::Request &req, httplib::Response &res) {
  Target t;
  int rc = resolve(req, &t);
  if (rc) {
    res.status = http_status(rc);
    return;
  }
  int part = static_cast<int>(t.part);
  // A negative `sub` entry means the part was never made; plain content goes on even without a
  // blob.
  if (t.part != Part::Content && t.file.sub[part] < 0) {
    res.status = http::kNotFound;
    return;
  }
  const std::string blob = content_.path(t.service.svc, t.file.id, t.part);
  int raw_fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved at once, since make_shared may change it before it is read.
  const int open_errno = errno;
  auto fd = std::make_shared<Fd>(raw_fd);
  int64_t size = 0;
  struct stat st;
  if (fd->fd >= 0 && fstat(fd->fd, &st) == 0) {
    size = st.st_size;
  } else if (fd->fd >= 0 || open_errno != ENOENT) {
    // A content never uploaded has no file and reads as empty; any other
    // failure is the service's, not an empty file.
    res.status = http::kInternalServerError;
    return;
  }
  std::string type = t.part == Part::Content
                         ? (t.file.mimetype.empty() ? "application/octet-stream" : t.file.mimetype)
                         : (t.part == Part::Stream ? "video/mp4" : "image/jpeg");
  res.set_header("Accept-Ranges", "bytes");

  int64_t first = 0, last = size - 1;
  bool suffix = false;
  res.status = http::kOk;
  // When this fault switch is on, the Range header is not read and the whole file is answered with
  // 200.
  if (!faults_.ignore_range && req.has_header("Range") &&
      parse_range(req.get_header_value("Range"), &first, &last, &suffix)) {
    if (suffix) {
      if (last == 0 || size == 0)
        first = size;  // "-0" selects nothing
      else
        first = last >= size ? 0 : size - last;
      last = size - 1;
    } else if (last < 0 || last >= size) {
      last = size - 1;
    }
    if (first >= size) {
      res.status = http::kRangeNotSatisfiable;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    res.status = http::kPartialContent;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(size));
  }
  int64_t length = last - first + 1;
  if (length <= 0) {
    res.set_content("", type.c_str());
    return;
  }
  // The library asks for pieces by offset from the start of the range, so each read is at first +
  // offset and is at most 256 KiB; a short read sends only what was read.
  res.set_content_provider(static_cast<size_t>(length), type,
                           [fd, first](size_t offset, size_t len, httplib::DataSink &sink) {
                             // Left uninitialised: a worker's buffer costs memory only as far
                             // as the files it sends fill it.
                             thread_local std::unique_ptr<char[]> buf(new char[kReadChunk]);
                             size_t want = std::min(len, kReadChunk);
                             ssize_t n;
                             do {
                               n = ::pread(fd->fd, buf.get(), want,
                                           first + static_cast<off_t>(offset));
                             } while (n < 0 && errno == EINTR);
                             // A file cut short while it is being sent ends the connection: the
                             // promised length can no longer be kept.
                             if (n <= 0) return false;
                             return sink.write(buf.get(), static_cast<size_t>(n));
                           });
}

// Requests other than file PUTs pass with 100. A nonzero `fits` result means the upload does not
// fit. Quota trace: old 1000, Range offset 800 and Content-Length 500 asks for 300 more bytes;
// without Range, 500 - 1000 asks for -500.
int FileEndpoint::precheck(const httplib::Request &req, httplib::Response &res) {
  if (req.method != "PUT" || req.path.compare(0, 11, "/svc/files/") != 0) return http::kContinue;
  Target t;
  int rc = resolve(req, &t);
  int status = rc ? http_status(rc) : faults_.refuse_uploads;
  int64_t offset = 0, last = 0, len = 0;
  bool suffix = false;
  bool ranged = req.has_header("Range");
  if (!status && ranged &&
      (!parse_range(req.get_header_value("Range"), &offset, &last, &suffix) || suffix))
    status = http::kRangeNotSatisfiable;
  if (!status && parse_i64(req.get_header_value("Content-Length"), &len)) {
    int64_t old = t.part == Part::Content
                      ? t.file.size
                      : std::max<int64_t>(0, t.file.sub[static_cast<int>(t.part)]);
    // When offset + len would overflow, the request is charged INT64_MAX so that it fails the
    // quota check.
    int64_t extra = (ranged && offset > INT64_MAX - len) ? INT64_MAX
                    : ranged                             ? offset + len - old
                                                         : len - old;
    if (store_.fits(t.service.svc, extra)) status = http::kInsufficientStorage;
  }
  if (!status) return http::kContinue;
  res.status = status;
  if (status == http::kRangeNotSatisfiable)
    res.set_header("Content-Range", "bytes */" + std::to_string(current_size(t)));
  // The body is not read after a refusal, so the connection cannot carry another request.
  res.set_header("Connection", "close");
  HttpServer::close_after_response();
  return status;
}

// A part with no blob, or one that cannot be stat'ed, reports 0 in the 416 Content-Range.
int64_t FileEndpoint::current_size(const Target &t) {
  struct stat st;
  if (::stat(content_.path(t.service.svc, t.file.id, t.part).c_str(), &st) == 0) return st.st_size;
  return 0;
}

void FileEndpoint::put(const httplib::Request &req, httplib::Response &res,
                       const httplib::ContentReader &reader) {
  Target t;
  int rc = resolve(req, &t);
  int status = rc ? http_status(rc) : faults_.refuse_uploads;
  int64_t offset = 0, last = 0;
  bool suffix = false;
  bool ranged = req.has_header("Range");
  // A write whose place cannot be read is refused: taking it for a whole
  // replacement would lose the file.
  if (!status && ranged &&
      (!parse_range(req.get_header_value("Range"), &offset, &last, &suffix) || suffix))
    status = http::kRangeNotSatisfiable;
  if (status) {
    // The body, if any, is left unread: the connection cannot be reused.
    res.status = status;
    if (status == http::kRangeNotSatisfiable)
      res.set_header("Content-Range", "bytes */" + std::to_string(current_size(t)));
    res.set_header("Connection", "close");
    HttpServer::close_after_response();
    return;
  }
  const int64_t svc = t.service.svc, id = t.file.id;
  // Writers of one file take turns for the whole upload, so that a ranged
  // write cannot land in a file that a replacement is renaming away, and the
  // recorded size and the space in use follow the bytes on disk.
  Content::Lock lock(content_, svc, id);
  FileRec now_rec;
  // The record is read again under the lock, because the one from `resolve` may have changed while
  // this upload waited.
  if (int frc = store_.get_file(svc, id, &now_rec)) {
    res.status = http_status(frc);
    HttpServer::close_after_response();
    return;
  }
  const std::string path = content_.path(svc, id, t.part);
  const int64_t old = t.part == Part::Content
                          ? now_rec.size
                          : std::max<int64_t>(0, now_rec.sub[static_cast<int>(t.part)]);
  // Ranged writes go in place; replacements go to a fresh temp name, and O_EXCL makes a clash fail
  // instead of sharing a file.
  const std::string tmp = ranged ? std::string() : content_.temp_path(svc, id, t.part);
  Fd fd(ranged ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)
               : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0600));
  if (fd.fd < 0) {
    res.status = http::kInternalServerError;
    HttpServer::close_after_response();
    return;
  }

  std::vector<char> buf;
  buf.reserve(kUploadBuffer);
  int64_t pos = ranged ? offset : 0;
  int failure = SVC_OK;  // a service error; a malformed body is SVC_INVALID_ARGUMENT (400)
  // A ranged flush records the grown size (pos + n) before the bytes land, so the space is charged
  // first. A replacing flush only checks pos + n - old against the quota. After the first failure
  // every later flush does nothing.
  auto flush = [&]() {
    if (buf.empty() || failure) return;
    int64_t n = static_cast<int64_t>(buf.size());
    if (pos > INT64_MAX - n) {
      failure = SVC_NO_SPACE;
    } else if (ranged) {
      failure = store_.set_size(svc, id, t.part, pos + n, Store::kGrowOnly, 0);
    } else {
      failure = store_.fits(svc, pos + n - old);
    }
    if (!failure && !write_all(fd.fd, buf.data(), buf.size(), pos)) failure = SVC_SERVER_ERROR;
    pos += n;
    buf.clear();
  };

  bool chunked = strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
  int64_t declared = 0;
  // A Content-Length that cannot be parsed fails with 400 before anything is written, so the file
  // is not emptied.
  if (req.has_header("Content-Length") &&
      !parse_i64(req.get_header_value("Content-Length"), &declared))
    failure = SVC_INVALID_ARGUMENT;  // the front refuses these; never empty a file on one
  bool complete = true;
  // With no body, a replacement renames an empty temp file, emptying the part; a ranged write then
  // records only the current size.
  if (!failure && (chunked || declared > 0)) {
    complete = reader([&](const char *data, size_t n) {
      while (n > 0 && !failure) {
        size_t take = std::min(n, kUploadBuffer - buf.size());
        buf.insert(buf.end(), data, data + take);
        data += take;
        n -= take;
        if (buf.size() == kUploadBuffer) flush();
      }
      // Returning false stops the reader at the first failure.
      return failure == 0;
    });
    flush();
  }
  // A body that ended before its declared length is treated as malformed (400) and nothing is
  // renamed.
  if (!failure && !complete) failure = SVC_INVALID_ARGUMENT;
  if (!failure) {
    struct stat st;
    if (ranged) {
      // The recorded size is the file's, whatever the writes before did.
      failure = fstat(fd.fd, &st) != 0
                    ? SVC_SERVER_ERROR
                    : store_.set_size(svc, id, t.part, st.st_size, Store::kWritten, now_ms());
    } else {
      // The size is recorded before the rename; if the rename fails, the old size is put back, and
      // that result is ignored.
      failure = store_.set_size(svc, id, t.part, pos, Store::kWritten, now_ms());
      if (!failure && ::rename(tmp.c_str(), path.c_str()) != 0) {
        failure = SVC_SERVER_ERROR;
        store_.set_size(svc, id, t.part, old, 0, 0);
      }
    }
  }
  // After a successful rename the temp name is already gone; after a failure this removes the
  // partial upload.
  if (!ranged) ::unlink(tmp.c_str());
  // A failed upload may leave body bytes unread, so the connection is closed after the answer.
  if (failure) {
    res.status = http_status(failure);
    res.set_header("Connection", "close");
    HttpServer::close_after_response();
    return;
  }
  res.status = http::kOk;
  res.set_content("", "text/plain");
}

}  // namespace kxcloud
