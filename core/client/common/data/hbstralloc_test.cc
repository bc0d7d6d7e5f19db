/*
 * Exercises the arena through its public calls: alignment and rejection in allocMem, how grow
 * sizes blocks (observed through getAllocatedSize), flushing, the caller's-buffer and on-stack
 * forms, arena-backed lists and trees, and the reference count. The byte counts traced below
 * follow allocMem's rule that each piece reserves its length plus 7.
 */
#include "data/hbstralloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "testing/brlog_testing.h"

namespace {

bool aligned8(const void *p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }

TEST(HBStringAllocator, AllocMemAlignsAndRejectsEmptyRequests) {
  HBStringAllocator sa(256, 256);
  EXPECT_EQ(sa.allocMem(0), nullptr);
  EXPECT_EQ(sa.allocMem(-5), nullptr);
  char *previous = nullptr;
  // The needs are 8, 10, 20, 15 and 12 bytes, 65 in all, so every piece fits the 256-byte first
  // block and the allocated size stays 256.
  for (ssize_t len : {1, 3, 13, 8, 5}) {
    auto *p = static_cast<char *>(sa.allocMem(len));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned8(p));
    if (previous) {
      EXPECT_GT(p, previous);
    }
    memset(p, 'x', static_cast<size_t>(len));
    previous = p;
  }
  EXPECT_EQ(sa.getAllocatedSize(), 256u);
}

TEST(HBStringAllocator, GrowsByMultiplesOfGrowSize) {
  HBStringAllocator sa(100, 1000);
  // 50 + 7 = 57 of the first 100 bytes; the 43 left cannot hold the next request.
  ASSERT_NE(sa.allocMem(50), nullptr);
  // 2,500 + 7 bytes do not fit 1,000: the block is three grow sizes.
  auto *big = static_cast<char *>(sa.allocMem(2500));
  ASSERT_NE(big, nullptr);
  memset(big, 'y', 2500);
  EXPECT_EQ(sa.getAllocatedSize(), 100u + 3000u);
  ASSERT_NE(sa.allocMem(10), nullptr);  // still fits the 3,000-byte block
  EXPECT_EQ(sa.getAllocatedSize(), 3100u);
  // 600 + 7 = 607 exceeds the 476 left (3000 - 2507 - 17) and fits within one grow size, so a
  // 1000-byte block is added.
  ASSERT_NE(sa.allocMem(600), nullptr);
  EXPECT_EQ(sa.getAllocatedSize(), 4100u);
}

TEST(HBStringAllocator, FlushFreesFullBlocksAndReusesTheCurrentOne) {
  HBStringAllocator sa(64, 64);
  // 40 characters + NUL + 7 = 48 of 64 bytes. Each later string needs 30, so each new 64-byte
  // block holds two of them.
  char *first = sa.adoptString("0123456789012345678901234567890123456789", -1);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 10; i++) ASSERT_NE(sa.adoptString("another string of text", -1), nullptr);
  EXPECT_GT(sa.getAllocatedSize(), 64u);
  sa.flushAllocator();
  // Only the current block survives; it is a 64-byte grow block, not the initial block.
  EXPECT_EQ(sa.getAllocatedSize(), 64u);
  char *again = sa.adoptString("x", -1);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again, "x");
}

TEST(HBStringAllocator, CallersBufferNeverGrows) {
  auto *buffer = static_cast<char *>(malloc(64));
  auto *sa = new HBStringAllocator(buffer, 64, 0);  // frees the buffer
  // 40 + 7 = 47 leaves 17 bytes, too few for a second 47-byte piece, and growSize_ is 0.
  EXPECT_NE(sa->allocMem(40), nullptr);
  EXPECT_EQ(sa->allocMem(40), nullptr);
  EXPECT_EQ(sa->getAllocatedSize(), 64u);
  // The count reaches 0 and deletes the arena, which frees the malloc'd buffer because flags is 0.
  EXPECT_EQ(sa->sadnref(), 0);

  alignas(8) char stackBuffer[32];
  HBStringAllocatorOnStack onStack(stackBuffer, sizeof stackBuffer);
  // 3 bytes + NUL + 7 = 11 of the 32 bytes, taken from the stack buffer itself.
  char *text = onStack.adoptString("abcdef", 3);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abc");
  EXPECT_GE(text, stackBuffer);
  EXPECT_LT(text, stackBuffer + sizeof stackBuffer);
  EXPECT_EQ(onStack.adoptString(nullptr, -1), nullptr);
  // The 33-character text needs 41 bytes, more than the 21 left.
  EXPECT_EQ(onStack.adoptString("this does not fit in what is left", -1), nullptr);
}

TEST(HBStringAllocator, WithoutBlockOrGrowSizeNothingIsHandedOut) {
  // No block and no grow size: buffer_ is null and allocMem cannot grow.
  HBStringAllocator sa(0, 0);
  EXPECT_EQ(sa.adoptString("a", -1), nullptr);
  HBStringAllocator lazy(0, 128);
  // A need of 9 fits within one grow size, so the first block is 128 bytes.
  EXPECT_NE(lazy.adoptString("a", -1), nullptr);
  EXPECT_EQ(lazy.getAllocatedSize(), 128u);
}

TEST(HBStringAllocator, ArenaListsAndTreesTakeNodesFromTheArena) {
  HBStringAllocator sa(4096, 4096);
  brlist_t *list = HBStringAllocator__allocList(&sa);
  brrbtree_t *tree = HBStringAllocator__allocTree(&sa, brht__strcmp);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(tree, nullptr);
  const char *words[] = {"delta", "alpha", "charlie", "bravo"};
  for (const char *w : words) {
    ASSERT_EQ(brlist__append(list, const_cast<char *>(w)), 0);
    ASSERT_NE(brrbtree__insert(tree, const_cast<char *>(w), nullptr), nullptr);
  }
  // Both headers and all eight nodes came from the first block, so no block was added.
  EXPECT_EQ(sa.getAllocatedSize(), 4096u);
  EXPECT_STREQ(static_cast<char *>(brrbtree__first(tree)->key), "alpha");
  // Releasing arena nodes is a no-op; the structures stay usable.
  brlist__removenode(list, list->first);
  brrbtree__remove(tree, brrbtree__first(tree));
  EXPECT_EQ(list->count, 3u);
  // The tree orders keys with strcmp, so removing alpha makes bravo the first key.
  EXPECT_STREQ(static_cast<char *>(brrbtree__first(tree)->key), "bravo");
}

TEST(HBStringAllocatorDeathTest, OnStackArenaRefusesReferenceCounting) {
  // The threadsafe style re-executes the test binary for each death statement. The sink is
  // installed inside the statement so that the child's log line reaches stderr, where the pattern
  // (brackets and pipes escaped for the regex) is matched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(8) char buffer[32];
  HBStringAllocatorOnStack onStack(buffer, sizeof buffer);
  const char *said = "\\[STRALLOC\\|1\\|You can't reference count an on-stack string buffer!\\]";
  EXPECT_DEATH(
      {
        brlog__setThreadSink(brlogtest__stderrSink, BRLOG_ERROR, nullptr, nullptr);
        onStack.saupref();
      },
      said);
  EXPECT_DEATH(
      {
        brlog__setThreadSink(brlogtest__stderrSink, BRLOG_ERROR, nullptr, nullptr);
        onStack.sadnref();
      },
      said);
}

TEST(HBStringAllocator, ReferenceCountKeepsItAlive) {
  // The count starts at 1. The extra reference keeps the arena usable after one sadnref, and the
  // last sadnref deletes it.
  auto *sa = new HBStringAllocator(64, 64);
  EXPECT_EQ(sa->saupref(), 2);
  EXPECT_EQ(sa->sadnref(), 1);
  EXPECT_NE(sa->adoptString("still here", -1), nullptr);
  EXPECT_EQ(sa->sadnref(), 0);
}

}  // namespace
