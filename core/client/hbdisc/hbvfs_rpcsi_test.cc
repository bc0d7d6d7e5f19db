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
#include "testing/kx_calls.h"
#include "testing/kx_cloud.h"

namespace {

using kxtest::Calls;

constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";
// TearDown checks that this token never appears in any logged line.
constexpr const char *kToken = "demo-token";

// Lets the tests move the cache's time by changing now_, which begins at 1000.
int64_t fakeClock(void *user) { return static_cast<std::atomic<int64_t> *>(user)->load(); }

class HBVFSRPCSvcInfoCacheTest : public ::testing::Test {
 protected:
  // Starts the test directory with the extra arguments, then a cache aimed at `api` if given, else
  // at the directory's RPC address, running on the fake clock.
  void start(const std::vector<std::string> &extra = {}, const char *api = nullptr) {
    cloud_ = std::make_unique<kxtest::KxCloudProcess>(extra);
    KX_START_KXCLOUD(*cloud_);
    pool_ = new HBHTTPConnPool(-1, 64);
    ASSERT_EQ(
        HBVFSRPCSvcInfoCache__new(&cache_, pool_, api ? api : cloud_->rpcUrl().c_str(), kToken), 0);
    cache_->setClock(fakeClock, &now_);
  }
  void TearDown() override {
    if (cache_) {
      cache_->shutdown();
      cache_->dnref();
    }
    if (pool_) pool_->dnref();
    EXPECT_FALSE(calls_.everLogged(kToken));
  }
  // Tells the outcomes apart: "(none)" when no entry came back, "(no record)" when the entry has
  // no fileurl, else the URL.
  std::string fileURL(const char *device, const char *service) {
    HBRef<IHBVFSRPCSvcInfo> info(cache_->getServiceInfo(device, service));
    if (!info) return "(none)";
    const char *url = info->getStringAtKey("fileurl");
    return url ? url : "(no record)";
  }

  Calls calls_;
  std::atomic<int64_t> now_{1000};
  std::unique_ptr<kxtest::KxCloudProcess> cloud_;
  HBHTTPConnPool *pool_ = nullptr;
  HBVFSRPCSvcInfoCache *cache_ = nullptr;
};

TEST_F(HBVFSRPCSvcInfoCacheTest, RecordIsFetchedOnceAndRefreshedAfterThirtyMinutes) {
  start();
  if (IsSkipped()) return;
  EXPECT_EQ(fileURL(kDev, kSvc), cloud_->filesUrl());
  EXPECT_EQ(calls_.count("getService"), 1);
  // Another letter case names the same entry.
  std::string upper = kSvc;
  // Upper case of the same ids must find the existing entry, not create another.
  for (auto &c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(fileURL("KXCLOUD-DEV", upper.c_str()), cloud_->filesUrl());
  // From 1000 to 1800999: 1799999 since the first fetch, still fresh, so there is no second call.
  now_ += HBVFSRPCSVCINFO_MAX_AGE_MS - 1;
  EXPECT_EQ(fileURL(kDev, kSvc), cloud_->filesUrl());
  EXPECT_EQ(calls_.count("getService"), 1);
  // At 1801000 the age reaches 1800000, and the next lookup fetches again.
  now_ += 1;
  EXPECT_EQ(fileURL(kDev, kSvc), cloud_->filesUrl());
  EXPECT_EQ(calls_.count("getService"), 2);
  EXPECT_TRUE(calls_.everLogged("Found existing service"));
  EXPECT_TRUE(calls_.everLogged("Created new service"));
}

TEST_F(HBVFSRPCSvcInfoCacheTest, SeededRecordIsNotFetchedForThirtyMinutes) {
  start();
  if (IsSkipped()) return;
  HBRef<HBMap> record(new HBMap("service", 256, 256, nullptr));
  record->setAtKey("fileurl", "http://seeded/files", 0);
  ASSERT_EQ(cache_->updateServiceInfo("den-pc", "album-1", record.get()), 0);
  EXPECT_EQ(fileURL("DEN-PC", "ALBUM-1"), "http://seeded/files");
  // Just short of the maximum age, the seeded record still answers without a call.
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
  // The added latency keeps the first call on the wire long enough for the second lookup to find
  // it in progress.
  start({"--latency-ms", "300"});
  if (IsSkipped()) return;
  std::string first, second;
  std::thread late;
  // The second lookup starts while the first one's call is on the wire.
  calls_.when("Service updating...",
              [&] { late = std::thread([&] { second = fileURL(kDev, kSvc); }); });
  std::thread early([&] { first = fileURL(kDev, kSvc); });
  early.join();
  // Waits a bounded number of yields for the hook to have started the late thread.
  for (int i = 0; i < 1000 && !late.joinable(); i++) std::this_thread::yield();
  ASSERT_TRUE(late.joinable());
  late.join();
  EXPECT_EQ(first, cloud_->filesUrl());
  EXPECT_EQ(second, cloud_->filesUrl());
  // The late lookup waited for the early refresh rather than making its own call.
  EXPECT_EQ(calls_.count("getService"), 1);
}

TEST_F(HBVFSRPCSvcInfoCacheTest, UnreachableDirectoryStillAnswersTheEntry) {
  // Port 1 on the loopback address, where no directory answers, so the first refresh fails.
  start({}, "http://127.0.0.1:1/svc/api");
  if (IsSkipped()) return;
  HBRef<IHBVFSRPCSvcInfo> info(cache_->getServiceInfo(kDev, kSvc));
  // The entry comes back although the refresh failed; without a record, every accessor reports
  // failure.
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
  // The failed attempt set the entry's update time, so this lookup makes no call.
  EXPECT_EQ(calls_.count("getService"), 0);
  // An entry outlives its cache.
  cache_->shutdown();
  cache_->dnref();
  cache_ = nullptr;
  // The held entry still answers through its own lock after the cache is gone.
  EXPECT_EQ(info->getStringAtKey("fileurl"), nullptr);
}

}  // namespace
