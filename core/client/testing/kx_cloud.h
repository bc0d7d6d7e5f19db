// kx_cloud: a real kxcloud for client tests.
//
// kxtest::KxCloudProcess runs the reference service as a child process on a
// free loopback port, with its data in a temporary folder of its own, and
// stops it (SIGTERM, then SIGKILL after 10 s) when it goes; the child is also
// told to stop if the test process dies. Every instance is independent.
//
//   kxtest::KxCloudProcess cloud({"--fail", "getFile:1:817"});
//   KX_START_KXCLOUD(cloud);              // skips when kxcloud is not built
//   HBRPCGeneric rpc(cloud.rpcUrl().c_str(), pool);
//
// start() passes "--data <folder> --listen 127.0.0.1:0", "--seed demo"
// unless told otherwise, then the extra arguments (fault switches,
// "--owner", "--agent" ...), and reads the base URL the service prints as
// its first line, then waits for a first reply. restart() keeps the data
// folder. The test target is built with kx_test_uses_kxcloud(), which names
// the program in KXCLOUD_BIN.
// Test-only; one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testing/kx_tempdir.h"

#ifndef KXCLOUD_BIN
#error "tests that start kxcloud are declared with kx_test_uses_kxcloud() in CMake"
#endif

namespace kxtest {

class KxCloudProcess {
 public:
  explicit KxCloudProcess(std::vector<std::string> extra = {}, bool demoData = true)
      : extra_(std::move(extra)), demoData_(demoData) {}
  ~KxCloudProcess() { stop(); }
  KxCloudProcess(const KxCloudProcess &) = delete;
  KxCloudProcess &operator=(const KxCloudProcess &) = delete;

  static const char *binary() { return KXCLOUD_BIN; }
  static bool built() { return access(KXCLOUD_BIN, X_OK) == 0; }

  // Runs the service and waits (up to 60 s) for its address; false with
  // error() set when it did not come up.
  bool start() {
    stop();
    error_.clear();
    if (!data_.ok()) return fail("cannot make a data folder");
    std::vector<std::string> args = {KXCLOUD_BIN, "--data", data_.path(), "--listen",
                                     "127.0.0.1:0"};
    if (demoData_) args.insert(args.end(), {"--seed", "demo"});
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      close(out[0]);
      close(out[1]);
      return fail("fork failed");
    }
    if (pid_ == 0) {
      // A crashed test must not leave a server behind.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(126);
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    bool complete = readLine(out[0], &line);
    close(out[0]);
    if (!complete || line.rfind("http", 0) != 0) {
      stop();
      return fail("kxcloud did not start (first line '" + line + "')");
    }
    url_ = line;
    port_ = atoi(line.c_str() + line.rfind(':') + 1);
    if (!answers(port_)) {
      stop();
      return fail("kxcloud at " + line + " does not answer");
    }
    return true;
  }

  // Stops the service; the data folder stays until the object goes.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!awaitExit(10000)) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    url_.clear();
    port_ = 0;
  }

  bool restart() { return start(); }

  bool running() const { return pid_ > 0; }
  // "http://127.0.0.1:PORT"; empty while stopped.
  const std::string &url() const { return url_; }
  std::string rpcUrl() const { return url_ + "/svc/api"; }
  std::string filesUrl() const { return url_ + "/svc/files"; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const TempDir &data() const { return data_; }
  const std::string &error() const { return error_; }

 private:
  bool fail(const std::string &why) {
    error_ = why;
    return false;
  }

  // The first line of `fd`, without its end; false at EOF or after 60 s.
  static bool readLine(int fd, std::string *line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p = {fd, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char c;
      ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (c == '\n') return true;
      *line += c;
    }
  }

  // The address is printed before the serving loop runs, and a stop signal
  // that came in between would be lost: any reaction to a request (a reply,
  // a close, a reset from a TLS port) shows the loop is running.
  static bool answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char kProbe[] = "GET / HTTP/1.0\r\n\r\n";
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              send(fd, kProbe, sizeof kProbe - 1, MSG_NOSIGNAL) == sizeof kProbe - 1;
    if (ok) {
      pollfd p = {fd, POLLIN, 0};
      int ready;
      do {
        ready = poll(&p, 1, 60000);
      } while (ready < 0 && errno == EINTR);
      ok = ready > 0;
    }
    close(fd);
    return ok;
  }

  // Waits on the process itself (a pidfd), not on a guessed time.
  bool awaitExit(int timeoutMs) const {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return false;
    pollfd p = {fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    close(fd);
    return ready > 0;
  }

  std::vector<std::string> extra_;
  bool demoData_;
  TempDir data_{"kxcloud"};
  pid_t pid_ = -1;
  std::string url_;
  int port_ = 0;
  std::string error_;
};

}  // namespace kxtest

// Starts `cloud` in a test body or a void helper: skips the test when
// kxcloud is not built (fails instead when CI is set), fails it when the
// service does not come up. Callers of a helper check IsSkipped() and
// HasFatalFailure().
#define KX_START_KXCLOUD(cloud)                                              \
  do {                                                                       \
    if (!kxtest::KxCloudProcess::built()) {                                  \
      if (getenv("CI")) FAIL() << "kxcloud is not built at " << KXCLOUD_BIN; \
      GTEST_SKIP() << "kxcloud is not built at " << KXCLOUD_BIN;             \
    }                                                                        \
    ASSERT_TRUE((cloud).start()) << (cloud).error();                         \
  } while (0)
