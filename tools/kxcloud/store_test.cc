// The store and the sign-in rules in-process: failures that must not read
// as "not found", password hashes old and new, expired tokens, the failure
// throttle on an injected clock, and the return addresses sign-in accepts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "signin.h"
#include "store.h"

namespace kxcloud {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not a
    // string literal; each test gets its own directory and database.
    char tmpl[] = "/tmp/kxcloud_store.XXXXXX";
    dir_ = mkdtemp(tmpl);
    bool created = false;
    std::string error;
    store_ = Store::open(dir_, &created, &error);
    ASSERT_TRUE(store_) << error;
  }
  void TearDown() override {
    // The store is closed before its directory is removed, so the database and its WAL side files
    // are no longer held open when they are deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A second connection to the same database, as another tool would open it.
  void sql(const std::string &statement) {
    sqlite3 *db = nullptr;
    // Changes made through this connection bypass the store's mutex and its cached space counters.
    // This lets a test plant broken tables or old-format rows behind the store's back. An ASSERT
    // in this void helper ends only the helper, not the test.
    ASSERT_EQ(sqlite3_open((dir_ + "/kxcloud.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // Returns the first column of the first row as text. A failed prepare and an empty result both
  // give an empty string, so callers compare against concrete values only.
  std::string query(const std::string &statement) {
    sqlite3 *db = nullptr;
    sqlite3_open((dir_ + "/kxcloud.db").c_str(), &db);
    sqlite3_stmt *s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      out = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, BrokenStatementsAreServerErrorsNotMissingRecords) {
  int64_t user = 0, svc = 0;
  ASSERT_EQ(store_->add_user("a@b.c", "pw", "A", &user), SVC_OK);
  ASSERT_EQ(store_->add_service(user, "dev", "svc", "S", "vqz:plugfs:cloud", true, 1000, &svc),
            SVC_OK);
  FileRec f;
  ASSERT_EQ(store_->create(svc, 0, "f", 0, 1, 1, "", 0, {{"k", "v"}}, &f), SVC_OK);
  // The id after f.id was never created, so this is the plain not-found answer that the failures
  // below must not be confused with.
  EXPECT_EQ(store_->get_file(svc, f.id + 1, &f), SVC_NO_SUCH_FILE);
  // The files row of f still exists, so the later SVC_SERVER_ERROR can only come from the failing
  // props read inside get_file.
  sql("DROP TABLE props");
  EXPECT_EQ(store_->get_file(svc, f.id, &f), SVC_SERVER_ERROR);
  FileRec g;
  // create writes the file row and then its properties in one transaction. The props insert fails,
  // and the row for g must not survive, which the next line checks.
  EXPECT_EQ(store_->create(svc, 0, "g", 0, 1, 1, "", 0, {{"k", "v"}}, &g), SVC_SERVER_ERROR);
  EXPECT_EQ(query("SELECT COUNT(*) FROM files WHERE name = 'g'"), "0") << "rolled back";
  sql("DROP TABLE tokens");
  User u;
  // Once the tokens table is gone, even a lookup that would otherwise just miss has to report a
  // server error.
  EXPECT_EQ(store_->user_for_token("demo-token", &u), SVC_SERVER_ERROR);
}

TEST_F(StoreTest, HugeStoredSizesNeitherOverflowTheSumNorFailTheService) {
  int64_t user = 0, svc = 0;
  ASSERT_EQ(store_->add_user("a@b.c", "pw", "A", &user), SVC_OK);
  // The total is INT64_MAX, so the quota itself never refuses here; only the sum of the stored
  // sizes can.
  ASSERT_EQ(store_->add_service(user, "dev", "svc", "S", "vqz:plugfs:cloud", true, INT64_MAX, &svc),
            SVC_OK);
  FileRec a, b, c;
  ASSERT_EQ(store_->create(svc, 0, "a", 0, 1, 1, "", 0, {}, &a), SVC_OK);
  ASSERT_EQ(store_->create(svc, 0, "b", 0, 1, 1, "", 0, {}, &b), SVC_OK);
  ASSERT_EQ(store_->create(svc, 0, "c", 0, 1, 1, "", 0, {}, &c), SVC_OK);
  // Sizes written by an older store: together beyond the end of int64_t.
  // The service is full, but calls on it still work.
  sql("UPDATE files SET size = 4611686018427387909 WHERE name IN ('a', 'b')");
  // a and b together are 2 × 4611686018427387909 = 9223372036854775818, which is 11 past
  // INT64_MAX. The sum saturates, the service counts as full, and 10 more bytes are refused.
  EXPECT_EQ(store_->set_size(svc, c.id, Part::Content, 10, Store::kWritten, 2), SVC_NO_SPACE);
  // Shrinking b to 0 frees space, so it is allowed even while the service is full. Used space
  // drops to 4611686018427387909.
  EXPECT_EQ(store_->set_size(svc, b.id, Part::Content, 0, Store::kWritten, 2), SVC_OK);
  EXPECT_EQ(store_->set_size(svc, c.id, Part::Content, 10, Store::kWritten, 2), SVC_OK);
  // New sizes are bounded: no file is that large.
  EXPECT_EQ(store_->set_size(svc, c.id, Part::Content, INT64_MAX - 1, Store::kWritten, 2),
            SVC_NO_SPACE);
  // Used space is a's 4611686018427387909 plus c's 10. Adding 2^60 = 1152921504606846976 would
  // still stay below the INT64_MAX total, so this refusal comes from the bound on a single size,
  // not from the quota.
  EXPECT_EQ(store_->set_size(svc, c.id, Part::Thumbnail, int64_t{1} << 60, 0, 2), SVC_NO_SPACE);
  // A negative size is an argument error, not a space error.
  EXPECT_EQ(store_->set_size(svc, c.id, Part::Content, -1, Store::kWritten, 2),
            SVC_INVALID_ARGUMENT);
  std::vector<int64_t> removed;
  EXPECT_EQ(store_->remove(svc, a.id, false, &removed), SVC_OK);
  // With a removed, only c's 10 bytes remain in use.
  EXPECT_EQ(store_->fits(svc, 1), SVC_OK);
}

TEST_F(StoreTest, OldPasswordHashesVerifyAndAreUpgraded) {
  int64_t user = 0, id = 0;
  ASSERT_EQ(store_->add_user("new@b.c", "secret", "N", &user), SVC_OK);
  // New hashes carry the 14-character "pbkdf2-sha256$" prefix, which the upgrade check below looks
  // for.
  EXPECT_EQ(query("SELECT substr(pwhash, 1, 14) FROM users WHERE id = " + std::to_string(user)),
            "pbkdf2-sha256$");
  EXPECT_EQ(store_->check_password("new@b.c", "secret", &id), SVC_OK);
  // Passwords compare case-sensitively.
  EXPECT_EQ(store_->check_password("new@b.c", "Secret", &id), SVC_NOT_AUTHORIZED);

  // A row as older versions wrote it: hex SHA-256 of salt + password.
  std::string in = std::string("0011") + "hunter2";
  // Builds the old stored form: the lowercase hex of SHA-256 over the salt column's text followed
  // by the password. That is 32 bytes, giving 64 hex digits.
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  sql("INSERT INTO users(email, name, salt, pwhash) VALUES('old@b.c', 'O', '0011', '" + hex + "')");
  // A wrong password against an old hash is refused, and the row stays as it was.
  EXPECT_EQ(store_->check_password("old@b.c", "wrong", &id), SVC_NOT_AUTHORIZED);
  EXPECT_EQ(query("SELECT pwhash FROM users WHERE email = 'old@b.c'"), hex) << "kept on failure";
  // The right password verifies under the old scheme, and the row is rewritten in PBKDF2 form in
  // the same call.
  EXPECT_EQ(store_->check_password("old@b.c", "hunter2", &id), SVC_OK);
  EXPECT_EQ(query("SELECT substr(pwhash, 1, 14) FROM users WHERE email = 'old@b.c'"),
            "pbkdf2-sha256$");
  // It verifies again after the rewrite, so the new hash was made from the same password.
  EXPECT_EQ(store_->check_password("old@b.c", "hunter2", &id), SVC_OK);
  // An unknown address answers exactly like a wrong password.
  EXPECT_EQ(store_->check_password("nobody@b.c", "hunter2", &id), SVC_NOT_AUTHORIZED);
}

TEST_F(StoreTest, ExpiredTokensArePurged) {
  int64_t user = 0;
  ASSERT_EQ(store_->add_user("t@b.c", "pw", "T", &user), SVC_OK);
  std::string expired, live, forever;
  // A negative ttl produces a token that is already past its expiry when it is stored.
  ASSERT_EQ(store_->add_token(user, -1000, "", &expired), SVC_OK);
  ASSERT_EQ(store_->add_token(user, 3600 * 1000, "", &live), SVC_OK);
  // A ttl of 0 never expires. With `fixed` set, the token is the name "fixed" itself instead of a
  // random one.
  ASSERT_EQ(store_->add_token(user, 0, "fixed", &forever), SVC_OK);
  User u;
  // An expired token is refused even before any purge has removed it.
  EXPECT_EQ(store_->user_for_token(expired, &u), SVC_NOT_AUTHORIZED);
  // Reopening runs the purge done at start. Of the three tokens added, only the expired one goes,
  // which leaves the count of 2 checked below.
  store_.reset();
  bool created;
  std::string error;
  store_ = Store::open(dir_, &created, &error);
  ASSERT_TRUE(store_);
  EXPECT_EQ(query("SELECT COUNT(*) FROM tokens"), "2");
  EXPECT_EQ(store_->user_for_token(live, &u), SVC_OK);
  EXPECT_EQ(store_->user_for_token("fixed", &u), SVC_OK);
}

// The clock is passed in as `now`, so lock lengths are checked exactly without sleeping.
TEST(ThrottleTest, FailuresLockTheAccountWithGrowingWaits) {
  Throttle t;
  int64_t now = 1000000;
  for (int i = 0; i < Throttle::kFreeFailures; ++i) {
    EXPECT_EQ(t.wait_ms("a@b.c", "10.0.0.1", now), 0);
    t.failed("a@b.c", "10.0.0.1", now);
  }
  EXPECT_EQ(t.wait_ms("A@B.C", "10.0.0.2", now), 0) << "five failures are free";
  t.failed("a@b.c", "10.0.0.1", now);
  EXPECT_EQ(t.wait_ms("A@B.C", "10.0.0.2", now), 1000) << "the account, from any address";
  EXPECT_EQ(t.wait_ms("x@b.c", "10.0.0.2", now), 0) << "other accounts are free";
  // Once the wait has passed, the account may try again. The failure count is kept, so the next
  // failure doubles the lock to 2000 ms.
  now += 1000;
  EXPECT_EQ(t.wait_ms("a@b.c", "10.0.0.1", now), 0);
  t.failed("a@b.c", "10.0.0.1", now);
  EXPECT_EQ(t.wait_ms("a@b.c", "10.0.0.1", now), 2000);
  // Thirty more doublings would go far past any sensible wait, so the lock is clamped to
  // kMaxLockMs.
  for (int i = 0; i < 30; ++i) t.failed("a@b.c", "10.0.0.1", now);
  EXPECT_EQ(t.wait_ms("a@b.c", "10.0.0.1", now), Throttle::kMaxLockMs);
  // A successful sign-in clears the account's lock at once.
  t.succeeded("a@b.c", "10.0.0.1");
  EXPECT_EQ(t.wait_ms("a@b.c", "10.0.0.1", now), 0);

  // An address trying many accounts is slowed down too.
  for (int i = 0; i <= Throttle::kFreeAddressFailures; ++i)
    t.failed("user" + std::to_string(i) + "@b.c", "10.0.0.9", now);
  EXPECT_EQ(t.wait_ms("fresh@b.c", "10.0.0.9", now), 1000);
}

TEST(SigninReturn, OnlyTheClientOrLoopbackWithoutAUserPart) {
  // The accepted forms are the client scheme with exactly the host postauth (the scheme in any
  // case) or http/https to a loopback host: localhost, [::1] or any 127.x.y.z, each with an
  // optional valid port, path, query and fragment.
  for (const char *ok : {"vqzauth://postauth", "vqzauth://postauth/x?y=1#z", "VQZAUTH://postauth?x",
                         "http://127.0.0.1", "http://127.0.0.1:8080/cb", "https://localhost/",
                         "http://[::1]:9/", "http://127.3.2.1/"})
    EXPECT_TRUE(allowed_return(ok)) << ok;
  // Refused forms include user parts before @, hosts with extra text before or after the allowed
  // name, a port on the client scheme, a missing //, empty or out-of-range ports, a backslash, an
  // encoded @, text after the IPv6 bracket, other schemes, scheme-relative addresses, CR/LF, the
  // empty string and hexadecimal octets.
  for (const char *bad :
       {"http://127.0.0.1:80@evil.example/cb", "vqzauth://postauth@evil.example",
        "vqzauth://postauthevil.example", "vqzauth://postauth:1/", "vqzauth:postauth",
        "http://localhost.evil.example/", "http://127.0.0.1.evil.example/", "http://128.0.0.1/",
        "http://127.0.0.1:/", "http://127.0.0.1:99999/", "http://localhost\\@evil.example/",
        "http://a@localhost/", "http://127.0.0.1%40evil.example/", "http://[::1]evil/",
        "ftp://127.0.0.1/", "//127.0.0.1/", "http://127.0.0.1/\r\nX: y", "", "http://0x7f.0.0.1/"})
    EXPECT_FALSE(allowed_return(bad)) << bad;
}

}  // namespace
}  // namespace kxcloud
