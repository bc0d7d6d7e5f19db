// A real FUSE mount of the drive over kxcloud, used through plain system
// calls: entries, names, listings, attributes and the failures the kernel
// must see as errors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/platform_notify.h"
#include "hbfuse/hbfuse_ll.h"
#include "qxfs_stubapp_testing.h"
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
  // Reference counting does nothing here: the only instance is the file-scope g_readOnlyAlbum,
  // which lives for the whole run, so no dnref may free it.
  int32_t upref() override { return 1; }
  int32_t dnref() override { return 1; }
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  // The album node and the service connection below are handed this object, and the test expects
  // the mount to show an album that reports itself as not writable with no write bits.
  bool isAlbumWritable() override { return false; }
};
// One shared instance with no state of its own, so every test that uses it sees the same answers.
ReadOnlyAlbum g_readOnlyAlbum;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
// iterators over an unopened stream buffer are at their end at once.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the full app from AppFixture behind a real mount in a temporary folder; each test calls
// mount() first, and TearDown always unmounts.
class MountTest : public AppFixture {
 protected:
  void SetUp() override {
    // Without read and write access to /dev/fuse no mount can be made, so this is checked before
    // anything else.
    KX_REQUIRE(access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse");
    ASSERT_TRUE(mnt_.ok() && runtime_.ok());
    // The caller's XDG_RUNTIME_DIR is saved and then pointed at a private temporary folder, so
    // whatever the code under test keeps there stays out of the user's, and TearDown can restore
    // or unset the variable exactly.
    const char *old = getenv("XDG_RUNTIME_DIR");
    if (old) savedRuntime_ = old, hadRuntime_ = true;
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // Starts from no icon and no trashes refusal, whatever an earlier test configured.
    HBFUSE__configure(nullptr, false);
    // The flag outlives a test's failures; each test starts a fresh run.
    g_needSendNotification.store(false);
  }
  // Starts kxcloud with `extra`, the app, and the mount.
  void mount(const std::vector<std::string> &extra = {}, bool noTrashes = false) {
    // The configuration must be written before serving starts, so it comes before the app and the
    // mount.
    HBFUSE__configure(nullptr, noTrashes);
    START_APP(extra);
    // The options are the macOS spelling; the server translates them for Linux, dropping "local"
    // and "auto_xattr" and turning the volume name into fsname. start() answers only once the
    // volume is there.
    ASSERT_EQ(server_.start(app_, mnt_.path().c_str(), "volname=Kexaro,local,auto_xattr"), 0);
    mounted_ = true;
    // The folder the first cloud service appears under at the volume's root; most tests work in
    // its Documents folder.
    cloud_path_ = mnt_.path() + "/Kexaro Cloud";
  }
  void TearDown() override {
    // Always unmount, also after a failed assertion.
    server_.stop();
    // Resets the configuration so the next test does not inherit the icon or the trashes refusal.
    HBFUSE__configure(nullptr, false);
    // Set only by tests that listen for drive notices; -1 means none was opened.
    if (noticeFd_ >= 0) close(noticeFd_);
    if (hadRuntime_)
      setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    // Comes last, after the mount that serves app_ is gone.
    AppFixture::TearDown();
  }
  IQXFSNode *cloudNode() { return cloud1_; }
  // Looks the folder up through the core, not through the mount, so the check does not depend on
  // the daemon's answers.
  HBRef<IQXFSNode> folder(const char *name) { return child(cloud1_, name); }
  // Lists with getdents64 and a small buffer, as a caller short of memory.
  std::vector<std::string> listSmall(const std::string &path, size_t bufferSize) {
    std::vector<std::string> names;
    // O_DIRECTORY makes the open fail unless the path is a directory, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0) return names;
    std::vector<char> buffer(bufferSize);
    for (;;) {
      // Each call fills at most bufferSize bytes. For example a record for "file-0001-x.txt" takes
      // a 19-byte header plus 16 bytes of name and terminator, rounded up to 40, so a 100-byte
      // buffer takes two such entries per call.
      long n = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
      EXPECT_GE(n, 0) << strerror(errno);
      // A negative answer is an error and 0 is the end of the listing; both stop the loop.
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto *d = reinterpret_cast<struct dirent64 *>(buffer.data() + at);
        names.push_back(d->d_name);
        // Records differ in length, so the walk steps by each record's own length rather than a
        // fixed size.
        at += d->d_reclen;
      }
    }
    close(fd);
    return names;
  }

  // The mount point, a fresh temporary folder per test.
  kxtest::TempDir mnt_{"kxmnt"};
  // The private runtime folder that XDG_RUNTIME_DIR points to during the test; the icon test also
  // keeps its icon file there.
  kxtest::TempDir runtime_{"kxrun"};
  std::string savedRuntime_;
  bool hadRuntime_ = false;
  HBFUSEServer server_;
  bool mounted_ = false;
  std::string cloud_path_;
  int noticeFd_ = -1;
};

// A failed lookup is answered as a negative entry that the kernel caches for the one-second entry
// time-out, so a repeated stat of a missing name stays in the kernel.
TEST_F(MountTest, AMissingNameIsANegativeEntryTheKernelKeeps) {
  mount();
  std::string missing = cloud_path_ + "/Documents/not-there.txt";
  struct stat st;
  // The kernel keeps the absence for a second; a pair of stats taken well
  // inside that second must not reach the daemon twice.
  bool checked = false;
  // Up to five tries, because a busy machine can stretch one pair of stats past half a second;
  // each try uses a new name so its first stat is not already cached.
  for (int attempt = 0; attempt < 5 && !checked; attempt++) {
    std::string name = "not-there-" + std::to_string(attempt);
    std::string path = cloud_path_ + "/Documents/" + name;
    // The first stat reaches the daemon and leaves the negative entry behind.
    ASSERT_EQ(stat(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    auto first = std::chrono::steady_clock::now();
    // Only the calls made after the first stat are counted.
    calls_.reset();
    ASSERT_EQ(stat(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // A pair more than 500 ms apart may meet an entry close to expiry, so that try proves nothing
    // and is skipped.
    if (std::chrono::steady_clock::now() - first > std::chrono::milliseconds(500)) continue;
    EXPECT_FALSE(calls_.logged("LOOKUP [")) << "the second stat reached the daemon";
    EXPECT_EQ(calls_.count("getFile"), 0);
    checked = true;
  }
  EXPECT_TRUE(checked) << "no pair of stats within half a second";
}

TEST_F(MountTest, TrashesAreRefusedInTheRootOnlyWithNotrashes) {
  // Mounts with the trashes refusal switched on.
  mount({}, true);
  struct stat st;
  // Only in the root is .Trashes refused with EACCES; the same name inside a service folder and
  // other hidden names in the root are ordinary missing names.
  EXPECT_EQ(stat((mnt_.path() + "/.Trashes").c_str(), &st), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(stat((cloud_path_ + "/.Trashes").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stat((mnt_.path() + "/.fseventsd").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // The refusal touches only that name: the service folder is still found in the root.
  EXPECT_EQ(stat((mnt_.path() + "/Kexaro Cloud").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(MountTest, CarriageReturnsAndDecomposedNamesAreStoredAsTheServiceWantsThem) {
  mount();
  std::string cr = "line\rbreak.txt";
  // Two spellings of the same accented name: one decomposed, one composed.
  std::string decomposed = "Cafe\xcc\x81.txt", composed = "Caf\xc3\xa9.txt";
  std::ofstream(cloud_path_ + "/Documents/" + cr) << "carriage";
  std::ofstream(cloud_path_ + "/Documents/" + decomposed) << "accent";
  // The service holds the spelled-out and the composed names.
  HBRef<IQXFSNode> docs = folder("Documents");
  ASSERT_TRUE(docs);
  // The carriage return reaches the service spelled "vqz_0x0d", so the stored name is
  // "linevqz_0x0dbreak.txt".
  EXPECT_TRUE(child(docs.get(), "linevqz_0x0dbreak.txt"));
  EXPECT_TRUE(child(docs.get(), composed.c_str()));
  // The raw name with the carriage return must not exist on the service.
  EXPECT_FALSE(child(docs.get(), cr.c_str()));
  // The volume shows them as written, and both spellings of é find the file.
  std::set<std::string> names;
  // The listing maps "vqz_0x0d" back, so the volume shows the name as it was written.
  for (const auto &entry : fs::directory_iterator(cloud_path_ + "/Documents"))
    names.insert(entry.path().filename().string());
  EXPECT_TRUE(names.count(cr));
  EXPECT_TRUE(names.count(composed));
  EXPECT_EQ(readFile(cloud_path_ + "/Documents/" + cr), "carriage");
  // An incoming decomposed name is composed before lookup, so it finds the file stored under the
  // composed name.
  EXPECT_EQ(readFile(cloud_path_ + "/Documents/" + decomposed), "accent");
  EXPECT_EQ(readFile(cloud_path_ + "/Documents/" + composed), "accent");
}

TEST_F(MountTest, ALargeListingIsCompleteAndInOrderThroughSmallBuffers) {
  mount();
  // The files are made through the core, not through the mount, so only the listing goes through
  // the kernel.
  HBRef<IQXFSNode> big(app_->createChild(cloud1_, "big", HBVFS_FILETYPE_FOLDER));
  ASSERT_TRUE(big);
  constexpr int kFiles = 2000;
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < kFiles; i++) {
    char name[64];
    // Every third name, starting at i = 0, gets the long suffix
    // ("file-0000-a-much-longer-name.txt" beside "file-0001-x.txt"), so entry sizes vary and reply
    // boundaries fall at different places.
    snprintf(name, sizeof name, "file-%04d-%s.txt", i, i % 3 ? "x" : "a-much-longer-name");
    HBRef<IQXFSNode> file(app_->createChild(big.get(), name, HBVFS_FILETYPE_FILE));
    ASSERT_TRUE(file) << name;
    expected.insert(name);
  }
  // A 64 KiB buffer gives the reference listing that the small-buffer listings must match entry
  // for entry.
  std::vector<std::string> whole = listSmall(cloud_path_ + "/big", 65536);
  // Small caller buffers make the kernel drop part of each reply.
  for (size_t size : {size_t(100), size_t(300), size_t(1000)}) {
    std::vector<std::string> small = listSmall(cloud_path_ + "/big", size);
    EXPECT_EQ(small, whole) << "buffer " << size;
  }
  // Comparing counts catches duplicates, which the set comparison below would hide.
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
  // The files are created straight on the service, not through the mount or the app, so the album
  // is the only way they reach the volume.
  HBRef<HBRPCGeneric> rpc(new HBRPCGeneric(api_.c_str(), pool_));
  // "inner" is asked for with type "1" and "pic.txt" with type "0"; the stats below expect the
  // first as a folder and the second as a file.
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
  // The connection for this one service is given the read-only album information, which the album
  // node then shares.
  ASSERT_EQ(HBVFSRPC__new(&vfs, &credentials, nullptr, nullptr, qxfstest::kPhotosDev, kBackupSvc,
                          &g_readOnlyAlbum, api_.c_str(), files_.c_str(), pool_,
                          HBVFSRPC_CLIENT_TYPE_DAEMON),
            0);
  // The album becomes a child of the root named "Trip Album", so it shows at the volume's root
  // beside the cloud folder.
  auto *album = new QXFSNodeServiceAlbum(app_, app_->nextNodeID(), QXFS_NODE_ROOT, vfs, "album-1",
                                         "Trip Album", &g_readOnlyAlbum, nullptr);
  vfs->dnref();
  // The album is registered in the node cache, so lookups by its id find it, before it is linked
  // as a child of the root.
  ASSERT_EQ(app_->addNodeCache(album, QXFS_NODE_ROOT, 0), 0);
  QXFSNode *root = app_->staticNode(QXFS_NODE_ROOT);
  ASSERT_TRUE(root);
  EXPECT_EQ(static_cast<QXFSNodeStatic *>(root)->addChildNode(album), 0);
  root->dnref();
  album->dnref();

  std::string trip = mnt_.path() + "/Trip Album";
  struct stat st;
  ASSERT_EQ(stat(trip.c_str(), &st), 0) << strerror(errno);
  // Folders in the album show 0555, files 0444, owner 0 and group 80.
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
  // Reading stays allowed; only write access is refused.
  EXPECT_EQ(access((trip + "/inner").c_str(), R_OK), 0);
  // A writable service keeps the daemon's own modes.
  ASSERT_EQ(stat((cloud_path_ + "/Documents").c_str(), &st), 0);
  // An ordinary service folder shows 0775 and the caller's own user.
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFDIR | 0775));
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(access((cloud_path_ + "/Documents").c_str(), W_OK), 0);
}

TEST_F(MountTest, LinksAndLocksAreUnsupported) {
  mount();
  std::string target = cloud_path_ + "/Documents/target.txt";
  std::ofstream(target) << "t";
  // Symbolic links are answered as not implemented.
  EXPECT_EQ(symlink("target.txt", (cloud_path_ + "/Documents/sym").c_str()), -1);
  EXPECT_EQ(errno, ENOSYS);
  // The kernel reports a file system without hard links as EPERM.
  EXPECT_EQ(link(target.c_str(), (cloud_path_ + "/Documents/hard").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  int fd = open(target.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A whole-file write lock: zero start and zero length cover the file to its end.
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
  // The file is made through the core while the service still answers.
  ASSERT_TRUE(makeFile(folder("Documents").get(), "unreachable.bin", content));
  // Listening starts before anything fails, so the notice cannot be sent before anyone hears it.
  ASSERT_EQ(platform__listenDriveNotice(&noticeFd_), 0);
  // The open happens while the service is reachable; only the reads meet the stopped service.
  int fd = open((cloud_path_ + "/Documents/unreachable.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  // From here on the service does not answer.
  cloud_->stop();
  char buffer[4096];
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, EIO);
  // A second failure in the same run must also be EIO but must not send a second notice.
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 8192), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  PlatformDriveNotice notice;
  ASSERT_EQ(platform__receiveDriveNotice(noticeFd_, 10000, &notice), 0);
  // The notice names the drive by this object name.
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
  // readdir answers null both at the end and on error; only errno, cleared beforehand, tells them
  // apart, and here it must be EIO.
  EXPECT_EQ(readdir(dir), nullptr);
  EXPECT_EQ(errno, EIO);
  closedir(dir);
  // The failed listing is asked for exactly once and not retried.
  EXPECT_EQ(calls_.count("listFiles"), 1);
  PlatformDriveNotice notice;
  EXPECT_EQ(platform__receiveDriveNotice(noticeFd_, 10000, &notice), 0);
  // The next listing works and re-arms the notice.
  std::vector<std::string> names = listSmall(cloud_path_ + "/Documents", 4096);
  EXPECT_GT(names.size(), 2u);
  EXPECT_FALSE(g_needSendNotification.load());
}

TEST_F(MountTest, AnUploadTheServiceRefusesReachesTheCaller) {
  mount({"--refuse-uploads", "507"});
  int fd = open((cloud_path_ + "/Documents/refused.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string data(200000, 'w');
  // Each errno is saved right after its call, before close can overwrite it.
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
  // The service's id for the source, so the hook below can delete it behind the daemon's back.
  std::string sourceID = static_cast<QXFSNode *>(source.get())->guid_.fileID;
  // Once the existing file is moved aside, the source vanishes from the
  // service, so the move onto the name fails.
  calls_.when(">>> SOAP-METHOD (moveFile)", [&] {
    auto *rpc = new HBRPCGeneric(api_.c_str(), pool_);
    rpc->syncOp("removeFile", "valtoken", qxfstest::kToken, "deviceid", qxfstest::kDev, "serviceid",
                qxfstest::kSvc, "fileid", sourceID.c_str(), nullptr);
    rpc->dnref();
  });
  // The rename fails with EIO, and the file that was moved aside is put back under its name with
  // its content.
  EXPECT_EQ(rename((docs + "new.txt").c_str(), (docs + "old.txt").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(readFile(docs + "old.txt"), "precious");

  // Without a fault the rename replaces the file.
  std::ofstream(docs + "second.txt") << "second";
  // The same kind of rename with no injected failure must succeed.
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
  // RENAME_NOREPLACE onto an existing name must fail with EEXIST and leave the target untouched.
  EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, (docs + "third.txt").c_str(), AT_FDCWD,
                    (docs + "old.txt").c_str(), RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile(docs + "old.txt"), "second");
}

TEST_F(MountTest, FoldersAndFilesAreMadeAndRemovedThroughTheVolume) {
  mount();
  std::string dir = cloud_path_ + "/made";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
  // O_EXCL makes the create fail if the name already exists.
  int fd = open((dir + "/a.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(readFile(dir + "/a.txt"), "hello");
  // mknod of a regular file works as a plain create; a FIFO is not implemented.
  ASSERT_EQ(mknod((dir + "/b.txt").c_str(), S_IFREG | 0644, 0), 0) << strerror(errno);
  EXPECT_EQ(mknod((dir + "/fifo").c_str(), S_IFIFO | 0644, 0), -1);
  EXPECT_EQ(errno, ENOSYS);
  struct stat st;
  ASSERT_EQ(stat((dir + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  // The file was created with 0644 but shows 0664, because the daemon answers its own modes rather
  // than the one requested.
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0664));
  // The service refuses to drop a folder that still holds files.
  EXPECT_EQ(rmdir(dir.c_str()), -1);
  EXPECT_EQ(unlink((dir + "/a.txt").c_str()), 0) << strerror(errno);
  EXPECT_EQ(unlink((dir + "/b.txt").c_str()), 0) << strerror(errno);
  // A second unlink of the same name must find nothing.
  EXPECT_EQ(unlink((dir + "/b.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(rmdir(dir.c_str()), 0) << strerror(errno);
  EXPECT_EQ(stat(dir.c_str(), &st), -1);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(mnt_.path().c_str(), &vfs), 0) << strerror(errno);
  // The volume reports 4096-byte blocks, 256-byte names and a nonzero size.
  EXPECT_EQ(vfs.f_bsize, 4096u);
  EXPECT_EQ(vfs.f_namemax, 256u);
  EXPECT_GT(vfs.f_blocks, 0u);
}

TEST_F(MountTest, TheVolumeIconFilesAppearOnlyInTheRoot) {
  std::string icon = runtime_.path() + "/icon.icns";
  std::ofstream(icon) << "ICNS-DATA";
  // The app is started without mount(), so the icon can be configured after it and still before
  // serving begins.
  START_APP();
  HBFUSE__configure(icon.c_str(), false);
  // An empty option string: nothing to translate.
  ASSERT_EQ(server_.start(app_, mnt_.path().c_str(), ""), 0);
  EXPECT_EQ(readFile(mnt_.path() + "/.VolumeIcon.icns"), "ICNS-DATA");
  std::string apple = readFile(mnt_.path() + "/._.");
  // The AppleDouble file serves g_rootXattr; the test expects exactly 4096 bytes and compares
  // them.
  ASSERT_EQ(apple.size(), 4096u);
  EXPECT_EQ(memcmp(apple.data(), g_rootXattr, 4096), 0);
  struct stat st;
  ASSERT_EQ(stat((mnt_.path() + "/.VolumeIcon.icns").c_str(), &st), 0);
  // The icon is one of the two faked files with a fixed inode number.
  EXPECT_EQ(st.st_ino, HBFUSE_INO_VOLICON);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0664));
  // The faked files exist only in the root; the same name in a service folder is missing.
  EXPECT_EQ(stat((mnt_.path() + "/Kexaro Cloud/._.").c_str(), &st), -1);
}

// --- a scripted core under a real mount: the failures the kernel must see,
// made exactly when and where the test wants them.

struct Script {
  // Guards the script; the scripted objects take it while the daemon's threads reach them.
  std::mutex mutex;
  std::string content;
  int64_t failReadsFrom = -1;          // preads at or past this offset fail
  bool piped = false;                  // the file offers reads into a pipe
  int64_t pipedUpTo = INT64_MAX;       // from here on they answer -16
  std::deque<brerror_t> writeResults;  // per pwrite; 0 takes every byte
  // Counts every pwrite, including those that fail or take part of their bytes.
  int pwriteCalls = 0;
  // The bytes taken, appended in the order the writes came, whatever their offsets.
  std::string written;
  brerror_t syncResult = BRERROR_NONE;
  int syncCalls = 0;
  // What setFileSize and setModifiedTime answer.
  brerror_t sizeResult = BRERROR_NONE, timeResult = BRERROR_NONE;
  // The last size and modified time asked for; -1 until asked.
  int64_t sizeSet = -1, timeSet = -1;
};

// A node with a fixed id whose parent is the root, or 0 for the root itself, with all its facts
// read from the shared script.
class ScriptNode : public IQXFSNode {
 public:
  ScriptNode(Script *script, uint64_t id, int32_t type, const char *name)
      : script_(script), id_(id), type_(type), name_(name) {}
  // Reference counting does nothing; the nodes are members of ScriptApp and live as long as it.
  int32_t upref() override { return 1; }
  int32_t dnref() override { return 1; }
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  uint64_t getNodeID() override { return id_; }
  uint64_t getParentNodeID() override { return id_ == QXFS_NODE_ROOT ? 0 : QXFS_NODE_ROOT; }
  int32_t getNodeType() override { return type_; }
  const char *getName(char *buffer, int32_t length) override {
    snprintf(buffer, length, "%s", name_);
    return buffer;
  }
  // Leaves the buffer untouched, so the type is whatever the caller put there.
  const char *getMimeType(char *buffer, int32_t) override { return buffer; }
  int64_t getSize() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    // A file's size is the script's content length at the moment of asking; a folder has size 0.
    return type_ == HBVFS_FILETYPE_FILE ? (int64_t)script_->content.size() : 0;
  }
  int64_t getCreationTime() override { return 0; }
  // A fixed modified time in milliseconds, as setModifiedTime receives them.
  int64_t getModifiedTime() override { return 1700000000000; }
  // Records the requested size and answers the scripted result, so a test can make a truncate
  // fail.
  brerror_t setFileSize(int64_t size) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->sizeSet = size;
    return script_->sizeResult;
  }
  brerror_t setMimeType(const char *) override { return BRERROR_NONE; }
  brerror_t setCreationTime(int64_t) override { return BRERROR_NONE; }
  brerror_t setModifiedTime(int64_t time) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->timeSet = time;
    return script_->timeResult;
  }
  brerror_t getAttribute(const char *, hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  brerror_t setAttribute(const char *, hbtype_t, const void *) override { return BRERROR_NONE; }
  IHBMap *getAttributesAsMap() override { return nullptr; }
  // Always null: opening goes through ScriptApp::openFile instead.
  IQXFSOpenFile *openFile(uint32_t) override { return nullptr; }
  IQXFSOpenDirectory *openDirectory() override { return nullptr; }
  brerror_t rewindOpenDirectory(IQXFSOpenDirectory *) override { return BRERROR_NONE; }

 private:
  Script *script_;
  uint64_t id_;
  int32_t type_;
  const char *name_;
};

// The one open file behind every open of "f.bin", reading and writing the shared script.
class ScriptFile : public IQXFSOpenFile, public IHBPipeReadable {
 public:
  ScriptFile(Script *script, IQXFSNode *node) : script_(script), node_(node) {}
  int32_t upref() override { return 1; }
  int32_t dnref() override { return 1; }
  // The pipe interface is offered only while the script says piped, so otherwise the daemon must
  // copy the bytes.
  brerror_t getifc(hbtype_t id, void **out) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (id != HBTYPE_IID_IHBPIPEREADABLE || !script_->piped) return BRERROR_NO_ENTRY;
    *out = static_cast<IHBPipeReadable *>(this);
    return BRERROR_NONE;
  }
  // The stream calls answer unsupported; only the positional reads and writes carry data.
  brerror_t read(void *, int32_t) override { return BRERROR_UNSUPPORTED; }
  brerror_t write(const void *, int32_t) override { return BRERROR_UNSUPPORTED; }
  int64_t seek(int64_t, int) override { return BRERROR_UNSUPPORTED; }
  brerror_t sync() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->syncCalls++;
    return script_->syncResult;
  }
  brerror_t close() override { return BRERROR_NONE; }
  int64_t sendTo(IHBStream *, int64_t) override { return BRERROR_UNSUPPORTED; }
  // Copies as many bytes as availableLocked allows, or answers its failure.
  brerror_t pread(void *buffer, int32_t size, int64_t offset) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    int32_t n = availableLocked(size, offset, INT64_MAX);
    if (n > 0) memcpy(buffer, script_->content.data() + offset, n);
    return n;
  }
  // Reads at or past pipedUpTo answer unsupported, and reads that start before it are cut there.
  // For example, with pipedUpTo at 1234567, a 9999-byte read at 1234000 puts 567 bytes into the
  // pipe and the rest has to be copied.
  brerror_t preadToPipe(int pipeFd, int32_t size, int64_t offset) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (offset >= script_->pipedUpTo) return BRERROR_UNSUPPORTED;
    int32_t n = availableLocked(size, offset, script_->pipedUpTo);
    if (n <= 0) return n;
    ssize_t written = ::write(pipeFd, script_->content.data() + offset, n);
    // A failed write into the pipe is answered as BRERROR_NO_SPACE; otherwise the count actually
    // written.
    return written < 0 ? BRERROR_NO_SPACE : (brerror_t)written;
  }
  // Each call takes the next scripted result: a negative one fails without taking bytes, a
  // positive one takes at most that many, and 0 or an empty list takes all. With {1000,
  // BRERROR_IO}, a 4096-byte write takes 1000 bytes and the next call fails.
  brerror_t pwrite(const void *data, int32_t size, int64_t) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->pwriteCalls++;
    brerror_t rc = BRERROR_NONE;
    if (!script_->writeResults.empty()) {
      rc = script_->writeResults.front();
      script_->writeResults.pop_front();
    }
    if (rc < 0) return rc;
    int32_t n = rc > 0 ? std::min(rc, size) : size;
    script_->written.append(static_cast<const char *>(data), n);
    return n;
  }
  // The handle the daemon gets for this open file; ScriptApp::getOpenFile finds the file again by
  // it.
  uint64_t getFileDescriptor() override { return kHandle; }
  IQXFSNode *getFileNode() override { return node_; }
  static constexpr uint64_t kHandle = 100;

 private:
  // The bytes a read at `offset` gets before `limit`, or the scripted
  // failure.
  brerror_t availableLocked(int32_t size, int64_t offset, int64_t limit) {
    // With 10000 bytes of content and failReadsFrom 3000, a read at 4096 fails, while a 4096-byte
    // read at 0 gets 3000 bytes, cut at the failure point.
    if (script_->failReadsFrom >= 0 && offset >= script_->failReadsFrom) return BRERROR_IO;
    int64_t end = std::min((int64_t)script_->content.size(), limit);
    if (script_->failReadsFrom >= 0) end = std::min(end, script_->failReadsFrom);
    if (offset >= end) return 0;
    return (int32_t)std::min<int64_t>(size, end - offset);
  }

  Script *script_;
  IQXFSNode *node_;
};

// A core holding only the root and "f.bin" under id 64, with one open file that every open of it
// shares.
class ScriptApp : public qxfstest::StubApp {
 public:
  explicit ScriptApp(Script *script)
      : root_(script, QXFS_NODE_ROOT, HBVFS_FILETYPE_FOLDER, ""),
        file_(script, 64, HBVFS_FILETYPE_FILE, "f.bin"),
        open_(script, &file_) {}
  IQXFSNode *getRootNode() override { return &root_; }
  IQXFSNode *getNodeByID(uint64_t id) override {
    // Only these two ids exist; any other id is unknown.
    return id == QXFS_NODE_ROOT ? static_cast<IQXFSNode *>(&root_) : id == 64 ? &file_ : nullptr;
  }
  IQXFSNode *lookupChild(uint64_t parent, const char *name) override {
    // The only name that is found is "f.bin" directly in the root.
    return parent == QXFS_NODE_ROOT && strcmp(name, "f.bin") == 0 ? &file_ : nullptr;
  }
  IQXFSNode *lookupChild(IQXFSNode *parent, const char *name) override {
    return lookupChild(parent->getNodeID(), name);
  }
  // The open flags are ignored; every open of the file answers the same object.
  IQXFSOpenFile *openFile(IQXFSNode *node, uint32_t) override {
    return node == &file_ ? &open_ : nullptr;
  }
  IQXFSOpenFile *getOpenFile(uint64_t handle) override {
    return handle == ScriptFile::kHandle ? &open_ : nullptr;
  }
  // Counts the service-unavailable reports instead of sending them.
  brerror_t notifyServiceNotAvailable() override {
    notices++;
    return BRERROR_NONE;
  }
  std::atomic<int> notices{0};

 private:
  ScriptNode root_, file_;
  ScriptFile open_;
};

// Each test gets a fresh mount of ScriptApp, so the test controls every answer the daemon gets.
class ScriptedMount : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE(access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse");
    ASSERT_TRUE(mnt_.ok());
    HBFUSE__configure(nullptr, false);
    g_needSendNotification.store(false);
    // An empty option string: nothing to translate.
    ASSERT_EQ(server_.start(&app_, mnt_.path().c_str(), ""), 0);
    path_ = mnt_.path() + "/f.bin";
  }
  void TearDown() override { server_.stop(); }
  // Direct I/O, so that every call reaches the daemon as it was made.
  int openDirect(int flags) { return open(path_.c_str(), flags | O_DIRECT | O_CLOEXEC); }
  // A fresh mount: nothing of the file is left in the kernel's cache.
  void remount() {
    // Unmounting drops all cached pages and attributes; the new mount starts empty.
    server_.stop();
    ASSERT_EQ(server_.start(&app_, mnt_.path().c_str(), ""), 0);
  }

  kxtest::TempDir mnt_{"kxmnt"};
  Script script_;
  ScriptApp app_{&script_};
  HBFUSEServer server_;
  std::string path_;
};

// The kernel would read ahead 128 KiB at a time; where the daemon may set it,
// the mount reads ahead what one request carries.
TEST_F(ScriptedMount, TheMountReadsAheadOneWholeRequest) {
  struct stat st;
  ASSERT_EQ(stat(mnt_.path().c_str(), &st), 0);
  // The kernel's per-device read-ahead setting for the mount, named by the mount's major:minor
  // device numbers.
  std::string path = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                     std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
  // Not a missing tool: an unprivileged user may not set it, and the mount
  // then reads as the kernel chose.
  if (access(path.c_str(), W_OK) != 0) GTEST_SKIP() << "no right to set " << path;
  std::ifstream in(path);
  int kb = 0;
  in >> kb;
  // HBFUSE_MAX_READ is 1048576 - 16384 = 1032192 bytes, so the setting should read 1008 KiB.
  EXPECT_EQ(kb, (int)(HBFUSE_MAX_READ / 1024));
}

TEST_F(ScriptedMount, ReadsStayShortAfterSomeBytesAndFailBeforeAny) {
  script_.content = std::string(10000, 'c');
  // The 10000-byte file answers only its first 3000 bytes; reads at or past 3000 fail.
  script_.failReadsFrom = 3000;
  int fd = openDirect(O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<char> buffer(4096);
  // Nothing at all: an error, reported once for the run of failures.
  EXPECT_EQ(pread(fd, buffer.data(), buffer.size(), 4096), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pread(fd, buffer.data(), buffer.size(), 8192), -1);
  EXPECT_EQ(errno, EIO);
  // Two failures in one run give a single report.
  EXPECT_EQ(app_.notices.load(), 1);
  // Some bytes, then the failure: the bytes, and the run is over.
  EXPECT_EQ(pread(fd, buffer.data(), buffer.size(), 0), 3000);
  EXPECT_FALSE(g_needSendNotification.load());
  close(fd);
}

std::string bytePattern(size_t size) {
  // Seeded with the size, so the same size always gives the same bytes and a failure can be
  // reproduced.
  std::mt19937 random(size);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = (char)random();
  return bytes;
}

// Everything a read of `fd` gives from `off` in pieces of `piece` bytes,
// and the errno of a read that failed (0 at the end).
std::string readPieces(int fd, off_t off, size_t piece, int *error) {
  std::string out;
  std::vector<char> buffer(piece);
  *error = 0;
  for (;;) {
    // Each piece starts where the bytes gathered so far end.
    ssize_t n = pread(fd, buffer.data(), piece, off + (off_t)out.size());
    // A failed read stops with its errno kept; a zero-byte read stops as the end of the file.
    if (n < 0) *error = errno;
    if (n <= 0) return out;
    out.append(buffer.data(), (size_t)n);
  }
}

// A reply spliced through a pipe, copied, or spliced and then copied from
// an odd offset on gives the file's exact bytes: at odd offsets and sizes,
// whole, and up to its odd end.
TEST_F(ScriptedMount, SplicedCopiedAndTwoPartRepliesGiveTheExactBytes) {
  // Each case chooses whether the file offers the pipe and where the pipe stops, so the reply is
  // copied, spliced, or spliced and then copied.
  struct Case {
    const char *label;
    bool piped;
    int64_t pipedUpTo;
  } cases[] = {
      {"copied", false, INT64_MAX},
      {"spliced", true, INT64_MAX},
      {"spliced, then copied", true, 1234567},
  };
  // Three MiB and 777 bytes: more than one largest request and an uneven end.
  const std::string content = bytePattern(3 * 1024 * 1024 + 777);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard<std::mutex> lock(script_.mutex);
      script_.content = content;
      script_.piped = c.piped;
      script_.pipedUpTo = c.pipedUpTo;
    }
    // A fresh mount per case, so no page from an earlier case answers a read.
    remount();
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    const struct {
      off_t off;
      size_t size;
    } reads[] = {{1234000, 9999}, {1, 4095}, {2 * 1024 * 1024 - 1, 70001}, {3 * 1024 * 1024, 777}};
    for (const auto &r : reads) {
      std::string buffer(r.size, '\0');
      ASSERT_EQ(pread(fd, buffer.data(), r.size, r.off), (ssize_t)r.size) << r.off;
      EXPECT_TRUE(buffer == content.substr(r.off, r.size)) << r.off;
    }
    int error = 0;
    // Reads the whole file in pieces of 12345 bytes, a size that matches no page or request
    // boundary.
    EXPECT_TRUE(readPieces(fd, 0, 12345, &error) == content);
    EXPECT_EQ(error, 0);
    close(fd);
  }
}

// To the page cache a short answer means the end of the file: a read that
// fails after some bytes is EIO there, whether those bytes were spliced or
// copied, and the file keeps its size.
TEST_F(ScriptedMount, AReadThatFailsAfterSomeBytesIsEIOThroughThePageCache) {
  const std::string content = bytePattern(200000);
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "spliced" : "copied");
    {
      std::lock_guard<std::mutex> lock(script_.mutex);
      script_.content = content;
      // Reads at or past 70000 fail, so the second 64 KiB piece gets some bytes and then the
      // failure.
      script_.failReadsFrom = 70000;
      script_.piped = piped;
    }
    // A fresh mount, so the earlier case's pages are not in the cache.
    remount();
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    int error = 0;
    // Pieces of 64 KiB: the first is whole, the second meets the failure at 70000.
    std::string got = readPieces(fd, 0, 65536, &error);
    EXPECT_EQ(error, EIO) << "the read ended after " << got.size() << " bytes";
    EXPECT_LT(got.size(), content.size());
    EXPECT_TRUE(got == content.substr(0, got.size()));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The failure does not shrink the file: its size stays 200000.
    EXPECT_EQ(st.st_size, (off_t)content.size());
    close(fd);
  }
}

TEST_F(ScriptedMount, TransientWriteErrorsAreRetriedABoundedNumberOfTimes) {
  int fd = openDirect(O_WRONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string data(4096, 'w');
  // Two transient failures and then success: the daemon retries and the write completes after
  // three calls.
  script_.writeResults = {BRERROR_TRY_AGAIN, BRERROR_TIMED_OUT, 0};
  EXPECT_EQ(pwrite(fd, data.data(), data.size(), 0), 4096);
  EXPECT_EQ(script_.pwriteCalls, 3);
  // Always busy: given up after the retries, reported.
  script_.pwriteCalls = 0;
  // HBFUSE_WRITE_RETRIES + 1 busy answers: the first try and every retry fail, so the write gives
  // up with EIO.
  script_.writeResults.assign(HBFUSE_WRITE_RETRIES + 1, BRERROR_TRY_AGAIN);
  EXPECT_EQ(pwrite(fd, data.data(), data.size(), 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(script_.pwriteCalls, HBFUSE_WRITE_RETRIES + 1);
  close(fd);
  // A failure after part was written answers the part. (Through the page
  // cache: the kernel turns a short direct write into EIO by itself.)
  fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  // The first call takes 1000 bytes and the second fails, so the write answers the 1000 bytes it
  // got.
  script_.writeResults = {1000, BRERROR_IO};
  EXPECT_EQ(pwrite(fd, data.data(), data.size(), 0), 1000) << strerror(errno);
  close(fd);
}

TEST_F(ScriptedMount, FlushAndFsyncReportAFailedUpload) {
  int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "data", 4), 4);
  // From here on every upload sync fails.
  script_.syncResult = BRERROR_IO;
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(close(fd), -1);  // the flush of close
  EXPECT_EQ(errno, EIO);
  script_.syncResult = BRERROR_NONE;
  fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_EQ(close(fd), 0);
  // At least four syncs: fsync and the flush of close, each time once failing and once succeeding;
  // the kernel may flush more often.
  EXPECT_GE(script_.syncCalls, 4);
}

TEST_F(ScriptedMount, AFailedSizeChangeIsEIOAndAFailedTimeIsNot) {
  script_.sizeResult = BRERROR_IO;
  // A refused size change must reach the caller as EIO, after the size was asked for.
  EXPECT_EQ(truncate(path_.c_str(), 10), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(script_.sizeSet, 10);
  script_.timeResult = BRERROR_IO;
  // The access time is left alone; the modified time, 1600000000 s and 250000000 ns, reaches the
  // core as 1600000000250 ms.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 250000000}};
  // The failed time change is not reported: utimensat still succeeds.
  EXPECT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(script_.timeSet, 1600000000250);
}

TEST(HbfuseServe, AMountThatFailsAnswersOne) {
  Script script;
  ScriptApp app(&script);
  qxfstest::Calls calls;
  // The mount point does not exist, so mounting fails and serve answers 1.
  EXPECT_EQ(HBFUSE__serve(&app, "kexarofs", "/nonexistent/kexaro/mount", "volname=X"), 1);
  EXPECT_TRUE(calls.logged("Mount failed!"));
}

TEST(HbfuseServe, ServesUntilUnmountedAndAnswersZero) {
  KX_REQUIRE(access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse");
  kxtest::TempDir mnt("kxmnt");
  Script script;
  script.content = "served";
  ScriptApp app(&script);
  qxfstest::Calls calls;
  struct stat before;
  ASSERT_EQ(stat(mnt.path().c_str(), &before), 0);
  // -100 marks that serve has not returned yet.
  std::atomic<int> result{-100};
  std::thread serving(
      [&] { result = HBFUSE__serve(&app, "kexarofs", mnt.path().c_str(), "volname=Test,local"); });
  // Mounted once the folder's device changes.
  bool mounted = false;
  // Polls for up to about ten seconds in 10 ms steps, and stops early once mounted or once serve
  // has returned.
  for (int i = 0; i < 1000 && !mounted && result == -100; i++) {
    struct stat now;
    mounted = stat(mnt.path().c_str(), &now) == 0 && now.st_dev != before.st_dev;
    if (!mounted) usleep(10000);
  }
  if (mounted) {
    EXPECT_EQ(readFile(mnt.path() + "/f.bin"), "served");
    // A lazy unmount; where the process may not unmount, fusermount3 does it instead.
    if (umount2(mnt.path().c_str(), MNT_DETACH) != 0) {
      EXPECT_EQ(system(("fusermount3 -u -z '" + mnt.path() + "'").c_str()), 0);
    }
  }
  // serve returns once the volume is unmounted, so the join waits for that.
  serving.join();
  // Checked only after the join, so the thread is always joined, even when the mount never
  // appeared.
  ASSERT_TRUE(mounted);
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(calls.logged("Fuse loop exited: 0"));
}

}  // namespace
