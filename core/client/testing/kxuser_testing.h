// kxuser_testing: running part of a test as another user, so that code with
// a super-user branch and an ordinary-user branch gets both exercised by one
// run as root.
//
// kxtest::runAsUser forks; the child gives the listed paths to the user,
// drops to that user's group and identity (no supplementary groups, checked
// before going on), runs the body and exits with the body's GoogleTest
// verdict. The child's failures print as they happen; the parent turns its
// exit status into an AssertionResult. Only the super-user can switch users.
//
// KX_RERUN_AS_NOBODY_IF_ROOT(paths...) at the top of a test body: as root,
// runs the same test body again as "nobody" (after handing it the paths) and
// returns; otherwise does nothing, and the test goes on as it is. Test-only;
// not part of libhbnode.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kxtest {

inline ::testing::AssertionResult runAsUser(const char *name,
                                            const std::vector<std::string> &handOver,
                                            const std::function<void()> &body) {
  if (geteuid() != 0) return ::testing::AssertionFailure() << "switching users needs root";
  const passwd *user = getpwnam(name);
  if (!user) return ::testing::AssertionFailure() << "no user " << name;
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  for (const std::string &path : handOver) {
    if (chown(path.c_str(), uid, gid) != 0) {
      return ::testing::AssertionFailure()
             << "cannot give " << path << " to " << name << ": errno " << errno;
    }
  }
  // Output still buffered here would be written twice, once by each process.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed: errno " << errno;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || geteuid() != uid ||
        getegid() != gid || setuid(0) == 0) {
      _exit(3);
    }
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ::testing::AssertionFailure() << "waitpid: errno " << errno;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    return ::testing::AssertionFailure() << "the child could not become " << name;
  }
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure()
           << "as " << name << ", died of signal " << WTERMSIG(status);
  }
  return ::testing::AssertionFailure() << "as " << name << ", the test failed (see above)";
}

}  // namespace kxtest

#define KX_RERUN_AS_NOBODY_IF_ROOT(...)                                                      \
  if (geteuid() == 0) {                                                                      \
    EXPECT_TRUE(::kxtest::runAsUser("nobody", {__VA_ARGS__}, [this] { this->TestBody(); })); \
    return;                                                                                  \
  }
