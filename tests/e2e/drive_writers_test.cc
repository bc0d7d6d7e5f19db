// Several programs writing one file through a real mount, each with its own
// open file: they never wait on each other's uploads for longer than the
// service takes to answer, and the file ends with the bytes a local file
// would hold. Each writer is a child process; a writer that hangs makes the
// test fail after a bound, and the service is killed then, which breaks
// every upload and frees the writers, so that the test always ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "drive_fixture.h"

using kxtest::Drive;
using kxtest::pattern;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriters = 8;
constexpr int kLinesPerWriter = 100;
// Generous bounds for a busy machine; a deadlock waits forever.
constexpr int kAllDoneLimitMs = 120000;
constexpr int kStepLimitMs = 30000;

// One writer process with its own open file. It runs the steps it is sent,
// one at a time, and answers each with 0 or an errno.
struct StepMessage {
  enum Kind : int { PWRITE, APPEND, FSYNC, TRUNCATE, QUIT } kind;
  int64_t offset;  // PWRITE: where; TRUNCATE: the new size
  int32_t length;  // PWRITE, APPEND: bytes of the pattern
  uint32_t seed;   // PWRITE, APPEND: the pattern
};

int runStep(int fd, const StepMessage &step) {
  std::string data = step.length > 0 ? pattern(static_cast<size_t>(step.length), step.seed) : "";
  ssize_t n = 0;
  switch (step.kind) {
    case StepMessage::PWRITE: n = pwrite(fd, data.data(), data.size(), step.offset); break;
    case StepMessage::APPEND: n = write(fd, data.data(), data.size()); break;
    case StepMessage::FSYNC: return fsync(fd) == 0 ? 0 : errno;
    case StepMessage::TRUNCATE: return ftruncate(fd, step.offset) == 0 ? 0 : errno;
    case StepMessage::QUIT: return close(fd) == 0 ? 0 : errno;
  }
  if (n < 0) return errno;
  return n == static_cast<ssize_t>(data.size()) ? 0 : EIO;
}

class Writer {
 public:
  Writer(const std::string &path, int flags) {
    if (pipe2(toChild_, O_CLOEXEC) != 0 || pipe2(fromChild_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), flags);
      int opened = fd < 0 ? errno : 0;
      if (write(fromChild_[1], &opened, sizeof opened) != sizeof opened || fd < 0) _exit(1);
      StepMessage step;
      while (read(toChild_[0], &step, sizeof step) == sizeof step) {
        int result = runStep(fd, step);
        if (write(fromChild_[1], &result, sizeof result) != sizeof result) _exit(1);
        if (step.kind == StepMessage::QUIT) _exit(0);
      }
      _exit(1);
    }
    close(toChild_[0]);
    close(fromChild_[1]);
    toChild_[0] = fromChild_[1] = -1;
  }
  ~Writer() {
    for (int fd : {toChild_[0], toChild_[1], fromChild_[0], fromChild_[1]})
      if (fd >= 0) close(fd);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // The answer to the open, or to the step sent last; -1 when none came
  // within `limitMs`.
  int answer(int limitMs) {
    pollfd p = {fromChild_[0], POLLIN, 0};
    int result;
    if (poll(&p, 1, limitMs) <= 0 || read(fromChild_[0], &result, sizeof result) != sizeof result)
      return -1;
    return result;
  }
  bool send(const StepMessage &step) {
    return write(toChild_[1], &step, sizeof step) == sizeof step;
  }
  int run(const StepMessage &step, int limitMs) { return send(step) ? answer(limitMs) : -1; }

 private:
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Kills the service when the test ends early, so that writers stuck in an
// upload are freed and can be reaped. Declare it after the writers.
class FreeWritersOnFailure {
 public:
  explicit FreeWritersOnFailure(Drive &drive) : drive_(drive) {}
  ~FreeWritersOnFailure() {
    if (::testing::Test::HasFailure()) kill(drive_.cloud().pid(), SIGKILL);
  }

 private:
  Drive &drive_;
};

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string lineOf(int writer, int index) {
  return "writer " + std::to_string(writer) + " line " + std::to_string(index) + "\n";
}

TEST(DriveWriters, EightAppendersToOneFileEachKeepEveryLineInOrder) {
  Drive drive;
  KX_START_DRIVE(drive);
  std::string path = drive.path("Kexaro Cloud/Documents/appended.log");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(close(fd), 0) << strerror(errno);

  // Each appender writes its lines one write(2) each, as fast as it can,
  // all at the same time.
  std::vector<pid_t> appenders;
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(path.c_str(), O_WRONLY | O_APPEND);
      int error = out < 0 ? errno : 0;
      for (int i = 0; i < kLinesPerWriter && !error; ++i) {
        std::string line = lineOf(w, i);
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
          error = errno ? errno : EIO;
      }
      if (!error && close(out) != 0) error = errno;
      _exit(write(report[1], &error, sizeof error) == sizeof error ? 0 : 1);
    }
    appenders.push_back(pid);
  }
  close(report[1]);
  struct Reap {
    std::vector<pid_t> &pids;
    ~Reap() {
      for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{appenders};
  FreeWritersOnFailure freeWriters(drive);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kAllDoneLimitMs);
  for (int w = 0; w < kWriters; ++w) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p = {report[0], POLLIN, 0};
    int error = -1;
    ASSERT_TRUE(poll(&p, 1, std::max(left, 0)) > 0 &&
                read(report[0], &error, sizeof error) == sizeof error)
        << (kWriters - w) << " appenders still writing after " << kAllDoneLimitMs << " ms";
    EXPECT_EQ(error, 0) << strerror(error);
  }
  close(report[0]);

  // A local file would hold every line once, each writer's in its order.
  std::string stored;
  ASSERT_TRUE(drive.remoteContent("Documents/appended.log", &stored));
  EXPECT_EQ(kxtest::readFile(path), stored);
  std::vector<std::string> got = lines(stored);
  ASSERT_EQ(got.size(), static_cast<size_t>(kWriters * kLinesPerWriter));
  std::map<int, int> next;
  for (const std::string &line : got) {
    int w = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "writer %d line %d", &w, &i), 2) << line;
    EXPECT_EQ(i, next[w]) << "writer " << w << "'s lines out of order or lost";
    next[w] = i + 1;
  }
}

TEST(DriveWriters, EightWritersWithOverlapsTruncationsAndFsyncsHoldALocalFilesBytes) {
  Drive drive;
  KX_START_DRIVE(drive);
  std::string remote = drive.path("Kexaro Cloud/Documents/shared.bin");
  std::string local = drive.scratch("shared.bin");
  for (const std::string &path : {remote, local}) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(close(fd), 0);
  }
  // Two appenders and six that write where they choose, each with its own
  // open file on the drive and the same on the local file.
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<int> localFds;
  for (int w = 0; w < kWriters; ++w) {
    int flags = w < 2 ? (O_WRONLY | O_APPEND) : O_RDWR;
    writers.push_back(std::make_unique<Writer>(remote, flags));
    ASSERT_EQ(writers.back()->answer(kStepLimitMs), 0) << "writer " << w << " did not open";
    localFds.push_back(open(local.c_str(), flags));
    ASSERT_GE(localFds.back(), 0) << strerror(errno);
  }
  FreeWritersOnFailure freeWriters(drive);

  // One order of steps, shared by the drive and the local file; which
  // writer takes a step changes at random, so held uploads of one open file
  // meet the writes, truncations and syncs of the others.
  constexpr int kSteps = 240;
  constexpr int64_t kSpan = 192 * 1024;
  constexpr int32_t kMaxWrite = 48 * 1024;
  std::mt19937 random(23);
  for (int i = 0; i < kSteps; ++i) {
    int w = static_cast<int>(random() % kWriters);
    StepMessage step = {StepMessage::PWRITE, 0, 0, static_cast<uint32_t>(random())};
    unsigned pick = random() % 100;
    if (w < 2) {
      step.kind = pick < 80 ? StepMessage::APPEND : StepMessage::FSYNC;
    } else if (pick < 70) {
      step.kind = StepMessage::PWRITE;
    } else if (pick < 85) {
      step.kind = StepMessage::FSYNC;
    } else {
      step.kind = StepMessage::TRUNCATE;
    }
    step.length = 1 + static_cast<int32_t>(random() % kMaxWrite);
    step.offset = static_cast<int64_t>(random() % kSpan);
    SCOPED_TRACE("step " + std::to_string(i) + " by writer " + std::to_string(w));
    ASSERT_EQ(writers[w]->run(step, kStepLimitMs), 0) << "the step failed or hung";
    ASSERT_EQ(runStep(localFds[w], step), 0) << strerror(errno);
  }
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(writers[w]->run({StepMessage::QUIT, 0, 0, 0}, kStepLimitMs), 0)
        << "writer " << w << "'s close failed or hung";
    close(localFds[w]);
  }

  std::string expected = kxtest::readFile(local);
  std::string stored;
  ASSERT_TRUE(drive.remoteContent("Documents/shared.bin", &stored));
  EXPECT_EQ(stored.size(), expected.size());
  EXPECT_TRUE(stored == expected) << "the service holds other bytes than a local file";
  ASSERT_TRUE(drive.mount()) << drive.error();
  EXPECT_TRUE(kxtest::readFile(remote) == expected) << "the drive shows other bytes";
}

}  // namespace
