/*
 * Runs qxrpcftw__nftw against a test cloud process started for each test, seeded with two trees
 * named "big" and "nest". Walker records every callback and answers through a replaceable
 * function, so a test can stop the walk or act in the middle of it. The tests check paging through
 * captured SOAP log lines, naming the service root from the service cache, the level limit, failed
 * listings that end only one folder, stopping, and the negated service code returned when the
 * start item cannot be fetched.
 */
#include "qximport/qxrpcftw.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qximport/qxsvccache.h"
#include "rpc/hbrpcgeneric.h"
#include "testing/brlog_testing.h"
#include "testing/kx_cloud.h"

namespace {

constexpr const char *kToken = "demo-token";
constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";

struct Seen {
  std::string path;
  std::string fileid;
  std::string uri;
  int type;
  int level;
  bool pre;
};

// Records every callback in order and answers with answer, which tests replace to stop the walk or
// change the service mid-walk.
struct Walker {
  std::vector<Seen> seen;
  std::function<int(const Seen &)> answer = [](const Seen &) { return BRFTW_CONTINUE; };

  // Copies the path, id and URI text into strings, since the info map and item are valid only
  // during the call. The answer is asked after recording, so the entry that stops the walk is the
  // last one seen.
  static int callback(const char *path, IHBMap *info, IHBKXURI *item, int type, brftw_s *state,
                      void *user) {
    auto *self = static_cast<Walker *>(user);
    HBRef<IHBStr> text(item->toString());
    const char *id = info->getStringAtKey("fileid");
    self->seen.push_back({path, id ? id : "", text ? text->getString() : "", type, state->level,
                          (state->flags & BRFTW_PREORDER_VISIT) != 0});
    return self->answer(self->seen.back());
  }
  int count(int type) const {
    int n = 0;
    for (auto &s : seen) n += s.type == type;
    return n;
  }
  // Returns the position of the first matching entry, or -1; tests compare these positions to
  // check visit order.
  int indexOf(const std::string &path, bool pre) const {
    for (size_t i = 0; i < seen.size(); i++)
      if (seen[i].path == path && seen[i].pre == pre) return static_cast<int>(i);
    return -1;
  }
};

class QXRPCFTWTest : public ::testing::Test {
 protected:
  // The test cloud's RPC address becomes the cache's default API URL, which the walker falls back
  // on for services the cache does not hold.
  void start(std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--seed-tree", "big:0:1200", "--seed-tree", "nest:3:2"});
    cloud_ = std::make_unique<kxtest::KxCloudProcess>(extra);
    KX_START_KXCLOUD(*cloud_);
    ASSERT_EQ(HBURL__newFromString(&g_qximport__svcurl, cloud_->rpcUrl().c_str()), BRERROR_NONE);
  }
  // Shutdown stops any worker and empties the cache, so no service or token carries over into the
  // next test.
  void TearDown() override {
    qxsvccache__shutdown();
    if (g_qximport__svcurl) g_qximport__svcurl->dnref();
    g_qximport__svcurl = nullptr;
  }
  // The kx URI of a folder in the service's root, found by name.
  HBRef<IHBKXURI> folder(const char *name) {
    // "getFile" with parent "0" and a file name looks the folder up by name in the service root;
    // when nothing is found, the URI gets the id "none".
    HBRef<HBRPCGeneric> rpc(new HBRPCGeneric(cloud_->rpcUrl().c_str(), nullptr));
    EXPECT_EQ(rpc->syncOp("getFile", "valtoken", kToken, "deviceid", kDev, "serviceid", kSvc,
                          "parentid", "0", "filename", name, nullptr),
              BRERROR_NONE);
    HBRef<IHBMap> file(rpc->getArgumentMap("file"));
    IHBKXURI *uri = nullptr;
    HBKXURI__newForFile(&uri, kDev, kSvc, file ? file->getStringAtKey("fileid") : "none");
    return HBRef<IHBKXURI>(uri);
  }

  std::unique_ptr<kxtest::KxCloudProcess> cloud_;
  Walker walker_;
};

TEST_F(QXRPCFTWTest, AFolderOf1200ChildrenIsListedInThreePages) {
  start({});
  if (HasFatalFailure() || IsSkipped()) return;
  HBRef<IHBKXURI> big = folder("big");
  BRLogCapture soap(BRLOG_DEBUG1, "SOAP");
  ASSERT_EQ(qxrpcftw__nftw(kToken, big.get(), Walker::callback, -1, BRFTW_PREPOST, &walker_),
            BRERROR_NONE);
  ASSERT_EQ(walker_.count(QXRPCFTW_FILE), 1200);
  EXPECT_EQ(walker_.seen.front().path, "big");
  EXPECT_TRUE(walker_.seen.front().pre);
  EXPECT_EQ(walker_.seen.back().path, "big");
  EXPECT_FALSE(walker_.seen.back().pre);
  // With BRFTW_PREPOST, entry 0 is the folder's pre visit, so entries 1 to 1200 are the files and
  // entry 1200 is the last of them.
  const Seen &last = walker_.seen[1200];
  EXPECT_EQ(last.path, "big/f001199");
  EXPECT_EQ(last.level, 1);
  EXPECT_EQ(last.uri, std::string("vqzkx://") + kDev + ":" + kSvc + ":" + last.fileid);
  std::vector<std::string> pages;
  for (const std::string &line : soap.lines) {
    // The character after "-> '" on each pageoffset line is the page index that was asked for.
    if (line.find("'pageoffset' -> '") != std::string::npos)
      pages.push_back(line.substr(line.find("-> '") + 4, 1));
    EXPECT_EQ(line.find("'maxcount' -> '") == std::string::npos ||
                  line.find("'maxcount' -> '500'") != std::string::npos,
              true)
        << line;
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"0", "1", "2"}));

  // Without the pre/post flag folders are walked but not reported.
  walker_.seen.clear();
  ASSERT_EQ(qxrpcftw__nftw(kToken, big.get(), Walker::callback, -1, 0, &walker_), BRERROR_NONE);
  EXPECT_EQ(walker_.count(QXRPCFTW_FOLDER), 0);
  EXPECT_EQ(walker_.count(QXRPCFTW_FILE), 1200);
}

TEST_F(QXRPCFTWTest, TheServiceRootIsNamedAfterItsServiceAndTheLevelLimitHolds) {
  start({});
  if (HasFatalFailure() || IsSkipped()) return;
  // Without the worker flag, the token is just stored and fullUpdate fills the cache on this
  // thread, so the service name is known before the walk starts.
  qxsvccache__init(kToken, 0);
  qxsvccache__fullUpdate();
  IHBKXURI *root = nullptr;
  ASSERT_EQ(HBKXURI__newForFile(&root, kDev, kSvc, "0"), BRERROR_NONE);
  HBRef<IHBKXURI> held(root);
  BRLogCapture log(BRLOG_DEBUG, "FTW");
  // With maxLevel 1, the root at level 0 is listed, but its folders at level 1 are not.
  ASSERT_EQ(qxrpcftw__nftw(kToken, root, Walker::callback, 1, BRFTW_PREPOST, &walker_),
            BRERROR_NONE);
  ASSERT_FALSE(walker_.seen.empty());
  EXPECT_EQ(walker_.seen.front().path, "Kexaro Cloud");
  EXPECT_NE(walker_.indexOf("Kexaro Cloud/nest", true), -1);
  // Level 1 is the limit: nest is reported, its children are not listed.
  EXPECT_EQ(walker_.indexOf("Kexaro Cloud/nest/d000", true), -1);
  EXPECT_TRUE(
      log.contains("FTW|16| 1 +++ DEPTH SPECIFIED BY MAXDEPTH EXCEEDED - NOT RECURSING "
                   "(Kexaro Cloud/nest)!\n"));
}

TEST_F(QXRPCFTWTest, AFailedListingEndsThatFolderOnly) {
  start({"--fail", "listFiles:1:806"});
  if (HasFatalFailure() || IsSkipped()) return;
  HBRef<IHBKXURI> nest = folder("nest");
  BRLogCapture log(BRLOG_ERROR, "RPCFTW");
  ASSERT_EQ(qxrpcftw__nftw(kToken, nest.get(), Walker::callback, -1, BRFTW_PREPOST, &walker_),
            BRERROR_NONE);
  // The one failed call was nest's first page: pre and post visit, nothing between.
  ASSERT_EQ(walker_.seen.size(), 2u);
  EXPECT_TRUE(walker_.seen[0].pre);
  EXPECT_FALSE(walker_.seen[1].pre);
  EXPECT_TRUE(log.contains("Failed to list files via RPC: '" + walker_.seen[0].fileid + "'\n"));
  EXPECT_TRUE(log.contains("RPCFTW|1|   RPC Error Code: 806 "));

  // The same walk with the service gone in the middle: the folder being
  // entered loses its listing, the walk goes on with its post visit and its
  // siblings, which the parent's page already named.
  walker_.seen.clear();
  walker_.answer = [this](const Seen &s) {
    // Stopping the cloud during d001's pre visit makes d001's listing fail locally. d002 was
    // already named on nest's page, so it is still visited.
    if (s.path == "nest/d001" && s.pre) cloud_->stop();
    return BRFTW_CONTINUE;
  };
  ASSERT_EQ(qxrpcftw__nftw(kToken, nest.get(), Walker::callback, -1, BRFTW_PREPOST, &walker_),
            BRERROR_NONE);
  EXPECT_NE(walker_.indexOf("nest/d000/f000001", false), -1);
  EXPECT_EQ(walker_.indexOf("nest/d001/f000000", false), -1);
  EXPECT_LT(walker_.indexOf("nest/d001", true), walker_.indexOf("nest/d001", false));
  EXPECT_LT(walker_.indexOf("nest/d001", false), walker_.indexOf("nest/d002", true));
  EXPECT_EQ(walker_.seen.back().path, "nest");
  EXPECT_TRUE(log.contains("RPCFTW|1|   RPC Local Error: "));
}

TEST_F(QXRPCFTWTest, StopEndsTheWalkAndAFailedStartIsReturned) {
  start({});
  if (HasFatalFailure() || IsSkipped()) return;
  HBRef<IHBKXURI> big = folder("big");
  BRLogCapture soap(BRLOG_DEBUG1, "SOAP");
  // f000010 is on the first page, so the stop must come before page 1 is asked for.
  walker_.answer = [](const Seen &s) { return s.path == "big/f000010" ? BRFTW_STOP : 0; };
  ASSERT_EQ(qxrpcftw__nftw(kToken, big.get(), Walker::callback, -1, BRFTW_PREPOST, &walker_),
            BRERROR_NONE);
  EXPECT_EQ(walker_.seen.back().path, "big/f000010");
  EXPECT_FALSE(soap.contains("'pageoffset' -> '1'"));

  IHBKXURI *missing = nullptr;
  ASSERT_EQ(HBKXURI__newForFile(&missing, kDev, kSvc, "987654"), BRERROR_NONE);
  HBRef<IHBKXURI> held(missing);
  BRLogCapture log(BRLOG_ERROR, "RPCFTW");
  EXPECT_EQ(qxrpcftw__nftw(kToken, missing, Walker::callback, -1, 0, &walker_),
            -HBERRCODE_NO_SUCH_FILE);
  EXPECT_TRUE(log.contains(std::string("Failed to get file via RPC: 'vqzkx://") + kDev + ":" +
                           kSvc + ":987654'\n"));
  EXPECT_EQ(qxvfsftw__nftw(kToken, missing, Walker::callback, -1, 0, &walker_), BRERROR_NO_ENTRY);
}

}  // namespace
