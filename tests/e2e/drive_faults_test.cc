// Faults of the service as programs meet them through a real mount: every
// failure reaches the program as an error, never as a short file, an empty
// folder or a save reported as done. kxcloud's fault switches make them; the
// service is restarted on the same port over the same data when a fault must
// start after the mount.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "drive_fixture.h"

using kxtest::Drive;
using kxtest::pattern;
using kxtest::sh;
using kxtest::shellQuote;

namespace {

TEST(DriveFaults, AReadOrListingTheServiceCannotAnswerFailsWithEIO) {
  struct Case {
    const char *label;
    std::vector<std::string> switches;  // empty: the service is stopped
  };
  const Case cases[] = {
      {"service stopped", {}},
      {"connections dropped", {"--drop-after", "100"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Drive drive;
    KX_START_DRIVE(drive);
    std::string picture = drive.path("Kexaro Cloud/Photos/2011/03/Harbour.jpg");
    std::string folder = drive.path("Kexaro Cloud/Photos/2011/03");
    std::string expected;
    ASSERT_TRUE(drive.remoteContent("Photos/2011/03/Harbour.jpg", &expected));
    struct stat st;
    ASSERT_EQ(stat(picture.c_str(), &st), 0) << strerror(errno);
    ASSERT_EQ(st.st_size, static_cast<off_t>(expected.size()));
    int fd = open(picture.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);

    if (c.switches.empty())
      drive.cloud().stop();
    else
      ASSERT_TRUE(drive.restartCloud(c.switches)) << drive.error();

    char buffer[4096];
    errno = 0;
    EXPECT_EQ(read(fd, buffer, sizeof buffer), -1) << "a failed read looked like the end";
    EXPECT_EQ(errno, EIO);
    close(fd);
    // cp must not make a short copy and report success.
    std::string copy = drive.scratch("copy.jpg");
    EXPECT_NE(sh("cp " + shellQuote(picture) + " " + shellQuote(copy) + " 2>/dev/null"), 0);

    // A listing that fails is an error, not an empty folder.
    DIR *dir = opendir(folder.c_str());
    if (dir) {
      errno = 0;
      int entries = 0;
      while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++entries;
      }
      EXPECT_NE(errno, 0) << "a failed listing looked like a folder of " << entries;
      closedir(dir);
    }

    // Once the service answers again, the same file reads whole.
    ASSERT_TRUE(drive.restartCloud({})) << drive.error();
    EXPECT_TRUE(kxtest::waitFor([&] { return kxtest::readFile(picture) == expected; }, 30000));
  }
}

// The application's end of the drive-update error notice: a datagram socket
// at the path the daemon sends to.
class NoticeListener {
 public:
  explicit NoticeListener(const std::string &runtimeDir) {
    std::string folder = runtimeDir + "/kexaro";
    mkdir(folder.c_str(), 0700);
    path_ = folder + "/com.zv.print.error-during-drive-update";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) bound_ = true;
  }
  ~NoticeListener() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Every datagram waiting now.
  std::vector<std::string> take() {
    std::vector<std::string> notices;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) notices.emplace_back(buffer, n);
    return notices;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(DriveFaults, TheServiceUnavailableNoticeIsSentOncePerRunOfFailures) {
  Drive drive;
  NoticeListener listener(drive.scratch(""));
  ASSERT_TRUE(listener.bound()) << strerror(errno);
  KX_START_DRIVE(drive);
  std::string names[] = {"Harbour.jpg", "Lighthouse.jpg", "Sunset.jpg"};
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = open(drive.path("Kexaro Cloud/Photos/2011/03/" + names[i]).c_str(), O_RDONLY);
    ASSERT_GE(fds[i], 0) << names[i] << ": " << strerror(errno);
  }
  listener.take();
  int port = drive.cloud().port();
  drive.cloud().stop();
  char buffer[4096];
  // Two failed reads in a row: one notice, sent before the read answers.
  EXPECT_EQ(read(fds[0], buffer, sizeof buffer), -1);
  EXPECT_EQ(read(fds[1], buffer, sizeof buffer), -1);
  std::vector<std::string> notices = listener.take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("\"object\":\"zx4417fs\""), std::string::npos) << notices[0];
  // A read that succeeds re-arms it.
  ASSERT_TRUE(drive.restartCloud({})) << drive.error();
  ASSERT_EQ(drive.cloud().port(), port);
  EXPECT_GT(read(fds[1], buffer, sizeof buffer), 0) << strerror(errno);
  drive.cloud().stop();
  EXPECT_EQ(read(fds[2], buffer, sizeof buffer), -1);
  EXPECT_EQ(listener.take().size(), 1u);
  for (int fd : fds) close(fd);
}

// The first error of a sequence of calls on one file.
struct Outcome {
  int failedAt = -1;  // index of the first failing step, -1: none failed
  int error = 0;
};

TEST(DriveFaults, ARefusedUploadIsReportedByFsyncOrClose) {
  for (const char *status : {"507", "500"}) {
    SCOPED_TRACE(std::string("uploads refused with ") + status);
    Drive drive({"--refuse-uploads", status});
    KX_START_DRIVE(drive);
    std::string data = pattern(1 << 20, 5);
    for (bool withFsync : {true, false}) {
      SCOPED_TRACE(withFsync ? "write, fsync, close" : "write, close");
      std::string path = drive.path(std::string("Kexaro Cloud/Documents/refused-") +
                                    (withFsync ? "fsync" : "close"));
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0) << strerror(errno);
      Outcome outcome;
      auto step = [&](int index, bool ok) {
        if (!ok && outcome.failedAt < 0) outcome = {index, errno};
      };
      step(0, write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
      if (withFsync) step(1, fsync(fd) == 0);
      step(2, close(fd) == 0);
      ASSERT_GE(outcome.failedAt, 0) << "a refused upload was reported as saved";
      EXPECT_EQ(outcome.error, EIO);
      std::string remote;
      drive.remoteContent(std::string("Documents/refused-") + (withFsync ? "fsync" : "close"),
                          &remote);
      EXPECT_NE(remote, data);
    }
  }
}

TEST(DriveFaults, AConnectionLostMidUploadGivesAnErrorOrTheWholeFile) {
  Drive drive;
  KX_START_DRIVE(drive);
  const size_t chunk = 1 << 20, chunks = 24;
  std::string data = pattern(chunk * chunks, 9);
  std::string path = drive.path("Kexaro Cloud/Documents/large.bin");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  Outcome outcome;
  for (size_t i = 0; i < chunks && outcome.failedAt < 0; ++i) {
    if (i == chunks / 3) {
      // Killed, not stopped: the upload's connection breaks mid-body.
      kill(drive.cloud().pid(), SIGKILL);
      ASSERT_TRUE(drive.restartCloud({})) << drive.error();
    }
    if (write(fd, data.data() + i * chunk, chunk) != static_cast<ssize_t>(chunk))
      outcome = {static_cast<int>(i), errno};
  }
  if (outcome.failedAt < 0 && fsync(fd) != 0) outcome = {100, errno};
  if (close(fd) != 0 && outcome.failedAt < 0) outcome = {101, errno};
  std::cout << (outcome.failedAt < 0 ? std::string("the program saw no error")
                                     : "the program saw " + std::string(strerror(outcome.error)) +
                                           " at step " + std::to_string(outcome.failedAt))
            << "\n";
  ASSERT_TRUE(drive.mount()) << drive.error();
  std::string stored;
  bool exists = drive.remoteContent("Documents/large.bin", &stored);
  if (outcome.failedAt < 0) {
    ASSERT_TRUE(exists) << "the file was reported saved but is missing";
    EXPECT_EQ(stored.size(), data.size()) << "reported saved, but the service holds a short file";
    EXPECT_TRUE(stored == data) << "reported saved, but the service holds other bytes";
    EXPECT_TRUE(kxtest::readFile(path) == data);
  } else {
    EXPECT_EQ(outcome.error, EIO) << "at step " << outcome.failedAt;
  }
}

// Reads come spliced from the service's socket into the kernel. Through a
// fresh mount a file gives its exact bytes at odd offsets and sizes and up
// to its odd end, also when the service cuts every response short and each
// piece of a read comes from a new request.
TEST(DriveFaults, ReadsGiveTheExactBytesAlsoWhenTheServiceCutsResponsesShort) {
  struct Case {
    const char *label;
    std::vector<std::string> switches;
  };
  const Case cases[] = {
      {"whole responses", {}},
      {"responses cut after 300,000 bytes", {"--drop-after", "300000"}},
  };
  Drive drive;
  KX_START_DRIVE(drive);
  const std::string data = pattern((5 << 20) + 4321, 23);
  const std::string local = drive.scratch("source.bin");
  const std::string path = drive.path("Kexaro Cloud/Documents/spliced.bin");
  {
    std::ofstream out(local, std::ios::binary);
    out << data;
  }
  ASSERT_EQ(sh("cp " + shellQuote(local) + " " + shellQuote(path)), 0);
  const struct {
    off_t offset;
    size_t size;
  } reads[] = {
      {1, 4095}, {(1 << 20) - 1, (1 << 20) + 2}, {static_cast<off_t>(data.size()) - 5, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(drive.restartCloud(c.switches)) << drive.error();
    ASSERT_TRUE(drive.mount()) << drive.error();
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (const auto &r : reads) {
      std::string buffer(r.size, '\0');
      size_t expected = std::min(r.size, data.size() - static_cast<size_t>(r.offset));
      EXPECT_EQ(pread(fd, buffer.data(), r.size, r.offset), static_cast<ssize_t>(expected))
          << "at " << r.offset << ": " << strerror(errno);
      EXPECT_TRUE(buffer.substr(0, expected) ==
                  data.substr(static_cast<size_t>(r.offset), expected))
          << "at " << r.offset;
    }
    close(fd);
    EXPECT_TRUE(kxtest::readFile(path) == data);
  }
}

TEST(DriveFaults, AFailedSizeChangeAnswersEIOAndKeepsTheContent) {
  Drive drive({"--fail", "updateFile:1000:817"});
  KX_START_DRIVE(drive);
  std::string path = drive.path("Kexaro Cloud/Documents/Welcome.txt");
  const std::string welcome = "Welcome to Kexaro Cloud, served by kxcloud.\n";
  errno = 0;
  EXPECT_EQ(truncate(path.c_str(), 7), -1) << "a refused size change was reported as done";
  EXPECT_EQ(errno, EIO);
  std::string remote;
  ASSERT_TRUE(drive.remoteContent("Documents/Welcome.txt", &remote));
  EXPECT_EQ(remote, welcome);
  ASSERT_TRUE(drive.mount()) << drive.error();
  EXPECT_EQ(kxtest::readFile(path), welcome);
}

}  // namespace
