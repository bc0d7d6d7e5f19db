/*
 * Keeps users, sign-in tokens, devices, services, albums and each service's file tree in one
 * SQLite database, behind a Store whose mutex serialises all use of the connection. Every query
 * goes through Stmt, which separates "no row" from a failed statement, so a lookup can answer "not
 * found" or a server error. File ids start at 1, and each service has a root folder with id 0 that
 * is built from the service row rather than stored. Properties live in their own table, keyed by
 * file id. Bytes in use per service are cached in used_ and adjusted by set_size and remove.
 * Changes that touch several rows (create, remove, move) run between BEGIN and COMMIT and roll
 * back on any failure.
 */
#include "store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kxcloud {
namespace {

// Declared here because Stmt, defined next, logs through it.
void log_failure(sqlite3 *db, const char *what, const char *sql);

// The largest size recorded for a file or one of its parts (8 PiB): far
// beyond any real file, and small enough that sums of sizes stay exact in a
// double and never near the end of int64_t.
constexpr int64_t kMaxStoredSize = int64_t{1} << 53;
// A floating-point sum at or above this is reported as INT64_MAX.
constexpr double kSaturated = 9.2e18;

// Adds two values and clamps to the int64_t range instead of overflowing. Overflow can only go in
// the direction of b's sign, so for example INT64_MAX + 1 gives INT64_MAX and INT64_MIN + (-1)
// gives INT64_MIN.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// A prepared statement that finalises itself. A statement that fails to
// prepare, or a step that fails, is remembered (`failed`) and logged, so that
// callers answer a server error instead of "not found".
class Stmt {
 public:
  // When prepare fails, SQLite leaves s_ null. row() and run() then return false without stepping,
  // and finalising a null statement in the destructor is a no-op.
  Stmt(sqlite3 *db, const char *sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
      log_failure(db, "prepare", sql);
      failed_ = true;
    }
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;

  // Binds the arguments to parameters 1, 2, 3 ... in the order given. The comma fold evaluates
  // left to right, so i++ numbers them in sequence. The number and order of arguments must match
  // the ? marks in the SQL.
  template <typename... T>
  Stmt &bind(const T &...v) {
    int i = 1;
    (bind_one(i++, v), ...);
    return *this;
  }
  // True for a row; false at the end or on failure (then `failed()`).
  bool row() {
    if (!s_ || failed_) return false;
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
      log_failure(db_, "step", sqlite3_sql(s_));
      failed_ = true;
    }
    return false;
  }
  // Runs a statement that returns no rows; true when it completed.
  bool run() {
    if (!s_ || failed_) return false;
    int rc = sqlite3_step(s_);
    // SQLITE_ROW also counts as completion, so running a statement that happens to yield a row is
    // not treated as a failure. Masking rc with 0xff below reduces an extended result code to its
    // primary code, so every kind of constraint violation takes that branch.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    // A constraint violation is the caller's answer (an existing name), not
    // a fault of the store; it is not logged.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
      constraint_ = true;
    } else {
      log_failure(db_, "step", sqlite3_sql(s_));
      failed_ = true;
    }
    return false;
  }
  bool failed() const { return failed_; }
  // The answer for a lookup that found no row (or an insert that met a
  // constraint): `missing`, or a server error when the statement failed.
  int miss(int missing) const { return failed_ ? SVC_SERVER_ERROR : missing; }
  int64_t i(int col) { return sqlite3_column_int64(s_, col); }
  double d(int col) { return sqlite3_column_double(s_, col); }
  // A NULL column yields an empty string. The length comes from sqlite3_column_bytes, so text
  // containing NUL bytes is kept whole.
  std::string t(int col) {
    const unsigned char *p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char *>(p), sqlite3_column_bytes(s_, col)) : "";
  }

 private:
  // int and bool values are widened and stored as 64-bit integers, with bool stored as 0 or 1.
  void bind_one(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind_one(int i, int v) { sqlite3_bind_int64(s_, i, v); }
  void bind_one(int i, bool v) { sqlite3_bind_int64(s_, i, v ? 1 : 0); }
  void bind_one(int i, const std::string &v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound and then
    // destroyed before the statement runs.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind_one(int i, const char *v) { sqlite3_bind_text(s_, i, v, -1, SQLITE_TRANSIENT); }

  sqlite3 *db_;
  sqlite3_stmt *s_ = nullptr;
  bool failed_ = false, constraint_ = false;
};

// The SQL text is cut to 120 characters so long statements such as the schema stay readable in the
// log.
void log_failure(sqlite3 *db, const char *what, const char *sql) {
  std::fprintf(stderr, "kxcloud: store: %s failed: %s [%.120s]\n", what, sqlite3_errmsg(db),
               sql ? sql : "");
}

// Lowercase hex with two digits per byte, high nibble first; the bytes 0x0f 0xa3 become "0fa3".
std::string hex(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Returns 2 * bytes hex characters, so 16 bytes give a 32-character salt and 24 bytes give a
// 48-character token. Asking for more than 32 bytes, or a failure of the random generator, aborts
// the process rather than return a weak value.
std::string random_hex(size_t bytes) {
  unsigned char buf[32];
  if (bytes > sizeof buf || RAND_bytes(buf, static_cast<int>(bytes)) != 1) std::abort();
  return hex(buf, bytes);
}

// Stored password hashes: "pbkdf2-sha256$<iterations>$<hex>" over the salt
// column. Rows written before that hold the hex SHA-256 of salt + password;
// they still verify and are rewritten on the next good sign-in.
constexpr int kPbkdf2Iterations = 100000;
constexpr char kPbkdf2Prefix[] = "pbkdf2-sha256$";

// Single SHA-256 over salt followed by password, as hex. It is used only to check rows in the
// older format.
std::string legacy_hash(const std::string &salt, const std::string &password) {
  std::string in = salt + password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

// Returns an empty string when OpenSSL fails; callers treat empty as failure, and same() never
// matches it. On success the result looks like "pbkdf2-sha256$100000$" followed by 64 hex digits,
// which is 32 bytes.
std::string pbkdf2_hash(const std::string &salt, const std::string &password, int iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char *>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out,
                        out) != 1)
    return std::string();
  return kPbkdf2Prefix + std::to_string(iterations) + "$" + hex(out, sizeof out);
}

std::string password_hash(const std::string &salt, const std::string &password) {
  return pbkdf2_hash(salt, password, kPbkdf2Iterations);
}

// Compares in time independent of where the strings differ. Strings of unequal length, and empty
// strings, never match.
bool same(const std::string &a, const std::string &b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether `password` matches the stored hash; `legacy` tells the caller to
// rewrite it.
bool verify_password(const std::string &salt, const std::string &stored,
                     const std::string &password, bool *legacy) {
  *legacy = false;
  // For the stored value "pbkdf2-sha256$100000$ab..", plen is 14, atoi reads 100000 and stops at
  // the '$', and the hash is rebuilt with that count. The whole rebuilt string must equal the
  // stored one, so a count written with a leading zero parses but cannot match.
  const size_t plen = sizeof kPbkdf2Prefix - 1;
  if (stored.compare(0, plen, kPbkdf2Prefix) == 0) {
    size_t dollar = stored.find('$', plen);
    if (dollar == std::string::npos) return false;
    int iterations = std::atoi(stored.c_str() + plen);
    // Counts outside 1 to 10,000,000 are refused before hashing, which bounds the time a single
    // check can take.
    if (iterations < 1 || iterations > 10000000) return false;
    return same(pbkdf2_hash(salt, password, iterations), stored);
  }
  *legacy = true;
  // Any stored value without the PBKDF2 prefix is taken to be the older SHA-256 form.
  return same(legacy_hash(salt, password), stored);
}

// Parts tn, pv and st hold -1 when absent, which is why sums clamp them with MAX(..., 0).
// AUTOINCREMENT keeps file ids from being reused after deletes. props is keyed by file id only,
// with no service. UNIQUE(svc, parent, name) lets a folder hold each name once.
const char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL, salt TEXT NOT NULL, pwhash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, userid INTEGER NOT NULL,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices(deviceid TEXT PRIMARY KEY, userid INTEGER NOT NULL,
  name TEXT NOT NULL, type TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS services(svc INTEGER PRIMARY KEY, deviceid TEXT NOT NULL,
  serviceid TEXT NOT NULL, userid INTEGER NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL,
  online INTEGER NOT NULL, total INTEGER NOT NULL, ctime INTEGER NOT NULL,
  UNIQUE(deviceid, serviceid));
CREATE TABLE IF NOT EXISTS albums(albumid TEXT PRIMARY KEY, userid INTEGER NOT NULL,
  name TEXT NOT NULL, perms TEXT NOT NULL, svc INTEGER NOT NULL, rootid INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY AUTOINCREMENT, svc INTEGER NOT NULL,
  parent INTEGER NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0, ctime INTEGER NOT NULL, mtime INTEGER NOT NULL,
  mimetype TEXT NOT NULL DEFAULT '', pending INTEGER NOT NULL DEFAULT 0,
  tn INTEGER NOT NULL DEFAULT -1, pv INTEGER NOT NULL DEFAULT -1, st INTEGER NOT NULL DEFAULT -1,
  UNIQUE(svc, parent, name));
CREATE INDEX IF NOT EXISTS files_by_name ON files(svc, name);
CREATE TABLE IF NOT EXISTS props(id INTEGER NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(id, key));
)";

// The column order must match the indexes read by read_file.
#define KX_FILE_COLS                                                                            \
  "SELECT id, parent, svc, name, type, size, ctime, mtime, mimetype, pending, tn, pv, st FROM " \
  "files "
#define KX_SERVICE_COLS \
  "SELECT svc, userid, deviceid, serviceid, name, type, online, total, ctime FROM services "

// sub[1..3] receive tn, pv and st. set_size indexes sub by the Part value and writes through
// part_column, so these slots must line up with that mapping.
void read_file(Stmt &s, FileRec *f) {
  f->id = s.i(0);
  f->parent = s.i(1);
  f->svc = s.i(2);
  f->name = s.t(3);
  f->type = static_cast<int>(s.i(4));
  f->size = s.i(5);
  f->ctime = s.i(6);
  f->mtime = s.i(7);
  f->mimetype = s.t(8);
  f->pending = s.i(9) != 0;
  f->sub[1] = s.i(10);
  f->sub[2] = s.i(11);
  f->sub[3] = s.i(12);
}

void read_service(Stmt &s, Service *v) {
  v->svc = s.i(0);
  v->userid = s.i(1);
  v->deviceid = s.t(2);
  v->serviceid = s.t(3);
  v->name = s.t(4);
  v->type = s.t(5);
  v->online = s.i(6) != 0;
  v->total = s.i(7);
  v->ctime = s.i(8);
}

// Any other part, Content included, maps to the file's own size column.
const char *part_column(Part p) {
  switch (p) {
    case Part::Thumbnail: return "tn";
    case Part::Preview: return "pv";
    case Part::Stream: return "st";
    default: return "size";
  }
}

// The ORDER BY column of a "sortcrit"; anything unknown sorts by name.
const char *sort_column(const std::string &key) {
  // Only these fixed names, or "name", are ever placed into the ORDER BY text that list() builds
  // with snprintf, so a caller's sort key never becomes SQL.
  for (const char *c : {"mtime", "ctime", "size", "type"})
    if (key == c) return c;
  return "name";
}

// Every service's root folder, id 0, named ".". The record is built whole
// and moved into place: GCC 12 at -O2 and above reports a false -Wrestrict
// overlap for a literal assigned into an existing string.
FileRec root_record(int64_t svc, int64_t ctime) {
  FileRec r;
  r.svc = svc;
  r.name = std::string(1, '.');
  r.parent = -1;
  r.ctime = r.mtime = ctime;
  return r;
}

// add_token purges expired tokens at most once per this interval, so not every sign-in pays for
// the DELETE.
constexpr int64_t kPurgeEveryMs = 60 * 1000;

}  // namespace

// Wall-clock milliseconds since the Unix epoch. Token expiry and file times are stored on this
// scale.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// *created reports whether the database file was missing before opening. On any failure *error is
// set and nullptr is returned.
std::unique_ptr<Store> Store::open(const std::string &dir, bool *created, std::string *error) {
  std::string path = dir + "/kxcloud.db";
  FILE *probe = std::fopen(path.c_str(), "rb");
  *created = probe == nullptr;
  if (probe) std::fclose(probe);
  std::unique_ptr<Store> s(new Store);
  // NOMUTEX leaves the connection without SQLite's own locking. Each public method takes mu_
  // before using db_, and the _locked helpers, load_file and touch_folder expect their caller to
  // hold it.
  if (sqlite3_open_v2(path.c_str(), &s->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = std::string("cannot open ") + path + ": " + sqlite3_errmsg(s->db_);
    return nullptr;
  }
  // Waits up to 5 s for another connection's lock instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(s->db_, 5000);
  // exec returns 0 on success, so a nonzero value from either call means failure. The schema uses
  // IF NOT EXISTS, so running it on an existing database changes nothing.
  if (s->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") || s->exec(kSchema)) {
    *error = std::string("cannot prepare ") + path + ": " + sqlite3_errmsg(s->db_);
    return nullptr;
  }
  // purge_tokens_locked expects mu_ to be held, even though no other thread can see the new Store
  // yet.
  std::lock_guard<std::mutex> l(s->mu_);
  s->purge_tokens_locked();
  return s;
}

Store::~Store() { sqlite3_close(db_); }

// Runs one or more SQL statements with no rows wanted. Returns SVC_OK, or SVC_SERVER_ERROR after
// logging.
int Store::exec(const char *sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return SVC_OK;
  log_failure(db_, "exec", sql);
  return SVC_SERVER_ERROR;
}

// The salt and the slow hash are computed before the lock is taken, so other requests are not held
// up.
int Store::add_user(const std::string &email, const std::string &password, const std::string &name,
                    int64_t *userid) {
  std::string salt = random_hex(16);
  std::string hash = password_hash(salt, password);
  if (hash.empty()) return SVC_SERVER_ERROR;
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(db_, "INSERT INTO users(email, name, salt, pwhash) VALUES(?,?,?,?)");
  // A duplicate email breaks the UNIQUE constraint without setting failed(), so miss() answers
  // SVC_USER_EXISTS; a prepare or step failure answers a server error.
  if (!s.bind(email, name, salt, hash).run()) return s.miss(SVC_USER_EXISTS);
  *userid = sqlite3_last_insert_rowid(db_);
  return SVC_OK;
}

int Store::check_password(const std::string &email, const std::string &password, int64_t *userid) {
  int64_t id = 0;
  std::string salt, stored;
  {
    std::lock_guard<std::mutex> l(mu_);
    Stmt s(db_, "SELECT id, salt, pwhash FROM users WHERE email = ?");
    s.bind(email);
    if (s.row()) {
      id = s.i(0);
      salt = s.t(1);
      stored = s.t(2);
    } else if (s.failed()) {
      return SVC_SERVER_ERROR;
    }
  }
  // The hash is computed outside the lock (it is slow on purpose), and for
  // an unknown address too: unknown address and wrong password answer
  // alike, in the same time, so that sign-in does not tell which addresses
  // have accounts.
  bool legacy = false;
  if (id == 0) {
    // The result is discarded; only the time it takes matters.
    password_hash("0000000000000000", password);
    return SVC_NOT_AUTHORIZED;
  }
  if (!verify_password(salt, stored, password, &legacy)) return SVC_NOT_AUTHORIZED;
  if (legacy) {
    std::string fresh_salt = random_hex(16);
    std::string fresh = password_hash(fresh_salt, password);
    std::lock_guard<std::mutex> l(mu_);
    // The pwhash = ? condition makes the rewrite apply only if the row still holds the hash read
    // above. If another sign-in already upgraded it, or the password changed meanwhile, nothing is
    // overwritten.
    Stmt u(db_, "UPDATE users SET salt = ?, pwhash = ? WHERE id = ? AND pwhash = ?");
    // A failed upgrade leaves the old hash, which still verifies.
    if (!fresh.empty()) u.bind(fresh_salt, fresh, id, stored).run();
  }
  *userid = id;
  return SVC_OK;
}

// Tokens with expires 0 never expire and are kept. Also records the time of this purge, which
// add_token uses to space purges.
void Store::purge_tokens_locked() {
  int64_t now = now_ms();
  last_purge_ms_ = now;
  Stmt s(db_, "DELETE FROM tokens WHERE expires <> 0 AND expires < ?");
  s.bind(now).run();
}

// A non-empty fixed is stored as the token instead of a random 48-character one. INSERT OR REPLACE
// means storing an existing token rebinds it to userid with the new expiry.
int Store::add_token(int64_t userid, int64_t ttl_ms, const std::string &fixed, std::string *token) {
  std::lock_guard<std::mutex> l(mu_);
  if (now_ms() - last_purge_ms_ >= kPurgeEveryMs) purge_tokens_locked();
  *token = fixed.empty() ? random_hex(24) : fixed;
  Stmt s(db_, "INSERT OR REPLACE INTO tokens(token, userid, expires) VALUES(?,?,?)");
  // ttl_ms 0 stores expires 0, a token that never expires. Otherwise the token expires, for
  // example with ttl 3,600,000, one hour after now.
  return s.bind(*token, userid, ttl_ms ? now_ms() + ttl_ms : int64_t(0)).run() ? SVC_OK
                                                                               : SVC_SERVER_ERROR;
}

// An empty token is refused without a query.
int Store::user_for_token(const std::string &token, User *user) {
  if (token.empty()) return SVC_NOT_AUTHORIZED;
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(db_,
         "SELECT u.id, u.email, u.name, t.expires FROM tokens t JOIN users u ON u.id = t.userid "
         "WHERE t.token = ?");
  s.bind(token);
  if (!s.row()) return s.miss(SVC_NOT_AUTHORIZED);
  // Expired tokens are refused here even when the periodic purge has not yet deleted them.
  if (s.i(3) != 0 && s.i(3) < now_ms()) return SVC_NOT_AUTHORIZED;
  user->id = s.i(0);
  user->email = s.t(1);
  user->name = s.t(2);
  return SVC_OK;
}

int Store::user_by_email(const std::string &email, User *user) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(db_, "SELECT id, email, name FROM users WHERE email = ?");
  s.bind(email);
  // SVC_NO_SUCH_USER when no account has this exact email, or a server error when the query
  // failed.
  if (!s.row()) return s.miss(SVC_NO_SUCH_USER);
  user->id = s.i(0);
  user->email = s.t(1);
  user->name = s.t(2);
  return SVC_OK;
}

int Store::add_device(int64_t userid, const std::string &deviceid, const std::string &name,
                      const std::string &type) {
  std::lock_guard<std::mutex> l(mu_);
  // Any failed insert, including a deviceid that already exists, is reported as
  // SVC_INVALID_ARGUMENT unless the statement itself failed.
  Stmt s(db_, "INSERT INTO devices(deviceid, userid, name, type) VALUES(?,?,?,?)");
  return s.bind(deviceid, userid, name, type).run() ? SVC_OK : s.miss(SVC_INVALID_ARGUMENT);
}

int Store::get_device(int64_t userid, const std::string &deviceid, Device *device) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(db_, "SELECT deviceid, name, type, userid FROM devices WHERE deviceid = ? AND userid = ?");
  s.bind(deviceid, userid);
  if (!s.row()) return s.miss(SVC_NO_SUCH_DEVICE);
  device->deviceid = s.t(0);
  device->name = s.t(1);
  device->type = s.t(2);
  device->userid = s.i(3);
  return SVC_OK;
}

int Store::add_service(int64_t userid, const std::string &deviceid, const std::string &serviceid,
                       const std::string &name, const std::string &type, bool online, int64_t total,
                       int64_t *svc) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(db_,
         "INSERT INTO services(deviceid, serviceid, userid, name, type, online, total, ctime) "
         "VALUES(?,?,?,?,?,?,?,?)");
  // The services row also records the current time as its ctime. A deviceid and serviceid pair
  // already present fails the UNIQUE constraint and answers SVC_INVALID_ARGUMENT.
  if (!s.bind(deviceid, serviceid, userid, name, type, online, total, now_ms()).run())
    return s.miss(SVC_INVALID_ARGUMENT);
  *svc = sqlite3_last_insert_rowid(db_);
  return SVC_OK;
}

int Store::get_service(int64_t userid, const std::string &deviceid, const std::string &serviceid,
                       Service *service) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(db_, KX_SERVICE_COLS "WHERE deviceid = ? AND serviceid = ? AND userid = ?");
  s.bind(deviceid, serviceid, userid);
  if (!s.row()) return s.miss(SVC_NO_SUCH_SERVICE);
  read_service(s, service);
  // used comes from the cache when present; -1 means it could not be summed and becomes a server
  // error.
  service->used = used_locked(service->svc);
  return service->used < 0 ? SVC_SERVER_ERROR : SVC_OK;
}

std::vector<Service> Store::list_services(int64_t userid) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Service> out;
  Stmt s(db_, KX_SERVICE_COLS "WHERE userid = ? ORDER BY svc");
  s.bind(userid);
  while (s.row()) {
    out.emplace_back();
    read_service(s, &out.back());
  }
  // Rows are read first and used is filled in afterwards. A service whose sum fails keeps used -1
  // here rather than failing the whole list.
  for (auto &v : out) v.used = used_locked(v.svc);
  return out;
}

int Store::add_album(int64_t userid, const std::string &albumid, const std::string &name,
                     const std::string &perms, int64_t svc, int64_t rootid) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(db_, "INSERT INTO albums(albumid, userid, name, perms, svc, rootid) VALUES(?,?,?,?,?,?)");
  return s.bind(albumid, userid, name, perms, svc, rootid).run() ? SVC_OK
                                                                 : s.miss(SVC_INVALID_ARGUMENT);
}

std::vector<Album> Store::list_albums(int64_t userid) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Album> out;
  Stmt s(db_,
         "SELECT albumid, name, perms, userid, svc, rootid FROM albums WHERE userid = ? "
         "ORDER BY albumid");
  s.bind(userid);
  while (s.row()) {
    Album a;
    a.albumid = s.t(0);
    a.name = s.t(1);
    a.perms = s.t(2);
    a.userid = s.i(3);
    a.svc = s.i(4);
    a.rootid = s.i(5);
    out.push_back(a);
  }
  return out;
}

// The bytes in use by a service, or -1 when the store cannot tell. The sum
// is taken in floating point (SQLite's integer SUM fails on overflow, which
// would fail every call on the service) and saturates.
int64_t Store::used_locked(int64_t svc) {
  // Served from used_ once computed. set_size and remove keep the cached value current, and
  // record_used_locked drops it when it is no longer exact.
  auto it = used_.find(svc);
  if (it != used_.end()) return it->second;
  Stmt s(db_,
         "SELECT TOTAL(MAX(size, 0)) + TOTAL(MAX(tn, 0)) + TOTAL(MAX(pv, 0)) + TOTAL(MAX(st, 0)) "
         "FROM files WHERE svc = ?");
  s.bind(svc);
  // TOTAL yields 0.0 for a service with no files, so a missing row means the statement failed.
  if (!s.row()) return -1;
  double sum = s.d(0);
  // A sum of 9.3e18 is reported as INT64_MAX; a sum of 1.5e9 becomes 1500000000.
  int64_t used = sum >= kSaturated ? INT64_MAX : static_cast<int64_t>(sum);
  used_[svc] = used;
  return used;
}

// Keeps the figure of bytes in use current after a change of `delta`. A
// saturated figure is not exact, so it is counted again when next needed.
void Store::record_used_locked(int64_t svc, int64_t used, int64_t delta) {
  // A cached INT64_MAX, or a result that saturates, is erased so used_locked sums again. For
  // example, used 100 and delta -150 store max(-50, 0) = 0.
  if (used == INT64_MAX || saturating_add(used, delta) == INT64_MAX) {
    used_.erase(svc);
    return;
  }
  used_[svc] = std::max<int64_t>(saturating_add(used, delta), 0);
}

// SVC_OK when `extra` more bytes fit into the service, else 817 (or a
// server error when the store cannot tell).
int Store::fits_locked(int64_t svc, int64_t extra) {
  // The service row is read first, so an unknown service answers SVC_NO_SUCH_SERVICE even when
  // extra is not positive.
  Stmt t(db_, "SELECT total FROM services WHERE svc = ?");
  t.bind(svc);
  if (!t.row()) return t.miss(SVC_NO_SUCH_SERVICE);
  int64_t total = t.i(0);
  // A change that does not grow the service is allowed even when the service is already over its
  // total.
  if (extra <= 0) return SVC_OK;
  int64_t used = used_locked(svc);
  if (used < 0) return SVC_SERVER_ERROR;
  // With total 1000 and used 900, extra 150 exceeds 100 free and is refused, while extra 100 fits
  // exactly.
  return extra > total - used ? SVC_NO_SPACE : SVC_OK;
}

// Needs mu_ held. Id 0 is the service's root, built from the service's ctime and carrying no
// properties; any other id must belong to svc.
int Store::load_file(int64_t svc, int64_t id, FileRec *file) {
  if (id == 0) {
    Stmt s(db_, "SELECT ctime FROM services WHERE svc = ?");
    s.bind(svc);
    if (!s.row()) return s.miss(SVC_NO_SUCH_SERVICE);
    *file = root_record(svc, s.i(0));
    return SVC_OK;
  }
  Stmt s(db_, KX_FILE_COLS "WHERE svc = ? AND id = ?");
  s.bind(svc, id);
  if (!s.row()) return s.miss(SVC_NO_SUCH_FILE);
  *file = FileRec();
  read_file(s, file);
  // rowid order returns properties in the order they were inserted.
  Stmt p(db_, "SELECT key, value FROM props WHERE id = ? ORDER BY rowid");
  p.bind(id);
  while (p.row()) file->props.emplace_back(p.t(0), p.t(1));
  return p.failed() ? SVC_SERVER_ERROR : SVC_OK;
}

int Store::get_file(int64_t svc, int64_t id, FileRec *file) {
  std::lock_guard<std::mutex> l(mu_);
  return load_file(svc, id, file);
}

// Looks up a direct child of parent by exact name, then loads it with its properties.
int Store::lookup(int64_t svc, int64_t parent, const std::string &name, FileRec *file) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(db_, "SELECT id FROM files WHERE svc = ? AND parent = ? AND name = ?");
  s.bind(svc, parent, name);
  if (!s.row()) return s.miss(SVC_NAMED_FILE_MISSING);
  return load_file(svc, s.i(0), file);
}

// Searches the whole service, not one folder. With several matches it takes the newest mtime, and
// the lowest id among equal mtimes.
int Store::find_by_name(int64_t svc, const std::string &name, FileRec *file) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(db_, "SELECT id FROM files WHERE svc = ? AND name = ? ORDER BY mtime DESC, id LIMIT 1");
  s.bind(svc, name);
  if (!s.row()) return s.miss(SVC_NAMED_FILE_MISSING);
  return load_file(svc, s.i(0), file);
}

// parent must be a folder (type 1). files is appended to, not cleared. *total, when asked for,
// counts every matching child regardless of offset and maxcount.
int Store::list(int64_t svc, int64_t parent, const ListQuery &q, std::vector<FileRec> *files,
                int64_t *total) {
  std::lock_guard<std::mutex> l(mu_);
  FileRec dir;
  int rc = load_file(svc, parent, &dir);
  if (rc) return rc;
  if (dir.type != 1) return SVC_INVALID_ARGUMENT;
  // A leading '-' sorts descending, so "-mtime" gives "ORDER BY mtime DESC, id" and "-bogus" gives
  // "ORDER BY name DESC, id".
  bool desc = !q.sortcrit.empty() && q.sortcrit[0] == '-';
  const char *key = sort_column(desc ? q.sortcrit.substr(1) : q.sortcrit);
  // The first ? is showhidden: when true the whole OR is true; when false, names starting with '.'
  // are left out.
  static const char kWhere[] = "WHERE svc = ? AND parent = ? AND (? OR substr(name, 1, 1) <> '.') ";
  char sql[512];
  // id is added after the sort key so rows with equal keys keep a stable order from page to page
  // under LIMIT and OFFSET.
  std::snprintf(sql, sizeof sql, "%s%sORDER BY %s%s, id LIMIT ? OFFSET ?", KX_FILE_COLS, kWhere,
                key, desc ? " DESC" : "");
  // Ids are collected and the statement finalised in this scope; only then is each one loaded
  // whole, properties included, through load_file.
  std::vector<int64_t> ids;
  {
    Stmt s(db_, sql);
    s.bind(svc, parent, q.showhidden, q.maxcount, q.offset);
    while (s.row()) ids.push_back(s.i(0));
    if (s.failed()) return SVC_SERVER_ERROR;
  }
  for (int64_t id : ids) {
    files->emplace_back();
    if ((rc = load_file(svc, id, &files->back()))) return rc;
  }
  if (total) {
    std::snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM files %s", kWhere);
    Stmt c(db_, sql);
    c.bind(svc, parent, q.showhidden);
    if (!c.row()) return SVC_SERVER_ERROR;
    *total = c.i(0);
  }
  return SVC_OK;
}

// The root has no row, so touching it succeeds without a write. run() also succeeds when no row
// matched.
bool Store::touch_folder(int64_t svc, int64_t id) {
  if (id == 0) return true;
  Stmt s(db_, "UPDATE files SET mtime = ? WHERE svc = ? AND id = ? AND type = 1");
  return s.bind(now_ms(), svc, id).run();
}

// The folder, name clash and quota checks happen before the transaction. Only the insert, the
// properties and the parent's mtime are written inside it, so a failure leaves no partial file.
int Store::create(int64_t svc, int64_t parent, const std::string &name, int type, int64_t ctime,
                  int64_t mtime, const std::string &mimetype, int64_t expected_size,
                  const std::vector<std::pair<std::string, std::string>> &props, FileRec *file) {
  std::lock_guard<std::mutex> l(mu_);
  FileRec dir;
  int rc = load_file(svc, parent, &dir);
  // A missing parent folder is reported as SVC_NAMED_FILE_MISSING, to tell it apart from the file
  // being created.
  if (rc) return rc == SVC_NO_SUCH_FILE ? SVC_NAMED_FILE_MISSING : rc;
  if (dir.type != 1) return SVC_INVALID_ARGUMENT;
  {
    Stmt e(db_, "SELECT 1 FROM files WHERE svc = ? AND parent = ? AND name = ?");
    e.bind(svc, parent, name);
    if (e.row()) return SVC_FILE_EXISTS;
    if (e.failed()) return SVC_SERVER_ERROR;
  }
  // Space is reserved only when a positive expected_size is given; a new record itself counts no
  // bytes, since size starts at 0 and parts at -1.
  if (expected_size > 0 && (rc = fits_locked(svc, expected_size))) return rc;
  if (exec("BEGIN")) return SVC_SERVER_ERROR;
  int64_t id = 0;
  bool ok;
  {
    Stmt s(db_,
           "INSERT INTO files(svc, parent, name, type, ctime, mtime, mimetype, pending) "
           "VALUES(?,?,?,?,?,?,?,?)");
    // Regular files (type 0) start pending. The first written content then keeps the mtime given
    // here, through the CASE in set_size.
    ok = s.bind(svc, parent, name, type, ctime, mtime, mimetype, type == 0).run();
    if (ok) id = sqlite3_last_insert_rowid(db_);
    for (size_t i = 0; ok && i < props.size(); ++i) {
      // On a duplicate key the first value is kept and later ones are silently dropped.
      Stmt ps(db_, "INSERT OR IGNORE INTO props(id, key, value) VALUES(?,?,?)");
      ok = ps.bind(id, props[i].first, props[i].second).run();
    }
    ok = ok && touch_folder(svc, parent);
  }
  // A failed COMMIT is rolled back as well, so the transaction is never left open on the
  // connection.
  if (!ok || exec("COMMIT")) {
    exec("ROLLBACK");
    return SVC_SERVER_ERROR;
  }
  return load_file(svc, id, file);
}

// A null ctime or mtime keeps the file's current value, so passing only mtime leaves ctime
// unchanged.
int Store::set_times(int64_t svc, int64_t id, const int64_t *ctime, const int64_t *mtime) {
  std::lock_guard<std::mutex> l(mu_);
  FileRec f;
  int rc = load_file(svc, id, &f);
  if (rc) return rc;
  // Checked after load_file, so an unknown service is still reported as such for id 0.
  if (id == 0) return SVC_PERMISSION_DENIED;
  Stmt s(db_, "UPDATE files SET ctime = ?, mtime = ? WHERE svc = ? AND id = ?");
  return s.bind(ctime ? *ctime : f.ctime, mtime ? *mtime : f.mtime, svc, id).run()
             ? SVC_OK
             : SVC_SERVER_ERROR;
}

int Store::fits(int64_t svc, int64_t extra) {
  std::lock_guard<std::mutex> l(mu_);
  return fits_locked(svc, extra);
}

// Sets the file's size or the size of one of its parts, checking the quota when it grows.
// kGrowOnly never shrinks the size. kWritten with Content also clears pending and, once the file
// is no longer pending, sets mtime.
int Store::set_size(int64_t svc, int64_t id, Part part, int64_t size, int flags, int64_t mtime) {
  std::lock_guard<std::mutex> l(mu_);
  FileRec f;
  int rc = load_file(svc, id, &f);
  if (rc) return rc;
  if (f.type != 0) return SVC_INVALID_ARGUMENT;
  // An absent part reads as -1, and Content uses the size column instead of sub.
  int64_t old = f.sub[static_cast<int>(part)];
  if (part == Part::Content) old = f.size;
  if ((flags & kGrowOnly) && size < old) size = old;
  if (size < 0) return SVC_INVALID_ARGUMENT;
  if (size > kMaxStoredSize) return SVC_NO_SPACE;
  // An absent part counts as 0, so setting a thumbnail of 300 where none existed gives delta 300.
  // Shrinking content from 500 to 200 gives -300.
  int64_t delta = size - (old < 0 ? 0 : old);
  if (delta > 0 && (rc = fits_locked(svc, delta))) return rc;
  // Read before the update so that record_used_locked applies delta to the figure from before the
  // change.
  int64_t used = used_locked(svc);
  if (used < 0) return SVC_SERVER_ERROR;
  std::string sql = std::string("UPDATE files SET ") + part_column(part) + " = ?";
  bool content_written = (flags & kWritten) && part == Part::Content;
  // While pending, the first write keeps the creation mtime and clears pending; later writes store
  // the given mtime.
  if (content_written) sql += ", mtime = CASE WHEN pending THEN mtime ELSE ? END, pending = 0";
  sql += " WHERE svc = ? AND id = ?";
  Stmt s(db_, sql.c_str());
  bool ok = content_written ? s.bind(size, mtime, svc, id).run() : s.bind(size, svc, id).run();
  if (!ok) return SVC_SERVER_ERROR;
  record_used_locked(svc, used, delta);
  return SVC_OK;
}

// Deletes a file, or a folder with everything below it when recurse is set. *removed receives
// every deleted id and is cleared on any failure, so a caller never sees ids that were kept.
int Store::remove(int64_t svc, int64_t id, bool recurse, std::vector<int64_t> *removed) {
  std::lock_guard<std::mutex> l(mu_);
  FileRec f;
  int rc = load_file(svc, id, &f);
  if (rc) return rc;
  if (id == 0) return SVC_PERMISSION_DENIED;
  // Without recurse, a folder that still has children is refused with SVC_DELETE_FAILED.
  if (f.type == 1 && !recurse) {
    Stmt c(db_, "SELECT 1 FROM files WHERE svc = ? AND parent = ? LIMIT 1");
    c.bind(svc, id);
    if (c.row()) return SVC_DELETE_FAILED;
    if (c.failed()) return SVC_SERVER_ERROR;
  }
  int64_t freed = 0;
  {
    // Walks from id down through every descendant in this service. The walk ends only because the
    // tree has no cycles, which the ancestor check in move() maintains.
    Stmt s(db_,
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT f.id FROM files f JOIN sub ON "
           "f.parent = sub.id WHERE f.svc = ?) "
           "SELECT id, size + MAX(tn, 0) + MAX(pv, 0) + MAX(st, 0) FROM files "
           "WHERE svc = ? AND id IN sub");
    s.bind(id, svc, svc);
    while (s.row()) {
      removed->push_back(s.i(0));
      // Each row's total is clamped at 0 before adding, and the running sum saturates instead of
      // overflowing.
      freed = saturating_add(freed, std::max<int64_t>(s.i(1), 0));
    }
    if (s.failed()) {
      removed->clear();
      return SVC_SERVER_ERROR;
    }
  }
  int64_t used = used_locked(svc);
  // used is read before deleting so the cached figure can be lowered by exactly freed afterwards.
  if (used < 0 || exec("BEGIN")) {
    removed->clear();
    return SVC_SERVER_ERROR;
  }
  bool ok = true;
  // Properties are keyed by id alone, so they are deleted row by row alongside each file.
  for (size_t i = 0; ok && i < removed->size(); ++i) {
    Stmt d(db_, "DELETE FROM files WHERE svc = ? AND id = ?");
    Stmt p(db_, "DELETE FROM props WHERE id = ?");
    ok = d.bind(svc, (*removed)[i]).run() && p.bind((*removed)[i]).run();
  }
  ok = ok && touch_folder(svc, f.parent);
  if (!ok || exec("COMMIT")) {
    exec("ROLLBACK");
    removed->clear();
    return SVC_SERVER_ERROR;
  }
  // Reached only after COMMIT, so the cache never reflects a rolled-back delete.
  record_used_locked(svc, used, -freed);
  return SVC_OK;
}

// Renames and/or reparents a file. The root cannot move, the target must be an existing folder,
// and the new name must be free there.
int Store::move(int64_t svc, int64_t id, int64_t parent, const std::string &name, FileRec *file) {
  std::lock_guard<std::mutex> l(mu_);
  FileRec f, dir;
  int rc = load_file(svc, id, &f);
  if (rc) return rc;
  if (id == 0) return SVC_PERMISSION_DENIED;
  if ((rc = load_file(svc, parent, &dir)))
    return rc == SVC_NO_SUCH_FILE ? SVC_NAMED_FILE_MISSING : rc;
  if (dir.type != 1) return SVC_INVALID_ARGUMENT;
  // A folder cannot move below itself.
  for (int64_t up = parent; up > 0;) {
    // Moving folder 5 into folder 9, whose parent is 7, whose parent is 5, walks 9, 7, 5 and is
    // refused. A missing row ends the walk as if the root had been reached.
    if (up == id) return SVC_INVALID_ARGUMENT;
    Stmt p(db_, "SELECT parent FROM files WHERE svc = ? AND id = ?");
    p.bind(svc, up);
    if (p.row()) {
      up = p.i(0);
    } else if (p.failed()) {
      return SVC_SERVER_ERROR;
    } else {
      up = 0;
    }
  }
  // Moving to the same place under the same name writes nothing and returns the current record.
  if (f.parent == parent && f.name == name) return load_file(svc, id, file);
  {
    Stmt e(db_, "SELECT 1 FROM files WHERE svc = ? AND parent = ? AND name = ?");
    e.bind(svc, parent, name);
    if (e.row()) return SVC_FILE_EXISTS;
    if (e.failed()) return SVC_SERVER_ERROR;
  }
  if (exec("BEGIN")) return SVC_SERVER_ERROR;
  bool ok;
  {
    Stmt s(db_, "UPDATE files SET parent = ?, name = ? WHERE svc = ? AND id = ?");
    // Both the old and the new folder get a new mtime; for a rename within one folder, that folder
    // is simply touched twice.
    ok = s.bind(parent, name, svc, id).run() && touch_folder(svc, f.parent) &&
         touch_folder(svc, parent);
  }
  if (!ok || exec("COMMIT")) {
    exec("ROLLBACK");
    return SVC_SERVER_ERROR;
  }
  return load_file(svc, id, file);
}

}  // namespace kxcloud
