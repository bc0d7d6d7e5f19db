/*
 * Checks brftw__nftw against a tree made fresh for each test: root/a/b/c.txt, root/a/x.txt and
 * root/g.txt. A Recorder records every callback and is compared for order, level, type and whether
 * a stat record came. Recorder passes itself as the user pointer, turns each path into one
 * relative to the canonical root, and answers with a scripted result keyed by that path, so a test
 * can stop or skip at chosen items. Further tests cover link loops, the level limit with its log
 * line, the entry-type shortcut and the two stat conversions.
 */
#include "qximport/brftw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "testing/brlog_testing.h"
#include "testing/kx_tempdir.h"

namespace {

// One callback call; hasStat is false when the walk passed no stat record.
struct Visit {
  std::string path;  // relative to the walk's root, "" for the root
  int type;
  int level;
  bool pre;
  bool hasStat;
};

struct Recorder {
  std::string root;
  std::vector<Visit> visits;
  // Answers by relative path and visit kind ("a" or "a:pre").
  std::vector<std::pair<std::string, int>> answers;

  static int callback(const char *path, const brftw_stat_s *st, int type, brftw_s *state,
                      void *user) {
    auto *self = static_cast<Recorder *>(user);
    std::string full = path;
    // The root's own path is no longer than root and maps to ""; any other path drops root and the
    // slash after it.
    std::string rel = full.size() > self->root.size() ? full.substr(self->root.size() + 1) : "";
    // The base offset points at the item's own name.
    EXPECT_EQ(full.substr(static_cast<size_t>(state->base)), full.substr(full.rfind('/') + 1));
    bool pre = (state->flags & BRFTW_PREORDER_VISIT) != 0;
    self->visits.push_back({rel, type, state->level, pre, st != nullptr});
    // The first matching answer wins; a ":pre" key applies only to pre-order visits, so "a" and
    // "a:pre" can get different results.
    std::string key = pre ? rel + ":pre" : rel;
    for (auto &answer : self->answers)
      if (answer.first == key) return answer.second;
    return BRFTW_CONTINUE;
  }

  // visits is cleared so each walk is judged alone; answers stay until a test replaces them.
  int walk(int maxLevel, int flags) {
    visits.clear();
    return brftw__nftw(root.c_str(), callback, maxLevel, flags, this);
  }
  int indexOf(const std::string &rel, bool pre = false) const {
    for (size_t i = 0; i < visits.size(); i++)
      if (visits[i].path == rel && visits[i].pre == pre) return static_cast<int>(i);
    return -1;
  }
  // Sorted so sets of visits compare regardless of readdir order; "" sorts before ":pre".
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (auto &v : visits) out.push_back(v.path + (v.pre ? ":pre" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
};

class BRFTWTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The walk reports realpath'ed paths, so root must be canonical as well, or Recorder would cut
    // relative paths at the wrong offset.
    char real[BRFTW_PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    rec_.root = real;
    // root/a/b/c.txt, root/a/x.txt, root/g.txt
    mkdir(path("a").c_str(), 0755);
    mkdir(path("a/b").c_str(), 0755);
    touch("a/b/c.txt");
    touch("a/x.txt");
    touch("g.txt");
  }
  std::string path(const std::string &rel) const { return rec_.root + "/" + rel; }
  void touch(const std::string &rel) { std::ofstream(path(rel)) << "data"; }

  kxtest::TempDir dir_{"brftw"};
  Recorder rec_;
};

TEST_F(BRFTWTest, PreOrderReportsEveryItemOnceBeforeItsChildren) {
  // Flags 0: each item once, a folder before its contents; c.txt is three folders below the start,
  // so its level is 3.
  EXPECT_EQ(rec_.walk(-1, 0), BRFTW_CONTINUE);
  EXPECT_EQ(rec_.paths(),
            (std::vector<std::string>{"", "a", "a/b", "a/b/c.txt", "a/x.txt", "g.txt"}));
  EXPECT_LT(rec_.indexOf(""), rec_.indexOf("a"));
  EXPECT_LT(rec_.indexOf("a"), rec_.indexOf("a/b"));
  EXPECT_LT(rec_.indexOf("a/b"), rec_.indexOf("a/b/c.txt"));
  const Visit &c = rec_.visits[rec_.indexOf("a/b/c.txt")];
  EXPECT_EQ(c.type, BRFTW_F);
  EXPECT_EQ(c.level, 3);
  EXPECT_TRUE(c.hasStat);
  EXPECT_EQ(rec_.visits[rec_.indexOf("a")].type, BRFTW_D);
}

TEST_F(BRFTWTest, PostOrderComesAfterTheChildrenAndPrePostAddsAMarkedFirstVisit) {
  // BRFTW_DEPTH alone puts each folder after its contents, so the root comes last.
  EXPECT_EQ(rec_.walk(-1, BRFTW_DEPTH), BRFTW_CONTINUE);
  EXPECT_EQ(rec_.paths(),
            (std::vector<std::string>{"", "a", "a/b", "a/b/c.txt", "a/x.txt", "g.txt"}));
  EXPECT_GT(rec_.indexOf("a"), rec_.indexOf("a/b"));
  EXPECT_GT(rec_.indexOf("a/b"), rec_.indexOf("a/b/c.txt"));
  EXPECT_EQ(rec_.indexOf("", false), static_cast<int>(rec_.visits.size()) - 1);

  // PREPOST adds a marked visit for every folder, root included, so folders appear twice and files
  // once.
  EXPECT_EQ(rec_.walk(-1, BRFTW_DEPTH | BRFTW_PREPOST), BRFTW_CONTINUE);
  EXPECT_EQ(rec_.paths(), (std::vector<std::string>{"", ":pre", "a", "a/b", "a/b/c.txt", "a/b:pre",
                                                    "a/x.txt", "a:pre", "g.txt"}));
  EXPECT_LT(rec_.indexOf("a", true), rec_.indexOf("a/b", true));
  EXPECT_LT(rec_.indexOf("a/b", true), rec_.indexOf("a/b/c.txt"));
  EXPECT_GT(rec_.indexOf("a/b"), rec_.indexOf("a/b/c.txt"));
}

TEST_F(BRFTWTest, CallbackResultsStopSkipAndCutTheDirectory) {
  // 2 in the pre-order visit of a post-order walk: no children, no post visit.
  rec_.answers = {{"a/b:pre", BRFTW_SKIP_SUBTREE}};
  // SKIP_SUBTREE from a/b:pre closes a/b unread and returns CONTINUE, so c.txt and the post visit
  // of a/b are missing while a's reading goes on.
  EXPECT_EQ(rec_.walk(-1, BRFTW_DEPTH | BRFTW_PREPOST), BRFTW_CONTINUE);
  EXPECT_EQ(rec_.indexOf("a/b/c.txt"), -1);
  EXPECT_EQ(rec_.indexOf("a/b"), -1);
  EXPECT_NE(rec_.indexOf("a/x.txt"), -1);
  EXPECT_NE(rec_.indexOf("a"), -1);

  // 2 in a pre-order walk: the folder is reported, its children are not.
  rec_.answers = {{"a/b", BRFTW_SKIP_SUBTREE}};
  EXPECT_EQ(rec_.walk(-1, 0), BRFTW_CONTINUE);
  EXPECT_NE(rec_.indexOf("a/b"), -1);
  EXPECT_EQ(rec_.indexOf("a/b/c.txt"), -1);
  EXPECT_NE(rec_.indexOf("g.txt"), -1);

  // 1 ends everything and is what the walk returns.
  rec_.answers = {{"a/b/c.txt", BRFTW_STOP}};
  // STOP from c.txt unwinds before any post-order visit, so c.txt is the last call and STOP the
  // walk's result.
  EXPECT_EQ(rec_.walk(-1, BRFTW_DEPTH), BRFTW_STOP);
  EXPECT_EQ(rec_.visits.back().path, "a/b/c.txt");

  // 3 ends the reading of the directory that holds the item, only.
  rec_.answers = {{"a/b/c.txt", BRFTW_SKIP_SIBLINGS}};
  mkdir(path("a/b/d").c_str(), 0755);
  touch("a/b/e.txt");
  // d and e.txt give a/b more children; whichever follow c.txt in readdir order must not be seen.
  EXPECT_EQ(rec_.walk(-1, BRFTW_DEPTH), BRFTW_CONTINUE);
  int seenInB = 0;
  for (auto &v : rec_.visits) seenInB += v.path.rfind("a/b/", 0) == 0;
  int cAt = rec_.indexOf("a/b/c.txt");
  // c.txt is the last child of a/b seen, wherever readdir put it.
  for (size_t i = static_cast<size_t>(cAt) + 1; i < rec_.visits.size(); i++)
    EXPECT_NE(rec_.visits[i].path.rfind("a/b/", 0), 0u) << rec_.visits[i].path;
  EXPECT_GE(seenInB, 1);
  // SKIP_SIBLINGS from a child ends a/b's reading, but a/b's post-order visit and the rest of the
  // tree still come.
  EXPECT_NE(rec_.indexOf("a/b"), -1);
  EXPECT_NE(rec_.indexOf("g.txt"), -1);
}

TEST_F(BRFTWTest, ALinkToAnAncestorIsALoopOnlyWhenAskedToLookForLoops) {
  // a/b/up names a, one of its own ancestors; realpath turns it into root/a, a prefix of the
  // link's own path.
  ASSERT_EQ(symlink(path("a").c_str(), path("a/b/up").c_str()), 0);
  BRLogCapture log(BRLOG_DEBUG, "FTW");
  EXPECT_EQ(rec_.walk(-1, BRFTW_LOOPS), BRFTW_CONTINUE);
  int up = rec_.indexOf("a/b/up");
  ASSERT_NE(up, -1);
  EXPECT_EQ(rec_.visits[static_cast<size_t>(up)].type, BRFTW_DNR);
  EXPECT_EQ(rec_.indexOf("a/b/up/x.txt"), -1);
  // The expected line carries the walk level as %2d prints it, " 3".
  EXPECT_TRUE(log.contains("FTW|2| 3 +++ LOOP FOUND AND IGNORED! '" + path("a/b/up") + "'\n"));

  // Without the flag the link is walked as the folder it names, under its
  // own path, until the depth limit.
  EXPECT_EQ(rec_.walk(6, 0), BRFTW_CONTINUE);
  // With maxLevel 6, a/b/up/b/up at level 5 is still entered and its b at level 6 is reported but
  // not read, so the walk ends.
  EXPECT_NE(rec_.indexOf("a/b/up/x.txt"), -1);
  EXPECT_NE(rec_.indexOf("a/b/up/b/up"), -1);
}

TEST_F(BRFTWTest, TheFolderAtTheLevelLimitIsReportedButNotEntered) {
  std::string rel = "deep";
  // Builds deep/d/.../d, 64 folders, with deep at level 1 and the last at level 64.
  for (int level = 1; level <= 64; level++) {
    ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0);
    if (level < 64) rel += "/d";
  }
  BRLogCapture log(BRLOG_DEBUG, "FTW");
  // maxLevel 63: the folder at level 63 is reported and logged, the one at level 64 never appears.
  EXPECT_EQ(rec_.walk(63, 0), BRFTW_CONTINUE);
  int deepest = 0;
  std::string atLimit;
  for (auto &v : rec_.visits) {
    if (v.level > deepest) {
      deepest = v.level;
      atLimit = v.path;
    }
  }
  EXPECT_EQ(deepest, 63);
  EXPECT_TRUE(log.contains("FTW|16|63 +++ DEPTH SPECIFIED BY NOPENFD EXCEEDED - NOT RECURSING (" +
                           path(atLimit) + ")!\n"));
}

TEST_F(BRFTWTest, EntryTypeShortcutSkipsStatAndDevicesAreNeverReported) {
  // The named pipe must be dropped both with BRFTW_DTYPE and without it.
  ASSERT_EQ(mkfifo(path("a/pipe").c_str(), 0600), 0);
  EXPECT_EQ(rec_.walk(-1, BRFTW_DTYPE), BRFTW_CONTINUE);
  EXPECT_EQ(rec_.indexOf("a/pipe"), -1);
  // x.txt and a/b are known from readdir's entry type, so no stat record comes with them.
  EXPECT_FALSE(rec_.visits[rec_.indexOf("a/x.txt")].hasStat);
  EXPECT_FALSE(rec_.visits[rec_.indexOf("a/b")].hasStat);
  // The starting item has no entry type: it is always looked at.
  EXPECT_TRUE(rec_.visits[rec_.indexOf("")].hasStat);

  EXPECT_EQ(rec_.walk(-1, 0), BRFTW_CONTINUE);
  EXPECT_EQ(rec_.indexOf("a/pipe"), -1);
  EXPECT_TRUE(rec_.visits[rec_.indexOf("a/x.txt")].hasStat);
}

TEST_F(BRFTWTest, StatRecordsMillisecondsOrWholeSeconds) {
  // times[0] is the access time, times[1] the modification time: 1300000123 s and 456000000 ns.
  const struct timespec times[2] = {{1300000000, 0}, {1300000123, 456000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("g.txt").c_str(), times, 0), 0);
  brftw_stat_s fixed, broken;
  ASSERT_EQ(brftw__stat_fixed(path("g.txt").c_str(), &fixed), BRERROR_NONE);
  ASSERT_EQ(brftw__stat_broken(path("g.txt").c_str(), &broken), BRERROR_NONE);
  // 1300000123 * 1000 + 456000000 / 1000000 = 1300000123456; whole seconds drop the 456 ms.
  EXPECT_EQ(fixed.mtime, 1300000123456LL);
  EXPECT_EQ(broken.mtime, 1300000123LL);
  // SetUp wrote the four bytes "data".
  EXPECT_EQ(fixed.size, 4);
  EXPECT_TRUE(S_ISREG(fixed.mode));
  // Both read the same birth or change time, so milliseconds divided by 1000 equal the whole
  // seconds.
  EXPECT_EQ(broken.ctime, fixed.ctime / 1000);
  EXPECT_EQ(brftw__stat_fixed(path("g.txt").c_str(), nullptr), BRERROR_NONE);
  // A missing file answers the mapped ENOENT from statx.
  EXPECT_EQ(brftw__stat_fixed(path("missing").c_str(), nullptr), brposix__maperrno(ENOENT));
}

}  // namespace
