// The process part of the ffmpeg transcoder: ffmpeg runs as a child at a
// lower priority, its standard error comes back through a pipe read with
// one-second waits, and a source without a file path is fed to its
// standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "hbtranscode_ffmpeg_impl.h"

namespace {

constexpr const char *kTag = "HBXCODE";
// Added to the child's current nice value, so ffmpeg runs at a lower scheduling priority than its
// parent.
constexpr int kNiceIncrement = 5;
// The child closes every descriptor from 3 up to this one before exec, leaving ffmpeg only its
// three standard streams.
constexpr int kHighestFd = 1023;
constexpr int32_t kWaitStepMs = 1000;
// Counts consecutive empty one-second polls: from the 11th each is logged, and the 1,024th, about
// 17 minutes of silence, turns the time-out into an I/O error.
constexpr int kQuietLogFrom = 11;
constexpr int kQuietLimit = 1024;
constexpr int32_t kFeedChunk = 4096;
// The child's whole environment, as designed; ffmpeg needs nothing else.
char kLibraryPath[] = "LD_LIBRARY_PATH=/usr/local/quixvane/lib";

class HBXCodeFFMPEGPosix final : public HBXCodeFFMPEG {
 public:
  using HBXCodeFFMPEG::HBXCodeFFMPEG;

 protected:
  ~HBXCodeFFMPEGPosix() override {
    // A child of an abandoned run must not outlive the object.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int32_t status;
      // A wait of -1 blocks until the killed child is reaped, which also closes both pipe ends.
      osWaitFFMPEG(-1, &status);
    }
    closeFd(&errFd_);
    closeFd(&inFd_);
  }

  brerror_t osForkFFMPEG(const std::vector<std::string> &argv, IHBStream *feed) override {
    int err[2], in[2] = {-1, -1};
    // The pipes are close-on-exec so that no exec'd program keeps their ends; dup2 in the child
    // clears the flag on the copies at 0 and 2.
    if (pipe2(err, O_CLOEXEC) != 0) return brposix__maperrno(errno);
    if (feed && pipe2(in, O_CLOEXEC) != 0) {
      ::close(err[0]);
      ::close(err[1]);
      return brposix__maperrno(errno);
    }
    // Rewound before the child starts, so ffmpeg reads the source from its first byte.
    if (feed) feed->seek(0, HBSEEK_SET);
    std::vector<char *> args;
    // The pointers borrow argv's strings. execve does not search PATH, so argv[0] must be a path
    // to the program.
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    char *envp[] = {kLibraryPath, nullptr};
    // Without a feed, standard input is /dev/null, so ffmpeg does not read the parent's own input.
    int devnull = feed ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + kNiceIncrement);
      dup2(feed ? in[0] : devnull, 0);
      dup2(err[1], 2);
      int out = open("/dev/null", O_WRONLY);
      if (out >= 0) dup2(out, 1);
      // Closes the inherited descriptors, among them the pipe ends that were not duplicated.
      for (int fd = 3; fd <= kHighestFd; ++fd) ::close(fd);
      execve(args[0], args.data(), envp);
      // Reached only when execve fails; osWaitFFMPEG then reports 127 as the exit status.
      _exit(127);
    }
    ::close(err[1]);
    // The parent keeps only the error pipe's read end and the input pipe's write end. ffmpeg thus
    // sees end of input when inFd_ closes, and the parent sees end of output once ffmpeg exits.
    if (devnull >= 0) ::close(devnull);
    if (feed) ::close(in[0]);
    if (pid < 0) {
      ::close(err[0]);
      if (feed) ::close(in[1]);
      return brposix__maperrno(errno);
    }
    pid_ = pid;
    errFd_ = err[0];
    inFd_ = feed ? in[1] : -1;
    feed_ = feed;
    // Each run starts its silence count at zero.
    quiet_ = 0;
    return BRERROR_NONE;
  }

  brerror_t osKillFFMPEG() override {
    // Only sends the signal; osWaitFFMPEG must still reap the child.
    if (pid_ <= 0) return BRERROR_NO_ENTRY;
    ::kill(pid_, SIGKILL);
    return BRERROR_NONE;
  }

  brerror_t osWaitFFMPEG(int32_t ms, int32_t *status) override {
    if (pid_ <= 0) return BRERROR_ALREADY_HANDLED;
    // With negative ms, waitpid blocks and the deadline is never checked. With 0 the child is
    // checked once; otherwise it is polled every 10 ms until the deadline.
    int64_t deadline = brthread__getticks() + (ms < 0 ? 0 : ms);
    for (;;) {
      int raw = 0;
      pid_t done = waitpid(pid_, &raw, ms < 0 ? 0 : WNOHANG);
      if (done == pid_) {
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        // Clearing pid_ makes a second wait return BRERROR_ALREADY_HANDLED and keeps the
        // destructor from signalling this process id again.
        pid_ = -1;
        closeFd(&errFd_);
        closeFd(&inFd_);
        return BRERROR_NONE;
      }
      // EINTR retries; any other waitpid failure is returned with pid_ unchanged.
      if (done < 0 && errno != EINTR) return brposix__maperrno(errno);
      if (ms >= 0 && brthread__getticks() >= deadline) return BRERROR_TIMED_OUT;
      if (ms >= 0) brthread__sleep(10);
    }
  }

  brerror_t osReadOutput(char *buffer, int32_t size) override {
    for (;;) {
      // The input pipe is polled only while a feed is open; with inFd_ at -1, count leaves it out.
      pollfd fds[2] = {{errFd_, POLLIN, 0}, {inFd_, POLLOUT, 0}};
      int count = inFd_ >= 0 ? 2 : 1;
      int n = poll(fds, static_cast<nfds_t>(count), kWaitStepMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return brposix__maperrno(errno);
      if (n == 0) {
        ++quiet_;
        if (quiet_ >= kQuietLogFrom) {
          brlog(kTag, BRLOG_DEBUG, "Select timed out %d of %d times\n", quiet_, kQuietLimit);
        }
        return quiet_ >= kQuietLimit ? BRERROR_IO : BRERROR_TIMED_OUT;
      }
      quiet_ = 0;
      // Feeding happens inside the output wait. When only standard input was ready, the loop polls
      // again instead of returning.
      if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) feedSome();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = ::read(errFd_, buffer, static_cast<size_t>(size));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return brposix__maperrno(errno);
        // The byte count is the result; 0 means ffmpeg closed its standard error.
        return static_cast<brerror_t>(got);
      }
    }
  }

 private:
  static void closeFd(int *fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }

  // Up to 4,096 bytes of the source, written completely; the end of the
  // source (or a child that stopped reading) closes the pipe.
  void feedSome() {
    char chunk[kFeedChunk];
    // With no feed the read counts as the end of the source, and the pipe is closed.
    brerror_t n = feed_ ? feed_->read(chunk, sizeof chunk) : 0;
    int32_t done = 0;
    while (n > 0 && done < n) {
      ssize_t put = ::write(inFd_, chunk + done, static_cast<size_t>(n - done));
      if (put < 0 && errno == EINTR) continue;
      // A failed or empty write ends the feed instead of retrying.
      if (put <= 0) {
        n = 0;
        break;
      }
      done += static_cast<int32_t>(put);
    }
    // A read error (negative n) closes the pipe the same way as the end of the source.
    if (n <= 0) closeFd(&inFd_);
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  IHBStream *feed_ = nullptr;
  int quiet_ = 0;
};

}  // namespace

brerror_t hbtranscode__osCreateTranscodeFFMPEG(IHBTranscode **out,
                                               const HBXCodeFFMPEGParams_s *params,
                                               IHBStream *source) {
  // source may be null, as in the tests, where the transcoder works from params' sourcePath; *out
  // is written only on success.
  if (!out || !params) return BRERROR_INVALID_ARGUMENT;
  auto *transcode = new (std::nothrow) HBXCodeFFMPEGPosix(params, source);
  if (!transcode) return BRERROR_NO_MEMORY;
  *out = transcode;
  return BRERROR_NONE;
}
