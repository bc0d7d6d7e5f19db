/*
 * Tests folder naming under various XDG and HOME settings, and folder creation under a temporary
 * folder. Each case sets its variables through an EnvScope, which restores them when that
 * iteration ends. The expectations switch to /var/log and /var/cache when the test itself runs as
 * root.
 */
#include "base/platform_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/kx_tempdir.h"

namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvScope {
 public:
  void set(const char *name, const char *value) {
    const char *old = getenv(name);
    saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    // Restores newest first, so a variable set twice ends with the value it had before the first
    // set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->present) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name, value;
    bool present;
  };
  std::vector<Saved> saved_;
};

TEST(PlatformFolders, LogsAndCachesFollowXdgRulesOrRoot) {
  struct Case {
    const char *xdg;
    const char *home;
    const char *logs;
    const char *caches;
  };
  const bool root = geteuid() == 0;
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state", "/x/cache"},
      {nullptr, "/home/u", "/home/u/.local/state", "/home/u/.cache"},
      {"relative/ignored", "/home/u", "/home/u/.local/state", "/home/u/.cache"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    EnvScope env;
    env.set("XDG_STATE_HOME", c.xdg);
    // An absolute state value pairs with "/x/cache". Otherwise the cache variable gets the same
    // unset or relative value, which both getters must ignore.
    env.set("XDG_CACHE_HOME", c.xdg && c.xdg[0] == '/' ? "/x/cache" : c.xdg);
    env.set("HOME", c.home);
    char logs[256], caches[256];
    ASSERT_EQ(platform__getLogsFolder(logs, sizeof logs), 0);
    ASSERT_EQ(platform__getCachesFolder(caches, sizeof caches), 0);
    EXPECT_STREQ(logs, root ? "/var/log" : c.logs);
    EXPECT_STREQ(caches, root ? "/var/cache" : c.caches);
  }
  char tiny[4];
  // Runs after every EnvScope is gone, so it uses the real environment's folder.
  EXPECT_EQ(platform__getLogsFolder(tiny, sizeof tiny), BRERROR_NAME_TOO_LONG);
}

TEST(PlatformFolders, MakeFoldersCreatesEveryMissingParent) {
  kxtest::TempDir base("kx-folders");
  ASSERT_TRUE(base.ok());
  std::string deep = base.path("a/b/ZV ZX 4417 Hard Drive Utility");
  ASSERT_EQ(platform__makeFolders(deep.c_str(), 0700), 0);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A second call on an existing folder still answers 0.
  EXPECT_EQ(platform__makeFolders(deep.c_str(), 0700), 0);

  std::string file = base.path("file");
  fclose(fopen(file.c_str(), "w"));
  // A regular file in the path makes creating a folder below it fail.
  EXPECT_NE(platform__makeFolders((file + "/below").c_str(), 0700), 0);
}

}  // namespace
