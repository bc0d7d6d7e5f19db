/*
 * Tests the cache through its public calls with an injected clock, so every timestamp is a value
 * the test sets by hand. Each fixture test builds its cache with make(), which routes removal
 * callbacks into removed_ and reads time from now_. The tests then assert on the order of removals
 * and on captured log lines. The death test builds its own cache and runs outside the fixture.
 */
#include "base/brcache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/brlog.h"

namespace {

struct LogLines {
  std::vector<std::string> lines;
};

// Formats each log call into at most 511 characters and stores it as "tag|severity|message".
// Longer messages are cut short, so tests match only short substrings.
void capture(void *user, const char *tag, int severity, const char *format, va_list args) {
  char message[512];
  vsnprintf(message, sizeof message, format, args);
  static_cast<LogLines *>(user)->lines.push_back(std::string(tag) + "|" + std::to_string(severity) +
                                                 "|" + message);
}

class BrCacheTest : public ::testing::Test {
 protected:
  // The clock lambda captures nothing, so it converts to the plain function pointer that
  // brcache__setClock expects. It returns whatever now_ holds at the moment of each call.
  void make(int32_t capacity, int64_t maxAge) {
    ASSERT_EQ(brcache__newExpiration(&cache_, brht__strcmp, capacity, onRemove, this, maxAge), 0);
    brcache__setClock(
        cache_, [](void *user) { return *static_cast<int64_t *>(user); }, &now_);
  }
  // The sink is reset so that a test that captured logs does not leave its capture on the thread
  // for the next test.
  void TearDown() override {
    brcache__destroy(cache_);
    brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
  }
  brcache__node_s *add(const char *key) {
    return brcache__insert(cache_, const_cast<char *>(key), const_cast<char *>(key));
  }
  // Records only the key; the keys are string literals, so nothing needs freeing.
  static void onRemove(brcache_t *, brcache__node_s *entry, void *user) {
    static_cast<BrCacheTest *>(user)->removed_.emplace_back(static_cast<const char *>(entry->key));
  }
  void captureLogs() { brlog__setThreadSink(capture, BRLOG_DEBUG4, &logs_, nullptr); }

  brcache_t *cache_ = nullptr;
  int64_t now_ = 1000;
  std::vector<std::string> removed_;
  LogLines logs_;
};

TEST_F(BrCacheTest, EvictsLeastRecentlyUsedAndAUseProtects) {
  // The clock starts at 1000. "a" is used at 1000, "b" at 1001, and the find at 1002 refreshes
  // "a". When "c" arrives at 1003 the size is 3, which exceeds the capacity of 2, and "b" is the
  // least recently used.
  make(2, 0);
  add("a");
  now_ += 1;
  add("b");
  now_ += 1;
  ASSERT_NE(brcache__findexact(cache_, "a"), nullptr);
  now_ += 1;
  brcache__node_s *c = add("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(removed_, std::vector<std::string>{"b"});
  EXPECT_EQ(brcache__size(cache_), 2u);
  EXPECT_EQ(brcache__findexact(cache_, "b"), nullptr);
  EXPECT_NE(brcache__findexact(cache_, "a"), nullptr);
}

TEST_F(BrCacheTest, SameTickEntriesLeaveInInsertionOrder) {
  // All five keys share tick 1000. "k4" evicts "k1" and "k5" evicts "k2", which relies on the time
  // tree placing equal times after the existing ones.
  make(3, 0);
  for (const char *k : {"k1", "k2", "k3", "k4", "k5"}) add(k);
  EXPECT_EQ(removed_, (std::vector<std::string>{"k1", "k2"}));
}

TEST_F(BrCacheTest, ExpiryDropsEntriesUnusedForMaxAge) {
  // With a maximum age of 500, inserting at 1850 sets the cut-off to 1350: "mid" (1300) goes and
  // "old" (1400) stays. At 2850 the cut-off is 2350, so "old" and "new" (1850) both go and only
  // "last" remains.
  make(100, 500);
  add("old");
  now_ += 300;
  add("mid");
  now_ += 100;
  ASSERT_NE(brcache__find(cache_, "old"), nullptr);  // refreshed at 1400
  now_ += 450;                                       // 1850: "mid" (1300) is too old
  add("new");
  EXPECT_EQ(removed_, std::vector<std::string>{"mid"});
  now_ += 1000;
  add("last");
  EXPECT_EQ(removed_, (std::vector<std::string>{"mid", "old", "new"}));
  EXPECT_EQ(brcache__size(cache_), 1u);
}

TEST_F(BrCacheTest, LowerBoundFindAndRemovalCallbacks) {
  // find is a lower bound, so "c" lands on "d", and "e" finds nothing. The removeall callbacks for
  // "b", "x" and "y" bring the total to four.
  make(10, 0);
  add("b");
  add("d");
  brcache__node_s *found = brcache__find(cache_, "c");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(static_cast<const char *>(found->key), "d");
  EXPECT_EQ(brcache__find(cache_, "e"), nullptr);
  EXPECT_EQ(brcache__findexact(cache_, "c"), nullptr);
  EXPECT_EQ(brcache__removenode(cache_, found), 0);
  EXPECT_EQ(removed_, std::vector<std::string>{"d"});
  add("x");
  add("y");
  brcache__removeall(cache_);
  EXPECT_EQ(removed_.size(), 4u);
  EXPECT_EQ(brcache__size(cache_), 0u);
}

TEST_F(BrCacheTest, ZeroCapacityNeverHandsBackAFreedEntry) {
  make(0, 0);
  brcache__node_s *first = add("first");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(static_cast<const char *>(first->key), "first");
  EXPECT_TRUE(removed_.empty());
  brcache__node_s *second = add("second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(removed_, std::vector<std::string>{"first"});
  EXPECT_EQ(brcache__size(cache_), 1u);
}

TEST_F(BrCacheTest, LogLines) {
  // Capacity 1: inserting "two" at 1005 logs its "+", then "Cache Full", then the "-" of "one",
  // which was last used 5 ticks earlier. The dump at 1007 shows only "two", aged 2. Together these
  // make 7 lines.
  make(1, 0);
  captureLogs();
  add("one");
  now_ += 5;
  add("two");
  now_ += 2;
  brcache__logdump(cache_, "DUMPER", BRLOG_INFO);
  ASSERT_GE(logs_.lines.size(), 7u);
  EXPECT_NE(logs_.lines[0].find("BRCACHE|17| + [+0] {0x"), std::string::npos) << logs_.lines[0];
  EXPECT_NE(logs_.lines[0].find("} one\n"), std::string::npos);
  EXPECT_EQ(logs_.lines[2], "BRCACHE|16|Cache Full (2) -- Killing Oldest Node\n");
  EXPECT_NE(logs_.lines[3].find("BRCACHE|17| - [+5] {"), std::string::npos) << logs_.lines[3];
  size_t n = logs_.lines.size();
  EXPECT_EQ(logs_.lines[n - 3], "DUMPER|8| <DUMP>\n");
  EXPECT_NE(logs_.lines[n - 2].find("DUMPER|8|   [+2] {"), std::string::npos);
  EXPECT_NE(logs_.lines[n - 2].find("} two\n"), std::string::npos);
  EXPECT_EQ(logs_.lines[n - 1], "DUMPER|8| </DUMP>\n");
}

TEST_F(BrCacheTest, PointerKeysAreLoggedAsPointers) {
  // With brht__directcmp the key is printed with %p instead of as a string. One insert into a
  // cache of four logs exactly one line.
  ASSERT_EQ(brcache__new(&cache_, brht__directcmp, 4, nullptr, nullptr), 0);
  captureLogs();
  brcache__insert(cache_, reinterpret_cast<void *>(0x1234), nullptr);
  ASSERT_EQ(logs_.lines.size(), 1u);
  EXPECT_NE(logs_.lines[0].find("} 0x1234\n"), std::string::npos) << logs_.lines[0];
}

TEST(BrCacheDeathTest, TreeMismatchAborts) {
  // The threadsafe style re-runs the test binary for the death statement, so the damaged cache
  // exists only in that child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto toStderr = [](void *, const char *tag, int, const char *format, va_list args) {
    fprintf(stderr, "%s ", tag);
    vfprintf(stderr, format, args);
  };
  // The damaged cache is made inside the dying process only.
  EXPECT_DEATH(
      {
        brlog__addSink(toStderr, nullptr);
        brcache_t *cache = nullptr;
        brcache__new(&cache, brht__strcmp, 4, nullptr, nullptr);
        brcache__node_s *entry = brcache__insert(cache, const_cast<char *>("k"), nullptr);
        brrbtree__remove(cache->times, entry->timeNode);
        brcache__size(cache);
      },
      "BRCACHE Tree Size Mismatch! 1 != 0\n"
      "BRABRT void brcache__sanitycheck\\(brcache_t \\*\\):[0-9]+   .ABORTING.");
}

}  // namespace
