/*
 * Tests BROpBound through its free functions. A thread without a bound gets its timeouts back
 * unchanged. A deadline cuts a long sleep short and then clamps every wait slice to 0. A nested
 * bound ends at the outer deadline, and closing both leaves the thread unbounded again. A cancel
 * sent from another thread ends only the cancelled thread's wait, even when the id belongs to the
 * outer bound of a nested pair.
 */
#include "base/bropbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/brthread.h"

namespace {

// Far beyond any bound below: a wait that reaches it has ignored the bound.
constexpr int64_t kLongWaitMs = 60000;
// Shorter than BROP_CANCEL_CHECK_MS, so the timed-out cases finish in well under a second.
constexpr int32_t kShortBoundMs = 50;

TEST(BROpBound, WithoutABoundWaitsAreTheCallersOwn) {
  EXPECT_EQ(brop__state(), BRERROR_NONE);
  EXPECT_EQ(brop__waitSlice(-1), -1);
  EXPECT_EQ(brop__waitSlice(250000), 250000);
  EXPECT_EQ(brop__sleep(0), BRERROR_NONE);
}

TEST(BROpBound, ALongPauseEndsAtTheDeadline) {
  BROpBound bound(kShortBoundMs);
  EXPECT_EQ(brop__state(), BRERROR_NONE);
  // Under a 50 ms bound a slice is at most the time left, so even an unlimited request (-1)
  // becomes a finite wait within the check interval.
  EXPECT_LE(brop__waitSlice(-1), BROP_CANCEL_CHECK_MS);
  int64_t start = brthread__getticks();
  EXPECT_EQ(brop__sleep(kLongWaitMs), BRERROR_TIMED_OUT);
  EXPECT_LT(brthread__getticks() - start, kLongWaitMs);
  // Once the deadline has passed, every slice is 0 whatever the request, so a polling caller
  // returns at once.
  EXPECT_EQ(brop__waitSlice(-1), 0);
  EXPECT_EQ(brop__waitSlice(1000), 0);
}

TEST(BROpBound, AnInnerBoundKeepsTheOuterDeadlineAndEndsWithIt) {
  {
    BROpBound outer(kShortBoundMs);
    // If the inner 60000 ms limit governed, this sleep would last the full minute; ending early
    // shows the outer 50 ms deadline is kept.
    BROpBound inner(static_cast<int32_t>(kLongWaitMs));
    EXPECT_EQ(brop__sleep(kLongWaitMs), BRERROR_TIMED_OUT);
  }
  // Closing both leaves the thread without a bound.
  EXPECT_EQ(brop__state(), BRERROR_NONE);
  EXPECT_EQ(brop__waitSlice(-1), -1);
}

TEST(BROpBound, ACancelFromAnotherThreadEndsTheWaitAndOnlyThatOne) {
  std::atomic<uint64_t> waiting{0};
  std::atomic<uint64_t> other{0};
  std::atomic<bool> done{false};
  brerror_t cancelledResult = BRERROR_NONE, otherState = BRERROR_UNSPECIFIED;
  std::thread bystander([&] {
    // -1 sets no deadline, so only a cancel could end this bound; it must still read NONE after
    // the other thread's bound is cancelled.
    BROpBound bound(-1);
    other = bound.id();
    while (!done) brthread__sleep(1);
    otherState = brop__state();
  });
  std::thread sleeper([&] {
    BROpBound outer(-1);
    BROpBound inner(-1);
    // The outer id is published while the sleep runs under the inner bound, so the cancel must
    // reach the inner bound's waits.
    waiting = outer.id();
    cancelledResult = brop__sleep(kLongWaitMs);
  });
  while (waiting == 0 || other == 0) brthread__sleep(1);
  int64_t start = brthread__getticks();
  brop__cancel(waiting);
  sleeper.join();
  EXPECT_EQ(cancelledResult, BRERROR_CANCELED);
  EXPECT_LT(brthread__getticks() - start, kLongWaitMs);
  done = true;
  bystander.join();
  EXPECT_EQ(otherState, BRERROR_NONE);
  // A bound that is closed is not there to cancel.
  brop__cancel(waiting);
}

}  // namespace
