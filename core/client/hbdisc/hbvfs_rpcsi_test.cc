// The service information cache against a real kxcloud: one "getService"
// per service however many threads ask, 30-minute freshness on an injected
// clock, seeding, and lookups that survive an unreachable directory.
#include "hbdisc/hbvfs_rpcsi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/brlog.h"
#include "data/hbmap.h"

namespace {

constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";
constexpr const char *kToken = "demo-token";

// A kxcloud of its own in a temporary folder, on a free loopback port.
class KxCloud {
 public:
  explicit KxCloud(std::vector<std::string> extra) {
    if (access(KXCLOUD_BIN, X_OK) != 0) return;
    char folder[] = "/tmp/hbvfs_rpc_test.XXXXXX";
    if (!mkdtemp(folder)) return;
    data_ = folder;
    std::vector<std::string> args = {KXCLOUD_BIN,   "--data", data_, "--listen",
                                     "127.0.0.1:0", "--seed", "demo"};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') base += c;
    close(fds[0]);
  }
  ~KxCloud() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!data_.empty()) std::system(("rm -rf '" + data_ + "'").c_str());
  }
  bool running() const { return base.rfind("http://", 0) == 0; }
  std::string api() const { return base + "/svc/api"; }
  std::string files() const { return base + "/svc/files"; }

  std::string base;

 private:
  pid_t pid_ = -1;
  std::string data_;
};

// Every log line of the process; counts the RPC methods called.
class Calls {
 public:
  Calls() {
    previous_ = brlog_getverbosity();
    brlog_setverbosity(BRLOG_DEBUG);
    brlog__addSink(sink, this);
  }
  ~Calls() {
    brlog__removeSink(sink, this);
    brlog_setverbosity(previous_);
  }
  int count(const std::string &method) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[method];
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.clear();
  }
  bool logged(const std::string &piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &line : lines_)
      if (line.find(piece) != std::string::npos) return true;
    return false;
  }
  // Runs once a line holding `piece` is logged (from any thread).
  void when(const std::string &piece, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    trigger_ = piece;
    action_ = std::move(action);
  }

 private:
  static void sink(void *user, const char *tag, int, const char *format, va_list args) {
    auto *self = static_cast<Calls *>(user);
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    std::string line = std::string(tag) + "|" + text;
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->lines_.push_back(line);
      const char *mark = strstr(text, ">>> SOAP-METHOD (");
      if (mark) {
        std::string method(mark + 17);
        method = method.substr(0, method.find(')'));
        self->counts_[method]++;
      }
      if (!self->trigger_.empty() && line.find(self->trigger_) != std::string::npos) {
        action = std::move(self->action_);
        self->trigger_.clear();
      }
    }
    if (action) action();
  }

  int previous_;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::vector<std::string> lines_;
  std::string trigger_;
  std::function<void()> action_;
};

int64_t fakeClock(void *user) { return static_cast<std::atomic<int64_t> *>(user)->load(); }

class HBVFSRPCSvcInfoCacheTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string> &extra = {}, const char *api = nullptr) {
    cloud_ = std::make_unique<KxCloud>(extra);
    if (!cloud_->running()) {
      if (getenv("CI")) FAIL() << "kxcloud is not available at " << KXCLOUD_BIN;
      GTEST_SKIP() << "kxcloud is not available at " << KXCLOUD_BIN;
    }
    pool_ = new HBHTTPConnPool(-1, 64);
    ASSERT_EQ(HBVFSRPCSvcInfoCache__new(&cache_, pool_, api ? api : cloud_->api().c_str(), kToken),
              0);
    cache_->setClock(fakeClock, &now_);
  }
  void TearDown() override {
    if (cache_) {
      cache_->shutdown();
      cache_->dnref();
    }
    if (pool_) pool_->dnref();
    EXPECT_FALSE(calls_.logged(kToken));
  }
  std::string fileURL(const char *device, const char *service) {
    HBRef<IHBVFSRPCSvcInfo> info(cache_->getServiceInfo(device, service));
    if (!info) return "(none)";
    const char *url = info->getStringAtKey("fileurl");
    return url ? url : "(no record)";
  }

  Calls calls_;
  std::atomic<int64_t> now_{1000};
  std::unique_ptr<KxCloud> cloud_;
  HBHTTPConnPool *pool_ = nullptr;
  HBVFSRPCSvcInfoCache *cache_ = nullptr;
};

TEST_F(HBVFSRPCSvcInfoCacheTest, RecordIsFetchedOnceAndRefreshedAfterThirtyMinutes) {
  start();
  if (IsSkipped()) return;
  EXPECT_EQ(fileURL(kDev, kSvc), cloud_->files());
  EXPECT_EQ(calls_.count("getService"), 1);
  // Another letter case names the same entry.
  std::string upper = kSvc;
  for (auto &c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(fileURL("KXCLOUD-DEV", upper.c_str()), cloud_->files());
  now_ += HBVFSRPCSVCINFO_MAX_AGE_MS - 1;
  EXPECT_EQ(fileURL(kDev, kSvc), cloud_->files());
  EXPECT_EQ(calls_.count("getService"), 1);
  now_ += 1;
  EXPECT_EQ(fileURL(kDev, kSvc), cloud_->files());
  EXPECT_EQ(calls_.count("getService"), 2);
  EXPECT_TRUE(calls_.logged("Found existing service"));
  EXPECT_TRUE(calls_.logged("Created new service"));
}

TEST_F(HBVFSRPCSvcInfoCacheTest, SeededRecordIsNotFetchedForThirtyMinutes) {
  start();
  if (IsSkipped()) return;
  HBRef<HBMap> record(new HBMap("service", 256, 256, nullptr));
  record->setAtKey("fileurl", "http://seeded/files", 0);
  ASSERT_EQ(cache_->updateServiceInfo("den-pc", "album-1", record.get()), 0);
  EXPECT_EQ(fileURL("DEN-PC", "ALBUM-1"), "http://seeded/files");
  now_ += HBVFSRPCSVCINFO_MAX_AGE_MS - 1;
  EXPECT_EQ(fileURL("den-pc", "album-1"), "http://seeded/files");
  EXPECT_EQ(calls_.count("getService"), 0);
  // Once stale, the directory is asked; it knows no such service, and the
  // seeded record stays.
  now_ += 1;
  EXPECT_EQ(fileURL("den-pc", "album-1"), "http://seeded/files");
  EXPECT_EQ(calls_.count("getService"), 1);
}

TEST_F(HBVFSRPCSvcInfoCacheTest, TwoThreadsAskingForAnUnseenServiceMakeOneCall) {
  start({"--latency-ms", "300"});
  if (IsSkipped()) return;
  std::string first, second;
  std::thread late;
  // The second lookup starts while the first one's call is on the wire.
  calls_.when("Service updating...",
              [&] { late = std::thread([&] { second = fileURL(kDev, kSvc); }); });
  std::thread early([&] { first = fileURL(kDev, kSvc); });
  early.join();
  for (int i = 0; i < 1000 && !late.joinable(); i++) std::this_thread::yield();
  ASSERT_TRUE(late.joinable());
  late.join();
  EXPECT_EQ(first, cloud_->files());
  EXPECT_EQ(second, cloud_->files());
  EXPECT_EQ(calls_.count("getService"), 1);
}

TEST_F(HBVFSRPCSvcInfoCacheTest, UnreachableDirectoryStillAnswersTheEntry) {
  start({}, "http://127.0.0.1:1/svc/api");
  if (IsSkipped()) return;
  HBRef<IHBVFSRPCSvcInfo> info(cache_->getServiceInfo(kDev, kSvc));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->getStringAtKey("fileurl"), nullptr);
  hbtype_t type = HBTYPE_ANY;
  EXPECT_EQ(info->getAtKey("fileurl", &type, nullptr), BRERROR_FAULT);
  IHBIter *keys = nullptr;
  EXPECT_EQ(info->iterateKeys(&keys), BRERROR_FAULT);
  // The failed refresh is not repeated for 30 minutes.
  calls_.reset();
  HBRef<IHBVFSRPCSvcInfo> again(cache_->getServiceInfo(kDev, kSvc));
  EXPECT_TRUE(again);
  EXPECT_EQ(calls_.count("getService"), 0);
  // An entry outlives its cache.
  cache_->shutdown();
  cache_->dnref();
  cache_ = nullptr;
  EXPECT_EQ(info->getStringAtKey("fileurl"), nullptr);
}

}  // namespace
