// The RPC-backed file system against a real kxcloud on loopback: its demo
// data, its fault switches, and the client's own debug log to count the
// calls it makes.
#include "hbdisc/hbvfs_rpc.h"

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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/brlog.h"
#include "testing/hbstream_testing.h"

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

class Album : public IHBVFSRPCAlbumInfo {
 public:
  explicit Album(bool writable) : writable_(writable) {}
  int32_t upref() override { return ++refs_; }
  int32_t dnref() override {
    int32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  bool isAlbumWritable() override { return writable_; }

 private:
  std::atomic<int32_t> refs_{1};
  bool writable_;
};

class HBVFSRPCTest : public ::testing::Test {
 protected:
  // Takes the album's reference.
  void start(std::vector<std::string> extra = {}, IHBVFSRPCAlbumInfo *album = nullptr) {
    cloud_ = std::make_unique<KxCloud>(extra);
    if (!cloud_->running()) {
      if (getenv("CI")) FAIL() << "kxcloud is not available at " << KXCLOUD_BIN;
      GTEST_SKIP() << "kxcloud is not available at " << KXCLOUD_BIN;
    }
    pool_ = new HBHTTPConnPool(-1, 64);
    ASSERT_EQ(HBVFSRPCSvcInfoCache__new(&cache_, pool_, cloud_->api().c_str(), kToken), 0);
    HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, kToken, nullptr};
    ASSERT_EQ(HBVFSRPC__new(&vfs_, &credentials, cache_, nullptr, kDev, kSvc, album,
                            cloud_->api().c_str(), cloud_->files().c_str(), pool_,
                            HBVFSRPC_CLIENT_TYPE_DAEMON),
              0);
    if (album) album->dnref();  // the VFS holds its own
    calls_.reset();
  }
  void TearDown() override {
    if (vfs_) vfs_->dnref();
    if (cache_) {
      cache_->shutdown();
      cache_->dnref();
    }
    if (pool_) pool_->dnref();
    // No log line of the whole test carried the token.
    EXPECT_FALSE(calls_.logged(kToken));
  }

  HBRef<IHBMetadataFile> lookup(IHBMetadataFile *parent, const char *name) {
    HBVFSContext context;
    context.parent = parent;
    context.name = name;
    EXPECT_EQ(vfs_->lookupPath(&context, 0, nullptr, 0), 0) << name;
    if (context.parent) context.parent = nullptr;  // not handed out by the RPC lookup
    return HBRef<IHBMetadataFile>(context.file);
  }
  HBRef<IHBMetadataFile> root() { return HBRef<IHBMetadataFile>(vfs_->getRoot()); }
  HBRef<IHBMetadataFile> create(IHBMetadataFile *parent, const char *name, int32_t type,
                                brerror_t expected = 0) {
    IHBMetadataFile *file = nullptr;
    EXPECT_EQ(vfs_->createObject("/", parent, name, type, 0, nullptr, &file), expected) << name;
    return HBRef<IHBMetadataFile>(file);
  }

  Calls calls_;
  std::unique_ptr<KxCloud> cloud_;
  HBHTTPConnPool *pool_ = nullptr;
  HBVFSRPCSvcInfoCache *cache_ = nullptr;
  HBVFSRPC *vfs_ = nullptr;
};

#define START(...)                    \
  do {                                \
    start(__VA_ARGS__);               \
    if (IsSkipped() || !vfs_) return; \
  } while (0)

TEST_F(HBVFSRPCTest, RootByIdMakesNoCallAndOtherIdsOneGetFile) {
  START();
  IHBMetadataFile *file = nullptr;
  EXPECT_EQ(vfs_->getFileByID(kSvc, "0", 0, &file), 0);
  EXPECT_EQ(file, root().get());
  EXPECT_STREQ(file->getID(), "0");
  EXPECT_EQ(file->getFileType(), HBVFS_FILETYPE_FOLDER);
  file->dnref();
  EXPECT_EQ(calls_.count("getFile"), 0);

  HBRef<IHBMetadataFile> documents = lookup(root().get(), "Documents");
  ASSERT_TRUE(documents);
  calls_.reset();
  EXPECT_EQ(vfs_->getFileByID(kSvc, documents->getID(), 0, &file), 0);
  EXPECT_STREQ(file->getFileName(), "Documents");
  file->dnref();
  EXPECT_EQ(calls_.count("getFile"), 1);
}

TEST_F(HBVFSRPCTest, NoSuchServiceFromGetFileAnswersMinus802) {
  // The first failure goes to the root's "getFile" at creation.
  START({"--fail", "getFile:2:802"});
  IHBMetadataFile *file = nullptr;
  EXPECT_EQ(vfs_->getFileByID(kSvc, "12345", 0, &file), HBVFSRPC_ERROR_NO_SUCH_SERVICE);
  EXPECT_EQ(file, nullptr);
  EXPECT_TRUE(calls_.logged("  Fault Code:  802"));
  EXPECT_TRUE(calls_.logged("  Description: "));
}

TEST_F(HBVFSRPCTest, RefusedSignInFromGetFileAnswersNotAuthorized) {
  START({"--fail", "getFile:2:606"});
  IHBMetadataFile *file = nullptr;
  EXPECT_EQ(vfs_->getFileByID(kSvc, "12345", 0, &file), BRERROR_NOT_AUTHORIZED);
}

TEST_F(HBVFSRPCTest, CreateFaultsAnswerTheirErrorsAndSuccessTouchesTheParent) {
  START();
  HBRef<IHBMetadataFile> documents = lookup(root().get(), "Documents");
  ASSERT_TRUE(documents);
  int64_t before = documents->getModifiedTime();
  HBRef<IHBMetadataFile> folder = create(documents.get(), "New Folder", HBVFS_FILETYPE_FOLDER);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->getFileType(), HBVFS_FILETYPE_FOLDER);
  EXPECT_GE(documents->getModifiedTime(), before);
  struct Case {
    std::string name;
    brerror_t expected;
  } cases[] = {
      {std::string(300, 'x'), BRERROR_NAME_TOO_LONG},  // 812
      {"..", BRERROR_INVALID_ARGUMENT},                // 822
      {"a/b", BRERROR_INVALID_ARGUMENT},               // 822
      {"New Folder", BRERROR_EXISTS},                  // 808
  };
  for (const auto &c : cases) create(documents.get(), c.name.c_str(), 0, c.expected);
  EXPECT_TRUE(calls_.logged("CREATEFILE name too long!"));
  EXPECT_TRUE(calls_.logged("CREATEFILE invalid name!"));
}

TEST_F(HBVFSRPCTest, CreateFaultSwitchesMapTo28And6) {
  START({"--fail", "createFile:1:812"});
  create(root().get(), "fine", 0, BRERROR_NAME_TOO_LONG);
  HBRef<IHBMetadataFile> file = create(root().get(), "fine", 0);
  EXPECT_TRUE(file);
}

TEST_F(HBVFSRPCTest, CreateWithPropertiesSendsThemAndKeepsTheCallersTimes) {
  START();
  HBRef<HBMap> props(new HBMap("props", 256, 256, nullptr));
  props->setAtKey("fileid", "999", 0);  // never sent
  props->setAtKey("mtime", "1300000000000", 0);
  props->setAtKey("filename", "ignored", 0);  // the name argument wins
  props->setAtKey("origin", "test", 0);
  IHBMetadataFile *file = nullptr;
  ASSERT_EQ(vfs_->createObject("/", nullptr, "props.txt", 0, 0, props.get(), &file), 0);
  EXPECT_STREQ(file->getFileName(), "props.txt");
  EXPECT_STRNE(file->getID(), "999");
  EXPECT_EQ(file->getModifiedTime(), 1300000000000);
  file->dnref();
}

TEST_F(HBVFSRPCTest, MoveRenamesAndRefusesAnExistingName) {
  START();
  HBRef<IHBMetadataFile> a = create(root().get(), "a.txt", 0);
  HBRef<IHBMetadataFile> b = create(root().get(), "b.txt", 0);
  ASSERT_TRUE(a && b);
  HBRef<IHBMetadataFile> documents = lookup(root().get(), "Documents");
  IHBMetadataFile *moved = nullptr;
  EXPECT_EQ(vfs_->moveObject("/", a.get(), root().get(), "b.txt", 0, nullptr, &moved),
            BRERROR_EXISTS);
  EXPECT_TRUE(calls_.logged("MOVEFILE destination file exists!"));
  ASSERT_EQ(vfs_->moveObject("/", a.get(), documents.get(), "c.txt", 0, nullptr, &moved), 0);
  EXPECT_STREQ(moved->getFileName(), "c.txt");
  EXPECT_STREQ(moved->getParentID(), documents->getID());
  moved->dnref();
  EXPECT_EQ(vfs_->copyObject("/", b.get(), root().get(), "d", 0, nullptr, &moved),
            BRERROR_UNSUPPORTED);
  EXPECT_EQ(vfs_->deleteObject("/", root().get(), b.get(), 0), 0);
  HBVFSContext context;
  context.name = "b.txt";
  EXPECT_EQ(vfs_->lookupPath(&context, 0, nullptr, 0), BRERROR_FAULT);
}

TEST_F(HBVFSRPCTest, ListingOfAnEmptyFolderMakesOneCall) {
  START();
  HBRef<IHBMetadataFile> folder = create(root().get(), "empty", HBVFS_FILETYPE_FOLDER);
  ASSERT_TRUE(folder);
  calls_.reset();
  HBRef<IHBIter> children;
  ASSERT_EQ(folder->iterateChildren(children.out(), 0, nullptr, nullptr, 0, 0), 0);
  hbtype_t type = HBTYPE_ANY;
  void *child = nullptr;
  EXPECT_EQ(children->getNext(&type, &child), BRERROR_OUT_OF_RANGE);
  EXPECT_EQ(children->getNext(&type, &child), BRERROR_OUT_OF_RANGE);
  EXPECT_EQ(calls_.count("listFiles"), 1);
}

TEST_F(HBVFSRPCTest, ListingPagesByFiftyAndEndsOnCountZero) {
  START();
  HBRef<IHBMetadataFile> folder = create(root().get(), "many", HBVFS_FILETYPE_FOLDER);
  ASSERT_TRUE(folder);
  std::set<std::string> made;
  for (int i = 0; i < 120; i++) {
    std::string name = "f" + std::to_string(i);
    create(folder.get(), name.c_str(), 0);
    made.insert(name);
  }
  calls_.reset();
  HBRef<IHBIter> children;
  ASSERT_EQ(folder->iterateChildren(children.out(), 0, "name", nullptr, 0, 0), 0);
  std::set<std::string> listed;
  for (;;) {
    hbtype_t types[7];
    void *outs[7];
    for (auto &t : types) t = HBTYPE_ANY;
    brerror_t got = children->getManyNext(types, outs, 7);
    if (got == BRERROR_OUT_OF_RANGE) break;
    ASSERT_GT(got, 0);
    for (int i = 0; i < got; i++) {
      auto *file = static_cast<IHBMetadataFile *>(outs[i]);
      listed.insert(file->getFileName());
      EXPECT_STREQ(file->getParentID(), folder->getID());
      file->dnref();
    }
  }
  EXPECT_EQ(listed, made);
  // 50 + 50 + 20, then the page that says "0".
  EXPECT_EQ(calls_.count("listFiles"), 4);
}

TEST_F(HBVFSRPCTest, PendingModifiedTimeIsCommittedOnce) {
  START();
  HBRef<IHBMetadataFile> file = create(root().get(), "times.txt", 0);
  ASSERT_TRUE(file);
  calls_.reset();
  EXPECT_EQ(file->setModifiedTime(1234567890000), 0);
  EXPECT_EQ(file->getModifiedTime(), 1234567890000);
  EXPECT_EQ(calls_.count("updateFile"), 0);
  EXPECT_EQ(file->commitChanges(0), 0);
  EXPECT_EQ(file->commitChanges(0), 0);
  EXPECT_EQ(calls_.count("updateFile"), 1);
  EXPECT_EQ(file->commitChanges(HBVFS_COMMIT_FORCE), 0);
  EXPECT_EQ(calls_.count("updateFile"), 2);
  IHBMetadataFile *again = nullptr;
  ASSERT_EQ(vfs_->getFileByID(kSvc, file->getID(), 0, &again), 0);
  EXPECT_EQ(again->getModifiedTime(), 1234567890000);
  again->dnref();

  EXPECT_EQ(file->setCreationTime(1000), 0);
  EXPECT_EQ(file->getCreationTime(), 1000);
  EXPECT_EQ(file->setFileSize(10), 0);
  EXPECT_EQ(file->getFileSize(), 10);
}

TEST_F(HBVFSRPCTest, SizeChangeRefusedForSpaceAnswersNoSpace) {
  START({"--fail", "updateFile:1:817"});
  HBRef<IHBMetadataFile> file = create(root().get(), "big.bin", 0);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->setFileSize(1 << 20), BRERROR_NO_SPACE);
  EXPECT_TRUE(calls_.logged("updateFile(fsize) insufficient space / too big!"));
  EXPECT_EQ(file->setFileSize(1 << 20), 0);
}

TEST_F(HBVFSRPCTest, ReadOnlyAlbumRefusesWritesWithoutACall) {
  START({}, new Album(false));
  HBRef<IHBMetadataFile> documents = lookup(root().get(), "Documents");
  ASSERT_TRUE(documents);
  calls_.reset();
  create(documents.get(), "nope", 0, BRERROR_NOT_AUTHORIZED);
  EXPECT_EQ(documents->setModifiedTime(5), 0);
  EXPECT_EQ(documents->commitChanges(0), BRERROR_NOT_AUTHORIZED);
  EXPECT_EQ(documents->setCreationTime(5), BRERROR_NOT_AUTHORIZED);
  EXPECT_EQ(vfs_->deleteObject("/", nullptr, documents.get(), 0), BRERROR_NOT_AUTHORIZED);
  IHBMetadataFile *moved = nullptr;
  EXPECT_EQ(vfs_->moveObject("/", documents.get(), nullptr, "x", 0, nullptr, &moved),
            BRERROR_NOT_AUTHORIZED);
  IHBStream *stream = nullptr;
  EXPECT_EQ(
      documents->openMetadataFileStream(0, HBSTREAM_WRITE, &stream, nullptr, nullptr, nullptr),
      BRERROR_NOT_AUTHORIZED);
  EXPECT_EQ(calls_.count("createFile") + calls_.count("updateFile") + calls_.count("removeFile") +
                calls_.count("moveFile"),
            0);
  EXPECT_TRUE(calls_.logged("  ALBUM not writable!"));
}

TEST_F(HBVFSRPCTest, FileMapsFromTheServiceAreCheckedBeforeUse) {
  START();
  struct Case {
    std::map<std::string, std::string> keys;
    brerror_t expected;
  } cases[] = {
      {{{"name", "no id"}}, BRERROR_INVALID_ARGUMENT},
      {{{"fileid", ""}, {"name", "empty id"}}, BRERROR_INVALID_ARGUMENT},
      {{{"fileid", "7"}, {"name", "a/b"}}, BRERROR_INVALID_ARGUMENT},
      {{{"fileid", "7"}, {"name", "x"}, {"type", "folder"}}, BRERROR_INVALID_ARGUMENT},
      {{{"fileid", "7"}, {"name", "x"}, {"size", "12x"}, {"mtime", "soon"}}, 0},
  };
  for (const auto &c : cases) {
    HBRef<HBMap> map(new HBMap("file", 256, 256, nullptr));
    for (auto &[k, v] : c.keys) map->setAtKey(k.c_str(), v.c_str(), 0);
    IHBMetadataFile *file = reinterpret_cast<IHBMetadataFile *>(1);
    EXPECT_EQ(vfs_->getFileByMap(map.get(), &file), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(file, nullptr);
    } else {
      int64_t now = brthread__getnowtime();
      EXPECT_EQ(file->getFileSize(), -1);  // not a number: unknown
      EXPECT_LE(now - file->getModifiedTime(), 60000);
      EXPECT_LE(now - file->getCreationTime(), 60000);  // absent: now
      file->dnref();
    }
  }
  // A decomposed name ("e" + U+0301) is stored composed (U+00E9); "filename"
  // wins over "name".
  HBRef<HBMap> map(new HBMap("file", 256, 256, nullptr));
  map->setAtKey("fileid", "8", 0);
  map->setAtKey("name", "other", 0);
  map->setAtKey("filename", "Cafe\xcc\x81.txt", 0);
  map->setAtKey("size", "42", 0);
  map->setAtKey("ctime", "1000", 0);
  map->setAtKey("mime", "text/plain", 0);
  map->setAtKey("preview", "yes", 0);
  IHBMetadataFile *file = nullptr;
  ASSERT_EQ(vfs_->getFileByMap(map.get(), &file), 0);
  EXPECT_STREQ(file->getFileName(), "Caf\xc3\xa9.txt");
  EXPECT_EQ(file->getFileSize(), 42);
  EXPECT_EQ(file->getCreationTime(), 1000);
  EXPECT_STREQ(file->getMimeType(), "text/plain");
  char id[64];
  EXPECT_GT(file->getStreamID(HBMETADATAFILE_STREAM_THUMBNAIL, id, sizeof id), 0);
  EXPECT_STREQ(id, "VQZTN-8");
  void *ifc = nullptr;
  EXPECT_EQ(file->getifc(HBTYPE_IID_IHBMAP, &ifc), BRERROR_NO_ENTRY);
  EXPECT_TRUE(calls_.logged("newly unsupported!"));
  ASSERT_EQ(file->getifc(HBTYPE_IID_IHBVFSRPCMETADATA, &ifc), 0);
  EXPECT_STREQ(static_cast<IHBVFSRPCMetadata *>(ifc)->getDeviceID(), kDev);
  static_cast<IHBObj *>(ifc)->dnref();
  file->dnref();
}

TEST_F(HBVFSRPCTest, UpdateURLsReplacesOnlyWhatDiffers) {
  START();
  HBRef<IHBURL> api, files, other;
  ASSERT_EQ(HBURL__newFromString(api.out(), cloud_->api().c_str()), 0);
  ASSERT_EQ(HBURL__newFromString(files.out(), cloud_->files().c_str()), 0);
  ASSERT_EQ(HBURL__newFromString(other.out(), "http://127.0.0.1:1/svc/files"), 0);
  EXPECT_EQ(vfs_->updateURLs(api.get(), files.get()), BRERROR_ALREADY_HANDLED);
  EXPECT_EQ(vfs_->updateURLs(api.get(), other.get()), 0);
  EXPECT_EQ(vfs_->updateURLs(api.get(), other.get()), BRERROR_ALREADY_HANDLED);
}

TEST_F(HBVFSRPCTest, StatFSReadsTheServiceFigures) {
  START();
  HBVFSStatFS figures;
  ASSERT_EQ(vfs_->statFS(&figures), 0);
  EXPECT_GT(figures.blockSize, 0u);
  EXPECT_GT(figures.totalBlocks, 0u);
  EXPECT_GE(figures.totalBlocks, figures.freeBlocks);
  EXPECT_EQ(figures.availableBlocks, 0u);
  EXPECT_EQ(figures.uuid[15], 0x01);
}

TEST_F(HBVFSRPCTest, SignInWithPasswordAndTheFirstListedService) {
  START();
  HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_PASSWORD, "demo@kexaro.test", "demo"};
  HBVFSRPC *vfs = nullptr;
  ASSERT_EQ(HBVFSRPC__new(&vfs, &credentials, nullptr, nullptr, nullptr, nullptr, nullptr,
                          cloud_->api().c_str(), cloud_->files().c_str(), nullptr, 0),
            0);
  EXPECT_STREQ(vfs->getDeviceID(), kDev);
  EXPECT_STREQ(vfs->getVFSID(), kSvc);
  EXPECT_STREQ(vfs->getVFSType(), "FS");
  vfs->dnref();
  credentials.password = "wrong";
  EXPECT_EQ(HBVFSRPC__new(&vfs, &credentials, nullptr, nullptr, nullptr, nullptr, nullptr,
                          cloud_->api().c_str(), cloud_->files().c_str(), nullptr, 0),
            BRERROR_FAULT);
  HBVFSRPC__credentials_t none = {HBVFSRPC_CREDENTIALS_TOKEN, nullptr, nullptr};
  EXPECT_EQ(HBVFSRPC__new(&vfs, &none, nullptr, nullptr, kDev, kSvc, nullptr, cloud_->api().c_str(),
                          cloud_->files().c_str(), nullptr, 0),
            BRERROR_BAD_STATE);
  EXPECT_EQ(HBVFSRPC__new(&vfs, &none, nullptr, nullptr, kDev, kSvc, nullptr, "no url",
                          cloud_->files().c_str(), nullptr, 0),
            BRERROR_UNSPECIFIED);
}

// Walks every folder below `folder`, collecting "path" entries.
void walk(IHBMetadataFile *folder, const std::string &path, std::set<std::string> *seen,
          int depth) {
  ASSERT_LT(depth, 16);
  HBRef<IHBIter> children;
  ASSERT_EQ(folder->iterateChildren(children.out(), 0, nullptr, nullptr, 0, 0), 0);
  hbtype_t type = HBTYPE_ANY;
  void *out = nullptr;
  brerror_t rc;
  while ((rc = children->getNext(&type, &out)) == 0) {
    HBRef<IHBMetadataFile> child(static_cast<IHBMetadataFile *>(out));
    type = HBTYPE_ANY;
    ASSERT_NE(child->getFileName(), nullptr);
    EXPECT_EQ(strchr(child->getFileName(), '/'), nullptr);
    std::string name = path + "/" + child->getFileName();
    EXPECT_TRUE(seen->insert(name).second) << name;
    if (child->getFileType() == HBVFS_FILETYPE_FOLDER) walk(child.get(), name, seen, depth + 1);
  }
  EXPECT_EQ(rc, BRERROR_OUT_OF_RANGE);
}

TEST_F(HBVFSRPCTest, WholeDemoTreeIsWalked) {
  START();
  std::set<std::string> seen;
  walk(root().get(), "", &seen, 0);
  for (const char *path : {"/Photos", "/Photos/2011", "/Photos/2011/03", "/Documents", "/Trip 2011",
                           "/Family Inbox"}) {
    EXPECT_TRUE(seen.count(path)) << path;
  }
  EXPECT_GT(seen.size(), 8u);
}

}  // namespace
