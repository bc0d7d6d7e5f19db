/*
 * Routes every line that brlog hands to the sink to up to three places: a console stream, a 64 KiB
 * memory ring and the log file. All three are written under one process-wide lock, made of a
 * mutex, a condition and a busy flag. Counted init and destroy calls install and remove the sink,
 * and only the first init's file name, flags and rotation count take effect. Each line first
 * checks the 12-hour rotation, is then stamped in local time, and is written to the console, then
 * the ring, then the file. A dump reads the ring back in 16 KiB chunks of whole lines, dropping
 * the lock between chunks. A forked child logs with write(2), using the zone offset the parent
 * stored last.
 */
#include "io/hblogsink.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/brlog.h"
#include "base/brthread.h"
#include "base/platform_folders.h"
#include "data/hbstream.h"

namespace {

// One pass of the ring; writer_position counts in multiples of it, so a position modulo it is a
// ring index.
constexpr size_t kRingSize = 65536;
// Largest formatted message including its NUL; a longer message keeps 4,093 characters plus its
// line end.
constexpr int kLineLimit = 4095;
// Smaller message buffer for the stderr fallback, which runs outside the lock and so cannot use
// g_line.
constexpr int kFallbackLimit = 2047;
constexpr size_t kPathSize = 512;
constexpr size_t kDumpChunk = 16384;
// 12 hours in milliseconds; rotation needs strictly more than this since the last rotation.
constexpr int64_t kRotateAfterMs = 43200000;
// How long a bounded lock_take waits, measured on g_clock, before its caller gives up.
constexpr int64_t kLockBudgetMs = 250;
// 1 MiB; a file larger than this at init is announced with one log line.
constexpr off_t kOldLogSize = 1048576;
constexpr const char kLogFolder[] = "ZV ZX 4417 Hard Drive Utility";
constexpr const char kCaughtUp[] = "(((MEMLOG WPTR CAUGHT UP)))\n";

// Column layout shared by every writer: %-6.6s cuts or pads the thread name and the tag to six
// characters, and the severity prints as two hex digits.
#define HBLOGSINK_FILE_FORM "[%04d%02d%02d-%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] "
#define HBLOGSINK_CONSOLE_FORM "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] "
#define HBLOGSINK_BANNER_FORM "[%04d%02d%02d-%02d%02d%02d][%-6.6s][%-6.6s][%02x] "

// The log lock: the busy flag changes under g_mutex. The mutex and condition
// live as long as the process, so a line racing with the last destroy finds
// the sink gone (g_initcount 0) instead of a destroyed mutex.
std::mutex g_mutex;
std::condition_variable g_cond;
// True while a thread owns the log lock; g_mutex is held only to test and set it, so the lock can
// be waited for with a time limit.
bool g_busy = false;

// Monotonic milliseconds for the lock budget and rotation; atomic so hblogsink__setClock can swap
// it while other threads log.
std::atomic<int64_t (*)()> g_clock{brthread__getticks};

// Guarded by the log lock.
int g_initcount = 0;
// Resolved log file path; it is empty when there is no name, and again after the last destroy.
char g_path[kPathSize];
FILE *g_file = nullptr;
uint32_t g_flags = 0;
// Zero-filled at start, so bytes never written read as NUL, which collect_lines skips.
char *g_ring = nullptr;
// Next write index in the ring; together with g_left it always adds up to kRingSize.
size_t g_wpos = 0;
size_t g_left = 0;
// Completed passes of the ring writer; combined with g_wpos it gives an absolute write position.
uint32_t g_wraps = 0;
int32_t g_max_rotations = 1;
// The 1-based number of the next .toupload.<n> file; it goes back to 1 once it exceeds
// g_max_rotations.
int32_t g_next_rotation = 1;
// Tick of the last rotation; 0 means no line has been written since start, and the next line sets
// the baseline.
int64_t g_last_rotation = 0;
// The current message, shared by the console, ring and file writes of one line.
char g_line[kLineLimit + 1];

// The local-time offset of the last line, for the forked child, which must
// not call localtime_r (it takes a lock another thread may have held at the
// fork).
std::atomic<long> g_gmtoff{0};

// Broken-down local time of a line, in the units the formats print: the year in full and the month
// counted from 1.
struct Stamp {
  int year, month, day, hour, minute, second;
  unsigned ms;
};

// Converts seconds since the epoch, already shifted to local time, into a Stamp without calling
// the C library. Days are counted from 0000-03-01, which lies 719468 days before the epoch, in
// 400-year eras of 146097 days. Years start in March, so a leap day falls last in its year.
// Example: 0 seconds gives days 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day
// 1, month 1, year 1970.
Stamp civil(int64_t local_seconds, unsigned ms) {
  // Days to civil date (proleptic Gregorian), after H. Hinnant.
  int64_t days = local_seconds / 86400;
  int64_t rest = local_seconds % 86400;
  // Floors instead of truncating: -1 second becomes day -1 at 23:59:59.
  if (rest < 0) {
    rest += 86400;
    days--;
  }
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2);
  return Stamp{static_cast<int>(year),
               static_cast<int>(month),
               static_cast<int>(day),
               static_cast<int>(rest / 3600),
               static_cast<int>(rest / 60 % 60),
               static_cast<int>(rest % 60),
               ms};
}

// Stamps the current wall-clock time in local time and remembers the zone offset for forked
// children. Negative time is clamped to 0. If localtime_r fails, the stamp comes from civil on the
// unshifted seconds, that is UTC, and the stored offset is left as it was.
Stamp now_local() {
  int64_t now = brthread__getnowtime();
  if (now < 0) now = 0;
  time_t seconds = static_cast<time_t>(now / 1000);
  struct tm tm;
  if (!localtime_r(&seconds, &tm)) return civil(seconds, static_cast<unsigned>(now % 1000));
  g_gmtoff.store(tm.tm_gmtoff, std::memory_order_relaxed);
  return Stamp{tm.tm_year + 1900,
               tm.tm_mon + 1,
               tm.tm_mday,
               tm.tm_hour,
               tm.tm_min,
               tm.tm_sec,
               static_cast<unsigned>(now % 1000)};
}

int64_t ticks() { return g_clock.load(std::memory_order_relaxed)(); }

// Takes the log lock by setting g_busy. Unbounded callers wait as long as it takes. Bounded
// callers wait at most kLockBudgetMs in total, recomputing the remaining budget from g_clock after
// each wake, and return false once it is spent without the lock.
bool lock_take(bool bounded) {
  int64_t start = ticks();
  std::unique_lock<std::mutex> lock(g_mutex);
  while (g_busy) {
    if (!bounded) {
      g_cond.wait(lock);
      continue;
    }
    // Example: with start 1000, a wake at 1100 leaves 150 ms; a wake at 1250 or later returns
    // false.
    int64_t left = kLockBudgetMs - (ticks() - start);
    if (left <= 0) return false;
    g_cond.wait_for(lock, std::chrono::milliseconds(left));
  }
  g_busy = true;
  return true;
}

// Clears the flag, then wakes one waiter, which retests g_busy under the mutex.
void lock_release() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_busy = false;
  }
  g_cond.notify_one();
}

// A cut message keeps its line end, so the next line does not run on.
void format_message(char *buffer, int limit, const char *format, va_list args) {
  int n = vsnprintf(buffer, static_cast<size_t>(limit), format, args);
  if (n < 0) {
    buffer[0] = 0;
  } else if (n >= limit) {
    buffer[limit - 2] = '\n';
  }
}

// Loops over partial write(2) results; an error or a zero-byte write ends the loop silently and
// drops the rest.
void write_fully(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Appends the console form of g_line at g_wpos. snprintf stores at most g_left bytes including the
// NUL, so a line that does not fit together with its NUL brings g_left to 0. The writer then
// wraps, and the second attempt writes the line whole from index 0. The NUL after each line is
// overwritten by the next line.
void ring_write(const Stamp &st, const char *thread, const char *tag, int severity) {
  for (int attempt = 0; attempt < 2; attempt++) {
    int n = snprintf(g_ring + g_wpos, g_left, HBLOGSINK_CONSOLE_FORM "%s", st.hour, st.minute,
                     st.second, st.ms, thread, tag, severity, g_line);
    if (n < 0) return;
    size_t advance = std::min(static_cast<size_t>(n), g_left);
    g_wpos += advance;
    g_left -= advance;
    if (g_left > 0) return;
    // The cut tail stays at the end of the ring, ended by snprintf's NUL;
    // the whole line goes again at the start.
    g_wpos = 0;
    g_left = kRingSize;
    g_wraps++;
  }
}

// Runs under the lock with g_file open. Ends the old file with a banner, moves it to the upload
// name (replacing any file already there), and reopens g_path for appending with close-on-exec
// ('e'). The new file starts with a banner carrying the same stamp. With max 3 the targets run .1,
// .2, .3, .1 and so on. If the reopen fails, g_file stays null and later lines skip the file.
void rotate(int64_t now) {
  if (g_next_rotation > g_max_rotations) g_next_rotation = 1;
  char target[kPathSize];
  int n = g_max_rotations == 1
              ? snprintf(target, sizeof target, "%s.toupload", g_path)
              : snprintf(target, sizeof target, "%s.toupload.%d", g_path, g_next_rotation);
  // Set before the length check, so a target that does not fit is retried only after another 12
  // hours, not on every line.
  g_last_rotation = now;
  // A cut target could name an unrelated file: keep writing where we are.
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) return;

  Stamp st = now_local();
  const char *thread = brthread__getname(brthread__current());
  fprintf(g_file, HBLOGSINK_BANNER_FORM "-------- ROTATING LOG FILE --------\n", st.year, st.month,
          st.day, st.hour, st.minute, st.second, thread, "LOGROT", 8);
  fclose(g_file);
  unlink(target);
  rename(g_path, target);
  g_file = fopen(g_path, "ae");
  if (g_file) {
    fprintf(g_file, HBLOGSINK_BANNER_FORM "-------- LOG FILE ROTATED --------\n", st.year, st.month,
            st.day, st.hour, st.minute, st.second, thread, "LOGROT", 8);
  }
  g_next_rotation++;
}

// Writes g_line to each enabled destination; sink calls it only with the lock held and the sink
// started. Rotation is checked first so that this line lands in the fresh file. With a baseline of
// 1000, a line at 1000 + 43200000 does not rotate and one at 1000 + 43200001 does.
void write_line(const char *tag, int severity, const char *format, va_list args) {
  format_message(g_line, kLineLimit, format, args);

  if (g_file && !(g_flags & HBLOGSINK_NOROTATE)) {
    int64_t now = ticks();
    if (g_last_rotation == 0) g_last_rotation = now;
    if (now - g_last_rotation > kRotateAfterMs) rotate(now);
  }

  Stamp st = now_local();
  const char *thread = brthread__getname(brthread__current());
  // Standard output wins when both console flags are set.
  FILE *console = (g_flags & HBLOGSINK_STDOUT)   ? stdout
                  : (g_flags & HBLOGSINK_STDERR) ? stderr
                                                 : nullptr;
  if (console) {
    fprintf(console, HBLOGSINK_CONSOLE_FORM "%s", st.hour, st.minute, st.second, st.ms, thread, tag,
            severity, g_line);
    fflush(console);
  }
  if (g_ring) ring_write(st, thread, tag, severity);
  if (g_file) {
    fprintf(g_file, HBLOGSINK_FILE_FORM "%s", st.year, st.month, st.day, st.hour, st.minute,
            st.second, st.ms, thread, tag, severity, g_line);
    if (!(g_flags & HBLOGSINK_NOFLUSH)) fflush(g_file);
  }
}

// Fallback used when the lock could not be taken. It formats into a stack buffer and touches no
// guarded state, so it can run beside the lock holder; its line goes to neither the ring nor the
// file.
void write_unlocked_to_stderr(const char *tag, int severity, const char *format, va_list args) {
  char message[kFallbackLimit];
  format_message(message, kFallbackLimit, format, args);
  Stamp st = now_local();
  fprintf(stderr, HBLOGSINK_CONSOLE_FORM "%s", st.hour, st.minute, st.second, st.ms,
          brthread__getname(brthread__current()), tag, severity, message);
  fflush(stderr);
}

// Entry point brlog calls for each line; a line above brlog's verbosity is dropped before the lock
// is sought.
void sink(void *, const char *tag, int severity, const char *format, va_list args) {
  if (severity > brlog_getverbosity()) return;
  if (!lock_take(true)) {
    write_unlocked_to_stderr(tag, severity, format, args);
    return;
  }
  if (g_initcount > 0) write_line(tag, severity, format, args);
  lock_release();
}

// Fills g_path. A name containing a slash is used as is; a bare name goes into the kLogFolder
// subfolder of the platform Logs folder, created with mode 0700. If there is no Logs folder, the
// path does not fit, or the folder cannot be made, the bare name is used relative to the working
// directory. A null name leaves g_path empty, so there is no file.
void resolve_path(const char *name) {
  g_path[0] = 0;
  if (!name) return;
  if (!strchr(name, '/')) {
    char logs[kPathSize];
    char folder[kPathSize];
    if (platform__getLogsFolder(logs, sizeof logs) == BRERROR_NONE) {
      int n = snprintf(folder, sizeof folder, "%s/%s", logs, kLogFolder);
      int m = snprintf(g_path, sizeof g_path, "%s/%s", folder, name);
      if (n > 0 && static_cast<size_t>(m) < sizeof g_path &&
          platform__makeFolders(folder, 0700) == BRERROR_NONE) {
        return;
      }
    }
  }
  snprintf(g_path, sizeof g_path, "%s", name);
}

// Applies the first init's settings under the lock. A failed fopen or calloc simply leaves that
// destination off. The rotation count is clamped to at least 1, and rotation timing restarts with
// the next line.
void start(const char *log_file_name, uint32_t flags, int32_t max_rotations) {
  resolve_path(log_file_name);
  if (!(flags & HBLOGSINK_NOFILE) && g_path[0]) g_file = fopen(g_path, "ae");
  g_flags = flags;
  if (flags & HBLOGSINK_MEMLOG) g_ring = static_cast<char *>(calloc(1, kRingSize));
  g_wpos = 0;
  g_left = kRingSize;
  g_wraps = 0;
  g_max_rotations = max_rotations > 1 ? max_rotations : 1;
  g_next_rotation = 1;
  g_last_rotation = 0;
  // A forked child stamps its lines with the offset of the parent's last
  // line; take one now, in case a child logs before the parent does.
  now_local();
  brlog__addSink(sink, nullptr);
}

// Copies whole lines of the ring from `*cursor` (a position counted over all
// passes of the writer) up to `end` into `chunk`; returns the bytes copied.
// `*discard` is set while the cursor is inside a line whose start the writer
// overwrote. A run that ends in a NUL instead of a newline is the cut tail of
// a line that was written again at the start of the ring: it is dropped.
size_t collect_lines(char *chunk, uint64_t *cursor, uint64_t end, bool *discard) {
  size_t used = 0;
  while (*cursor < end) {
    size_t index = *cursor % kRingSize;
    // Lines never span the ring start, so reaching index 0 ends any partial line being discarded.
    if (index == 0) *discard = false;
    // The scan stops at whichever comes first: the end of the current pass or end.
    uint64_t segment_end = std::min<uint64_t>(end, *cursor - index + kRingSize);
    size_t limit = static_cast<size_t>(segment_end - *cursor);
    const char *start = g_ring + index;
    size_t length = 0;
    while (length < limit && start[length] != '\n' && start[length] != 0) length++;
    bool newest = length == limit && segment_end == end;
    // A NUL ends a cut tail, or the unused space after the last line of a pass; the run is skipped
    // together with its NUL.
    if (length < limit && start[length] == 0) {
      *cursor += length + 1;
      continue;
    }
    // No terminator before the pass ends, so the scan moves on to the next pass.
    if (length == limit && !newest) {
      *cursor = segment_end;
      continue;
    }
    size_t take = newest ? length : length + 1;
    // The first run after a wrapped ring's oldest byte is the remnant of an overwritten line.
    if (*discard) {
      *discard = false;
      *cursor += take;
      continue;
    }
    // Stops before a line that would overflow the chunk; that line comes first in the next call.
    if (used + take > kDumpChunk) break;
    memcpy(chunk + used, start, take);
    used += take;
    *cursor += take;
  }
  return used;
}

// Absolute count of bytes written; for example, 2 wraps with g_wpos 100 give 131172.
uint64_t writer_position() { return static_cast<uint64_t>(g_wraps) * kRingSize + g_wpos; }

// Continues after short writes. BRERROR_TRY_AGAIN or a zero return ends quietly with success and
// drops the rest of the chunk; a negative result is returned.
brerror_t write_chunk(IHBStream *stream, const char *data, size_t size) {
  while (size > 0) {
    brerror_t n = stream->write(data, static_cast<int32_t>(size));
    if (n == BRERROR_TRY_AGAIN || n == 0) return BRERROR_NONE;
    if (n < 0) return n;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return BRERROR_NONE;
}

}  // namespace

brerror_t hblogsink__init(const char *process_name, const char *log_file_name,
                          const char *upload_location, uint32_t flags, void *reserved) {
  return hblogsink__initEx(process_name, log_file_name, upload_location, flags, reserved, 1);
}

// The unnamed parameters are ignored. Only the call that finds the count at 0 starts the sink;
// later calls only count. The path is copied and the lock released before the size check, because
// brlog re-enters sink, which would otherwise wait out its budget on this thread's own lock.
brerror_t hblogsink__initEx(const char *, const char *log_file_name, const char *, uint32_t flags,
                            void *, int32_t max_rotations) {
  if (!lock_take(true)) return BRERROR_TIMED_OUT;
  if (g_initcount == 0) start(log_file_name, flags, max_rotations);
  g_initcount++;
  char path[kPathSize];
  memcpy(path, g_path, sizeof path);
  lock_release();

  struct stat st;
  // Strictly larger than 1 MiB, so a file of exactly 1048576 bytes is not announced.
  if (path[0] && stat(path, &st) == 0 && st.st_size > kOldLogSize) {
    brlog("HBSRVC", BRLOG_INFO, "Uploading Old Log in hblogsink__init...\n");
  }
  return BRERROR_NONE;
}

// Waits without a time limit, so a destroy never gives up on the lock. The rotation counters and
// the ring position are reset by the next start, not here.
void hblogsink__destroy() {
  lock_take(false);
  if (g_initcount > 0 && --g_initcount == 0) {
    brlog__removeSink(sink, nullptr);
    if (g_file) fclose(g_file);
    g_file = nullptr;
    g_path[0] = 0;
    free(g_ring);
    g_ring = nullptr;
    g_flags = 0;
  }
  lock_release();
}

void hblogsink__setLogSeverity(int severity) { brlog_setverbosity(severity); }

// Copies lines under the lock and writes them to the stream without it, so logging continues
// during slow writes. Before any wrap the copy starts at 0; after a wrap it starts one ring length
// behind the writer and discards the first partial line. After each chunk the lock is taken again.
// If the sink has ended, or the writer has reached cursor + kRingSize, the marker is written and
// the dump stops.
brerror_t hblogsink__dumpMemoryLog(IHBStream *stream) {
  BRASSERT(stream != nullptr);
  char *chunk = new (std::nothrow) char[kDumpChunk];
  if (!chunk) return BRERROR_NO_MEMORY;
  if (!lock_take(true)) {
    delete[] chunk;
    return BRERROR_TIMED_OUT;
  }
  if (g_initcount == 0 || !g_ring) {
    lock_release();
    delete[] chunk;
    return BRERROR_BAD_STATE;
  }
  // Lines logged while the dump runs are not chased: it ends where the
  // writer stood when it began.
  uint64_t end = writer_position();
  bool discard = g_wraps > 0;
  uint64_t cursor = discard ? end - kRingSize : 0;
  brerror_t result = BRERROR_NONE;
  while (true) {
    size_t used = collect_lines(chunk, &cursor, end, &discard);
    lock_release();
    // No whole lines remain before end: the dump is complete, and the lock is already released.
    if (used == 0) break;
    result = write_chunk(stream, chunk, used);
    if (result < 0) break;
    if (!lock_take(true)) {
      result = BRERROR_TIMED_OUT;
      break;
    }
    uint64_t writer = writer_position();
    if (g_initcount == 0 || !g_ring || (writer >= kRingSize && cursor <= writer - kRingSize)) {
      lock_release();
      result = write_chunk(stream, kCaughtUp, sizeof kCaughtUp - 1);
      break;
    }
  }
  delete[] chunk;
  return result;
}

uint32_t hblogsink__getMemoryLogWraps() {
  if (!lock_take(true)) return 0;
  uint32_t wraps = g_wraps;
  lock_release();
  return wraps;
}

void __hblogsink__log__inchildpid(const char *tag, int severity, const char *format, ...) {
  va_list args;
  va_start(args, format);
  __hblogsink__logv__inchildpid(tag, severity, format, args);
  va_end(args);
}

// Builds each line in a stack buffer and writes it with write_fully to standard output and, when
// the parent had a file, straight to that file's descriptor, bypassing the FILE buffer. The time
// is civil applied to UTC seconds plus the offset the parent stored, with no call to localtime_r.
void __hblogsink__logv__inchildpid(const char *tag, int severity, const char *format,
                                   va_list args) {
  char message[kLineLimit];
  format_message(message, kLineLimit, format, args);
  int64_t now = brthread__getnowtime();
  if (now < 0) now = 0;
  Stamp st = civil(now / 1000 + g_gmtoff.load(std::memory_order_relaxed),
                   static_cast<unsigned>(now % 1000));
  char line[kLineLimit + 64];
  int n = snprintf(line, sizeof line, HBLOGSINK_CONSOLE_FORM "%s", st.hour, st.minute, st.second,
                   st.ms, "FORKPID", tag, severity, message);
  // snprintf's result can exceed the buffer when the line is cut, so the write is clamped to what
  // the buffer holds.
  if (n > 0) write_fully(STDOUT_FILENO, line, std::min(static_cast<size_t>(n), sizeof line - 1));
  if (g_file) {
    n = snprintf(line, sizeof line, HBLOGSINK_FILE_FORM "%s", st.year, st.month, st.day, st.hour,
                 st.minute, st.second, st.ms, "FORKPID", tag, severity, message);
    if (n > 0) write_fully(fileno(g_file), line, std::min(static_cast<size_t>(n), sizeof line - 1));
  }
}

void hblogsink__setClock(int64_t (*clock)()) {
  g_clock.store(clock ? clock : brthread__getticks, std::memory_order_relaxed);
}
