// A service that stops answering (stopped with SIGSTOP: its connections stay
// open, nothing comes back) as programs meet it through a real mount: every
// operation that waits on it answers within the daemon's operation bound,
// with EIO, or at once with EINTR when the program is interrupted, and
// `fusermount3 -u` unmounts while the service is still stopped. Each
// program step runs in a child process, so that a step that hangs hangs
// only the child, and the service is always continued before the children
// are reaped.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive_fixture.h"

using kxtest::Drive;
using kxtest::pattern;
using kxtest::sh;
using kxtest::shellQuote;

namespace {

using Clock = std::chrono::steady_clock;

// The daemon's operation bound in the test that lets it run out, and the
// time an operation is given to answer: the bound plus a generous margin
// for a busy machine, far below the service's stop.
constexpr int kShortBoundMs = 2000;
constexpr int kAnswerLimitMs = 20000;
// An interrupted operation must answer long before its bound (the default
// one) would end it.
constexpr int kInterruptLimitMs = 10000;
constexpr int kDaemonExitLimitMs = 20000;
constexpr size_t kHeldUploadBytes = 256 * 1024;
constexpr int kInheritedFdLimit = 1024;

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Stops the service; continues it when the test is done with the stop,
// however the test ends.
class Stall {
 public:
  explicit Stall(pid_t service) : service_(service) { kill(service_, SIGSTOP); }
  ~Stall() { resume(); }
  Stall(const Stall &) = delete;
  Stall &operator=(const Stall &) = delete;
  void resume() {
    if (service_ > 0) kill(service_, SIGCONT);
    service_ = -1;
  }

 private:
  pid_t service_;
};

void onSignal(int) {}

// One program step in a child process: `step` answers 0 or an errno; the
// child reports it with the time the step took. The child keeps no file of
// the test's open but `keep`: an inherited copy of a file on the drive
// would flush it again when the child ends. A child still running when
// the object goes is killed and reaped (after the service was continued:
// declare the Stall after the children).
class Step {
 public:
  explicit Step(const std::function<int()> &step, int keep = -1) {
    if (pipe2(report_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      for (int fd = STDERR_FILENO + 1; fd < kInheritedFdLimit; ++fd)
        if (fd != report_[1] && fd != keep) close(fd);
      // A handler without SA_RESTART: an interrupted call returns EINTR.
      struct sigaction action = {};
      action.sa_handler = onSignal;
      sigaction(SIGUSR1, &action, nullptr);
      Clock::time_point start = Clock::now();
      int result[2] = {step(), 0};
      result[1] = static_cast<int>(millisSince(start));
      _exit(write(report_[1], result, sizeof result) == sizeof result ? 0 : 1);
    }
    close(report_[1]);
    report_[1] = -1;
  }
  ~Step() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (report_[0] >= 0) close(report_[0]);
    if (report_[1] >= 0) close(report_[1]);
  }
  Step(const Step &) = delete;
  Step &operator=(const Step &) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the report until `deadline`; false when none came.
  bool wait(Clock::time_point deadline) {
    if (done_) return true;
    if (pid_ <= 0) return false;
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p = {report_[0], POLLIN, 0};
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) return false;
    int result[2];
    if (read(report_[0], result, sizeof result) != sizeof result) return false;
    error_ = result[0];
    elapsedMs_ = result[1];
    done_ = true;
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return true;
  }
  int error() const { return error_; }
  int elapsedMs() const { return elapsedMs_; }

 private:
  int report_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool done_ = false;
  int error_ = -1;
  int elapsedMs_ = 0;
};

int errnoOf(bool ok) { return ok ? 0 : errno; }

int listFolder(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (!dir) return errno;
  errno = 0;
  while (readdir(dir) != nullptr) {}
  int error = errno;
  closedir(dir);
  return error;
}

int readFirstBlock(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  char buffer[4096];
  int error = errnoOf(read(fd, buffer, sizeof buffer) >= 0);
  close(fd);
  return error;
}

int statOf(const std::string &path) {
  struct stat st;
  return errnoOf(stat(path.c_str(), &st) == 0);
}

int createFile(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return errno;
  return errnoOf(close(fd) == 0);
}

// Syncs `fd` (a held upload) and closes it; the first failure.
int fsyncAndClose(int fd) {
  int error = errnoOf(fsync(fd) == 0);
  int closed = errnoOf(close(fd) == 0);
  return error ? error : closed;
}

// Closes a descriptor on the drive when the test is done with it: after
// the service was continued (declare it before the Stall), since a close
// waits for the file's upload.
struct ClosedLater {
  int fd;
  ~ClosedLater() {
    if (fd >= 0) close(fd);
  }
};

// Whether the process has ended, leaving it to be reaped by its parent.
bool exited(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Unmounts with the service still stopped; the daemon must then end.
void expectUnmountDuringStall(Drive &drive) {
  pid_t daemon = drive.daemonPid();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(sh("fusermount3 -u " + shellQuote(drive.mountpoint())), 0)
      << "the volume could not be unmounted while the service was stopped";
  EXPECT_TRUE(kxtest::waitFor([&] { return exited(daemon); }, kDaemonExitLimitMs))
      << "the daemon did not end after the unmount";
}

TEST(DriveStall, EveryOperationAnswersWithinTheBoundAndTheVolumeUnmounts) {
  Drive drive;
  drive.extraPreferences = {"optimeout=" + std::to_string(kShortBoundMs)};
  KX_START_DRIVE(drive);
  const std::string folder = drive.path("Kexaro Cloud/Trip 2011");
  const std::string picture = drive.path("Kexaro Cloud/Photos/2011/03/Harbour.jpg");
  const std::string welcome = drive.path("Kexaro Cloud/Documents/Welcome.txt");
  const std::string fresh = drive.path("Kexaro Cloud/Documents/made-during-stall.txt");
  // Known to the drive before the stop, so that the step meets the service
  // in its own operation: the folder not listed, the picture not read.
  ASSERT_EQ(statOf(folder), 0);
  ASSERT_EQ(statOf(picture), 0);
  ClosedLater held{open(drive.path("Kexaro Cloud/Documents/held.bin").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC, 0644)};
  ASSERT_GE(held.fd, 0) << strerror(errno);
  std::string data = pattern(kHeldUploadBytes, 3);
  ASSERT_EQ(write(held.fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));

  struct Case {
    const char *label;
    std::function<int()> step;
    int keep = -1;
  };
  const Case cases[] = {
      {"ls of a folder not listed yet", [&] { return listFolder(folder); }},
      {"cat of a file not read yet", [&] { return readFirstBlock(picture); }},
      {"stat of a name not looked up yet", [&] { return statOf(welcome); }},
      {"create", [&] { return createFile(fresh); }},
      {"fsync of a held upload", [&] { return fsyncAndClose(held.fd); }, held.fd},
  };
  std::vector<std::unique_ptr<Step>> steps;
  Stall stall(drive.cloud().pid());
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
  for (const Case &c : cases) steps.push_back(std::make_unique<Step>(c.step, c.keep));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_TRUE(steps[i]->wait(deadline))
        << "no answer within " << kAnswerLimitMs << " ms of a " << kShortBoundMs << " ms bound";
    EXPECT_EQ(steps[i]->error(), EIO) << strerror(steps[i]->error());
    EXPECT_LE(steps[i]->elapsedMs(), kAnswerLimitMs);
  }

  // The stop left no trace: once the service answers, the names that failed
  // are there, and so are those of the folder whose listing failed.
  stall.resume();
  close(held.fd);
  held.fd = -1;
  EXPECT_EQ(statOf(welcome), 0);
  EXPECT_EQ(statOf(drive.path("Kexaro Cloud/Trip 2011/Dunes.jpg")), 0);
  EXPECT_EQ(listFolder(folder), 0);
  std::string expected;
  ASSERT_TRUE(drive.remoteContent("Photos/2011/03/Harbour.jpg", &expected));
  EXPECT_TRUE(kxtest::readFile(picture) == expected);

  Stall again(drive.cloud().pid());
  expectUnmountDuringStall(drive);
}

// The daemon threads waiting in poll(2): one more than before a step once
// the step's request waits on the service.
int threadsPolling(pid_t pid) {
  int count = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (!dir) return -1;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string wchan = kxtest::readFile(tasks + "/" + entry->d_name + "/wchan");
    if (wchan.find("poll") != std::string::npos) ++count;
  }
  closedir(dir);
  return count;
}

TEST(DriveStall, AnInterruptedOperationAnswersAtOnce) {
  // The default bound: only the interrupt can end these steps early.
  Drive drive;
  KX_START_DRIVE(drive);
  const std::string folder = drive.path("Kexaro Cloud/Photos/2011");
  ASSERT_EQ(statOf(folder), 0);
  struct Case {
    const char *label;
    std::function<int()> step;
  };
  const Case cases[] = {
      {"stat", [&] { return statOf(drive.path("Kexaro Cloud/Documents/Unseen.txt")); }},
      {"ls", [&] { return listFolder(folder); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    pid_t daemon = drive.daemonPid();
    int polling = threadsPolling(daemon);
    ASSERT_GE(polling, 0);
    std::unique_ptr<Step> step;
    Stall stall(drive.cloud().pid());
    step = std::make_unique<Step>(c.step);
    ASSERT_TRUE(kxtest::waitFor([&] { return threadsPolling(daemon) > polling; }, kAnswerLimitMs))
        << "the request never reached the service";
    Clock::time_point interrupted = Clock::now();
    kill(step->pid(), SIGUSR1);
    ASSERT_TRUE(step->wait(interrupted + std::chrono::milliseconds(kInterruptLimitMs)))
        << "the interrupted step did not answer within " << kInterruptLimitMs << " ms";
    EXPECT_EQ(step->error(), EINTR) << strerror(step->error());
  }
  Stall stall(drive.cloud().pid());
  expectUnmountDuringStall(drive);
}

}  // namespace
