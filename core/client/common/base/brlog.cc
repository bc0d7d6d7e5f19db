/*
 * Routes each message to up to two sinks: a per-thread sink in thread-local storage with its own
 * threshold, and one global sink gated by the global threshold. g_brlog_maxthreshold holds the
 * larger of the global threshold and the highest thread threshold ever installed, so the brlog
 * macro can skip calls cheaply. __brlog then rechecks both thresholds before brlogv hands the
 * message on. The hex dump builds each line itself and sends it through __brlog, and the abort
 * path logs three lines and traps.
 */
#include "base/brlog.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<int> g_threshold{BRLOG_INFO};
std::atomic<brlog_sink_f> g_sink{nullptr};
std::atomic<void *> g_sink_user{nullptr};

struct ThreadSink {
  brlog_sink_f callback = nullptr;
  int threshold = 0;
  void *user = nullptr;
  brlog_cleanup_f cleanup = nullptr;
};

ThreadSink &thread_sink() {
  thread_local ThreadSink sink;
  return sink;
}

// Only the compare-exchange loop in setThreadSink changes this value, and only upward; removing a
// thread sink never lowers it.
std::atomic<int> g_max_thread_threshold{0};

// Example: a global threshold of 8 and a thread sink at 20 give a maximum of 20, so a debug
// message at 16 passes the macro's check.
void update_max() {
  int thread_max = g_max_thread_threshold.load(std::memory_order_relaxed);
  int global = g_threshold.load(std::memory_order_relaxed);
  g_brlog_maxthreshold.store(global > thread_max ? global : thread_max, std::memory_order_relaxed);
}

}  // namespace

std::atomic<int> g_brlog_maxthreshold{BRLOG_INFO};

void brlogv(const char *tag, int severity, const char *format, va_list args) {
  ThreadSink &ts = thread_sink();
  if (ts.callback && severity <= ts.threshold) {
    va_list copy;
    // The thread sink consumes an argument list, so it gets a copy and the original stays intact
    // for the global sink below.
    va_copy(copy, args);
    ts.callback(ts.user, tag, severity, format, copy);
    va_end(copy);
  }
  if (severity <= g_threshold.load(std::memory_order_relaxed)) {
    brlog_sink_f sink = g_sink.load(std::memory_order_acquire);
    // A message whose severity passes both thresholds reaches both sinks.
    if (sink) sink(g_sink_user.load(std::memory_order_acquire), tag, severity, format, args);
  }
}

void __brlog(const char *tag, int severity, const char *format, ...) {
  ThreadSink &ts = thread_sink();
  // Returns before touching the variadic arguments when neither the global threshold nor this
  // thread's sink accepts the severity. This recheck is needed because the macro only compared
  // against the maximum over all threads.
  if (severity > g_threshold.load(std::memory_order_relaxed) &&
      !(ts.callback && severity <= ts.threshold))
    return;
  va_list args;
  va_start(args, format);
  brlogv(tag, severity, format, args);
  va_end(args);
}

int brlog_getverbosity() { return g_threshold.load(std::memory_order_relaxed); }

void brlog_setverbosity(int threshold) {
  g_threshold.store(threshold, std::memory_order_relaxed);
  update_max();
}

brerror_t brlog__addSink(brlog_sink_f callback, void *user) {
  (void)thread_sink();
  g_sink_user.store(user, std::memory_order_release);
  g_sink.store(callback, std::memory_order_release);
  return BRERROR_NONE;
}

brerror_t brlog__removeSink(brlog_sink_f callback, void *user) {
  if (g_sink.load(std::memory_order_acquire) != callback ||
      g_sink_user.load(std::memory_order_acquire) != user) {
    return BRERROR_UNSPECIFIED;
  }
  g_sink.store(nullptr, std::memory_order_release);
  g_sink_user.store(nullptr, std::memory_order_release);
  return BRERROR_NONE;
}

brerror_t brlog__setThreadSink(brlog_sink_f callback, int threshold, void *user,
                               brlog_cleanup_f cleanup) {
  ThreadSink &ts = thread_sink();
  // The old sink leaves before its clean-up runs: the clean-up may free what
  // the sink writes to, and may itself log.
  ThreadSink old = ts;
  // The slot is cleared before the old clean-up is called, so a log call from inside that clean-up
  // no longer reaches the old sink.
  ts = ThreadSink{};
  if (old.callback && old.cleanup) old.cleanup(old.user);
  if (callback) {
    ts.callback = callback;
    ts.threshold = threshold;
    ts.user = user;
    ts.cleanup = cleanup;
    int prev = g_max_thread_threshold.load(std::memory_order_relaxed);
    // Raises the shared maximum only when this threshold is higher. A failed exchange reloads
    // prev, and the loop stops once prev is at least the threshold.
    while (threshold > prev && !g_max_thread_threshold.compare_exchange_weak(prev, threshold)) {}
    update_max();
  }
  return BRERROR_NONE;
}

void brlog_hexdump(const char *tag, int severity, const void *data, size_t length, uint64_t base) {
  // Only the global threshold is checked here, and an empty buffer produces no lines.
  if (severity > g_threshold.load(std::memory_order_relaxed) || length == 0) return;
  static const char kHex[] = "0123456789abcdef";
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < length; i += 16) {
    // Offsets past 32 bits print more than 8 digits: room for all 16.
    char line[16 + 2 + 16 * 3 + 2 + 16 + 2];
    // Example: base 0x100 at i 16 prints 00000110 followed by a colon and a space. An offset
    // needing 16 hex digits still fits the 86-byte line.
    int pos = snprintf(line, sizeof line, "%08llx: ", static_cast<unsigned long long>(base + i));
    for (size_t j = 0; j < 16; j++) {
      if (i + j < length) {
        line[pos++] = kHex[bytes[i + j] >> 4];
        line[pos++] = kHex[bytes[i + j] & 15];
      } else {
        // Missing bytes on the last line are padded with blanks, so the character column stays
        // aligned.
        line[pos++] = ' ';
        line[pos++] = ' ';
      }
      line[pos++] = ' ';
    }
    line[pos++] = ' ';
    line[pos++] = ' ';
    for (size_t j = 0; j < 16 && i + j < length; j++) {
      unsigned char c = bytes[i + j];
      // Control bytes, bytes above 126 and percent signs print as dots.
      line[pos++] = (c < 32 || c > 126 || c == '%') ? '.' : static_cast<char>(c);
    }
    line[pos++] = '\n';
    line[pos] = 0;
    // The line never holds '%', so it is safe as the format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    __brlog(tag, severity, line);
#pragma GCC diagnostic pop
  }
}

void brabort_f(const char *function_text, int line) {
  // Three lines with growing dots are logged, then the trap stops the process without unwinding.
  __brlog("BRABRT", BRLOG_ERROR, "%s:%d   .ABORTING.\n", function_text, line);
  __brlog("BRABRT", BRLOG_ERROR, "%s:%d  ..ABORTING..\n", function_text, line);
  __brlog("BRABRT", BRLOG_ERROR, "%s:%d ...ABORTING...\n", function_text, line);
  __builtin_trap();
}
