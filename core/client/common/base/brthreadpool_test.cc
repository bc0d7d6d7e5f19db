/*
 * Tests the thread pool through its public calls, holding workers inside items with semaphores so
 * that each test knows exactly how many items are running and how many are pending. Each test
 * covers one behaviour: the queue limit, a pool without a limit, worker naming, shutdown with and
 * without waiting, shutdown from inside an item, and naming a work item. A log sink installed for
 * each test stores every formatted log line with its tag. Tests then check the pool's log text
 * word for word. Gate items block until the test releases them one `open` at a time.
 */
#include "base/brthreadpool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/brlog.h"
#include "base/brthread.h"

namespace {

// Items that hold their worker until the test opens the gate.
struct Gate {
  // Upped once as each hold item starts, so the test can wait until a given number of workers are
  // busy and know those items have left the queue.
  brsemaphore_t started = nullptr;
  // Each up releases exactly one held item, whichever worker is waiting on it.
  brsemaphore_t open = nullptr;
  // Counts hold items that passed the gate; cleanup never touches it.
  std::atomic<int> ran{0};
  // Counts cleanup calls, made only for items still pending when the pool is destroyed.
  std::atomic<int> cleaned{0};
  brsemaphore_t cleaned_sem = nullptr;
  // Upped after `ran` is incremented, so wait_finished(n) returns only once n items have counted
  // themselves.
  brsemaphore_t finished = nullptr;

  // Every semaphore starts at zero, so each down blocks until a matching up.
  Gate() {
    brsemaphore__new(&finished, 0);
    brsemaphore__new(&started, 0);
    brsemaphore__new(&open, 0);
    brsemaphore__new(&cleaned_sem, 0);
  }
  ~Gate() {
    brsemaphore__destroy(started);
    brsemaphore__destroy(open);
    brsemaphore__destroy(cleaned_sem);
    brsemaphore__destroy(finished);
  }
  // Pending items are dropped at shutdown: wait for the ones that must run.
  void wait_finished(int count) {
    for (int i = 0; i < count; i++) brsemaphore__down(finished);
  }
  // Signals `started` before blocking, so when the test sees the signal the item is running, not
  // pending.
  static void hold(void *p) {
    Gate *g = static_cast<Gate *>(p);
    brsemaphore__up(g->started);
    brsemaphore__down(g->open);
    g->ran++;
    brsemaphore__up(g->finished);
  }
  // Runs instead of hold for a dropped item, so a dropped item raises `cleaned` and never `ran`.
  static void cleanup(void *p) {
    Gate *g = static_cast<Gate *>(p);
    g->cleaned++;
    brsemaphore__up(g->cleaned_sem);
  }
};

// Log sink that keeps each line as "tag|text" under a mutex, because pool threads log at the same
// time as the test thread reads.
class Captured {
 public:
  static void sink(void *user, const char *tag, int, const char *format, va_list args) {
    Captured *self = static_cast<Captured *>(user);
    char line[512];
    // Text past 511 characters is cut; the lines checked here are short.
    vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::string(tag) + "|" + line);
  }
  // Exact whole-line match, so each expected string includes the trailing newline from the pool's
  // format.
  bool has(const std::string &line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class BrThreadPoolTest : public ::testing::Test {
 protected:
  // Raises verbosity so the pool's debug lines reach the sink; the earlier level is saved for
  // TearDown.
  void SetUp() override {
    saved_ = brlog_getverbosity();
    brlog_setverbosity(BRLOG_DEBUG3);
    brlog__addSink(Captured::sink, &log_);
  }
  void TearDown() override {
    // The sink is removed before the fixture and `log_` are destroyed, so no later log call writes
    // into a freed object.
    brlog__removeSink(Captured::sink, &log_);
    brlog_setverbosity(saved_);
  }
  int saved_ = 0;
  Captured log_;
};

// Limit 256 with 4 workers: 4 running plus 252 pending makes 256 items, so the next dowork is
// refused.
TEST_F(BrThreadPoolTest, QueueLimitCountsRunningAndPendingItems) {
  Gate gate;
  brtp_t pool = nullptr;
  ASSERT_EQ(brtp__new(&pool, "MTP", 4, 256), 0);
  EXPECT_TRUE(log_.has("BRTP|Creating Thread Pool 'MTP' [4, 256]\n"));
  for (int i = 0; i < 4; i++) ASSERT_EQ(brtp__dowork(pool, Gate::hold, &gate), 0);
  // Waits until all four items run, so the 252 that follow all stay pending and the counts are
  // exact.
  for (int i = 0; i < 4; i++) brsemaphore__down(gate.started);
  // All four workers are busy: 252 more fill the pool to its limit.
  for (int i = 0; i < 252; i++) ASSERT_EQ(brtp__dowork(pool, Gate::hold, &gate), 0) << i;
  EXPECT_EQ(brtp__dowork(pool, Gate::hold, &gate), BRERROR_NO_SPACE);
  // The refusal is logged with the pool's counts at that moment.
  EXPECT_TRUE(log_.has("BRTP|No Room in Queue: [256, 0, 252, 4]\n"));
  char pending[160];
  // Each pending item is logged with its function and argument pointers; formatting them with %p
  // here matches the pool's text.
  snprintf(pending, sizeof pending,
           "BRTP|+++ PENDING WORK ITEM (inqueue, no threads available) [%p(%p)]\n",
           reinterpret_cast<void *>(Gate::hold), static_cast<void *>(&gate));
  EXPECT_TRUE(log_.has(pending));

  // Once one item is done, there is room for exactly one more.
  brsemaphore__up(gate.open);
  // The freed slot appears only after a worker finishes its item, on another thread, so the test
  // polls until dowork stops returning BRERROR_NO_SPACE.
  brerror_t err;
  while ((err = brtp__dowork(pool, Gate::hold, &gate)) == BRERROR_NO_SPACE) sched_yield();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(brtp__dowork(pool, Gate::hold, &gate), BRERROR_NO_SPACE);

  // 257 items were accepted and one has finished, so 256 ups release every item still held or
  // pending.
  for (int i = 0; i < 256; i++) brsemaphore__up(gate.open);
  // Waits for all 257 before shutting down, because pending items would be dropped rather than
  // run.
  gate.wait_finished(257);
  brtp__shutdown(pool, true);
  EXPECT_EQ(gate.ran, 257);
  EXPECT_TRUE(log_.has("BRTP|Shutdown complete\n"));
}

// With limit -1, 1000 items on 2 workers are all accepted. A null name shows up as 'TP' in the
// shutdown log line.
TEST_F(BrThreadPoolTest, PoolWithoutLimitNeverRefuses) {
  Gate gate;
  brtp_t pool = nullptr;
  ASSERT_EQ(brtp__new(&pool, nullptr, 2, -1), 0);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(brtp__dowork(pool, Gate::hold, &gate), 0);
  for (int i = 0; i < 1000; i++) brsemaphore__up(gate.open);
  gate.wait_finished(1000);
  brtp__shutdown(pool, true);
  EXPECT_EQ(gate.ran, 1000);
  EXPECT_TRUE(log_.has("BRTP|Shutting Down Thread Pool 'TP'\n"));
}

// Worker names follow "%.28s%02d": the 30-character name is cut to its first 28 characters before
// the index, giving "...Z1200" to "...Z1203".
TEST_F(BrThreadPoolTest, WorkersAreNamedAfterThePool) {
  struct Case {
    const char *pool;
    std::set<std::string> workers;
  };
  const Case cases[] = {
      {"MTP", {"MTP00", "MTP01", "MTP02", "MTP03"}},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234",
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1200", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1201",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ1202", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1203"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pool);
    // Lives on the stack of one case; the case waits for four `finished` ups and shuts down with
    // waiting before it ends.
    struct Names {
      std::mutex mutex;
      std::set<std::string> seen;
      brsemaphore_t all_started;
      brsemaphore_t finished;
      std::atomic<int> count{0};
    } names;
    brsemaphore__new(&names.all_started, 0);
    brsemaphore__new(&names.finished, 0);
    brtp_t pool = nullptr;
    ASSERT_EQ(brtp__new(&pool, c.pool, 4, -1), 0);
    // Each item holds its worker until four run at once, so each runs on a
    // different worker.
    for (int i = 0; i < 4; i++) {
      ASSERT_EQ(brtp__dowork(
                    pool,
                    [](void *p) {
                      Names *n = static_cast<Names *>(p);
                      {
                        std::lock_guard<std::mutex> lock(n->mutex);
                        n->seen.insert(brthread__getname(brthread__current()));
                      }
                      // The fourth item to arrive releases all four, itself included. No item can
                      // finish before four workers are busy at once, so the four names are
                      // distinct.
                      if (++n->count == 4) {
                        for (int k = 0; k < 4; k++) brsemaphore__up(n->all_started);
                      }
                      brsemaphore__down(n->all_started);
                      brsemaphore__up(n->finished);
                    },
                    &names),
                0);
    }
    for (int i = 0; i < 4; i++) brsemaphore__down(names.finished);
    brtp__shutdown(pool, true);
    // Compares the whole set, so a missing or extra worker name fails.
    EXPECT_EQ(names.seen, c.workers);
    brsemaphore__destroy(names.all_started);
    brsemaphore__destroy(names.finished);
  }
}

// One worker is held while three items wait with a cleanup. After a shutdown that does not wait,
// the worker finishes its item and drops the last reference. The pool's destruction then calls
// cleanup for the three items instead of running them.
TEST_F(BrThreadPoolTest, ShutdownWithoutWaitingLeavesDestructionToTheLastWorker) {
  Gate gate;
  brtp_t pool = nullptr;
  ASSERT_EQ(brtp__new(&pool, "BG", 1, -1), 0);
  ASSERT_EQ(brtp__dowork(pool, Gate::hold, &gate), 0);
  brsemaphore__down(gate.started);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(brtp__dowork_cleanup(pool, Gate::hold, Gate::cleanup, &gate), 0);
  }
  // Returns while the only worker is still held in its item.
  ASSERT_EQ(brtp__shutdown(pool, false), 0);
  EXPECT_TRUE(log_.has("BRTP|Shutting down in background...\n"));
  // Nothing is dropped yet: destruction waits for the held worker to let go.
  EXPECT_EQ(gate.cleaned, 0);

  brsemaphore__up(gate.open);
  // Waits on cleaned_sem rather than `finished`, because the three pending items never run.
  for (int i = 0; i < 3; i++) brsemaphore__down(gate.cleaned_sem);
  EXPECT_EQ(gate.cleaned, 3);
  EXPECT_EQ(gate.ran, 1);
  // The line carries the name, worker count and limit as given to brtp__new.
  EXPECT_TRUE(log_.has("BRTP|Destroying Thread Pool 'BG' [1, -1]\n"));
}

// An item shuts down its own pool with waiting; the call must return rather than join the worker
// it runs on.
TEST_F(BrThreadPoolTest, WorkItemCanShutDownItsOwnPoolWithWaiting) {
  struct Self {
    brtp_t pool = nullptr;
    brsemaphore_t done = nullptr;
  } self;
  brsemaphore__new(&self.done, 0);
  ASSERT_EQ(brtp__new(&self.pool, "SELF", 2, -1), 0);
  ASSERT_EQ(brtp__dowork(
                self.pool,
                [](void *p) {
                  Self *s = static_cast<Self *>(p);
                  brtp__shutdown(s->pool, true);
                  brsemaphore__up(s->done);
                },
                &self),
            0);
  brsemaphore__down(self.done);
  // The other worker is joined; the calling one ends on its own and, holding
  // the last reference, destroys the pool.
  while (!log_.has("BRTP|Destroying Thread Pool 'SELF' [2, -1]\n")) sched_yield();
  EXPECT_TRUE(log_.has("BRTP|Shutdown complete\n"));
  brsemaphore__destroy(self.done);
}

// Outside a worker the call fails with BRERROR_BAD_STATE; inside one it succeeds even for a name
// longer than the 32 characters kept.
TEST_F(BrThreadPoolTest, WorkItemsCanNameThemselvesOnlyOnAWorker) {
  EXPECT_EQ(brtp__nameworkitem("outside"), BRERROR_BAD_STATE);
  struct Result {
    // Starts at 1, so a final 0 shows the item ran and stored its result.
    std::atomic<brerror_t> err{1};
    brsemaphore_t done;
  } result;
  brsemaphore__new(&result.done, 0);
  brtp_t pool = nullptr;
  ASSERT_EQ(brtp__new(&pool, "NAMED", 1, 4), 0);
  ASSERT_EQ(brtp__dowork(
                pool,
                [](void *p) {
                  Result *r = static_cast<Result *>(p);
                  r->err = brtp__nameworkitem("a name longer than thirty-two characters");
                  brsemaphore__up(r->done);
                },
                &result),
            0);
  brsemaphore__down(result.done);
  brtp__shutdown(pool, true);
  EXPECT_EQ(result.err, 0);
  brsemaphore__destroy(result.done);
}

TEST_F(BrThreadPoolTest, PoolNeedsAWorker) {
  // Starts non-null so that the check below shows a failed brtp__new clears `out`.
  brtp_t pool = reinterpret_cast<brtp_t>(1);
  // Zero workers is rejected with BRERROR_INVALID_ARGUMENT.
  EXPECT_EQ(brtp__new(&pool, "NONE", 0, -1), BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(pool, nullptr);
}

}  // namespace
