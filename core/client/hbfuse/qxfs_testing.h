// Test helpers of the drive core: the shared kxcloud fixture and call
// counter, a fake clock, and an app in virtual
// disk mode with the demo's two online services under the root.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/brlog.h"
#include "hbfuse/qxfsapp.h"
#include "net/hbhttpconnpool.h"
#include "testing/kx_calls.h"
#include "testing/kx_cloud.h"

namespace qxfstest {

using kxtest::Calls;

// Device and service IDs of the first service: in direct mode the app's root is this service,
// otherwise startApp adds it under the static root next to the second pair below.
constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";
constexpr const char *kPhotosDev = "den-pc";
constexpr const char *kPhotosSvc = "6b786364-0000-4000-8000-000000000002";
// Token every connection presents; TearDown fails the test if any log line ever carried it.
constexpr const char *kToken = "demo-token";

// Clock handed to the app through setClock, so the app's ticks() move only when a test calls
// advance(). It starts well above zero, so name entries and listings get nonzero times and can
// expire.
struct FakeClock {
  std::atomic<int64_t> now{1000000};
  static int64_t tick(void *user) { return static_cast<FakeClock *>(user)->now.load(); }
  void advance(int64_t ms) { now += ms; }
};

// Lists a folder to its end; the names handed out.
inline std::vector<std::string> listNames(IQXFSApp *app, IQXFSNode *folder) {
  std::vector<std::string> names;
  // A null folder, or one the app cannot open, yields an empty vector rather than a failure.
  HBRef<IQXFSOpenDirectory> dir(folder ? app->openDirectory(folder) : nullptr);
  if (!dir) return names;
  IQXFSNode *node = nullptr;
  // Each child arrives with a reference, dropped once its name is copied; the loop ends at the
  // first negative return from getNextChildNode.
  while (dir->getNextChildNode(&node) >= 0) {
    char name[256];
    names.push_back(node->getName(name, sizeof name));
    node->dnref();
  }
  // Releasing through the app takes the listing out of its open-directory table; the HBRef then
  // drops this function's own reference.
  app->releaseOpenDirectory(dir->getDirectoryDescriptor());
  return names;
}

// Base fixture: each test starts a cloud process, builds an app against it and tears both down,
// checking the token never reached the log.
class AppFixture : public ::testing::Test {
 protected:
  // `extra` goes to the cloud process, `cacheSize` is passed as the node cache size text, and
  // `direct` makes the app's root the first service itself instead of a static folder holding two
  // services.
  void startApp(const std::vector<std::string> &extra = {}, const char *cacheSize = nullptr,
                bool direct = false) {
    cloud_ = std::make_unique<kxtest::KxCloudProcess>(extra);
    KX_START_KXCLOUD(*cloud_);
    pool_ = new HBHTTPConnPool(-1, 64);
    api_ = cloud_->rpcUrl();
    files_ = cloud_->filesUrl();
    QXFSAppConfig config;
    config.token = kToken;
    config.apiURL = api_.c_str();
    config.fileURL = files_.c_str();
    config.pool = pool_;
    config.nodeCacheSize = cacheSize;
    if (direct) {
      config.deviceID = kDev;
      config.serviceID = kSvc;
    }
    // On failure ASSERT returns from startApp with app_ still null, which START_APP checks before
    // the test body runs.
    ASSERT_EQ(QXFSApp__newInternal(&app_, &config), 0);
    // Set before any service is added, so every time the app records comes from the fake clock.
    app_->setClock(FakeClock::tick, &clock_);
    if (!direct) {
      cloud1_ = addService(kDev, kSvc, "Kexaro Cloud");
      cloud2_ = addService(kPhotosDev, kPhotosSvc, "Photos Drive");
    }
    // Calls made while setting up are forgotten, so tests count only their own.
    calls_.reset();
  }
  QXFSNodeService *addService(const char *dev, const char *svc, const char *name) {
    // Each service gets its own connection over the fixture's shared pool.
    HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, kToken, nullptr};
    HBVFSRPC *vfs = nullptr;
    EXPECT_EQ(HBVFSRPC__new(&vfs, &credentials, nullptr, nullptr, dev, svc, nullptr, api_.c_str(),
                            files_.c_str(), pool_, HBVFSRPC_CLIENT_TYPE_DAEMON),
              0);
    if (!vfs) return nullptr;
    QXFSNodeService *node = nullptr;
    EXPECT_EQ(app_->addServiceNode(vfs, name, QXFS_NODE_ROOT, &node), 0);
    // The fixture's own reference to the connection ends here; tests reach the service only
    // through the returned node.
    vfs->dnref();
    return node;
  }
  // Service nodes are released first, then the app is shut down and released, and the pool last.
  void TearDown() override {
    if (cloud1_) cloud1_->dnref();
    if (cloud2_) cloud2_->dnref();
    if (app_) {
      app_->shutdownNow();
      app_->dnref();
    }
    if (pool_) pool_->dnref();
    EXPECT_FALSE(calls_.everLogged(kToken)) << "a log line carried the token";
  }
  HBRef<IQXFSNode> child(IQXFSNode *parent, const char *name) {
    return HBRef<IQXFSNode>(app_->lookupChild(parent, name));
  }
  std::vector<std::string> list(IQXFSNode *folder) { return listNames(app_, folder); }
  // Reads in 4096-byte steps until pread returns zero or an error: 5000 bytes come back as 4096,
  // then 904, then a zero that stops the loop.
  std::string readAll(IQXFSNode *node) {
    HBRef<IQXFSOpenFile> file(app_->openFile(node, QXFS_OPEN_READ));
    if (!file) return "<no open>";
    std::string out;
    char buffer[4096];
    int64_t at = 0;
    for (;;) {
      brerror_t n = file->pread(buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, n);
      at += n;
    }
    app_->releaseOpenFile(file->getFileDescriptor());
    return out;
  }
  // A file with content under `parent`.
  HBRef<IQXFSNode> makeFile(IQXFSNode *parent, const char *name, const std::string &content) {
    HBRef<IQXFSNode> node(app_->createChild(parent, name, HBVFS_FILETYPE_FILE));
    if (!node) return node;
    HBRef<IQXFSOpenFile> file(app_->openFile(node.get(), QXFS_OPEN_WRITE));
    if (!file) return HBRef<IQXFSNode>();
    EXPECT_EQ(file->pwrite(content.data(), (int32_t)content.size(), 0), (brerror_t)content.size());
    EXPECT_EQ(app_->releaseOpenFile(file->getFileDescriptor()), 0);
    return node;
  }

  Calls calls_;
  FakeClock clock_;
  std::unique_ptr<kxtest::KxCloudProcess> cloud_;
  std::string api_, files_;
  HBHTTPConnPool *pool_ = nullptr;
  QXFSApp *app_ = nullptr;
  QXFSNodeService *cloud1_ = nullptr;
  QXFSNodeService *cloud2_ = nullptr;
};

// Starts the app and returns from the test body when the test was skipped or no app was made.
#define START_APP(...)                \
  do {                                \
    startApp(__VA_ARGS__);            \
    if (IsSkipped() || !app_) return; \
  } while (0)

}  // namespace qxfstest
