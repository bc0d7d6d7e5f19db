/*
 * Exercises the log sink end to end through brlog. It covers the line forms, console routing,
 * message cutting, the threshold, twelve-hour rotation, the lock budget, the memory ring and its
 * dump, counted init and destroy, the Logs folder and logging from a forked child. A fixture
 * points the sink at a file in a temporary folder and installs a fake clock that tests move by
 * setting g_now. Teardown undoes every init the test made and restores the clock and the
 * verbosity. Output is read back from the file, from standard streams captured with FdCapture, and
 * from dumps collected into CollectStream.
 */
#include "io/hblogsink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <semaphore>
#include <sstream>
#include <string>
#include <vector>

#include "base/brlog.h"
#include "base/brthread.h"
#include "data/hbstream.h"
#include "testing/kx_tempdir.h"
#include "testing/kxuser_testing.h"

namespace {

// Returns the whole file as bytes; a missing file gives an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on '\n' and drops the line ends; a final unterminated piece still counts as a line.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Collects what the sink writes; `on_write` runs before each write.
class CollectStream : public IHBStream {
 public:
  std::string bytes;
  int writes = 0;
  std::function<void()> on_write;

  // Reference counting does nothing, since the stream lives on the test's stack.
  int32_t upref() override { return 1; }
  int32_t dnref() override { return 1; }
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  brerror_t read(void *, int32_t) override { return BRERROR_NOT_IMPLEMENTED; }
  // Accepts every byte and counts the call, running on_write first so a test can log between the
  // dump's chunks.
  brerror_t write(const void *data, int32_t size) override {
    if (on_write) on_write();
    writes++;
    bytes.append(static_cast<const char *>(data), static_cast<size_t>(size));
    return size;
  }
  int64_t seek(int64_t, int) override { return BRERROR_NOT_IMPLEMENTED; }
  brerror_t sync() override { return 0; }
  brerror_t close() override { return 0; }
  int64_t sendTo(IHBStream *, int64_t) override { return BRERROR_NOT_IMPLEMENTED; }
};

// Sends one file descriptor into a file while alive.
class FdCapture {
 public:
  // Flushes every stdio stream first so earlier output does not end up in the file, then saves the
  // descriptor and points it at a truncated file.
  FdCapture(int fd, const std::string &path) : fd_(fd), path_(path) {
    fflush(nullptr);
    saved_ = dup(fd);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, fd);
    close(file);
  }
  // Flushes again so buffered echoes reach the file, then restores the saved descriptor and
  // returns what was captured. Call it once per capture; nothing restores the descriptor
  // otherwise.
  std::string finish() {
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    return read_file(path_);
  }

 private:
  int fd_;
  int saved_;
  std::string path_;
};

// Runs `body` on a runtime thread named `name` and waits for it.
void on_thread(const char *name, std::function<void()> body) {
  brthread_t thread = nullptr;
  // body is passed by address and outlives the thread, because the join below waits for the thread
  // to end.
  ASSERT_EQ(brthread__new(
                &thread,
                [](void *p) -> void * {
                  (*static_cast<std::function<void()> *>(p))();
                  return nullptr;
                },
                &body, name),
            0);
  brthread__join(thread);
}

// Starts at 1000, not 0, because the sink treats a last-rotation tick of 0 as unset.
std::atomic<int64_t> g_now{1000};
int64_t fake_clock() { return g_now.load(); }

// Stamp patterns of the file, console and banner forms, each matched at the start of a line.
const char kFileStamp[] = "\\[\\d{8}-\\d{6}\\.\\d{3}\\]";
const char kConsoleStamp[] = "\\[\\d{6}\\.\\d{3}\\]";
const char kBannerStamp[] = "\\[\\d{8}-\\d{6}\\]";

class HBLogSinkTest : public ::testing::Test {
 protected:
  // Every test starts at the same fake time, so rotation tests can compute exact offsets.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    log_ = dir_ + "/test.log";
    saved_verbosity_ = brlog_getverbosity();
    g_now = 1000;
    hblogsink__setClock(fake_clock);
  }
  // Undoes any init still counted, so the sink is stopped before the next test starts it again.
  void TearDown() override {
    while (inits_ > 0) destroy();
    hblogsink__setClock(nullptr);
    brlog_setverbosity(saved_verbosity_);
  }
  // An empty path means the fixture's test.log.
  void init(uint32_t flags, int32_t max_rotations = 1, const std::string &path = "") {
    ASSERT_EQ(hblogsink__initEx("test", (path.empty() ? log_ : path).c_str(), nullptr, flags,
                                nullptr, max_rotations),
              0);
    inits_++;
  }
  void destroy() {
    hblogsink__destroy();
    inits_--;
  }
  // Expects success, so tests that dump must init with HBLOGSINK_MEMLOG.
  std::string dump() {
    CollectStream out;
    EXPECT_EQ(hblogsink__dumpMemoryLog(&out), 0);
    return out.bytes;
  }

  kxtest::TempDir tmp_{"kx-logsink"};
  std::string dir_;
  std::string log_;
  int inits_ = 0;
  int saved_verbosity_ = 0;
};

// The thread name is cut to LOGTES, short tags are padded, and severities 2, 18 and 35 print as
// 02, 12 and 23. The ring keeps exactly the console form, so its lines equal the echoed ones.
TEST_F(HBLogSinkTest, LineFormsCutAndPadThreadAndTagAndShowSeverityInHex) {
  struct Case {
    const char *tag;
    int severity;
    const char *columns;
  };
  const Case cases[] = {
      {"LONGTAG8", 2, "\\[LOGTES\\]\\[LONGTA\\]\\[02\\]"},
      {"ABC", 18, "\\[LOGTES\\]\\[ABC   \\]\\[12\\]"},
      {"TRACE", 35, "\\[LOGTES\\]\\[TRACE \\]\\[23\\]"},
  };
  // Raised so that every case's severity passes the sink's threshold.
  brlog_setverbosity(BRLOG_TRACE3);
  init(HBLOGSINK_MEMLOG | HBLOGSINK_STDOUT);
  FdCapture out(STDOUT_FILENO, dir_ + "/stdout");
  on_thread("LOGTESTTHREAD", [&] {
    for (const Case &c : cases) brlog(c.tag, c.severity, "message %d\n", c.severity);
  });
  // Only the test's own lines: the thread's start line is there too.
  auto messages = [](const std::string &text) {
    std::vector<std::string> kept;
    for (const std::string &line : lines_of(text)) {
      if (line.find("] message ") != std::string::npos) kept.push_back(line);
    }
    return kept;
  };
  std::vector<std::string> echoed = messages(out.finish());
  std::vector<std::string> ring = messages(dump());
  std::vector<std::string> file = messages(read_file(log_));
  ASSERT_EQ(file.size(), 3u);
  ASSERT_EQ(echoed.size(), 3u);
  ASSERT_EQ(ring.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(cases[i].tag);
    std::string tail =
        std::string(cases[i].columns) + " message " + std::to_string(cases[i].severity);
    EXPECT_TRUE(std::regex_match(file[i], std::regex(kFileStamp + tail))) << file[i];
    EXPECT_TRUE(std::regex_match(echoed[i], std::regex(kConsoleStamp + tail))) << echoed[i];
    EXPECT_EQ(ring[i], echoed[i]);
  }
}

// STDOUT takes precedence when both flags are set, and with neither flag nothing is echoed. NOFILE
// keeps every round from creating test.log.
TEST_F(HBLogSinkTest, ConsoleEchoGoesToStandardOutputOrElseStandardError) {
  struct Case {
    uint32_t flags;
    bool out;
    bool err;
  };
  const Case cases[] = {
      {HBLOGSINK_STDOUT, true, false},
      {HBLOGSINK_STDERR, false, true},
      {HBLOGSINK_STDOUT | HBLOGSINK_STDERR, true, false},
      {0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    init(c.flags | HBLOGSINK_NOFILE);
    FdCapture out(STDOUT_FILENO, dir_ + "/stdout");
    FdCapture err(STDERR_FILENO, dir_ + "/stderr");
    brlog("ECHO", BRLOG_INFO, "echoed\n");
    std::string err_text = err.finish();
    std::string out_text = out.finish();
    destroy();
    EXPECT_EQ(out_text.find("[ECHO  ][08] echoed\n") != std::string::npos, c.out) << out_text;
    EXPECT_EQ(err_text.find("[ECHO  ][08] echoed\n") != std::string::npos, c.err) << err_text;
  }
  EXPECT_FALSE(file_exists(log_));
}

TEST_F(HBLogSinkTest, LongMessageIsCutAndKeepsItsLineEnd) {
  init(0);
  // 5000 characters exceed the 4095-byte message buffer.
  std::string longtext(5000, 'x');
  brlog("CUT", BRLOG_INFO, "%s\n", longtext.c_str());
  brlog("CUT", BRLOG_INFO, "next\n");
  std::vector<std::string> file = lines_of(read_file(log_));
  ASSERT_EQ(file.size(), 2u);
  // 4,094 bytes of message: 4,093 characters and the line end.
  std::string prefix = file[0].substr(0, file[0].find("] ") + 2);
  EXPECT_EQ(file[0].substr(prefix.size()), std::string(4093, 'x'));
  EXPECT_NE(file[1].find("] next"), std::string::npos);
}

// The sink compares against brlog's verbosity, which hblogsink__setLogSeverity sets, so raising it
// lets the second DEBUG line through.
TEST_F(HBLogSinkTest, MessagesAboveTheThresholdAreNotWritten) {
  init(0);
  brlog_setverbosity(BRLOG_INFO);
  brlog("T", BRLOG_DEBUG, "hidden\n");
  hblogsink__setLogSeverity(BRLOG_DEBUG);
  brlog("T", BRLOG_DEBUG, "shown\n");
  std::string text = read_file(log_);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("shown"), std::string::npos);
}

// Expects the thread sink, registered at BRLOG_DEBUG4, to receive both lines, while the file,
// bound by the INFO verbosity, gets only the warning.
TEST_F(HBLogSinkTest, ThreadSinkTakesWhatTheGlobalThresholdHides) {
  init(0);
  brlog_setverbosity(BRLOG_INFO);
  static std::vector<std::string> mine;
  mine.clear();
  brlog__setThreadSink(
      [](void *, const char *, int, const char *format, va_list args) {
        char line[256];
        vsnprintf(line, sizeof line, format, args);
        mine.push_back(line);
      },
      BRLOG_DEBUG4, nullptr, nullptr);
  brlog("T", BRLOG_DEBUG, "debug\n");
  brlog("T", BRLOG_WARNING, "warning\n");
  brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(mine, (std::vector<std::string>{"debug\n", "warning\n"}));
  std::string text = read_file(log_);
  EXPECT_EQ(text.find("debug"), std::string::npos);
  EXPECT_NE(text.find("warning"), std::string::npos);
}

// Checks the strict comparison: 43200000 ms after the first line is not enough, and one more
// millisecond is. The stale upload file is replaced, the closing banner ends the old file, and the
// opening banner starts the new one.
TEST_F(HBLogSinkTest, RotatesAfterTwelveHoursWithBothBannersAndReplacesTheUploadFile) {
  {
    std::ofstream stale(log_ + ".toupload");
    stale << "stale\n";
  }
  init(0);
  brlog("T", BRLOG_INFO, "first\n");
  g_now = 1000 + 43200000;
  brlog("T", BRLOG_INFO, "second\n");
  EXPECT_FALSE(read_file(log_ + ".toupload").find("second") != std::string::npos);
  g_now = 1000 + 43200001;
  brlog("T", BRLOG_INFO, "third\n");

  std::regex rotating(
      kBannerStamp +
      std::string("\\[[^\\]]{6}\\]\\[LOGROT\\]\\[08\\] -------- ROTATING LOG FILE --------"));
  std::regex rotated(
      kBannerStamp +
      std::string("\\[[^\\]]{6}\\]\\[LOGROT\\]\\[08\\] -------- LOG FILE ROTATED --------"));
  std::vector<std::string> old = lines_of(read_file(log_ + ".toupload"));
  ASSERT_EQ(old.size(), 3u);
  EXPECT_NE(old[0].find("] first"), std::string::npos);
  EXPECT_NE(old[1].find("] second"), std::string::npos);
  EXPECT_TRUE(std::regex_match(old[2], rotating)) << old[2];
  std::vector<std::string> now = lines_of(read_file(log_));
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(std::regex_match(now[0], rotated)) << now[0];
  EXPECT_NE(now[1].find("] third"), std::string::npos);
  // The two banners carry the same time and thread.
  EXPECT_EQ(old[2].substr(0, old[2].find("[LOGROT]")), now[0].substr(0, now[0].find("[LOGROT]")));

  // This is 43200001 after the previous rotation at 1000 + 43200001, so the file rotates again,
  // and the upload file now holds the file that contains third, no longer first.
  g_now = 1000 + 2 * 43200001;
  brlog("T", BRLOG_INFO, "fourth\n");
  std::string replaced = read_file(log_ + ".toupload");
  EXPECT_NE(replaced.find("third"), std::string::npos);
  EXPECT_EQ(replaced.find("first"), std::string::npos);
}

TEST_F(HBLogSinkTest, SeveralRotatedFilesAreNumberedAndReused) {
  init(0, 3);
  const int64_t step = 43200001;
  for (int i = 0; i < 5; i++) {
    g_now = 1000 + i * step;
    brlog("T", BRLOG_INFO, "line %d\n", i);
  }
  EXPECT_FALSE(file_exists(log_ + ".toupload"));
  // line 0 went to .1, line 1 to .2, line 2 to .3, line 3 replaced .1.
  EXPECT_NE(read_file(log_ + ".toupload.1").find("line 3"), std::string::npos);
  EXPECT_EQ(read_file(log_ + ".toupload.1").find("line 0"), std::string::npos);
  EXPECT_NE(read_file(log_ + ".toupload.2").find("line 1"), std::string::npos);
  EXPECT_NE(read_file(log_ + ".toupload.3").find("line 2"), std::string::npos);
  EXPECT_NE(read_file(log_).find("line 4"), std::string::npos);
}

// Three rotation periods pass, yet with NOROTATE there is no upload file and no banner line.
TEST_F(HBLogSinkTest, NoRotationWhenTurnedOff) {
  init(HBLOGSINK_NOROTATE);
  brlog("T", BRLOG_INFO, "first\n");
  g_now = 1000 + 3 * 43200001LL;
  brlog("T", BRLOG_INFO, "second\n");
  EXPECT_FALSE(file_exists(log_ + ".toupload"));
  EXPECT_EQ(lines_of(read_file(log_)).size(), 2u);
}

// The lock holder blocks inside its rotation check, the second look at the
// clock of a thread that holds the log lock.
namespace lockclock {
// Per-thread role and count of clock reads, so one shared clock can behave differently for each
// thread.
thread_local int t_role = 0;
thread_local int t_calls = 0;
// Hand-offs that order the three threads: the holder is inside the lock, the holder may go on, and
// the patient writer has started waiting.
std::binary_semaphore holder_inside{0}, release_holder{0}, waiter_waiting{0};
enum { kHolder = 1, kImpatient = 2, kPatient = 3 };

// The holder's second read happens in write_line while it holds the lock, so the holder parks
// there. The impatient writer reads once at the start of lock_take and once for its budget, where
// 300 ms have passed against a 250 ms budget, so it returns false without waiting. The patient
// writer signals at its first budget read, and since its clock never moves, its budget never runs
// out however long it waits in real time.
int64_t clock() {
  t_calls++;
  if (t_role == kHolder && t_calls == 2) {
    holder_inside.release();
    release_holder.acquire();
  }
  // The impatient writer's budget is spent by its second look.
  if (t_role == kImpatient) return g_now.load() + 300 * (t_calls - 1);
  if (t_role == kPatient && t_calls == 2) waiter_waiting.release();
  return g_now.load();
}
}  // namespace lockclock

// Expects the impatient line only on standard error, with its thread name cut to IMPATI. The
// patient line must appear in the file after the holder's, so the waiter was woken by the release.
TEST_F(HBLogSinkTest, WriterThatCannotGetTheLockWithinItsBudgetWritesToStandardError) {
  init(HBLOGSINK_MEMLOG);
  hblogsink__setClock(lockclock::clock);
  brthread_t holder = nullptr;
  ASSERT_EQ(brthread__new(
                &holder,
                [](void *) -> void * {
                  lockclock::t_role = lockclock::kHolder;
                  brlog("T", BRLOG_INFO, "from the holder\n");
                  return nullptr;
                },
                nullptr, "HOLDER"),
            0);
  // From here until release_holder, the holder owns the log lock.
  lockclock::holder_inside.acquire();

  FdCapture err(STDERR_FILENO, dir_ + "/stderr");
  on_thread("IMPATIENT", [] {
    lockclock::t_role = lockclock::kImpatient;
    brlog("T", BRLOG_INFO, "gave up %d\n", 1);
  });
  std::string fallback = err.finish();

  brthread_t patient = nullptr;
  ASSERT_EQ(brthread__new(
                &patient,
                [](void *) -> void * {
                  lockclock::t_role = lockclock::kPatient;
                  brlog("T", BRLOG_INFO, "waited\n");
                  return nullptr;
                },
                nullptr, "PATIENT"),
            0);
  // The patient writer is waiting for the lock before the holder is let go.
  lockclock::waiter_waiting.acquire();
  lockclock::release_holder.release();
  brthread__join(holder);
  brthread__join(patient);

  EXPECT_TRUE(std::regex_match(
      fallback,
      std::regex(kConsoleStamp + std::string("\\[IMPATI\\]\\[T     \\]\\[08\\] gave up 1\n"))))
      << fallback;
  std::string file = read_file(log_);
  EXPECT_EQ(file.find("gave up"), std::string::npos);
  EXPECT_LT(file.find("from the holder"), file.find("waited"));
  EXPECT_NE(file.find("waited"), std::string::npos);
}

// Checks that the dumped lines are numbered ring lines, consecutive and
// ending with the last one logged; returns the first number.
int expect_consecutive(const std::vector<std::string> &lines, int logged) {
  // A ring line is 121 bytes: 33 of stamp and columns, a six-digit number, a space, 80 dots and
  // the line end.
  std::regex form(kConsoleStamp +
                  std::string("\\[[^\\]]{6}\\]\\[RING  \\]\\[08\\] (\\d{6}) \\.{80}"));
  int first = -1;
  int expected = -1;
  for (const std::string &line : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    if (m.empty()) return -1;
    int number = std::stoi(m[1]);
    if (first < 0) first = number;
    if (expected >= 0) {
      EXPECT_EQ(number, expected);
    }
    expected = number + 1;
  }
  // The last dumped line must be the last one logged.
  EXPECT_EQ(expected, logged);
  return first;
}

TEST_F(HBLogSinkTest, RingWrapsAndDumpsOldestFirst) {
  init(HBLOGSINK_MEMLOG | HBLOGSINK_NOFILE);
  std::string pad(80, '.');
  int logged = 0;
  // Up to the first wrap: the line that did not fit went to the start.
  while (hblogsink__getMemoryLogWraps() == 0)
    brlog("RING", BRLOG_INFO, "%06d %s\n", logged++, pad.c_str());
  std::vector<std::string> lines = lines_of(dump());
  ASSERT_FALSE(lines.empty());
  EXPECT_GT(expect_consecutive(lines, logged), 0);

  while (hblogsink__getMemoryLogWraps() < 3)
    brlog("RING", BRLOG_INFO, "%06d %s\n", logged++, pad.c_str());
  lines = lines_of(dump());
  expect_consecutive(lines, logged);
  // Nearly a full ring is kept.
  EXPECT_GT(lines.size() * (lines.front().size() + 1), 60000u);
}

// After the first chunk is collected and before it is written, 1000 lines (121000 bytes, nearly
// two rings) are logged. The dump's next look finds the writer more than a ring past its cursor,
// so the second and last write is the marker, preceded by at most one 16384-byte chunk.
TEST_F(HBLogSinkTest, DumpStopsWithMarkerWhenTheWriterOvertakesIt) {
  init(HBLOGSINK_MEMLOG | HBLOGSINK_NOFILE);
  std::string pad(80, '.');
  int logged = 0;
  while (hblogsink__getMemoryLogWraps() == 0)
    brlog("RING", BRLOG_INFO, "%06d %s\n", logged++, pad.c_str());
  CollectStream out;
  out.on_write = [&] {
    // Between two chunks, a whole ring of new lines.
    if (out.writes == 0) {
      for (int i = 0; i < 1000; i++) brlog("RING", BRLOG_INFO, "%06d %s\n", logged++, pad.c_str());
    }
  };
  ASSERT_EQ(hblogsink__dumpMemoryLog(&out), 0);
  EXPECT_EQ(out.writes, 2);
  const std::string marker = "(((MEMLOG WPTR CAUGHT UP)))\n";
  ASSERT_GT(out.bytes.size(), marker.size());
  EXPECT_EQ(out.bytes.substr(out.bytes.size() - marker.size()), marker);
  EXPECT_LE(out.bytes.size() - marker.size(), 16384u);
}

// Each thread writes a body of its own letter and length (40, 50, 60 or 70), so any mixing of two
// lines breaks the pattern. Per-thread counters prove the order and that no line was lost.
TEST_F(HBLogSinkTest, FourThreadsLoggingAtOnceNeverInterleaveALine) {
  init(HBLOGSINK_MEMLOG);
  constexpr int kLines = 2000;
  std::vector<brthread_t> threads(4);
  static std::atomic<int> ready;
  ready = 0;
  for (int t = 0; t < 4; t++) {
    char name[8];
    snprintf(name, sizeof name, "W%d", t);
    ASSERT_EQ(brthread__new(
                  &threads[t],
                  [](void *p) -> void * {
                    int t = static_cast<int>(reinterpret_cast<intptr_t>(p));
                    std::string body(40 + 10 * t, static_cast<char>('a' + t));
                    ready++;
                    // Spins until all four threads have started, so their lines contend for the
                    // lock.
                    while (ready < 4) {}
                    for (int i = 0; i < kLines; i++)
                      brlog("MT", BRLOG_INFO, "%d %d %s\n", t, i, body.c_str());
                    return nullptr;
                  },
                  reinterpret_cast<void *>(static_cast<intptr_t>(t)), name),
              0);
  }
  for (brthread_t t : threads) brthread__join(t);

  std::regex form(kFileStamp +
                  std::string("\\[W(\\d)    \\]\\[MT    \\]\\[08\\] (\\d) (\\d+) ([a-d]+)"));
  int next[4] = {0, 0, 0, 0};
  for (const std::string &line : lines_of(read_file(log_))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), t);
    ASSERT_EQ(std::stoi(m[3]), next[t]++);
    ASSERT_EQ(m[4].str(), std::string(40 + 10 * t, static_cast<char>('a' + t)));
  }
  for (int t = 0; t < 4; t++) EXPECT_EQ(next[t], kLines);
  // The ring holds only the latest lines, so its dump is checked for form alone.
  std::regex ring_form(kConsoleStamp +
                       std::string("\\[W(\\d)    \\]\\[MT    \\]\\[08\\] (\\d) (\\d+) ([a-d]+)"));
  for (const std::string &line : lines_of(dump())) {
    ASSERT_TRUE(std::regex_match(line, ring_form)) << line;
  }
}

// The second init's path is ignored and never created. The file stays open through the first
// destroy and closes at the second, so three is not written.
TEST_F(HBLogSinkTest, InitAndDestroyAreCounted) {
  init(0);
  std::string other = dir_ + "/other.log";
  init(0, 1, other);
  brlog("T", BRLOG_INFO, "one\n");
  EXPECT_FALSE(file_exists(other));
  destroy();
  brlog("T", BRLOG_INFO, "two\n");
  destroy();
  brlog("T", BRLOG_INFO, "three\n");
  std::string text = read_file(log_);
  EXPECT_NE(text.find("one"), std::string::npos);
  EXPECT_NE(text.find("two"), std::string::npos);
  EXPECT_EQ(text.find("three"), std::string::npos);
}

TEST_F(HBLogSinkTest, LargeOldLogIsAnnounced) {
  {
    // 1048578 bytes, above the 1 MiB limit, so init logs the announcement, which lands as the
    // file's last line.
    std::ofstream big(log_);
    big << std::string(1048577, 'o') << "\n";
  }
  init(0);
  std::string text = read_file(log_);
  // The file ends with '\n', so searching back from size - 2 finds the line end before the last
  // line.
  std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_TRUE(std::regex_match(
      last, std::regex(kFileStamp + std::string("\\[[^\\]]{6}\\]\\[HBSRVC\\]\\[08\\] Uploading Old "
                                                "Log in hblogsink__init\\.\\.\\.\n"))))
      << last;
}

TEST_F(HBLogSinkTest, BareNameGoesIntoTheLogsFolder) {
  // The super-user's folder is /var/log (next test); the user's is checked as "nobody".
  KX_RERUN_AS_NOBODY_IF_ROOT(tmp_.path());
  // Expects a non-root user's Logs folder to be taken from XDG_STATE_HOME. The variable is
  // restored after the sink has already resolved and written its path.
  const char *old = getenv("XDG_STATE_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  init(0, 1, "bare.log");
  brlog("T", BRLOG_INFO, "in the logs folder\n");
  if (old) {
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
  std::string expected = dir_ + "/state/ZV ZX 4417 Hard Drive Utility/bare.log";
  EXPECT_NE(read_file(expected).find("in the logs folder"), std::string::npos);
}

TEST_F(HBLogSinkTest, BareNameGoesIntoVarLogForTheSuperUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the super-user's Logs folder is /var/log, which only root may write; run "
                    "the tests as root to cover it";
  }
  const std::string folder = "/var/log/ZV ZX 4417 Hard Drive Utility";
  const bool existed = access(folder.c_str(), F_OK) == 0;
  // The file is named after the process ID so runs do not collide, and the folder is removed
  // afterwards only if this test created it.
  const std::string name = "hblogsink_test-" + std::to_string(getpid()) + ".log";
  init(0, 1, name);
  brlog("T", 8, "in the super-user's logs folder\n");
  destroy();
  const std::string expected = folder + "/" + name;
  const std::string text = read_file(expected);
  unlink(expected.c_str());
  if (!existed) rmdir(folder.c_str());
  EXPECT_NE(text.find("in the super-user's logs folder"), std::string::npos);
}

TEST_F(HBLogSinkTest, ChildProcessLogsWithoutRepeatingTheParentsBufferedLines) {
  // With NOFLUSH, the parent's line is still in the FILE buffer at the fork. The child writes
  // straight to the descriptor and ends with _exit, which flushes no stdio buffer. The file
  // therefore holds the child's line first and the parent's line once, flushed when destroy closes
  // the file.
  init(HBLOGSINK_NOFLUSH);
  brlog("T", BRLOG_INFO, "parent line still buffered\n");
  std::string child_out = dir_ + "/child-stdout";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(child_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    // The six-column thread field cuts FORKPID to FORKPI.
    __hblogsink__log__inchildpid("XCODE", 8, "child %d\n", 7);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  destroy();

  EXPECT_TRUE(std::regex_match(
      read_file(child_out),
      std::regex(kConsoleStamp + std::string("\\[FORKPI\\]\\[XCODE \\]\\[08\\] child 7\n"))))
      << read_file(child_out);
  std::vector<std::string> file = lines_of(read_file(log_));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      file[0], std::regex(kFileStamp + std::string("\\[FORKPI\\]\\[XCODE \\]\\[08\\] child 7"))))
      << file[0];
  EXPECT_NE(file[1].find("parent line still buffered"), std::string::npos);
}

// Seconds since local midnight of a "[HHMMSS.mmm]" stamp, or -1.
int stamp_seconds(const std::string &line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("^\\[(\\d\\d)(\\d\\d)(\\d\\d)\\."))) return -1;
  return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

// Local seconds since midnight from the C library, the reference the child's stamp is checked
// against.
int local_seconds_now() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// A child forked before the parent wrote any line still shows local time.
TEST_F(HBLogSinkTest, ChildProcessLineIsInLocalTimeRightAfterInit) {
  const char *old = getenv("TZ");
  std::string saved = old ? old : "";
  // Half an hour off any whole-hour zone the machine may be in.
  setenv("TZ", "KXT-5:30", 1);
  // Applied before init, whose start reads local time once and stores the offset the child uses;
  // no line is logged before the fork.
  tzset();
  init(HBLOGSINK_NOFILE);
  std::string child_out = dir_ + "/child-stdout";
  int before = local_seconds_now();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(child_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    __hblogsink__log__inchildpid("XCODE", 8, "child\n");
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int after = local_seconds_now();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The window compares seconds since midnight, so it cannot hold across midnight.
  if (after < before) GTEST_SKIP() << "local midnight passed during the test";
  int shown = stamp_seconds(read_file(child_out));
  EXPECT_GE(shown, before) << read_file(child_out);
  EXPECT_LE(shown, after) << read_file(child_out);
}

// Without HBLOGSINK_MEMLOG there is no ring, so the dump refuses and writes nothing.
TEST_F(HBLogSinkTest, DumpWithoutRingIsABadState) {
  init(HBLOGSINK_NOFILE);
  CollectStream out;
  EXPECT_EQ(hblogsink__dumpMemoryLog(&out), BRERROR_BAD_STATE);
  EXPECT_TRUE(out.bytes.empty());
}

}  // namespace
