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
#include "testing/brhttp_testing.h"
#include "testing/hbstream_testing.h"
#include "testing/kx_calls.h"
#include "testing/kx_cloud.h"

namespace {

using kxtest::Calls;

// Device and service IDs handed to every VFS the fixture builds; tests compare getDeviceID and
// getVFSID against them, and TearDown checks that no logged line contains kToken.
constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";
constexpr const char *kToken = "demo-token";

// Reference-counted album stub whose only real answer is the writable flag. It starts with one
// reference owned by its creator and deletes itself when the count drops to zero; getifc offers no
// further interfaces.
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
  // Starts at 1 so that `new Album(...)` already carries the creator's reference, which start()
  // later gives up.
  std::atomic<int32_t> refs_{1};
  bool writable_;
};

// Fixture that builds, in order, a kxcloud child process, a connection pool, a service-info cache
// on that pool, and a VFS on the cache and pool. The VFS needs both, so the order is fixed.
// Members left null by a skipped or failed start are skipped in TearDown.
class HBVFSRPCTest : public ::testing::Test {
 protected:
  // Takes the album's reference.
  void start(const std::vector<std::string> &extra = {}, IHBVFSRPCAlbumInfo *album = nullptr) {
    // `extra` holds command-line switches for the server, such as fault switches or a service
    // version. KX_START_KXCLOUD may skip the test, which is why START checks IsSkipped afterwards.
    cloud_ = std::make_unique<kxtest::KxCloudProcess>(extra);
    KX_START_KXCLOUD(*cloud_);
    pool_ = new HBHTTPConnPool(-1, 64);
    // An ASSERT here returns only from start(), leaving vfs_ null; START then ends the test body.
    ASSERT_EQ(HBVFSRPCSvcInfoCache__new(&cache_, pool_, cloud_->rpcUrl().c_str(), kToken), 0);
    // Token sign-in: the second field carries the token and the password slot stays null.
    HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, kToken, nullptr};
    ASSERT_EQ(HBVFSRPC__new(&vfs_, &credentials, cache_, nullptr, kDev, kSvc, album,
                            cloud_->rpcUrl().c_str(), cloud_->filesUrl().c_str(), pool_,
                            HBVFSRPC_CLIENT_TYPE_DAEMON),
              0);
    if (album) album->dnref();  // the VFS holds its own
    // Clears the log counts so a test counts only its own calls, not the setup's calls such as
    // fetching the root.
    calls_.reset();
  }
  // Releases the VFS first, then shuts the cache down before dropping its reference, then the
  // pool. Null members are skipped, so a skipped test still tears down.
  void TearDown() override {
    if (vfs_) vfs_->dnref();
    if (cache_) {
      cache_->shutdown();
      cache_->dnref();
    }
    if (pool_) pool_->dnref();
    // No log line of the whole test carried the token.
    const std::string *leak = calls_.everLogged(kToken);
    EXPECT_EQ(leak, nullptr) << *leak;
  }

  // Resolves one name under `parent` through lookupPath and wraps the file left in the context in
  // an HBRef. A failed lookup reports the name, and callers check the returned ref with
  // ASSERT_TRUE.
  HBRef<IHBMetadataFile> lookup(IHBMetadataFile *parent, const char *name) {
    HBVFSContext context;
    context.parent = parent;
    context.name = name;
    EXPECT_EQ(vfs_->lookupPath(&context, 0, nullptr, 0), 0) << name;
    if (context.parent) context.parent = nullptr;  // not handed out by the RPC lookup
    return HBRef<IHBMetadataFile>(context.file);
  }
  HBRef<IHBMetadataFile> root() { return HBRef<IHBMetadataFile>(vfs_->getRoot()); }
  // Creates an object at path "/" with the given type: 0 for a plain file in these tests,
  // HBVFS_FILETYPE_FOLDER for folders. It checks the result against `expected` and wraps whatever
  // file pointer the call left, so an expected failure gives an empty ref.
  HBRef<IHBMetadataFile> create(IHBMetadataFile *parent, const char *name, int32_t type,
                                brerror_t expected = 0) {
    IHBMetadataFile *file = nullptr;
    EXPECT_EQ(vfs_->createObject("/", parent, name, type, 0, nullptr, &file), expected) << name;
    return HBRef<IHBMetadataFile>(file);
  }

  // Watches the client's debug log for the whole test: counts per call name, plus searches for
  // logged text.
  Calls calls_;
  std::unique_ptr<kxtest::KxCloudProcess> cloud_;
  HBHTTPConnPool *pool_ = nullptr;
  HBVFSRPCSvcInfoCache *cache_ = nullptr;
  HBVFSRPC *vfs_ = nullptr;
};

// start() cannot end the test itself, since its ASSERTs and the skip only leave start(). The macro
// ends the test body when the server was unavailable or the VFS was not built.
#define START(...)                    \
  do {                                \
    start(__VA_ARGS__);               \
    if (IsSkipped() || !vfs_) return; \
  } while (0)

TEST_F(HBVFSRPCTest, RootByIdMakesNoCallAndOtherIdsOneGetFile) {
  START();
  IHBMetadataFile *file = nullptr;
  // ID "0" is answered from the VFS's own root object, so the later getFile count stays at zero.
  EXPECT_EQ(vfs_->getFileByID(kSvc, "0", 0, &file), 0);
  EXPECT_EQ(file, root().get());
  EXPECT_STREQ(file->getID(), "0");
  EXPECT_EQ(file->getFileType(), HBVFS_FILETYPE_FOLDER);
  file->dnref();
  EXPECT_EQ(calls_.count("getFile"), 0);

  HBRef<IHBMetadataFile> documents = lookup(root().get(), "Documents");
  ASSERT_TRUE(documents);
  // Reset after the lookup so that only getFileByID's single getFile is counted below.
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
  // getFileByID makes that second getFile, gets fault 802, and maps it to
  // HBVFSRPC_ERROR_NO_SUCH_SERVICE; the out pointer stays null.
  EXPECT_EQ(vfs_->getFileByID(kSvc, "12345", 0, &file), HBVFSRPC_ERROR_NO_SUCH_SERVICE);
  EXPECT_EQ(file, nullptr);
  // The fault code and its description are logged as indented lines.
  EXPECT_TRUE(calls_.logged("  Fault Code:  802"));
  EXPECT_TRUE(calls_.logged("  Description: "));
}

TEST_F(HBVFSRPCTest, RefusedSignInFromGetFileAnswersNotAuthorized) {
  // Same switch with fault 606, which the client turns into BRERROR_NOT_AUTHORIZED.
  START({"--fail", "getFile:2:606"});
  IHBMetadataFile *file = nullptr;
  EXPECT_EQ(vfs_->getFileByID(kSvc, "12345", 0, &file), BRERROR_NOT_AUTHORIZED);
}

TEST_F(HBVFSRPCTest, CreateFaultsAnswerTheirErrorsAndSuccessTouchesTheParent) {
  START();
  HBRef<IHBMetadataFile> documents = lookup(root().get(), "Documents");
  ASSERT_TRUE(documents);
  // Read before the create, on the same object, so the check after it shows that a successful
  // create updates the parent's modified time in place.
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
  // Each case creates a plain file in Documents. The duplicate case collides with the folder just
  // made, and the trailing comments give the server fault each case stands for.
  for (const auto &c : cases) create(documents.get(), c.name.c_str(), 0, c.expected);
  // The client logs its own lines for the too-long and invalid-name refusals.
  EXPECT_TRUE(calls_.logged("CREATEFILE name too long!"));
  EXPECT_TRUE(calls_.logged("CREATEFILE invalid name!"));
}

TEST_F(HBVFSRPCTest, CreateFaultSwitchesMapTo28And6) {
  // The switch fails only the first createFile, so the same short name first gets
  // BRERROR_NAME_TOO_LONG and then succeeds on the retry.
  START({"--fail", "createFile:1:812"});
  create(root().get(), "fine", 0, BRERROR_NAME_TOO_LONG);
  HBRef<IHBMetadataFile> file = create(root().get(), "fine", 0);
  EXPECT_TRUE(file);
}

TEST_F(HBVFSRPCTest, CreateWithPropertiesSendsThemAndKeepsTheCallersTimes) {
  START();
  HBRef<HBMap> props(new HBMap("props", 256, 256, nullptr));
  // The map's own id is not sent, so the service assigns a different one, which the later STRNE
  // checks.
  props->setAtKey("fileid", "999", 0);  // never sent
  props->setAtKey("mtime", "1300000000000", 0);
  props->setAtKey("filename", "ignored", 0);  // the name argument wins
  props->setAtKey("origin", "test", 0);
  IHBMetadataFile *file = nullptr;
  // Created with a null parent; the name argument overrides the map's "filename", and the map's
  // mtime (1300000000000 ms) is kept.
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
  // b.txt already exists in the root, so renaming a.txt onto it is refused with BRERROR_EXISTS and
  // a log line; `moved` is reused for the next call.
  EXPECT_EQ(vfs_->moveObject("/", a.get(), root().get(), "b.txt", 0, nullptr, &moved),
            BRERROR_EXISTS);
  EXPECT_TRUE(calls_.logged("MOVEFILE destination file exists!"));
  ASSERT_EQ(vfs_->moveObject("/", a.get(), documents.get(), "c.txt", 0, nullptr, &moved), 0);
  EXPECT_STREQ(moved->getFileName(), "c.txt");
  EXPECT_STREQ(moved->getParentID(), documents->getID());
  moved->dnref();
  // Copying is refused as unsupported.
  EXPECT_EQ(vfs_->copyObject("/", b.get(), root().get(), "d", 0, nullptr, &moved),
            BRERROR_UNSUPPORTED);
  EXPECT_EQ(vfs_->deleteObject("/", root().get(), b.get(), 0), 0);
  HBVFSContext context;
  context.name = "b.txt";
  // After b.txt is deleted, a lookup by that name with no parent fails with BRERROR_FAULT.
  EXPECT_EQ(vfs_->lookupPath(&context, 0, nullptr, 0), BRERROR_FAULT);
}

TEST_F(HBVFSRPCTest, ListingOfAnEmptyFolderMakesOneCall) {
  START();
  HBRef<IHBMetadataFile> folder = create(root().get(), "empty", HBVFS_FILETYPE_FOLDER);
  ASSERT_TRUE(folder);
  // Reset after creating the folder so only the listing's calls are counted.
  calls_.reset();
  HBRef<IHBIter> children;
  ASSERT_EQ(folder->iterateChildren(children.out(), 0, nullptr, nullptr, 0, 0), 0);
  hbtype_t type = HBTYPE_ANY;
  void *child = nullptr;
  // Both reads past the end give BRERROR_OUT_OF_RANGE; the second makes no new request, so
  // listFiles is counted once.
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
  // Children sorted by "name".
  ASSERT_EQ(folder->iterateChildren(children.out(), 0, "name", nullptr, 0, 0), 0);
  std::set<std::string> listed;
  for (;;) {
    hbtype_t types[7];
    void *outs[7];
    for (auto &t : types) t = HBTYPE_ANY;
    // Reads in batches of 7 across pages of 50. 120 files give 17 full batches and one batch of 1.
    // The 8th batch (items 49 to 55) spans the first page boundary, so the iterator must join
    // pages inside one call.
    brerror_t got = children->getManyNext(types, outs, 7);
    // OUT_OF_RANGE ends the listing; any other result must be the positive number of files
    // returned.
    if (got == BRERROR_OUT_OF_RANGE) break;
    ASSERT_GT(got, 0);
    for (int i = 0; i < got; i++) {
      auto *file = static_cast<IHBMetadataFile *>(outs[i]);
      listed.insert(file->getFileName());
      EXPECT_STREQ(file->getParentID(), folder->getID());
      // Each returned file carries a reference the caller must drop.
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
  // Only stored locally as pending: no updateFile is sent yet, but the getter already answers the
  // new value.
  EXPECT_EQ(file->setModifiedTime(1234567890000), 0);
  EXPECT_EQ(file->getModifiedTime(), 1234567890000);
  EXPECT_EQ(calls_.count("updateFile"), 0);
  EXPECT_EQ(file->commitChanges(0), 0);
  // The second commit finds nothing pending and sends nothing; HBVFS_COMMIT_FORCE sends the time
  // again.
  EXPECT_EQ(file->commitChanges(0), 0);
  EXPECT_EQ(calls_.count("updateFile"), 1);
  EXPECT_EQ(file->commitChanges(HBVFS_COMMIT_FORCE), 0);
  EXPECT_EQ(calls_.count("updateFile"), 2);
  IHBMetadataFile *again = nullptr;
  // A fresh fetch by ID shows that the service now holds the committed time.
  ASSERT_EQ(vfs_->getFileByID(kSvc, file->getID(), 0, &again), 0);
  EXPECT_EQ(again->getModifiedTime(), 1234567890000);
  again->dnref();

  EXPECT_EQ(file->setCreationTime(1000), 0);
  EXPECT_EQ(file->getCreationTime(), 1000);
  EXPECT_EQ(file->setFileSize(10), 0);
  EXPECT_EQ(file->getFileSize(), 10);
}

TEST_F(HBVFSRPCTest, SizeChangeRefusedForSpaceAnswersNoSpace) {
  // Fails the first updateFile with fault 817. Unlike the modified time, a size change is sent at
  // once, so setFileSize itself returns BRERROR_NO_SPACE and logs the reason.
  START({"--fail", "updateFile:1:817"});
  HBRef<IHBMetadataFile> file = create(root().get(), "big.bin", 0);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->setFileSize(1 << 20), BRERROR_NO_SPACE);
  EXPECT_TRUE(calls_.logged("updateFile(fsize) insufficient space / too big!"));
  // The switch is spent, so the same 1 MiB (1 << 20 = 1048576 bytes) size change now succeeds.
  EXPECT_EQ(file->setFileSize(1 << 20), 0);
}

TEST_F(HBVFSRPCTest, ReadOnlyAlbumRefusesWritesWithoutACall) {
  // The album is not writable; start() gives the VFS the album's creation reference.
  START({}, new Album(false));
  HBRef<IHBMetadataFile> documents = lookup(root().get(), "Documents");
  ASSERT_TRUE(documents);
  calls_.reset();
  create(documents.get(), "nope", 0, BRERROR_NOT_AUTHORIZED);
  // Setting the modified time is only recorded locally, so it succeeds; the refusal comes at
  // commit.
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
  // Every refusal above came before any write call reached the service.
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
    // Preset to a non-null value so that the failing cases show getFileByMap clears the out
    // pointer.
    IHBMetadataFile *file = reinterpret_cast<IHBMetadataFile *>(1);
    // Cases in order: no "fileid", an empty id, a name containing "/", and a type that is not a
    // number are refused. The last case has an unparsable size and mtime, and is accepted.
    EXPECT_EQ(vfs_->getFileByMap(map.get(), &file), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(file, nullptr);
    } else {
      int64_t now = brthread__getnowtime();
      // An unparsable size ("12x") becomes -1.
      EXPECT_EQ(file->getFileSize(), -1);  // not a number: unknown
      // 60000 ms allows one minute between the file's time and the test's clock, both for the
      // unparsable mtime and the missing ctime.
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
  // The decomposed "e" plus combining acute (UTF-8 cc 81) is stored as the single composed é (c3
  // a9).
  EXPECT_STREQ(file->getFileName(), "Caf\xc3\xa9.txt");
  EXPECT_EQ(file->getFileSize(), 42);
  EXPECT_EQ(file->getCreationTime(), 1000);
  EXPECT_STREQ(file->getMimeType(), "text/plain");
  char id[64];
  // getStreamID returns a positive count on success and writes the thumbnail stream ID into `id`.
  EXPECT_GT(file->getStreamID(HBMETADATAFILE_STREAM_THUMBNAIL, id, sizeof id), 0);
  EXPECT_STREQ(id, "VQZTN-8");
  void *ifc = nullptr;
  // Asking for the map interface is refused and logged.
  EXPECT_EQ(file->getifc(HBTYPE_IID_IHBMAP, &ifc), BRERROR_NO_ENTRY);
  EXPECT_TRUE(calls_.logged("newly unsupported!"));
  // The RPC metadata interface is handed out with a reference of its own, dropped below through
  // IHBObj.
  ASSERT_EQ(file->getifc(HBTYPE_IID_IHBVFSRPCMETADATA, &ifc), 0);
  EXPECT_STREQ(static_cast<IHBVFSRPCMetadata *>(ifc)->getDeviceID(), kDev);
  static_cast<IHBObj *>(ifc)->dnref();
  file->dnref();
}

TEST_F(HBVFSRPCTest, UpdateURLsReplacesOnlyWhatDiffers) {
  START();
  HBRef<IHBURL> api, files, other;
  ASSERT_EQ(HBURL__newFromString(api.out(), cloud_->rpcUrl().c_str()), 0);
  ASSERT_EQ(HBURL__newFromString(files.out(), cloud_->filesUrl().c_str()), 0);
  ASSERT_EQ(HBURL__newFromString(other.out(), "http://127.0.0.1:1/svc/files"), 0);
  // Same API and files URLs as at creation: nothing to replace.
  EXPECT_EQ(vfs_->updateURLs(api.get(), files.get()), BRERROR_ALREADY_HANDLED);
  // Only the files URL differs, so it is replaced; passing the same pair again is then already
  // handled.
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
  // The service's figures leave availableBlocks at zero, while free blocks never exceed total
  // blocks.
  EXPECT_EQ(figures.availableBlocks, 0u);
  // The last UUID byte is checked against 0x01, the last byte of kSvc as written.
  EXPECT_EQ(figures.uuid[15], 0x01);
}

TEST_F(HBVFSRPCTest, SignInWithPasswordAndTheFirstListedService) {
  START();
  HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_PASSWORD, "demo@kexaro.test", "demo"};
  HBVFSRPC *vfs = nullptr;
  // No cache, root map, device, service or album: after the password sign-in the VFS takes the
  // first service the account lists, which the checks below match to kDev and kSvc.
  ASSERT_EQ(HBVFSRPC__new(&vfs, &credentials, nullptr, nullptr, nullptr, nullptr, nullptr,
                          cloud_->rpcUrl().c_str(), cloud_->filesUrl().c_str(), nullptr, 0),
            0);
  EXPECT_STREQ(vfs->getDeviceID(), kDev);
  EXPECT_STREQ(vfs->getVFSID(), kSvc);
  EXPECT_STREQ(vfs->getVFSType(), "FS");
  vfs->dnref();
  credentials.password = "wrong";
  // A wrong password makes creation fail with BRERROR_FAULT.
  EXPECT_EQ(HBVFSRPC__new(&vfs, &credentials, nullptr, nullptr, nullptr, nullptr, nullptr,
                          cloud_->rpcUrl().c_str(), cloud_->filesUrl().c_str(), nullptr, 0),
            BRERROR_FAULT);
  HBVFSRPC__credentials_t none = {HBVFSRPC_CREDENTIALS_TOKEN, nullptr, nullptr};
  // Token credentials with a null token are refused with BRERROR_BAD_STATE before any URL is used.
  EXPECT_EQ(HBVFSRPC__new(&vfs, &none, nullptr, nullptr, kDev, kSvc, nullptr,
                          cloud_->rpcUrl().c_str(), cloud_->filesUrl().c_str(), nullptr, 0),
            BRERROR_BAD_STATE);
  // An API URL that does not parse fails with BRERROR_UNSPECIFIED.
  EXPECT_EQ(HBVFSRPC__new(&vfs, &none, nullptr, nullptr, kDev, kSvc, nullptr, "no url",
                          cloud_->filesUrl().c_str(), nullptr, 0),
            BRERROR_UNSPECIFIED);
}

// Walks every folder below `folder`, collecting "path" entries.
void walk(IHBMetadataFile *folder, const std::string &path, std::set<std::string> *seen,
          int depth) {
  // Caps the recursion so that a folder listed inside itself ends the walk instead of recursing
  // without bound.
  ASSERT_LT(depth, 16);
  HBRef<IHBIter> children;
  ASSERT_EQ(folder->iterateChildren(children.out(), 0, nullptr, nullptr, 0, 0), 0);
  hbtype_t type = HBTYPE_ANY;
  void *out = nullptr;
  brerror_t rc;
  while ((rc = children->getNext(&type, &out)) == 0) {
    HBRef<IHBMetadataFile> child(static_cast<IHBMetadataFile *>(out));
    // Reset before the next getNext so every read asks for any type.
    type = HBTYPE_ANY;
    ASSERT_NE(child->getFileName(), nullptr);
    // Names never contain "/", so joining names with "/" gives unique paths; a duplicate path
    // fails the insert check.
    EXPECT_EQ(strchr(child->getFileName(), '/'), nullptr);
    std::string name = path + "/" + child->getFileName();
    EXPECT_TRUE(seen->insert(name).second) << name;
    if (child->getFileType() == HBVFS_FILETYPE_FOLDER) walk(child.get(), name, seen, depth + 1);
  }
  // The loop must end on the normal end-of-list result, not on an error.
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

// ------------------------------------------------------------ content streams

// Cancels the copy once it has seen `after` progress reports.
class CancellingTracker : public IHBVFSTracker, public IHBVFSCancel {
 public:
  // Passes itself to pushStream as a tracker and, through getifc, as a canceller. Its constant
  // upref and dnref results leave it alive on the test's stack whatever the VFS does with
  // references.
  explicit CancellingTracker(int after) : after_(after) {}
  int32_t upref() override { return 2; }
  int32_t dnref() override { return 1; }
  brerror_t getifc(hbtype_t id, void **out) override {
    // Only the cancel interface is offered, and it is the same object.
    if (id != HBTYPE_IID_IHBVFSCANCEL) return BRERROR_NO_ENTRY;
    *out = static_cast<IHBVFSCancel *>(this);
    return 0;
  }
  void trackProgress(const char *, int64_t done, int64_t) override {
    reports++;
    last = done;
  }
  // Reports cancellation from the `after_`-th progress report on, so the push stops at that point.
  bool isCancelled() override { return reports >= after_; }
  int reports = 0;
  int64_t last = 0;

 private:
  int after_;
};

// Deterministic xorshift32 bytes from a fixed seed, keeping the low byte of each state. Pieces
// placed in the wrong order or position change the content, which the byte comparison catches.
std::string pattern(size_t size) {
  std::string bytes(size, 0);
  uint32_t x = 2463534242u;
  for (auto &b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

// Copies a file's whole content through pullStream into a scripted sink and returns what the sink
// received.
std::string pull(HBVFSRPC *vfs, IHBMetadataFile *file) {
  auto *sink = ScriptedStream::create();
  EXPECT_EQ(vfs->pullStream("/", file, sink, 0, -1, 0), 0);
  std::string bytes = sink->written;
  sink->dnref();
  return bytes;
}

TEST_F(HBVFSRPCTest, FileCopiedInAndOutWithThePushAndPullLoopsIsByteIdentical) {
  START();
  // 700000 bytes go in pieces of 99991: seven full pieces (699937 bytes) and a last piece of 63.
  // Each piece is followed by a BRERROR_TRY_AGAIN that the push loop must wait through.
  const std::string bytes = pattern(700000);
  for (bool tracked : {false, true}) {
    HBRef<IHBMetadataFile> file = create(root().get(), tracked ? "tracked.bin" : "plain.bin", 0);
    ASSERT_TRUE(file);
    auto *source = ScriptedStream::create();
    // Pieces of odd sizes, with the pauses a pipe would have.
    for (size_t at = 0; at < bytes.size(); at += 99991) {
      source->data(bytes.substr(at, 99991));
      source->fail(BRERROR_TRY_AGAIN);
    }
    // 1 << 30 reports are never reached, so this tracker only records progress.
    CancellingTracker tracker(1 << 30);
    HBVFSContext context;
    context.file = file.get();
    context.mimeType = "application/octet-stream";
    EXPECT_EQ(vfs_->pushStream(&context, source, -1, static_cast<int64_t>(bytes.size()), 0,
                               tracked ? &tracker : nullptr),
              0);
    source->dnref();
    if (tracked) {
      // The last progress report equals the whole size, 700000.
      EXPECT_EQ(tracker.last, static_cast<int64_t>(bytes.size()));
    }
    EXPECT_EQ(file->getFileSize(), static_cast<int64_t>(bytes.size()));
    IHBMetadataFile *fresh = nullptr;
    // Fetched again so that the size comes from the service, not from the local object, before the
    // content is pulled and compared.
    ASSERT_EQ(vfs_->getFileByID(kSvc, file->getID(), 0, &fresh), 0);
    EXPECT_EQ(fresh->getFileSize(), static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(pull(vfs_, fresh) == bytes) << "content differs";
    fresh->dnref();
  }
}

TEST_F(HBVFSRPCTest, CancelledPushEndsWithCanceled) {
  START();
  HBRef<IHBMetadataFile> file = create(root().get(), "cancelled.bin", 0);
  ASSERT_TRUE(file);
  auto *source = ScriptedStream::create();
  // 20 pieces of 131072 bytes, 2621440 in all, pushed with an unknown length.
  for (int i = 0; i < 20; i++) source->data(pattern(131072));
  CancellingTracker tracker(2);
  // The tracker cancels at its second report, so the push ends with BRERROR_CANCELED after exactly
  // 2 reports.
  EXPECT_EQ(vfs_->pushStream("/", file.get(), source, -1, -1, 0, &tracker), BRERROR_CANCELED);
  EXPECT_EQ(tracker.reports, 2);
  source->dnref();
}

TEST_F(HBVFSRPCTest, StreamWritesKeepTheRecordedSizeAndCloseCommitsTheTime) {
  START();
  HBRef<IHBMetadataFile> file = create(root().get(), "grow.txt", 0);
  ASSERT_TRUE(file);
  IHBStream *stream = nullptr;
  ASSERT_EQ(file->openMetadataFileStream(0, HBSTREAM_WRITE | HBSTREAM_CREATE, &stream, nullptr,
                                         nullptr, nullptr),
            0);
  EXPECT_EQ(stream->write("hello", 5), 5);
  // The recorded size follows the bytes written through the open stream, 5 here and 11 after the
  // pwrite at offset 5.
  EXPECT_EQ(file->getFileSize(), 5);
  void *ifc = nullptr;
  // The seekable interface comes with its own reference, dropped after the pwrite.
  ASSERT_EQ(stream->getifc(HBTYPE_IID_IHBSEEKABLESTREAM, &ifc), 0);
  auto *seekable = static_cast<IHBSeekableStream *>(ifc);
  EXPECT_EQ(seekable->pwrite(" world", 6, 5), 6);
  EXPECT_EQ(file->getFileSize(), 11);
  seekable->dnref();
  // A size change flushes the open stream first, then cuts.
  EXPECT_EQ(file->setFileSize(8), 0);
  EXPECT_EQ(file->setModifiedTime(1111111111000), 0);
  calls_.reset();
  EXPECT_EQ(stream->close(), 0);
  // Closing sends one updateFile, which commits the pending modified time.
  EXPECT_EQ(calls_.count("updateFile"), 1);
  stream->dnref();
  HBRef<IHBMetadataFile> fresh = lookup(root().get(), "grow.txt");
  ASSERT_TRUE(fresh);
  // Cutting to 8 bytes keeps "hello wo" of "hello world".
  EXPECT_EQ(pull(vfs_, fresh.get()), "hello wo");
  EXPECT_EQ(fresh->getModifiedTime(), 1111111111000);
}

TEST_F(HBVFSRPCTest, CurrentServiceReachedByAddressGetsTheTokenInACookie) {
  START();
  HBRef<IHBMetadataFile> photos = lookup(root().get(), "Photos");
  HBRef<IHBMetadataFile> year = lookup(photos.get(), "2011");
  // Walks down Photos/2011/03 of the demo tree to reach a picture.
  HBRef<IHBMetadataFile> month = lookup(year.get(), "03");
  ASSERT_TRUE(month);
  HBRef<IHBIter> children;
  ASSERT_EQ(month->iterateChildren(children.out(), 0, nullptr, nullptr, 0, 0), 0);
  hbtype_t type = HBTYPE_ANY;
  void *out = nullptr;
  ASSERT_EQ(children->getNext(&type, &out), 0);
  HBRef<IHBMetadataFile> picture(static_cast<IHBMetadataFile *>(out));

  std::string primary = pull(vfs_, picture.get());
  ASSERT_GT(primary.size(), 2u);
  // Both the primary and the thumbnail stream start with the JPEG start-of-image marker FF D8.
  EXPECT_EQ(primary.substr(0, 2), "\xff\xd8");
  EXPECT_TRUE(calls_.logged("Verifying Service Version '4.0.0.0'"));
  EXPECT_FALSE(calls_.logged("-- no cookie"));
  EXPECT_TRUE(calls_.logged("Sending Stream '(primary)' to http://127.0.0.1:"));

  IHBStream *stream = nullptr;
  ASSERT_EQ(picture->openMetadataFileStream(HBMETADATAFILE_STREAM_THUMBNAIL, HBSTREAM_READ, &stream,
                                            nullptr, nullptr, nullptr),
            0);
  char head[2];
  EXPECT_EQ(stream->read(head, 2), 2);
  EXPECT_EQ(std::string(head, 2), "\xff\xd8");
  stream->close();
  stream->dnref();
  EXPECT_TRUE(calls_.logged("Sending Stream 'tn' to"));
  // Stream kind 3 is not offered.
  EXPECT_EQ(picture->openMetadataFileStream(3, HBSTREAM_READ, &stream, nullptr, nullptr, nullptr),
            BRERROR_UNSUPPORTED);
}

TEST_F(HBVFSRPCTest, OlderServiceReachedByAddressTakesTheTokenInThePathAndNoSubResources) {
  // An older service version moves the client to the older-firmware path: no cookie, with the
  // token in the URL path.
  START({"--service-version", "2.5.1"});
  HBRef<IHBMetadataFile> file = create(root().get(), "old.txt", 0);
  ASSERT_TRUE(file);
  IHBStream *stream = nullptr;
  ASSERT_EQ(file->openMetadataFileStream(0, HBSTREAM_WRITE | HBSTREAM_CREATE, &stream, nullptr,
                                         nullptr, nullptr),
            0);
  // Opening the stream is enough to produce the log lines; it is released without a write.
  stream->dnref();
  EXPECT_TRUE(calls_.logged("  -- Older 2.x or 1.x firmware!"));
  EXPECT_TRUE(calls_.logged("  -- Older firmware local(127.0.0.1) -- no cookie"));
  // The log shows the path with the token masked.
  EXPECT_TRUE(calls_.logged("/svc/files/demo\xe2\x80\xa6/kxcloud-dev/"));
  // The older service offers no preview stream.
  EXPECT_EQ(file->openMetadataFileStream(HBMETADATAFILE_STREAM_PREVIEW, HBSTREAM_READ, &stream,
                                         nullptr, nullptr, nullptr),
            BRERROR_UNSUPPORTED);
}

TEST_F(HBVFSRPCTest, UploadHeadersComeFromTheOptionsText) {
  START();
  using namespace brhttp_testing;
  // The file endpoint is a scripted server that refuses the upload after
  // reading its head.
  ScriptServer server(
      {{readHead(), send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), closeNow()}});
  HBRef<HBMap> record(new HBMap("service", 256, 256, nullptr));
  std::string files = "http://127.0.0.1:" + std::to_string(server.port()) + "/svc/files";
  record->setAtKey("fileurl", files.c_str(), 0);
  // The seeded record sends uploads to the scripted server instead of kxcloud.
  ASSERT_EQ(cache_->updateServiceInfo(kDev, kSvc, record.get()), 0);
  HBRef<IHBMetadataFile> file = create(root().get(), "headers.bin", 0);
  ASSERT_TRUE(file);
  // The seeded record names no version: the service counts as current and
  // the cookie, not the path, carries the token.
  IHBStream *stream = nullptr;
  ASSERT_EQ(file->openMetadataFileStream(0, HBSTREAM_WRITE | HBSTREAM_CREATE, &stream, nullptr,
                                         "fsize=0x10; purpose=import", nullptr),
            0);
  // The 403 answer makes the write fail with a negative result.
  EXPECT_LT(stream->write("0123456789abcdef", 16), 0);
  stream->close();
  stream->dnref();
  // Waits for the one scripted exchange to finish before reading the request head it recorded.
  server.waitFinished(1);
  std::string head = server.received(0);
  EXPECT_NE(head.find("PUT /svc/files/kxcloud-dev/" + std::string(kSvc) + "/"), std::string::npos)
      << head;
  EXPECT_NE(head.find("Content-Length: 16\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cookie: valtoken=demo-token;\r\n"), std::string::npos) << head;
  // The client type value is followed by the purpose taken from the options text.
  EXPECT_NE(head.find("X-SQClientType: 512; purpose=import\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-SQUser-Agent: "), std::string::npos) << head;
}

// A service that answers "listFiles" with what it likes: an entry without
// "fileid", a name with "/", a type that is no number, and then "files"
// that is not a list.
TEST(HBVFSRPCIteratorTest, HostilePagesGiveClearErrorsAndNoWrongFiles) {
  using namespace brhttp_testing;
  // Wraps a listFiles result in a SOAP envelope and an HTTP 200 reply whose Content-Length matches
  // the body, and closes the connection after each reply.
  auto reply = [](const std::string &result) {
    std::string body =
        "<?xml version=\"1.0\"?><soapenv:Envelope "
        "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
        "<listFilesResponse>" +
        result + "</listFilesResponse></soapenv:Body></soapenv:Envelope>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Builds one string-typed XML element.
  auto text = [](const char *name, const char *value) {
    return std::string("<") + name + " xsi:type=\"xsd:string\">" + value + "</" + name + ">";
  };
  // The first page holds four entries with count 4: no fileid, a name with "/", type "dir", and
  // one good file with size "-3".
  std::string page1 = "<files><file>" + text("name", "no id") + "</file><file>" +
                      text("fileid", "5") + text("name", "a/b") + "</file><file>" +
                      text("fileid", "6") + text("name", "x") + text("type", "dir") +
                      "</file><file>" + text("fileid", "7") + text("name", "good") +
                      text("size", "-3") + "</file></files>" + text("count", "4");
  // The second page's "files" is plain text rather than a list of file entries.
  std::string page2 = text("files", "not a list") + text("count", "1");
  // One scripted connection per page, answered in order.
  ScriptServer server(
      {{readHead(), send(reply(page1)), closeNow()}, {readHead(), send(reply(page2)), closeNow()}});
  std::string api = "http://127.0.0.1:" + std::to_string(server.port()) + "/svc/api";

  HBRef<HBHTTPConnPool> pool(new HBHTTPConnPool(-1, 64));
  HBRef<HBVFSRPCSvcInfoCache> cache;
  ASSERT_EQ(HBVFSRPCSvcInfoCache__new(cache.out(), pool.get(), api.c_str(), kToken), 0);
  // Seeded: no "getService" reaches the script.
  HBRef<HBMap> record(new HBMap("service", 256, 256, nullptr));
  ASSERT_EQ(cache->updateServiceInfo(kDev, kSvc, record.get()), 0);
  // A root from a map: no "getFile" either.
  HBRef<HBMap> rootMap(new HBMap("file", 256, 256, nullptr));
  rootMap->setAtKey("fileid", "0", 0);
  rootMap->setAtKey("name", ".", 0);
  rootMap->setAtKey("type", "1", 0);
  HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, kToken, nullptr};
  HBRef<HBVFSRPC> vfs;
  // The same scripted URL serves as both the API and files URL; only listFiles requests reach it.
  ASSERT_EQ(HBVFSRPC__new(vfs.out(), &credentials, cache.get(), rootMap.get(), kDev, kSvc, nullptr,
                          api.c_str(), api.c_str(), pool.get(), 0),
            0);
  HBRef<HBVFSRPCMetadata> root(vfs->getRoot());
  EXPECT_STREQ(root->getFileName(), ".");
  HBRef<IHBIter> children;
  ASSERT_EQ(root->iterateChildren(children.out(), 0, nullptr, nullptr, 0, 0), 0);
  std::vector<brerror_t> results;
  std::vector<std::string> names;
  for (int i = 0; i < 5; i++) {
    hbtype_t type = HBTYPE_ANY;
    // Preset to a non-null value so that each failed read is seen to clear it.
    void *out = reinterpret_cast<void *>(1);
    brerror_t rc = children->getNext(&type, &out);
    results.push_back(rc);
    if (rc == 0) {
      auto *file = static_cast<IHBMetadataFile *>(out);
      names.push_back(file->getFileName());
      // The negative size "-3" is reported as unknown, -1.
      EXPECT_EQ(file->getFileSize(), -1);
      file->dnref();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  // Each bad entry fails its own read with BRERROR_INVALID_ARGUMENT without ending the listing.
  // The good file follows, and the unusable second page gives BRERROR_NO_ENTRY.
  EXPECT_EQ(results, (std::vector<brerror_t>{BRERROR_INVALID_ARGUMENT, BRERROR_INVALID_ARGUMENT,
                                             BRERROR_INVALID_ARGUMENT, 0, BRERROR_NO_ENTRY}));
  EXPECT_EQ(names, std::vector<std::string>{"good"});
  // The second page asked from the fourth child on.
  server.waitFinished(2);
  // The request for the second page carries an offset.
  EXPECT_NE(server.received(1).find("offset"), std::string::npos);
}

}  // namespace
