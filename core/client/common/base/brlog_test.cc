/*
 * Tests logging through a capturing sink. Each fixture installs capture as the global sink, which
 * joins tag, severity and text with vertical bars and stores the line in a vector. Afterwards the
 * fixture restores the verbosity and removes both sinks. The tests cover threshold filtering,
 * per-thread sinks and their clean-ups, matching on sink removal, hex dump layout and the VERIFY
 * forms. Death tests cover the ASSERT and ABORT output sent to standard error.
 */
#include "base/brlog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Captured {
  std::vector<std::string> lines;
};

// The message is formatted into a bounded buffer first, so an overlong line is cut rather than
// overrun. The user pointer must be a Captured.
void capture(void *user, const char *tag, int severity, const char *format, va_list args) {
  char message[512];
  vsnprintf(message, sizeof message, format, args);
  char line[600];
  snprintf(line, sizeof line, "%s|%d|%s", tag, severity, message);
  static_cast<Captured *>(user)->lines.push_back(line);
}

class BrLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = brlog_getverbosity();
    brlog__addSink(capture, &global_);
  }
  void TearDown() override {
    // The thread sink is removed first so nothing a test left behind outlives it. The global sink
    // is removed only while it is still this fixture's pair.
    brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
    brlog__removeSink(capture, &global_);
    brlog_setverbosity(saved_);
  }
  int saved_ = 0;
  Captured global_;
};

}  // namespace

TEST_F(BrLogTest, ThresholdFiltersMessages) {
  brlog_setverbosity(BRLOG_INFO);
  brlog("TEST", BRLOG_INFO, "kept %d\n", 1);
  // Debug at 16 is above the global 8 and no thread sink is installed, so nothing is captured.
  brlog("TEST", BRLOG_DEBUG, "dropped\n");
  ASSERT_EQ(global_.lines.size(), 1u);
  EXPECT_EQ(global_.lines[0], "TEST|8|kept 1\n");
}

TEST_F(BrLogTest, ThreadSinkWithHigherThresholdTakesDebugLines) {
  brlog_setverbosity(BRLOG_INFO);
  Captured mine;
  brlog__setThreadSink(capture, BRLOG_DEBUG4, &mine, nullptr);
  // The debug line passes only the thread threshold of 20, while the warning passes both. The
  // thread sink therefore has two lines and the global sink only the warning.
  brlog("TEST", BRLOG_DEBUG, "debug\n");
  brlog("TEST", BRLOG_WARNING, "warning\n");
  EXPECT_EQ(mine.lines.size(), 2u);
  ASSERT_EQ(global_.lines.size(), 1u);
  EXPECT_EQ(global_.lines[0], "TEST|2|warning\n");
}

TEST_F(BrLogTest, ReplacingThreadSinkRunsCleanup) {
  static int cleanups;
  cleanups = 0;
  Captured mine;
  brlog__setThreadSink(capture, BRLOG_DEBUG4, &mine, [](void *) { cleanups++; });
  // Replacing the sink runs the first sink's clean-up once. The second sink has no clean-up, so
  // removing it adds none.
  brlog__setThreadSink(capture, BRLOG_DEBUG4, &mine, nullptr);
  EXPECT_EQ(cleanups, 1);
  brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(cleanups, 1);
}

TEST_F(BrLogTest, ThreadSinkIsGoneBeforeItsCleanupRuns) {
  // The clean-up may free what the sink writes to, and may log.
  static Captured *mine;
  static bool cleaned;
  mine = new Captured;
  cleaned = false;
  brlog__setThreadSink(
      [](void *user, const char *tag, int severity, const char *format, va_list args) {
        // Fails if the thread sink is still called after its clean-up has run and freed its
        // buffer.
        EXPECT_FALSE(cleaned) << "sink called after its clean-up";
        capture(user, tag, severity, format, args);
      },
      BRLOG_DEBUG4, mine,
      [](void *user) {
        cleaned = true;
        delete static_cast<Captured *>(user);
        // This error is logged from inside the clean-up and must land only in the global capture.
        brlog("TEST", BRLOG_ERROR, "cleaned up\n");
      });
  brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
  EXPECT_TRUE(cleaned);
  ASSERT_EQ(global_.lines.size(), 1u);
  EXPECT_EQ(global_.lines[0], "TEST|1|cleaned up\n");
}

TEST_F(BrLogTest, RemoveSinkNeedsMatchingPair) {
  int other = 0;
  // The callback matches but the user pointer does not, so the sink stays and the error below is
  // still captured.
  EXPECT_EQ(brlog__removeSink(capture, &other), BRERROR_UNSPECIFIED);
  brlog("TEST", BRLOG_ERROR, "still here\n");
  EXPECT_EQ(global_.lines.size(), 1u);
}

TEST_F(BrLogTest, HexdumpLines) {
  unsigned char data[20];
  for (int i = 0; i < 20; i++) data[i] = static_cast<unsigned char>('A' + i);
  // Both the percent sign and 0x7f must show as dots in the character column.
  data[1] = '%';
  data[2] = 0x7f;
  brlog_hexdump("HEX", BRLOG_INFO, data, sizeof data, 0x100);
  ASSERT_EQ(global_.lines.size(), 2u);
  EXPECT_EQ(global_.lines[0],
            "HEX|8|00000100: 41 25 7f 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   A..DEFGHIJKLMNOP\n");
  EXPECT_EQ(global_.lines[1],
            "HEX|8|00000110: 51 52 53 54                                       QRST\n");
}

TEST_F(BrLogTest, HexdumpOffsetsPastThirtyTwoBitsKeepEveryColumn) {
  unsigned char data[16];
  for (int i = 0; i < 16; i++) data[i] = static_cast<unsigned char>('a' + i);
  // An offset needing all 16 hex digits must not push any byte column out of the line.
  brlog_hexdump("HEX", BRLOG_INFO, data, sizeof data, 0xfedcba9876543210ull);
  ASSERT_EQ(global_.lines.size(), 1u);
  EXPECT_EQ(global_.lines[0],
            "HEX|8|fedcba9876543210: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70   "
            "abcdefghijklmnop\n");
}

TEST_F(BrLogTest, VerifyReportsAFailedConditionAndCarriesOn) {
  int value = 3;
  EXPECT_TRUE(BRVERIFY(value == 3));
  EXPECT_TRUE(global_.lines.empty());
  EXPECT_FALSE(BRVERIFY(value == 4));
  // The macro logs the __LINE__ of its own expansion, taken here as the line above.
  int line = __LINE__ - 1;
  ASSERT_EQ(global_.lines.size(), 1u);
  EXPECT_EQ(global_.lines[0], std::string("VERIFY|1|") + __FILE__ + ":" + std::to_string(line) +
                                  " VERIFY(value == 4) failed!\n");
}

TEST_F(BrLogTest, VerifyAsLogsTheGivenFileAndConditionTexts) {
  int *p = nullptr;
  // The logged file and condition texts come from the arguments, not from the expression or the
  // real file.
  EXPECT_FALSE(BRVERIFY_AS(p, "mod", "p != ((brptrint_t)0)"));
  int line = __LINE__ - 1;
  ASSERT_EQ(global_.lines.size(), 1u);
  EXPECT_EQ(global_.lines[0],
            "VERIFY|1|mod:" + std::to_string(line) + " VERIFY(p != ((brptrint_t)0)) failed!\n");
}

TEST(BrLogDeathTest, AssertAsAndAbortAsLogTheGivenTexts) {
  auto toStderr = [](void *, const char *tag, int, const char *format, va_list args) {
    fprintf(stderr, "[%s] ", tag);
    vfprintf(stderr, format, args);
  };
  EXPECT_DEATH(
      {
        brlog__addSink(toStderr, nullptr);
        int flags = 0x0104;
        BRASSERT_AS(!(flags & 0x0100), "!((flags & 0x0100))");
      },
      "\\[ASSERT\\] !\\(\\(flags & 0x0100\\)\\)\n"
      "\\[BRABRT\\] [^\n]*TestBody\\(\\):[0-9]+   \\.ABORTING\\.\n");
  EXPECT_DEATH(
      {
        brlog__addSink(toStderr, nullptr);
        BRABORT_AS("void module__check(module_t *)");
      },
      "\\[BRABRT\\] void module__check\\(module_t \\*\\):[0-9]+   \\.ABORTING\\.\n"
      "\\[BRABRT\\] void module__check\\(module_t \\*\\):[0-9]+  \\.\\.ABORTING\\.\\.\n"
      "\\[BRABRT\\] void module__check\\(module_t \\*\\):[0-9]+ "
      "\\.\\.\\.ABORTING\\.\\.\\.\n");
}

TEST(BrLogDeathTest, AssertLogsAndStops) {
  EXPECT_DEATH(
      {
        brlog__addSink(
            [](void *, const char *tag, int, const char *format, va_list args) {
              fprintf(stderr, "[%s] ", tag);
              vfprintf(stderr, format, args);
            },
            nullptr);
        int *p = nullptr;
        BRASSERT(p != nullptr);
      },
      "\\[ASSERT\\] p != nullptr\n"
      "\\[BRABRT\\] [^\n]*TestBody\\(\\):[0-9]+   \\.ABORTING\\.\n"
      "\\[BRABRT\\] [^\n]*TestBody\\(\\):[0-9]+  \\.\\.ABORTING\\.\\.\n"
      "\\[BRABRT\\] [^\n]*TestBody\\(\\):[0-9]+ \\.\\.\\.ABORTING\\.\\.\\.\n");
}
