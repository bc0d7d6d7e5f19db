/*
 * Serves the service's RPC methods over HTTP in two wire formats. serve_rpc decodes a request as a
 * packet body when the path holds "/pktm/" and as SOAP otherwise, hands the method name and
 * arguments to a callback, and encodes the Reply or its fault in the same format. Api::call is the
 * main callback: it applies injected failures, handles the two sign-in methods, resolves the user
 * from "valtoken" and then the service from "deviceid" and "serviceid", and dispatches to one
 * handler per method, which works through Store and Content and renders records with service_map
 * and file_map. The helpers at the top check names, property keys and values so that every later
 * XML reply stays well-formed.
 */
#include "api.h"

#include <strings.h>

#include <cctype>
#include <ctime>
#include <set>

#include "pktm.h"
#include "soap.h"

namespace kxcloud {
namespace {

// Thirty days in milliseconds, 2,592,000,000, which is more than a 32-bit int holds; the LL suffix
// keeps the product in 64 bits.
constexpr int64_t kLoginTtlMs = 30LL * 24 * 3600 * 1000;

// A static empty string lets text() return a reference even for an absent argument; the reference
// stays valid for the program's life.
const std::string kEmpty;

// Absent and empty arguments look the same to callers; code that must tell them apart uses arg()
// directly.
const std::string &text(const Args &a, const char *name) {
  const std::string *v = arg(a, name);
  return v ? *v : kEmpty;
}

// Accepts only a whole decimal: an empty string, trailing characters ("12x" stops at 'x') or a
// value out of range fail and leave *v unchanged. strtoll still skips leading whitespace and takes
// a sign, so " -5" yields -5.
bool to_i64(const std::string &s, int64_t *v) {
  if (s.empty()) return false;
  char *end = nullptr;
  // strtoll sets errno only on failure, so a value left over from an earlier call would reject
  // good input.
  errno = 0;
  long long r = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end) return false;
  *v = r;
  return true;
}

// An optional number argument: absent or empty keeps `*v`; anything else
// must be a decimal that fits (false otherwise).
bool opt_i64(const Args &a, const char *name, int64_t *v) {
  const std::string &s = text(a, name);
  return s.empty() || to_i64(s, v);
}

// C0 controls and DEL cannot appear in XML 1.0 text (not even as character
// references); tab, line feed and carriage return can.
bool has_control(const std::string &s, bool allow_whitespace) {
  // Bytes of 0x80 and above pass here; valid_utf8 judges them.
  for (unsigned char c : s)
    if ((c < 0x20 || c == 0x7f) && !(allow_whitespace && (c == '\t' || c == '\n' || c == '\r')))
      return true;
  return false;
}

// Walks the string one encoded character at a time and fails on a bad lead byte, a 0xc0 or 0xc1
// lead, a sequence cut off by the end, or a following byte that is not 10xxxxxx. Example:
// "\xc3\xa9" gives n = 1, 0xc3 is at least 0xc2, two bytes remain, and 0xa9 & 0xc0 is 0x80, so p
// advances by 2.
bool valid_utf8(const std::string &s) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
  const unsigned char *e = p + s.size();
  while (p < e) {
    // n is the number of following bytes: 0xxxxxxx gives 0, 110xxxxx 1, 1110xxxx 2, 11110xxx 3; a
    // lone 10xxxxxx or 0xf8 and above gives -1.
    int n = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
    // A character needs n + 1 bytes from p, so e - p <= n means it runs past the end.
    if (n < 0 || (n == 1 && *p < 0xc2) || e - p <= n) return false;
    for (int i = 1; i <= n; ++i)
      if ((p[i] & 0xc0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

// 0, 812 (over 255 bytes) or 822 (not a usable name).
int check_name(const std::string &name) {
  // The limit counts bytes, not characters. Length is checked first, so a name that is both too
  // long and invalid reports the length.
  if (name.size() > 255) return SVC_NAME_TOO_LONG;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      has_control(name, false) || !valid_utf8(name))
    return SVC_INVALID_NAME;
  return SVC_OK;
}

// A property key becomes an element name in SOAP replies: it must be an XML
// name (ASCII letters, digits, "-", ".", "_", and any non-ASCII character;
// not starting with a digit, "-" or "."; no ":"; not starting with "xml").
bool xml_name(const std::string &key) {
  // The loop takes letters, "_" and bytes of 0x80 and above at any position, and digits, "-" and
  // "." only after the first; ":" and everything else fail. The last check turns away any mix of
  // case, such as "XmlData" or "XML".
  if (key.empty() || key.size() > 255 || !valid_utf8(key)) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    bool start = std::isalpha(c) || c == '_' || c >= 0x80;
    if (!(start || (i > 0 && (std::isdigit(c) || c == '-' || c == '.')))) return false;
  }
  return strncasecmp(key.c_str(), "xml", 3) != 0;
}

// Keys the service writes into a file map itself; a property of that name
// would shadow or fake them.
const std::set<std::string> kReservedKeys = {"fileid",  "thumbnail", "preview", "stream",
                                             "pending", "apiurl",    "fileurl"};

// Arguments that are the call's own, not properties of the file.
const std::set<std::string> kCallArgs = {"valtoken", "deviceid", "serviceid", "parentid",
                                         "filename", "name",     "type",      "size",
                                         "ctime",    "mtime",    "mimetype"};

}  // namespace

// Codes without a case of their own fall to the same text as SVC_SERVER_ERROR.
const char *service_error_text(int code) {
  switch (code) {
    case SVC_CLIENT_ERROR: return "Unspecified client error";
    case SVC_SERVER_ERROR: return "Unspecified server error";
    case SVC_INVALID_ARGUMENT: return "Invalid argument";
    case SVC_OUT_OF_RANGE: return "Out of range";
    case SVC_NOT_IMPLEMENTED: return "Not implemented";
    case SVC_NOT_AUTHORIZED: return "Not authorized";
    case SVC_TIMEOUT: return "Timeout Occurred";
    case SVC_TEMPORARY_FAILURE: return "A temporary failure occurred";
    case SVC_NO_SUCH_USER: return "No such user";
    case SVC_NO_SUCH_DEVICE: return "No such device";
    case SVC_NO_SUCH_SERVICE: return "No such service";
    case SVC_NO_SUCH_ALBUM: return "No such album";
    case SVC_NO_SUCH_FILE: return "No such file";
    case SVC_PERMISSION_DENIED: return "Permission denied";
    case SVC_NOT_AVAILABLE: return "Not available";
    case SVC_STORAGE_OFFLINE: return "Storage offline";
    case SVC_FILE_EXISTS: return "File Exists";
    case SVC_NAMED_FILE_MISSING: return "Named file does not exist";
    case SVC_USER_EXISTS: return "User record already exists";
    case SVC_EMAIL_NOT_VALIDATED: return "User hasn't validate email";
    case SVC_NAME_TOO_LONG: return "Name too long";
    case SVC_PASSWORD_NOT_SET: return "Password not set";
    case SVC_DELETE_FAILED: return "Failed to delete";
    case SVC_SERVICE_EXPIRED: return "Service Expired";
    case SVC_SERVICE_NEEDS_SETUP: return "Service Needs Setup";
    case SVC_NO_SPACE: return "Insufficient Space or Too Big";
    case SVC_NOT_SUPPORTED: return "Request is not supported";
    case SVC_PROVISION_FAILED: return "Failed to provision requested feature";
    case SVC_NOT_PROVISIONED: return "Necessary feature is not provisioned";
    case SVC_ACTIVE_COPY_EXISTS: return "Active Copy already exists";
    case SVC_INVALID_NAME: return "Invalid name";
    case SVC_PRINTER_DRIVER_UNKNOWN: return "Printer Driver Unknown";
    case SVC_PRINT_NOT_AUTHORIZED: return "Not Authorized for Google Cloud Print";
    case SVC_LIMIT_REACHED: return "Limit Reached";
    case SVC_INVALID_TOKEN: return "Invalid Token";
    case SVC_UPLOAD_PENDING: return "Upload is still pending";
    default: return "Unspecified server error";
  }
}

// Leaves result empty; callers only read it when code is zero.
Reply fault(int code, const std::string &context) {
  Reply r;
  r.code = code;
  r.description = service_error_text(code);
  r.context = context;
  return r;
}

void serve_rpc(const httplib::Request &req, httplib::Response &res, const Method &method) {
  // The format is chosen by "/pktm/" anywhere in the path. A packet request carries its method
  // name as the last path segment ("/a/pktm/getFile" gives "getFile"), while SOAP carries it in
  // the body.
  bool packet = req.path.find("/pktm/") != std::string::npos;
  std::string name, error;
  Args args;
  Reply reply;
  bool parsed;
  if (packet) {
    name = req.path.substr(req.path.rfind('/') + 1);
    // A path ending in "/" gives an empty name and counts as malformed without the body being
    // decoded.
    parsed = !name.empty() && pktm_decode_args(req.body, &args, &error);
  } else {
    parsed = soap_parse_request(req.body, &name, &args, &error);
  }
  reply = parsed ? method(name, args) : fault(SVC_INVALID_ARGUMENT, "malformed request: " + error);
  // Every nonzero code becomes HTTP 500 in both formats, so clients must read the body to learn
  // which error occurred.
  res.status = reply.code ? http::kInternalServerError : http::kOk;
  if (packet) {
    // A failed packet call sends a map of errorCode, errorDescription and errorContext as text in
    // place of the result.
    Value body = reply.result;
    if (reply.code) {
      body = Value::map();
      body.set("errorCode", std::to_string(reply.code));
      body.set("errorDescription", reply.description);
      body.set("errorContext", reply.context);
    }
    res.set_content(pktm_encode_map(body), "application/octet-stream");
  } else if (reply.code) {
    res.set_content(soap_write_fault(reply.code, reply.description, reply.context),
                    "text/xml; charset=\"utf-8\"");
  } else {
    // The SOAP reply is named after the method taken from the request body.
    res.set_content(soap_write_reply(name, reply.result), "text/xml; charset=\"utf-8\"");
  }
}

// Api keeps references to the store, content, faults and throttle, so those objects must outlive
// it.
Api::Api(Store &store, Content &content, Faults &faults, Throttle &throttle, std::string base_url,
         std::string owner_email)
    : store_(store),
      content_(content),
      faults_(faults),
      throttle_(throttle),
      base_url_(std::move(base_url)),
      owner_email_(std::move(owner_email)) {}

void Api::install(HttpServer &server) {
  // Both routes share one handler; the caller's local identity is looked up only for getOwnerAuth.
  auto handler = [this](const httplib::Request &req, httplib::Response &res) {
    serve_rpc(req, res, [this](const std::string &m, const Args &a) {
      return call(m, a, m == "getOwnerAuth" && HttpServer::caller_is_own_user());
    });
  };
  server.Post(R"(.*/pktm/[^/]+)", handler);
  server.Post(R"(/svc/(api|xconnect)(/.*)?)", handler);
}

// The order matters: injected failures apply first, then the two methods that hand out tokens,
// then a check that the method is known, the token, and, for file methods, the service and whether
// it is online.
Reply Api::call(const std::string &method, const Args &a, bool own_user) {
  if (!faults_.fail_method.empty() && method == faults_.fail_method) {
    int left = faults_.fail_count.load();
    // The compare-exchange loop lets concurrent calls consume each injected failure at most once:
    // with fail_count 2, the first two calls fail and the third runs normally. On a lost race,
    // left is reloaded and tested again.
    while (left > 0 && !faults_.fail_count.compare_exchange_weak(left, left - 1)) {}
    if (left > 0) return fault(faults_.fail_code, method + ": failure injected");
  }
  // These two run before any token check because they are how a caller obtains a token.
  if (method == "loginUser") return login_user(a);
  if (method == "getOwnerAuth") return get_owner_auth(a, own_user);

  static const std::set<std::string> known = {
      "getUser",   "listServices", "getService", "getDevice",  "listAlbums", "getFile",
      "listFiles", "createFile",   "updateFile", "removeFile", "moveFile",   "statFS"};
  // An unknown method is refused before the token is looked at.
  if (!known.count(method)) return fault(SVC_NOT_IMPLEMENTED, "unknown method '" + method + "'");
  User u;
  // Any nonzero result from user_for_token, whatever its cause, is reported as SVC_NOT_AUTHORIZED.
  if (store_.user_for_token(text(a, "valtoken"), &u))
    return fault(SVC_NOT_AUTHORIZED, method + ": valtoken");
  if (method == "getUser") return get_user(u);
  if (method == "listServices") return list_services(u);
  if (method == "getService") return get_service(u, a);
  if (method == "getDevice") return get_device(u, a);
  if (method == "listAlbums") return list_albums(u);

  Service s;
  if (int rc = store_.get_service(u.id, text(a, "deviceid"), text(a, "serviceid"), &s))
    return fault(rc, method + ": deviceid '" + text(a, "deviceid") + "' serviceid '" +
                         text(a, "serviceid") + "'");
  if (!s.online)
    return fault(SVC_STORAGE_OFFLINE, method + ": service '" + s.name + "' is offline");
  if (method == "getFile") return get_file(s, a);
  if (method == "listFiles") return list_files(s, a);
  if (method == "createFile") return create_file(s, a);
  if (method == "updateFile") return update_file(s, a);
  if (method == "removeFile") return remove_file(s, a);
  if (method == "moveFile") return move_file(s, a);
  // statFS is the one known method left once all the names above have been tested.
  return stat_fs(s);
}

Value Api::service_map(const Service &s) const {
  Value m = Value::map();
  m.set("deviceid", s.deviceid);
  m.set("serviceid", s.serviceid);
  m.set("name", s.name);
  m.set("type", s.type);
  m.set("online", s.online ? "1" : "0");
  m.set("apiurl", base_url_ + "/svc/api");
  m.set("fileurl", base_url_ + "/svc/files");
  m.set("version", faults_.version);
  // free is clamped at zero: total 1000 with used 1200 gives "0/1000", not a negative number.
  int64_t free = s.total > s.used ? s.total - s.used : 0;
  m.set("space", std::to_string(free) + "/" + std::to_string(s.total));
  return m;
}

Value Api::file_map(const Service &s, const FileRec &f) const {
  Value m = Value::map();
  m.set("fileid", std::to_string(f.id));
  // A negative parent, which a root record has, is sent as an empty parentid.
  m.set("parentid", f.parent < 0 ? std::string() : std::to_string(f.parent));
  m.set("name", f.name);
  m.set("filename", f.name);
  m.set("type", std::to_string(f.type));
  m.set("size", std::to_string(f.size));
  m.set("ctime", std::to_string(f.ctime));
  m.set("mtime", std::to_string(f.mtime));
  m.set("mimetype", f.mimetype);
  m.set("deviceid", s.deviceid);
  m.set("serviceid", s.serviceid);
  // Index 0 of both tables is never read; sub[1] to sub[3] give paths such as "dev/svc/42/tn" when
  // their value is not negative.
  static const char *subs[] = {nullptr, "thumbnail", "preview", "stream"};
  static const char *paths[] = {nullptr, "tn", "pv", "st"};
  std::string base = s.deviceid + "/" + s.serviceid + "/" + std::to_string(f.id) + "/";
  for (int i = 1; i < 4; ++i)
    if (f.sub[i] >= 0) m.set(subs[i], base + paths[i]);
  if (f.pending) m.set("pending", "1");
  // Properties fill only keys the map does not already hold, so built-in fields always win;
  // rejecting reserved keys at creation keeps properties from taking the keys that are set only
  // now and then.
  for (auto &p : f.props)
    if (!m.find(p.first)) m.set(p.first, p.second);
  return m;
}

Reply Api::login_user(const Args &a) {
  int64_t userid;
  const std::string &email = text(a, "email");
  std::string address = HttpServer::caller_address();
  // The throttle is consulted before the password, so a locked-out caller gets no answer about the
  // password. The wait is rounded up to whole seconds: 1500 ms gives 2 s, and 1 ms gives 1 s.
  if (int64_t wait = throttle_.wait_ms(email, address, now_ms()))
    return fault(SVC_LIMIT_REACHED, "loginUser: too many failed sign-ins; try again in " +
                                        std::to_string((wait + 999) / 1000) + " s");
  if (int rc = store_.check_password(email, text(a, "password"), &userid)) {
    // Only a wrong e-mail address or password counts as a failed sign-in; any other store error is
    // passed on unchanged.
    if (rc != SVC_NOT_AUTHORIZED) return fault(rc, "loginUser");
    throttle_.failed(email, address, now_ms());
    return fault(SVC_NOT_AUTHORIZED, "loginUser: wrong e-mail address or password");
  }
  throttle_.succeeded(email, address);
  Reply r;
  std::string token;
  if (store_.add_token(userid, kLoginTtlMs, "", &token))
    return fault(SVC_SERVER_ERROR, "loginUser");
  r.result.set("valtoken", token);
  return r;
}

Reply Api::get_user(const User &u) {
  Reply r;
  Value &m = r.result.set("user", Value::map());
  m.set("userid", std::to_string(u.id));
  m.set("email", u.email);
  m.set("name", u.name);
  return r;
}

Reply Api::get_owner_auth(const Args &a, bool own_user) {
  User u;
  // With no owner configured, or an owner account that is absent, the reply is SVC_NO_SUCH_DEVICE;
  // other store errors pass through.
  if (owner_email_.empty())
    return fault(SVC_NO_SUCH_DEVICE, "getOwnerAuth: this service has no owner account");
  if (int rc = store_.user_by_email(owner_email_, &u))
    return fault(rc == SVC_NO_SUCH_USER ? SVC_NO_SUCH_DEVICE : rc,
                 "getOwnerAuth: this service has no owner account");
  // The owner's token goes only to the owner: a process of the service's
  // own user on this machine (the device agent's socket, or loopback TCP;
  // such a process can read the data folder anyway), or a caller already
  // signed in as the owner.
  User caller;
  // own_user short-circuits, so the valtoken is checked only when the caller is not the service's
  // local user, and then it must resolve to the owner's id.
  bool owner =
      own_user || (!store_.user_for_token(text(a, "valtoken"), &caller) && caller.id == u.id);
  if (!owner) return fault(SVC_NOT_AUTHORIZED, "getOwnerAuth: caller is not the owner");
  std::string token;
  if (store_.add_token(u.id, kLoginTtlMs, "", &token))
    return fault(SVC_SERVER_ERROR, "getOwnerAuth");
  Reply r;
  r.result.set("valtoken", token);
  return r;
}

Reply Api::list_services(const User &u) {
  Reply r;
  Value &list = r.result.set("services", Value::list());
  for (auto &s : store_.list_services(u.id)) list.items.push_back(service_map(s));
  return r;
}

Reply Api::get_service(const User &u, const Args &a) {
  Service s;
  if (int rc = store_.get_service(u.id, text(a, "deviceid"), text(a, "serviceid"), &s))
    return fault(rc, "getService: serviceid '" + text(a, "serviceid") + "'");
  Reply r;
  r.result.set("service", service_map(s));
  return r;
}

Reply Api::get_device(const User &u, const Args &a) {
  Device d;
  if (int rc = store_.get_device(u.id, text(a, "deviceid"), &d))
    return fault(rc, "getDevice: deviceid '" + text(a, "deviceid") + "'");
  // The device counts as online when any of its services is online, and services counts how many
  // of the user's services belong to it.
  bool online = false;
  int count = 0;
  for (auto &s : store_.list_services(u.id))
    if (s.deviceid == d.deviceid) {
      online = online || s.online;
      ++count;
    }
  Reply r;
  Value &m = r.result.set("device", Value::map());
  m.set("deviceid", d.deviceid);
  m.set("name", d.name);
  m.set("type", d.type);
  m.set("online", online ? "1" : "0");
  m.set("services", std::to_string(count));
  return r;
}

Reply Api::list_albums(const User &u) {
  Reply r;
  Value &list = r.result.set("albums", Value::list());
  auto services = store_.list_services(u.id);
  for (auto &al : store_.list_albums(u.id)) {
    Value m = Value::map();
    m.set("albumid", al.albumid);
    m.set("name", al.name);
    m.set("perms", al.perms);
    // Only services with the album's svc are tried, and each one whose root record loads
    // overwrites "root". An album with no such service, or with an unreadable root, has no root
    // entry.
    for (auto &s : services) {
      FileRec root;
      if (s.svc != al.svc || store_.get_file(s.svc, al.rootid, &root)) continue;
      Value rm = file_map(s, root);
      rm.set("apiurl", base_url_ + "/svc/api");
      rm.set("fileurl", base_url_ + "/svc/files");
      m.set("root", rm);
    }
    list.items.push_back(m);
  }
  return r;
}

Reply Api::get_file(const Service &s, const Args &a) {
  FileRec f;
  int64_t id;
  const std::string *fileid = arg(a, "fileid");
  const std::string *filename = arg(a, "filename");
  if (fileid) {
    // A fileid that is not a number is reported as a missing file, not as an invalid argument.
    if (!to_i64(*fileid, &id)) return fault(SVC_NO_SUCH_FILE, "getFile: fileid '" + *fileid + "'");
    if (int rc = store_.get_file(s.svc, id, &f))
      return fault(rc, "getFile: fileid '" + *fileid + "'");
  } else if (filename && !arg(a, "parentid")) {
    // No folder given: the file is looked for wherever the service placed it.
    if (int rc = store_.find_by_name(s.svc, *filename, &f))
      return fault(rc, "getFile: filename '" + *filename + "'");
  } else if (filename) {
    // A present but empty parentid means folder 0.
    const std::string &p = text(a, "parentid");
    int64_t parent = 0;
    if (!p.empty() && !to_i64(p, &parent))
      return fault(SVC_NO_SUCH_FILE, "getFile: parentid '" + p + "'");
    if (int rc = store_.get_file(s.svc, parent, &f))
      return fault(rc, "getFile: parentid '" + p + "'");
    // A name with slashes is a path below the parent.
    size_t pos = 0;
    // Using <= lets the segment after the last slash be read, and empty segments from leading,
    // doubled or trailing slashes are skipped. Example: "a//b/" looks up "a" in the parent, then
    // "b" in "a". f serves as both the current folder and the result, since f.id is read before
    // lookup overwrites f.
    while (pos <= filename->size()) {
      size_t end = filename->find('/', pos);
      if (end == std::string::npos) end = filename->size();
      std::string part = filename->substr(pos, end - pos);
      pos = end + 1;
      if (part.empty()) continue;
      if (int rc = store_.lookup(s.svc, f.id, part, &f))
        return fault(rc, "getFile: filename '" + *filename + "' at '" + part + "'");
    }
  } else {
    return fault(SVC_INVALID_ARGUMENT, "getFile: needs fileid, or filename");
  }
  Reply r;
  r.result.set("file", file_map(s, f));
  return r;
}

Reply Api::list_files(const Service &s, const Args &a) {
  ListQuery q;
  int64_t parent = 0, n;
  const std::string &p = text(a, "parentid");
  if (!p.empty() && !to_i64(p, &parent))
    return fault(SVC_NO_SUCH_FILE, "listFiles: parentid '" + p + "'");
  q.sortcrit = text(a, "sortcrit");
  // An absent maxcount keeps the ListQuery default, but that default must still fall between 1 and
  // 1000.
  if (!opt_i64(a, "maxcount", &q.maxcount) || q.maxcount < 1 || q.maxcount > 1000)
    return fault(SVC_OUT_OF_RANGE, "listFiles: maxcount");
  // "offset" counts files, "pageoffset" pages; a page number whose offset
  // would not fit is out of range, not a wrapped-around offset.
  n = -1;
  // n starts at -1, so it stays negative only when offset is absent or empty; a negative offset
  // that was given is rejected on the next line.
  if (!opt_i64(a, "offset", &n)) return fault(SVC_OUT_OF_RANGE, "listFiles: offset");
  if (n < 0 && !text(a, "offset").empty()) return fault(SVC_OUT_OF_RANGE, "listFiles: offset");
  if (n >= 0) {
    q.offset = n;
  } else if (!text(a, "pageoffset").empty()) {
    // Dividing first guards the product: with maxcount 50, page 3 gives offset 150, and any page
    // above INT64_MAX / 50 is out of range. With neither argument given, q.offset keeps its
    // default.
    if (!to_i64(text(a, "pageoffset"), &n) || n < 0 || n > INT64_MAX / q.maxcount)
      return fault(SVC_OUT_OF_RANGE, "listFiles: pageoffset");
    q.offset = n * q.maxcount;
  }
  q.showhidden = text(a, "showhidden") == "1";
  bool omit = text(a, "omitcount") == "1";
  std::vector<FileRec> files;
  int64_t total = 0;
  // omitcount passes a null total, and the reply then leaves out "total".
  if (int rc = store_.list(s.svc, parent, q, &files, omit ? nullptr : &total))
    return fault(rc, "listFiles: parentid '" + p + "'");
  Reply r;
  Value &list = r.result.set("files", Value::list());
  for (auto &f : files) list.items.push_back(file_map(s, f));
  r.result.set("count", std::to_string(files.size()));
  if (!omit) r.result.set("total", std::to_string(total));
  return r;
}

// Files created without a folder are filed by kind and date, as the service's
// own upload rules do: Photos/YYYY/MM, Videos/YYYY/MM, Music, Documents.
int Api::placement_folder(const Service &s, const Args &a, int64_t *parent) {
  const std::string &mime = text(a, "mimetype");
  std::vector<std::string> path;
  // compare with a string shorter than six characters is not zero, so an empty mimetype files the
  // item under Documents.
  if (mime.compare(0, 6, "audio/") == 0) {
    path.push_back("Music");
  } else {
    path.push_back(mime.compare(0, 6, "image/") == 0   ? "Photos"
                   : mime.compare(0, 6, "video/") == 0 ? "Videos"
                                                       : "Documents");
    int64_t when = 0;
    // The first key whose value parses to a nonzero number wins; values are milliseconds, so they
    // are divided by 1000 before gmtime_r. Year and month come out zero-padded, for example "03"
    // for March.
    for (const char *k : {"EXIF-DateTimeOriginal", "origtime", "ctime", "mtime"})
      if (to_i64(text(a, k), &when) && when != 0) break;
    if (when == 0) when = now_ms();
    time_t secs = static_cast<time_t>(when / 1000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char y[16], m[16];
    std::snprintf(y, sizeof y, "%04d", tm.tm_year + 1900);
    std::snprintf(m, sizeof m, "%02d", tm.tm_mon + 1);
    path.push_back(y);
    path.push_back(m);
  }
  int64_t id = 0;
  int64_t now = now_ms();
  for (auto &name : path) {
    FileRec f;
    // Each missing folder is created as type 1 under the one before it; when another request
    // creates it first, the FILE_EXISTS reply is followed by a second lookup.
    int rc = store_.lookup(s.svc, id, name, &f);
    if (rc == SVC_NAMED_FILE_MISSING) {
      rc = store_.create(s.svc, id, name, 1, now, now, "", 0, {}, &f);
      if (rc == SVC_FILE_EXISTS) rc = store_.lookup(s.svc, id, name, &f);  // made meanwhile
    }
    if (rc) return rc;
    // A file that stands where a folder is needed blocks placement and yields SVC_FILE_EXISTS.
    if (f.type != 1) return SVC_FILE_EXISTS;
    id = f.id;
  }
  *parent = id;
  return 0;
}

Reply Api::create_file(const Service &s, const Args &a) {
  const std::string &name = text(a, "filename");
  if (int rc = check_name(name)) return fault(rc, "createFile: filename '" + name + "'");
  // Any type other than "1" makes a plain file.
  int type = text(a, "type") == "1" ? 1 : 0;
  int64_t parent = 0, now = now_ms(), ctime = now, mtime = now, size = 0;
  const std::string *p = arg(a, "parentid");
  // A non-empty parentid must parse; an absent parentid places a file by placement_folder; a
  // present but empty parentid, or a folder without one, goes in folder 0.
  if (p && !p->empty()) {
    if (!to_i64(*p, &parent))
      return fault(SVC_NAMED_FILE_MISSING, "createFile: parentid '" + *p + "'");
  } else if (!p && type == 0) {
    if (int rc = placement_folder(s, a, &parent)) return fault(rc, "createFile: placing the file");
  }
  // Times and size that fail to parse keep their defaults without an error: the current time, and
  // a size of 0.
  to_i64(text(a, "ctime"), &ctime);
  to_i64(text(a, "mtime"), &mtime);
  to_i64(text(a, "size"), &size);
  std::vector<std::pair<std::string, std::string>> props;
  // Only text arguments that are not the call's own become properties; among repeated keys the
  // first value seen is kept.
  for (auto &e : a) {
    if (e.second.kind != Value::Kind::Text || kCallArgs.count(e.first)) continue;
    // Keys become element names in replies and values their texts: both
    // must keep every later listing well-formed.
    if (!xml_name(e.first) || kReservedKeys.count(e.first))
      return fault(SVC_INVALID_NAME, "createFile: property key not allowed");
    if (has_control(e.second.text, true) || !valid_utf8(e.second.text))
      return fault(SVC_INVALID_NAME, "createFile: property '" + e.first +
                                         "' holds control characters or is not UTF-8");
    bool seen = false;
    for (auto &q : props) seen = seen || q.first == e.first;
    if (!seen) props.emplace_back(e.first, e.second.text);
  }
  FileRec f;
  // A folder is always stored with an empty mimetype and a size of 0.
  if (int rc = store_.create(s.svc, parent, name, type, ctime, mtime,
                             type ? "" : text(a, "mimetype"), type ? 0 : size, props, &f))
    return fault(rc, "createFile: '" + name + "' in folder " + std::to_string(parent));
  Reply r;
  r.result.set("file", file_map(s, f));
  return r;
}

Reply Api::update_file(const Service &s, const Args &a) {
  int64_t id, v;
  const std::string &fileid = text(a, "fileid");
  if (!to_i64(fileid, &id)) return fault(SVC_NO_SUCH_FILE, "updateFile: fileid '" + fileid + "'");
  FileRec f;
  if (int rc = store_.get_file(s.svc, id, &f))
    return fault(rc, "updateFile: fileid '" + fileid + "'");
  // All three values are checked before anything changes, so a bad mtime cannot leave a size
  // already changed.
  for (const char *key : {"mtime", "ctime", "fsize"}) {
    const std::string *val = arg(a, key);
    if (val && !to_i64(*val, &v))
      return fault(SVC_INVALID_ARGUMENT, std::string("updateFile: ") + key);
    if (val && v < 0) return fault(SVC_OUT_OF_RANGE, std::string("updateFile: ") + key);
  }
  if (const std::string *val = arg(a, "fsize")) {
    // The parse cannot fail here, because the loop above already accepted this value.
    to_i64(*val, &v);
    if (f.type != 0) return fault(SVC_INVALID_ARGUMENT, "updateFile: fsize of a folder");
    // The lock is held until the block ends, across both the recorded size and the content
    // truncation.
    Content::Lock lock(content_, s.svc, id);
    if (int rc = store_.set_size(s.svc, id, Part::Content, v, Store::kWritten, now_ms()))
      return fault(rc, "updateFile: fsize " + *val);
    if (content_.truncate(s.svc, id, v))
      return fault(SVC_SERVER_ERROR, "updateFile: fsize " + *val);
  }
  int64_t ct, mt;
  const std::string *c = arg(a, "ctime"), *m = arg(a, "mtime");
  if (c || m) {
    if (c) to_i64(*c, &ct);
    if (m) to_i64(*m, &mt);
    if (int rc = store_.set_times(s.svc, id, c ? &ct : nullptr, m ? &mt : nullptr))
      return fault(rc, "updateFile: fileid '" + fileid + "'");
  }
  // The record is read again so the reply shows the new size and times; the result of this read is
  // not checked.
  store_.get_file(s.svc, id, &f);
  Reply r;
  r.result.set("file", file_map(s, f));
  return r;
}

Reply Api::remove_file(const Service &s, const Args &a) {
  int64_t id;
  const std::string &fileid = text(a, "fileid");
  if (!to_i64(fileid, &id)) return fault(SVC_NO_SUCH_FILE, "removeFile: fileid '" + fileid + "'");
  std::vector<int64_t> removed;
  if (int rc = store_.remove(s.svc, id, text(a, "recurse") == "1", &removed))
    return fault(rc, "removeFile: fileid '" + fileid + "'");
  // Content is dropped for each id the store reports removed, which with recurse "1" can include a
  // folder's descendants.
  for (int64_t r : removed) content_.remove(s.svc, r);
  return Reply();
}

Reply Api::move_file(const Service &s, const Args &a) {
  int64_t id, parent = 0;
  const std::string &fileid = text(a, "fileid");
  if (!to_i64(fileid, &id)) return fault(SVC_NO_SUCH_FILE, "moveFile: fileid '" + fileid + "'");
  const std::string &p = text(a, "parentid");
  if (!p.empty() && !to_i64(p, &parent))
    return fault(SVC_NAMED_FILE_MISSING, "moveFile: parentid '" + p + "'");
  FileRec f;
  if (int rc = store_.get_file(s.svc, id, &f))
    return fault(rc, "moveFile: fileid '" + fileid + "'");
  // An absent filename keeps the current name, so the call can move without renaming; an empty one
  // fails check_name.
  std::string name = arg(a, "filename") ? text(a, "filename") : f.name;
  if (int rc = check_name(name)) return fault(rc, "moveFile: filename '" + name + "'");
  if (int rc = store_.move(s.svc, id, parent, name, &f))
    return fault(rc, "moveFile: '" + name + "' in folder " + std::to_string(parent));
  Reply r;
  r.result.set("file", file_map(s, f));
  return r;
}

Reply Api::stat_fs(const Service &s) {
  Reply r;
  int64_t free = s.total > s.used ? s.total - s.used : 0;
  r.result.set("bsize", "4096");
  r.result.set("namelen", "255");
  // Sizes are reported in 4096-byte blocks, rounded down: a total of 10000 gives 2 blocks; the
  // file counts are fixed.
  r.result.set("blocks", std::to_string(s.total / 4096));
  r.result.set("bfree", std::to_string(free / 4096));
  r.result.set("files", "1024000");
  r.result.set("ffree", "512000");
  return r;
}

void install_agent(HttpServer &server, const std::string &deviceid, Api *api) {
  // The outer lambda holds its own copy of deviceid, and the inner lambda refers to that copy only
  // while the handler runs.
  auto handler = [deviceid, api](const httplib::Request &req, httplib::Response &res) {
    serve_rpc(req, res, [&deviceid, api](const std::string &m, const Args &a) {
      // getOwnerAuth is forwarded only when an Api is given; otherwise it falls through to
      // SVC_NOT_IMPLEMENTED like every method other than getStatus.
      if (m == "getOwnerAuth" && api) return api->call(m, a, HttpServer::caller_is_own_user());
      if (m != "getStatus") return fault(SVC_NOT_IMPLEMENTED, "unknown method '" + m + "'");
      Reply r;
      r.result.set("deviceid", deviceid);
      r.result.set("online", "1");
      return r;
    });
  };
  server.Post(R"(.*/pktm/[^/]+)", handler);
  server.Post(R"(/svc/hbpctrl(/.*)?)", handler);
}

}  // namespace kxcloud
