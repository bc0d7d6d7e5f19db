// A real FUSE mount of the drive over kxcloud, used through plain system
// calls: entries, names, listings, attributes and the failures the kernel
// must see as errors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/platform_notify.h"
#include "hbfuse/hbfuse_ll.h"
#include "qxfs_testing.h"
#include "rpc/hbrpcgeneric.h"
#include "testing/kx_tempdir.h"
#include "testing/kxtool_testing.h"

namespace {

namespace fs = std::filesystem;
using qxfstest::AppFixture;

// The album information of a read-only album.
class ReadOnlyAlbum : public IHBVFSRPCAlbumInfo {
 public:
  int32_t upref() override { return 1; }
  int32_t dnref() override { return 1; }
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  bool isAlbumWritable() override { return false; }
};
ReadOnlyAlbum g_readOnlyAlbum;

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MountTest : public AppFixture {
 protected:
  void SetUp() override {
    KX_REQUIRE(access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse");
    ASSERT_TRUE(mnt_.ok() && runtime_.ok());
    const char *old = getenv("XDG_RUNTIME_DIR");
    if (old) savedRuntime_ = old, hadRuntime_ = true;
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    HBFUSE__configure(nullptr, false);
  }
  // Starts kxcloud with `extra`, the app, and the mount.
  void mount(const std::vector<std::string> &extra = {}, bool noTrashes = false) {
    HBFUSE__configure(nullptr, noTrashes);
    START_APP(extra);
    ASSERT_EQ(server_.start(app_, mnt_.path().c_str(), "volname=Kexaro,local,auto_xattr"), 0);
    mounted_ = true;
    cloud_path_ = mnt_.path() + "/Kexaro Cloud";
  }
  void TearDown() override {
    // Always unmount, also after a failed assertion.
    server_.stop();
    HBFUSE__configure(nullptr, false);
    if (noticeFd_ >= 0) close(noticeFd_);
    if (hadRuntime_)
      setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    AppFixture::TearDown();
  }
  IQXFSNode *cloudNode() { return cloud1_; }
  HBRef<IQXFSNode> folder(const char *name) { return child(cloud1_, name); }
  // Lists with getdents64 and a small buffer, as a caller short of memory.
  std::vector<std::string> listSmall(const std::string &path, size_t bufferSize) {
    std::vector<std::string> names;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0) return names;
    std::vector<char> buffer(bufferSize);
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
      EXPECT_GE(n, 0) << strerror(errno);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto *d = reinterpret_cast<struct dirent64 *>(buffer.data() + at);
        names.push_back(d->d_name);
        at += d->d_reclen;
      }
    }
    close(fd);
    return names;
  }

  kxtest::TempDir mnt_{"kxmnt"};
  kxtest::TempDir runtime_{"kxrun"};
  std::string savedRuntime_;
  bool hadRuntime_ = false;
  HBFUSEServer server_;
  bool mounted_ = false;
  std::string cloud_path_;
  int noticeFd_ = -1;
};

TEST_F(MountTest, AMissingNameIsANegativeEntryTheKernelKeeps) {
  mount();
  std::string missing = cloud_path_ + "/Documents/not-there.txt";
  struct stat st;
  // The kernel keeps the absence for a second; a pair of stats taken well
  // inside that second must not reach the daemon twice.
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; attempt++) {
    std::string name = "not-there-" + std::to_string(attempt);
    std::string path = cloud_path_ + "/Documents/" + name;
    ASSERT_EQ(stat(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    auto first = std::chrono::steady_clock::now();
    calls_.reset();
    ASSERT_EQ(stat(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    if (std::chrono::steady_clock::now() - first > std::chrono::milliseconds(500)) continue;
    EXPECT_FALSE(calls_.logged("LOOKUP [")) << "the second stat reached the daemon";
    EXPECT_EQ(calls_.count("getFile"), 0);
    checked = true;
  }
  EXPECT_TRUE(checked) << "no pair of stats within half a second";
}

TEST_F(MountTest, TrashesAreRefusedInTheRootOnlyWithNotrashes) {
  mount({}, true);
  struct stat st;
  EXPECT_EQ(stat((mnt_.path() + "/.Trashes").c_str(), &st), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(stat((cloud_path_ + "/.Trashes").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stat((mnt_.path() + "/.fseventsd").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stat((mnt_.path() + "/Kexaro Cloud").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(MountTest, CarriageReturnsAndDecomposedNamesAreStoredAsTheServiceWantsThem) {
  mount();
  std::string cr = "line\rbreak.txt";
  std::string decomposed = "Cafe\xcc\x81.txt", composed = "Caf\xc3\xa9.txt";
  std::ofstream(cloud_path_ + "/Documents/" + cr) << "carriage";
  std::ofstream(cloud_path_ + "/Documents/" + decomposed) << "accent";
  // The service holds the spelled-out and the composed names.
  HBRef<IQXFSNode> docs = folder("Documents");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(child(docs.get(), "linevqz_0x0dbreak.txt"));
  EXPECT_TRUE(child(docs.get(), composed.c_str()));
  EXPECT_FALSE(child(docs.get(), cr.c_str()));
  // The volume shows them as written, and both spellings of é find the file.
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(cloud_path_ + "/Documents"))
    names.insert(entry.path().filename().string());
  EXPECT_TRUE(names.count(cr));
  EXPECT_TRUE(names.count(composed));
  EXPECT_EQ(readFile(cloud_path_ + "/Documents/" + cr), "carriage");
  EXPECT_EQ(readFile(cloud_path_ + "/Documents/" + decomposed), "accent");
  EXPECT_EQ(readFile(cloud_path_ + "/Documents/" + composed), "accent");
}

TEST_F(MountTest, ALargeListingIsCompleteAndInOrderThroughSmallBuffers) {
  mount();
  HBRef<IQXFSNode> big(app_->createChild(cloud1_, "big", HBVFS_FILETYPE_FOLDER));
  ASSERT_TRUE(big);
  constexpr int kFiles = 2000;
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < kFiles; i++) {
    char name[64];
    snprintf(name, sizeof name, "file-%04d-%s.txt", i, i % 3 ? "x" : "a-much-longer-name");
    HBRef<IQXFSNode> file(app_->createChild(big.get(), name, HBVFS_FILETYPE_FILE));
    ASSERT_TRUE(file) << name;
    expected.insert(name);
  }
  std::vector<std::string> whole = listSmall(cloud_path_ + "/big", 65536);
  // Small caller buffers make the kernel drop part of each reply.
  for (size_t size : {size_t(100), size_t(300), size_t(1000)}) {
    std::vector<std::string> small = listSmall(cloud_path_ + "/big", size);
    EXPECT_EQ(small, whole) << "buffer " << size;
  }
  EXPECT_EQ(whole.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(whole.begin(), whole.end()), expected);
  // The service's order (by name) is kept.
  std::vector<std::string> files(whole.begin() + 2, whole.end());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

TEST_F(MountTest, ReadOnlyAlbumsShowRootGroup80AndNoWriteBits) {
  mount();
  // The album shows a service nothing else mounts, so its nodes are its own.
  constexpr const char *kBackupSvc = "6b786364-0000-4000-8000-000000000003";
  HBRef<HBRPCGeneric> rpc(new HBRPCGeneric(api_.c_str(), pool_));
  ASSERT_EQ(rpc->syncOp("createFile", "valtoken", qxfstest::kToken, "deviceid",
                        qxfstest::kPhotosDev, "serviceid", kBackupSvc, "parentid", "0", "filename",
                        "inner", "type", "1", nullptr),
            0);
  ASSERT_EQ(rpc->syncOp("createFile", "valtoken", qxfstest::kToken, "deviceid",
                        qxfstest::kPhotosDev, "serviceid", kBackupSvc, "parentid", "0", "filename",
                        "pic.txt", "type", "0", nullptr),
            0);
  HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, qxfstest::kToken, nullptr};
  HBVFSRPC *vfs = nullptr;
  ASSERT_EQ(HBVFSRPC__new(&vfs, &credentials, nullptr, nullptr, qxfstest::kPhotosDev, kBackupSvc,
                          &g_readOnlyAlbum, api_.c_str(), files_.c_str(), pool_,
                          HBVFSRPC_CLIENT_TYPE_DAEMON),
            0);
  auto *album = new QXFSNodeServiceAlbum(app_, app_->nextNodeID(), QXFS_NODE_ROOT, vfs, "album-1",
                                         "Trip Album", &g_readOnlyAlbum, nullptr);
  vfs->dnref();
  ASSERT_EQ(app_->addNodeCache(album, QXFS_NODE_ROOT, 0), 0);
  QXFSNode *root = app_->staticNode(QXFS_NODE_ROOT);
  ASSERT_TRUE(root);
  EXPECT_EQ(static_cast<QXFSNodeStatic *>(root)->addChildNode(album), 0);
  root->dnref();
  album->dnref();

  std::string trip = mnt_.path() + "/Trip Album";
  struct stat st;
  ASSERT_EQ(stat(trip.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFDIR | 0555));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 80u);
  ASSERT_EQ(stat((trip + "/inner").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFDIR | 0555));
  EXPECT_EQ(st.st_gid, 80u);
  ASSERT_EQ(stat((trip + "/pic.txt").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0444));
  EXPECT_EQ(st.st_uid, 0u);
  // Write access is denied by the daemon itself (root passes mode checks).
  EXPECT_EQ(access((trip + "/inner").c_str(), W_OK), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(access((trip + "/inner").c_str(), R_OK), 0);
  // A writable service keeps the daemon's own modes.
  ASSERT_EQ(stat((cloud_path_ + "/Documents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFDIR | 0775));
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(access((cloud_path_ + "/Documents").c_str(), W_OK), 0);
}

TEST_F(MountTest, LinksAndLocksAreUnsupported) {
  mount();
  std::string target = cloud_path_ + "/Documents/target.txt";
  std::ofstream(target) << "t";
  EXPECT_EQ(symlink("target.txt", (cloud_path_ + "/Documents/sym").c_str()), -1);
  EXPECT_EQ(errno, ENOSYS);
  // The kernel reports a file system without hard links as EPERM.
  EXPECT_EQ(link(target.c_str(), (cloud_path_ + "/Documents/hard").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  int fd = open(target.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(fd, F_SETLK, &lock), -1);
  EXPECT_EQ(errno, ENOSYS);
  close(fd);
}

TEST_F(MountTest, AReadThatFailsBeforeAnyByteIsEIOAndNotifiedOnce) {
  mount();
  std::string content(100000, 'r');
  ASSERT_TRUE(makeFile(folder("Documents").get(), "unreachable.bin", content));
  ASSERT_EQ(platform__listenDriveNotice(&noticeFd_), 0);
  int fd = open((cloud_path_ + "/Documents/unreachable.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  cloud_->stop();
  char buffer[4096];
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 8192), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  PlatformDriveNotice notice;
  ASSERT_EQ(platform__receiveDriveNotice(noticeFd_, 10000, &notice), 0);
  EXPECT_STREQ(notice.object, "zx4417fs");
  // One notice for the run of failures.
  EXPECT_EQ(platform__receiveDriveNotice(noticeFd_, 0, &notice), BRERROR_TIMED_OUT);
}

TEST_F(MountTest, AListingThatFailsBeforeAnyEntryIsEIO) {
  // The service is offline for the first listing.
  mount({"--fail", "listFiles:1:807"});
  ASSERT_EQ(platform__listenDriveNotice(&noticeFd_), 0);
  DIR *dir = opendir((cloud_path_ + "/Documents").c_str());
  ASSERT_TRUE(dir) << strerror(errno);
  errno = 0;
  EXPECT_EQ(readdir(dir), nullptr);
  EXPECT_EQ(errno, EIO);
  closedir(dir);
  EXPECT_EQ(calls_.count("listFiles"), 1);
  PlatformDriveNotice notice;
  EXPECT_EQ(platform__receiveDriveNotice(noticeFd_, 10000, &notice), 0);
  // The next listing works and re-arms the notice.
  std::vector<std::string> names = listSmall(cloud_path_ + "/Documents", 4096);
  EXPECT_GT(names.size(), 2u);
  EXPECT_FALSE(g_needSendNotification.load());
}

TEST_F(MountTest, FsyncReportsAnUploadTheServiceRefused) {
  mount({"--refuse-uploads", "507"});
  int fd = open((cloud_path_ + "/Documents/refused.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string data(200000, 'w');
  ssize_t written = write(fd, data.data(), data.size());
  int writeError = errno;
  int synced = fsync(fd);
  int syncError = errno;
  close(fd);
  // The failure reaches the caller: at the write, or at the latest at fsync.
  if (written >= 0) {
    EXPECT_EQ(synced, -1);
    EXPECT_EQ(syncError, EIO);
  } else {
    EXPECT_EQ(writeError, EIO);
  }
}

TEST_F(MountTest, RenameOverAnExistingFileKeepsItWhenTheMoveFails) {
  mount();
  std::string docs = cloud_path_ + "/Documents/";
  std::ofstream(docs + "old.txt") << "precious";
  std::ofstream(docs + "new.txt") << "replacement";
  HBRef<IQXFSNode> source = child(folder("Documents").get(), "new.txt");
  ASSERT_TRUE(source);
  std::string sourceID = static_cast<QXFSNode *>(source.get())->guid_.fileID;
  // Once the existing file is moved aside, the source vanishes from the
  // service, so the move onto the name fails.
  calls_.when(">>> SOAP-METHOD (moveFile)", [&] {
    auto *rpc = new HBRPCGeneric(api_.c_str(), pool_);
    rpc->syncOp("removeFile", "valtoken", qxfstest::kToken, "deviceid", qxfstest::kDev, "serviceid",
                qxfstest::kSvc, "fileid", sourceID.c_str(), nullptr);
    rpc->dnref();
  });
  EXPECT_EQ(rename((docs + "new.txt").c_str(), (docs + "old.txt").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(readFile(docs + "old.txt"), "precious");

  // Without a fault the rename replaces the file.
  std::ofstream(docs + "second.txt") << "second";
  ASSERT_EQ(rename((docs + "second.txt").c_str(), (docs + "old.txt").c_str()), 0)
      << strerror(errno);
  EXPECT_EQ(readFile(docs + "old.txt"), "second");
  struct stat st;
  EXPECT_EQ(stat((docs + "second.txt").c_str(), &st), -1);
  // Exchanging two names is refused; a no-replace rename onto a name too.
  EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, (docs + "old.txt").c_str(), AT_FDCWD,
                    (docs + "target.txt").c_str(), RENAME_EXCHANGE),
            -1);
  std::ofstream(docs + "third.txt") << "3";
  EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, (docs + "third.txt").c_str(), AT_FDCWD,
                    (docs + "old.txt").c_str(), RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile(docs + "old.txt"), "second");
}

TEST_F(MountTest, TheVolumeIconFilesAppearOnlyInTheRoot) {
  std::string icon = runtime_.path() + "/icon.icns";
  std::ofstream(icon) << "ICNS-DATA";
  START_APP();
  HBFUSE__configure(icon.c_str(), false);
  ASSERT_EQ(server_.start(app_, mnt_.path().c_str(), ""), 0);
  EXPECT_EQ(readFile(mnt_.path() + "/.VolumeIcon.icns"), "ICNS-DATA");
  std::string apple = readFile(mnt_.path() + "/._.");
  ASSERT_EQ(apple.size(), 4096u);
  EXPECT_EQ(memcmp(apple.data(), g_rootXattr, 4096), 0);
  struct stat st;
  ASSERT_EQ(stat((mnt_.path() + "/.VolumeIcon.icns").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, HBFUSE_INO_VOLICON);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0664));
  EXPECT_EQ(stat((mnt_.path() + "/Kexaro Cloud/._.").c_str(), &st), -1);
}

}  // namespace
