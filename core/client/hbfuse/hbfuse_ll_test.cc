// The FUSE adapter's pure parts: name conversions, directory-entry packing,
// attributes, open flags, option translation, the macOS-only operations and
// the drive-update notice datagram.
#include "hbfuse/hbfuse_ll.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/platform_notify.h"
#include "data/hbstr.h"
#include "qxfs_stubapp_testing.h"
#include "testing/kx_tempdir.h"

namespace {

// A node with settable figures; "perms" as an album would answer.
class FakeNode : public IQXFSNode {
 public:
  // Both reference calls always answer 1 and nothing here frees the node; it lives on the test's
  // own stack.
  int32_t upref() override { return 1; }
  int32_t dnref() override { return 1; }
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  // The default id of 70 is the one FakeApp matches and the ID every test below passes for the
  // node.
  uint64_t getNodeID() override { return id; }
  uint64_t getParentNodeID() override { return 1; }
  int32_t getNodeType() override { return type; }
  // The name is always "fake", cut by snprintf to the given length and terminated.
  const char *getName(char *buffer, int32_t length) override {
    snprintf(buffer, length, "fake");
    return buffer;
  }
  const char *getMimeType(char *buffer, int32_t) override { return buffer; }
  int64_t getSize() override { return size; }
  int64_t getCreationTime() override { return created; }
  int64_t getModifiedTime() override { return modified; }
  // The requested size is recorded in sizeSet, and sizeResult is returned, so a test can make
  // resizing fail (the BRERROR_IO case in the setattr test).
  brerror_t setFileSize(int64_t s) override {
    sizeSet = s;
    return sizeResult;
  }
  brerror_t setMimeType(const char *) override { return BRERROR_NONE; }
  // The requested creation time is recorded in createdSet for the test to compare.
  brerror_t setCreationTime(int64_t t) override {
    createdSet = t;
    return BRERROR_NONE;
  }
  // The requested modified time is recorded in modifiedSet for the test to compare.
  brerror_t setModifiedTime(int64_t t) override {
    modifiedSet = t;
    return BRERROR_NONE;
  }
  // Only the key "perms" is answered, and only once a test has set perms; "0" reads as a read-only
  // album and "1" as writable in the attribute test.
  brerror_t getAttribute(const char *key, hbtype_t, void **out) override {
    if (!perms || strcmp(key, "perms") != 0) return BRERROR_NO_ENTRY;
    *out = static_cast<IHBStr *>(perms);
    return BRERROR_NONE;
  }
  brerror_t setAttribute(const char *, hbtype_t, const void *) override { return BRERROR_NONE; }
  IHBMap *getAttributesAsMap() override { return nullptr; }
  IQXFSOpenFile *openFile(uint32_t) override { return nullptr; }
  IQXFSOpenDirectory *openDirectory() override { return nullptr; }
  brerror_t rewindOpenDirectory(IQXFSOpenDirectory *) override { return BRERROR_NONE; }

  uint64_t id = 70;
  int32_t type = HBVFS_FILETYPE_FILE;
  int64_t size = 0, created = 0, modified = 0;
  // The recorded values start at -1, so a setter that was never called can be told apart from one
  // given 0.
  int64_t sizeSet = -1, createdSet = -1, modifiedSet = -1;
  brerror_t sizeResult = BRERROR_NONE;
  HBStrStatic *perms = nullptr;
};

// An app that knows one node.
class FakeApp : public qxfstest::StubApp {
 public:
  explicit FakeApp(FakeNode *node) : node_(node) {}
  // Any ID other than the node's own, such as 99, finds nothing; the tests expect that to come
  // back as ENOENT.
  IQXFSNode *getNodeByID(uint64_t id) override { return id == node_->id ? node_ : nullptr; }

 private:
  FakeNode *node_;
};

// Each case pairs a name as the kernel sends it with the name the service gets: a carriage return
// becomes the eight bytes "vqz_0x0d", a decomposed e plus combining accent becomes the composed é,
// and an empty name stays empty.
TEST(HbfuseNames, IncomingAndOutgoingConversionsFollowTheTable) {
  struct Case {
    const char *kernel, *service;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"a\rb", "avqz_0x0db"},
      {"\r\r", "vqz_0x0dvqz_0x0d"},
      {"Cafe\xcc\x81.jpg", "Caf\xc3\xa9.jpg"},  // decomposed é is composed
      {"Caf\xc3\xa9\r", "Caf\xc3\xa9vqz_0x0d"},
      {"", ""},
  };
  for (const Case &c : cases) {
    char out[HBFUSE_NAME_MAX];
    // The returned pointer is compared as a string, so the conversion hands back the converted
    // text it wrote to out.
    EXPECT_STREQ(HBFUSE__fixAppleName(c.kernel, out, sizeof out), c.service) << c.kernel;
  }
  // Outgoing: only the spelling of a carriage return changes back.
  char out[HBFUSE_NAME_MAX];
  EXPECT_STREQ(HBFUSE__unfixAppleName("avqz_0x0db", out, sizeof out), "a\rb");
  // "vqz_0x0" lacks the final "d", so it is not a full spelling and passes through unchanged.
  EXPECT_STREQ(HBFUSE__unfixAppleName("vqz_0x0", out, sizeof out), "vqz_0x0");
  // Going out, a composed é stays composed; only the carriage-return spelling is undone.
  EXPECT_STREQ(HBFUSE__unfixAppleName("Caf\xc3\xa9", out, sizeof out), "Caf\xc3\xa9");
}

TEST(HbfuseNames, LongNamesAreBoundedAndTerminated) {
  // 600 carriage returns times 8 bytes is far more than the buffer, so the result is cut to
  // HBFUSE_NAME_MAX - 1 bytes and still terminated.
  std::string crs(600, '\r');  // 4800 bytes once spelled out
  char out[HBFUSE_NAME_MAX];
  HBFUSE__fixAppleName(crs.c_str(), out, sizeof out);
  EXPECT_EQ(strlen(out), HBFUSE_NAME_MAX - 1);
  char small[10];
  // With 10 bytes, "ab" plus 7 bytes of the spelling fill 9 and the terminator takes the last; the
  // spelling is cut partway and "cd" is lost.
  EXPECT_STREQ(HBFUSE__fixAppleName("ab\rcd", small, sizeof small), "abvqz_0x0");
  // The stray 0xff byte is kept as is rather than rejected, and the carriage return after it is
  // still spelled out.
  std::string invalid = "bad\xff\r";  // not UTF-8: kept, still fixed
  EXPECT_STREQ(HBFUSE__fixAppleName(invalid.c_str(), out, sizeof out), "bad\xffvqz_0x0d");
}

// The test's own view of one packed record: 8-byte inode, 8-byte next offset, 4-byte name length,
// 4-byte type, then the unterminated name.
struct Dirent {
  uint64_t ino, off;
  uint32_t namelen, type;
  std::string name;
};
// Records are read only while a whole 24-byte header remains, and each step advances by
// HBFUSE__direntSize, so the zero padding after each name is skipped.
std::vector<Dirent> unpack(const char *buffer, size_t length) {
  std::vector<Dirent> out;
  for (size_t at = 0; at + 24 <= length;) {
    Dirent d;
    memcpy(&d.ino, buffer + at, 8);
    memcpy(&d.off, buffer + at + 8, 8);
    memcpy(&d.namelen, buffer + at + 16, 4);
    memcpy(&d.type, buffer + at + 20, 4);
    d.name.assign(buffer + at + 24, d.namelen);
    out.push_back(d);
    at += HBFUSE__direntSize(d.namelen);
  }
  return out;
}

TEST(HbfuseDirent, PacksTheKernelLayoutWithZeroPadding) {
  // The record size is 24 plus the name length, rounded up to a multiple of 8: 1 gives 25 and
  // rounds to 32, 8 gives exactly 32, and 9 gives 33 and rounds to 40.
  EXPECT_EQ(HBFUSE__direntSize(1), 32u);
  EXPECT_EQ(HBFUSE__direntSize(8), 32u);
  EXPECT_EQ(HBFUSE__direntSize(9), 40u);
  char buffer[128];
  // Filling with 0x55 first shows that the zero padding checked below was written by the packer,
  // not left over.
  memset(buffer, 0x55, sizeof buffer);
  size_t cursor = 0, last = SIZE_MAX;
  // The call returns the bytes used, moves the cursor past the record and stores the record's
  // start in last; the 32 passed in is the offset the kernel is to resume from after this entry.
  EXPECT_EQ(HBFUSE__direntAdd(buffer, sizeof buffer, &cursor, "abc", 64, 32, DT_REG, &last), 32u);
  EXPECT_EQ(last, 0u);
  // "folder-nine" has 11 bytes, so 35 rounds to 40 and the cursor ends at 32 + 40 = 72.
  EXPECT_EQ(HBFUSE__direntAdd(buffer, sizeof buffer, &cursor, "folder-nine", 65, 72, DT_DIR, &last),
            40u);
  EXPECT_EQ(last, 32u);
  EXPECT_EQ(cursor, 72u);
  auto entries = unpack(buffer, cursor);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ino, 64u);
  EXPECT_EQ(entries[0].off, 32u);
  EXPECT_EQ(entries[0].name, "abc");
  EXPECT_EQ(entries[0].type, (uint32_t)DT_REG);
  EXPECT_EQ(entries[1].name, "folder-nine");
  EXPECT_EQ(entries[1].type, (uint32_t)DT_DIR);
  // The padding bytes run from the end of each name to the next multiple of 8: 27 to 31 after
  // "abc" and 67 to 71 after "folder-nine".
  for (size_t i = 24 + 3; i < 32; i++) EXPECT_EQ(buffer[i], 0) << i;
  for (size_t i = 32 + 24 + 11; i < 72; i++) EXPECT_EQ(buffer[i], 0) << i;
}

TEST(HbfuseDirent, AnEntryThatDoesNotFitGivesItsRoomToTheLastOffset) {
  char buffer[80];
  size_t cursor = 0, last = SIZE_MAX;
  // Nothing packed yet: no room, nothing to fix.
  char tiny[16];
  size_t tinyCursor = 0, none = SIZE_MAX;
  // A 32-byte record cannot fit in 16 bytes, so 0 comes back and the cursor stays at 0; with no
  // record packed there is no earlier offset to rewrite.
  EXPECT_EQ(HBFUSE__direntAdd(tiny, sizeof tiny, &tinyCursor, "x", 1, 32, DT_DIR, &none), 0u);
  EXPECT_EQ(tinyCursor, 0u);
  ASSERT_EQ(
      HBFUSE__direntAdd(buffer, sizeof buffer, &cursor, "first", 70, 1000 + 32, DT_REG, &last),
      32u);
  ASSERT_EQ(
      HBFUSE__direntAdd(buffer, sizeof buffer, &cursor, "second", 71, 1000 + 64, DT_REG, &last),
      32u);
  // The 13-byte name needs 40 bytes, and 64 + 40 = 104 is past the 80-byte buffer, so 0 comes back
  // and the cursor stays at 64.
  EXPECT_EQ(HBFUSE__direntAdd(buffer, sizeof buffer, &cursor, "third-is-long", 72, 1000 + 104,
                              DT_REG, &last),
            0u);
  EXPECT_EQ(cursor, 64u);
  auto entries = unpack(buffer, cursor);
  ASSERT_EQ(entries.size(), 2u);
  // The next request starts at the request offset plus the whole buffer.
  EXPECT_EQ(entries[1].off, 1000u + sizeof buffer);
  // Only the last packed record has its offset rewritten, from 1064 to 1000 + 80; the first keeps
  // the 1032 it was given.
  EXPECT_EQ(entries[0].off, 1000u + 32);
}

TEST(HbfuseAttributes, FilesFoldersAndReadOnlyAlbums) {
  FakeNode node;
  node.size = 5000;
  node.modified = 1700000000123;
  node.created = 1600000000000;
  struct stat st;
  HBFUSE__mapOutAttributes(&st, &node);
  EXPECT_EQ(st.st_ino, 70u);
  EXPECT_EQ(st.st_size, 5000);
  // (5000 + 4095) / 512 is 17 blocks.
  EXPECT_EQ(st.st_blocks, (5000 + 4095) / 512);
  // Writable files get 0664 with one link; folders get 0775 with three links.
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0664));
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getgid());
  // Times are kept in milliseconds: 1700000000123 splits into 1700000000 seconds and 123 ms, which
  // is 123000000 ns. Access and change times copy the modified time.
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(st.st_ctim.tv_nsec, st.st_mtim.tv_nsec);

  node.type = HBVFS_FILETYPE_FOLDER;
  HBFUSE__mapOutAttributes(&st, &node);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFDIR | 0775));
  EXPECT_EQ(st.st_nlink, 3u);

  // A perms value of "0" makes folders 0555 and files 0444 and gives them uid 0 and gid 80; "1"
  // restores the writable modes and the caller's own uid.
  HBStrStatic readOnly("0"), writable("1");
  node.perms = &readOnly;
  HBFUSE__mapOutAttributes(&st, &node);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFDIR | 0555));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 80u);
  node.type = HBVFS_FILETYPE_FILE;
  HBFUSE__mapOutAttributes(&st, &node);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0444));
  node.perms = &writable;
  HBFUSE__mapOutAttributes(&st, &node);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0664));
  EXPECT_EQ(st.st_uid, getuid());

  // Times before the epoch split into a negative second and a positive part.
  node.modified = -1;
  // The split floors toward minus infinity, so -1 ms becomes -1 second plus 999000000 ns and
  // tv_nsec stays non-negative.
  HBFUSE__mapOutAttributes(&st, &node);
  EXPECT_EQ(st.st_mtim.tv_sec, -1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999000000);
}

TEST(HbfuseFlags, OpenFlagsBecomeTheCoresFlags) {
  struct Case {
    int flags;
    uint32_t expected;
  } cases[] = {
      {O_RDONLY, QXFS_OPEN_READ},
      {O_WRONLY, QXFS_OPEN_WRITE},
      {O_RDWR, QXFS_OPEN_READ | QXFS_OPEN_WRITE},
      {O_WRONLY | O_CREAT | O_TRUNC, QXFS_OPEN_WRITE | QXFS_OPEN_CREATE | QXFS_OPEN_TRUNCATE},
      {O_RDWR | O_CREAT | O_EXCL,
       QXFS_OPEN_READ | QXFS_OPEN_WRITE | QXFS_OPEN_CREATE | QXFS_OPEN_EXCLUSIVE},
      {O_RDONLY | O_APPEND | O_NONBLOCK, QXFS_OPEN_READ},
      {O_ACCMODE, 0},
  };
  // The access mode maps to READ and WRITE, and CREAT, TRUNC and EXCL carry over; APPEND and
  // NONBLOCK are dropped. O_ACCMODE, with both access bits set, maps to no flags at all.
  for (const Case &c : cases) EXPECT_EQ(HBFUSE__openFlags(c.flags), c.expected) << c.flags;
}

TEST(HbfuseOptions, MacOptionsAreTranslatedOrDropped) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"local,auto_xattr,volname=Kexaro,daemon_timeout=420", "fsname=Kexaro,subtype=kexarofs"},
      {"noapplequarantine,allow_other,volname=My Drive",
       "allow_other,fsname=My Drive,subtype=kexarofs"},
      {"ro,,default_permissions", "ro,default_permissions"},
      {"", ""},
      {"local", ""},
  };
  // Options such as local, auto_xattr, daemon_timeout and noapplequarantine are dropped, volname=X
  // becomes fsname=X followed by a subtype option, and empty items from ",," are dropped. The
  // return value is the length of the text written.
  for (const Case &c : cases) {
    char out[256];
    int n = HBFUSE__translateOptions(c.in, out, sizeof out);
    EXPECT_EQ(n, (int)strlen(c.out)) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char small[12];
  // "fsname=" plus the name and the added subtype cannot fit in 12 bytes, so an error code comes
  // back in place of a length.
  EXPECT_EQ(HBFUSE__translateOptions("volname=Kexaro", small, sizeof small), BRERROR_NAME_TOO_LONG);
}

TEST(HbfuseMacOnly, VolumeRenameAndExchangeAreUnsupported) {
  FakeNode node;
  FakeApp app(&node);
  // Both operations answer ENOSYS whatever they are given.
  EXPECT_EQ(HBFUSE__setvolname(&app, "New"), ENOSYS);
  EXPECT_EQ(HBFUSE__exchange(&app, 1, "a", 1, "b", 0), ENOSYS);
}

TEST(HbfuseMacOnly, GetxtimesGivesTheCreationTime) {
  // The volume-icon setting is a global, so it is cleared first in case an earlier test left an
  // icon configured.
  HBFUSE__configure(nullptr, false);
  FakeNode node;
  node.created = 1500000000250;
  FakeApp app(&node);
  HBFUSEXTimes times;
  // 1500000000250 ms splits into 1500000000 seconds and 250000000 ns; the backup time is zero.
  ASSERT_EQ(HBFUSE__getxtimes(&app, 70, &times), 0);
  EXPECT_EQ(times.creation.tv_sec, 1500000000);
  EXPECT_EQ(times.creation.tv_nsec, 250000000);
  EXPECT_EQ(times.backup.tv_sec, 0);
  EXPECT_EQ(HBFUSE__getxtimes(&app, 99, &times), ENOENT);

  kxtest::TempDir dir;
  std::string icon = dir.path() + "/icon.icns";
  std::ofstream(icon) << "icns";
  // With a regular icon file configured, the faked volume-icon inode is answered too, with a zero
  // creation time.
  HBFUSE__configure(icon.c_str(), false);
  ASSERT_EQ(HBFUSE__getxtimes(&app, HBFUSE_INO_VOLICON, &times), 0);
  EXPECT_EQ(times.creation.tv_sec, 0);
  // The global is reset so later tests start with no icon.
  HBFUSE__configure(nullptr, false);
}

TEST(HbfuseMacOnly, SetattrXChangesSizeAndTimesAndReportsAFailedSize) {
  FakeNode node;
  FakeApp app(&node);
  // The valid bits choose which fields apply; the mode is requested as well, but the check below
  // shows it is not applied.
  HBFUSESetattrX a = {};
  a.valid = HBFUSE_SETATTRX_SIZE | HBFUSE_SETATTRX_MODIFIEDTIME | HBFUSE_SETATTRX_CREATIONTIME |
            HBFUSE_SETATTRX_MODE;
  a.size = 42;
  // Nanoseconds are cut down to whole milliseconds: 5000000 ns adds 5 ms, and 999999999 ns adds
  // 999 ms rather than rounding up to the next second.
  a.modifiedTime = {1700000000, 5000000};
  a.creationTime = {1600000000, 999999999};
  a.mode = 0777;
  struct stat st;
  ASSERT_EQ(HBFUSE__setattrX(&app, 70, &a, &st), 0);
  EXPECT_EQ(node.sizeSet, 42);
  EXPECT_EQ(node.modifiedSet, 1700000000005);
  EXPECT_EQ(node.createdSet, 1600000000999);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0664));  // the mode is not changed
  node.sizeResult = BRERROR_IO;
  // With the node refusing the resize with BRERROR_IO, the call answers EIO.
  EXPECT_EQ(HBFUSE__setattrX(&app, 70, &a, &st), EIO);
  EXPECT_EQ(HBFUSE__setattrX(&app, 99, &a, &st), ENOENT);
}

TEST(HbfuseFaked, TheRootAppleDoubleCarriesTheCustomIconFlag) {
  // The root's faked AppleDouble data is a fixed 4096-byte global that is compared byte for byte.
  ASSERT_EQ(g_rootXattr_size, 4096u);
  const uint8_t *b = g_rootXattr;
  EXPECT_EQ(memcmp(b, "\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        \x00\x02", 26), 0);
  // Finder information at 50, resource fork ending at 4096.
  EXPECT_EQ(memcmp(b + 26, "\x00\x00\x00\x09\x00\x00\x00\x32\x00\x00\x0e\xb0", 12), 0);
  EXPECT_EQ(memcmp(b + 38, "\x00\x00\x00\x02\x00\x00\x0e\xe2\x00\x00\x01\x1e", 12), 0);
  // The byte at 50 + 8 must be 0x04 and the one after it must be clear.
  EXPECT_EQ(b[50 + 8], 0x04);
  EXPECT_EQ(b[50 + 9], 0x00);
  EXPECT_EQ(memcmp(b + 84, "ATTR", 4), 0);
  EXPECT_EQ(memcmp(b + 0xEE2 + 16, "This resource fork intentionally left blank", 43), 0);
}

TEST(HbfuseFaked, AnIconThatIsNotARegularFileIsIgnored) {
  kxtest::TempDir dir;
  // A directory is not a regular file, so no icon is kept; the second argument alone sets
  // g_noTrashes.
  HBFUSE__configure(dir.path().c_str(), true);
  EXPECT_EQ(g_volicon, nullptr);
  EXPECT_TRUE(g_noTrashes);
  std::string icon = dir.path() + "/icon.icns";
  std::ofstream(icon) << "0123456789";
  HBFUSE__configure(icon.c_str(), false);
  ASSERT_NE(g_volicon, nullptr);
  struct stat st;
  // The faked icon inode reports the icon file's real size, 10 bytes, with file mode 0664.
  HBFUSE__fakedAttributes(&st, HBFUSE_INO_VOLICON);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0664));
  HBFUSE__fakedAttributes(&st, HBFUSE_INO_APPLEDOUBLE);
  // The AppleDouble inode's size matches g_rootXattr_size.
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_ino, HBFUSE_INO_APPLEDOUBLE);
  HBFUSE__configure(nullptr, false);
}

// The notice goes to the runtime folder of the test's own making.
class DriveNotice : public ::testing::Test {
 protected:
  // XDG_RUNTIME_DIR is pointed at the test's temporary folder so the socket path resolves inside
  // it; any earlier value is saved for TearDown.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    const char *old = getenv("XDG_RUNTIME_DIR");
    if (old) saved_ = old, hadOld_ = true;
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  // The listener is closed, and the saved XDG_RUNTIME_DIR is put back, or removed if there was
  // none.
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (hadOld_)
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  kxtest::TempDir dir_;
  std::string saved_;
  bool hadOld_ = false;
  // A value of -1 means there is no listener to close.
  int fd_ = -1;
};

TEST_F(DriveNotice, ABoundListenerReceivesOneEscapedDatagram) {
  char path[256];
  ASSERT_EQ(platform__notifySocketPath(path, sizeof path), 0);
  EXPECT_EQ(std::string(path), dir_.path() + "/kexaro/com.zv.print.error-during-drive-update");
  // Listening creates the socket's parent folder, and its mode must be exactly 0700.
  ASSERT_EQ(platform__listenDriveNotice(&fd_), 0);
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/kexaro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Quotes, a backslash, a newline, a control byte and a two-byte UTF-8 character must all survive
  // escaping and unescaping.
  const char *name = "My \"Cloud\"\\\n\x01 \xc3\xa9";
  ASSERT_EQ(platform__sendDriveNotice(name, "svc-1", "dev-1"), 0);
  PlatformDriveNotice notice;
  ASSERT_EQ(platform__receiveDriveNotice(fd_, 5000, &notice), 0);
  EXPECT_STREQ(notice.object, "zx4417fs");
  EXPECT_STREQ(notice.name, name);
  EXPECT_STREQ(notice.serviceID, "svc-1");
  EXPECT_STREQ(notice.deviceID, "dev-1");
  // A second receive with timeout 0 finds nothing, which shows the send produced exactly one
  // datagram.
  EXPECT_EQ(platform__receiveDriveNotice(fd_, 0, &notice), BRERROR_TIMED_OUT);

  char text[512];
  // The text is one JSON object with the keys in a fixed order and the quote escaped; a positive
  // return is taken to mean it was written.
  ASSERT_GT(platform__formatDriveNotice(text, sizeof text, "a\"b", "s", "d"), 0);
  EXPECT_STREQ(
      text, "{\"object\":\"zx4417fs\",\"name\":\"a\\\"b\",\"serviceID\":\"s\",\"deviceID\":\"d\"}");
}

TEST_F(DriveNotice, WithoutAListenerTheNoticeIsDropped) {
  // With no listener bound the notice is refused, and once the listener is closed the send is
  // refused the same way.
  EXPECT_EQ(platform__sendDriveNotice("n", "s", "d"), BRERROR_NO_CONNECTION);
  ASSERT_EQ(platform__listenDriveNotice(&fd_), 0);
  close(fd_);
  fd_ = -1;
  EXPECT_EQ(platform__sendDriveNotice("n", "s", "d"), BRERROR_NO_CONNECTION);
}

TEST_F(DriveNotice, AFolderOpenToOthersIsRefused) {
  ASSERT_EQ(platform__listenDriveNotice(&fd_), 0);
  // Once the folder is open to others, both sending and a second listen are refused; the 0700 mode
  // is set back before the test ends.
  ASSERT_EQ(chmod((dir_.path() + "/kexaro").c_str(), 0777), 0);
  EXPECT_EQ(platform__sendDriveNotice("n", "s", "d"), BRERROR_NOT_AUTHORIZED);
  int second = -1;
  EXPECT_EQ(platform__listenDriveNotice(&second), BRERROR_NOT_AUTHORIZED);
  ASSERT_EQ(chmod((dir_.path() + "/kexaro").c_str(), 0700), 0);
}

TEST_F(DriveNotice, MalformedDatagramsAreRefused) {
  ASSERT_EQ(platform__listenDriveNotice(&fd_), 0);
  // Datagrams are sent straight to the socket path, so malformed text reaches the receiver without
  // passing through the formatter.
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_EQ(platform__notifySocketPath(address.sun_path, sizeof address.sun_path), 0);
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  // The list holds an empty datagram, an unclosed object, the wrong object value, a lone surrogate
  // escape and a JSON array.
  const char *bad[] = {"",
                       "{",
                       "{\"object\":\"zx4417fs\"",
                       "{\"object\":\"other\"}",
                       "{\"object\":\"zx4417fs\",\"name\":\"\\ud800\"}",
                       "[1]"};
  for (const char *text : bad) {
    ASSERT_EQ(sendto(s, text, strlen(text), 0, (sockaddr *)&address, sizeof address),
              (ssize_t)strlen(text));
    PlatformDriveNotice notice;
    // Each bad datagram is read and refused on its own, so the next receive sees the next one.
    EXPECT_EQ(platform__receiveDriveNotice(fd_, 5000, &notice), BRERROR_INVALID_ARGUMENT) << text;
  }
  close(s);
}

}  // namespace

TEST(HbfuseReadahead, MountDeviceIsTheLastFuseMountAtThePath) {
  const char *mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 0:40 / /tmp/my\\040drive rw,nosuid - fuse.kexarofs kexarofs rw,user_id=0\n"
      "41 22 8:1 / /tmp/disk rw - ext4 /dev/sda1 rw\n"
      "45 40 0:44 / /tmp/my\\040drive rw,nosuid - fuse.kexarofs kexarofs rw,user_id=0\n"
      "50 22 0:45 / /tmp/other rw shared:1 master:2 - fuse kexarofs rw\n"
      "truncated line\n";
  char device[16];
  ASSERT_TRUE(HBFUSE__mountDevice(mountinfo, "/tmp/my drive", device, sizeof device));
  EXPECT_STREQ(device, "0:44");
  ASSERT_TRUE(HBFUSE__mountDevice(mountinfo, "/tmp/other", device, sizeof device));
  EXPECT_STREQ(device, "0:45");
  // ext4 is not a FUSE type, and "/tmp/my" must match a whole mount point, not a prefix.
  EXPECT_FALSE(HBFUSE__mountDevice(mountinfo, "/tmp/disk", device, sizeof device));
  EXPECT_FALSE(HBFUSE__mountDevice(mountinfo, "/tmp/my", device, sizeof device));
  // Four bytes cannot hold "0:45" plus its terminator, so the lookup fails rather than truncating;
  // empty input finds nothing.
  EXPECT_FALSE(HBFUSE__mountDevice(mountinfo, "/tmp/other", device, 4));
  EXPECT_FALSE(HBFUSE__mountDevice("", "/tmp/other", device, sizeof device));
}
