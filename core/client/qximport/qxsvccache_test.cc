/*
 * Tests the service cache against a KxCloud server process of its own, started by each fixture
 * test on a loopback port, with g_qximport__svcurl pointed at its API. A fake millisecond clock
 * lets the expiry tests step time without waiting. The space parser is tested alone, without a
 * server. TearDown shuts the cache down, restores the default clock, releases the URL, and then
 * checks that no captured SVCCACHE log line contains the token. When the server binary cannot be
 * run, the fixture tests are skipped, or fail when CI is set.
 */
#include "qximport/qxsvccache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/brlog.h"
#include "base/brthread.h"
#include "net/hbhttpconnpool.h"
#include "rpc/hbrpcgeneric.h"
#include "testing/brlog_testing.h"

namespace {

// A distinctive token text, so that TearDown can search every captured log line for it.
constexpr const char *kToken = "demo-token";
constexpr const char *kDev = "kxcloud-dev";
// These ids, and the attic pair below, are the ones the tests expect the server's "demo" seed to
// list; the attic pair is the offline drive.
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";
constexpr const char *kAtticDev = "attic-laptop";
constexpr const char *kAtticSvc = "6b786364-0000-4000-8000-000000000004";

// A kxcloud of its own in a temporary folder, on a free loopback port.
class KxCloud {
 public:
  // Starts the server listening on port 0 and reads the first line of its standard output, through
  // a pipe, as the base URL. If any step fails, base stays empty and running() reports false. The
  // caller's extra arguments follow the fixed ones.
  explicit KxCloud(std::vector<std::string> extra) {
    if (access(KXCLOUD_BIN, X_OK) != 0) return;
    // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array and not a pointer
    // to a literal.
    char folder[] = "/tmp/qxsvccache_test.XXXXXX";
    if (!mkdtemp(folder)) return;
    data_ = folder;
    std::vector<std::string> args = {KXCLOUD_BIN,   "--data", data_, "--listen",
                                     "127.0.0.1:0", "--seed", "demo"};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    // In the child, stdout becomes the pipe's write end so the printed URL reaches the parent;
    // _exit(127) ends a child whose execv failed without running the parent's destructors.
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent closes its write end so that read sees end of file if the child exits without
    // printing a line.
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') base += c;
    close(fds[0]);
  }
  // SIGTERM and then waitpid reap the child; the data folder is removed only if mkdtemp created
  // it.
  ~KxCloud() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!data_.empty()) std::system(("rm -rf '" + data_ + "'").c_str());
  }
  bool running() const { return base.rfind("http://", 0) == 0; }
  std::string base;

 private:
  pid_t pid_ = -1;
  std::string data_;
};

// The clock given to qxsvccache__setClock reads the fixture's atomic, so the test thread can
// advance it while the cache reads it.
int64_t fakeClock(void *user) { return static_cast<std::atomic<int64_t> *>(user)->load(); }

// Takes ownership of a returned string: it copies the text out and drops the reference. A null
// string or null text becomes "<null>", so EXPECT_EQ can compare it.
std::string text(IHBStr *str) {
  std::string out = str && str->getString() ? str->getString() : "<null>";
  if (str) str->dnref();
  return out;
}

class QXSVCCacheTest : public ::testing::Test {
 protected:
  // FAIL and GTEST_SKIP only return from start, so every test checks running() again after calling
  // it.
  void start(std::vector<std::string> extra = {}) {
    cloud_ = std::make_unique<KxCloud>(extra);
    if (!cloud_->running()) {
      if (getenv("CI")) FAIL() << "kxcloud is not available at " << KXCLOUD_BIN;
      GTEST_SKIP() << "kxcloud is not available at " << KXCLOUD_BIN;
    }
    // Updates run against this URL, so it must be set before init or fullUpdate; the API path is
    // the server's base plus "/svc/api".
    ASSERT_EQ(HBURL__newFromString(&g_qximport__svcurl, (cloud_->base + "/svc/api").c_str()),
              BRERROR_NONE);
    qxsvccache__setClock(fakeClock, &clock_);
  }
  void TearDown() override {
    qxsvccache__shutdown();
    qxsvccache__setClock(nullptr, nullptr);
    if (g_qximport__svcurl) g_qximport__svcurl->dnref();
    g_qximport__svcurl = nullptr;
    // The token must never reach a log line, whatever the test did.
    for (const std::string &line : log_.lines) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
  }

  BRLogCapture log_{BRLOG_TRACE3, "SVCCACHE"};
  // The fake clock starts well above zero, and tests advance it by whole intervals: 2700000 ms is
  // 45 minutes.
  std::atomic<int64_t> clock_{1000000};
  std::unique_ptr<KxCloud> cloud_;
};

// Free space is the number before the slash. A null text means nothing was reported, which gives
// the unlimited value, while a lone number, letters or an empty text give -1.
TEST(QXSVCCacheSpaceTest, FreeSpaceIsTheFirstOfTwoNumbers) {
  struct {
    const char *text;
    int64_t free;
  } cases[] = {
      {"1048576/1073741824", 1048576},
      {nullptr, QXSVCCACHE_UNLIMITED_SPACE},
      {"0/100", 0},
      {"12345", -1},
      {"abc/def", -1},
      {"", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(missing)");
    EXPECT_EQ(qxsvccache__parseSpace(c.text), c.free);
  }
}

TEST_F(QXSVCCacheTest, AFullUpdateCachesEveryDriveServiceWithItsFacts) {
  start({"--quota", "1073741824"});
  if (!cloud_ || !cloud_->running()) return;
  // Before init nothing is cached, so free space reads -1.
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kSvc), -1);
  qxsvccache__init(kToken, 0);
  qxsvccache__fullUpdate();
  EXPECT_EQ(text(qxsvccache__getServiceName(kDev, kSvc)), "Kexaro Cloud");
  EXPECT_EQ(text(qxsvccache__getServiceVersion(kDev, kSvc)), "4.0.0.0");
  EXPECT_EQ(text(qxsvccache__getOwnerCredentials(nullptr)), kToken);
  HBRef<IHBURL> api(qxsvccache__getAPIURL(kDev, kSvc));
  ASSERT_TRUE(api);
  char url[256];
  api->toString(url, sizeof url);
  EXPECT_EQ(std::string(url), cloud_->base + "/svc/api");
  // The offline drive is still one of the user's services.
  EXPECT_GE(qxsvccache__getFreeSpace(kAtticDev, kAtticSvc), 0);
  // First by device id, then service id: "attic-laptop" sorts first.
  EXPECT_EQ(text(qxsvccache__getServiceName(nullptr, nullptr)), "Old Laptop Disk");
  // A device id with a null service id is not the "first service" form, because only two nulls
  // select it.
  EXPECT_EQ(qxsvccache__getServiceName(kDev, nullptr), nullptr);
  EXPECT_EQ(qxsvccache__getAPIURL("no-such-device", kSvc), nullptr);

  int64_t free = qxsvccache__getFreeSpace(kDev, kSvc);
  ASSERT_GT(free, 1000);
  EXPECT_LE(free, 1073741824);
  // consumeFreeSpace always returns -1. The second call subtracts 0xFFFFFFFF and clamps at 0: with
  // the quota 1073741824, free - 1000 is below 4294967295, so the expected value is 0.
  EXPECT_EQ(qxsvccache__consumeFreeSpace(kDev, kSvc, 1000), -1);
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kSvc), free - 1000);
  EXPECT_EQ(qxsvccache__consumeFreeSpace(kDev, kSvc, 0xFFFFFFFFu), -1);
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kSvc),
            free - 1000 > 0xFFFFFFFFLL ? free - 1000 - 0xFFFFFFFFLL : 0);
  // A new service is logged with its device:service pair, a bracketed class text, its name, and
  // the server base URL.
  EXPECT_TRUE(log_.contains("  -- NEW SERVICE: [kxcloud-dev:" + std::string(kSvc) +
                            "] [vqz:plugfs:cloud] 'Kexaro Cloud' @ " + cloud_->base));
}

// Expiry runs on every full update even without a token. At exactly 2700000 ms the service is
// kept, and one millisecond later it is expired.
TEST_F(QXSVCCacheTest, ServicesExpireAfter45MinutesWithoutConfirmation) {
  start();
  if (!cloud_ || !cloud_->running()) return;
  qxsvccache__init(kToken, 0);
  qxsvccache__fullUpdate();
  ASSERT_NE(qxsvccache__getFreeSpace(kDev, kSvc), -1);
  // Without a token nothing confirms the services again; they keep their
  // last values until 45 minutes have passed.
  qxsvccache__init(nullptr, 0);
  // The test treats exactly 45 minutes since the last confirmation as not yet stale.
  clock_ += 2700000;
  qxsvccache__fullUpdate();
  EXPECT_NE(qxsvccache__getFreeSpace(kDev, kSvc), -1);
  EXPECT_TRUE(log_.contains("Skipping Update - Not logged in...\n"));
  clock_ += 1;
  qxsvccache__fullUpdate();
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kSvc), -1);
  EXPECT_TRUE(
      log_.contains("  -- EXPIRING STALE SERVICE: [kxcloud-dev:" + std::string(kSvc) + "]\n"));
}

// A different token without a flush empties the cache at once and logs a warning. The same token
// again changes nothing, and a flush drops the token.
TEST_F(QXSVCCacheTest, AnotherUserWithoutSignOutStartsFromAnEmptyCache) {
  start();
  if (!cloud_ || !cloud_->running()) return;
  qxsvccache__init(kToken, 0);
  qxsvccache__fullUpdate();
  ASSERT_NE(qxsvccache__getFreeSpace(kDev, kSvc), -1);
  qxsvccache__init("someone-else", 0);
  EXPECT_EQ(log_.lines.size() > 0, true);
  EXPECT_TRUE(log_.contains("SVCCACHE|2|USER CHANGE WITHOUT FLUSH!  Compensating\n"));
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kSvc), -1);
  EXPECT_EQ(text(qxsvccache__getOwnerCredentials(nullptr)), "someone-else");
  // The same user again changes nothing.
  qxsvccache__init("someone-else", 0);
  qxsvccache__flush();
  EXPECT_EQ(qxsvccache__getOwnerCredentials(nullptr), nullptr);
}

// The server answers after 400 ms, so the flush at 100 ms lands while the update's RPC is in
// flight; the update then finds no token and merges nothing.
TEST_F(QXSVCCacheTest, ASignOutDuringAnUpdateLeavesTheCacheEmpty) {
  start({"--latency-ms", "400"});
  if (!cloud_ || !cloud_->running()) return;
  qxsvccache__init(kToken, 0);
  std::thread update([] { qxsvccache__fullUpdate(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  qxsvccache__flush();
  update.join();
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kSvc), -1);
  EXPECT_EQ(qxsvccache__getServiceName(nullptr, nullptr), nullptr);
}

// forceUpdate refreshes only the service it is asked for, so the attic drive stays uncached.
// Without a token it is skipped, and an unknown device logs a failed getService.
TEST_F(QXSVCCacheTest, ForceUpdateRefreshesOneServiceOnTheCallersThread) {
  start();
  if (!cloud_ || !cloud_->running()) return;
  qxsvccache__forceUpdate(kDev, kSvc);
  EXPECT_TRUE(log_.contains("SVCCACHE|8|Skipping Update - Not logged in...\n"));
  qxsvccache__init(kToken, 0);
  qxsvccache__forceUpdate(kDev, kSvc);
  EXPECT_EQ(text(qxsvccache__getServiceName(kDev, kSvc)), "Kexaro Cloud");
  EXPECT_EQ(qxsvccache__getFreeSpace(kAtticDev, kAtticSvc), -1);
  qxsvccache__forceUpdate("no-such-device", kSvc);
  EXPECT_TRUE(log_.contains("FAILED getService RPC: "));
}

TEST_F(QXSVCCacheTest, TheWorkerUpdatesAfterSignIn) {
  start();
  if (!cloud_ || !cloud_->running()) return;
  qxsvccache__init(kToken, QXSVCCACHE_START_WORKER);
  // The wait uses real ticks, not the fake clock, because the worker runs on its own thread; 20 s
  // is only an upper bound.
  const int64_t deadline = brthread__getticks() + 20000;
  while (qxsvccache__getFreeSpace(kDev, kSvc) == -1 && brthread__getticks() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(qxsvccache__getFreeSpace(kDev, kSvc), -1);
  qxsvccache__shutdown();
  // shutdown flushes, so the cache is empty afterwards.
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kSvc), -1);
}

}  // namespace
