// The program as a user starts it: what it prints and how it ends, and what
// other local users can see of its secrets.
#include <dirent.h>

#include <fstream>
#include <string>

#include "drive_fixture.h"

namespace {

using kxtest::Drive;

TEST(DriveProgram, TerminatingOptionsMissingMountPointAndFailedMountEndWithTheirCodes) {
  Drive drive;
  KX_REQUIRE(kxtest::KxCloudProcess::built(), "kxcloud built");
  KX_REQUIRE(Drive::daemonBuilt(), "kexarofs built at " KEXAROFS_BIN);
  KX_REQUIRE(access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse");
  ASSERT_TRUE(drive.cloud().start()) << drive.cloud().error();
  std::string output;

  // The first terminating option ends the program before later ones count.
  EXPECT_EQ(drive.runToExit({"--ver", "--help"}, &output), 0);
  EXPECT_EQ(output, "4.5.5.14\n");
  EXPECT_EQ(drive.runToExit({"--notrashes", "--version"}, &output), 0);
  EXPECT_EQ(output, "MACOSX GENERIC - 4.5.5.14\n");
  EXPECT_EQ(drive.runToExit({"-?"}, &output), 0);
  EXPECT_EQ(output.rfind("Usage:\n  kexarofs [options]\n", 0), 0u) << output;

  EXPECT_EQ(drive.runToExit({"--mountpoint", ""}, &output), 4);
  EXPECT_NE(output.find("ERROR: No mountpoint specified!\n"), std::string::npos) << output;

  // A mount point that cannot exist (below a file): signed in, then the
  // mount fails.
  std::string file = drive.scratch("a-file");
  std::ofstream(file) << "not a folder";
  EXPECT_EQ(drive.runToExit({"--mountpoint", file + "/drive"}, &output, 20000), 1);
  EXPECT_NE(output.find("Mount failed!"), std::string::npos) << output;
  EXPECT_NE(output.find("Application Gracefully exiting..."), std::string::npos) << output;

  // The daemon makes a missing mount point with its parents before it
  // mounts, with the creation mask it was given, never world-writable (here
  // libfuse then refuses the option list).
  mode_t previous = umask(022);
  std::string made = drive.scratch("made/for/the/drive");
  EXPECT_EQ(
      drive.runToExit({"--mountpoint", made, "--fuseopts", "no_such_option_xyz"}, &output, 20000),
      1)
      << output;
  umask(previous);
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0) << output;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(DriveProgram, ATokenGivenOnTheCommandLineLeavesTheProcessTableAndTheLog) {
  Drive drive({}, {"--valtoken", "demo-token"}, "");
  KX_START_DRIVE(drive);
  pid_t pid = drive.daemonPid();
  ASSERT_GT(pid, 0);
  std::string cmdline = kxtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find("--valtoken"), std::string::npos);
  EXPECT_EQ(cmdline.find("demo-token"), std::string::npos) << "other users can read it";
  // Signed in with it all the same.
  struct stat st;
  EXPECT_EQ(stat(drive.path("Kexaro Cloud/Documents/Welcome.txt").c_str(), &st), 0);
  EXPECT_EQ(drive.log().find("demo-token"), std::string::npos) << drive.log();
}

}  // namespace
