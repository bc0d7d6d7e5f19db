/*
 * Scopes operations in time and cancellation. Constructing a BROpBound makes it the calling
 * thread's current bound, nesting through outer_, and destroying it pops it again. Each bound is
 * also linked into a global registry of open bounds, so brop__cancel from any thread can find it
 * by id. Code running under a bound polls brop__state, or waits in slices from brop__waitSlice, to
 * stop early when cancelled or out of time.
 */
#include "base/bropbound.h"

#include <mutex>

#include "base/brthread.h"

namespace {

thread_local BROpBound *t_current = nullptr;

std::atomic<uint64_t> g_nextID{1};

// The open bounds, linked through their own fields (no allocation), so that
// a cancel from another thread never touches a bound that has been closed.
// There are about as many as threads serving operations.
std::mutex &registryMutex() {
  static std::mutex mutex;
  return mutex;
}
BROpBound *g_open = nullptr;  // guarded by registryMutex()

}  // namespace

// Bounds must be destroyed on the same thread in reverse order of construction, because the
// destructor restores t_current to outer_.
BROpBound::BROpBound(int32_t limitMs)
    : id_(g_nextID.fetch_add(1, std::memory_order_relaxed)),
      deadline_(limitMs < 0 ? -1 : brthread__getticks() + limitMs),
      outer_(t_current) {
  // An inner bound never outlives its outer one. Example: at tick 800 a 500 ms limit gives 1300,
  // but an outer deadline of 1000 wins.
  if (outer_ && outer_->deadline_ >= 0 && (deadline_ < 0 || outer_->deadline_ < deadline_))
    deadline_ = outer_->deadline_;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    // Bounds are inserted at the head under the registry lock. The destructor unlinks under the
    // same lock, so a cancel never sees a freed bound.
    next_ = g_open;
    if (next_) next_->prev_ = this;
    g_open = this;
  }
  t_current = this;
}

BROpBound::~BROpBound() {
  t_current = outer_;
  std::lock_guard<std::mutex> lock(registryMutex());
  if (prev_)
    prev_->next_ = next_;
  else
    g_open = next_;
  if (next_) next_->prev_ = prev_;
}

void brop__cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(registryMutex());
  for (BROpBound *b = g_open; b; b = b->next_) {
    if (b->id_ == id) {
      // The search stops at the first bound with this id, and an unknown or closed id is ignored.
      b->cancelled_.store(true, std::memory_order_release);
      return;
    }
  }
}

brerror_t brop__state() {
  const BROpBound *bound = t_current;
  if (!bound) return BRERROR_NONE;
  // A cancel on any enclosing bound cancels this one too. Only this bound's deadline is checked,
  // since it already folds in the outer ones.
  for (const BROpBound *b = bound; b; b = b->outer_) {
    if (b->cancelled_.load(std::memory_order_acquire)) return BRERROR_CANCELED;
  }
  if (bound->deadline_ >= 0 && brthread__getticks() >= bound->deadline_) return BRERROR_TIMED_OUT;
  return BRERROR_NONE;
}

int32_t brop__waitSlice(int32_t timeoutMs) {
  const BROpBound *bound = t_current;
  if (!bound) return timeoutMs;
  if (brop__state() < 0) return 0;
  int64_t wait = BROP_CANCEL_CHECK_MS;
  if (timeoutMs >= 0 && timeoutMs < wait) wait = timeoutMs;
  if (bound->deadline_ >= 0) {
    int64_t left = bound->deadline_ - brthread__getticks();
    // Example: a 30 ms remainder below the slice length becomes the wait, and a passed deadline
    // gives 0.
    if (left < wait) wait = left < 0 ? 0 : left;
  }
  return static_cast<int32_t>(wait);
}

brerror_t brop__sleep(int64_t ms) {
  // Negative pauses count as zero.
  const int64_t until = brthread__getticks() + (ms > 0 ? ms : 0);
  for (;;) {
    brerror_t state = brop__state();
    if (state < 0) return state;
    int64_t left = until - brthread__getticks();
    if (left <= 0) return BRERROR_NONE;
    int32_t step = brop__waitSlice(left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left));
    // Without a bound the slice is the whole pause.
    brthread__sleep(static_cast<uint32_t>(step));
  }
}
