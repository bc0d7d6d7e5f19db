// The drive's own edge cases as a program sees them through a real mount:
// names the service cannot hold, names it holds in another form, the root's
// special names, a large folder, album permissions, the unsupported
// operations and a refused sign-in.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "drive_fixture.h"

using kxtest::Drive;

namespace {

// The names in `folder` in the order readdir gives them, without "." and "..".
std::vector<std::string> listNames(const std::string &folder, int *error = nullptr) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (!dir) {
    if (error) *error = errno;
    return names;
  }
  // errno is cleared before each readdir, so a nonzero value after the loop means readdir failed
  // and did not simply reach the end; when opendir fails, error gets its errno and the list is
  // empty.
  errno = 0;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (error) *error = errno;
  closedir(dir);
  return names;
}

// Uses one write call, and returns true only when that call took every byte and close also
// succeeded.
bool writeWhole(const std::string &path, const std::string &content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

// The root must list exactly these four entries, with no others.
TEST(DriveEdges, TheRootShowsTheOnlineServicesAndTeamFoldersButNotTheInformationFile) {
  Drive drive;
  KX_START_DRIVE(drive);
  std::vector<std::string> names = listNames(drive.mountpoint());
  std::set<std::string> shown(names.begin(), names.end());
  EXPECT_EQ(shown,
            (std::set<std::string>{"Kexaro Cloud", "Photos Drive", "Backup", "Team Folders"}));

  // Looked up by name, never listed: it names every shown service.
  std::string info = kxtest::readFile(drive.path(".com.zv.ZX4417Drive"));
  // The information file must name the listed services and must not name a device that the root
  // does not show.
  EXPECT_NE(info.find("<ZX4417Drive>"), std::string::npos) << info;
  EXPECT_NE(info.find("<name>Kexaro Cloud</name>"), std::string::npos) << info;
  EXPECT_NE(info.find("<serviceid>6b786364-0000-4000-8000-000000000002</serviceid>"),
            std::string::npos)
      << info;
  EXPECT_EQ(info.find("Old Laptop Disk"), std::string::npos) << info;

  // A file below the root reads through the mount with the content the service serves.
  EXPECT_EQ(kxtest::readFile(drive.path("Kexaro Cloud/Documents/Welcome.txt")),
            "Welcome to Kexaro Cloud, served by kxcloud.\n");
}

// Each case mounts a fresh drive with its own service and drive options, then checks the root's
// entries and one line of the information file.
TEST(DriveEdges, TheCommandLineChoosesWhatTheRootShows) {
  // The device agent's socket name is unique to this run: /tmp/<name>.
  const std::string agent = "kxe2eagent" + std::to_string(getpid());
  struct Case {
    const char *label;
    // cloudArgs go to the service process, daemonArgs to the drive.
    std::vector<std::string> cloudArgs, daemonArgs;
    std::set<std::string> root;
    const char *infoLine;  // a line of the drive information file
  };
  const Case cases[] = {
      {"direct to one service",
       {},
       {"--device", kxtest::kDemoDevice, "--service", kxtest::kDemoService},
       {"Documents", "Family Inbox", "Photos", "Trip 2011"},
       "<serviceid>6b786364-0000-4000-8000-000000000001</serviceid>"},
      {"one device", {}, {"--device", "den-pc"}, {"Photos Drive", "Backup"}, "<name>Backup</name>"},
      {"shared albums only",
       {},
       {"--justshares"},
       {"Trip 2011", "Family Inbox"},
       "<shared>1</shared>"},
      {"a skipped device",
       {},
       {"--skip-deviceid", "attic-laptop,den-pc"},
       {"Kexaro Cloud", "Team Folders"},
       "<name>Kexaro Cloud</name>"},
      {"the local device skipped",
       {"--agent", agent},
       {"--skip-local"},
       {"Kexaro Cloud", "Team Folders"},
       "<name>Kexaro Cloud</name>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Drive drive(c.cloudArgs, c.daemonArgs);
    // Set before KX_START_DRIVE, and used by the case that passes --agent to the service.
    drive.extraPreferences = {"agenturl=http://vqzl" + agent + "/svc/hbpctrl"};
    KX_START_DRIVE(drive);
    std::vector<std::string> names = listNames(drive.mountpoint());
    // Compared as sets, so the order readdir gives does not matter here.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.root);
    std::string info = kxtest::readFile(drive.path(".com.zv.ZX4417Drive"));
    EXPECT_NE(info.find(c.infoLine), std::string::npos) << info;
  }
}

TEST(DriveEdges, AMissingNameIsAbsentAndCanThenBeCreated) {
  Drive drive;
  KX_START_DRIVE(drive);
  std::string name = drive.path("Kexaro Cloud/Documents/later.txt");
  struct stat st;
  // Both a first and a repeated lookup of the absent name must answer ENOENT.
  for (int round = 0; round < 2; ++round) {
    errno = 0;
    EXPECT_EQ(stat(name.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  // Opening without O_CREAT is refused in the same way.
  EXPECT_EQ(open(name.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  // The kernel keeps the negative entry for a second; a create through the
  // mount must not be hidden by it.
  ASSERT_TRUE(writeWhole(name, "now\n"));
  // The size of 4 is the length of "now\n".
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(kxtest::readFile(name), "now\n");
}

TEST(DriveEdges, TrashesInTheRootIsRefusedWithNoTrashesAndOrdinaryBelowIt) {
  struct Case {
    std::vector<std::string> options;
    int rootErrno;
  };
  // With --notrashes the root's .Trashes is refused with EACCES; without it, the name is just
  // absent and gives ENOENT.
  for (const Case &c : {Case{{"--notrashes"}, EACCES}, Case{{}, ENOENT}}) {
    SCOPED_TRACE(c.options.empty() ? "without --notrashes" : "with --notrashes");
    Drive drive({}, c.options);
    KX_START_DRIVE(drive);
    struct stat st;
    errno = 0;
    EXPECT_EQ(stat(drive.path(".Trashes").c_str(), &st), -1);
    EXPECT_EQ(errno, c.rootErrno);
    // Below the root the name has no special meaning, so mkdir and then stat show a directory.
    std::string below = drive.path("Kexaro Cloud/.Trashes");
    EXPECT_EQ(mkdir(below.c_str(), 0755), 0) << strerror(errno);
    EXPECT_EQ(stat(below.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST(DriveEdges, NamesAreStoredAsTheServiceCanHoldThemAndListedAsCreated) {
  struct Case {
    const char *label;
    std::string created;  // the name a program uses
    std::string stored;   // the name the service holds
    std::string listed;   // the name readdir shows
  };
  const std::string composed = "caf\xc3\xa9.txt";     // U+00E9
  const std::string decomposed = "cafe\xcc\x81.txt";  // e + U+0301
  // The carriage-return name is held by the service in another form but listed as created; the
  // decomposed name is held and listed in composed form.
  const Case cases[] = {
      {"carriage return", "line\rbreak.txt", "linevqz_0x0dbreak.txt", "line\rbreak.txt"},
      {"decomposed", decomposed, composed, composed},
  };
  Drive drive;
  KX_START_DRIVE(drive);
  ASSERT_EQ(mkdir(drive.path("Kexaro Cloud/Names").c_str(), 0755), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = drive.path("Kexaro Cloud/Names/" + c.created);
    // Each file holds its own label as content, so a later read shows which file a name reaches.
    ASSERT_TRUE(writeWhole(path, c.label));
    // Fetches the file from the service under the stored name, whose reply must carry that name.
    std::string reply = drive.remoteFile("Names/" + c.stored);
    EXPECT_EQ(Drive::element(reply, "name"), c.stored) << reply;
    EXPECT_EQ(kxtest::readFile(path), c.label);
  }
  std::vector<std::string> names = listNames(drive.path("Kexaro Cloud/Names"));
  std::set<std::string> listed(names.begin(), names.end());
  EXPECT_EQ(listed, (std::set<std::string>{cases[0].listed, cases[1].listed}));
  // Either form finds the one file.
  EXPECT_EQ(kxtest::readFile(drive.path("Kexaro Cloud/Names/" + composed)), "decomposed");
}

TEST(DriveEdges, AFolderOfTenThousandFilesListsCompleteAndInOrder) {
  const int count = 10000;
  // The service starts with the folder Many already holding count files.
  Drive drive({"--seed-tree", "Many:0:" + std::to_string(count)});
  KX_START_DRIVE(drive);
  // Twice: the second listing comes from the drive's caches and must be as whole.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first listing" : "second listing");
    int error = 0;
    std::vector<std::string> names = listNames(drive.path("Kexaro Cloud/Many"), &error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(names.size(), static_cast<size_t>(count));
    // Names must come in numeric order, e.g. position 42 must be "f000042".
    for (int i = 0; i < count; ++i) {
      char expected[16];
      snprintf(expected, sizeof expected, "f%06d", i);
      ASSERT_EQ(names[i], expected) << "at position " << i;
    }
  }
  // `ls` of the same folder, through its small getdents buffers.
  std::string out = drive.scratch("ls.out");
  ASSERT_EQ(kxtest::sh("ls -f " + kxtest::shellQuote(drive.path("Kexaro Cloud/Many")) + " > " +
                       kxtest::shellQuote(out)),
            0);
  std::string text = kxtest::readFile(out);
  // ls -f lists without sorting and includes "." and "..", one line per name, so there are count +
  // 2 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), count + 2);
}

TEST(DriveEdges, AReadOnlyAlbumShowsRootOwnedReadOnlyModesAndRefusesWrites) {
  Drive drive;
  KX_START_DRIVE(drive);
  struct Case {
    std::string path;
    mode_t mode;
    bool readOnly;
  };
  // The modes include the file-type bits; the read-only album has no write bits, while the other
  // album keeps owner and group write.
  const Case cases[] = {
      {"Team Folders/Trip 2011", S_IFDIR | 0555, true},
      {"Team Folders/Trip 2011/Beach.jpg", S_IFREG | 0444, true},
      {"Team Folders/Family Inbox", S_IFDIR | 0775, false},
      {"Team Folders/Family Inbox/Garden.jpg", S_IFREG | 0664, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    ASSERT_EQ(stat(drive.path(c.path).c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode, c.mode) << std::oct << st.st_mode;
    if (c.readOnly) {
      // Read-only entries are owned by uid 0 and gid 80, and W_OK is refused with EACCES.
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 80u);
      errno = 0;
      EXPECT_EQ(access(drive.path(c.path).c_str(), W_OK), -1);
      EXPECT_EQ(errno, EACCES);
    } else {
      // Writable entries are owned by the user running the test.
      EXPECT_EQ(st.st_uid, getuid());
      EXPECT_EQ(access(drive.path(c.path).c_str(), W_OK), 0) << strerror(errno);
    }
  }
  // Both album pictures are the service's bytes.
  std::string remote;
  ASSERT_TRUE(drive.remoteContent("Trip 2011/Beach.jpg", &remote));
  EXPECT_EQ(kxtest::readFile(drive.path("Team Folders/Trip 2011/Beach.jpg")), remote);
}

TEST(DriveEdges, SymbolicAndHardLinksAreNotSupported) {
  Drive drive;
  KX_START_DRIVE(drive);
  std::string target = drive.path("Kexaro Cloud/Documents/Welcome.txt");
  errno = 0;
  // A symbolic link is refused with ENOSYS.
  EXPECT_EQ(symlink("Welcome.txt", drive.path("Kexaro Cloud/Documents/sym").c_str()), -1);
  EXPECT_EQ(errno, ENOSYS);
  errno = 0;
  EXPECT_EQ(link(target.c_str(), drive.path("Kexaro Cloud/Documents/hard").c_str()), -1);
  // Recent kernels report a FUSE link answered ENOSYS as EPERM, the errno
  // link(2) gives for a file system without hard links.
  EXPECT_TRUE(errno == ENOSYS || errno == EPERM) << strerror(errno);
  struct stat st;
  // Neither failed call may leave an entry behind.
  EXPECT_EQ(lstat(drive.path("Kexaro Cloud/Documents/sym").c_str(), &st), -1);
  EXPECT_EQ(lstat(drive.path("Kexaro Cloud/Documents/hard").c_str(), &st), -1);
}

// The third argument is the token that the service refuses.
TEST(DriveEdges, ARefusedTokenExitsSixWithTheServiceError) {
  Drive drive({}, {}, "not-a-valid-token");
  KX_REQUIRE(kxtest::KxCloudProcess::built(), "kxcloud built");
  KX_REQUIRE(Drive::daemonBuilt(), "kexarofs built at " KEXAROFS_BIN);
  // Only the service is started; runToExit then runs the drive until it exits and collects its
  // output.
  ASSERT_TRUE(drive.cloud().start()) << drive.cloud().error();
  std::string output;
  std::string mountpoint = drive.scratch("never-mounted");
  // The drive must exit with status 6 and print the service's error code 606, and the mountpoint
  // must never become a FUSE mount.
  EXPECT_EQ(drive.runToExit({"--mountpoint", mountpoint}, &output), 6) << output;
  EXPECT_NE(output.find("ERROR: Failed to connect to server: 606!\n"), std::string::npos) << output;
  EXPECT_FALSE(kxtest::isFuseMount(mountpoint));
  // The token never reaches the output.
  EXPECT_EQ(output.find("not-a-valid-token"), std::string::npos) << output;
}

}  // namespace
