/*
 * Tests the keep-alive connection pool against local scripted servers. Each test counts the
 * connections the server accepted and finished to prove whether a connection was reused, closed or
 * newly opened. The tests also cover the process-wide instance and the fallback used when no pool
 * is set. Connections are either given back to the pool or destroyed directly, which closes them
 * for the server.
 */
#include "net/hbhttpconnpool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/brhttp_testing.h"

using namespace brhttp_testing;

namespace {

// Builds a loopback URL for the server's port; the path may differ while the endpoint stays the
// same.
std::string urlOf(const ScriptServer &server, const char *path = "/") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Each test gets a fresh pool with the default time-out (-1 selects 30000 ms) and room for two
// idle connections.
class PoolTest : public ::testing::Test {
 protected:
  // The destructor is private, so dropping the fixture's reference is the only way to end the
  // pool.
  void TearDown() override {
    if (pool_) pool_->dnref();
  }
  HBHTTPConnPool *pool_ = new HBHTTPConnPool(-1, 2);
};

TEST_F(PoolTest, IdleConnectionsToOneEndpointAreAllReused) {
  ScriptServer server(ScriptServer::idle(2));
  std::string url = urlOf(server);
  BRHTTPConnection *a = nullptr;
  BRHTTPConnection *b = nullptr;
  ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &a), 0);
  ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool_->releaseHTTPConn(url.c_str(), a), 0);
  // The release URL has another path on purpose: idle entries are filed by endpoint, so the path
  // does not matter.
  EXPECT_EQ(pool_->releaseHTTPConn((urlOf(server, "/other/path")).c_str(), b), 0);
  EXPECT_EQ(pool_->idleCount(), 2u);

  // Another host text for the same endpoint differs only in case.
  std::string upper = "http://127.0.0.1:" + std::to_string(server.port()) + "/X";
  BRHTTPConnection *c = nullptr;
  BRHTTPConnection *d = nullptr;
  ASSERT_EQ(pool_->getHTTPConn(upper.c_str(), &c), 0);
  ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &d), 0);
  // Compared as sets because the test does not fix the order in which idle entries are handed out.
  EXPECT_EQ((std::set<BRHTTPConnection *>{c, d}), (std::set<BRHTTPConnection *>{a, b}));
  EXPECT_EQ(pool_->idleCount(), 0u);
  // Destroying instead of releasing closes both connections, which lets waitFinished(2) return.
  BRHTTPConnection__destroy(c);
  BRHTTPConnection__destroy(d);
  server.waitFinished(2);
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(PoolTest, OtherEndpointsGetTheirOwnConnections) {
  ScriptServer one(ScriptServer::idle(1));
  ScriptServer two(ScriptServer::idle(1));
  BRHTTPConnection *a = nullptr;
  ASSERT_EQ(pool_->getHTTPConn(urlOf(one).c_str(), &a), 0);
  EXPECT_EQ(pool_->releaseHTTPConn(urlOf(one).c_str(), a), 0);
  BRHTTPConnection *b = nullptr;
  ASSERT_EQ(pool_->getHTTPConn(urlOf(two).c_str(), &b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool_->idleCount(), 1u);
  BRHTTPConnection__destroy(b);
  pool_->shutdown();
  EXPECT_EQ(pool_->idleCount(), 0u);
}

// With a maximum of two idle connections, releasing conns[0], conns[1] and conns[2] in that order
// closes conns[0]. The next three gets reuse conns[1] and conns[2] and open one new connection, so
// the server accepts four in total.
TEST_F(PoolTest, BeyondTheMaximumTheOldestIdleConnectionIsClosed) {
  ScriptServer server(ScriptServer::idle(4));
  std::string url = urlOf(server);
  BRHTTPConnection *conns[3] = {};
  for (auto &c : conns) ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &c), 0);
  for (auto &c : conns) EXPECT_EQ(pool_->releaseHTTPConn(url.c_str(), c), 0);
  EXPECT_EQ(pool_->idleCount(), 2u);
  server.waitFinished(1);  // the first one has been closed
  BRHTTPConnection *again[3] = {};
  for (auto &c : again) ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &c), 0);
  std::set<BRHTTPConnection *> reused{again[0], again[1]};
  EXPECT_EQ(reused, (std::set<BRHTTPConnection *>{conns[1], conns[2]}));
  for (auto &c : again) BRHTTPConnection__destroy(c);
  server.waitFinished(4);
  EXPECT_EQ(server.accepted(), 4u);
}

TEST_F(PoolTest, ConnectionsClosedOrTalkedToByTheServerAreNotReused) {
  ScriptServer server({{readBytes(1), closeNow()},
                       {readBytes(1), send("unasked")},
                       {readHead(), send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}});
  std::string url = urlOf(server);
  BRHTTPConnection *first = nullptr;
  BRHTTPConnection *second = nullptr;
  ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &first), 0);
  ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &second), 0);
  ASSERT_EQ(pool_->releaseHTTPConn(url.c_str(), first), 0);
  ASSERT_EQ(pool_->releaseHTTPConn(url.c_str(), second), 0);
  // While idle in the pool, make the server close one and talk on the
  // other.
  ASSERT_EQ(::send(first->sock, "x", 1, MSG_NOSIGNAL), 1);
  server.waitFinished(1);
  ASSERT_EQ(::send(second->sock, "x", 1, MSG_NOSIGNAL), 1);
  // Waits until the unasked bytes have arrived, so the pool's test finds the second connection
  // readable.
  pollfd p{second->sock, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);

  BRHTTPConnection *conn = nullptr;
  // Both idle entries fail the pool's test and are dropped, so this get opens the third scripted
  // connection. That is the one that answers 200.
  ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &conn), 0);
  EXPECT_EQ(pool_->idleCount(), 0u);
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, nullptr, "/", nullptr), 0);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
  BRHTTPRequest__destroy(req);
  BRHTTPConnection__destroy(conn);
  server.waitFinished(3);
  EXPECT_EQ(server.accepted(), 3u);
}

TEST_F(PoolTest, ReleaseDropsClosedAndDeadConnections) {
  ScriptServer server({{waitEof()}, {send("unasked")}});
  std::string url = urlOf(server);
  BRHTTPConnection *closed = nullptr;
  ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &closed), 0);
  BRHTTPConnection__close(closed);
  // A connection the caller already closed is dropped without an error.
  EXPECT_EQ(pool_->releaseHTTPConn(url.c_str(), closed), 0);
  BRHTTPConnection *talked = nullptr;
  ASSERT_EQ(pool_->getHTTPConn(url.c_str(), &talked), 0);
  pollfd p{talked->sock, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // A connection with unread bytes from the server is dropped and reported as invalid.
  EXPECT_EQ(pool_->releaseHTTPConn(url.c_str(), talked), BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(pool_->idleCount(), 0u);
}

TEST_F(PoolTest, FailuresAreReturned) {
  BRHTTPConnection *conn = nullptr;
  EXPECT_EQ(pool_->getHTTPConn("no url", &conn), BRERROR_UNSPECIFIED);
  EXPECT_EQ(pool_->getHTTPConn("http://vqzlnosuchsocket.501/", &conn), BRERROR_NO_ENTRY);
  // A failed get leaves the output pointer null.
  EXPECT_EQ(conn, nullptr);
  void *ifc = nullptr;
  ASSERT_EQ(pool_->getifc(HBTYPE_IID_IHBHTTPCONNPOOL, &ifc), 0);
  static_cast<IHBHTTPConnPool *>(ifc)->dnref();
  EXPECT_EQ(pool_->getifc(HBTYPE_IID_IHBURL, &ifc), -3);
}

TEST(PoolInstanceTest, ProcessPoolOrFreshConnections) {
  IHBHTTPConnPool *got = nullptr;
  // No process pool is set at first.
  EXPECT_EQ(HBHTTPConnPool__getInstance(&got), BRERROR_NO_ENTRY);
  ScriptServer server(ScriptServer::idle(2));
  std::string url = urlOf(server);

  // Without a pool: a fresh connection each time, closed on release.
  BRHTTPConnection *conn = nullptr;
  ASSERT_EQ(HBHTTPConnPool__getHTTPConn(url.c_str(), &conn), 0);
  EXPECT_EQ(HBHTTPConnPool__releaseHTTPConn(url.c_str(), conn), 0);
  server.waitFinished(1);

  HBHTTPConnPool *pool = new HBHTTPConnPool(-1, 64);
  HBHTTPConnPool__setInstance(pool);
  // setInstance holds its own reference, so the pool outlives this dnref.
  pool->dnref();
  ASSERT_EQ(HBHTTPConnPool__getInstance(&got), 0);
  EXPECT_EQ(got, pool);
  got->dnref();
  ASSERT_EQ(HBHTTPConnPool__getHTTPConn(url.c_str(), &conn), 0);
  EXPECT_EQ(HBHTTPConnPool__releaseHTTPConn(url.c_str(), conn), 0);
  EXPECT_EQ(pool->idleCount(), 1u);
  // Clearing the instance drops the last reference, and the pool closes its idle connection as it
  // is destroyed.
  HBHTTPConnPool__setInstance(nullptr);  // the pool dies and closes it
  server.waitFinished(2);
}

}  // namespace
