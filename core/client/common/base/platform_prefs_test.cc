/*
 * Tests the preference store in a private temporary folder named through KX_CONFIG_DIR. It covers
 * the folder choice, writing and removing names, two writer processes at once, and writers killed
 * by SIGKILL. Forked children report to the parent through pipes, and a before-rename hook lets
 * one child stop while it holds the lock.
 */
#include "base/platform_prefs.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/kx_tempdir.h"

namespace {

constexpr const char *kDomain = "com.kexaro.prefs-test";

class PlatformPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    setenv("KX_CONFIG_DIR", dir_.path("nested/kexaro").c_str(), 1);
  }
  void TearDown() override { unsetenv("KX_CONFIG_DIR"); }
  kxtest::TempDir dir_{"platform_prefs"};
};

// Any failure becomes "<code>", which never equals a stored number and shows the error in the
// assertion message. An absent name gives "<", then BRERROR_NO_ENTRY, then ">".
std::string valueOf(const char *name) {
  std::string value;
  brerror_t err = platformprefs__read(kDomain, name, &value);
  return err == 0 ? value : "<" + std::to_string(err) + ">";
}

int g_reportFd = -1;

// Used as the before-rename hook. The byte tells the parent that the new file is written but not
// yet renamed, with the lock held. The child then sleeps until it is killed; exit status 3 marks a
// failed report.
void reportAndWait() {
  char c = 'h';
  if (write(g_reportFd, &c, 1) != 1) _exit(3);
  for (;;) pause();
}

// Runs `body` in a child process; returns its pid.
template <typename F>
pid_t spawn(F body) {
  pid_t pid = fork();
  // _exit skips atexit handlers and stdio flushing, so the child runs no test-framework teardown,
  // and the body's return value becomes its exit status.
  if (pid == 0) _exit(body());
  return pid;
}

bool exitedCleanly(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST_F(PlatformPrefsTest, FolderFollowsOverrideThenUser) {
  EXPECT_EQ(platformprefs__folder(), dir_.path("nested/kexaro"));
  unsetenv("KX_CONFIG_DIR");
  setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  if (geteuid() == 0) {
    EXPECT_EQ(platformprefs__folder(), "/etc/kexaro");
  } else {
    EXPECT_EQ(platformprefs__folder(), dir_.path("kexaro"));
  }
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(PlatformPrefsTest, WriteCreatesFolderAndRemovesNames) {
  EXPECT_EQ(valueOf("a"), "<" + std::to_string(BRERROR_NO_ENTRY) + ">");
  ASSERT_EQ(platformprefs__write(kDomain, "a", "1"), 0);
  ASSERT_EQ(platformprefs__write(kDomain, "b", "2"), 0);
  EXPECT_EQ(valueOf("a"), "1");
  ASSERT_EQ(platformprefs__write(kDomain, "a", nullptr), 0);
  EXPECT_EQ(valueOf("a"), "<" + std::to_string(BRERROR_NO_ENTRY) + ">");
  EXPECT_EQ(valueOf("b"), "2");
}

TEST_F(PlatformPrefsTest, TwoProcessesWritingDifferentNamesLoseNothing) {
  constexpr int kWrites = 200;
  // Each child blocks in read until every write end is closed: the parent's copy and each child's
  // own. Only then does read return 0. Any byte or error makes the child return 2.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  auto writer = [&](char who) {
    return spawn([&, who] {
      close(gate[1]);
      char c;
      if (read(gate[0], &c, 1) != 0) return 2;
      for (int i = 0; i < kWrites; ++i) {
        // The names run "a0".."a199" and "b0".."b199", each with value i*7; for example "a3" holds
        // "21". A write based on a stale copy of the file would drop the other process's names and
        // raise `missing`.
        std::string name = std::string(1, who) + std::to_string(i);
        if (platformprefs__write(kDomain, name.c_str(), std::to_string(i * 7).c_str()) != 0)
          return 1;
      }
      return 0;
    });
  };
  pid_t first = writer('a');
  pid_t second = writer('b');
  close(gate[0]);
  close(gate[1]);  // both start together
  ASSERT_TRUE(exitedCleanly(first));
  ASSERT_TRUE(exitedCleanly(second));

  int missing = 0;
  for (char who : {'a', 'b'}) {
    for (int i = 0; i < kWrites; ++i) {
      std::string name = std::string(1, who) + std::to_string(i);
      if (valueOf(name.c_str()) != std::to_string(i * 7)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

TEST_F(PlatformPrefsTest, WriterKilledWhileHoldingLockLeavesOldFile) {
  ASSERT_EQ(platformprefs__write(kDomain, "key", "old"), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = spawn([&] {
    close(report[0]);
    g_reportFd = report[1];
    platformprefs__setBeforeRenameHook(reportAndWait);
    platformprefs__write(kDomain, "key", "new");
    return 4;
  });
  close(report[1]);
  char c;
  ASSERT_EQ(read(report[0], &c, 1), 1);  // the child holds the lock now
  close(report[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  EXPECT_EQ(valueOf("key"), "old");
  // The lock died with its holder.
  ASSERT_EQ(platformprefs__write(kDomain, "key", "after"), 0);
  EXPECT_EQ(valueOf("key"), "after");
}

TEST_F(PlatformPrefsTest, WriterKilledAtAnyPointLeavesWholeFile) {
  // A 64 KiB value makes each write long enough that the kill often lands inside one.
  const std::string padding(64 * 1024, 'p');
  for (int round = 0; round < 3; ++round) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = spawn([&] {
      close(report[0]);
      for (int i = 0;; ++i) {
        std::string value = std::to_string(i) + ":" + padding;
        if (platformprefs__write(kDomain, "big", value.c_str()) != 0) return 1;
        if (write(report[1], &i, sizeof i) != sizeof i) return 2;
      }
    });
    close(report[1]);
    int last = -1;
    while (last < 10 + round * 5) ASSERT_EQ(read(report[0], &last, sizeof last), 4);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(report[0]);

    const std::string value = valueOf("big");
    const size_t colon = value.find(':');
    ASSERT_NE(colon, std::string::npos) << value.substr(0, 40);
    const int seen = std::stoi(value.substr(0, colon));
    // The child can finish more writes between its last report and the kill, hence >=. An equal
    // padding shows the value was not cut short.
    EXPECT_GE(seen, last);
    EXPECT_EQ(value.substr(colon + 1), padding);
  }
}
