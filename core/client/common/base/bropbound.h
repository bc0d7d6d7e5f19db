// bropbound: the time limit of the operation a thread is working for, and
// its cancellation.
//
// A drive operation must answer within one bound however many calls it
// makes on the service: a time-out per socket call alone lets an operation
// of many calls wait many times as long, and a request the kernel has
// given up on (the caller was interrupted) would still wait for all of
// them. The thread that serves an operation opens a BROpBound for it; every
// wait that consults the bound (socket polls, pauses between retries) ends
// by its deadline, and within BROP_CANCEL_CHECK_MS once another thread
// cancels it. A thread without a bound waits as its callers ask.
//
// A bound opened while another is open on the thread keeps the earlier
// deadline, and a cancel of the outer bound also ends the inner one's waits.
//
// Thread safety: a bound belongs to the thread that opened it and must be
// closed (destroyed) on it, innermost first. brop__cancel may be called
// from any thread with a bound's id, also after the bound was closed (it
// then does nothing). The registry of open bounds has its own lock; the
// cancel flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/brerror.h"

// How long a wait under a bound may sleep before it looks for a cancel
// again: short enough that an interrupted caller gets its answer at once,
// long enough that a stalled service costs no busy loop.
constexpr int32_t BROP_CANCEL_CHECK_MS = 100;

class BROpBound {
 public:
  // A bound of `limitMs` from now; a negative limit sets no deadline (the
  // waits can still be cancelled).
  explicit BROpBound(int32_t limitMs);
  ~BROpBound();
  BROpBound(const BROpBound &) = delete;
  BROpBound &operator=(const BROpBound &) = delete;

  // The id brop__cancel takes; never 0.
  uint64_t id() const { return id_; }

 private:
  friend brerror_t brop__state();
  friend int32_t brop__waitSlice(int32_t timeoutMs);
  friend void brop__cancel(uint64_t id);

  uint64_t id_;
  int64_t deadline_;  // brthread__getticks() value; -1: none
  std::atomic<bool> cancelled_{false};
  BROpBound *outer_;
  BROpBound *prev_ = nullptr;  // the registry's links, under its lock
  BROpBound *next_ = nullptr;
};

// Ends the waits of the bound `id` (an interrupted request); nothing when
// it is closed already.
void brop__cancel(uint64_t id);

// The calling thread's bound: BRERROR_NONE while it holds (or when the
// thread has none), BRERROR_CANCELED once cancelled, BRERROR_TIMED_OUT once
// its deadline has passed.
brerror_t brop__state();

// The time a wait of `timeoutMs` (-1: no limit) may block at once on the
// calling thread: without a bound `timeoutMs` itself; under one at most the
// time left (0 once it is over) and at most BROP_CANCEL_CHECK_MS, so the
// waiter looks at brop__state() again.
int32_t brop__waitSlice(int32_t timeoutMs);

// Sleeps `ms`, or less when the calling thread's bound ends first; answers
// brop__state() afterwards.
brerror_t brop__sleep(int64_t ms);
