// drive_fixture: a real drive for end-to-end tests.
//
// kxtest::Drive runs a kxcloud (testing/kx_cloud.h) with the demo data and
// any switches, writes the daemon's preference file pointing at it, starts
// `kexarofs` on a fresh mount point and waits (bounded) until the kernel
// shows the mount in /proc/self/mountinfo. stop() always leaves nothing
// behind: `fusermount3 -u`, then a lazy `-uz` when something still holds the
// mount, then SIGTERM and, after 10 s, SIGKILL for the daemon, which is
// reaped. The destructor calls it, so a failing test still unmounts.
//
//   kxtest::Drive drive({"--seed-tree", "Many:0:10000"}, {"--notrashes"});
//   KX_START_DRIVE(drive);                  // skips without FUSE or the daemon
//   std::string cloud = drive.path("Kexaro Cloud");
//
// The daemon runs in the virtual-disk mode (the token only) unless the test
// passes its own mode options. Its standard output and error go to a file
// that log() returns, for failure messages. Test-only; one thread at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/kx_cloud.h"
#include "testing/kx_tempdir.h"
#include "testing/kxtool_testing.h"

#ifndef KEXAROFS_BIN
#error "the end-to-end tests are built by tests/e2e/CMakeLists.txt, which names the daemon"
#endif

namespace kxtest {

constexpr const char *kDemoDevice = "kxcloud-dev";
constexpr const char *kDemoService = "6b786364-0000-4000-8000-000000000001";

// `size` bytes that differ from one seed to another.
inline std::string pattern(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Runs `command` under /bin/sh; its exit status, or -1 when it did not exit.
inline int sh(const std::string &command) {
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes for the shell around any text.
inline std::string shellQuote(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `path` is a FUSE mount point of this process's mount namespace.
inline bool isFuseMount(const std::string &path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    // "id parent major:minor root mountpoint options [optional...] - fstype source super"
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::string fstype = line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
    if (point == path && fstype.rfind("fuse", 0) == 0) return true;
  }
  return false;
}

// Waits until `done()` holds, polling every 20 ms for at most `timeoutMs`.
template <class Condition>
bool waitFor(Condition done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class Drive {
 public:
  explicit Drive(std::vector<std::string> cloudArgs = {}, std::vector<std::string> daemonArgs = {},
                 std::string token = "demo-token")
      : cloud_(std::move(cloudArgs)),
        daemonArgs_(std::move(daemonArgs)),
        token_(std::move(token)) {}
  ~Drive() {
    stop();
    replacement_.reset();
    cloud_.stop();
    if (::testing::Test::HasFailure()) {
      std::string text = log();
      if (text.size() > 6000) text = "..." + text.substr(text.size() - 6000);
      std::cerr << "daemon output (exit status " << exitStatus_ << "):\n" << text << "\n";
    }
  }
  Drive(const Drive &) = delete;
  Drive &operator=(const Drive &) = delete;

  static bool daemonBuilt() { return access(KEXAROFS_BIN, X_OK) == 0; }

  // Starts the service (unless it runs) and mounts; false with error() set.
  bool start() {
    error_.clear();
    if (!dir_.ok()) return fail("cannot make a temporary folder");
    if (!cloud_.running() && !cloud_.start()) return fail(cloud_.error());
    port_ = cloud().port();
    return mount();
  }

  // Runs the daemon against the running service and waits for the mount.
  bool mount() {
    stop();
    if (!writePreferences()) return fail("cannot write the preference file");
    mountpoint_ = dir_.path("mnt");
    mkdir(mountpoint_.c_str(), 0755);
    std::vector<std::string> args = {"--mountpoint", mountpoint_};
    args.insert(args.end(), daemonArgs_.begin(), daemonArgs_.end());
    pid_ = spawn(args, dir_.path("daemon.log"));
    if (pid_ < 0) return fail("cannot start " + std::string(KEXAROFS_BIN));
    bool mounted = waitFor(
        [&] {
          if (isFuseMount(mountpoint_)) return true;
          int status;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = status;
            pid_ = -1;
            return true;
          }
          return false;
        },
        60000);
    if (pid_ < 0) return fail("the daemon ended before mounting:\n" + log());
    if (!mounted) return fail("no mount at " + mountpoint_ + " within 60 s:\n" + log());
    return true;
  }

  // Unmounts and reaps the daemon; safe to call at any time.
  void stop() {
    if (!mountpoint_.empty() && isFuseMount(mountpoint_)) {
      if (sh("fusermount3 -u " + shellQuote(mountpoint_) + " 2>/dev/null") != 0)
        sh("fusermount3 -uz " + shellQuote(mountpoint_) + " 2>/dev/null");
    }
    if (pid_ > 0) {
      if (!awaitExit(pid_, 10000)) {
        kill(pid_, SIGTERM);
        if (!awaitExit(pid_, 10000)) kill(pid_, SIGKILL);
      }
      int status = 0;
      waitpid(pid_, &status, 0);
      exitStatus_ = status;
      pid_ = -1;
    }
  }

  // Runs the daemon with `args` alone (and this drive's preferences and
  // token) to its end; its exit code, its output in `output`.
  int runToExit(const std::vector<std::string> &args, std::string *output, int timeoutMs = 60000) {
    if (!writePreferences()) return -1;
    std::string logPath = dir_.path("run.log");
    pid_t pid = spawn(args, logPath);
    if (pid < 0) return -1;
    if (!awaitExit(pid, timeoutMs)) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    *output = readFile(logPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The running service (the replacement after restartCloud()).
  KxCloudProcess &cloud() { return replacement_ ? *replacement_ : cloud_; }
  const KxCloudProcess &cloud() const { return replacement_ ? *replacement_ : cloud_; }

  // Stops the service (if it runs) and runs it again on its first port over
  // the same data, with the switches `extra` (fault switches): the daemon keeps its
  // addresses and meets the new behaviour on its next connection.
  bool restartCloud(const std::vector<std::string> &extra) {
    if (port_ == 0) return fail("the service was never started");
    cloud().stop();
    std::vector<std::string> args = {"--data", cloud_.data().path(), "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    replacement_ = std::make_unique<KxCloudProcess>(args, false);
    if (!replacement_->start()) return fail(replacement_->error());
    return true;
  }
  const std::string &mountpoint() const { return mountpoint_; }
  std::string path(const std::string &relative) const { return mountpoint_ + "/" + relative; }
  // A scratch folder outside the mount, removed with the drive.
  std::string scratch(const std::string &relative) const { return dir_.path(relative); }
  std::string log() const { return readFile(dir_.path("daemon.log")); }
  int exitStatus() const { return exitStatus_; }
  // The running daemon's process id, or -1.
  pid_t daemonPid() const { return pid_; }
  const std::string &error() const { return error_; }

  // One RPC on the service, through curl; the SOAP reply body.
  std::string rpc(const std::string &method,
                  const std::vector<std::pair<std::string, std::string>> &args) const {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soapenv:Envelope "
        "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><" +
        method + ">";
    for (const auto &[key, value] : args)
      body += "<" + key + ">" + xmlEscape(value) + "</" + key + ">";
    body += "</" + method + "></soapenv:Body></soapenv:Envelope>";
    std::string in = dir_.path("rpc.xml"), out = dir_.path("rpc.out");
    std::ofstream(in, std::ios::binary) << body;
    sh("curl -s -o " + shellQuote(out) + " -X POST -H 'SoapAction: " + method +
       "' -H 'Content-Type: text/xml; charset=\"utf-8\"' --data-binary @" + shellQuote(in) + " " +
       shellQuote(cloud().rpcUrl()));
    return readFile(out);
  }
  // The demo cloud service's file at `path` (slashes walk folders), as the
  // "getFile" reply.
  std::string remoteFile(const std::string &path) const {
    return rpc("getFile", {{"valtoken", "demo-token"},
                           {"deviceid", kDemoDevice},
                           {"serviceid", kDemoService},
                           {"parentid", "0"},
                           {"filename", path}});
  }
  // The content of the demo cloud service's file at `path`, fetched from the
  // file endpoint; false when there is no such file.
  bool remoteContent(const std::string &path, std::string *content) const {
    std::string reply = remoteFile(path);
    std::string id = element(reply, "fileid");
    if (id.empty()) return false;
    std::string out = dir_.path("content.out");
    int rc = sh("curl -sf -o " + shellQuote(out) + " -H 'Cookie: valtoken=demo-token' " +
                shellQuote(cloud().filesUrl() + "/" + kDemoDevice + "/" + kDemoService + "/" + id));
    *content = readFile(out);
    return rc == 0;
  }
  // The text of the first element `name` in `xml`, unescaped; empty if none.
  static std::string element(const std::string &xml, const std::string &name) {
    size_t open = xml.find("<" + name + " ");
    if (open == std::string::npos) open = xml.find("<" + name + ">");
    if (open == std::string::npos) return {};
    size_t start = xml.find('>', open) + 1;
    size_t end = xml.find("</" + name + ">", start);
    if (end == std::string::npos) return {};
    std::string text = xml.substr(start, end - start), out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '&') {
        out += text[i];
        continue;
      }
      size_t semi = text.find(';', i);
      std::string entity = text.substr(i + 1, semi - i - 1);
      if (entity == "amp")
        out += '&';
      else if (entity == "lt")
        out += '<';
      else if (entity == "gt")
        out += '>';
      else if (entity == "quot")
        out += '"';
      else if (entity == "apos")
        out += '\'';
      else if (!entity.empty() && entity[0] == '#')
        out += static_cast<char>(entity[1] == 'x' ? std::stoi(entity.substr(2), nullptr, 16)
                                                  : std::stoi(entity.substr(1)));
      i = semi;
    }
    return out;
  }

 private:
  bool fail(const std::string &why) {
    error_ = why;
    return false;
  }

  static std::string xmlEscape(const std::string &text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
      }
    }
    return out;
  }

  bool writePreferences() {
    std::string api = cloud().rpcUrl();
    std::ofstream conf(dir_.path("com.kexaro.generic.conf"), std::ios::trunc);
    conf << "svcurl=" << api << "\nsvcurlsecure=" << api << "\nsvcfileurl=" << cloud().filesUrl()
         << "\n";
    for (const std::string &line : extraPreferences) conf << line << "\n";
    return conf.good();
  }

  pid_t spawn(const std::vector<std::string> &extra, const std::string &logPath) {
    std::vector<std::string> args = {KEXAROFS_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string configDir = dir_.path();
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      // A crashed test must not leave a daemon serving a dead mount.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(126);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      setenv("KX_CONFIG_DIR", configDir.c_str(), 1);
      setenv("XDG_STATE_HOME", configDir.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", configDir.c_str(), 1);
      if (token_.empty())
        unsetenv("KEXARO_VALTOKEN");
      else
        setenv("KEXARO_VALTOKEN", token_.c_str(), 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out);
    return pid;
  }

  static bool awaitExit(pid_t pid, int timeoutMs) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    pollfd p = {fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    close(fd);
    return ready > 0;
  }

 public:
  // More "key=value" lines for the preference file (before start()).
  std::vector<std::string> extraPreferences;

 private:
  TempDir dir_{"kxdrive"};
  KxCloudProcess cloud_;
  std::unique_ptr<KxCloudProcess> replacement_;
  std::vector<std::string> daemonArgs_;
  std::string token_;
  std::string mountpoint_;
  pid_t pid_ = -1;
  int port_ = 0;  // the service's first port, kept across restarts
  int exitStatus_ = 0;
  std::string error_;
};

}  // namespace kxtest

// Starts `drive` in a test body or a void helper: skips the test when FUSE,
// fusermount3, kxcloud or the daemon is missing (fails instead when CI is
// set), fails it when the drive does not mount.
#define KX_START_DRIVE(drive)                                                                \
  do {                                                                                       \
    KX_REQUIRE(access("/dev/fuse", R_OK | W_OK) == 0, "read and write access to /dev/fuse"); \
    KX_REQUIRE_TOOL("fusermount3");                                                          \
    KX_REQUIRE(kxtest::KxCloudProcess::built(), "kxcloud built");                            \
    KX_REQUIRE(kxtest::Drive::daemonBuilt(), "kexarofs built at " KEXAROFS_BIN);             \
    ASSERT_TRUE((drive).start()) << (drive).error();                                         \
  } while (0)
