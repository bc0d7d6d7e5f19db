// The shared fixtures themselves: later subsystems build their tests on them.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "testing/kx_cloud.h"
#include "testing/kx_tempdir.h"

namespace {

// Any stat failure counts as absent, not only ENOENT, so a check for "gone" passes on any error
// stat reports.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The folder has to vanish at the closing brace even after the test removes the permissions the
// first removal attempt needs.
TEST(KxTempDirTest, RemovesTheWholeTreeEvenWithoutPermissions) {
  std::string path;
  {
    kxtest::TempDir dir("kx_testing");
    ASSERT_TRUE(dir.ok());
    path = dir.path();
    EXPECT_EQ(dir.path("a/b"), path + "/a/b");
    ASSERT_TRUE(dir.mkdirs("a/b/c"));
    ASSERT_TRUE(dir.write("a/b/c/file", "text"));
    EXPECT_EQ(dir.read("a/b/c/file"), "text");
    EXPECT_EQ(dir.read("missing"), "");
    // The mode 0 on a/b blocks listing it, and 0500 on a blocks deleting entries from it, so for
    // an ordinary user the first remove_all fails and the destructor must reopen the tree through
    // allowAll before retrying.
    ASSERT_EQ(chmod(dir.path("a/b").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.path("a").c_str(), 0500), 0);
  }
  // The destructor ran at the closing brace; if removal had still failed, it would also have
  // recorded a failure.
  EXPECT_FALSE(exists(path));
}

TEST(KxTempDirTest, EveryFolderIsItsOwn) {
  kxtest::TempDir first("kx_testing"), second("kx_testing");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.path(), second.path());
  std::string gone = first.path();
  EXPECT_TRUE(first.remove());
  EXPECT_FALSE(exists(gone));
  EXPECT_TRUE(exists(second.path()));
  // The first call cleared path_, so this one takes the empty-path branch and returns true without
  // touching the file system.
  EXPECT_TRUE(first.remove()) << "a second removal is harmless";
}

TEST(KxCloudProcessTest, StartsOnItsOwnPortAndStopsWhenItGoes) {
  pid_t pid;
  std::string data;
  {
    kxtest::KxCloudProcess one, two;
    KX_START_KXCLOUD(one);
    KX_START_KXCLOUD(two);
    EXPECT_EQ(one.url(), "http://127.0.0.1:" + std::to_string(one.port()));
    EXPECT_GT(one.port(), 0);
    EXPECT_NE(one.port(), two.port());
    EXPECT_NE(one.data().path(), two.data().path());
    EXPECT_EQ(one.rpcUrl(), one.url() + "/svc/api");
    pid = one.pid();
    data = one.data().path();
    EXPECT_EQ(kill(pid, 0), 0);
  }
  // Signal 0 only probes for the process; after the scope ends, -1 with ESRCH means it no longer
  // exists.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(exists(data));
}

TEST(KxCloudProcessTest, RestartKeepsTheDataFolder) {
  kxtest::KxCloudProcess cloud;
  KX_START_KXCLOUD(cloud);
  ASSERT_TRUE(cloud.data().write("marker", "kept"));
  cloud.stop();
  EXPECT_FALSE(cloud.running());
  EXPECT_EQ(cloud.url(), "");
  ASSERT_TRUE(cloud.restart()) << cloud.error();
  EXPECT_TRUE(cloud.running());
  EXPECT_EQ(cloud.data().read("marker"), "kept");
}

TEST(KxCloudProcessTest, ArgumentsTheServiceRefusesAreAStartFailure) {
  // When CI is set, an unbuilt service is a failure instead of a skip, so CI runs cannot pass
  // quietly without it.
  if (!kxtest::KxCloudProcess::built()) {
    if (getenv("CI")) FAIL() << "kxcloud is not built at " << kxtest::KxCloudProcess::binary();
    GTEST_SKIP() << "kxcloud is not built at " << kxtest::KxCloudProcess::binary();
  }
  kxtest::KxCloudProcess cloud({"--fail", "no-colons"});
  EXPECT_FALSE(cloud.start());
  EXPECT_NE(cloud.error(), "");
  EXPECT_FALSE(cloud.running());
}

}  // namespace
