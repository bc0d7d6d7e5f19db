/*
 * Exercises a three-slot queue: ordering as the indices wrap, refusal when full, time-out when
 * empty, a producer thread meeting a consumer, and rejection of a zero capacity.
 */
#include "base/brmsgqueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

class BrMsgQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(brmsgqueue__new(&queue_, 3), 0); }
  void TearDown() override { brmsgqueue__destroy(queue_); }
  brmsgqueue_t queue_ = nullptr;
};

TEST_F(BrMsgQueueTest, PairsComeOutInOrderAcrossTheRingEnd) {
  int values[8];
  uint32_t next_out = 0;
  // Eight puts, with a get whenever two pairs are waiting, push read and write around the
  // three-slot ring more than once. Pairs 0 to 6 come out in the loop and 7 is left.
  for (uint32_t i = 0; i < 8; i++) {
    ASSERT_EQ(brmsgqueue__put(queue_, i, &values[i], false), 0);
    if (brmsgqueue__length(queue_) == 2) {
      uint32_t word = 99;
      void *pointer = nullptr;
      ASSERT_EQ(brmsgqueue__get(queue_, &word, &pointer, 0), 0);
      EXPECT_EQ(word, next_out);
      EXPECT_EQ(pointer, &values[next_out]);
      next_out++;
    }
  }
  EXPECT_EQ(brmsgqueue__length(queue_), 1);
  uint32_t word = 0;
  ASSERT_EQ(brmsgqueue__get(queue_, &word, nullptr, 0), 0);
  EXPECT_EQ(word, 7u);
}

TEST_F(BrMsgQueueTest, FullQueueRefusesNonWaitingPutAndEmptyQueueTimesOut) {
  for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(brmsgqueue__put(queue_, i, nullptr, false), 0);
  EXPECT_EQ(brmsgqueue__put(queue_, 3, nullptr, false), BRERROR_UNSPECIFIED);
  for (int i = 0; i < 3; i++) ASSERT_EQ(brmsgqueue__get(queue_, nullptr, nullptr, 0), 0);
  // The 100 ms wait on an empty queue must expire, and a zero wait fails at once the same way.
  EXPECT_EQ(brmsgqueue__get(queue_, nullptr, nullptr, 100), BRERROR_TRY_AGAIN);
  EXPECT_EQ(brmsgqueue__get(queue_, nullptr, nullptr, 0), BRERROR_TRY_AGAIN);
}

TEST_F(BrMsgQueueTest, WaitingPutAndGetMeetAcrossThreads) {
  constexpr uint32_t kCount = 10000;
  // Ten thousand pairs through three slots force the producer to block on a full queue, and the
  // order must still hold.
  std::thread producer([&] {
    for (uint32_t i = 0; i < kCount; i++) ASSERT_EQ(brmsgqueue__put(queue_, i, nullptr, true), 0);
  });
  for (uint32_t i = 0; i < kCount; i++) {
    uint32_t word = 0;
    ASSERT_EQ(brmsgqueue__get(queue_, &word, nullptr, -1), 0);
    ASSERT_EQ(word, i);
  }
  producer.join();
}

TEST(BrMsgQueue, CapacityMustBePositive) {
  brmsgqueue_t queue = nullptr;
  EXPECT_EQ(brmsgqueue__new(&queue, 0), BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(queue, nullptr);
}

}  // namespace
