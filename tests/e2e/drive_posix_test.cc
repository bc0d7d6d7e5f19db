// What programs rely on from a file system, through a real mount: the file
// calls one by one, then whole tools (cp -a, rsync -a, tar, an editor's save)
// moving trees in and out and back byte-identical. Contents are checked
// after a remount, or at the service itself, so that the kernel's page cache
// cannot stand in for what was really stored.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "drive_fixture.h"

using kxtest::Drive;
using kxtest::pattern;
using kxtest::sh;
using kxtest::shellQuote;

namespace {

bool writeAt(const std::string &path, int flags, const std::string &data, off_t offset = -1) {
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  ssize_t n = offset < 0 ? write(fd, data.data(), data.size())
                         : pwrite(fd, data.data(), data.size(), offset);
  bool ok = n == static_cast<ssize_t>(data.size());
  return close(fd) == 0 && ok;
}

class DrivePosix : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_START_DRIVE(drive_);
    work_ = drive_.path("Kexaro Cloud/Work");
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0) << strerror(errno);
  }
  std::string at(const std::string &name) const { return work_ + "/" + name; }
  // Mounts again, so that what follows reads what the service stored.
  void remount() { ASSERT_TRUE(drive_.mount()) << drive_.error(); }

  Drive drive_;
  std::string work_;
};

TEST_F(DrivePosix, CreateWriteAppendOverwriteAndTruncateKeepExactBytes) {
  std::string path = at("file.bin");
  std::string expected = pattern(300000, 1);
  ASSERT_TRUE(writeAt(path, O_WRONLY | O_CREAT | O_EXCL, expected));

  std::string tail = pattern(70000, 2);
  ASSERT_TRUE(writeAt(path, O_WRONLY | O_APPEND, tail));
  expected += tail;

  std::string middle = pattern(5000, 3);
  ASSERT_TRUE(writeAt(path, O_WRONLY, middle, 123457));
  expected.replace(123457, middle.size(), middle);

  ASSERT_EQ(truncate(path.c_str(), 200001), 0) << strerror(errno);
  expected.resize(200001);
  EXPECT_EQ(kxtest::readFile(path), expected);

  // Growing fills with zeros; a write past the end leaves a zero gap.
  ASSERT_EQ(truncate(path.c_str(), 250000), 0) << strerror(errno);
  expected.resize(250000, '\0');
  ASSERT_TRUE(writeAt(path, O_WRONLY, "end", 260000));
  expected.resize(260000, '\0');
  expected += "end";

  remount();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
  EXPECT_EQ(kxtest::readFile(path) == expected, true);
  std::string remote;
  ASSERT_TRUE(drive_.remoteContent("Work/file.bin", &remote));
  EXPECT_EQ(remote == expected, true) << "the service holds " << remote.size() << " bytes";

  // Down to nothing, through an open descriptor.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
  remount();
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(DrivePosix, RenameOverAnExistingFileReplacesIt) {
  ASSERT_TRUE(writeAt(at("old"), O_WRONLY | O_CREAT, "old content"));
  ASSERT_TRUE(writeAt(at("new"), O_WRONLY | O_CREAT, "new content, longer"));
  ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
  ASSERT_EQ(rename(at("new").c_str(), at("old").c_str()), 0) << strerror(errno);
  // Across folders too, onto a name that does not exist yet.
  ASSERT_EQ(rename(at("old").c_str(), at("sub/moved").c_str()), 0) << strerror(errno);
  remount();
  struct stat st;
  EXPECT_EQ(stat(at("new").c_str(), &st), -1);
  EXPECT_EQ(stat(at("old").c_str(), &st), -1);
  EXPECT_EQ(kxtest::readFile(at("sub/moved")), "new content, longer");
}

TEST_F(DrivePosix, AFileRenamedWhileOpenKeepsWhatIsWrittenThroughIt) {
  // As a download does: create, write, move to the final name, write on,
  // close. Reads through the same descriptor and after it see every byte.
  int fd = open(at("part").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string first = pattern(100000, 11), second = pattern(50000, 12);
  ASSERT_EQ(pwrite(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(rename(at("part").c_str(), at("done").c_str()), 0) << strerror(errno);
  ASSERT_EQ(pwrite(fd, second.data(), second.size(), 200000), static_cast<ssize_t>(second.size()));
  std::string expected = first + std::string(100000, '\0') + second;
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
  std::string back(expected.size() + 10, '\0');
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(expected.size()));
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_EQ(stat(at("done").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
  EXPECT_TRUE(kxtest::readFile(at("done")) == expected) << "the drive shows a stale size";
  std::string remote;
  ASSERT_TRUE(drive_.remoteContent("Work/done", &remote));
  EXPECT_TRUE(remote == expected) << "the service holds " << remote.size() << " bytes";
}

std::set<std::string> names(const std::string &folder) {
  std::set<std::string> out;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return {"<no listing>"};
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
  }
  closedir(dir);
  return out;
}

// A folder listed again at once is shown from the kernel's copy; whatever is
// changed through the mount shows in the very next listing all the same.
TEST_F(DrivePosix, AFolderListedAgainShowsChangesMadeThroughTheMountAtOnce) {
  ASSERT_TRUE(writeAt(at("a"), O_WRONLY | O_CREAT, "a"));
  ASSERT_TRUE(writeAt(at("b"), O_WRONLY | O_CREAT, "b"));
  ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
  using Names = std::set<std::string>;
  EXPECT_EQ(names(work_), (Names{"a", "b", "sub"}));
  EXPECT_EQ(names(work_), (Names{"a", "b", "sub"}));
  EXPECT_EQ(names(at("sub")), Names{});
  ASSERT_TRUE(writeAt(at("c"), O_WRONLY | O_CREAT, "c"));
  EXPECT_EQ(names(work_), (Names{"a", "b", "c", "sub"}));
  ASSERT_EQ(unlink(at("a").c_str()), 0);
  EXPECT_EQ(names(work_), (Names{"b", "c", "sub"}));
  ASSERT_EQ(rename(at("b").c_str(), at("sub/b").c_str()), 0);
  EXPECT_EQ(names(work_), (Names{"c", "sub"}));
  EXPECT_EQ(names(at("sub")), Names{"b"});
  ASSERT_EQ(rename(at("c").c_str(), at("d").c_str()), 0);
  EXPECT_EQ(names(work_), (Names{"d", "sub"}));
  ASSERT_EQ(unlink(at("sub/b").c_str()), 0);
  ASSERT_EQ(rmdir(at("sub").c_str()), 0);
  EXPECT_EQ(names(work_), Names{"d"});
}

TEST_F(DrivePosix, FoldersAreMadeAndRemovedOnlyWhenEmpty) {
  ASSERT_EQ(mkdir(at("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("a/b").c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(mkdir(at("a").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(writeAt(at("a/b/f"), O_WRONLY | O_CREAT, "x"));
  EXPECT_EQ(rmdir(at("a/b").c_str()), -1) << "a folder with a file was removed";
  EXPECT_EQ(kxtest::readFile(at("a/b/f")), "x");
  ASSERT_EQ(unlink(at("a/b/f").c_str()), 0);
  EXPECT_EQ(rmdir(at("a/b").c_str()), 0) << strerror(errno);
  EXPECT_EQ(rmdir(at("a").c_str()), 0) << strerror(errno);
  remount();
  struct stat st;
  EXPECT_EQ(stat(at("a").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DrivePosix, TouchDSetsTheModifiedTimeThatStays) {
  ASSERT_TRUE(writeAt(at("dated"), O_WRONLY | O_CREAT, "x"));
  ASSERT_EQ(sh("TZ=UTC touch -d '2020-01-02 03:04:05' " + shellQuote(at("dated"))), 0);
  struct stat st;
  ASSERT_EQ(stat(at("dated").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1577934245);
  remount();
  ASSERT_EQ(stat(at("dated").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1577934245);
  EXPECT_EQ(kxtest::readFile(at("dated")), "x");
}

// A local tree with nested folders, an empty file, a large one and one of
// odd size, with set times.
void makeTree(const std::string &root) {
  ASSERT_EQ(
      sh("mkdir -p " + shellQuote(root + "/deep/er/est") + " " + shellQuote(root + "/empty dir")),
      0);
  ASSERT_TRUE(writeAt(root + "/big.bin", O_WRONLY | O_CREAT, pattern(3 * 1024 * 1024 + 17, 7)));
  ASSERT_TRUE(writeAt(root + "/deep/odd.bin", O_WRONLY | O_CREAT, pattern(65537, 8)));
  ASSERT_TRUE(writeAt(root + "/deep/er/est/note.txt", O_WRONLY | O_CREAT, "hello\n"));
  ASSERT_TRUE(writeAt(root + "/deep/er/zero", O_WRONLY | O_CREAT, ""));
  ASSERT_TRUE(writeAt(root + "/name with spaces & marks!.txt", O_WRONLY | O_CREAT, "marks"));
  ASSERT_EQ(sh("TZ=UTC find " + shellQuote(root) + " -exec touch -h -d '2019-05-06 07:08:09' {} +"),
            0);
}

// Byte-identical trees (names, folders, contents).
void expectSameTree(const std::string &a, const std::string &b) {
  std::string out = a + ".diff";
  EXPECT_EQ(
      sh("diff -r " + shellQuote(a) + " " + shellQuote(b) + " > " + shellQuote(out) + " 2>&1"), 0)
      << kxtest::readFile(out);
}

TEST_F(DrivePosix, CopyToolsMoveTreesInAndOutByteIdentical) {
  struct Case {
    const char *folder;
    std::string in, out;  // commands with SRC and DST
    bool keepsTimes;
  };
  const Case cases[] = {
      {"cp", "cp -a SRC/. DST", "cp -a SRC/. DST", true},
      {"rsync", "rsync -a SRC/ DST/", "rsync -a SRC/ DST/", true},
      {"tar", "tar -C SRC -cf - . | tar -C DST -xf -", "cp -r SRC/. DST", false},
  };
  std::string source = drive_.scratch("source");
  makeTree(source);
  if (HasFatalFailure()) return;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::string inside = at(c.folder), back = drive_.scratch(std::string("back-") + c.folder);
    ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(back.c_str(), 0755), 0);
    auto run = [](std::string command, const std::string &src, const std::string &dst) {
      command.replace(command.find("SRC"), 3, shellQuote(src));
      command.replace(command.find("DST"), 3, shellQuote(dst));
      return sh(command + " 2>&1");
    };
    EXPECT_EQ(run(c.in, source, inside), 0);
    expectSameTree(source, inside);
    remount();
    EXPECT_EQ(run(c.out, inside, back), 0);
    expectSameTree(source, back);
    // Modified times travel both ways with the preserving tools; tar keeps
    // them on the way in.
    struct stat st;
    ASSERT_EQ(stat((inside + "/deep/odd.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1557126489);
    ASSERT_EQ(stat((back + "/deep/odd.bin").c_str(), &st), 0);
    if (c.keepsTimes) {
      EXPECT_EQ(st.st_mtime, 1557126489);
    }
  }
  // rsync again finds nothing to send: names, sizes and times all agree
  // (the drive keeps no modes, and folder times move with their contents).
  std::string out = drive_.scratch("rsync.out");
  EXPECT_EQ(sh("rsync -ai --no-perms --omit-dir-times " + shellQuote(source + "/") + " " +
               shellQuote(at("rsync") + "/") + " > " + shellQuote(out)),
            0);
  EXPECT_EQ(kxtest::readFile(out), "");
}

TEST_F(DrivePosix, AnEditorsSaveThroughATemporaryFileAndRenameKeepsOneFile) {
  std::string doc = at("doc.txt");
  ASSERT_TRUE(writeAt(doc, O_WRONLY | O_CREAT, "version 1\n"));
  for (int version = 2; version <= 4; ++version) {
    // As editors do: write the whole new text beside it, fsync, rename over.
    std::string temp = at(".doc.txt.swp");
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string text = "version " + std::to_string(version) + "\n" + pattern(10000, version);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(fsync(fd), 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(rename(temp.c_str(), doc.c_str()), 0) << strerror(errno);
    EXPECT_EQ(kxtest::readFile(doc), text);
  }
  remount();
  EXPECT_EQ(kxtest::readFile(doc).substr(0, 10), "version 4\n");
  std::string out = drive_.scratch("ls.out");
  ASSERT_EQ(sh("ls -A " + shellQuote(work_) + " > " + shellQuote(out)), 0);
  EXPECT_EQ(kxtest::readFile(out), "doc.txt\n");
}

}  // namespace
