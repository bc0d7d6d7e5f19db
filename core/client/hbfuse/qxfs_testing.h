// Test helpers of the drive core: a kxcloud of its own on loopback, a log
// sink counting the RPC methods called, a fake clock, and an app in virtual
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

namespace qxfstest {

constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";
constexpr const char *kPhotosDev = "den-pc";
constexpr const char *kPhotosSvc = "6b786364-0000-4000-8000-000000000002";
constexpr const char *kToken = "demo-token";

class KxCloud {
 public:
  explicit KxCloud(std::vector<std::string> extra) {
    if (access(KXCLOUD_BIN, X_OK) != 0) return;
    char folder[] = "/tmp/qxfsapp_test.XXXXXX";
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

// Counts the RPC methods the client calls, from its own debug log.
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
  bool sawToken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sawToken_;
  }

 private:
  static void sink(void *user, const char *, int, const char *format, va_list args) {
    auto *self = static_cast<Calls *>(user);
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (strstr(text, kToken)) self->sawToken_ = true;
    const char *mark = strstr(text, ">>> SOAP-METHOD (");
    if (!mark) return;
    std::string method(mark + 17);
    self->counts_[method.substr(0, method.find(')'))]++;
  }

  int previous_;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  bool sawToken_ = false;
};

struct FakeClock {
  std::atomic<int64_t> now{1000000};
  static int64_t tick(void *user) { return static_cast<FakeClock *>(user)->now.load(); }
  void advance(int64_t ms) { now += ms; }
};

class AppFixture : public ::testing::Test {
 protected:
  void startApp(const std::vector<std::string> &extra = {}, const char *cacheSize = nullptr,
                bool direct = false) {
    cloud_ = std::make_unique<KxCloud>(extra);
    if (!cloud_->running()) {
      if (getenv("CI")) FAIL() << "kxcloud is not available at " << KXCLOUD_BIN;
      GTEST_SKIP() << "kxcloud is not available at " << KXCLOUD_BIN;
    }
    pool_ = new HBHTTPConnPool(-1, 64);
    api_ = cloud_->api();
    files_ = cloud_->files();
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
    ASSERT_EQ(QXFSApp__newInternal(&app_, &config), 0);
    app_->setClock(FakeClock::tick, &clock_);
    if (!direct) {
      cloud1_ = addService(kDev, kSvc, "Kexaro Cloud");
      cloud2_ = addService(kPhotosDev, kPhotosSvc, "Photos Drive");
    }
    calls_.reset();
  }
  QXFSNodeService *addService(const char *dev, const char *svc, const char *name) {
    HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, kToken, nullptr};
    HBVFSRPC *vfs = nullptr;
    EXPECT_EQ(HBVFSRPC__new(&vfs, &credentials, nullptr, nullptr, dev, svc, nullptr, api_.c_str(),
                            files_.c_str(), pool_, HBVFSRPC_CLIENT_TYPE_DAEMON),
              0);
    if (!vfs) return nullptr;
    QXFSNodeService *node = nullptr;
    EXPECT_EQ(app_->addServiceNode(vfs, name, QXFS_NODE_ROOT, &node), 0);
    vfs->dnref();
    return node;
  }
  void TearDown() override {
    if (cloud1_) cloud1_->dnref();
    if (cloud2_) cloud2_->dnref();
    if (app_) {
      app_->shutdownNow();
      app_->dnref();
    }
    if (pool_) pool_->dnref();
    EXPECT_FALSE(calls_.sawToken()) << "a log line carried the token";
  }
  HBRef<IQXFSNode> child(IQXFSNode *parent, const char *name) {
    return HBRef<IQXFSNode>(app_->lookupChild(parent, name));
  }
  // Lists a folder to its end; the names handed out.
  std::vector<std::string> list(IQXFSNode *folder) {
    std::vector<std::string> names;
    HBRef<IQXFSOpenDirectory> dir(app_->openDirectory(folder));
    if (!dir) return names;
    IQXFSNode *node = nullptr;
    while (dir->getNextChildNode(&node) >= 0) {
      char name[256];
      names.push_back(node->getName(name, sizeof name));
      node->dnref();
    }
    app_->releaseOpenDirectory(dir->getDirectoryDescriptor());
    return names;
  }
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
  std::unique_ptr<KxCloud> cloud_;
  std::string api_, files_;
  HBHTTPConnPool *pool_ = nullptr;
  QXFSApp *app_ = nullptr;
  QXFSNodeService *cloud1_ = nullptr;
  QXFSNodeService *cloud2_ = nullptr;
};

#define START_APP(...)                \
  do {                                \
    startApp(__VA_ARGS__);            \
    if (IsSkipped() || !app_) return; \
  } while (0)

}  // namespace qxfstest
